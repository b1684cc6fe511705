/*
 * LoggingView turns each batch of session events into one ChatLog append, moving the log to a
 * server's folder when a Connection event names one, and then hands the batch to the wrapped view,
 * followed once by a reported log failure as an error event. TypedHistory keeps the history file's
 * lines in memory and appends typed lines under its mutex. It writes them back through saveHistory
 * from add() when enough time has passed, or from save().
 */
#include "app/logging_view.h"

#include <stdexcept>
#include <utility>
#include <variant>

#include "app/input_history.h"
#include "core/server_address.h"
#include "frontend/shared_texts.h"
#include "wire/protocol.h"

LoggingView::LoggingView(SessionView& inner, ChatLog& log, Clock clock)
    : inner_(inner), log_(log), clock_(std::move(clock)) {}

void LoggingView::report(const std::string& text) {
  // Only the first report is kept for the life of the view, so a log that keeps failing shows one
  // error line.
  if (reported_) return;
  reported_ = true;
  failure_ = text;
}

void LoggingView::show(std::span<const SessionEvent> events) {
  lines_.clear();
  made_.clear();
  const auto flush = [this] {
    if (lines_.empty()) return;
    log_.append(lines_, clock_());
    lines_.clear();
    made_.clear();
  };
  for (const SessionEvent& shown : events) {
    if (const auto* note = std::get_if<event::Note>(&shown)) {
      lines_.push_back(note->text);
    } else if (const auto* failure = std::get_if<event::Error>(&shown)) {
      lines_.push_back(failure->text);
    } else if (const auto* server = std::get_if<event::ServerText>(&shown)) {
      lines_.push_back(server->text);
    } else if (const auto* chat = std::get_if<event::Chat>(&shown)) {
      lines_.push_back(chat->line);
    } else if (const auto* hint = std::get_if<event::Hint>(&shown)) {
      // made_ is a deque so the strings already in it keep their place as more are added; lines_
      // holds views into them until the flush.
      lines_.push_back(made_.emplace_back(hintLine(hint->text)));
    } else if (const auto* resources = std::get_if<event::Resources>(&shown)) {
      // A resource line goes in only when the values differ from the last ones logged, so two
      // equal Resources events in a row give one line; the reset below makes the first values
      // after a reconnect log again.
      if (resources->values != lastResources_) {
        lastResources_ = resources->values;
        lines_.push_back(made_.emplace_back(resourceLine(resources->values)));
      }
    } else if (const auto* connection = std::get_if<event::Connection>(&shown)) {
      if (connection->phase != LinkPhase::connected) lastResources_ = {};
      if (!connection->server.empty()) {
        // What came before the switch belongs to the server it was shown with.
        flush();
        log_.setServer(logFolderOfServer(connection->server));
      }
    }
  }
  flush();
  // The front end gets the events only after their lines were appended, and the log failure comes
  // after them.
  inner_.show(events);
  if (failure_) {
    const SessionEvent said[] = {event::Error{*failure_}};
    failure_.reset();
    inner_.show(said);
  }
}

std::string logFolderOfServer(const std::string& server) {
  try {
    const ServerAddress address = parseServerAddress(server, protocol::kDefaultPort);
    return logFolderName(address.host, address.port);
  } catch (const std::runtime_error&) {
    return {};
  }
}

TypedHistory::TypedHistory(std::string path, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)) {
  if (!path_.empty()) earlier_ = loadHistory(path_);
  lines_ = earlier_;
  lastSave_ = clock_();
}

void TypedHistory::add(const std::string& line) {
  std::lock_guard lock(mutex_);
  // Empty lines and a repeat of the newest line are dropped: typing "look" twice keeps one "look".
  if (line.empty() || (!lines_.empty() && lines_.back() == line)) return;
  lines_.push_back(line);
  // The file keeps no more; neither need the lines in memory.
  if (lines_.size() > 2 * kMaxHistoryLines) {
    // Trimming waits until the list is twice the limit. With a limit of 1000, the 2001st line
    // erases the oldest 1001 lines and leaves 1000, so the erase runs rarely.
    lines_.erase(lines_.begin(),
                 lines_.begin() + static_cast<std::ptrdiff_t>(lines_.size() - kMaxHistoryLines));
  }
  changed_ = true;
  if (clock_() - lastSave_ >= kSaveEveryMillis) saveLocked();
}

std::optional<std::string> TypedHistory::save() {
  std::lock_guard lock(mutex_);
  return saveLocked();
}

std::optional<std::string> TypedHistory::saveLocked() {
  // changed_ is cleared before the write, whatever its outcome, so a failed write is tried again
  // only after add() brings a new line.
  if (path_.empty() || !changed_) return std::nullopt;
  lastSave_ = clock_();
  changed_ = false;
  return saveHistory(path_, lines_);
}
