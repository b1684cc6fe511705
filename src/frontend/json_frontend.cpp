/*
 * Writes the session's events to a sink as JSON Lines and carries out JSON Lines requests read
 * from a file descriptor on a SessionDriver. JsonView::show turns each batch of events into one
 * string through add and hands it to JsonOutput::write, whose mutex makes the view's batches and
 * the request answers (done, error) land as whole writes. On the input side, readRequests splits
 * raw reads into lines with JsonLineReader. handleLine parses each line into a JsonRequest, and
 * runJsonRequest maps its kind onto driver calls. runJsonFrontEnd wires these together in order:
 * hello, view, driver, attach, start, then the optional name and server, then the reading loop.
 * Buffers and strings that may hold a password are wiped once used.
 */
#include "frontend/json_frontend.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>
#include <variant>
#include <vector>

#include "app/session_driver.h"
#include "core/game_state.h"
#include "core/screen_text.h"
#include "core/secret_text.h"
#include "wire/protocol.h"

namespace {

using Json = nlohmann::ordered_json;

void appendLine(std::string& out, const Json& object) {
  // Every text was repaired already; replacing is only the last guard against a throw.
  out += object.dump(-1, ' ', false, Json::error_handler_t::replace);
  out += '\n';
}

// Names a LinkPhase as the "state" field gives it; a value outside the listed phases falls through
// to "disconnected".
std::string_view stateName(LinkPhase phase) {
  switch (phase) {
    case LinkPhase::notConnected:
      return "disconnected";
    case LinkPhase::connecting:
      return "connecting";
    case LinkPhase::connected:
      return "connected";
    case LinkPhase::lost:
      return "lost";
    case LinkPhase::reconnecting:
      return "reconnecting";
  }
  return "disconnected";
}

// Names a PromptKind for the "prompt" event's "kind"; a value outside the listed kinds falls back
// to "none".
std::string_view promptName(PromptKind kind) {
  switch (kind) {
    case PromptKind::none:
      return "none";
    case PromptKind::screenName:
      return "screenName";
    case PromptKind::server:
      return "server";
    case PromptKind::fileName:
      return "fileName";
    case PromptKind::gameUser:
      return "gameUser";
    case PromptKind::gamePassword:
      return "gamePassword";
  }
  return "none";
}

// The screen's blank lines around a note are no part of what it says.
std::string_view withoutOuterLineBreaks(std::string_view text) {
  // Only leading and trailing CR and LF go; inner line breaks stay. Example: "\r\n\nhello\n" gives
  // first 3 and last 7, so the substring has length 5, "hello". An empty text, or one of line
  // breaks only, gives an empty view.
  const std::size_t first = text.find_first_not_of("\r\n");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of("\r\n") - first + 1);
}

constexpr std::string_view kQuestionPending =
    "a question is pending: only an \"answer\" request answers it";

}  // namespace

// An empty batch (a show with no events) causes no write at all. The lock keeps one caller's lines
// in one piece.
void JsonOutput::write(std::string_view lines) {
  if (lines.empty()) return;
  std::lock_guard lock(mutex_);
  sink_.write(lines);
}

// The id is pasted in unescaped because it is already JSON text (a quoted string or a number as
// the request gave it); without an id the key is left out.
void JsonOutput::done(const std::optional<std::string>& id) {
  std::string line = "{\"event\":\"done\"";
  if (id) line += ",\"id\":" + *id;
  line += "}\n";
  write(line);
}

void JsonOutput::error(const std::optional<std::string>& id, std::string_view text) {
  std::string line = "{\"event\":\"error\"";
  if (id) line += ",\"id\":" + *id;
  line += ",\"error\":";
  // The reason is free text, so it is escaped as a JSON string, unlike the id.
  appendJsonString(line, text);
  line += "}\n";
  write(line);
}

// ordered_json keeps the keys in the order written, so "event" comes first here and in every other
// line built with Json.
std::string jsonHello() {
  std::string line;
  appendLine(line, Json{{"event", "hello"},
                        {"version", kJsonInterfaceVersion},
                        {"program", "kq7com"},
                        {"protocol", protocol::kProtocolVersion}});
  return line;
}

