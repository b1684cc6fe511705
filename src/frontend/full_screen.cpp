#include "frontend/full_screen.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "app/session_driver.h"
#include "core/client_constants.h"
#include "core/commands.h"
#include "core/screen_text.h"
#include "frontend/console_view.h"
#include "frontend/display_width.h"
#include "frontend/front_end_lock.h"
#include "frontend/full_screen_controller.h"
#include "frontend/full_screen_drawing.h"
#include "frontend/input_loop.h"
#include "frontend/key_decoder.h"
#include "frontend/line_editor.h"
#include "frontend/shared_texts.h"
#include "frontend/time_stamp.h"
#include "frontend/tui_layout.h"
#include "frontend/tui_scrollback.h"
#include "platform/clock.h"
#include "platform/environment.h"

namespace {

using namespace std::chrono_literals;

constexpr int kProgressPerSecond = 10;
constexpr auto kFrame = std::chrono::milliseconds(1000 / kMaxRedrawsPerSecond);
// The shortest time between redraws when keys come: a paste is not drawn key by key.
constexpr auto kKeyFrame = std::chrono::milliseconds(5);
// The input line while Ctrl+R searches the scrollback.
constexpr std::string_view kSearchLabel = "search: ";
constexpr std::string_view kSearchFailedLabel = "search (no match): ";

}  // namespace

FullScreen::FullScreen(KeyboardInput& keys, const std::string& timeFormat)
    : keys_(keys),
      showTime_(!timeFormat.empty()),
      outputStamp_(timeFormat),
      inputStamp_(timeFormat),
      editor_(
          completionCommands(), [this] { return users_; }, kMaxLineBytes),
      search_(
          {}, [] { return std::vector<std::string>(); }, kMaxLineBytes) {}

// Before any worker starts: the history of earlier runs, where typed lines go to be
// kept, and an earlier run's last lines under "--- earlier ---" (not events, so no log
// takes them again).
void FullScreen::useExtras(const FrontEndExtras& extras) {
  editor_.restoreHistory(extras.history);
  typed_ = extras.typed;
  if (extras.earlierLines.empty()) return;
  std::lock_guard lock(frontEndMutex());
  for (OutputLine& line : splitShownText("--- earlier ---", "", LineKind::earlier, 0)) {
    output_.add(std::move(line));
  }
  for (const std::string& text : extras.earlierLines) {
    for (OutputLine& line : splitShownText(text, "", LineKind::earlier, 0)) {
      output_.add(std::move(line));
    }
  }
}

// Everything one feed of the session shows goes into the scrollback under one lock.
void FullScreen::show(std::span<const SessionEvent> events) {
  for (const SessionEvent& shown : events) {
    if (const auto* note = std::get_if<event::Note>(&shown)) {
      show(note->text, LineKind::plain);
    } else if (const auto* failure = std::get_if<event::Error>(&shown)) {
      show(failure->text, LineKind::error);
    } else if (const auto* server = std::get_if<event::ServerText>(&shown)) {
      show(server->text, LineKind::server);
    } else if (const auto* chat = std::get_if<event::Chat>(&shown)) {
      const LineKind kind = chat->own       ? LineKind::own
                            : chat->mention ? LineKind::mention
                                            : LineKind::chat;
      show(chat->line, kind, chat->sender.size(), senderColors_.colorOf(chat->sender));
    } else if (const auto* hint = std::get_if<event::Hint>(&shown)) {
      show(hintLine(hint->text), LineKind::plain);
    } else if (const auto* list = std::get_if<event::UserList>(&shown)) {
      std::lock_guard lock(frontEndMutex());
      users_ = list->names;
      changedLocked();
    } else if (std::holds_alternative<event::FileReceived>(shown)) {
      std::lock_guard lock(frontEndMutex());
      download_.reset();
      changedLocked();
    } else if (const auto* progress = std::get_if<event::DownloadProgress>(&shown)) {
      downloadProgress(progress->name, progress->received, progress->total);
    } else if (const auto* connection = std::get_if<event::Connection>(&shown)) {
      std::lock_guard lock(frontEndMutex());
      phase_ = connection->phase;
      tryDue_ = connection->dueSteadyMs;
      if (!connection->server.empty()) server_ = connection->server;
      // The totals are the game login's, which ends with its connection; the panel
      // keeps its history but no refresh is due any more.
      if (connection->phase != LinkPhase::connected) {
        resources_.reset();
        if (game_) game_->nextRefreshSteadyMs.reset();
      }
      changedLocked();
    } else if (const auto* prompt = std::get_if<event::Prompt>(&shown)) {
      // A question its connection took away: the typed line is no answer any more.
      if (!prompt->asked && prompt->byConnectionEnd) {
        std::lock_guard lock(frontEndMutex());
        label_.clear();
        editor_.startLine(false);
        keyChangedLocked();
      }
    } else if (const auto* status = std::get_if<event::Status>(&shown)) {
      std::lock_guard lock(frontEndMutex());
      status_ = *status;
      changedLocked();
    } else if (const auto* resources = std::get_if<event::Resources>(&shown)) {
      showResources(resources->values);
    } else if (const auto* panel = std::get_if<event::GamePanel>(&shown)) {
      std::lock_guard lock(frontEndMutex());
      game_ = *panel;
      changedLocked();
    } else if (const auto* alert = std::get_if<event::GameAlert>(&shown)) {
      show(alert->text, LineKind::error);
      batchBell_ = true;
    }
  }
  flushBatch();
}

