// The full screen's controller: the screen's model (scrollback, status, user list, the
// typed line), fed by the session's events and by keys, and drawn on a DrawingSurface.
// It knows no terminal: runFullScreen (full_screen.h) gives it the real keyboard and the
// curses surface, a test gives it scripted keys and a surface that keeps the images.
//
// Threads: show() is called by the network worker (the driver's view), readLine() and the
// other LineSource calls by the input worker, drawLoop() by the drawing thread; drawFirst()
// before those threads start. Each changes the model under frontEndMutex(), which none of
// the public calls may be made holding.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/session_event.h"
#include "frontend/front_end_extras.h"
#include "frontend/full_screen_drawing.h"
#include "frontend/input_loop.h"
#include "frontend/key_decoder.h"
#include "frontend/line_editor.h"
#include "frontend/time_stamp.h"
#include "frontend/tui_layout.h"
#include "frontend/tui_scrollback.h"
#include "platform/terminal.h"

class SessionDriver;

class FullScreen final : public SessionView, public LineSource {
 public:
  // keys: read by the input worker only; must outlive the object. timeFormat: the time
  // column's strftime format; empty: no time column.
  FullScreen(KeyboardInput& keys, const std::string& timeFormat);

  // Before any worker starts.
  void attach(SessionDriver& driver) { driver_ = &driver; }
  // Before any worker starts: the history, the keeper of typed lines and the earlier run's
  // lines of `extras`.
  void useExtras(const FrontEndExtras& extras);

  // The session's events of one feed: lines into the scrollback (in one go), the rest into
  // the status bar, the user list and the game panel. Network worker.
  void show(std::span<const SessionEvent> events) override;

  // The input worker: one line after another until the user quits. Needs attach().
  void inputWorker() { runInputLoop(*driver_, *this, typed_); }

  // Reads keys until a line is typed; the keys for the window (paging, the pane, search,
  // the oldest and newest line) are handled on the way. Raises what the keyboard raises.
  std::optional<std::string> readLine(PromptKind asked) override;
  bool edited() const override { return true; }
  void beforeHanding(const std::optional<std::string>& line) override;
  void keyboardFailed(const std::exception& failure) override;

  // Lays the model out at the surface's size and paints it, at once, on the calling thread.
  // Before the drawing thread starts (or with none).
  void drawFirst(DrawingSurface& screen);
  // The drawing thread: waits for a change, lets a frame pass since the last redraw, lays
  // the screen out and paints it; returns after stopDrawing().
  void drawLoop(DrawingSurface& screen);
  void stopDrawing();

  // The text of the keyboard's failure ("Error: " + what), empty while none. After the
  // input worker ended.
  const std::string& keyboardFailure() const { return keyboardFailure_; }

 private:
  void changedLocked();
  void keyChangedLocked();
  // How long until a countdown the screen shows changes; nullopt when none is shown.
  std::optional<std::int64_t> countdownStepLocked() const;
  void flushBatch();
  void show(std::string_view text, LineKind kind, std::size_t senderBytes = 0,
            std::uint8_t senderColor = 0);
  void showNow(std::string_view text, LineKind kind);
  void showResources(std::array<std::string, 6> now);
  GameView gameViewLocked() const;
  void downloadProgress(std::string_view name, std::int64_t received, std::int64_t total);
  bool paneVisibleLocked() const { return paneChoice_.value_or(paneShownByDefault(columns_)); }
  WindowSize outputSizeLocked() const;
  TuiView viewLocked();
  std::optional<std::string> readEditedLine(bool cancellable);
  void readKeys();
  // Ctrl+R's search of the scrollback: whether `key` was the search's to take (the
  // window's own keys still page while it runs).
  bool searchKeyLocked(const KeyEvent& key, WindowSize window);
  // Marks and brings into view the newest line before `before` holding the search text.
  void searchLocked(std::uint64_t before, WindowSize window);
  void endSearchLocked();

  SessionDriver* driver_ = nullptr;
  KeyboardInput& keys_;
  // The time before each line: one formatter per worker that shows lines, the network
  // worker's (show) and the input worker's (showNow), so that neither needs a lock.
  bool showTime_;
  TimeStamp outputStamp_;
  TimeStamp inputStamp_;
  // Input worker only.
  KeyDecoder decoder_;
  std::vector<KeyEvent> decoded_;
  std::deque<KeyEvent> pending_;
  std::deque<std::string> pastedLines_;  // lines of a paste still to hand out
  std::string keyboardFailure_;
  // Input worker: where the lines typed with no question pending go to be kept.
  std::function<void(const std::string&)> typed_;
  // show() only: the lines of the batch it fills, and the colours of the senders.
  LineBatch batch_;
  SenderColors senderColors_;
  bool batchBell_ = false;

  // Everything below is under frontEndMutex().
  // Set by the input worker for a command that asks for the totals; taken by the network
  // worker with the answer.
  bool resourceLineWanted_ = false;
  std::condition_variable changed_;
  LineEditor editor_;
  std::string label_;
  Scrollback output_;
  std::string server_;
  LinkPhase phase_ = LinkPhase::notConnected;
  std::int64_t tryDue_ = 0;  // steady ms of the planned reconnect, with reconnecting
  event::Status status_;
  std::optional<std::array<std::string, 6>> resources_;
  std::vector<std::string> users_;
  std::optional<bool> paneChoice_;
  std::optional<event::GamePanel> game_;  // from the first game login on
  bool gameOverlay_ = false;              // F3
  std::optional<DownloadStatus> download_;
  std::chrono::steady_clock::time_point downloadStart_;
  std::int64_t downloadStartBytes_ = 0;
  std::chrono::steady_clock::time_point
      lastProgressShown_;  // F2 pressed: the user's choice, else by width
  int rows_ = 24;
  int columns_ = 80;
  bool dirty_ = false;
  bool stopping_ = false;
  bool resizePending_ = false;
  bool clearPending_ = false;
  bool bellPending_ = false;
  bool keyPending_ = false;
  // While searching_, the keys edit the search text here and the typed line waits as it was.
  LineEditor search_;
  bool searching_ = false;
  bool searchFailed_ = false;  // nothing older holds the text: said on the search line
};