std::string isoUtcTime(std::int64_t unixMillis) {
  // Rounds toward minus infinity so that times before 1970 land on the right second: -1 ms gives
  // -((999+1)/1000) = -1, -1001 ms gives -2, and 1500 ms gives 1.
  const std::int64_t seconds = unixMillis >= 0 ? unixMillis / 1000 : -((999 - unixMillis) / 1000);
  const auto t = static_cast<std::time_t>(seconds);
  std::tm parts{};
  gmtime_r(&t, &parts);
  char text[32];
  // strftime returns the count written without the terminator; "YYYY-MM-DDTHH:MM:SSZ" is 20
  // characters for a four-digit year, well inside the 32.
  const std::size_t length = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return std::string(text, length);
}

// Appends the lines for one event to batch_; an alternative of SessionEvent that no branch names
// adds nothing.
void JsonView::add(const SessionEvent& shown) {
  if (const auto* chat = std::get_if<event::Chat>(&shown)) {
    // The busiest event: written straight, without building a value first.
    batch_ += R"({"event":"chat","from":)";
    appendJsonString(batch_, chat->from);
    batch_ += R"(,"text":)";
    appendJsonString(batch_, chat->text);
    batch_ += R"(,"time":")";
    batch_ += isoUtcTime(chat->receivedMs);
    batch_ += R"(","own":)";
    batch_ += chat->own ? "true" : "false";
    batch_ += R"(,"mention":)";
    batch_ += chat->mention ? "true" : "false";
    batch_ += "}\n";
  } else if (const auto* note = std::get_if<event::Note>(&shown)) {
    appendLine(batch_, Json{{"event", "note"}, {"text", withoutOuterLineBreaks(note->text)}});
  } else if (const auto* failure = std::get_if<event::Error>(&shown)) {
    appendLine(batch_, Json{{"event", "error"}, {"error", failure->text}});
  } else if (const auto* server = std::get_if<event::ServerText>(&shown)) {
    Json line{{"event", "server"}, {"text", server->raw}};
    if (!server->clue.empty()) line["clue"] = server->clue;
    appendLine(batch_, line);
    // A "top5" line follows the "server" line only when the raw text parses as a ranking, so
    // consumers see the text first.
    const std::vector<game::Ranked> top = game::readTopFive(server->raw);
    if (!top.empty()) {
      Json entries = Json::array();
      for (const game::Ranked& entry : top) {
        entries.push_back(Json{{"rank", entry.rank},
                               {"name", entry.name},
                               {"score", entry.score},
                               {"label", entry.scoreLabel}});
      }
      appendLine(batch_, Json{{"event", "top5"}, {"entries", std::move(entries)}});
    }
  } else if (const auto* hint = std::get_if<event::Hint>(&shown)) {
    appendLine(batch_, Json{{"event", "hint"}, {"text", hint->text}});
  } else if (const auto* list = std::get_if<event::UserList>(&shown)) {
    appendLine(batch_, Json{{"event", "users"}, {"names", list->names}});
    // While users_ is empty (the first list of a connection), this list only becomes the baseline.
    // After that, the two sets are compared: previous {a,b} and now {b,c} give "joined" c, then
    // "left" a. Since std::set drops duplicate names and sorts them, each group comes out in name
    // order.
    std::set<std::string> now(list->names.begin(), list->names.end());
    if (users_) {
      for (const std::string& name : now) {
        if (!users_->contains(name)) appendLine(batch_, Json{{"event", "joined"}, {"name", name}});
      }
      for (const std::string& name : *users_) {
        if (!now.contains(name)) appendLine(batch_, Json{{"event", "left"}, {"name", name}});
      }
    }
    users_ = std::move(now);
  } else if (const auto* resources = std::get_if<event::Resources>(&shown)) {
    // The six values are read by position, in the fixed order the keys give them.
    const auto& v = resources->values;
    appendLine(batch_, Json{{"event", "resources"},
                            {"influence", v[0]},
                            {"food", v[1]},
                            {"minerals", v[2]},
                            {"energy", v[3]},
                            {"researchPoints", v[4]},
                            {"power", v[5]}});
  } else if (const auto* connection = std::get_if<event::Connection>(&shown)) {
    Json line{{"event", "connection"}, {"state", stateName(connection->phase)}};
    if (!connection->server.empty()) line["server"] = connection->server;
    // The retry delay and attempt count are only written while reconnecting; the other states
    // carry just the state and, when known, the server.
    if (connection->phase == LinkPhase::reconnecting) {
      line["in"] = connection->secondsToTry;
      line["try"] = connection->attempt;
    }
    appendLine(batch_, line);
    // The next connection's first list is where joins count from again.
    if (connection->phase != LinkPhase::connected) users_.reset();
  } else if (const auto* prompt = std::get_if<event::Prompt>(&shown)) {
    appendLine(
        batch_,
        Json{{"event", "prompt"}, {"kind", promptName(prompt->kind)}, {"asked", prompt->asked}});
  } else if (const auto* progress = std::get_if<event::DownloadProgress>(&shown)) {
    appendLine(batch_, Json{{"event", "progress"},
                            {"name", progress->name},
                            {"received", progress->received},
                            {"total", progress->total}});
  } else if (const auto* file = std::get_if<event::FileReceived>(&shown)) {
    appendLine(batch_, Json{{"event", "file"},
                            {"name", file->name},
                            {"path", directory_ + "/" + file->name},
                            {"saved", file->saved}});
  } else if (const auto* status = std::get_if<event::Status>(&shown)) {
    appendLine(batch_, Json{{"event", "status"},
                            {"screenName", status->screenName},
                            {"gameLoggedIn", status->gameLoggedIn},
                            {"gameUser", status->gameUser},
                            {"debug", status->debugMode}});
    // "login" is sent only when gameLoggedIn goes from false to true. Later statuses that stay
    // logged in repeat nothing, and a status that drops to false arms it again.
    if (status->gameLoggedIn && !gameLoggedIn_) {
      appendLine(batch_, Json{{"event", "login"}, {"ok", true}, {"user", status->gameUser}});
    }
    gameLoggedIn_ = status->gameLoggedIn;
  } else if (const auto* quit = std::get_if<event::Quit>(&shown)) {
    appendLine(batch_, Json{{"event", "quit"}, {"status", quit->exitStatus}});
  }
}

