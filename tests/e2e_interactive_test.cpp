// The client binary's interactive console on a real pseudo-terminal (TERM=xterm-256color)
// against a server played by the test, with everything the client writes fed into a
// terminal emulator: the checks are on the screen rows and the cursor a person sees, and
// on the bytes that reach the server.
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "e2e_support.h"
#include "pty_screen.h"
#include "scripted_peer.h"
#include "vterm_screen.h"

namespace {

using namespace std::chrono_literals;
using e2e::connectTo;
using e2e::kWait;
using e2e::shows;
using e2e::type;

using Screen = PtyScreen;

class InteractiveClient : public e2e::IsolatedTest {
 protected:
  void SetUp() override {
    IsolatedTest::SetUp();
    if (IsSkipped()) return;
    client = e2e::startClient(work, {}, {"TERM=xterm-256color"});
    screen = std::make_unique<Screen>(*client);
    peer = std::make_unique<ScriptedPeer>(9002, [this] { client->pump(0ms); });
    ASSERT_TRUE(e2e::logOn(*client, "alice"));
    ASSERT_TRUE(connectTo(*client));
    peer->acceptLogon(kWait);
    // "Connected!" follows the first data from the server.
    peer->send(ScriptedPeer::chat("bob", "hello"));
    ASSERT_TRUE(shows(*client, "Connected!"));
  }

