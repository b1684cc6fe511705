// The client binary's full screen (--tui) on a real pseudo-terminal (TERM=xterm-256color)
// against a server played by the test; everything the client writes goes through a
// terminal emulator, and the checks are on the rows a person sees.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "pty_screen.h"
#include "scripted_peer.h"

namespace {

using namespace std::chrono_literals;
using e2e::kWait;

constexpr int kStatusRow = 22;
constexpr int kInputRow = 23;
const std::string kConnected = " alice | 127.0.0.1:9002 connected";

bool isStamped(const std::string& row, const std::string& text) {
  return row.size() == 6 + text.size() && row.substr(6) == text &&
         std::regex_match(row.substr(0, 6), std::regex("[0-2][0-9]:[0-5][0-9] "));
}

// The status bar's text: its reverse-video row is written to the end with spaces.
std::string statusOf(const VtermScreen& s) {
  std::string row = s.row(kStatusRow);
  row.erase(row.find_last_not_of(' ') + 1);
  return row;
}

// The output window's lowest row that holds anything.
std::string lastOutputRow(const VtermScreen& s) {
  for (int r = kStatusRow - 1; r >= 0; --r) {
    if (!s.row(r).empty()) return s.row(r);
  }
  return {};
}

class FullScreenClient : public e2e::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    if (IsSkipped()) return;
    peer = std::make_unique<ScriptedPeer>(9002, [this] {
      if (screen) screen->update();
    });
    client = e2e::startClient(work, {"--tui", "--name", "alice", "--connect", "127.0.0.1"},
                              environment());
    screen = std::make_unique<PtyScreen>(*client);
    peer->acceptLogon(kWait);
    peer->send(ScriptedPeer::chat("bob", "hello"));
    ASSERT_TRUE(statusIs(kConnected));
  }

  // What the client finds in its environment besides the test's own.
  virtual std::vector<std::string> environment() const {
    // An empty NO_COLOR leaves colours on, whatever the test was started with.
    return {"TERM=xterm-256color", "NO_COLOR="};
  }

  ::testing::AssertionResult statusIs(const std::string& text) {
    return screen->waitFor([&](const VtermScreen& s) { return statusOf(s) == text; },
                           "the status bar \"" + text + "\"");
  }
  ::testing::AssertionResult showsLine(const std::string& text) {
    return screen->waitFor(
        [&](const VtermScreen& s) {
          for (int r = 0; r < kStatusRow; ++r) {
            if (isStamped(s.row(r), text)) return true;
          }
          return false;
        },
        "\"" + text + "\" with its time");
  }
  // How the cell `offset` cells into the shown text (after its time) looks; the line must
  // be on the screen.
  VtermScreen::Look lookAt(const std::string& text, int offset) {
    const VtermScreen& s = screen->emulator();
    for (int r = 0; r < kStatusRow; ++r) {
      if (isStamped(s.row(r), text)) return s.look(r, 6 + offset);
    }
    ADD_FAILURE() << "\"" << text << "\" is not on the screen";
    return {};
  }
  ::testing::AssertionResult lastLineIs(const std::string& text) {
    return screen->waitFor([&](const VtermScreen& s) { return isStamped(lastOutputRow(s), text); },
                           "\"" + text + "\" with its time as the newest line");
  }
  // The marked line (a search's match, a reverse-video bar to the window's edge) is the
  // window's lowest.
  ::testing::AssertionResult markedLastLineIs(const std::string& text) {
    return screen->waitFor(
        [&](const VtermScreen& s) {
          std::string row = lastOutputRow(s);
          row.erase(row.find_last_not_of(' ') + 1);
          return isStamped(row, text);
        },
        "\"" + text + "\" marked as the newest line");
  }
  // One line of each kind, as the core says what it is.
  void showEveryKind() {
    peer->send(ScriptedPeer::info("[carol] not a chat line") +
               message(-1, "server", "bogus", msgData).serialize() +
               ScriptedPeer::chat("bob", "are you there, alice?"));
    ASSERT_TRUE(lastLineIs("[bob] are you there, alice?"));
    e2e::type(*client, "my own line");
    ASSERT_TRUE(lastLineIs("my own line"));
  }

  // Logged into the game, with two refreshes: food fell by 1 and power rose by 64; the
  // panel laid over the output window with F3. Returns the overlay's Food row.
  // @kq7:login as hero, answered by the peer; the peer has the totals' request next.
  void logIntoTheGameAsHero();
  int panelWithAFallAndARise();

  ScratchDir scratch{"kq7e2e"};
  std::filesystem::path work = scratch.sub("work");
  std::unique_ptr<ScriptedPeer> peer;
  std::unique_ptr<PtySession> client;
  std::unique_ptr<PtyScreen> screen;
};

