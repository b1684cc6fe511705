/*
 * Tests for the settings reader. readSettings turns INI-style text into a Settings, using the
 * given source name in its errors, and settingsText prints a Settings back as such text.
 * settingsPath picks the file's location through an environment lookup. readSettingsFile and
 * settingsInEffect join the file chosen by the parsed command line with that command line. Lookups
 * and file reads are passed in as lambdas, so the tests use maps in place of the real environment
 * and filesystem. Every failure is a SettingsError that starts with the source name and, where
 * there is one, the line.
 */
#include "app/settings.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

#include "app/command_line.h"

namespace {

TEST(Settings, AFileAndTheSettingsInEffect) {
  // Empty text sets none of the optional fields, so `none` stands for the defaults and is printed
  // back below like any other settings.
  const Settings none = readSettings("", "config");
  EXPECT_EQ(none.name, std::nullopt);
  EXPECT_EQ(none.reconnect, std::nullopt);
  EXPECT_EQ(none.timestamps, std::nullopt);
  EXPECT_EQ(none.logging, std::nullopt);

  // The text mixes comments starting with '#' and ';', a CRLF line end, spaces inside values, a
  // ';' inside a value, an empty list item and a repeated alert key.
  const Settings s = readSettings(
      "\xEF\xBB\xBF# a comment\n"
      "[chat]\r\n"
      "name = alice\n"
      "server = [::1]:9003\n"
      "front_end = full-screen\n"
      "mentions = kq7, , Carol ;not a comment\n"
      "reconnect = off\n"
      "; another comment\n"
      "[display]\n"
      "timestamps = yes\n"
      "timestamp_format = %H:%M:%S\n"
      "colors = 0\n"
      "[log]\n"
      "enabled = on\n"
      "folder = ~/chat logs\n"
      "[game]\n"
      "user = demo\n"
      "alert = Food < 2000\n"
      "alert = power > 1,000\n",
      "config");
  EXPECT_EQ(s.name, "alice");
  EXPECT_EQ(s.server, "[::1]:9003");
  EXPECT_EQ(s.frontEnd, FrontEndChoice::fullScreen);
  // The empty item between the commas is dropped and the items are trimmed. A ';' after the start
  // of a value is kept as part of it, not taken as a comment.
  EXPECT_EQ(s.mentions, (std::vector<std::string>{"kq7", "Carol ;not a comment"}));
  EXPECT_EQ(s.reconnect, false);
  EXPECT_EQ(s.timestamps, true);
  EXPECT_EQ(s.timestampFormat, "%H:%M:%S");
  // "0" turns colours off. The field is compared with EXPECT_FALSE rather than against
  // std::nullopt like the others.
  EXPECT_FALSE(s.colours);
  EXPECT_EQ(s.logging, true);
  EXPECT_EQ(s.logFolder, "~/chat logs");
  EXPECT_EQ(s.gameUser, "demo");
  ASSERT_EQ(s.alerts.size(), 2u);
  // The alert's total name comes back capitalized, and "1,000" is read as 1000.
  EXPECT_EQ(game::alertText(s.alerts[1]), "Power > 1000");

  // What --print-config writes reads back as the same settings, and so does the defaults'.
  for (const Settings& settings : {s, none}) {
    // Printing the reread copy must give the same text again, so the printed form is stable after
    // one trip, both with every field set and with none set.
    const std::string text = settingsText(settings);
    const Settings again = readSettings(text, "printed");
    EXPECT_EQ(settingsText(again), text);
    EXPECT_EQ(again.name, settings.name);
    EXPECT_EQ(again.mentions, settings.mentions);
    EXPECT_EQ(again.alerts.size(), settings.alerts.size());
  }
}

TEST(Settings, EveryMistakeNamesTheFileAndLine) {
  // The zero-byte case passes its length, 17, so that the string keeps the byte and the text after
  // it, which a plain literal constructor would cut off. The 70 KiB case is all comment
  // characters, and its error names only the file, with no line.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"[chat]\nname alice\n", "config:2: not a setting (key = value) or a [section]"},
      {"[chat\n", "config:1: not a setting (key = value) or a [section]"},
      {"name = alice\n",
       "config:1: 'name' is outside a section ([chat], [display], [log], [game])"},
      {"[colour]\nx = 1\n", "config:2: unknown section [colour]"},
      {"[chat]\nnick = a\n", "config:2: unknown key 'nick' in [chat]"},
      {"[chat]\nname = a\nname = b\n", "config:3: 'name' given twice in [chat]"},
      {"[chat]\nname = a|b\n", "config:2: A screen name cannot contain '|'"},
      {"[chat]\nname = a\x1b[2Jb\n", "config:2: the screen name has a control character"},
      {"[chat]\nserver = host:99999\n", "config:2: "},
      {"[chat]\nserver = :9002\n", "config:2: "},
      {"[chat]\nfront_end = tui\n",
       "config:2: front_end is plain, interactive or full-screen, not 'tui'"},
      {"[chat]\nreconnect = maybe\n", "config:2: expected on or off, not 'maybe'"},
      {"[display]\ntimestamp_format =\n", "config:2: timestamp_format is empty"},
      {"[log]\nfolder = logs\n", "config:2: the log folder must start with / or ~/"},
      {"[game]\nalert = Gold < 5\n", "config:2: Unknown total: Gold"},
      {"[game]\nalert = clear 1\n", "config:2: an alert is TOTAL < N or TOTAL > N"},
      {std::string("[chat]\nname = a\0b\n", 17), "config:2: a zero byte"},
      {"[chat]\nname = " + std::string(5000, 'a') + "\n", "config:2: line longer than 4096 bytes"},
      {std::string(70 * 1024, '#'), "config: larger than 64 KiB"},
  };
  // Each text must throw. Only the expected prefix is compared, so the two server cases,
  // "config:2: ", check only that the address error names the file and line, not its wording.
  for (const auto& c : cases) {
    try {
      readSettings(c.text, "config");
      ADD_FAILURE() << "no error for: " << c.text.substr(0, 60);
    } catch (const SettingsError& error) {
      EXPECT_EQ(std::string(error.what()).substr(0, std::string(c.error).size()), c.error)
          << c.text.substr(0, 60);
    }
  }
}

