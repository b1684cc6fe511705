/*
 * Tests processInput, processEditedLine, pollNetwork and dispatchMessage from core/comtcp, and
 * refreshDue from core/refresh, by calling them directly on the fixture's shared state. Each test
 * reaches its situation by setting fields of f.state and of the FakeLink (isConnected, queued read
 * results, connectFailure) by hand, then checks the lines shown, the messages sent, the pending
 * prompt name and the phases. processInput throws std::runtime_error for a bad port or a failed
 * connect, and those tests catch it. sentBy and expectSent check and strip each message's stamps,
 * then compare type and pairs in send order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "client_fakes.h"
#include "core/comtcp.h"
#include "core/refresh.h"

namespace {

using Lines = std::vector<std::string>;
using Pairs = std::map<std::string, std::string>;

// One sent message reduced to what the tables compare. Commands appear as type 1, chat as type 2
// and the logon as type 3.
struct Sent {
  int type;
  Pairs pairs;  // without the two stamps
};

// Decodes every sent message in order, with soft checks: sender Bob, time -1, version 0.70, and a
// 29-character time stamp ending in " UTC". It then removes both stamps, since the time changes
// with the clock.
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
    // Copying into a std::map orders the pairs by key, so the comparison ignores the order in
    // which the message holds them.
    Pairs pairs(m.values.begin(), m.values.end());
    pairs.erase("_msgTime");
    pairs.erase("_msgVersion");
    out.push_back({m.type, pairs});
  }
  return out;
}

// ASSERT_EQ returns from this helper on a count mismatch, so the loop never indexes past the
// shorter vector; `what` names the case in every failure.
void expectSent(const FakeLink& link, const std::vector<Sent>& expected, const std::string& what) {
  const std::vector<Sent> actual = sentBy(link);
  ASSERT_EQ(actual.size(), expected.size()) << what;
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_EQ(actual[i].type, expected[i].type) << what;
    EXPECT_EQ(actual[i].pairs, expected[i].pairs) << what;
  }
}

// The name prompt is set directly on pendingInput. The typed line becomes the name verbatim, with
// Guest for an empty line; the welcome block is shown, the prompt is cleared and nothing is sent.
TEST(ProcessInput, TheFirstLineIsTheScreenName) {
  struct Case {
    std::string typed;
    std::string name;
  };
  const Case kCases[] = {{"alice", "alice"}, {"", "Guest"}, {"@quit", "@quit"}, {"%s %n", "%s %n"}};
  for (const Case& c : kCases) {
    ClientFixture f;
    f.state.pendingInput = "UserName";
    processInput(f.state, c.typed, true);
    EXPECT_EQ(f.state.screenName.get(), c.name);
    EXPECT_EQ(f.seen->lines,
              (Lines{"\r\nWelcome, " + c.name, "\r\n[General Commands] @connect, @info, @quit",
                     "[KQ7 Commands] @kq7:top5, @kq7:login\r\n", "hint:@connect"}));
    EXPECT_TRUE(f.state.pendingInput.empty());
    EXPECT_FALSE(f.state.quitRequested);
    EXPECT_TRUE(f.link->sent.empty());
  }
}

// A '|' refuses the name: the prompt stays pending and the fixture's earlier name Bob is kept.
TEST(ProcessInput, AScreenNameWithABarIsRefusedAndAskedAgain) {
  ClientFixture f;
  f.state.pendingInput = "UserName";
  processInput(f.state, "a|b", true);
  EXPECT_EQ(f.seen->lines, Lines{"A screen name cannot contain '|'"});
  EXPECT_EQ(f.state.pendingInput, "UserName");
  EXPECT_EQ(f.state.screenName.get(), "Bob");
}

TEST(ProcessInput, CommandsShowTheirTextsAndSendTheirRequests) {
  struct Case {
    std::string line;
    Lines shown;
    std::vector<Sent> sent;
    std::string pending;
  };
  // Each case runs on a fresh, connected state with no prompt pending. Matching is case-sensitive
  // and covers the whole line: "@QUIT" sends msg "QUIT" as type 1, " @quit" is type-2 chat, a bare
  // "@" sends an empty msg, and an empty line sends nothing.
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
    processInput(f.state, c.line, true);
    EXPECT_EQ(f.seen->lines, c.shown) << c.line;
    expectSent(*f.link, c.sent, c.line);
    EXPECT_EQ(f.state.pendingInput, c.pending) << c.line;
    // None of these lines sets quitRequested.
    EXPECT_FALSE(f.state.quitRequested) << c.line;
  }
}

// A pending prompt takes the next line before any command is matched, so "@quit" becomes a file
// name, and a password holding '|' and '@' goes out unchanged.
TEST(ProcessInput, PromptsTakeTheNextTypedLineWhateverItLooksLike) {
  ClientFixture f;
  processInput(f.state, "@download", true);
  processInput(f.state, "@quit", true);
  expectSent(*f.link, {{1, {{"msg", "DOWNLOAD_FILE"}, {"file_name", "@quit"}}}}, "download");
  EXPECT_FALSE(f.state.quitRequested);

  ClientFixture g;
  processInput(g.state, "@kq7:login", true);
  processInput(g.state, "gamer", true);
  EXPECT_EQ(g.state.pendingInput, "KQ7_password");
  processInput(g.state, "s3cret|@", true);
  EXPECT_EQ(g.seen->lines, (Lines{"username: ", "password:"}));
  expectSent(*g.link,
             {{1, {{"msg", "KQ7_LOGIN"}, {"username", "gamer"}, {"password", "s3cret|@"}}}},
             "login");
  EXPECT_TRUE(g.state.pendingInput.empty());
}

TEST(ProcessInput, TheRefreshLineKeepsAPendingPrompt) {
  ClientFixture f;
  f.state.debugMode = true;
  processInput(f.state, "@kq7:login", true);
  processInput(f.state, "gamer", true);
  // The refresh line is fed with false as the last argument, unlike typed lines. It sends
  // KQ7_SEND_USER_INFO, is echoed as a [sys] line in debug mode, and leaves the password prompt
  // pending.
  processInput(f.state, "@kq7:RefreshResources", false);
  EXPECT_EQ(f.state.pendingInput, "KQ7_password");
  processInput(f.state, "pw", true);
  expectSent(*f.link,
             {{1, {{"msg", "KQ7_SEND_USER_INFO"}}},
              {1, {{"msg", "KQ7_LOGIN"}, {"username", "gamer"}, {"password", "pw"}}}},
             "refresh during the password prompt");
  EXPECT_EQ(f.seen->lines, (Lines{"username: ", "password:", "[sys] kq7:RefreshResources"}));
}

TEST(ProcessInput, DebugModeToggles) {
  ClientFixture f;
  processInput(f.state, "@debug_mode", true);
  EXPECT_TRUE(f.state.debugMode);
  processInput(f.state, "@debug_mode", true);
  EXPECT_FALSE(f.state.debugMode);
  EXPECT_EQ(f.seen->lines, (Lines{"(Debug Mode ON)", "(Debug Mode OFF)"}));
}

// The stored list is set directly; @UserList prints it in order, including the empty entry and "No
// Data".
TEST(ProcessInput, UsersListsTheNewestListAsStored) {
  ClientFixture f;
  f.state.userList.set({"amy", "", "No Data"});
  processInput(f.state, "@UserList", true);
  EXPECT_EQ(f.seen->lines,
            (Lines{"\r\nKQ7Com User List", "---------------------------", "amy", "", "No Data"}));
}

// @quit and @exit close the link, set quitRequested and wake the network worker at least once. The
// flag is then reset by hand so that later lines are still processed. With the socket closed, each
// line, even an empty one, shows "Connection Invalid\n" and nothing is sent.
TEST(ProcessInput, QuitClosesTheLinkAndEndsTheWorkers) {
  for (const char* line : {"@quit", "@exit"}) {
    ClientFixture f;
    processInput(f.state, line, true);
    EXPECT_FALSE(f.link->isAlive);
    EXPECT_EQ(f.seen->lines, Lines{"Connection Closed"});
    EXPECT_TRUE(f.state.quitRequested);
    // The network worker, which may wait without a time limit, is woken to see the flag.
    EXPECT_GE(f.link->wakes, 1);
    // With the socket closed, nothing goes out any more.
    f.state.quitRequested = false;
    processInput(f.state, "", true);
    processInput(f.state, "hi", true);
    EXPECT_EQ(f.seen->lines,
              (Lines{"Connection Closed", "Connection Invalid\n", "Connection Invalid\n"}));
    EXPECT_TRUE(f.link->sent.empty());
  }
}

// With isConnected false, chat and @info are not sent. @info shows "Querying Server" before its
// not-sent notice.
TEST(ProcessInput, ALineWithoutAConnectionSaysItWasNotSent) {
  ClientFixture f;
  f.link->isConnected = false;
  processInput(f.state, "hello?", true);
  processInput(f.state, "@info", true);
  EXPECT_EQ(f.seen->lines, (Lines{"Not connected: message not sent", "Querying Server",
                                  "Not connected: message not sent"}));
}

// The empty host answer is used as it is, not replaced by the hint, and the type-3 logon carries
// the screen name and a logon text with the version and the front end.
TEST(ProcessInput, ConnectingLogsOnWithTheNameAndTheFrontEnd) {
  ClientFixture f;
  f.link->isConnected = false;
  processInput(f.state, "@connect", true);
  processInput(f.state, "", true);  // an empty host stays empty
  EXPECT_EQ(f.link->connectedTo, Lines{""});
  EXPECT_EQ(f.seen->lines.back(), "Attempting Connection to ");
  expectSent(*f.link,
             {{3,
               {{"msg", "INFO_LOGON"},
                {"screen_name", "Bob"},
                {"logon_msg",
                 "\r\nBob has logged on using version 0.70 - Generic Windows (Console)\r\n"}}}},
             "logon");
  EXPECT_TRUE(f.state.pendingInput.empty());
}

// No port means 9002, and brackets around an IPv6 address are removed for the connect but kept in
// the phase text. Example: "[::1]:65535" connects to "::1" on port 65535, and the phase reads
// "connecting [::1]:65535".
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
    f.link->isConnected = false;
    processInput(f.state, "@connect", true);
    processInput(f.state, c.typed, true);
    EXPECT_EQ(f.link->connectedTo, Lines{c.host}) << c.typed;
    EXPECT_EQ(f.link->connectedPorts, std::vector<std::uint16_t>{c.port}) << c.typed;
    EXPECT_EQ(f.seen->lines.back(), "Attempting Connection to " + c.typed);
    EXPECT_EQ(f.link->sent.size(), 1u) << c.typed;
    EXPECT_EQ(f.seen->phases, Lines{"connecting " + c.server}) << c.typed;
  }
}

// A port of 0, a port above 65535, an empty port or a non-numeric port throws std::runtime_error
// with text starting "Invalid port '". Nothing is shown, connected or sent, and the prompt is
// already cleared when the exception leaves. ADD_FAILURE reports any case that was accepted.
TEST(ProcessInput, ABadPortIsRefusedBeforeAnythingIsTried) {
  for (const std::string typed : {"localhost:0", "localhost:65536", "localhost:", "[::1]:x"}) {
    ClientFixture f;
    f.link->isConnected = false;
    processInput(f.state, "@connect", true);
    const std::size_t shownBefore = f.seen->lines.size();
    try {
      processInput(f.state, typed, true);
      ADD_FAILURE() << typed << " was taken";
    } catch (const std::runtime_error& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("Invalid port '")) << e.what();
    }
    EXPECT_EQ(f.seen->lines.size(), shownBefore) << typed;
    EXPECT_TRUE(f.link->connectedTo.empty()) << typed;
    EXPECT_TRUE(f.link->sent.empty()) << typed;
    EXPECT_TRUE(f.state.pendingInput.empty()) << typed;
  }
}

// The exception carries the link's failure text exactly. The prompt is cleared, no logon is sent,
// and the phases go to connecting and then back to notConnected.
TEST(ProcessInput, AFailedConnectRaisesAndLeavesNoPromptPending) {
  ClientFixture f;
  f.link->isConnected = false;
  f.link->connectFailure = "Unable to resolve host 'nowhere.invalid'";
  processInput(f.state, "@connect", true);
  try {
    processInput(f.state, "nowhere.invalid", true);
    ADD_FAILURE() << "nothing raised";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Unable to resolve host 'nowhere.invalid'");
  }
  EXPECT_TRUE(f.state.pendingInput.empty());
  EXPECT_TRUE(f.link->sent.empty());
  EXPECT_EQ(f.seen->phases, (Lines{"connecting nowhere.invalid:9002", "notConnected"}));
}

// While connected, a failed connect elsewhere throws but reports no phase; only the later @quit
// reports notConnected.
TEST(ProcessInput, AConnectWhileConnectedLeavesTheConnectionsPhaseAlone) {
  ClientFixture f;
  f.link->connectFailure = "Unable to connect socket";
  processInput(f.state, "@connect", true);
  EXPECT_THROW(processInput(f.state, "elsewhere", true), std::runtime_error);
  EXPECT_TRUE(f.seen->phases.empty());
  processInput(f.state, "@quit", true);
  EXPECT_EQ(f.seen->phases, Lines{"notConnected"});
}

// With no connection there is no "Already connected" notice, only the question and its hint.
TEST(ProcessInput, ConnectWithoutAConnectionAsksForTheServerOnly) {
  ClientFixture f;
  f.link->isConnected = false;
  processInput(f.state, "@connect", true);
  EXPECT_EQ(f.seen->lines, (Lines{"Type the IP address of the server: ", "hint:localhost"}));
}

// The link's connected flag is set per case and the key help is set directly on state, so @help
// shows it last. Only the connected case sends "help".
TEST(ProcessInput, HelpShowsTheClientsCommandsAndKeysThenAsksTheServer) {
  for (const bool connected : {true, false}) {
    ClientFixture f;
    f.link->isConnected = connected;
    f.state.keyHelp = {"Keys: one", "  two"};
    processInput(f.state, "@help", true);
    ASSERT_GT(f.seen->lines.size(), 4u);
    EXPECT_EQ(f.seen->lines.front(), "Commands of this client:");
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
    EXPECT_EQ(std::count(f.seen->kinds.begin(), f.seen->kinds.end(), "error"), 0);
  }
}

// The game login and a requested file are set by hand. @disconnect clears both, so
// take("plan.txt") finds nothing, and the link stays alive.
TEST(ProcessInput, DisconnectEndsTheConnectionAndTheClientGoesOn) {
  ClientFixture f;
  f.state.gameLoggedIn = true;
  f.state.requestedFiles.add("plan.txt");
  processInput(f.state, "@disconnect", true);
  EXPECT_EQ(f.seen->lines, Lines{"Disconnected"});
  EXPECT_EQ(f.seen->phases, Lines{"notConnected"});
  EXPECT_FALSE(f.link->isConnected);
  EXPECT_TRUE(f.link->isAlive);
  EXPECT_FALSE(f.state.quitRequested);
  EXPECT_FALSE(f.state.gameLoggedIn);
  EXPECT_FALSE(f.state.requestedFiles.take("plan.txt"));
  // The network worker forgets the connection without calling it lost.
  pollNetwork(f.state);
  EXPECT_EQ(f.seen->lines, Lines{"Disconnected"});
  EXPECT_EQ(f.seen->phases, Lines{"notConnected"});

  // A second @disconnect finds nothing to end. The connect that follows takes a host with a port,
  // shows no "Already connected" notice and sends a new logon.
  processInput(f.state, "@disconnect", true);
  EXPECT_EQ(f.seen->lines.back(), "Not connected");
  // Another server, with no "@disconnect" hint now.
  processInput(f.state, "@connect", true);
  processInput(f.state, "elsewhere:9003", true);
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

// The lost and closed endings queue one read result on the fake link and poll once, so the worker
// handles it. The disconnected ending also polls, so the worker's handling is part of it. The
// newConnection ending clears isConnected without any read result, then connects to "other".
void endConnection(ClientFixture& f, Ending how) {
  switch (how) {
    case Ending::lost:
      f.link->results.push_back({ReadResult::Kind::lost, 0});
      pollNetwork(f.state);
      break;
    case Ending::closedByServer:
      f.link->results.push_back({ReadResult::Kind::closed, 0});
      pollNetwork(f.state);
      break;
    case Ending::disconnected:
      processInput(f.state, "@disconnect", true);
      pollNetwork(f.state);
      break;
    case Ending::newConnection:
      // Dropped without the receive side noticing, then connected again.
      f.link->isConnected = false;
      processInput(f.state, "@connect", true);
      processInput(f.state, "other", true);
      break;
  }
}

// A login confirmed with Clue LOGGED_IN through dispatchMessage is cleared by every ending.
// refreshDue is then asked with the cleared flag, a last refresh at 0 and a clock at 600000 ms,
// and must answer no. The last phase is never "connected".
TEST(ConnectionEnd, TakesTheGameLoginAndItsRefreshWithIt) {
  for (const Ending how :
       {Ending::lost, Ending::closedByServer, Ending::disconnected, Ending::newConnection}) {
    ClientFixture f;
    message confirmed(-1, "server", "Login successful", msgInfo);
    confirmed.setValue("Clue", "LOGGED_IN");
    dispatchMessage(f.state, confirmed);
    ASSERT_TRUE(f.state.gameLoggedIn);
    std::int64_t lastRefresh = 0;
    const auto tenMinutesOn = [] { return std::int64_t{600000}; };
    endConnection(f, how);
    EXPECT_FALSE(f.state.gameLoggedIn) << static_cast<int>(how);
    EXPECT_FALSE(refreshDue(f.state.gameLoggedIn, lastRefresh, tenMinutesOn))
        << static_cast<int>(how);
    // The front ends clear the totals they show on any phase but connected.
    ASSERT_FALSE(f.seen->phases.empty());
    EXPECT_NE(f.seen->phases.back(), "connected");
  }
}

// A lost or closed connection, seen through pollNetwork, cancels a download or login prompt with a
// line naming the cause and counts it once. The next typed line is handled as a command.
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
      for (const std::string& line : c.opening) processInput(f.state, line, true);
      f.link->sent.clear();
      f.seen->lines.clear();
      endConnection(f, how);
      // A server close records one extra line first; erasing it lets both endings share the
      // expected lines.
      if (how == Ending::closedByServer) f.seen->lines.erase(f.seen->lines.begin());  // Connected!
      EXPECT_EQ(f.seen->lines, (Lines{"Connection lost", c.cancelled})) << c.opening.back();
      EXPECT_EQ(f.seen->promptsCancelled, 1);
      // What the user types next is no answer: "@connect" asks for a server.
      processInput(f.state, "@connect", true);
      EXPECT_EQ(f.seen->lines.back(), "hint:localhost") << c.opening.back();
      EXPECT_EQ(f.state.pendingInput, "ServerIP");
      EXPECT_TRUE(f.link->sent.empty());
    }
  }
}

// The server prompt outlives the loss of the connection, and "again" becomes the host.
TEST(ConnectionEnd, LeavesAPromptNoConnectionOwns) {
  // The server prompt is for the next connection.
  ClientFixture f;
  processInput(f.state, "@connect", true);
  endConnection(f, Ending::lost);
  EXPECT_EQ(f.seen->promptsCancelled, 0);
  processInput(f.state, "again", true);
  EXPECT_EQ(f.link->connectedTo, Lines{"again"});

  // A prompt opened with no connection standing belongs to none that can end; its answer
  // says it was not sent.
  ClientFixture g;
  // A download prompt opened while the link was not connected is left pending when a later
  // connection is lost, and nothing is counted as cancelled.
  g.link->isConnected = false;
  processInput(g.state, "@download", true);
  g.link->isConnected = true;
  endConnection(g, Ending::lost);
  EXPECT_EQ(g.seen->promptsCancelled, 0);
  EXPECT_EQ(g.state.pendingInput, "FileName");

  // An answered prompt is no longer pending when the connection ends.
  ClientFixture h;
  // An answered prompt leaves nothing to cancel, so "Connection lost" is the last line.
  processInput(h.state, "@download", true);
  processInput(h.state, "plan.txt", true);
  endConnection(h, Ending::lost);
  EXPECT_EQ(h.seen->lines.back(), "Connection lost");
}

TEST(ProcessEditedLine, CancelsPromptsAndKeepsSlashCommandsFromChat) {
  struct Case {
    std::string pending;
    std::optional<std::string> line;  // nullopt: Esc or Ctrl+C
    Lines shown;
    std::vector<Sent> sent;
    std::string pendingAfter;
  };
  // An empty line or a cancel key cancels the download, login and server prompts but not the name
  // prompt. With no prompt pending, "/" followed by a client command word, matched on the first
  // word whatever its case, is refused with its @ spelling. "//" keeps a single "/", and other
  // slash lines are chat. The password case carries an empty username because pendingInput is set
  // directly, without a typed user name.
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
       {{1, {{"msg", "KQ7_LOGIN"}, {"username", ""}, {"password", "//pw"}}}},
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
    f.state.pendingInput = c.pending;
    const std::string what = c.pending + " / " + c.line.value_or("(cancel key)");
    processEditedLine(f.state, c.line);
    EXPECT_EQ(f.seen->lines, c.shown) << what;
    expectSent(*f.link, c.sent, what);
    EXPECT_EQ(f.state.pendingInput, c.pendingAfter) << what;
    // No edited line starts a connect or sets quitRequested.
    EXPECT_TRUE(f.link->connectedTo.empty()) << what;
    EXPECT_FALSE(f.state.quitRequested) << what;
  }
  // An empty name given on the edited path becomes Guest.
  ClientFixture g;
  g.state.pendingInput = "UserName";
  processEditedLine(g.state, "");
  EXPECT_EQ(g.state.screenName.get(), "Guest");
}

// The prompt cancelled by the connection's end is reported once. The following "/quit" is handled
// as a slash line, not an answer, and the cancel key then shows nothing.
TEST(ProcessEditedLine, APromptTheConnectionsEndCancelledIsSaidOnce) {
  ClientFixture f;
  processInput(f.state, "@download", true);
  endConnection(f, Ending::lost);
  // The next line is no answer, and a cancel key finds nothing left to cancel.
  processEditedLine(f.state, "/quit");
  EXPECT_TRUE(f.state.pendingInput.empty());
  processEditedLine(f.state, std::nullopt);
  EXPECT_EQ(f.seen->lines,
            (Lines{"File Name: ", "Connection lost", "Download cancelled: the connection ended",
                   "Commands start with @ here: @quit"}));
}

// On the plain path, with true as the last argument, an empty answer is sent as an empty file name
// and "/quit" is chat.
TEST(ProcessInput, ThePlainConsoleSendsEmptyAnswersAndSlashLines) {
  ClientFixture f;
  processInput(f.state, "@download", true);
  processInput(f.state, "", true);
  processInput(f.state, "/quit", true);
  expectSent(*f.link, {{1, {{"msg", "DOWNLOAD_FILE"}, {"file_name", ""}}}, {2, {{"msg", "/quit"}}}},
             "plain");
}

}  // namespace