TEST_F(FullScreenClient, ChatAboveTheStatusBarAndTheTypedLineAtTheBottom) {
  ASSERT_TRUE(showsLine("[bob] hello"));
  EXPECT_TRUE(screen->emulator().alternateScreen());
  client->send(
      "hi b\x7f"
      "bob");
  ASSERT_TRUE(screen->waitFor(
      [](const VtermScreen& s) {
        return s.row(kInputRow) == "hi bob" && s.cursorRow() == kInputRow && s.cursorColumn() == 6;
      },
      "the typed line \"hi bob\" at the bottom with the cursor after it"));
  client->send("\r");
  EXPECT_EQ(peer->receive(kWait).getMsg(), "hi bob");
  EXPECT_TRUE(lastLineIs("hi bob"));
  EXPECT_TRUE(screen->typedLineIs("", 0));
}

TEST_F(FullScreenClient, ScrolledBackTheWindowStaysAndCountsTheLinesBelow) {
  std::string burst;
  for (int i = 0; i < 60; ++i) burst += ScriptedPeer::chat("bob", "line " + std::to_string(i));
  peer->send(burst);
  ASSERT_TRUE(lastLineIs("[bob] line 59"));
  client->send("\x1b[5~");  // PageUp
  ASSERT_TRUE(statusIs(kConnected + " | scrolled back"));
  ASSERT_TRUE(lastLineIs("[bob] line 38"));
  peer->send(ScriptedPeer::chat("bob", "new 1") + ScriptedPeer::chat("bob", "new 2"));
  ASSERT_TRUE(statusIs(kConnected + " | scrolled back, 2 new below"));
  EXPECT_TRUE(lastLineIs("[bob] line 38"));
  client->send("\x1b[F");  // End
  EXPECT_TRUE(statusIs(kConnected));
  EXPECT_TRUE(lastLineIs("[bob] new 2"));
}

TEST_F(FullScreenClient, CtrlRFindsAnOlderLineMarksItAndEscGoesBackToTheTypedLine) {
  std::string burst;
  for (int i = 0; i < 60; ++i) {
    burst += i == 30 ? ScriptedPeer::chat("carol", "the Needle")
                     : ScriptedPeer::chat("bob", "line " + std::to_string(i));
  }
  peer->send(burst);
  ASSERT_TRUE(lastLineIs("[bob] line 59"));
  client->send("draft");
  ASSERT_TRUE(screen->typedLineIs("draft", 5));
  client->send("\x12");  // Ctrl+R
  ASSERT_TRUE(screen->waitFor(
      [](const VtermScreen& s) {
        return s.row(kInputRow).starts_with("search:") &&
               s.row(kInputRow).find_first_not_of(' ', 7) == std::string::npos &&
               s.cursorRow() == kInputRow && s.cursorColumn() == 8;
      },
      "the label \"search: \" with the cursor after it"));
  client->send("NEEDLE");
  ASSERT_TRUE(screen->typedLineIs("search: NEEDLE", 14));
  ASSERT_TRUE(markedLastLineIs("[carol] the Needle"));
  EXPECT_TRUE(statusIs(kConnected + " | scrolled back"));
  EXPECT_TRUE(screen->emulator().look(kStatusRow - 1, 6 + 9).reverse);
  EXPECT_FALSE(lookAt("[bob] line 29", 9).reverse);

  client->send("\x12");  // nothing older holds it
  ASSERT_TRUE(screen->typedLineIs("search (no match): NEEDLE", 25));
  EXPECT_TRUE(markedLastLineIs("[carol] the Needle"));

  client->send("\x1b");
  ASSERT_TRUE(screen->typedLineIs("draft", 5));
  EXPECT_TRUE(lastLineIs("[bob] line 59"));
  EXPECT_TRUE(statusIs(kConnected));
  client->send("\r");
  EXPECT_EQ(peer->receive(kWait).getMsg(), "draft");
}

