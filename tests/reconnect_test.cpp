// The link on a fake clock: reconnecting after a loss, the game login restored, and a
// server that stopped answering.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "session_fixture.h"
#include "wire/message.h"

namespace {

// Builds an incoming message from the server with the given type and text. A non-empty clue goes
// into its "Clue" value, such as LOGIN_LOCKED, FLOOD or NAME_TAKEN, which the session acts on.
message fromServer(msgType type, const std::string& text, const std::string& clue = "",
                   const std::string& from = "server") {
  message m(-1, from, text, type);
  if (!clue.empty()) m.setValue("Clue", clue);
  return m;
}

// shows needs a whole line equal to text; anyLineHolds accepts text as part of any line.
bool shows(const Recorded& seen, const std::string& text) {
  return std::find(seen.lines.begin(), seen.lines.end(), text) != seen.lines.end();
}

bool anyLineHolds(const Recorded& seen, const std::string& part) {
  return std::any_of(seen.lines.begin(), seen.lines.end(),
                     [&](const std::string& line) { return line.find(part) != std::string::npos; });
}

// The message kinds ("INFO_LOGON", "KQ7_LOGIN", chat text) sent since the last forget().
std::vector<std::string> sentKinds(const FakeLink& link) {
  std::vector<std::string> kinds;
  for (const message& m : link.sentMessages()) kinds.push_back(m.getValue("msg"));
  return kinds;
}

// A session connected to localhost as Bob, with reconnect on and a spread of `random`.
struct Link {
  // The function given to setReconnect returns random on every call, so a test fixes where each
  // wait falls within the spread.
  explicit Link(double spread = 0.5) : random(spread) {
    f.session->setReconnect(true, [this] { return random; });
  }
  // Milliseconds from the fake clock to the planned deadline. It is negative when nothing is
  // planned.
  std::int64_t wait() const { return f.deadline.value_or(-1) - f.now.steadyMs; }
  // The time passes to the planned try.
  void toTry() { f.tick(*f.deadline); }

