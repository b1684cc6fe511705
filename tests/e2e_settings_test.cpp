// What the settings file changes in the real client, front end by front end: against a
// server the test plays (ScriptedPeer) in its own network namespace, on a pseudo-terminal,
// with the screen read through a terminal emulator where the front end draws one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "pty_screen.h"
#include "scripted_peer.h"
#include "vterm_screen.h"

namespace {

using namespace std::chrono_literals;
using e2e::kWait;
using e2e::shows;

constexpr int kStatusRow = 22;

class SettingsFile : public e2e::IsolatedTest {
 protected:
  // Starts the client with this settings file (which names alice and the peer) and the
  // arguments, and waits until the peer has its logon and the client shows it connected.
  void start(const std::string& settings, const std::vector<std::string>& args,
             const std::vector<std::string>& env) {
    std::ofstream(config) << "[chat]\nname = alice\nserver = 127.0.0.1\n" << settings;
    std::vector<std::string> all = {"--config", config.string()};
    all.insert(all.end(), args.begin(), args.end());
    // Listening before the client starts: it connects at once.
    peer = std::make_unique<ScriptedPeer>(9002, [this] {
      if (screen) screen->update();
    });
    client = e2e::startClient(work, all, env);
    screen = std::make_unique<PtyScreen>(*client);
    peer->acceptLogon(kWait);
    peer->send(ScriptedPeer::chat("bob", "hello"));
  }

  // The row that ends with text, on the screen or scrolled off it; empty when none does.
  std::string rowEndingWith(const std::string& text) {
    screen->update();
    const VtermScreen& s = screen->emulator();
    for (int r = 0; r < s.rows(); ++r) {
      if (s.row(r).ends_with(text)) return s.row(r);
    }
    for (const std::string& row : s.scrolledOff()) {
      if (row.ends_with(text)) return row;
    }
    return {};
  }
  ::testing::AssertionResult showsRowEndingWith(const std::string& text) {
    return screen->waitFor([&](const VtermScreen&) { return !rowEndingWith(text).empty(); },
                           "a row ending with \"" + text + "\"");
  }
  // Where text starts on the screen; {-1, -1} when it is not there.
  std::pair<int, int> find(const std::string& text) {
    const VtermScreen& s = screen->emulator();
    for (int r = 0; r < s.rows(); ++r) {
      if (const std::size_t at = s.row(r).find(text); at != std::string::npos) {
        return {r, static_cast<int>(at)};
      }
    }
    return {-1, -1};
  }
  std::string colouredCells() const { return screen->emulator().colouredCells(); }