TEST_F(FullScreenClient, AFloodLandsWholeAndInOrderWhileTheUserTypes) {
  constexpr int kLines = 20000;
  std::string flood;
  for (int i = 0; i < kLines; ++i) flood += ScriptedPeer::chat("bob", "flood " + std::to_string(i));
  client->send("typed during");
  peer->send(flood.substr(0, flood.size() / 2));
  client->send(" the flood");
  peer->send(flood.substr(flood.size() / 2));
  ASSERT_TRUE(lastLineIs("[bob] flood " + std::to_string(kLines - 1)));
  EXPECT_TRUE(screen->typedLineIs("typed during the flood", 22));
  // Three pages back, every row is the next line of the flood.
  client->send("\x1b[5~\x1b[5~\x1b[5~");
  ASSERT_TRUE(lastLineIs("[bob] flood " + std::to_string(kLines - 1 - 3 * 21)));
  const VtermScreen& s = screen->emulator();
  const int first = kLines - 1 - 3 * 21 - (kStatusRow - 1);
  for (int r = 0; r < kStatusRow; ++r) {
    EXPECT_TRUE(isStamped(s.row(r), "[bob] flood " + std::to_string(first + r))) << s.row(r);
  }
  EXPECT_TRUE(statusIs(kConnected + " | scrolled back"));
  client->send("\r");
  EXPECT_EQ(peer->receive(kWait).getMsg(), "typed during the flood");
}

TEST_F(FullScreenClient, HugeTextsAreShownCutWithWhatWasLeftOut) {
  // 3 MiB of bytes that are no UTF-8 (each a 3-byte U+FFFD on the screen): 349,525 of
  // them fill the 1 MiB shown, and the line ends with the count of the rest.
  peer->send(ScriptedPeer::chat("bob", std::string(3 << 20, '\xff')));
  ASSERT_TRUE(screen->waitFor(
      [](const VtermScreen& s) {
        const std::string last = lastOutputRow(s);
        return last.ends_with("\xef\xbf\xbd... (2796203 bytes more)");
      },
      "the cut chat line's tail as the newest row"));
  // A server text of 2 MiB of line breaks: 1 MiB of them, then what was left out.
  peer->send(ScriptedPeer::info(std::string(2 << 20, '\n') + "end"));
  ASSERT_TRUE(lastLineIs("... (1048579 bytes more)"));
  peer->send(ScriptedPeer::chat("bob", "still here"));
  ASSERT_TRUE(lastLineIs("[bob] still here"));
  client->send("typing");
  EXPECT_TRUE(screen->typedLineIs("typing", 6));
}

TEST_F(FullScreenClient, TheUserPaneComesWithAWideTerminalAndGoesWithF2) {
  peer->send(ScriptedPeer::userList({"alice", "bob"}));
  screen->resize(24, 100);
  const auto paneShows = [](const VtermScreen& s) {
    return s.row(0).ends_with("\xe2\x94\x82Users (2)") && s.row(2).ends_with(
                                                              "\xe2\x94\x82"
                                                              "bob");
  };
  ASSERT_TRUE(screen->waitFor(paneShows, "the user list at the right"));
  client->send("\x1bOQ");  // F2
  EXPECT_TRUE(screen->waitFor([&](const VtermScreen& s) { return !paneShows(s); },
                              "the screen without the pane"));
  screen->resize(4, 19);
  EXPECT_TRUE(screen->waitFor([](const VtermScreen& s) { return s.row(0) == "Terminal too small"; },
                              "the notice of a terminal too small"));
}

std::string resources(const std::vector<std::string>& values) {
  static const char* const kKeys[] = {"Influence", "Food",           "Minerals",
                                      "Energy",    "ResearchPoints", "kq7power"};
  message m(-1, "server", "RESOURCE_DATA", msgData);
  for (std::size_t i = 0; i < values.size(); ++i) m.setValue(kKeys[i], values[i]);
  return m.serialize();
}

