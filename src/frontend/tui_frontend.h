// The full-screen front end (kq7com --tui): the client's output in a scrollable window,
// a status bar with the connection, the login and the resources, a user list pane, and
// the typed line at the bottom with the same line editor as the interactive console.
//
// Threads: besides the two workers, one drawing thread owns the terminal library; the
// session's events (the view) and the input worker only change the screen's model under a
// lock and ask for a redraw. Redraws for output are coalesced to at most kMaxRedrawsPerSecond, so a
// flood of lines costs one redraw per frame, not one per line, and every line still lands in the
// scrollback; what one feed of the session shows goes in under one lock.
// A key is drawn at once, a few milliseconds after the last redraw at the soonest.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "platform/terminal.h"

inline constexpr int kMaxRedrawsPerSecond = 30;

class SessionDriver;

// Runs the client on the full screen: greets the user, runs the network worker and the
// input worker (on the calling thread) until the user quits, and gives the terminal back
// as it found it (on every way out: the terminal's own restore covers exit() and the
// signals). Returns the exit status (1 after the keyboard failed). keys: the raw terminal
// (or what wraps it). attach is called with the driver before any key is read.
// Raises "Thread error: failed to start", and when the screen cannot be taken over
// "The full screen needs a terminal: " + the reason. Main thread.
int runFullScreen(KeyboardInput& keys,
                  const std::function<void(SessionDriver&)>& attach = {});
