/*
 * readSettings checks the text's size, line lengths and zero bytes, sets the ini library's
 * process-wide switches, and parses a copy with Reader::handle as the callback. Reader sends each
 * key to its section's handler and fills a Settings. It refuses repeated keys (except game.alert),
 * unknown sections or keys and bad values by throwing Mistake, which handle turns into a stop with
 * the reason kept. The line the library stops at and that reason become a SettingsError.
 * settingsText writes a Settings back as a commented file in which unset values show as
 * commented-out keys, and settingsPath chooses the file's place from the environment.
 */
#include "app/settings.h"

#include <ini.h>

#include <set>
#include <utility>

#include "core/ascii_text.h"
#include "core/client_constants.h"
#include "core/server_address.h"
#include "wire/protocol.h"

namespace {

// Only spaces and tabs are trimmed, from both ends.
std::string_view trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// Mistake only carries a reason from a section handler to Reader::handle, which catches every one.
struct Mistake {
  std::string reason;
};

// Matching is exact and case-sensitive: "On" or "ON" is refused.
bool onOff(std::string_view value) {
  for (const std::string_view yes : {"on", "yes", "true", "1"}) {
    if (value == yes) return true;
  }
  for (const std::string_view no : {"off", "no", "false", "0"}) {
    if (value == no) return false;
  }
  throw Mistake{"expected on or off, not '" + std::string(value) + "'"};
}

// The control-character check comes before the length check; limit counts bytes, so a 257-byte
// mention word fails the 256 limit.
std::string plainText(std::string_view value, std::size_t limit, std::string_view what) {
  if (hasControlCharacter(value)) throw Mistake{std::string(what) + " has a control character"};
  if (value.size() > limit) {
    throw Mistake{std::string(what) + " is longer than " + std::to_string(limit) + " bytes"};
  }
  return std::string(value);
}

class Reader {
 public:
  Settings settings;
  std::string mistake;

  // As the ini library's callback, 1 lets it go on and 0 marks the current line as wrong, and that
  // stops the parse since stop_on_first_error is set.
  static int handle(void* self, const char* section, const char* key, const char* value) {
    auto& reader = *static_cast<Reader*>(self);
    try {
      reader.take(section, key, value);
      return 1;
    } catch (const Mistake& wrong) {
      reader.mistake = wrong.reason;
      return 0;
    }
  }

 private:
  void take(std::string_view section, std::string_view key, std::string_view value) {
    const std::string where = std::string(section) + "." + std::string(key);
    // seen_ holds "section.key", so a second reconnect in [chat] is refused while alert may appear
    // any number of times. A key with an empty value still counts as given.
    if (where != "game.alert" && !seen_.insert(where).second) {
      throw Mistake{"'" + std::string(key) + "' given twice in [" + std::string(section) + "]"};
    }
    if (section == "chat") {
      chat(key, value);
    } else if (section == "display") {
      display(key, value);
    } else if (section == "log") {
      log(key, value);
    } else if (section == "game") {
      gameSection(key, value);
    } else if (section.empty()) {
      throw Mistake{"'" + std::string(key) +
                    "' is outside a section ([chat], [display], [log], [game])"};
    } else {
      throw Mistake{"unknown section [" + std::string(section) + "]"};
    }
  }

  [[noreturn]] static void unknown(std::string_view section, std::string_view key) {
    throw Mistake{"unknown key '" + std::string(key) + "' in [" + std::string(section) + "]"};
  }