std::optional<std::string> FullScreen::readLine(PromptKind asked) {
  const PromptInfo& prompt = promptInfo(asked);
  {
    std::lock_guard lock(frontEndMutex());
    label_ = prompt.label;
    editor_.startLine(prompt.masked);
    changedLocked();
  }
  return readEditedLine(prompt.cancellable);
}
// The resource line goes to the window when the user asked for the totals; the timer's
// refreshes only update the status bar.
void FullScreen::beforeHanding(const std::optional<std::string>& line) {
  if (line != kRefreshCommand && line != "@kq7:login") return;
  std::lock_guard lock(frontEndMutex());
  resourceLineWanted_ = true;
}
void FullScreen::keyboardFailed(const std::exception& failure) {
  keyboardFailure_ = std::string("Error: ") + failure.what();
}

// The drawing thread: waits for a change, lets a frame pass since the last redraw,
// then lays the whole screen out and draws it. Returns after stopDrawing().
// The first screen is drawn on the calling thread before any worker starts, so the
// prompt is up as soon as the terminal is set, not once a new thread gets a CPU.
void FullScreen::drawFirst(DrawingSurface& screen) {
  std::unique_lock lock(frontEndMutex());
  rows_ = screen.rows();
  columns_ = screen.columns();
  dirty_ = false;
  TuiView view = viewLocked();
  detachOutput(view, rows_, columns_);
  const int rows = rows_;
  const int columns = columns_;
  lock.unlock();
  screen.paint(layoutScreen(view, rows, columns), false, false);
}

void FullScreen::drawLoop(DrawingSurface& screen) {
  auto lastDraw = std::chrono::steady_clock::now() - kFrame;
  std::unique_lock lock(frontEndMutex());
  rows_ = screen.rows();
  columns_ = screen.columns();
  for (;;) {
    // Idle waits without limit; only a countdown on the screen (to a reconnect, or the
    // game panel's to the next refresh) redraws, as its second changes.
    while (!dirty_ && !stopping_) {
      const std::optional<std::int64_t> step = countdownStepLocked();
      if (!step) {
        changed_.wait(lock);
        continue;
      }
      if (changed_.wait_for(lock, std::chrono::milliseconds(*step)) == std::cv_status::timeout) {
        dirty_ = true;
      }
    }
    // Output is drawn a frame after the last redraw; a key brings the redraw forward.
    while (!stopping_) {
      const auto due = lastDraw + (keyPending_ ? kKeyFrame : kFrame);
      if (std::chrono::steady_clock::now() >= due) break;
      changed_.wait_until(lock, due);
    }
    if (stopping_) return;
    dirty_ = false;
    keyPending_ = false;
    const bool resize = std::exchange(resizePending_, false);
    const bool clear = std::exchange(clearPending_, false);
    const bool bell = std::exchange(bellPending_, false);
    if (resize) {
      lock.unlock();
      screen.resize();
      lock.lock();
      rows_ = screen.rows();
      columns_ = screen.columns();
    }
    // Only copying what is shown happens under the lock; the layout does not hold up
    // the keyboard and the network.
    TuiView view = viewLocked();
    detachOutput(view, rows_, columns_);
    const int rows = rows_;
    const int columns = columns_;
    lock.unlock();
    screen.paint(layoutScreen(view, rows, columns), clear || resize, bell);
    lastDraw = std::chrono::steady_clock::now();
    lock.lock();
  }
}