TEST_F(FullScreenClient, TheStatusBarShowsTheLoginTheResourcesAndDebugMode) {
  e2e::type(*client, "@kq7:login");
  ASSERT_TRUE(screen->typedLineIs("username: ", 10));
  e2e::type(*client, "hero");
  client->send("s3cr3t");
  ASSERT_TRUE(screen->typedLineIs("password: ******", 16));
  client->send("\r");
  EXPECT_EQ(peer->receive(kWait).getValue("password"), "s3cr3t");
  message welcome(-1, "server", "Welcome back, hero", msgInfo);
  welcome.setValue("Clue", "LOGGED_IN");
  peer->send(welcome.serialize());
  EXPECT_EQ(peer->receive(kWait).getMsg(), "KQ7_SEND_USER_INFO");
  peer->send(resources({"1", "2", "3", "4", "5", "6"}));
  const std::string loggedIn = kConnected + " | login hero";
  ASSERT_TRUE(statusIs(loggedIn + " | I:1 F:2 M:3 E:4 RP:5 P:6"));
  EXPECT_TRUE(lastLineIs("[Influence: 1] [Food: 2] [Minerals: 3] [Energy: 4] [RPs: 5] [Power: 6]"));
  // The timer's refreshes (answers nobody typed a command for) change the status bar and
  // add no line, a change included; a refresh typed by hand adds one.
  const auto resourceLines = [this] {
    int lines = 0;
    for (int r = 0; r < kStatusRow; ++r) {
      lines += screen->emulator().row(r).find("[Influence:") != std::string::npos;
    }
    return lines;
  };
  peer->send(resources({"1", "2", "3", "4", "5", "70"}) + ScriptedPeer::chat("bob", "marker"));
  EXPECT_TRUE(statusIs(loggedIn + " | I:1 F:2 M:3 E:4 RP:5 P:70"));
  ASSERT_TRUE(lastLineIs("[bob] marker"));
  EXPECT_EQ(resourceLines(), 1);
  e2e::type(*client, "@kq7:RefreshResources");
  EXPECT_EQ(peer->receive(kWait).getMsg(), "KQ7_SEND_USER_INFO");
  peer->send(resources({"1", "2", "3", "4", "5", "70"}));
  EXPECT_TRUE(
      lastLineIs("[Influence: 1] [Food: 2] [Minerals: 3] [Energy: 4] [RPs: 5] [Power: 70]"));
  EXPECT_EQ(resourceLines(), 2);
  e2e::type(*client, "@debug_mode");
  // At 80 columns the address is shortened so that the end of the bar stays.
  EXPECT_TRUE(
      statusIs(" alice | 127.0.\xe2\x80\xa6:9002 connected | DEBUG | login hero | I:1 F:2 M:3"
               " E:4 RP:5 P:70"));
  // The password never reached the screen.
  EXPECT_EQ(screen->emulator().text().find("s3cr3t"), std::string::npos);
}

TEST_F(FullScreenClient, ADownloadShowsItsProgressInTheStatusBarUntilItIsWritten) {
  e2e::type(*client, "@download");
  ASSERT_TRUE(screen->typedLineIs("File Name: ", 11));
  e2e::type(*client, "big.bin");
  EXPECT_EQ(peer->receive(kWait).getValue("file_name"), "big.bin");
  const std::string data(3 << 20, 'd');
  const std::string wire = ScriptedPeer::file("big.bin", data);
  peer->send(wire.substr(0, wire.size() / 2));
  ASSERT_TRUE(screen->waitFor(
      [](const VtermScreen& s) {
        const std::string status = statusOf(s);
        return status.starts_with(kConnected + " | big.bin ") &&
               status.find(" of 3.0 MiB") != std::string::npos;
      },
      "the download's progress in the status bar"));
  peer->send(wire.substr(wire.size() / 2));
  EXPECT_TRUE(showsLine("File Received: big.bin"));
  EXPECT_TRUE(statusIs(kConnected));
  EXPECT_EQ(std::filesystem::file_size(work / "big.bin"), data.size());
}

TEST_F(FullScreenClient, QuittingGivesTheTerminalBack) {
  e2e::type(*client, "@quit");
  const std::optional<ChildEnd> end = client->waitExit(kWait);
  ASSERT_TRUE(end);
  EXPECT_TRUE(end->exited && end->code == 0);
  EXPECT_TRUE(sameSettings(client->settings(), client->initialSettings()));
  screen->update();
  EXPECT_FALSE(screen->emulator().alternateScreen());
  EXPECT_TRUE(screen->emulator().cursorVisible());
}

