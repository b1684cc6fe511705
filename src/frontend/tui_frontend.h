// The full-screen front end (kq7com --tui): the client's output in a scrollable window,
// a status bar with the connection, the login and the resources, a user list pane, and
// the typed line at the bottom with the same line editor as the interactive console.
//
// Threads: besides the two workers, one drawing thread owns the terminal library; the
// hooks and the input worker only change the screen's model under a lock and ask for a
// redraw. Redraws for output are coalesced to at most kMaxRedrawsPerSecond, so a flood of
// lines costs one redraw per frame, not one per line, and every line still lands in the
// scrollback; what one read of the network shows goes in under one lock (the batch hooks).
// A key is drawn at once, a few milliseconds after the last redraw at the soonest.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "core/comshared.h"
#include "platform/terminal.h"

inline constexpr int kMaxRedrawsPerSecond = 30;

// The label of the input line while `pending` (ClientState::pendingInput) waits for an
// answer, e.g. "File Name: "; empty for none.
std::string_view promptLabel(std::string_view pending);

// Runs the client on the full screen: sets the front end's part of the state, greets the
// user, runs the input and network workers until both have ended, and gives the terminal
// back as it found it (on every way out: the terminal's own restore covers exit() and the
// signals). keys: the raw terminal (or what wraps it), which must outlive the call.
// Raises "Thread error: failed to start", and when the screen cannot be taken over
// "The full screen needs a terminal: " + the reason. Main thread.
void runFullScreen(ClientState& state, std::function<bool()> refreshDue, KeyboardInput& keys);
