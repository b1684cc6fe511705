// What the program adds around a front end without the front end knowing how: a view
// that wraps the front end's own (the chat log), the typed lines of earlier runs, and
// where the lines typed now go to be kept.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/session_event.h"

struct FrontEndExtras {
  // Given the front end's view, the view the session driver shows events to (it may be
  // the same one). What it returns must outlive the run. Empty: the front end's view.
  std::function<SessionView&(SessionView&)> wrapView;
  // The lines typed in earlier runs, oldest first: the line editor's history starts
  // with them (the interactive console and the full screen).
  std::vector<std::string> history;
  // Called by the input worker, outside the session's lock, with each line typed while
  // no question was pending (never a prompt's answer, so never a password).
  std::function<void(const std::string&)> typed;
  // The full screen: lines of an earlier run, shown dimmed under "--- earlier ---"
  // before anything else.
  std::vector<std::string> earlierLines;
  // The time before each line the session shows, as strftime's format; empty: none.
  // Unset: the front end's own way (the full screen "%H:%M", the consoles none).
  std::optional<std::string> timeFormat;
  // The full screen in colour (NO_COLOR in the environment still turns colours off).
  bool colours = true;
};