// All events of one call go out in a single write, and batch_ is cleared for the next call.
void JsonView::show(std::span<const SessionEvent> events) {
  for (const SessionEvent& shown : events) add(shown);
  out_.write(batch_);
  batch_.clear();
  // A burst of usual lines keeps its buffer for the next one; a huge one does not stay.
  if (batch_.capacity() > 4 * kMaxShownBytes) std::string().swap(batch_);
}

// The lines helper answers by the driver's verdict. typedLines refuses when the role does not fit
// the pending state, so the error text depends on which role was tried.
void runJsonRequest(SessionDriver& driver, JsonOutput& out, const JsonRequest& request) {
  using Role = SessionDriver::LineRole;
  const auto lines = [&](Role role, const std::vector<std::string>& typed) {
    if (driver.typedLines(role, typed)) {
      out.done(request.id);
    } else {
      out.error(request.id, role == Role::answer ? "no question is pending" : kQuestionPending);
    }
  };
  switch (request.kind) {
    case JsonRequest::Kind::say: {
      if (request.text.empty()) {
        out.error(request.id, "say needs a text");
        return;
      }
      // The callback may run after this function returns (the say was queued), so it copies the id
      // rather than keeping the request.
      const auto sent = [&out, id = request.id](bool handed) {
        if (handed) {
          out.done(id);
        } else {
          out.error(id, "Not connected: message not sent");
        }
      };
      // On queued nothing is answered here: the callback above answers once the driver knows
      // whether the text was handed on.
      switch (driver.say(request.text, sent)) {
        case SessionDriver::SayResult::queued:
          return;
        case SessionDriver::SayResult::notSent:
          out.error(request.id, "Not connected: message not sent");
          return;
        case SessionDriver::SayResult::questionPending:
          out.error(request.id, kQuestionPending);
          return;
      }
      return;
    }
    case JsonRequest::Kind::command:
      lines(Role::command, {request.text});
      return;
    case JsonRequest::Kind::answer: {
      // The answer may be a password: the copy handed over goes once taken.
      std::vector<std::string> typed{request.text};
      lines(Role::answer, typed);
      // Only this local copy is wiped here; handleLine wipes the request's own text after this
      // returns.
      wipeString(typed.front());
      return;
    }
    case JsonRequest::Kind::connect:
      // connect and download become command lines, with the argument as its own element after the
      // command word.
      lines(Role::command, {"@connect", request.text});
      return;
    case JsonRequest::Kind::download:
      lines(Role::command, {"@download", request.text});
      return;
    case JsonRequest::Kind::login: {
      std::vector<std::string> typed;
      typed.reserve(3);
      typed.emplace_back("@kq7:login");
      typed.push_back(request.text);
      typed.push_back(request.password);
      lines(Role::command, typed);
      // The last element is the password copy; the user name and command word are left as they
      // are.
      wipeString(typed.back());
      return;
    }
    case JsonRequest::Kind::quit:
      // "done" is written before quit so the answer is out before the client starts ending.
      out.done(request.id);
      driver.quit();
      return;
  }
}