void FullScreen::stopDrawing() {
  std::lock_guard lock(frontEndMutex());
  stopping_ = true;
  changed_.notify_all();
}

// The drawing thread waits for the first change after a redraw; the changes after it
// wake nobody.
void FullScreen::changedLocked() {
  if (std::exchange(dirty_, true)) return;
  changed_.notify_one();
}
// A change made by a key: drawn without waiting out the frame, so that typing keeps up
// with the hand during a flood.
void FullScreen::keyChangedLocked() {
  dirty_ = true;
  keyPending_ = true;
  changed_.notify_one();
}

// How long until a countdown the screen shows changes; nullopt when none is shown. The
// game panel's counts only while the panel is on the screen and a game login stands.
std::optional<std::int64_t> FullScreen::countdownStepLocked() const {
  std::optional<std::int64_t> step;
  const std::int64_t now = nowSteadyMillis();
  if (phase_ == LinkPhase::reconnecting) {
    const std::int64_t left = tryDue_ - now;
    step = left > 0 ? (left - 1) % 1000 + 1 : 1000;
  }
  if (game_ && game_->nextRefreshSteadyMs &&
      gamePanelPlace(paneVisibleLocked(), gameOverlay_, columns_) != PanelPlace::none) {
    if (const auto panel = countdownChangesIn(*game_->nextRefreshSteadyMs - now)) {
      step = std::min(step.value_or(*panel), *panel);
    }
  }
  return step;
}

// What one show() collected goes into the scrollback under one lock.
void FullScreen::flushBatch() {
  if (batch_.empty()) return;
  std::lock_guard lock(frontEndMutex());
  batch_.moveInto(output_);
  if (std::exchange(batchBell_, false)) bellPending_ = true;
  changedLocked();
}

// A line of the session's goes into the open batch; the input worker's own (the typed
// line left in view, completion lists) goes in at once.
void FullScreen::show(std::string_view text, LineKind kind, std::size_t senderBytes,
                      std::uint8_t senderColor) {
  const std::string_view stamp = showTime_ ? std::string_view(outputStamp_.now()) : "";
  batch_.add(text, stamp, kind, senderBytes, senderColor);
  if (kind == LineKind::mention) batchBell_ = true;
  if (batch_.full()) flushBatch();
}

void FullScreen::showNow(std::string_view text, LineKind kind) {
  const std::string_view stamp = showTime_ ? std::string_view(inputStamp_.now()) : "";
  std::vector<OutputLine> lines = splitShownText(text, stamp, kind, 0);
  std::lock_guard lock(frontEndMutex());
  for (OutputLine& line : lines) output_.add(std::move(line));
  changedLocked();
}

// The totals stand in the status bar; a line in the output window comes only for an
// answer the user asked for (a login, a refresh typed by hand), so that the timer's
// refreshes do not fill the scrollback. Network worker.
void FullScreen::showResources(std::array<std::string, 6> now) {
  {
    std::lock_guard lock(frontEndMutex());
    if (resources_ != now) {
      resources_ = now;
      changedLocked();
    }
    if (!std::exchange(resourceLineWanted_, false)) return;
  }
  show(resourceLine(now), LineKind::plain);
}

GameView FullScreen::gameViewLocked() const {
  GameView view{*game_, {}, SessionDriver::systemClock().steadyMs};
  if (game_->lastRefreshWallMs) {
    const std::time_t at = static_cast<std::time_t>(*game_->lastRefreshWallMs / 1000);
    std::tm local{};
    localtime_r(&at, &local);
    char text[16];
    std::strftime(text, sizeof text, "%H:%M:%S", &local);
    view.refreshedAt = text;
  }
  return view;
}

// The status bar's download: refreshed at most kProgressPerSecond times a second, and
// at once when it starts or ends.
void FullScreen::downloadProgress(std::string_view name, std::int64_t received,
                                  std::int64_t total) {
  const auto now = std::chrono::steady_clock::now();
  std::lock_guard lock(frontEndMutex());
  if (total == 0) {
    download_.reset();
    changedLocked();
    return;
  }
  const bool starting = !download_;
  if (starting) {
    download_.emplace();
    downloadStart_ = now;
    downloadStartBytes_ = received;
  }
  download_->name = name;
  download_->received = received;
  download_->total = total;
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(now - downloadStart_);
  if (elapsed.count() >= 100) {
    download_->bytesPerSecond = (received - downloadStartBytes_) * 1000 / elapsed.count();
  }
  if (starting ||
      now - lastProgressShown_ >= std::chrono::milliseconds(1000 / kProgressPerSecond)) {
    lastProgressShown_ = now;
    changedLocked();
  }
}