// The screen library must not give the keys back to the terminal driver: Ctrl+C throws
// the typed line away, as in the interactive console, and Ctrl+Z suspends nothing.
TEST_F(FullScreenClient, CtrlCDiscardsTheTypedLineAndCtrlZStopsNothing) {
  EXPECT_FALSE(client->settings().c_lflag & ISIG);
  client->send("half a line");
  ASSERT_TRUE(screen->typedLineIs("half a line", 11));
  client->send("\x03");
  ASSERT_TRUE(screen->typedLineIs("", 0));
  client->send("\x1a");
  EXPECT_FALSE(client->waitExit(200ms));
  e2e::type(*client, "still here");
  EXPECT_EQ(peer->receive(kWait).getMsg(), "still here");
  EXPECT_TRUE(lastLineIs("still here"));
}

// Pastes come marked as in the console: a pasted tab is part of the line, several lines
// ask first, and a paste too long for a line is refused whole.
TEST_F(FullScreenClient, PastesAreTakenAsTheConsoleTakesThem) {
  EXPECT_NE(client->output().find("\x1b[?2004h"), std::string::npos);
  client->send("\x1b[200~a\tb\x1b[201~");
  ASSERT_TRUE(screen->typedLineIs("a^Ib", 4));
  client->send("\r");
  EXPECT_EQ(peer->receive(kWait).getMsg(), "a\tb");
  client->send("\x1b[200~one\ntwo\nthree\x1b[201~");
  ASSERT_TRUE(screen->typedLineIs("Paste 3 lines? Enter sends, Esc cancels", 39));
  client->send("\r");
  for (const char* line : {"one", "two", "three"}) EXPECT_EQ(peer->receive(kWait).getMsg(), line);
  EXPECT_TRUE(lastLineIs("three"));
  client->send("kept\x1b[200~" + std::string(70000, 'p') + "\x1b[201~");
  EXPECT_TRUE(lastLineIs("Paste refused: 70000 bytes, longer than a line can be (65536 bytes)"));
  EXPECT_TRUE(screen->typedLineIs("kept", 4));
}

// What the layout measured is what the terminal draws: characters outside the Basic
// Multilingual Plane take two cells, a joined family is drawn as its parts (no joiner is
// sent), and neither a hexagram (wide in the C library's table) nor a zero-width filler
// moves anything after it.
TEST_F(FullScreenClient, WideAndJoinedCharactersTakeTheCellsTheyWereMeasuredAt) {
  const std::string man = "\xf0\x9f\x91\xa8", woman = "\xf0\x9f\x91\xa9", girl = "\xf0\x9f\x91\xa7",
                    joiner = "\xe2\x80\x8d";
  client->send("x " + man + joiner + woman + joiner + girl + " y");
  ASSERT_TRUE(screen->typedLineIs("x " + man + woman + girl + " y", 10));
  client->send("\x15");  // Ctrl+U
  ASSERT_TRUE(screen->typedLineIs("", 0));
  EXPECT_EQ(client->output().find(joiner), std::string::npos);

  // 50 emoji: 34 of them fill the first row after "HH:MM [bob] ", the rest the next one
  // from its left edge (a word longer than a row).
  std::string grins;
  for (int i = 0; i < 50; ++i) grins += "\xf0\x9f\x98\x80";
  peer->send(ScriptedPeer::chat("bob", grins) + ScriptedPeer::chat("bob", "end"));
  ASSERT_TRUE(lastLineIs("[bob] end"));
  const VtermScreen& s = screen->emulator();
  EXPECT_EQ(s.row(kStatusRow - 3).substr(6), "[bob] " + grins.substr(0, 34 * 4));
  EXPECT_EQ(s.row(kStatusRow - 2), grins.substr(34 * 4));

  // X, 60 hexagrams and Y: wrapped whole, Y included; a filler leaves the row as laid out.
  std::string hexagrams;
  for (int i = 0; i < 60; ++i) hexagrams += "\xe4\xb7\x80";
  peer->send(ScriptedPeer::chat("bob", "X" + hexagrams + "Y") +
             ScriptedPeer::chat("bob",
                                "a\xe1\x85\xa0"
                                "b c") +
             ScriptedPeer::chat("bob", "last"));
  ASSERT_TRUE(lastLineIs("[bob] last"));
  // "HH:MM [bob] X" and 33 hexagrams fill 79 cells; the 34th would not fit.
  EXPECT_EQ(s.row(kStatusRow - 3), hexagrams.substr(33 * 3) + "Y");
  EXPECT_TRUE(s.row(kStatusRow - 2)
                  .ends_with("[bob] a\xe1\x85\xa0"
                             "b c"));
  EXPECT_TRUE(statusIs(kConnected));

  // The pane keeps its border in its column beside rows of emoji and names of them.
  peer->send(ScriptedPeer::userList({"alice", grins.substr(0, 40)}));
  client->send("\x1bOQ");  // F2
  // The pane is drawn row by row: wait until the whole frame is in.
  const auto paneDrawn = [](const VtermScreen& v) {
    if (!v.row(0).ends_with("\xe2\x94\x82Users (2)")) return false;
    for (int r = 0; r < kStatusRow; ++r) {
      if (v.row(r).find("\xe2\x94\x82") == std::string::npos) return false;
    }
    return true;
  };
  EXPECT_TRUE(screen->waitFor(paneDrawn, "the user pane beside every row"));
  for (int r = 0; r < kStatusRow; ++r) {
    const std::string row = s.row(r);
    EXPECT_NE(row.find("\xe2\x94\x82"), std::string::npos) << r << ": " << row;
  }
  EXPECT_TRUE(statusIs(kConnected));
}

