// One line of the server's log, and what kind of line it is.
#pragma once

#include <functional>
#include <string_view>

// When the log's reader falls behind, chatter lines are left out first (and counted);
// security lines are kept.
enum class LogKind {
  // Connections coming and going, logons, downloads, refused input, pauses.
  chatter,
  // Failed and refused logins and logons, locks, connections closed for cause.
  security,
};

// Writes one line of the server's log; the line has no line end.
using LogLine = std::function<void(LogKind, std::string_view)>;