WindowSize FullScreen::outputSizeLocked() const {
  const bool gamePane =
      game_ && gamePanelPlace(paneVisibleLocked(), gameOverlay_, columns_) == PanelPlace::pane;
  return outputWindow(rows_, columns_, paneVisibleLocked(), gamePane);
}

TuiView FullScreen::viewLocked() {
  TuiView view;
  view.output = &output_;
  view.status.phase = phase_;
  if (phase_ == LinkPhase::reconnecting) {
    // Rounded up: "in 1 s" until the try is made.
    view.status.secondsToTry =
        (std::max<std::int64_t>(0, tryDue_ - nowSteadyMillis()) + 999) / 1000;
  }
  view.status.lagSeconds = status_.lagSeconds;
  view.status.screenName = barPart(status_.screenName);
  view.status.server = barPart(server_);
  if (download_) {
    view.status.download = DownloadStatus{barPart(download_->name), download_->received,
                                          download_->total, download_->bytesPerSecond};
  }
  if (status_.gameLoggedIn) view.status.login = barValue(status_.gameUser);
  if (resources_) {
    view.status.resources.emplace();
    for (std::size_t i = 0; i < resources_->size(); ++i) {
      (*view.status.resources)[i] = barValue((*resources_)[i]);
    }
  }
  view.status.debug = status_.debugMode;
  view.status.scrolledBack = !output_.following();
  view.status.newBelow = output_.newBelow();
  view.users = users_;
  view.paneVisible = paneVisibleLocked();
  view.input = searching_
                   ? search_.render(searchFailed_ ? kSearchFailedLabel : kSearchLabel, columns_)
                   : editor_.render(label_, columns_);
  if (game_) view.game = gameViewLocked();
  view.gameOverlay = gameOverlay_;
  return view;
}

// One line up to Enter; the keys for the window around it are handled on the way. The
// lines after the first of a paste the user sent come one per call. nullopt when a
// prompt that can be cancelled is, with Esc or Ctrl+C.
std::optional<std::string> FullScreen::readEditedLine(bool cancellable) {
  if (!pastedLines_.empty()) {
    std::string line = std::move(pastedLines_.front());
    pastedLines_.pop_front();
    std::string typed;
    {
      std::lock_guard lock(frontEndMutex());
      typed = editor_.renderText(line);
    }
    if (!typed.empty()) showNow(typed, LineKind::own);
    return line;
  }
  for (;;) {
    if (pending_.empty()) readKeys();
    const KeyEvent key = std::move(pending_.front());
    pending_.pop_front();
    std::unique_lock lock(frontEndMutex());
    const WindowSize window = outputSizeLocked();
    if (searchKeyLocked(key, window)) {
      keyChangedLocked();
      continue;
    }
    switch (key.key) {
      case Key::pageUp:
        output_.pageUp(window.rows, window.columns);
        keyChangedLocked();
        continue;
      case Key::pageDown:
        output_.pageDown(window.rows, window.columns);
        keyChangedLocked();
        continue;
      case Key::f2:
        paneChoice_ = !paneVisibleLocked();
        keyChangedLocked();
        continue;
      case Key::f3:
        gameOverlay_ = !gameOverlay_;
        keyChangedLocked();
        continue;
      case Key::ctrlHome:
        output_.toOldest(window.rows, window.columns);
        keyChangedLocked();
        continue;
      case Key::ctrlEnd:
        output_.toNewest();
        keyChangedLocked();
        continue;
      case Key::end:
        output_.toNewest();  // and the editor's End too
        break;
      default:
        break;
    }
    // Esc and Ctrl+C answer a paste's question before they cancel a prompt.
    if (cancellable && isCancelKey(key) && !editor_.askingAboutPaste()) {
      editor_.startLine(false);
      keyChangedLocked();
      return std::nullopt;
    }
    EditResult result = editor_.handle(key);
    keyChangedLocked();
    switch (result.kind) {
      case EditResult::submitted: {
        // The typed line stays in view as the console leaves it (a password as "*").
        const std::string typed = editor_.renderText(result.line);
        for (std::string& line : result.more) pastedLines_.push_back(std::move(line));
        lock.unlock();
        if (!typed.empty()) showNow(typed, LineKind::own);
        return std::move(result.line);
      }
      case EditResult::pasteRefused:
        lock.unlock();
        showNow(result.line, LineKind::error);
        break;
      case EditResult::bell:
        bellPending_ = true;
        break;
      case EditResult::clearScreen:
        clearPending_ = true;
        break;
      case EditResult::listCandidates: {
        std::string list = candidateLine(result.candidates);
        lock.unlock();
        showNow(list, LineKind::plain);
        break;
      }
      default:
        break;
    }
  }
}