// XDG_CONFIG_HOME counts only when it is absolute. When it is empty or relative, HOME/.config is
// used instead. Without an absolute HOME the path is empty.
TEST(Settings, ThePathFollowsXdg) {
  // Turns a map into the lookup function that settingsPath takes. A missing key gives nullopt.
  const auto path = [](std::map<std::string, std::string> env) {
    return settingsPath([&](std::string_view name) -> std::optional<std::string> {
      const auto found = env.find(std::string(name));
      if (found == env.end()) return std::nullopt;
      return found->second;
    });
  };
  EXPECT_EQ(path({{"XDG_CONFIG_HOME", "/x"}, {"HOME", "/h"}}), "/x/kq7com/config");
  EXPECT_EQ(path({{"XDG_CONFIG_HOME", ""}, {"HOME", "/h"}}), "/h/.config/kq7com/config");
  EXPECT_EQ(path({{"XDG_CONFIG_HOME", "rel"}, {"HOME", "/h"}}), "/h/.config/kq7com/config");
  EXPECT_EQ(path({{"HOME", "relative"}}), "");
  EXPECT_EQ(path({}), "");
}

// Which file is read, and how the command line wins over it.
TEST(Settings, TheFileReadAndTheCommandLineOverIt) {
  std::map<std::string, std::string> files = {
      {"/h/.config/kq7com/config", "[chat]\nname = fromfile\nfront_end = full-screen\n"},
      {"/other", "[chat]\nname = other\n"},
      {"/bad", "[chat]\nname = a\n[chat]\nname = b\n"},
  };
  // Only HOME is set, so the default file is /h/.config/kq7com/config.
  const auto env = [](std::string_view name) -> std::optional<std::string> {
    if (name == "HOME") return "/h";
    return std::nullopt;
  };
  // A missing file gives nullopt and an unreadable one throws. The size argument is ignored here.
  const auto read = [&](const std::string& path, std::size_t) -> std::optional<std::string> {
    if (path == "/unreadable") throw std::runtime_error("Cannot read file '/unreadable': denied");
    const auto found = files.find(path);
    if (found == files.end()) return std::nullopt;
    return found->second;
  };
  // Parses the arguments, reads the file they choose, then lays the command line over that file's
  // settings.
  const auto effect = [&](std::vector<std::string_view> args) {
    const CommandLine options = parseCommandLine(args);
    return settingsInEffect(readSettingsFile(options, env, read), options);
  };
  EXPECT_EQ(effect({}).name, "fromfile");
  EXPECT_EQ(effect({}).frontEnd, FrontEndChoice::fullScreen);
  EXPECT_EQ(effect({"--name", "cli"}).name, "cli");
  EXPECT_EQ(effect({"--plain"}).frontEnd, FrontEndChoice::plain);
  EXPECT_EQ(effect({"--config", "/other"}).name, "other");
  // --no-config skips even the default file that exists.
  EXPECT_EQ(effect({"--no-config"}).name, std::nullopt);
  EXPECT_EQ(effect({"--connect", "h:1"}).server, "h:1");
  files.erase("/h/.config/kq7com/config");
  EXPECT_EQ(effect({}).name, std::nullopt);  // no file: the defaults

  const struct {
    std::vector<std::string_view> args;
    const char* error;
  } mistakes[] = {
      {{"--config", "/missing"}, "/missing: no such file"},
      {{"--config", "/unreadable"}, "Cannot read file '/unreadable': denied"},
      {{"--config", "/bad"}, "/bad:4: 'name' given twice in [chat]"},
  };
  // These must match the whole message. An explicit --config that is missing is an error, while a
  // missing default file gives the defaults.
  for (const auto& m : mistakes) {
    try {
      effect(m.args);
      ADD_FAILURE() << m.error;
    } catch (const SettingsError& error) {
      EXPECT_STREQ(error.what(), m.error);
    }
  }
  // --config and --no-config together are rejected by the command-line parser itself, before any
  // file is looked for.
  EXPECT_THROW(parseCommandLine({"--config", "/x", "--no-config"}), CommandLineError);
}

}  // namespace
