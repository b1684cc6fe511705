// The chat log and the typed lines' history around whichever front end runs.
//
// LoggingView wraps a front end's view: every line an event shows (a chat line, a note, an
// error, a server's text, the hint, a changed resource line) goes into the ChatLog, one
// append per show() and before the front end shows it, then the front end gets the events
// as they came. A Connection event that names a server switches the log to that server's
// folder; lines shown while not connected go on into the last server's log ("local"
// before any). Prompt answers are never events, so they never reach the log. The first
// failure of the log is shown once as an error line; the client goes on without it.
//
// Threads: as SessionView (called under the session's lock, one call at a time).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/chat_log.h"
#include "core/session_event.h"

class LoggingView final : public SessionView {
 public:
  using Clock = std::function<std::int64_t()>;  // milliseconds since 1970
  // inner and log must outlive this view. The log's report callback should hand its text
  // to report() below.
  LoggingView(SessionView& inner, ChatLog& log, Clock clock);
  void show(std::span<const SessionEvent> events) override;
  void settle() override { inner_.settle(); }
  // What the log reported: shown once, as an error line, after the events of the show()
  // that failed.
  void report(const std::string& text);

 private:
  SessionView& inner_;
  ChatLog& log_;
  Clock clock_;
  // The lines of one show(): views of the events' texts, and of the lines made here.
  std::vector<std::string_view> lines_;
  std::deque<std::string> made_;
  std::array<std::string, 6> lastResources_;
  std::optional<std::string> failure_;
  bool reported_ = false;
};

// The folder of the server a Connection event names ("host:port", "[v6]:port"), as
// logFolderName makes it; empty for a text that names none.
std::string logFolderOfServer(const std::string& server);

// The typed lines kept across runs (see app/input_history.h): the lines of earlier runs,
// and those typed now, written at the end and, while lines come, every kSaveEveryMillis.
//
// Threads: add() from the input worker (never under the session's lock); save() from the
// main thread once the workers ended. A lock covers both.
class TypedHistory {
 public:
  static constexpr std::int64_t kSaveEveryMillis = 3 * 60 * 1000;
  using Clock = std::function<std::int64_t()>;  // a clock that never goes back, milliseconds

  // path: the history file; empty keeps nothing. Reads it now.
  TypedHistory(std::string path, Clock clock);
  const std::vector<std::string>& earlier() const { return earlier_; }
  // A line typed with no question pending; writes the file when the last write is
  // kSaveEveryMillis old.
  void add(const std::string& line);
  // Writes the file when lines came since the last write; nullopt, or why it failed.
  std::optional<std::string> save();

 private:
  std::optional<std::string> saveLocked();

  std::mutex mutex_;
  std::string path_;
  Clock clock_;
  std::vector<std::string> earlier_;
  std::vector<std::string> lines_;
  bool changed_ = false;
  std::int64_t lastSave_ = 0;
};
