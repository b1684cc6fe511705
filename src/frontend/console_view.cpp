/*
 * Writes the console front end's text and turns session events into it. ConsoleOutput puts every
 * write under frontEndMutex and, while a typed line is drawn, wraps each unit in that line's erase
 * and draw. ConsoleView appends each event's text to batch_ and hands the batch to
 * ConsoleOutput::writeBlock when it reaches kBatchBound and at the end of every show(). runConsole
 * builds the view and the driver, starts the driver and runs the input worker on the calling
 * thread.
 */
#include "frontend/console_view.h"

#include <algorithm>
#include <array>
#include <string>
#include <utility>
#include <variant>

#include "app/session_driver.h"
#include "frontend/front_end_lock.h"
#include "frontend/shared_texts.h"

void ConsoleOutput::write(std::string_view unit) {
  std::lock_guard lock(frontEndMutex());
  if (typedLineDraw_.empty()) {
    sink_.write(unit);
  } else {
    // A unit without its own line end gets one here, so the redrawn typed line starts on a fresh
    // row instead of after the unit's text.
    writeAroundTypedLine(unit, !unit.ends_with('\n'));
  }
}

void ConsoleOutput::writeLine(std::string_view text) {
  std::lock_guard lock(frontEndMutex());
  if (typedLineDraw_.empty()) {
    sink_.writeLine(text);
  } else {
    writeAroundTypedLine(text, true);
  }
}

void ConsoleOutput::writeBlock(std::string_view units) {
  // An empty batch (a show() whose events added no text) writes nothing and takes no lock.
  if (units.empty()) return;
  std::lock_guard lock(frontEndMutex());
  if (typedLineDraw_.empty()) {
    sink_.write(units);
  } else {
    // The typed line as it is now is taken off and drawn again once around the whole
    // block; drawn after text without a line end, it would overwrite that text.
    writeAroundTypedLine(units, !units.ends_with('\n'));
  }
}

void ConsoleOutput::flush() {
  std::lock_guard lock(frontEndMutex());
  sink_.flush();
}

// The bytes go out before the new draw and erase are stored, so they are never wrapped; the new
// pair applies from the next unit on.
void ConsoleOutput::updateTypedLine(std::string_view bytes, std::string draw, std::string erase) {
  std::lock_guard lock(frontEndMutex());
  if (!bytes.empty()) sink_.write(bytes);
  typedLineDraw_ = std::move(draw);
  typedLineErase_ = std::move(erase);
}

// Example: erase "E", unit "hi", draw "D" and a line end give "Ehi\nD" in one sink write, so no
// other write falls between the erase and the redraw.
void ConsoleOutput::writeAroundTypedLine(std::string_view unit, bool addLineEnd) {
  std::string all;
  all.reserve(typedLineErase_.size() + unit.size() + 1 + typedLineDraw_.size());
  all += typedLineErase_;
  all += unit;
  if (addLineEnd) all += '\n';
  all += typedLineDraw_;
  sink_.write(all);
}

// Does nothing when no time format was given.
void ConsoleView::stamp() {
  if (!stamp_) return;
  batch_ += stamp_->now();
  batch_ += ' ';
}

// Example with stamp S and everyLine: "a\n\nb" becomes "S a\n\nS b"; with laterLines, "a" is left
// unstamped. A line that is only "\r" gets no stamp.
void ConsoleView::add(std::string_view unit, bool addLineEnd, Stamp stamped) {
  if (stamped != Stamp::none && stamp_) {
    // Every line of a text of several gets its time; a blank one stays blank.
    for (bool first = true;; first = false) {
      const std::size_t end = unit.find('\n');
      const std::string_view line = unit.substr(0, end);
      if (!line.empty() && line != "\r" && !(first && stamped == Stamp::laterLines)) stamp();
      if (end == std::string_view::npos) {
        batch_ += line;
        break;
      }
      batch_ += unit.substr(0, end + 1);
      unit.remove_prefix(end + 1);
    }
  } else {
    batch_ += unit;
  }
  if (addLineEnd) batch_ += '\n';
  // Checked once the whole unit is in, so a block never splits a unit and may pass the bound by
  // one unit's size.
  if (batch_.size() >= kBatchBound) {
    out_.writeBlock(batch_);
    batch_.clear();
  }
}

void ConsoleView::showResources(const std::array<std::string, 6>& values) {
  // Same six values as the line last shown: nothing is written.
  if (values == lastResources_) return;
  lastResources_ = values;
  add(resourceLine(values), true);
}