  void chat(std::string_view key, std::string_view value) {
    if (key == "name") {
      // The '|' check comes before plainText, and an empty name leaves the setting unset.
      if (value.find('|') != std::string_view::npos)
        throw Mistake{"A screen name cannot contain '|'"};
      if (!value.empty()) settings.name = plainText(value, kMaxLineBytes, "the screen name");
    } else if (key == "server") {
      if (value.empty()) return;
      const std::string where = plainText(value, 1024, "the server");
      try {
        // The Mistake thrown inside this try is not a runtime_error, so it passes the catch; a
        // parse error is turned into a Mistake with its own text.
        if (parseServerAddress(where, protocol::kDefaultPort).host.empty()) {
          throw Mistake{"the server needs a host name or address"};
        }
      } catch (const std::runtime_error& bad) {
        throw Mistake{bad.what()};
      }
      settings.server = where;
    } else if (key == "front_end") {
      if (value == "plain") {
        settings.frontEnd = FrontEndChoice::plain;
      } else if (value == "interactive") {
        settings.frontEnd = FrontEndChoice::interactive;
      } else if (value == "full-screen") {
        settings.frontEnd = FrontEndChoice::fullScreen;
      } else {
        throw Mistake{"front_end is plain, interactive or full-screen, not '" + std::string(value) +
                      "'"};
      }
    } else if (key == "mentions") {
      // Words are split at commas and trimmed, and empty ones are skipped: "a, ,b," gives "a" and
      // "b". The limit is checked before adding a word, so the 33rd word is refused.
      std::string_view rest = value;
      while (!rest.empty()) {
        const std::size_t comma = rest.find(',');
        const std::string_view word = trimmed(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
        if (word.empty()) continue;
        if (settings.mentions.size() == kMaxMentions) {
          throw Mistake{"more than " + std::to_string(kMaxMentions) + " mention words"};
        }
        settings.mentions.push_back(plainText(word, 256, "a mention word"));
      }
    } else if (key == "reconnect") {
      settings.reconnect = onOff(value);
    } else {
      unknown("chat", key);
    }
  }

  void display(std::string_view key, std::string_view value) {
    if (key == "timestamps") {
      settings.timestamps = onOff(value);
    } else if (key == "timestamp_format") {
      if (value.empty()) throw Mistake{"timestamp_format is empty"};
      settings.timestampFormat = plainText(value, 64, "timestamp_format");
    } else if (key == "colours" || key == "colors") {
      // The two spellings are separate keys in seen_, so both may be given, and the later one
      // wins.
      settings.colours = onOff(value);
    } else {
      unknown("display", key);
    }
  }

  void log(std::string_view key, std::string_view value) {
    if (key == "enabled") {
      settings.logging = onOff(value);
    } else if (key == "folder") {
      // An empty folder is accepted; it leaves logFolder empty, which settingsText writes as
      // unset.
      if (!value.empty() && !value.starts_with('/') && !value.starts_with("~/")) {
        throw Mistake{"the log folder must start with / or ~/"};
      }
      settings.logFolder = plainText(value, 4000, "the log folder");
    } else {
      unknown("log", key);
    }
  }

  void gameSection(std::string_view key, std::string_view value) {
    if (key == "user") {
      if (!value.empty()) settings.gameUser = plainText(value, 256, "the game user");
    } else if (key == "alert") {
      // An added alert is kept, an alert mistake gives its own text, and any other kind of command
      // is refused with the expected form.
      const game::AlertCommand command = game::readAlertCommand(value);
      if (const auto* add = std::get_if<game::AddAlert>(&command)) {
        if (settings.alerts.size() == game::GameState::kMaxAlerts) {
          throw Mistake{"more than " + std::to_string(game::GameState::kMaxAlerts) + " alerts"};
        }
        settings.alerts.push_back(add->alert);
      } else if (const auto* wrong = std::get_if<game::AlertMistake>(&command)) {
        throw Mistake{wrong->text};
      } else {
        throw Mistake{"an alert is TOTAL < N or TOTAL > N"};
      }
    } else {
      unknown("game", key);
    }
  }

  static constexpr std::size_t kMaxMentions = 32;
  std::set<std::string> seen_;
};

// Failures the reader finds before the library sees the text: it would stop at a zero
// byte and cut a long line in two.
void checkShape(std::string_view text, std::string_view fileName) {
  if (text.size() > kMaxSettingsBytes) {
    throw SettingsError(std::string(fileName) + ": larger than " +
                        std::to_string(kMaxSettingsBytes / 1024) + " KiB");
  }
  std::size_t line = 1;
  std::size_t lineStart = 0;
  // The loop runs to i == size so a last line without '\n' is checked too; a length counts the
  // bytes before the '\n', so "a\nbb" gives lines of 1 and 2 bytes.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || text[i] == '\n') {
      if (i - lineStart > kMaxSettingsLineBytes) {
        throw SettingsError(std::string(fileName) + ":" + std::to_string(line) +
                            ": line longer than " + std::to_string(kMaxSettingsLineBytes) +
                            " bytes");
      }
      ++line;
      lineStart = i + 1;
    } else if (text[i] == '\0') {
      throw SettingsError(std::string(fileName) + ":" + std::to_string(line) + ": a zero byte");
    }
  }
}

std::string onOffText(bool on) {
  return on ? "on" : "off";
}

}  // namespace

