/*
 * Exercises a Session through ClientFixture, which feeds it typed lines, edited lines, server
 * messages, clock ticks and link endings, and records the lines shown, the pending prompt, the
 * phases and what the FakeLink sent. Each test builds a fresh fixture so nothing carries over
 * between cases, and many run a table of cases through the same steps. sentBy checks the fields
 * every outgoing message shares and drops the two stamps, so expectSent can compare each message's
 * type and remaining pairs in send order. The tests cover the screen-name prompt, @ commands
 * versus chat, prompts that take the next line verbatim, connecting, disconnecting and port
 * parsing, what a connection's end cancels, slash handling of edited lines, and lines held while a
 * connect is still running.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "session_fixture.h"

namespace {

using Lines = std::vector<std::string>;
using Pairs = std::map<std::string, std::string>;

// One sent message reduced to what the tables compare. In the tables, commands appear as type 1,
// chat as type 2 and the logon as type 3.
struct Sent {
  int type;
  Pairs pairs;  // without the two stamps
};

// Decodes every message the link sent, in send order. The checks are soft EXPECTs, so a bad stamp
// is reported but the message is still returned for comparison. Every message must come from Bob
// with time -1 and version 0.70, and its time stamp must be 29 characters ending in " UTC". The
// stamp is removed because it changes with the clock, and the version because it has just been
// checked.
std::vector<Sent> sentBy(const FakeLink& link) {
  std::vector<Sent> out;
  for (const message& m : link.sentMessages()) {
    EXPECT_TRUE(m.isValid && m.isComplete);
    EXPECT_EQ(m.time, -1);
    EXPECT_EQ(m.from, "Bob");
    EXPECT_EQ(m.getValue("_msgVersion"), "0.70");
    const std::string stamp = m.getValue("_msgTime");
    EXPECT_EQ(stamp.size(), 29u) << stamp;
    EXPECT_TRUE(stamp.ends_with(" UTC")) << stamp;
    // Copying into a std::map orders the pairs by key, so the comparison does not depend on the
    // order in which the message holds them.
    Pairs pairs(m.values.begin(), m.values.end());
    pairs.erase("_msgTime");
    pairs.erase("_msgVersion");
    out.push_back({m.type, pairs});
  }
  return out;
}

// A file as the server sends it.
std::string fileMessage(const std::string& name) {
  // Built like the other server messages in these tests (time -1, sender "server"); serialize
  // gives the wire text that f.receive takes as if it had been read from the link.
  message m(-1, "server", "RECEIVE_FILE", msgData);
  m.setValue("file_name", name);
  m.setValue("file_data", "data");
  return m.serialize();
}

// ASSERT_EQ on the count returns from this helper before the loop, so a size mismatch never
// indexes past the shorter vector; `what` labels every failure with its case.
void expectSent(const FakeLink& link, const std::vector<Sent>& expected, const std::string& what) {
  const std::vector<Sent> actual = sentBy(link);
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].type, expected[i].type) << what;
    EXPECT_EQ(actual[i].pairs, expected[i].pairs) << what;
  }
}

// Any first line becomes the screen name verbatim, even one that looks like a command or a format
// string, and an empty line becomes Guest. The welcome block is the same for each name and ends
// with the @connect hint; no prompt is opened and nothing is sent yet.
TEST(TypedLine, TheFirstLineIsTheScreenName) {
  struct Case {
    std::string typed;
    std::string name;
  };
  // "%s %n" checks that the name is shown as plain text and is never used as a format.
  const Case kCases[] = {{"alice", "alice"}, {"", "Guest"}, {"@quit", "@quit"}, {"%s %n", "%s %n"}};
  for (const Case& c : kCases) {
    ClientFixture f;
    f.ask("UserName");
    f.type(c.typed);
    EXPECT_EQ(f.session->screenName(), c.name);
    EXPECT_EQ(f.seen->prompts, std::vector<PromptKind>{});
    EXPECT_EQ(f.seen->lines,
              (Lines{"\r\nWelcome, " + c.name, "\r\n[General Commands] @connect, @info, @quit",
                     "[KQ7 Commands] @kq7:top5, @kq7:login\r\n", "hint:@connect"}));
    EXPECT_TRUE(f.pending().empty());
    EXPECT_FALSE(f.session->quitting());
    EXPECT_TRUE(f.link->sent.empty());
  }
}

// A '|' in the name is refused with one line, the UserName prompt stays pending and the name stays
// empty, so the next typed line is taken as the name again.
TEST(ProcessInput, AScreenNameWithABarIsRefusedAndAskedAgain) {
  ClientFixture f;
  f.ask("UserName");
  f.type("a|b");
  EXPECT_EQ(f.seen->lines, Lines{"A screen name cannot contain '|'"});
  EXPECT_EQ(f.pending(), "UserName");
  EXPECT_EQ(f.session->screenName(), "");
}

TEST(ProcessInput, CommandsShowTheirTextsAndSendTheirRequests) {
  struct Case {
    std::string line;
    Lines shown;
    std::vector<Sent> sent;
    std::string pending;
  };
  // Each case runs on a fresh, connected fixture with no prompt pending. Worked examples: "@QUIT"
  // is not the client command, because matching is case-sensitive and covers the whole line, so it
  // goes out as type 1 with msg "QUIT", the leading @ stripped. " @quit", with its leading space,
  // is type-2 chat with its text kept. A bare "@" sends an empty msg, and an empty line sends
  // nothing at all.
  const std::vector<Case> kCases = {
      {"@info", {"Querying Server"}, {{1, {{"msg", "CHAT_SEND_SERVER_INFO"}}}}, ""},
      {"@version", {"Querying Server"}, {{1, {{"msg", "CHAT_SEND_SERVER_INFO"}}}}, ""},
      // The fixture's connection stands: another needs "@disconnect" first.
      {"@connect",
       {"Already connected: @disconnect ends this connection first",
        "Type the IP address of the server: ", "hint:localhost"},
       {},
       "ServerIP"},
      {"@open",
       {"Already connected: @disconnect ends this connection first",
        "Type the IP address of the server: ", "hint:localhost"},
       {},
       "ServerIP"},
      {"@download", {"File Name: "}, {}, "FileName"},
      {"@kq7:top5", {"\r\nRetrieving Top 5 KQ7 Players:"}, {{1, {{"msg", "KQ7_SEND_TOP_5"}}}}, ""},
      {"@kq7:login", {"username: "}, {}, "KQ7_username"},
      {"@kq7:RefreshResources", {}, {{1, {{"msg", "KQ7_SEND_USER_INFO"}}}}, ""},
      {"@users", {"\r\nKQ7Com User List", "---------------------------"}, {}, ""},
      // Everything else goes to the server: commands match whole lines, case included.
      {"hello there", {}, {{2, {{"msg", "hello there"}}}}, ""},
      {"@QUIT", {}, {{1, {{"msg", "QUIT"}}}}, ""},
      {"@quit ", {}, {{1, {{"msg", "quit "}}}}, ""},
      {" @quit", {}, {{2, {{"msg", " @quit"}}}}, ""},
      {"@", {}, {{1, {{"msg", ""}}}}, ""},
      {"", {}, {}, ""},
  };
  for (const Case& c : kCases) {
    ClientFixture f;
    f.type(c.line);
    EXPECT_EQ(f.seen->lines, c.shown) << c.line;
    expectSent(*f.link, c.sent, c.line);
    EXPECT_EQ(f.pending(), c.pending) << c.line;
    // None of these lines ends the session, including the "@quit" variants that only reach the
    // server.
    EXPECT_FALSE(f.session->quitting()) << c.line;
  }
}

// A pending prompt takes the next line before any command matching: "@quit" becomes the file name
// and the session keeps running, and a password holding '|' and '@' is sent unchanged.
TEST(ProcessInput, PromptsTakeTheNextTypedLineWhateverItLooksLike) {
  ClientFixture f;
  f.type("@download");
  f.type("@quit");
  expectSent(*f.link, {{1, {{"msg", "DOWNLOAD_FILE"}, {"file_name", "@quit"}}}}, "download");
  EXPECT_FALSE(f.session->quitting());

  ClientFixture g;
  g.type("@kq7:login");
  g.type("gamer");
  // After the user name, the login prompt moves on to the password instead of clearing.
  EXPECT_EQ(g.pending(), "KQ7_password");
  g.type("s3cret|@");
  // Only the two prompt texts are shown; the answers are never echoed.
  EXPECT_EQ(g.seen->lines, (Lines{"username: ", "password:"}));
  expectSent(*g.link,
             {{1, {{"msg", "KQ7_LOGIN"}, {"username", "gamer"}, {"password", "s3cret|@"}}}},
             "login");
  EXPECT_TRUE(g.pending().empty());
}

// A login confirmed by the server (Clue LOGGED_IN) arms a refresh deadline. When it fires, the
// refresh goes out while the password prompt is still waiting, and the prompt survives. With debug
// mode on, the refresh line is echoed as a [sys] line.
TEST(ProcessInput, TheRefreshLineKeepsAPendingPrompt) {
  ClientFixture f;
  f.setDebug(true);
  f.type("@kq7:login");
  f.type("gamer");
  message confirmed(-1, "server", "Login successful", msgInfo);
  confirmed.setValue("Clue", "LOGGED_IN");
  f.dispatch(confirmed);
  // What was recorded so far is dropped, and the two prompt lines are put back, so the last
  // comparison reads as the whole sequence shown.
  f.forget();
  f.seen->lines = {"username: ", "password:"};
  // The refresh comes once more than two minutes have passed.
  ASSERT_TRUE(f.deadline);
  // One tick value before the deadline nothing is due; at the deadline itself, the refresh is
  // sent.
  f.tick(*f.deadline - 1);
  EXPECT_TRUE(f.link->sent.empty());
  f.tick(*f.deadline);
  EXPECT_EQ(f.pending(), "KQ7_password");
  // The refresh is first in the sent list and the login second, which shows that the answer still
  // reached the password prompt.
  f.type("pw");
  expectSent(*f.link,
             {{1, {{"msg", "KQ7_SEND_USER_INFO"}}},
              {1, {{"msg", "KQ7_LOGIN"}, {"username", "gamer"}, {"password", "pw"}}}},
             "refresh during the password prompt");
  EXPECT_EQ(f.seen->lines, (Lines{"username: ", "password:", "[sys] kq7:RefreshResources"}));
}

TEST(ProcessInput, DebugModeToggles) {
  ClientFixture f;
  // Each @debug_mode flips the flag and reports the new state.
  f.type("@debug_mode");
  EXPECT_TRUE(f.session->debugMode());
  f.type("@debug_mode");
  EXPECT_FALSE(f.session->debugMode());
  EXPECT_EQ(f.seen->lines, (Lines{"(Debug Mode ON)", "(Debug Mode OFF)"}));
}

// user_count and the numbered keys fill the stored list. @UserList then prints the entries in
// index order exactly as received, the empty one and the literal "No Data" included.
TEST(ProcessInput, UsersListsTheNewestListAsStored) {
  ClientFixture f;
  message list(-1, "server", "USER_LIST", msgData);
  list.setValue("user_count", "3");
  list.setValue("0", "amy");
  list.setValue("1", "");
  list.setValue("2", "No Data");
  f.dispatch(list);
  f.forget();
  f.type("@UserList");
  EXPECT_EQ(f.seen->lines,
            (Lines{"\r\nKQ7Com User List", "---------------------------", "amy", "", "No Data"}));
}

// Both @quit and @exit close the link (isAlive false), show one line, set quitting and leave
// seen->quit at 0. After that the session ignores typed lines entirely: it shows no text and sends
// nothing.
TEST(ProcessInput, QuitClosesTheLinkAndEndsTheWorkers) {
  for (const char* line : {"@quit", "@exit"}) {
    ClientFixture f;
    f.type(line);
    EXPECT_FALSE(f.link->isAlive);
    EXPECT_EQ(f.seen->lines, Lines{"Connection Closed"});
    EXPECT_TRUE(f.session->quitting());
    EXPECT_EQ(f.seen->quit, 0);
    // Nothing is taken any more.
    f.type("hi");
    f.type("@info");
    EXPECT_EQ(f.seen->lines, Lines{"Connection Closed"});
    EXPECT_TRUE(f.link->sent.empty());
  }
}

// A program's chat line is chat whatever it starts with, and answers no question.
TEST(ProcessInput, ASaidLineIsAlwaysChat) {
  // sayLine always sends its text as chat, even text that looks like a command. It does not answer
  // the pending FileName prompt, which stays, and it never quits. An empty text sends nothing, so
  // only three chat messages are expected.
  ClientFixture f;
  f.type("@download");
  for (const std::string text : {"@quit", "/quit", "hi"}) f.apply(f.session->sayLine(text, f.now));
  f.apply(f.session->sayLine("", f.now));
  EXPECT_FALSE(f.session->quitting());
  EXPECT_EQ(f.pending(), "FileName");
  std::vector<std::string> sent;
  for (const message& m : f.link->sentMessages()) {
    EXPECT_EQ(m.type, msgChat);
    sent.push_back(m.getMsg());
  }
  EXPECT_EQ(sent, (Lines{"@quit", "/quit", "hi"}));
}

// quitByUser ends the client even in the middle of a login: the partial login is dropped unsent,
// the link is closed and quitting is set.
TEST(ProcessInput, QuitByUserEndsTheClientWhateverIsPending) {
  ClientFixture f;
  f.type("@kq7:login");
  f.type("demo");
  f.apply(f.session->quitByUser(f.now));
  EXPECT_TRUE(f.session->quitting());
  EXPECT_FALSE(f.link->isAlive);
  EXPECT_EQ(f.seen->quit, 0);
  EXPECT_TRUE(f.link->sent.empty());
}

// Without a connection, chat and @info are not sent. @info still shows its own "Querying Server"
// line before the not-sent notice.
TEST(ProcessInput, ALineWithoutAConnectionSaysItWasNotSent) {
  ClientFixture f;
  f.dropConnection();
  f.type("hello?");
  f.type("@info");
  EXPECT_EQ(f.seen->lines, (Lines{"Not connected: message not sent", "Querying Server",
                                  "Not connected: message not sent"}));
}

// After dropConnection, @connect asks for a host. The empty answer is passed on as an empty host
// and is not replaced by the "localhost" hint. The first message sent is the type-3 logon, which
// carries the screen name and a logon text with the version and the front end.
TEST(ProcessInput, ConnectingLogsOnWithTheNameAndTheFrontEnd) {
  ClientFixture f;
  f.dropConnection();
  f.type("@connect");
  f.type("");  // an empty host stays empty
  EXPECT_EQ(f.link->connectedTo, Lines{""});
  EXPECT_EQ(f.seen->lines.back(), "Attempting Connection to ");
  expectSent(*f.link,
             {{3,
               {{"msg", "INFO_LOGON"},
                {"screen_name", "Bob"},
                {"logon_msg",
                 "\r\nBob has logged on using version 0.70 - Generic Windows (Console)\r\n"}}}},
             "logon");
  EXPECT_TRUE(f.pending().empty());
}

// The typed answer is split into host and port, and the port is 9002 when none is given. A
// bracketed IPv6 address loses its brackets for the connect but keeps them in the phase. Example:
// "[::1]" connects to "::1" on port 9002, and the phase reads "connecting [::1]:9002". The
// "Attempting" line repeats the text exactly as typed.
TEST(ProcessInput, TheServerPromptTakesAPortAndBracketedIPv6) {
  struct Case {
    std::string typed;
    std::string host;
    std::uint16_t port;
    std::string server;  // as a status line shows it
  };
  const Case kCases[] = {{"localhost", "localhost", 9002, "localhost:9002"},
                         {"localhost:9003", "localhost", 9003, "localhost:9003"},
                         {"[::1]:65535", "::1", 65535, "[::1]:65535"},
                         {"[::1]", "::1", 9002, "[::1]:9002"}};
  for (const Case& c : kCases) {
    ClientFixture f;
    f.dropConnection();
    f.type("@connect");
    f.type(c.typed);
    EXPECT_EQ(f.link->connectedTo, Lines{c.host}) << c.typed;
    EXPECT_EQ(f.link->connectedPorts, std::vector<std::uint16_t>{c.port}) << c.typed;
    EXPECT_EQ(f.seen->lines.back(), "Attempting Connection to " + c.typed);
    // The one message sent is the logon.
    EXPECT_EQ(f.link->sent.size(), 1u) << c.typed;
    EXPECT_EQ(f.seen->phases, Lines{"connecting " + c.server}) << c.typed;
  }
}

// A port of 0, a port above 65535, an empty port or a non-numeric port is refused while the answer
// is parsed. Exactly one line is added, with kind "error", no connect is tried, nothing is sent
// and the prompt is cleared.
TEST(ProcessInput, ABadPortIsRefusedBeforeAnythingIsTried) {
  for (const std::string typed : {"localhost:0", "localhost:65536", "localhost:", "[::1]:x"}) {
    ClientFixture f;
    f.dropConnection();
    f.type("@connect");
    const std::size_t shownBefore = f.seen->lines.size();
    f.type(typed);
    ASSERT_EQ(f.seen->lines.size(), shownBefore + 1) << typed;
    EXPECT_TRUE(f.seen->lines.back().starts_with("Error: Invalid port '")) << f.seen->lines.back();
    EXPECT_EQ(f.seen->kinds.back(), "error");
    EXPECT_TRUE(f.link->connectedTo.empty()) << typed;
    EXPECT_TRUE(f.link->sent.empty()) << typed;
    EXPECT_TRUE(f.pending().empty()) << typed;
  }
}

// The link's failure text is shown behind "Error: ". The phase goes to connecting and then back to
// notConnected, and the logon is never sent.
TEST(ProcessInput, AFailedConnectIsShownAndLeavesNoPromptPending) {
  ClientFixture f;
  f.dropConnection();
  f.link->connectFailure = "Unable to resolve host 'nowhere.invalid'";
  f.type("@connect");
  f.type("nowhere.invalid");
  EXPECT_EQ(f.seen->lines.back(), "Error: Unable to resolve host 'nowhere.invalid'");
  EXPECT_TRUE(f.pending().empty());
  EXPECT_TRUE(f.link->sent.empty());
  EXPECT_EQ(f.seen->phases, (Lines{"connecting nowhere.invalid:9002", "notConnected"}));
}

// While a connection stands, a failed connect to another host leaves it in place: no phase is
// reported, chat still goes through it, and only the later @quit reports notConnected.
TEST(ProcessInput, AConnectWhileConnectedLeavesTheConnectionsPhaseAlone) {
  ClientFixture f;
  f.link->connectFailure = "Unable to connect socket";
  f.type("@connect");
  f.type("elsewhere");
  EXPECT_EQ(f.seen->lines.back(), "Error: Unable to connect socket");
  EXPECT_TRUE(f.seen->phases.empty());
  // The connection that stands is kept.
  f.type("still here");
  EXPECT_EQ(f.link->sent.size(), 1u);
  f.type("@quit");
  EXPECT_EQ(f.seen->phases, Lines{"notConnected"});
}

// With no connection there is no "Already connected" notice, only the question and its hint.
TEST(ProcessInput, ConnectWithoutAConnectionAsksForTheServerOnly) {
  ClientFixture f;
  f.dropConnection();
  f.type("@connect");
  EXPECT_EQ(f.seen->lines, (Lines{"Type the IP address of the server: ", "hint:localhost"}));
}

TEST(ProcessInput, HelpShowsTheClientsCommandsAndKeysThenAsksTheServer) {
  for (const bool connected : {true, false}) {
    ClientFixture f;
    // A new Session built with its own key-help lines; it starts with no connection, so the
    // connected case has to connect it after the name is typed.
    f.session = std::make_unique<Session>(f.store, "console", Lines{"Keys: one", "  two"}, 0);
    f.apply(f.session->start());
    f.type("Bob");
    if (connected) {
      f.link->isConnected = false;
      f.type("@connect");
      f.type("localhost");
    }
    // Only what @help shows is kept for the checks below.
    f.forget();
    f.type("@help");
    ASSERT_GT(f.seen->lines.size(), 4u);
    EXPECT_EQ(f.seen->lines.front(), "Commands of this client:");
    // The key-help lines passed to the constructor are shown last.
    EXPECT_EQ(Lines(f.seen->lines.end() - 2, f.seen->lines.end()), (Lines{"Keys: one", "  two"}));
    for (const char* command : {"@connect", "@disconnect", "@quit", "@download", "@help"}) {
      EXPECT_TRUE(std::any_of(
          f.seen->lines.begin(), f.seen->lines.end(),
          [&](const std::string& l) { return l.starts_with(std::string("  ") + command); }))
          << command;
    }
    // Then as any remote command, so that the server's own help shows too; without a
    // connection nobody is asked and nothing says a message was lost.
    if (connected) {
      expectSent(*f.link, {{1, {{"msg", "help"}}}}, "help");
    } else {
      EXPECT_TRUE(f.link->sent.empty());
    }
    // In neither case does @help show an error line, so the unconnected case also gives no
    // not-sent notice.
    EXPECT_EQ(std::count(f.seen->kinds.begin(), f.seen->kinds.end(), "error"), 0);
  }
}

// After a confirmed game login and an answered download, @disconnect shows one line, reports
// notConnected, keeps the link alive, clears the game login and counts one disconnect.
TEST(ProcessInput, DisconnectEndsTheConnectionAndTheClientGoesOn) {
  ClientFixture f;
  message confirmed(-1, "server", "Login successful", msgInfo);
  confirmed.setValue("Clue", "LOGGED_IN");
  f.dispatch(confirmed);
  f.type("@download");
  f.type("plan.txt");
  f.forget();
  f.type("@disconnect");
  EXPECT_EQ(f.seen->lines, Lines{"Disconnected"});
  EXPECT_EQ(f.seen->phases, Lines{"notConnected"});
  EXPECT_FALSE(f.link->isConnected);
  EXPECT_TRUE(f.link->isAlive);
  EXPECT_FALSE(f.session->quitting());
  EXPECT_FALSE(f.session->gameLoggedIn());
  EXPECT_EQ(f.link->disconnects, 1);
  // Whatever the old connection still brings is not the session's any more.
  f.end(LinkEnd::lost);
  // The file requested before the disconnect shows nothing when it arrives.
  f.receive({fileMessage("plan.txt")});
  EXPECT_EQ(f.seen->lines, Lines{"Disconnected"});
  EXPECT_EQ(f.seen->phases, Lines{"notConnected"});

  // A second @disconnect finds nothing to end. The connect that follows takes a host with a port,
  // shows no "Already connected" notice, and logs on again.
  f.type("@disconnect");
  EXPECT_EQ(f.seen->lines.back(), "Not connected");
  // Another server, with no "@disconnect" hint now.
  f.type("@connect");
  f.type("elsewhere:9003");
  EXPECT_EQ(f.link->connectedTo, Lines{"elsewhere"});
  EXPECT_EQ(std::count(f.seen->lines.begin(), f.seen->lines.end(),
                       "Already connected: @disconnect ends this connection first"),
            0);
  expectSent(*f.link,
             {{3,
               {{"msg", "INFO_LOGON"},
                {"screen_name", "Bob"},
                {"logon_msg",
                 "\r\nBob has logged on using version 0.70 - Generic Windows (Console)\r\n"}}}},
             "logon after disconnect");
}

// How a connection can end under a game login and a pending prompt.
enum class Ending { lost, closedByServer, disconnected, newConnection };

// Ends a connection in one of four ways: a lost or closed link end, a typed @disconnect, or
// dropConnection followed by a connect to "other".
void endConnection(ClientFixture& f, Ending how) {
  switch (how) {
    case Ending::lost:
      f.end(LinkEnd::lost);
      break;
    case Ending::closedByServer:
      f.end(LinkEnd::closed);
      break;
    case Ending::disconnected:
      f.type("@disconnect");
      break;
    case Ending::newConnection:
      f.dropConnection();
      f.type("@connect");
      f.type("other");
      break;
  }
}

// For every ending, the game login confirmed by Clue LOGGED_IN is cleared and its refresh deadline
// removed. A tick 600000 later sends nothing, and the last phase reported is never "connected".
TEST(ConnectionEnd, TakesTheGameLoginAndItsRefreshWithIt) {
  for (const Ending how :
       {Ending::lost, Ending::closedByServer, Ending::disconnected, Ending::newConnection}) {
    ClientFixture f;
    message confirmed(-1, "server", "Login successful", msgInfo);
    confirmed.setValue("Clue", "LOGGED_IN");
    f.dispatch(confirmed);
    ASSERT_TRUE(f.session->gameLoggedIn());
    ASSERT_TRUE(f.deadline);
    endConnection(f, how);
    EXPECT_FALSE(f.session->gameLoggedIn()) << static_cast<int>(how);
    // No timer is left, and a late tick sends nothing.
    EXPECT_FALSE(f.deadline) << static_cast<int>(how);
    // This drops the logon sent by the newConnection ending, so only the late tick is checked.
    f.link->sent.clear();
    f.tick(f.now.steadyMs + 600000);
    EXPECT_TRUE(f.link->sent.empty()) << static_cast<int>(how);
    // The front ends clear the totals they show on any phase but connected.
    ASSERT_FALSE(f.seen->phases.empty());
    EXPECT_NE(f.seen->phases.back(), "connected");
  }
}

// When the link is lost or closed by the server, a download or game-login prompt opened on that
// connection is cancelled with a line naming the cause and counted once. The next typed line is
// then handled as a command, not as an answer.
TEST(ConnectionEnd, CancelsThePromptItOwnsAndTheNextLineIsACommand) {
  struct Case {
    Lines opening;  // typed to open the prompt
    std::string cancelled;
  };
  const Case kCases[] = {
      {{"@download"}, "Download cancelled: the connection ended"},
      {{"@kq7:login"}, "Game login cancelled: the connection ended"},
      {{"@kq7:login", "gamer"}, "Game login cancelled: the connection ended"},
  };
  for (const Ending how : {Ending::lost, Ending::closedByServer}) {
    for (const Case& c : kCases) {
      ClientFixture f;
      for (const std::string& line : c.opening) f.type(line);
      f.link->sent.clear();
      f.seen->lines.clear();
      endConnection(f, how);
      // The server's close records one extra line first; erasing it lets both endings compare
      // against the same two lines.
      if (how == Ending::closedByServer) f.seen->lines.erase(f.seen->lines.begin());  // Connected!
      EXPECT_EQ(f.seen->lines, (Lines{"Connection lost", c.cancelled})) << c.opening.back();
      EXPECT_EQ(f.seen->promptsCancelled, 1);
      // What the user types next is no answer: "@connect" asks for a server.
      f.type("@connect");
      EXPECT_EQ(f.seen->lines.back(), "hint:localhost") << c.opening.back();
      EXPECT_EQ(f.pending(), "ServerIP");
      EXPECT_TRUE(f.link->sent.empty());
    }
  }
}

// The server prompt is not cancelled by the loss of the connection it was opened on, so "again"
// becomes the host.
TEST(ConnectionEnd, LeavesAPromptNoConnectionOwns) {
  // The server prompt is for the next connection.
  ClientFixture f;
  f.type("@connect");
  endConnection(f, Ending::lost);
  EXPECT_EQ(f.seen->promptsCancelled, 0);
  f.type("again");
  EXPECT_EQ(f.link->connectedTo, Lines{"again"});

  // A prompt opened with no connection standing belongs to none that can end; its answer
  // says it was not sent.
  ClientFixture g;
  // The download prompt opened while unconnected takes "@connect" as its file name, and sending it
  // then fails.
  g.dropConnection();
  g.type("@download");
  g.type("@connect");
  // ("@connect" was its answer.)
  EXPECT_EQ(g.link->connectedTo, Lines{});
  EXPECT_EQ(g.seen->lines.back(), "Not connected: message not sent");

  // An answered prompt is no longer pending when the connection ends.
  ClientFixture h;
  // An answered prompt leaves nothing to cancel, so "Connection lost" is the last line.
  h.type("@download");
  h.type("plan.txt");
  endConnection(h, Ending::lost);
  EXPECT_EQ(h.seen->lines.back(), "Connection lost");
}

// On the edited path, an empty line or a cancel key cancels a download, login or server prompt,
// while the name prompt cannot be cancelled. With no prompt pending, "/" followed by a client
// command word, matched on the first word whatever its case, is refused with its @ spelling. "//"
// keeps a single "/", and any other slash line is chat. Examples: "/QUIT now" gives "@quit",
// "/userlist" gives "@UserList", and "/quitting" is chat. The user name in the expected login
// comes from how the fixture opens the password prompt.
TEST(ProcessEditedLine, CancelsPromptsAndKeepsSlashCommandsFromChat) {
  struct Case {
    std::string pending;
    std::optional<std::string> line;  // nullopt: Esc or Ctrl+C
    Lines shown;
    std::vector<Sent> sent;
    std::string pendingAfter;
  };
  const std::vector<Case> kCases = {
      {"FileName", "", {"Download cancelled"}, {}, ""},
      {"FileName", std::nullopt, {"Download cancelled"}, {}, ""},
      {"KQ7_username", "", {"Game login cancelled"}, {}, ""},
      {"KQ7_password", std::nullopt, {"Game login cancelled"}, {}, ""},
      {"ServerIP", "", {"Connect cancelled"}, {}, ""},
      {"ServerIP", std::nullopt, {"Connect cancelled"}, {}, ""},
      // An answer that looks like anything is still an answer.
      {"FileName", "/quit", {}, {{1, {{"msg", "DOWNLOAD_FILE"}, {"file_name", "/quit"}}}}, ""},
      {"KQ7_password",
       "//pw",
       {},
       {{1, {{"msg", "KQ7_LOGIN"}, {"username", "hero"}, {"password", "//pw"}}}},
       ""},
      // The screen name cannot be cancelled; empty is Guest as ever.
      {"UserName", std::nullopt, {}, {}, "UserName"},
      // "/" and a command word of the client.
      {"", "/quit", {"Commands start with @ here: @quit"}, {}, ""},
      {"", "/QUIT now", {"Commands start with @ here: @quit"}, {}, ""},
      {"", "/help", {"Commands start with @ here: @help"}, {}, ""},
      {"", "/connect 10.0.0.1", {"Commands start with @ here: @connect"}, {}, ""},
      {"", "/kq7:login", {"Commands start with @ here: @kq7:login"}, {}, ""},
      {"", "/userlist", {"Commands start with @ here: @UserList"}, {}, ""},
      // Anything else is chat; "//" keeps one "/".
      {"", "//quit", {}, {{2, {{"msg", "/quit"}}}}, ""},
      {"", "//", {}, {{2, {{"msg", "/"}}}}, ""},
      {"", "/join #games", {}, {{2, {{"msg", "/join #games"}}}}, ""},
      {"", "/quitting", {}, {{2, {{"msg", "/quitting"}}}}, ""},
      {"", "/", {}, {{2, {{"msg", "/"}}}}, ""},
      {"", " /quit", {}, {{2, {{"msg", " /quit"}}}}, ""},
      {"", std::nullopt, {}, {}, ""},
      {"", "", {}, {}, ""},
  };
  for (const Case& c : kCases) {
    ClientFixture f;
    f.ask(c.pending);
    const std::string what = c.pending + " / " + c.line.value_or("(cancel key)");
    f.edit(c.line);
    EXPECT_EQ(f.seen->lines, c.shown) << what;
    expectSent(*f.link, c.sent, what);
    EXPECT_EQ(f.pending(), c.pendingAfter) << what;
    // No edited line, whatever it holds, starts a connect or ends the session.
    EXPECT_TRUE(f.link->connectedTo.empty()) << what;
    EXPECT_FALSE(f.session->quitting()) << what;
  }
  // An empty name given through the edited path becomes Guest, just as it does for typed lines.
  ClientFixture g;
  g.ask("UserName");
  g.edit("");
  EXPECT_EQ(g.session->screenName(), "Guest");
}

// A prompt cancelled by a connection's end is reported once. The following "/quit" is handled as a
// slash line, not as an answer, and the cancel key then finds nothing left and shows nothing.
TEST(ProcessEditedLine, APromptTheConnectionsEndCancelledIsSaidOnce) {
  ClientFixture f;
  f.type("@download");
  endConnection(f, Ending::lost);
  // The next line is no answer, and a cancel key finds nothing left to cancel.
  f.edit("/quit");
  EXPECT_TRUE(f.pending().empty());
  f.edit(std::nullopt);
  EXPECT_EQ(f.seen->lines,
            (Lines{"File Name: ", "Connection lost", "Download cancelled: the connection ended",
                   "Commands start with @ here: @quit"}));
}

// A connect takes a while on the network worker; what is typed meanwhile keeps its order
// and means what it would have meant after the outcome.
TEST(Connecting, LinesTypedMeanwhileWaitForTheOutcome) {
  // With holdConnects the connect stays outstanding, and chat, a command and a prompt answer are
  // held in typed order. On success, the logon goes out first and then the held lines in sequence,
  // and only "File Name: " is shown. On failure, the error comes first and each held line is
  // replayed with no connection, giving not-sent, "File Name: " and not-sent.
  for (const bool succeeds : {true, false}) {
    ClientFixture f;
    f.dropConnection();
    f.link->holdConnects = true;
    f.type("@connect");
    f.type("localhost");
    f.edit("hello");
    f.type("@download");
    f.type("plan.txt");
    EXPECT_EQ(f.seen->lines.back(), "Attempting Connection to localhost");
    EXPECT_TRUE(f.link->sent.empty());
    f.forget();
    if (succeeds) {
      f.link->isConnected = true;
      f.apply(f.session->connectSucceeded(f.now));
      EXPECT_EQ(f.seen->lines, Lines{"File Name: "});
      expectSent(*f.link,
                 {{3,
                   {{"msg", "INFO_LOGON"},
                    {"screen_name", "Bob"},
                    {"logon_msg",
                     "\r\nBob has logged on using version 0.70 - Generic Windows (Console)\r\n"}}},
                  {2, {{"msg", "hello"}}},
                  {1, {{"msg", "DOWNLOAD_FILE"}, {"file_name", "plan.txt"}}}},
                 "after the connect");
    } else {
      f.apply(f.session->connectFailed("Unable to connect socket", f.now));
      EXPECT_EQ(f.seen->lines,
                (Lines{"Error: Unable to connect socket", "Not connected: message not sent",
                       "File Name: ", "Not connected: message not sent"}));
      EXPECT_EQ(f.seen->phases, Lines{"notConnected"});
      EXPECT_TRUE(f.link->sent.empty());
    }
    EXPECT_TRUE(f.pending().empty());
  }
}

// Exactly kHeldLines lines are held while connecting. The loop types one more (i runs from 0 to
// kHeldLines), and only that extra line is refused with an error. On success, the sent count is
// the logon plus kHeldLines.
TEST(Connecting, HoldsABoundedNumberOfLines) {
  ClientFixture f;
  f.dropConnection();
  f.link->holdConnects = true;
  f.type("@connect");
  f.type("localhost");
  f.forget();
  for (std::size_t i = 0; i <= Session::kHeldLines; ++i) f.type("line " + std::to_string(i));
  EXPECT_EQ(f.seen->lines, Lines{"Error: the line was not taken while connecting"});
  f.link->isConnected = true;
  f.apply(f.session->connectSucceeded(f.now));
  // The logon and every line held.
  EXPECT_EQ(f.link->sent.size(), Session::kHeldLines + 1);
}

// On the typed path, unlike the edited one, an empty answer is sent as an empty file name and
// "/quit" is plain chat.
TEST(ProcessInput, ThePlainConsoleSendsEmptyAnswersAndSlashLines) {
  ClientFixture f;
  f.type("@download");
  f.type("");
  f.type("/quit");
  expectSent(*f.link, {{1, {{"msg", "DOWNLOAD_FILE"}, {"file_name", ""}}}, {2, {{"msg", "/quit"}}}},
             "plain");
}

}  // namespace