class FullScreenSignal : public FullScreenClient, public ::testing::WithParamInterface<int> {
 protected:
  // A sanitizer's own handler for a crash signal would end the process its own way.
  std::vector<std::string> environment() const override {
    const std::string noHandlers =
        "handle_segv=0:handle_sigbus=0:handle_sigfpe=0:handle_sigill=0:handle_abort=0";
    std::vector<std::string> env = FullScreenClient::environment();
    env.push_back("ASAN_OPTIONS=" + noHandlers);
    env.push_back("UBSAN_OPTIONS=" + noHandlers);
    env.push_back("TSAN_OPTIONS=" + noHandlers);
    return env;
  }
};

TEST_P(FullScreenSignal, GivesTheTerminalBack) {
  client->send("half a line");
  ASSERT_TRUE(screen->typedLineIs("half a line", 11));
  client->signal(GetParam());
  EXPECT_TRUE(e2e::endedBySignalAndRestored(*client, GetParam()));
  screen->update();
  EXPECT_FALSE(screen->emulator().alternateScreen());
  EXPECT_TRUE(screen->emulator().cursorVisible());
}

INSTANTIATE_TEST_SUITE_P(Signals, FullScreenSignal,
                         ::testing::Values(SIGTERM, SIGHUP, SIGINT, SIGSEGV, SIGABRT, SIGBUS),
                         [](const auto& testCase) {
                           return std::string(sigabbrev_np(testCase.param));
                         });

TEST_F(FullScreenClient, ALineNamingTheUserRingsTheBellOnce) {
  // A sender whose name holds the user's says nothing to the user by that.
  peer->send(ScriptedPeer::chat("bob", "nothing for you") +
             ScriptedPeer::chat("alice2", "nor from me"));
  ASSERT_TRUE(lastLineIs("[alice2] nor from me"));
  EXPECT_EQ(screen->emulator().bells(), 0);
  peer->send(ScriptedPeer::chat("bob", "are you there, alice?"));
  ASSERT_TRUE(lastLineIs("[bob] are you there, alice?"));
  EXPECT_TRUE(screen->waitFor([](const VtermScreen& s) { return s.bells() == 1; }, "one bell"));
  // Own lines name the user too, and ring nothing.
  e2e::type(*client, "alice was here");
  ASSERT_TRUE(lastLineIs("alice was here"));
  peer->send(ScriptedPeer::chat("alice", "alice was here"));
  ASSERT_TRUE(lastLineIs("[alice] alice was here"));
  EXPECT_EQ(screen->emulator().bells(), 1);
}

constexpr int kRed = 1;
constexpr int kGreen = 2;
constexpr int kYellow = 3;