void FullScreen::readKeys() {
  while (pending_.empty()) {
    const std::optional<unsigned char> byte =
        keys_.readKey(decoder_.waiting() ? kSequenceGap : std::chrono::milliseconds(-1));
    if (byte) {
      decoder_.feed(*byte, decoded_);
    } else if (keys_.resized()) {
      std::lock_guard lock(frontEndMutex());
      resizePending_ = true;
      changedLocked();
    } else if (decoder_.waiting()) {
      decoder_.pause(decoded_);
    }
    for (KeyEvent& key : decoded_) pending_.push_back(std::move(key));
    decoded_.clear();
  }
}

bool FullScreen::searchKeyLocked(const KeyEvent& key, WindowSize window) {
  const bool again = key.key == Key::control && key.letter == 'r';
  if (!searching_) {
    if (!again || editor_.askingAboutPaste()) return false;
    searching_ = true;
    searchFailed_ = false;
    search_.startLine(false);
    output_.mark(std::nullopt);
    return true;
  }
  switch (key.key) {
    case Key::pageUp:
    case Key::pageDown:
    case Key::ctrlHome:
    case Key::ctrlEnd:
    case Key::f2:
    case Key::f3:
      return false;
    case Key::enter:  // the window stays where the search took it
      endSearchLocked();
      return true;
    default:
      break;
  }
  if (isCancelKey(key)) {
    endSearchLocked();
    output_.toNewest();
    return true;
  }
  if (again) {
    // Further back from the line marked; when nothing older holds the text, the mark and
    // the window stay.
    searchLocked(output_.marked().value_or(output_.endNumber()), window);
    return true;
  }
  KeyEvent edit = key;
  if (edit.key == Key::paste) {
    // The search text is one line: a paste gives its first.
    edit.key = Key::text;
    edit.text.erase(std::min(edit.text.find('\n'), edit.text.size()));
  }
  const std::string before = search_.line();
  const EditResult result = search_.handle(edit);
  if (result.kind == EditResult::bell) bellPending_ = true;
  if (result.kind == EditResult::clearScreen) clearPending_ = true;
  if (search_.line() != before) {
    // A changed text is looked for afresh from the newest line.
    output_.mark(std::nullopt);
    searchLocked(output_.endNumber(), window);
  }
  return true;
}

void FullScreen::searchLocked(std::uint64_t before, WindowSize window) {
  searchFailed_ = false;
  if (search_.line().empty()) return;
  const std::optional<std::uint64_t> found = output_.findBefore(search_.line(), before);
  if (!found) {
    searchFailed_ = true;
    return;
  }
  output_.mark(found);
  output_.showLine(*found, window.rows, window.columns);
}

void FullScreen::endSearchLocked() {
  searching_ = false;
  searchFailed_ = false;
  output_.mark(std::nullopt);
}

int runFullScreen(KeyboardInput& keys, const std::function<void(SessionDriver&)>& attach,
                  const FrontEndExtras& extras) {
  FullScreen front(keys, extras.timeFormat.value_or("%H:%M"));
  front.useExtras(extras);
  SessionDriver driver(extras.wrapView ? extras.wrapView(front) : front,
                       std::string(kConsoleGuiName), fullScreenKeyHelp());
  front.attach(driver);
  if (attach) attach(driver);
  {
    const std::unique_ptr<DrawingSurface> screen = takeOverTerminal(extras.colours);
    driver.start();
    front.drawFirst(*screen);
    std::thread drawing;
    try {
      drawing = std::thread([&] { front.drawLoop(*screen); });
    } catch (const std::system_error&) {
      throw std::runtime_error("Thread error: failed to start");
    }
    try {
      driver.runWith([&] { front.inputWorker(); });
    } catch (...) {
      front.stopDrawing();
      drawing.join();
      throw;
    }
    front.stopDrawing();
    drawing.join();
  }
  // The screen is gone with the window: a failure that ended the client is said again
  // where it stays.
  if (!front.keyboardFailure().empty()) {
    StandardOutput out;
    out.writeLine(front.keyboardFailure());
  }
  return driver.exitStatus();
}
