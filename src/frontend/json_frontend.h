// The program interface (kq7com --json): the session's events written to standard output
// as JSON Lines, and requests read from standard input as JSON Lines (json_requests.h).
// No terminal is touched.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>

#include "core/session_event.h"
#include "frontend/json_requests.h"
#include "platform/terminal.h"

class SessionDriver;

// The version of the events and requests, as "hello" gives it; docs/json-schema.json
// describes it.
inline constexpr int kJsonInterfaceVersion = 1;

// Every line of the interface goes out through here, whole lines per write, so lines of
// the two workers never interleave. Any thread.
class JsonOutput {
 public:
  explicit JsonOutput(TextOutput& sink) : sink_(sink) {}
  // lines: one or more JSON objects, each ending with "\n".
  void write(std::string_view lines);
  // {"event":"done","id":ID} / {"event":"error","id":ID,"error":TEXT}; id is JSON text.
  void done(const std::optional<std::string>& id);
  void error(const std::optional<std::string>& id, std::string_view text);

 private:
  std::mutex mutex_;
  TextOutput& sink_;
};

// The first line: {"event":"hello","version":1,"program":"kq7com"}.
std::string jsonHello();
// The time as "2026-12-13T10:04:05Z" (UTC, whole seconds).
std::string isoUtcTime(std::int64_t unixMillis);

// The session's events as JSON lines, all lines of one show() in one write. Besides one
// line per event it derives "joined" and "left" from successive user lists of one
// connection (the first list of a connection sets where they count from), "top5" from a
// server text of the numbered shape, and "login" when the game login is confirmed. Called
// as SessionView says.
class JsonView final : public SessionView {
 public:
  // directory: where received files are written (the working directory), for their path.
  JsonView(JsonOutput& out, std::string directory) : out_(out), directory_(std::move(directory)) {}
  void show(std::span<const SessionEvent> events) override;

 private:
  void add(const SessionEvent& shown);

  JsonOutput& out_;
  std::string directory_;
  std::string batch_;
  std::optional<std::set<std::string>> users_;
  bool gameLoggedIn_ = false;
};

// Carries out one request on the driver and answers it on out: "done", or "error" with the
// reason (a question pending for say and command, none for answer). Input worker.
void runJsonRequest(SessionDriver& driver, JsonOutput& out, const JsonRequest& request);

// Runs the client over the pipe: "hello", the screen-name question answered with name
// when given, then "@connect" and server when given, requests read from inputFd until
// its end (which ends the client as "@quit" does) or a request ends it. attach is called
// with the driver before it starts (the settings' reconnect, mention words, game user and
// alerts). Returns the exit status. Raises "Thread error: failed to start".
int runJsonFrontEnd(int inputFd, TextOutput& sink, const std::optional<std::string>& name,
                    const std::optional<std::string>& server,
                    const std::function<void(SessionDriver&)>& attach = {});