Settings readSettings(std::string_view text, std::string_view fileName) {
  checkShape(text, fileName);
  // The library's switches are process-wide; these make it read every line whole, take
  // ";" inside a value as part of it, and stop at the first mistake.
  ini_use_stack = false;
  ini_max_line = static_cast<int>(kMaxSettingsLineBytes) + 3;
  ini_allow_realloc = false;
  ini_allow_inline_comments = false;
  ini_allow_multiline = false;
  ini_stop_on_first_error = true;
  Reader reader;
  // The copy gives the library the NUL-terminated text it reads, which a string_view does not
  // promise.
  const std::string copy(text);
  const int line = ini_parse_string(copy.c_str(), &Reader::handle, &reader);
  // A line number with no mistake kept means the library itself refused the line's form; any
  // negative result is reported as unreadable.
  if (line > 0) {
    const std::string reason =
        reader.mistake.empty() ? "not a setting (key = value) or a [section]" : reader.mistake;
    throw SettingsError(std::string(fileName) + ":" + std::to_string(line) + ": " + reason);
  }
  if (line < 0) throw SettingsError(std::string(fileName) + ": cannot be read");
  return std::move(reader.settings);
}

std::string settingsText(const Settings& s) {
  // A set value gives "key = value", and an unset one gives the commented "# key =".
  const auto optional = [](const std::optional<std::string>& value, std::string_view key) {
    return value ? std::string(key) + " = " + *value + "\n" : "# " + std::string(key) + " =\n";
  };
  std::string mentions;
  // For {"a", "b"} this gives "a, b", which the reader splits at the comma and trims back into two
  // words.
  for (const std::string& word : s.mentions) mentions += (mentions.empty() ? "" : ", ") + word;
  std::string text =
      "# KQ7Com settings. Command-line options override them; \"kq7com --print-config\"\n"
      "# writes the settings in effect. A line starting with # is a comment.\n"
      "\n"
      "[chat]\n"
      "# The screen name to log on with; asked for when unset.\n" +
      optional(s.name, "name") +
      "# The server to connect to at start: HOST, HOST:PORT or [IPv6]:PORT.\n" +
      optional(s.server, "server") +
      "# plain, interactive or full-screen; unset: interactive on a terminal.\n";
  if (s.frontEnd) {
    text += std::string("front_end = ") +
            (*s.frontEnd == FrontEndChoice::plain         ? "plain"
             : *s.frontEnd == FrontEndChoice::interactive ? "interactive"
                                                          : "full-screen") +
            "\n";
  } else {
    text += "# front_end =\n";
  }
  text += "# Words that count as mentions besides the screen name, separated by commas.\n";
  text += (mentions.empty() ? "# mentions =\n" : "mentions = " + mentions + "\n");
  text +=
      "# Connect again on its own after the connection is lost; unset: on but in the plain\n# "
      "console.\n";
  text += s.reconnect ? "reconnect = " + onOffText(*s.reconnect) + "\n" : "# reconnect =\n";
  text += "\n[display]\n";
  text += "# The time before each line; unset: the full screen shows it, the consoles do not.\n";
  text += s.timestamps ? "timestamps = " + onOffText(*s.timestamps) + "\n" : "# timestamps =\n";
  text += "# The time's format, as strftime takes it.\n";
  // timestamp_format and colours always have a value, so they are always written uncommented.
  text += "timestamp_format = " + s.timestampFormat + "\n";
  text += "# Colours on a terminal that has them (NO_COLOR in the environment turns them off).\n";
  text += "colours = " + onOffText(s.colours) + "\n";
  text += "\n[log]\n";
  text += "# Keep what is shown in a log per server and day; unset: on but in the plain console.\n";
  text += s.logging ? "enabled = " + onOffText(*s.logging) + "\n" : "# enabled =\n";
  text += "# Where the logs go; unset: $XDG_STATE_HOME/kq7com/logs.\n";
  text += s.logFolder.empty() ? "# folder =\n" : "folder = " + s.logFolder + "\n";
  text += "\n[game]\n";
  text += "# The game account to log into after connecting; the password is asked for.\n";
  text += optional(s.gameUser, "user");
  text += "# A line when a total crosses a threshold: TOTAL < N or TOTAL > N, one key each.\n";
  // With no alerts, a commented example is written in their place.
  if (s.alerts.empty()) text += "# alert = Food < 2000\n";
  for (const game::Alert& alert : s.alerts) text += "alert = " + game::alertText(alert) + "\n";
  return text;
}

std::string settingsPath(
    const std::function<std::optional<std::string>(std::string_view)>& environment) {
  // Each variable is used only when it holds an absolute path: a relative XDG_CONFIG_HOME falls
  // back to HOME, and when neither is absolute the result is empty.
  const std::optional<std::string> config = environment("XDG_CONFIG_HOME");
  if (config && config->starts_with('/')) return *config + "/kq7com/config";
  const std::optional<std::string> home = environment("HOME");
  if (home && home->starts_with('/')) return *home + "/.config/kq7com/config";
  return {};
}