void FullScreenClient::logIntoTheGameAsHero() {
  e2e::type(*client, "@kq7:login");
  e2e::type(*client, "hero");
  e2e::type(*client, "s3cr3t");
  EXPECT_EQ(peer->receive(kWait).getValue("password"), "s3cr3t");
  message welcome(-1, "server", "Welcome back, hero", msgInfo);
  welcome.setValue("Clue", "LOGGED_IN");
  peer->send(welcome.serialize());
  EXPECT_EQ(peer->receive(kWait).getMsg(), "KQ7_SEND_USER_INFO");
}

int FullScreenClient::panelWithAFallAndARise() {
  logIntoTheGameAsHero();
  peer->send(resources({"1", "2", "3", "4", "5", "6"}) +
             resources({"1", "1", "3", "4", "5", "70"}));
  EXPECT_TRUE(statusIs(kConnected + " | login hero | I:1 F:1 M:3 E:4 RP:5 P:70"));
  client->send("\x1bOR");  // F3
  const std::string food =
      "\xe2\x94\x82"
      "Food              1     -1     -1";
  const std::string power =
      "\xe2\x94\x82"
      "Power            70    +64    +64";
  // Down to the countdown's row: the screen may arrive in more than one piece.
  EXPECT_TRUE(screen->waitFor(
      [&](const VtermScreen& s) {
        return s.row(3).find(food) != std::string::npos &&
               s.row(7).find(power) != std::string::npos &&
               std::regex_search(s.row(8), std::regex(", next in [12]:[0-5][0-9] *$"));
      },
      "the panel down to its countdown"));
  return 3;
}

// On the panel a fall is red and a rise green, the signs written besides.
TEST_F(FullScreenClient, ThePanelShowsFallsInRedAndRisesInGreen) {
  const int food = panelWithAFallAndARise();
  const VtermScreen& s = screen->emulator();
  // The overlay's cells: value 46 to 55, the last change 56 to 62.
  EXPECT_EQ(s.look(food, 55).foreground, kRed);
  EXPECT_EQ(s.look(food, 62).foreground, kRed);
  EXPECT_EQ(s.look(food + 4, 62).foreground, kGreen);
  EXPECT_EQ(s.look(food - 1, 55).foreground, -1);  // influence did not move

  // With the connection the game login ends: the panel stays, no refresh is due.
  ASSERT_TRUE(std::regex_search(s.row(food + 5), std::regex(", next in [12]:[0-5][0-9] *$")))
      << s.row(food + 5);
  peer->close();
  EXPECT_TRUE(screen->waitFor(
      [&](const VtermScreen& v) {
        return std::regex_search(v.row(food + 5),
                                 std::regex("\xe2\x94\x82"
                                            "at [0-2][0-9]:[0-5][0-9]:[0-5][0-9] *$"));
      },
      "the last refresh's time without a countdown"));
}

TEST_F(FullScreenClient, ColoursSayWhatEachLineIs) {
  ASSERT_NO_FATAL_FAILURE(showEveryKind());
  using Look = VtermScreen::Look;
  // A sender's name in a colour of its own (never the red of errors), the text after it not.
  const Look name = lookAt("[bob] hello", 1);
  EXPECT_NE(name.foreground, -1);
  EXPECT_NE(name.foreground, kRed);
  EXPECT_TRUE(name.bold);
  EXPECT_EQ(lookAt("[bob] hello", 3), name);
  EXPECT_EQ(lookAt("[bob] hello", 6), Look{});
  // A server text that reads like chat is no chat line: nothing in it is a name.
  EXPECT_EQ(lookAt("[carol] not a chat line", 1), Look{});
  EXPECT_EQ(lookAt("Unknown Data Stream: bogus", 0), (Look{kRed, false, false}));
  EXPECT_EQ(lookAt("[bob] are you there, alice?", 1), name);
  EXPECT_EQ(lookAt("[bob] are you there, alice?", 10), (Look{kYellow, true, false}));
  EXPECT_EQ(lookAt("my own line", 0), (Look{-1, true, false}));
  EXPECT_TRUE(screen->emulator().look(kStatusRow, 1).reverse);
  EXPECT_TRUE(screen->emulator().look(kStatusRow, 79).reverse);
}