  ScratchDir scratch{"kq7e2e"};
  std::filesystem::path work = scratch.sub("work");
  std::unique_ptr<PtySession> client;
  std::unique_ptr<Screen> screen;
  std::unique_ptr<ScriptedPeer> peer;
};

TEST_F(InteractiveClient, TheTypedLineStaysWholeWhileAThousandChatLinesArrive) {
  const std::string typed = "I am typing a long sente";
  client->send(typed);
  ASSERT_TRUE(screen->typedLineIs(typed, 24));

  constexpr int kLines = 1000;
  std::string flood;
  for (int i = 0; i < kLines; ++i)
    flood += ScriptedPeer::chat("bob", "line " + std::to_string(i) + " of the flood");
  peer->send(flood);
  ASSERT_TRUE(shows(*client, "[bob] line 999 of the flood"));
  ASSERT_TRUE(screen->waitFor(
      [](const VtermScreen& s) {
        return s.row(s.cursorRow() - 1) == "[bob] line 999 of the flood";
      },
      "the last chat line above the typed line"));
  EXPECT_TRUE(screen->typedLineIs(typed, 24));

  // Every chat line is a row of its own, whole, in order; the typed line is nowhere else.
  std::vector<std::string> rows = screen->emulator().scrolledOff();
  for (int r = 0; r < screen->emulator().rows(); ++r) rows.push_back(screen->emulator().row(r));
  int next = 0;
  int typedRows = 0;
  for (const std::string& row : rows) {
    if (row == "[bob] line " + std::to_string(next) + " of the flood") ++next;
    if (row.find("typing") != std::string::npos) ++typedRows;
  }
  EXPECT_EQ(next, kLines);
  EXPECT_EQ(typedRows, 1);

  client->send("nce\r");
  EXPECT_EQ(peer->receive(kWait).getMsg(), typed + "nce");
}

TEST_F(InteractiveClient, EditedLinesReachTheServerExactly) {
  struct Case {
    std::string keys;
    std::string sent;
  };
  const Case cases[] = {
      {"helo wrld\x01\x06\x06\x06l\x05\x1b[D\x1b[D\x1b[Do\r", "hello world"},
      {"na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80\x7f\xe2\x9c\x93\r",
       "na\xc3\xafve \xe6\x97\xa5\xe6\x9c\xac \xe2\x9c\x93"},
      {"\x1b[A\x1b[A\r", "hello world"},
      {"one two three\x1b[1;5D\x1b[1;5D\x17\x05\x1b[3~\x1b[D\x0b\r", "two thre"},
      {"\x1b[200~pasted\tline\x1b[201~\r", "pasted\tline"},
      {"thrown away\x03kept\r", "kept"},
  };
  for (const Case& c : cases) {
    client->send(c.keys);
    EXPECT_EQ(peer->receive(kWait).getMsg(), c.sent) << testing::PrintToString(c.keys);
  }
}

// A paste of several lines asks before it sends; one too long for a line is refused whole.
TEST_F(InteractiveClient, PastesAskBeforeSeveralLinesAndRefuseWhatIsTooLong) {
  const std::string question = "Paste 3 lines? Enter sends, Esc cancels";
  client->send("\x1b[200~one\r\ntwo\r\nthree\x1b[201~");
  ASSERT_TRUE(screen->typedLineIs(question, 39));
  client->send("\r");
  for (const char* line : {"one", "two", "three"}) EXPECT_EQ(peer->receive(kWait).getMsg(), line);
  client->send("kept\x1b[200~a\nb\nc\x1b[201~");
  ASSERT_TRUE(screen->typedLineIs(question, 39));
  client->send("\x1b");
  ASSERT_TRUE(screen->typedLineIs("kept", 4));
  client->send("\x1b[200~" + std::string(70000, 'p') + "\x1b[201~");
  ASSERT_TRUE(
      shows(*client, "Paste refused: 70000 bytes, longer than a line can be (65536 bytes)"));
  ASSERT_TRUE(screen->typedLineIs("kept", 4));
  client->send("\r");
  EXPECT_EQ(peer->receive(kWait).getMsg(), "kept");
}

TEST_F(InteractiveClient, ThePasswordNeverShowsOnTheScreenNorInTheHistory) {
  type(*client, "@kq7:login");
  ASSERT_TRUE(shows(*client, "username: "));
  type(*client, "hero");
  ASSERT_TRUE(shows(*client, "password:"));
  client->send("s3cr3t!");
  ASSERT_TRUE(screen->typedLineIs("*******", 7));
  client->send("\r");
  const message login = peer->receive(kWait);
  EXPECT_EQ(login.getMsg(), "KQ7_LOGIN");
  EXPECT_EQ(login.getValue("password"), "s3cr3t!");

  // The history, newest first, holds every line typed but that one.
  const std::vector<std::string> history = {"hero", "@kq7:login", "127.0.0.1", "@connect", "alice"};
  for (const std::string& line : history) {
    client->send("\x1b[A");
    EXPECT_TRUE(screen->typedLineIs(line, static_cast<int>(line.size())));
  }
  client->send("\x15");
  ASSERT_TRUE(screen->typedLineIs("", 0));
  EXPECT_EQ(screen->emulator().text().find("s3cr3t"), std::string::npos);
  for (const std::string& row : screen->emulator().scrolledOff())
    EXPECT_EQ(row.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(client->output().find("s3cr3t"), std::string::npos);
}

TEST_F(InteractiveClient, TheLineFollowsTheTerminalWidth) {
  const std::string typed = "a line that is a good deal wider than forty columns, typed";
  client->send(typed);
  ASSERT_TRUE(screen->typedLineIs(typed, static_cast<int>(typed.size())));
  client->resize(24, 40);
  screen->emulator().resize(24, 40);
  // No key is pressed: the resize alone redraws the line for the new width.
  EXPECT_TRUE(screen->typedLineIs(typed.substr(typed.size() - 38), 38));
}

TEST_F(InteractiveClient, CommandOutputStartsOnARowOfItsOwn) {
  type(*client, "@users");
  ASSERT_TRUE(shows(*client, "---------------------------"));
  EXPECT_TRUE(screen->waitFor(
      [](const VtermScreen& s) {
        for (int r = 1; r < s.rows(); ++r) {
          if (s.row(r) == "KQ7Com User List" && s.row(r - 2) == "@users") return true;
        }
        return false;
      },
      "\"@users\", the blank line the list starts with, and the list"));
}

TEST_F(InteractiveClient, ASignalLeavesTheTerminalAsItWas) {
  client->send("half a line");
  ASSERT_TRUE(screen->typedLineIs("half a line", 11));
  client->signal(SIGTERM);
  EXPECT_TRUE(e2e::endedBySignalAndRestored(*client, SIGTERM));
  // Bracketed paste, switched on at the start, is switched off again.
  const std::string& out = client->output();
  const std::size_t lastSwitch = out.rfind("\x1b[?2004");
  ASSERT_NE(lastSwitch, std::string::npos);
  EXPECT_EQ(out.substr(lastSwitch, 8), "\x1b[?2004l");
}

TEST_F(InteractiveClient, AHugeChatLineEndsOnTheScreenWithWhatWasLeftOut) {
  client->send("typing");
  ASSERT_TRUE(screen->typedLineIs("typing", 6));
  // 3 MiB of bytes that are no UTF-8: 349,525 U+FFFD fill the 1 MiB shown, one cell each,
  // and the line's last row ends with the count of the rest.
  peer->send(ScriptedPeer::chat("bob", std::string(3 << 20, '\xff')) +
             ScriptedPeer::chat("bob", "next"));
  const std::string tail = "\xef\xbf\xbd... (2796203 bytes more)";
  std::string fullRow;
  for (int i = 0; i < 80; ++i) fullRow += "\xef\xbf\xbd";
  ASSERT_TRUE(screen->waitFor(
      [&](const VtermScreen& s) {
        const int r = s.cursorRow();
        return r >= 3 && s.row(r - 1) == "[bob] next" && s.row(r - 2).ends_with(tail) &&
               s.row(r - 3) == fullRow;
      },
      "the cut line's tail, then the next line, above the typed line"));
  EXPECT_TRUE(screen->typedLineIs("typing", 6));
}

// TERM=dumb (or no terminal type at all) gives the plain console, byte for byte.
TEST(PlainConsole, ADumbTerminalGetsTheBytesOfThePlainConsole) {
  for (const char* term : {"TERM=dumb", "TERM="}) {
    ScratchDir dir("kq7e2e");
    auto client = e2e::startClient(dir.path(), {}, {term});
    ASSERT_TRUE(shows(*client, "Enter Your Screen Name:"));
    client->send(
        "ab\x7f"
        "c\x1b[D\r");
    ASSERT_TRUE(shows(*client, "Hint: try @connect\r\n"));
    EXPECT_TRUE(e2e::quitsCleanly(*client));
    // The terminal turns each "\n" into "\r\n", so a text's own "\r\n" arrives as "\r\r\n".
    EXPECT_EQ(client->output(),
              "Welcome to KQ7Com\r\r\n\r\r\nEnter Your Screen Name:\r\n"
              "ab\b \bc"
              "\r\r\nWelcome, ac\r\n"
              "\r\r\n[General Commands] @connect, @info, @quit\r\n"
              "[KQ7 Commands] @kq7:top5, @kq7:login\r\r\n\r\n"
              "\r\nHint: try @connect\r\n"
              "\r\n"
              "@quitConnection Closed\r\n"
              "\r\n")
        << term;
  }
}

TEST_F(InteractiveClient, APromptEndsWithEscOrWithItsConnection) {
  type(*client, "@download");
  ASSERT_TRUE(shows(*client, "File Name: "));
  client->send("plan.txt\x1b");
  ASSERT_TRUE(shows(*client, "Download cancelled"));
  ASSERT_TRUE(screen->typedLineIs("", 0));
  // The next line is no file name, and "/" with a command word is no chat.
  type(*client, "/quit");
  ASSERT_TRUE(shows(*client, "Commands start with @ here: @quit"));
  type(*client, "//me waves");
  EXPECT_EQ(peer->receive(kWait).getMsg(), "/me waves");

  // At the password prompt the server goes away: the prompt goes with the connection, and
  // what is typed next is a command again, not a password.
  type(*client, "@kq7:login");
  ASSERT_TRUE(shows(*client, "username: "));
  type(*client, "hero");
  ASSERT_TRUE(shows(*client, "password:"));
  peer->close();
  ASSERT_TRUE(shows(*client, "Connection lost"));
  ASSERT_TRUE(shows(*client, "Game login cancelled: the connection ended"));
  type(*client, "@connect");
  ASSERT_TRUE(shows(*client, "Type the IP address of the server: "));
  EXPECT_EQ(client->output().find("********"), std::string::npos);
  EXPECT_EQ(client->output().find("Not connected: message not sent"), std::string::npos);
}

}  // namespace