  ScratchDir scratch{"kq7e2e"};
  std::filesystem::path work = scratch.sub("work");
  std::filesystem::path config = scratch.path() / "config";
  std::unique_ptr<PtySession> client;
  std::unique_ptr<PtyScreen> screen;
  std::unique_ptr<ScriptedPeer> peer;
};

// The plain console keeps a lost connection lost unless the file asks for reconnect; the
// interactive console reconnects unless the file says otherwise.
TEST_F(SettingsFile, ReconnectIsOffInThePlainConsoleUnlessTurnedOn) {
  if (IsSkipped()) return;
  struct Case {
    std::string settings;
    std::string term;
    bool reconnects;
  };
  const Case kCases[] = {
      {"", "TERM=dumb", false},
      {"reconnect = on\n", "TERM=dumb", true},
      {"reconnect = off\n", "TERM=dumb", false},
      {"", "TERM=xterm-256color", true},
      {"reconnect = off\n", "TERM=xterm-256color", false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.term + " with \"" + c.settings + "\"");
    start(c.settings, {}, {c.term});
    ASSERT_TRUE(shows(*client, "Connected!"));
    peer->reset();
    ASSERT_TRUE(shows(*client, "Connection lost"));
    // The planned try is shown with the loss, so it stands before anything typed after.
    e2e::type(*client, "anyone?");
    ASSERT_TRUE(shows(*client, "Not connected: message not sent"));
    EXPECT_EQ(client->output().find("Reconnecting to 127.0.0.1:9002 in ") != std::string::npos,
              c.reconnects)
        << e2e::tail(client->output());
    client.reset();
    screen.reset();
    peer.reset();
  }
}

// Mention words count as the screen name does in each front end that shows mentions.
TEST_F(SettingsFile, AMentionWordRingsAndStandsOutInTheInteractiveConsole) {
  if (IsSkipped()) return;
  start("mentions = shield, Captain\n", {}, {"TERM=xterm-256color"});
  ASSERT_TRUE(showsRowEndingWith("[bob] hello"));
  const int bellsBefore = screen->emulator().bells();
  peer->send(ScriptedPeer::chat("bob", "is the SHIELD up?") +
             ScriptedPeer::chat("bob", "shields are not words"));
  ASSERT_TRUE(showsRowEndingWith("[bob] shields are not words"));
  const auto [row, column] = find("[bob] is the SHIELD up?");
  ASSERT_GE(row, 0);
  EXPECT_TRUE(screen->emulator().look(row, column).bold);
  const auto [plainRow, plainColumn] = find("[bob] shields are not words");
  EXPECT_FALSE(screen->emulator().look(plainRow, plainColumn).bold);
  EXPECT_TRUE(screen->waitFor([&](const VtermScreen& s) { return s.bells() >= bellsBefore + 1; },
                              "the bell"));
  EXPECT_EQ(screen->emulator().bells(), bellsBefore + 1);
}

TEST_F(SettingsFile, AMentionWordStandsOutOnTheFullScreen) {
  if (IsSkipped()) return;
  start("mentions = shield\n", {"--tui"}, {"TERM=xterm-256color", "NO_COLOR="});
  peer->send(ScriptedPeer::chat("bob", "the shield holds") +
             ScriptedPeer::chat("bob", "a shieldwall"));
  ASSERT_TRUE(showsRowEndingWith("[bob] a shieldwall"));
  const auto [row, column] = find("[bob] the shield holds");
  ASSERT_GE(row, 0);
  const auto [plainRow, plainColumn] = find("[bob] a shieldwall");
  // A mention is drawn in its own colour; another's line is not.
  EXPECT_NE(screen->emulator().look(row, column + 10),
            screen->emulator().look(plainRow, plainColumn + 10));
  // The bell follows the drawing that shows the line, in a write of its own.
  EXPECT_TRUE(screen->waitFor([](const VtermScreen& s) { return s.bells() >= 1; }, "the bell"));
}

// The time before each line: the file's format where it turns the time on, nothing where
// it turns it off, and the consoles' own way (none) when it says nothing.
TEST_F(SettingsFile, TimestampsFollowTheFileInEveryFrontEnd) {
  if (IsSkipped()) return;
  struct Case {
    std::string settings;
    std::vector<std::string> args;
    std::string term;
    std::string row;  // a regular expression for the row of "[bob] hello"
  };
  const Case kCases[] = {
      {"[display]\ntimestamps = on\ntimestamp_format = <%H:%M:%S>\n",
       {},
       "TERM=xterm-256color",
       R"(<\d\d:\d\d:\d\d> \[bob\] hello)"},
      {"", {}, "TERM=xterm-256color", R"(\[bob\] hello)"},
      {"[display]\ntimestamps = on\n", {}, "TERM=dumb", R"(\d\d:\d\d \[bob\] hello)"},
      {"[display]\ntimestamp_format = %H:%M:%S\n", {}, "TERM=dumb", R"(\[bob\] hello)"},
      {"[display]\ntimestamps = off\n", {"--tui"}, "TERM=xterm-256color", R"(\[bob\] hello)"},
      {"[display]\ntimestamp_format = %H.%M.%S h\n",
       {"--tui"},
       "TERM=xterm-256color",
       R"(\d\d\.\d\d\.\d\d h \[bob\] hello)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.term + " with \"" + c.settings + "\"");
    start(c.settings, c.args, {c.term});
    ASSERT_TRUE(showsRowEndingWith("[bob] hello"));
    EXPECT_TRUE(std::regex_match(rowEndingWith("[bob] hello"), std::regex(c.row)))
        << rowEndingWith("[bob] hello");
    client.reset();
    screen.reset();
    peer.reset();
  }
}

// With a stamp wider than the usual one, a long line's later rows start under its text.
TEST_F(SettingsFile, AWideStampIndentsTheRowsAfterIt) {
  if (IsSkipped()) return;
  start("[display]\ntimestamp_format = %Y-%m-%d %H:%M:%S\n", {"--tui"}, {"TERM=xterm-256color"});
  const std::string words = "one two three four five six seven eight nine ten eleven twelve";
  peer->send(ScriptedPeer::chat("bob", words + " " + words));
  ASSERT_TRUE(showsRowEndingWith("twelve"));
  const auto [row, column] = find("[bob] one two");
  ASSERT_GE(row, 0);
  EXPECT_EQ(column, 20);
  const std::string next = screen->emulator().row(row + 1);
  EXPECT_EQ(next.find_first_not_of(' '), 20u) << next;
}

// Colours off: the full screen draws as under NO_COLOR, an error and a mention still bold.
TEST_F(SettingsFile, ColoursOffLeaveTheFullScreenWithoutColour) {
  if (IsSkipped()) return;
  start("[display]\ncolours = off\n", {"--tui"}, {"TERM=xterm-256color", "NO_COLOR="});
  peer->send(message(-1, "server", "bogus", msgData).serialize() +
             ScriptedPeer::chat("bob", "are you there, alice?"));
  ASSERT_TRUE(showsRowEndingWith("[bob] are you there, alice?"));
  EXPECT_EQ(colouredCells(), "") << "cells in colour (row,column)";
  const auto [mentionRow, mentionColumn] = find("[bob] are you there, alice?");
  EXPECT_TRUE(screen->emulator().look(mentionRow, mentionColumn + 10).bold);
  const auto [errorRow, errorColumn] = find("Unknown Data Stream: bogus");
  ASSERT_GE(errorRow, 0);
  EXPECT_TRUE(screen->emulator().look(errorRow, errorColumn).bold);
  EXPECT_TRUE(screen->emulator().look(kStatusRow, 1).reverse);
}

TEST_F(SettingsFile, ColoursOffLeaveTheInteractiveConsoleWithoutColour) {
  if (IsSkipped()) return;
  start("mentions = shield\n[display]\ncolours = off\n", {}, {"TERM=xterm-256color", "NO_COLOR="});
  peer->send(message(-1, "server", "bogus", msgData).serialize() +
             ScriptedPeer::chat("bob", "shield up"));
  ASSERT_TRUE(showsRowEndingWith("[bob] shield up"));
  EXPECT_EQ(colouredCells(), "") << "cells in colour (row,column)";
  const auto [row, column] = find("[bob] shield up");
  EXPECT_TRUE(screen->emulator().look(row, column).bold);
}

}  // namespace