// The senders' colours, in the order the names came: the first dozen all differ.
std::set<int> senderColours(PtyScreen& screen, ScriptedPeer& peer) {
  std::string burst;
  for (int i = 0; i < 12; ++i) burst += ScriptedPeer::chat("user" + std::to_string(i), "hi");
  peer.send(burst);
  EXPECT_TRUE(screen.waitFor(
      [](const VtermScreen& s) { return s.row(kStatusRow - 1).ends_with("[user11] hi"); },
      "the twelfth sender's line"));
  std::set<int> colours;
  for (int r = kStatusRow - 12; r < kStatusRow; ++r) {
    colours.insert(screen.emulator().look(r, 7).foreground);
  }
  return colours;
}

TEST_F(FullScreenClient, TheFirstDozenSendersHaveADozenColours) {
  ASSERT_TRUE(showsLine("[bob] hello"));
  const std::set<int> colours = senderColours(*screen, *peer);
  EXPECT_EQ(colours.size(), 12u);
  EXPECT_FALSE(colours.contains(-1));
  EXPECT_FALSE(colours.contains(kRed));
}

// A terminal with eight colours shows the senders in its own, never in red.
class FullScreenEightColours : public FullScreenClient {
 protected:
  std::vector<std::string> environment() const override { return {"TERM=xterm", "NO_COLOR="}; }
};

TEST_F(FullScreenEightColours, SendersCycleThroughTheBasicColours) {
  ASSERT_TRUE(showsLine("[bob] hello"));
  const std::set<int> colours = senderColours(*screen, *peer);
  EXPECT_EQ(colours, (std::set<int>{2, 3, 4, 5, 6}));
}

// NO_COLOR takes the colours away and nothing else: bold and reverse video stay, and what
// colour alone set apart (an error, a line naming the user) is bold instead.
class FullScreenNoColor : public FullScreenClient {
 protected:
  std::vector<std::string> environment() const override {
    return {"TERM=xterm-256color", "NO_COLOR=1"};
  }
};

TEST_F(FullScreenNoColor, ShowsNoColourAtAll) {
  ASSERT_NO_FATAL_FAILURE(showEveryKind());
  const VtermScreen& s = screen->emulator();
  EXPECT_EQ(s.colouredCells(), "") << "cells in colour (row,column)";
  EXPECT_TRUE(lookAt("[bob] hello", 1).bold);
  EXPECT_FALSE(lookAt("[bob] hello", 6).bold);
  EXPECT_TRUE(lookAt("Unknown Data Stream: bogus", 0).bold);
  EXPECT_TRUE(lookAt("[bob] are you there, alice?", 10).bold);
  EXPECT_TRUE(lookAt("my own line", 0).bold);
  EXPECT_TRUE(s.look(kStatusRow, 1).reverse);
}

// Without colours the panel's changes are told by their signs alone: not bold, as an
// error's red would be, which would set falls apart from rises.
TEST_F(FullScreenNoColor, ThePanelsChangesKeepTheirSignsAndNothingElse) {
  const int food = panelWithAFallAndARise();
  const VtermScreen& s = screen->emulator();
  for (const int row : {food, food + 4}) {
    for (const int column : {55, 61, 62}) {
      EXPECT_EQ(s.look(row, column), VtermScreen::Look{}) << row << "," << column;
    }
  }
}

// The game login, its totals and a prompt asked on the connection all end with it; the
// status bar keeps nothing of them for the next connection.
TEST_F(FullScreenClient, ALostConnectionTakesTheLoginTheTotalsAndThePromptWithIt) {
  logIntoTheGameAsHero();
  peer->send(resources({"1", "2", "3", "4", "5", "6"}));
  ASSERT_TRUE(statusIs(kConnected + " | login hero | I:1 F:2 M:3 E:4 RP:5 P:6"));

  e2e::type(*client, "@kq7:login");
  e2e::type(*client, "hero");
  client->send("hal");
  ASSERT_TRUE(screen->typedLineIs("password: ***", 13));
  peer->close();
  ASSERT_TRUE(lastLineIs("Game login cancelled: the connection ended"));
  EXPECT_TRUE(statusIs(" alice | 127.0.0.1:9002 lost"));
  EXPECT_TRUE(screen->typedLineIs("", 0));
  // Esc at the server prompt gives it up too.
  e2e::type(*client, "@connect");
  ASSERT_TRUE(screen->typedLineIs("Server: ", 8));
  client->send("\x1b");
  ASSERT_TRUE(lastLineIs("Connect cancelled"));
  EXPECT_TRUE(screen->typedLineIs("", 0));
}

}  // namespace
