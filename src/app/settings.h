// The user's settings file: what the client starts with when the command line does not
// say otherwise.
//
// The file is INI (read by libinih): "key = value" lines under "[section]" headers, "#"
// or ";" at the start of a line for comments. Unknown sections and keys are mistakes, so
// a misspelt key does not silently do nothing. A missing file means the defaults.
//
//   [chat]     name, server (HOST[:PORT], connected to at start), front_end (plain,
//              interactive, full-screen), mentions (words besides the screen name, by
//              commas), reconnect (on/off)
//   [display]  timestamps (on/off), timestamp_format (strftime), colours (on/off)
//   [log]      enabled (on/off), folder
//   [game]     user (the password is asked for, never stored), alert (TOTAL < N or
//              TOTAL > N; the key may be given more than once)
//
// Threads: none of its own; called at start, before the workers.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/game_state.h"

// The file's own mistake; what() is "FILE:LINE: reason" (or "FILE: reason").
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum class FrontEndChoice { plain, interactive, fullScreen };

struct Settings {
  std::optional<std::string> name;
  std::optional<std::string> server;
  std::optional<FrontEndChoice> frontEnd;
  std::vector<std::string> mentions;
  // Unset: on in the interactive console and the full screen; the plain console keeps its
  // plain behaviour (a lost connection stays lost) unless the file turns it on.
  std::optional<bool> reconnect;
  // Unset: as the front end shows them (the full screen with the time, the consoles
  // without).
  std::optional<bool> timestamps;
  std::string timestampFormat = "%H:%M";
  bool colours = true;
  // Unset: on in the interactive console and the full screen, off in the plain console.
  std::optional<bool> logging;
  // Empty: the XDG state folder's kq7com/logs.
  std::string logFolder;
  std::optional<std::string> gameUser;
  std::vector<game::Alert> alerts;
};

// A settings file larger than this is refused whole: a settings file is a few lines.
inline constexpr std::size_t kMaxSettingsBytes = 64 * 1024;
// A line longer than this is a mistake (the reader would otherwise cut it in two).
inline constexpr std::size_t kMaxSettingsLineBytes = 4096;

// Reads the text of a settings file; fileName is only for the messages. Raises
// SettingsError for the first mistake: a line that is not a setting or a section, an
// unknown section or key, a value that does not fit its key, a key given twice (but
// "alert"), a zero byte, a line over kMaxSettingsLineBytes, a text over kMaxSettingsBytes.
Settings readSettings(std::string_view text, std::string_view fileName);

// The settings as a file, with a comment for every key; reading it back gives the same
// settings. Keys that are unset are written commented out with their default.
std::string settingsText(const Settings& settings);

// Where the settings file is: $XDG_CONFIG_HOME/kq7com/config, or $HOME/.config/kq7com/config
// when XDG_CONFIG_HOME is unset, empty or not absolute (as XDG says). Empty when neither
// gives an absolute folder. environment(name) returns a variable's value, or nullopt.
std::string settingsPath(
    const std::function<std::optional<std::string>(std::string_view)>& environment);