namespace {

// Called with a null buffer, getcwd here allocates one the size of the path, and free releases it.
// If it fails, "." stands for the directory in file paths.
std::string workingDirectory() {
  std::unique_ptr<char, decltype(&std::free)> path(getcwd(nullptr, 0), &std::free);
  return path ? std::string(path.get()) : std::string(".");
}

// The line is wiped once handled: it may have carried a password.
void handleLine(SessionDriver& driver, JsonOutput& out, JsonLineReader::Line& line) {
  // The guard wipes the line on every exit, including the early returns below and a
  // JsonRequestError thrown while parsing.
  const struct WipeAtEnd {
    std::string& text;
    ~WipeAtEnd() { wipeString(text); }
  } wipeAtEnd{line.text};
  // The line number starts every error about a line, since such errors carry no request id, or
  // only the one read before the fault.
  const std::string where = "line " + std::to_string(line.number) + ": ";
  if (line.tooLong) {
    out.error(std::nullopt, where + "longer than " +
                                std::to_string(JsonLineReader::kMaxJsonLineBytes) + " bytes");
    return;
  }
  // Lines of only spaces and tabs are skipped without any answer.
  if (line.text.find_first_not_of(" \t") == std::string::npos) return;
  try {
    JsonRequest request = readJsonRequest(line.text);
    runJsonRequest(driver, out, request);
    // A login's password or an answer (which may be one) is not kept past its request.
    wipeString(request.password);
    if (request.kind == JsonRequest::Kind::answer) wipeString(request.text);
  } catch (const JsonRequestError& bad) {
    out.error(bad.id, where + bad.what());
  }
}

// Requests from standard input until its end or the client's; a read that fails ends the
// client as a failed keyboard does.
void readRequests(int inputFd, SessionDriver& driver, JsonOutput& out) {
  // The reader keeps partial lines across reads, so a request split over two reads is still
  // handled whole.
  JsonLineReader reader;
  std::vector<char> buffer(64 * 1024);
  while (!driver.quitting()) {
    const ssize_t got = ::read(inputFd, buffer.data(), buffer.size());
    // A read interrupted by a signal is retried; any other failure ends the client through
    // keyboardFailed.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) {
      driver.keyboardFailed(std::system_error(errno, std::generic_category(), "standard input"));
      return;
    }
    if (got == 0) {
      // At end of input, a last line without a line end is still handled before the client quits.
      if (auto last = reader.finish()) handleLine(driver, out, *last);
      driver.quit();
      return;
    }
    std::vector<JsonLineReader::Line> lines =
        reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    // What was read may hold a password; the lines have it now.
    wipeBytes(buffer.data(), static_cast<std::size_t>(got));
    for (JsonLineReader::Line& line : lines) {
      // Lines after one that ended the client are dropped, and wiped as handled ones are.
      if (driver.quitting()) {
        wipeString(line.text);
      } else {
        handleLine(driver, out, line);
      }
    }
  }
}

}  // namespace

// The hello line is written before the driver exists, so it is always the first line out. attach
// runs before start, as the header asks.
int runJsonFrontEnd(int inputFd, TextOutput& sink, const std::optional<std::string>& name,
                    const std::optional<std::string>& server,
                    const std::function<void(SessionDriver&)>& attach) {
  JsonOutput out(sink);
  out.write(jsonHello());
  JsonView view(out, workingDirectory());
  SessionDriver driver(view, "Program Interface (JSON Lines)", {});
  if (attach) attach(driver);
  driver.start();
  if (name) {
    // The name answers the first question (the screen name); the server is only used when a name
    // was given too.
    driver.typedLines(SessionDriver::LineRole::answer, {*name});
    if (server) driver.typedLines(SessionDriver::LineRole::command, {"@connect", *server});
  }
  // The request loop is the body handed to runWith; the exit status is read once runWith returns.
  driver.runWith([&] { readRequests(inputFd, driver, out); });
  return driver.exitStatus();
}