// The interactive console says what changed in one compact line rather than repeat the
// whole resource line; the first refresh of an account, with nothing to compare, shows it.
void ConsoleView::showRefresh(const event::GamePanel& panel) {
  const bool anyChange = std::any_of(panel.totals.begin(), panel.totals.end(),
                                     [](const game::TotalView& t) { return t.lastChange; });
  if (!anyChange) {
    showResources(refreshedResources_);
    return;
  }
  // The change line stands in for the resource line, so the totals count as shown and a later
  // identical refresh stays silent.
  lastResources_ = refreshedResources_;
  add(panel.changes, true);
}

void ConsoleView::showLag(std::int64_t seconds) {
  // Only the first positive lag and the first zero after it write a line; the seconds in between
  // are ignored.
  if (seconds > 0 && !lagShown_) {
    lagShown_ = true;
    endedInLag_ = false;
    add("Lag: the server has not echoed your line for " + std::to_string(seconds) + " s", true);
  } else if (seconds == 0 && lagShown_) {
    lagShown_ = false;
    add(endedInLag_ ? "Lag over: the connection ended" : "Lag over: the server answers again",
        true);
  }
}

void ConsoleView::show(std::span<const SessionEvent> events) {
  for (const SessionEvent& shown : events) {
    if (const auto* note = std::get_if<event::Note>(&shown)) {
      add(note->text, true);
    } else if (const auto* failure = std::get_if<event::Error>(&shown)) {
      add(failure->text, true);
    } else if (const auto* server = std::get_if<event::ServerText>(&shown)) {
      add(server->text, true);
    } else if (const auto* chat = std::get_if<event::Chat>(&shown)) {
      if (mode_ == ConsoleMode::interactive && chat->mention) {
        batch_ += '\a';
        // The stamp goes before the bold code, so the time comes first; the chat text then skips
        // its first stamp, and the reset precedes the line end.
        stamp();
        batch_ += "\x1b[1m";
        add(chat->line, false, Stamp::laterLines);
        add("\x1b[0m", true, Stamp::none);
      } else {
        add(chat->line, true);
      }
    } else if (const auto* hint = std::get_if<event::Hint>(&shown)) {
      // A blank line sets the hint apart from the text above it.
      batch_ += '\n';
      add(hintLine(hint->text), true);
    } else if (const auto* resources = std::get_if<event::Resources>(&shown)) {
      if (mode_ == ConsoleMode::interactive) {
        // Held until the GamePanel event of the same refresh says what changed.
        refreshedResources_ = resources->values;
      } else {
        showResources(resources->values);
      }
    } else if (const auto* panel = std::get_if<event::GamePanel>(&shown)) {
      if (mode_ == ConsoleMode::interactive && panel->refreshed) showRefresh(*panel);
    } else if (const auto* alert = std::get_if<event::GameAlert>(&shown)) {
      batch_ += '\a';
      add(alert->text, true);
    } else if (const auto* connection = std::get_if<event::Connection>(&shown)) {
      if (connection->phase != LinkPhase::connected) {
        // Cleared so the first resource line of the next connection is shown even with equal
        // values; a lag line still standing will end as "connection ended".
        lastResources_ = {};
        endedInLag_ = lagShown_;
      }
    } else if (const auto* status = std::get_if<event::Status>(&shown)) {
      if (mode_ == ConsoleMode::interactive) showLag(status->lagSeconds);
    }
  }
  out_.writeBlock(batch_);
  batch_.clear();
  // A batch of usual size keeps its buffer for the next one.
  if (batch_.capacity() > 2 * kBatchBound) std::string().swap(batch_);
}

int runConsole(KeyboardInput& keys, ConsoleOutput& out, ConsoleMode mode,
               const std::function<void(SessionDriver&)>& attach, const FrontEndExtras& extras) {
  // The view is built before the driver, so it is destroyed after it.
  ConsoleView view(out, mode, extras.timeFormat.value_or(""));
  SessionDriver driver(extras.wrapView ? extras.wrapView(view) : view, std::string(kConsoleGuiName),
                       consoleKeyHelp(mode));
  // Called before start(), so whatever attach does is in place before any event is shown or any
  // key is read.
  if (attach) attach(driver);
  driver.start();
  driver.runWith([&] { inputWorker(driver, keys, out, mode, extras); });
  return driver.exitStatus();
}
