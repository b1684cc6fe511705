// The typed lines kept across runs: $XDG_STATE_HOME/kq7com/history (0600), oldest first,
// one line each, at most kMaxHistoryLines. Only lines typed with no prompt pending go in
// (the caller's rule: a password or any other prompt's answer never does).
//
// Threads: one thread at a time. Nothing raises but std::bad_alloc: a history that cannot
// be read is empty, and save() says why it failed.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::size_t kMaxHistoryLines = 1000;
// A history file larger than this is read from its end.
inline constexpr std::size_t kMaxHistoryBytes = 4 * 1024 * 1024;

// The lines of the history file, oldest first, the newest kMaxHistoryLines; lines with a
// control character (a damaged or planted file) are left out.
std::vector<std::string> loadHistory(const std::string& path);

// Writes the newest kMaxHistoryLines of lines (oldest first) to path, replacing it whole;
// lines holding a line break are left out. nullopt when written, else the reason.
std::optional<std::string> saveHistory(const std::string& path,
                                       const std::vector<std::string>& lines);

// $XDG_STATE_HOME/kq7com, or $HOME/.local/state/kq7com when XDG_STATE_HOME is unset, empty
// or not absolute; empty when neither gives an absolute folder.
std::string stateFolder(const std::optional<std::string>& xdgStateHome,
                        const std::optional<std::string>& home);