  double random;
  ClientFixture f;
};

TEST(Reconnect, TriesDoubleUpToFiveMinutesWithinTheSpread) {
  // Base waits in seconds: they double from 2 and stop at 300, which is five minutes.
  const int base[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300};
  for (const double random : {0.0, 0.5, 0.9999}) {
    Link link(random);
    ClientFixture& f = link.f;
    f.fakeLink.connectFailure = "Unable to connect socket";
    f.end(LinkEnd::lost);
    EXPECT_EQ(f.seen->phases, (std::vector<std::string>{"lost", "reconnecting localhost:9002"}));
    for (int i = 0; i < 10; ++i) {
      // Each wait is base × (0.8 + 0.4 × random), a spread of ±20 %. For try 3, random 0.5 gives 8
      // s × 1.0 = 8000 ms, and 0.9999 gives about 9600 ms.
      const double expected = base[i] * 1000.0 * (0.8 + 0.4 * random);
      EXPECT_NEAR(static_cast<double>(link.wait()), expected, 1.0) << "try " << i + 1;
      EXPECT_TRUE(anyLineHolds(*f.seen, "s (try " + std::to_string(i + 1) + ")")) << i + 1;
      // forget clears what was seen and connected, so after each try connectedTo holds only that
      // try's host.
      f.forget();
      link.toTry();
      EXPECT_EQ(f.fakeLink.connectedTo, std::vector<std::string>{"localhost"});
      EXPECT_EQ(f.fakeLink.connectedPorts, std::vector<std::uint16_t>{9002});
      EXPECT_TRUE(shows(*f.seen, "Error: Unable to connect socket"));
    }
  }
  // The line a person reads, with the middle of the spread.
  Link link;
  link.f.fakeLink.connectFailure = "Unable to connect socket";
  link.f.end(LinkEnd::lost);
  // At the middle of the spread the factor is 1.0, so the line shows the base wait: 2 s for try 1,
  // and 8 s after two more tries.
  EXPECT_TRUE(shows(*link.f.seen, "Reconnecting to localhost:9002 in 2 s (try 1)"));
  link.toTry();
  link.toTry();
  EXPECT_TRUE(shows(*link.f.seen, "Reconnecting to localhost:9002 in 8 s (try 3)"));
}

TEST(Reconnect, DisconnectCancelsAWaitingOrRunningTry) {
  Link link;
  ClientFixture& f = link.f;
  f.end(LinkEnd::lost);
  f.forget();
  f.type("@disconnect");
  EXPECT_TRUE(shows(*f.seen, "Reconnect cancelled"));
  EXPECT_EQ(f.seen->phases, std::vector<std::string>{"notConnected"});
  EXPECT_EQ(f.deadline, std::nullopt);
  // An hour of fake time later, the cancelled try still has not connected.
  f.tick(f.now.steadyMs + 3'600'000);
  EXPECT_TRUE(f.fakeLink.connectedTo.empty());

  // Cancelled while the try runs: the connection it made is closed unused.
  Link running;
  ClientFixture& g = running.f;
  // holdConnects leaves a try's connect pending until the test calls connectSucceeded itself.
  g.fakeLink.holdConnects = true;
  g.end(LinkEnd::lost);
  running.toTry();
  g.forget();
  g.type("@disconnect");
  EXPECT_TRUE(shows(*g.seen, "Reconnect cancelled"));
  // The success that arrives after the cancel is answered with one disconnect and no logon
  // message.
  g.apply(g.session->connectSucceeded(g.now));
  EXPECT_EQ(g.fakeLink.disconnects, 1);
  EXPECT_TRUE(g.fakeLink.sent.empty());
  EXPECT_FALSE(g.session->connected());
}

TEST(Reconnect, ConnectTriesAtOnceWhileWaiting) {
  Link link;
  ClientFixture& f = link.f;
  f.end(LinkEnd::lost);
  f.forget();
  f.type("@connect");
  // @connect while a try waits connects at once to the same host, with no host prompt and the
  // waiting try dropped.
  EXPECT_EQ(f.fakeLink.connectedTo, std::vector<std::string>{"localhost"});
  EXPECT_EQ(f.session->prompt(), PromptKind::none);
  EXPECT_TRUE(f.session->connected());
  EXPECT_EQ(sentKinds(f.fakeLink), std::vector<std::string>{"INFO_LOGON"});
  EXPECT_EQ(f.deadline, std::nullopt);  // nothing planned any more
}

TEST(Reconnect, NoTryAfterACloseTheUserOrTheServerExplained) {
  struct Case {
    const char* what;
    std::vector<message> before;
    LinkEnd how;
    bool tries;
  };
  // A clean close after LOGIN_LOCKED or FLOOD is not retried. A lost link after FLOOD still is, so
  // the server's clue counts only when it closed the link itself.
  const std::vector<Case> cases = {
      {"a plain close", {}, LinkEnd::closed, true},
      {"a broken link", {}, LinkEnd::lost, true},
      {"a failed send", {}, LinkEnd::sendFailed, true},
      {"locked game login",
       {fromServer(msgInfo, "Too many failed logins", "LOGIN_LOCKED")},
       LinkEnd::closed,
       false},
      {"flood", {fromServer(msgInfo, "Slow down", "FLOOD")}, LinkEnd::closed, false},
      {"flood, then the link broke",
       {fromServer(msgInfo, "Slow down", "FLOOD")},
       LinkEnd::lost,
       true},
  };
  for (const Case& c : cases) {
    Link link;
    for (const message& m : c.before) link.f.dispatch(m);
    link.f.end(c.how);
    EXPECT_EQ(anyLineHolds(*link.f.seen, "Reconnecting to"), c.tries) << c.what;
    EXPECT_EQ(link.f.deadline.has_value(), c.tries) << c.what;
  }
  // Ended by the user, or a name the server refused for good: the session closed it.
  for (const std::string ending : {"@disconnect", "@quit", "refused"}) {
    Link link;
    if (ending == "refused") {
      // Three NAME_REFUSED replies are what make logonRefused true in this test.
      for (int i = 0; i < 3; ++i) {
        link.f.dispatch(fromServer(msgInfo, "Logon refused", "NAME_REFUSED"));
      }
      EXPECT_TRUE(link.f.session->logonRefused());
    } else {
      link.f.type(ending);
    }
    link.f.end(LinkEnd::lost);
    EXPECT_FALSE(anyLineHolds(*link.f.seen, "Reconnecting to")) << ending;
    EXPECT_EQ(link.f.deadline, std::nullopt) << ending;
  }
  // Off: a loss is only reported.
  ClientFixture off;
  off.end(LinkEnd::lost);
  EXPECT_FALSE(anyLineHolds(*off.seen, "Reconnecting to"));
  EXPECT_EQ(off.deadline, std::nullopt);
}

TEST(Reconnect, LogsOnUnderTheChosenNameAndIntoTheGameAgain) {
  Link link;
  ClientFixture& f = link.f;
  // The name was taken on this connection: it logged on as Bob_.
  f.dispatch(fromServer(msgInfo, "Logon refused", "NAME_TAKEN"));
  ASSERT_EQ(f.session->screenName(), "Bob_");
  f.type("@kq7:login");
  f.type("hero");
  f.type("s3cret!");
  f.dispatch(fromServer(msgInfo, "Login successful", "LOGGED_IN"));
  ASSERT_TRUE(f.session->gameLoggedIn());
  f.forget();

  f.end(LinkEnd::lost);
  link.toTry();
  const std::vector<message> sent = f.fakeLink.sentMessages();
  // A reconnect sends exactly two messages, the logon and then the game login with the stored user
  // and password. No shown line may contain the password.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].getValue("msg"), "INFO_LOGON");
  EXPECT_EQ(sent[0].getValue("screen_name"), "Bob");
  EXPECT_EQ(sent[1].getValue("msg"), "KQ7_LOGIN");
  EXPECT_EQ(sent[1].getValue("username"), "hero");
  EXPECT_EQ(sent[1].getValue("password"), "s3cret!");
  EXPECT_FALSE(anyLineHolds(*f.seen, "s3cret"));

  // A connect the user makes starts without it.
  f.type("@disconnect");
  f.forget();
  // After a disconnect, a connect the user starts sends only the logon; the stored game login is
  // not sent.
  f.type("@connect");
  f.type("localhost");
  EXPECT_EQ(sentKinds(f.fakeLink), std::vector<std::string>{"INFO_LOGON"});
}

TEST(Reconnect, LinesTypedWhileLostAreRefusedNeverKept) {
  Link link;
  ClientFixture& f = link.f;
  f.fakeLink.holdConnects = true;
  f.end(LinkEnd::lost);
  f.forget();
  f.type("said while waiting");
  link.toTry();
  f.type("said while trying");
  f.edit("edited while trying");
  // Three refusals: the line typed while waiting, the one typed while the try runs, and the edited
  // line. After the connect only INFO_LOGON is sent, so none of them was queued.
  EXPECT_EQ(
      std::count(f.seen->lines.begin(), f.seen->lines.end(), "Not connected: message not sent"), 3);
  f.fakeLink.isConnected = true;
  f.apply(f.session->connectSucceeded(f.now));
  EXPECT_EQ(sentKinds(f.fakeLink), std::vector<std::string>{"INFO_LOGON"});
}

TEST(Reconnect, AGameUserFromTheSettingsIsAskedForItsPassword) {
  ClientFixture f;
  // A game user set from the settings makes the session prompt for its password after the logon,
  // without asking for the user.
  f.session->setGameUser("hero");
  f.type("@disconnect");
  f.type("@connect");
  f.type("localhost");
  EXPECT_EQ(f.session->prompt(), PromptKind::gamePassword);
  f.type("pw");
  const std::vector<message> sent = f.fakeLink.sentMessages();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().getValue("msg"), "KQ7_LOGIN");
  EXPECT_EQ(sent.back().getValue("username"), "hero");
}

TEST(LagOfTheServer, ShownAfterTenSecondsAndLostAfterSixtySilent) {
  Link link;
  ClientFixture& f = link.f;
  const std::int64_t start = f.now.steadyMs;
  EXPECT_EQ(f.deadline, std::nullopt);  // a quiet room needs no timer
  f.type("hello");
  // Typing a line starts a 10-second timer for its echo. Lag is then reported in whole seconds,
  // here 10 and 11.
  EXPECT_EQ(f.deadline, start + 10'000);
  f.tick(start + 10'000);
  f.tick(start + 11'000);
  EXPECT_EQ(f.seen->lags, (std::vector<std::int64_t>{10, 11}));
  // The echo answers it.
  f.dispatch(fromServer(msgChat, "hello", "", "Bob"));
  EXPECT_EQ(f.seen->lags.back(), 0);
  EXPECT_EQ(f.deadline, std::nullopt);

  // Bytes from the server keep the link alive; silence for 60 s with a line waiting
  // ends it.
  f.forget();
  f.type("anyone?");
  // Bytes at 40 s restart the 60-second silence. So at 90 s the link lives, and at 100 s, which is
  // 40 + 60, it is lost, disconnected and retried.
  f.now.steadyMs = start + 40'000;
  f.receive({fromServer(msgChat, "other talk", "", "alice").serialize()});
  f.tick(start + 90'000);
  EXPECT_FALSE(anyLineHolds(*f.seen, "Connection lost"));
  f.tick(start + 100'000);
  EXPECT_TRUE(shows(*f.seen, "Connection lost"));
  EXPECT_EQ(f.fakeLink.disconnects, 1);
  EXPECT_TRUE(anyLineHolds(*f.seen, "Reconnecting to localhost:9002"));
  EXPECT_EQ(f.seen->lags.back(), 0);

  // The server said it dropped lines of a flood: nothing waits.
  Link flood;
  flood.f.type("one");
  flood.f.dispatch(fromServer(msgInfo, "Slow down", "FLOOD"));
  // After FLOOD the line typed before it is no longer awaited, so no lag timer is planned.
  EXPECT_EQ(flood.f.deadline, std::nullopt);
}

}  // namespace
