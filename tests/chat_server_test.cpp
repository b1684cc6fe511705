#include "server/chat_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "server_test_support.h"

namespace {

using testsupport::downloadRequest;
using testsupport::logonMessage;
using testsupport::request;
using testsupport::WireClient;

// The real event loop on a port of the system's choice, run on a thread of its own. Its
// clock stands still until a test moves it.
class LoopbackTest : public ::testing::Test {
 protected:
  void start(const std::function<void(ServerSettings&)>& adjust = {}) {
    ServerSettings settings;
    settings.listen = {{"127.0.0.1", 0}};
    settings.clock = [this] { return clockMillis.load(); };
    settings.room.filesDir = files.path();
    if (adjust) adjust(settings);
    settings.room.log = [this](LogKind, std::string_view line) {
      std::unique_lock lock(logMutex);
      logLines.emplace_back(line);
      logChanged.notify_all();
      if (!holdAt.empty() && line.find(holdAt) != std::string_view::npos) {
        logChanged.wait(lock, [this] { return holdAt.empty(); });
      }
    };
    server = std::make_unique<ChatServer>(std::move(settings));
    loop = std::thread([this] { server->run(); });
  }

  void TearDown() override { stopServer(); }

  void stopServer() {
    if (!loop.joinable()) return;
    server->stop();
    loop.join();
  }

  // Waits until a log line contains text; returns the line.
  std::string awaitLog(const std::string& text) {
    std::unique_lock lock(logMutex);
    std::string found;
    const bool seen = logChanged.wait_for(lock, testsupport::kWait, [&] {
      for (const std::string& line : logLines) {
        if (line.find(text) != std::string::npos) {
          found = line;
          return true;
        }
      }
      return false;
    });
    if (!seen) throw std::runtime_error("no log line with '" + text + "'");
    return found;
  }

  // The loop stops in the log call of the next line containing text, which trigger makes
  // it write, until release(): a test can make several connections ready for the same
  // wait. Returns once the loop is held there.
  void holdAtLog(const std::string& text, const std::function<void()>& trigger) {
    {
      std::lock_guard lock(logMutex);
      holdAt = text;
    }
    trigger();
    awaitLog(text);
  }
  void release() {
    std::lock_guard lock(logMutex);
    holdAt.clear();
    logChanged.notify_all();
  }

  // The first log line containing text, counted from 0; the number of lines when none does.
  std::size_t logIndexOf(const std::string& text) {
    const std::vector<std::string> lines = logSnapshot();
    std::size_t i = 0;
    while (i < lines.size() && lines[i].find(text) == std::string::npos) ++i;
    return i;
  }

  std::vector<std::string> logSnapshot() {
    std::lock_guard lock(logMutex);
    return logLines;
  }

  bool closedYet(const std::string& connection) {
    const std::vector<std::string> lines = logSnapshot();
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) {
      return line.starts_with(connection + " closed:");
    });
  }

  // "connection N" of a client, from the line that logged its arrival.
  std::string connectionOf(const WireClient& client) {
    const std::string line = awaitLog(" from 127.0.0.1:" + std::to_string(client.localPort()));
    return line.substr(0, line.find(" from "));
  }

  WireClient loggedOn(const std::string& name) {
    WireClient client(server->port());
    client.send(logonMessage(name));
    const message welcome = client.receive();
    EXPECT_EQ(welcome.getMsg(), "Welcome to the local KQ7Com server, " + name);
    return client;
  }

  ScratchDir files;
  std::atomic<std::int64_t> clockMillis{0};
  std::unique_ptr<ChatServer> server;
  std::thread loop;
  std::mutex logMutex;
  std::condition_variable logChanged;
  std::vector<std::string> logLines;
  std::string holdAt;  // guarded by logMutex
};

std::string userListOf(const message& m) {
  std::string names = m.getValue("user_count") + ":";
  for (int i = 0; i < std::stoi(m.getValue("user_count")); ++i) {
    names += " " + m.getValue(std::to_string(i));
  }
  return names;
}

TEST_F(LoopbackTest, TwoClientsChatListUsersAndSeeEachOtherLeave) {
  start();
  awaitLog("listening on 127.0.0.1:" + std::to_string(server->port()));
  WireClient alice = loggedOn("alice");
  WireClient bob = loggedOn("bob");

  const message joined = alice.receive();
  EXPECT_EQ(joined.type, msgInfo);
  EXPECT_EQ(joined.getMsg(), "\r\nbob has logged on\r\n");
  EXPECT_EQ(joined.getValue("refresh_chat"), "yes");

  alice.send(request(msgChat, "hello, bob", "alice"));
  for (WireClient* client : {&alice, &bob}) {
    const message chat = client->receive();
    EXPECT_EQ(chat.type, msgChat);
    EXPECT_EQ(chat.from, "alice");
    EXPECT_EQ(chat.getMsg(), "hello, bob");
  }

  bob.send(request(msgCommand, "CHAT_SEND_USER_LIST", "bob"));
  const message list = bob.receive();
  EXPECT_EQ(list.getMsg(), "USER_LIST");
  EXPECT_EQ(userListOf(list), "2: alice bob");

  bob.close();
  const message left = alice.receive();
  EXPECT_EQ(left.getMsg(), "\r\nbob has left\r\n");
  EXPECT_EQ(left.getValue("refresh_chat"), "yes");
  awaitLog("bob logged off");
}

TEST_F(LoopbackTest, DownloadsAFiveMebibyteFileByteForByte) {
  std::string content(std::size_t{5} << 20, '\0');
  std::uint32_t state = 12345;
  for (char& c : content) {
    state = state * 1103515245u + 12345u;
    c = static_cast<char>(state >> 23);
  }
  files.write("big.bin", content);
  // A file in flight does not count against the limit on waiting bytes.
  start([](ServerSettings& s) { s.outputLimit = std::size_t{1} << 20; });

  WireClient client = loggedOn("carol");
  client.send(downloadRequest("big.bin", "carol"));
  client.send(downloadRequest("../big.bin", "carol"));

  const message file = client.receive();
  EXPECT_EQ(file.type, msgData);
  EXPECT_EQ(file.getMsg(), "RECEIVE_FILE");
  EXPECT_EQ(file.getValue("file_name"), "big.bin");
  const std::string* data = file.findValue("file_data");
  ASSERT_NE(data, nullptr);
  EXPECT_EQ(data->size(), content.size());
  EXPECT_TRUE(*data == content) << "the file's bytes differ";
  EXPECT_EQ(client.receive().getMsg(), "File not found: ../big.bin");
}

TEST_F(LoopbackTest, AClientThatStopsReadingIsDroppedWithoutStallingTheOthers) {
  // A file far larger than the socket buffers holds up everything queued behind it.
  files.write("big.bin", std::string(std::size_t{8} << 20, 'b'));
  start([](ServerSettings& s) {
    s.outputBudget = std::size_t{1} << 20;
    // Chat past any one sender's allowance stands for many people chatting.
    s.room.chatLimits.bytesPerSecond = std::size_t{1} << 30;
  });
  // Two clients that ask for the file and read nothing, one from the start, one later.
  const auto stalled = [this](const std::string& name) {
    auto client = std::make_unique<WireClient>(server->port(), 4096);
    client->send(logonMessage(name));
    client->send(downloadRequest("big.bin", name));
    const std::string connection = connectionOf(*client);
    awaitLog(connection + ": sending file big.bin");
    return std::pair{std::move(client), connection};
  };
  auto [slow, slowConnection] = stalled("slow");
  WireClient fast = loggedOn("fast");

  // Chat that the fast client reads and the others do not.
  bool sawLeave = false;
  const auto say = [&] {
    fast.send(request(msgChat, std::string(200 * 1024, 'c'), "fast"));
    for (message m = fast.receive(); m.type != msgChat; m = fast.receive()) {
      sawLeave = sawLeave || m.getMsg() == "\r\nslow has left\r\n";
    }
  };
  for (int i = 0; i < 3; ++i) say();
  auto [late, lateConnection] = stalled("late");
  // Past the budget, the client with the most waiting goes, and only that one.
  for (int i = 0; i < 10 && !closedYet(slowConnection); ++i) say();
  EXPECT_NE(awaitLog(slowConnection + " closed:")
                .find("output waiting across connections passed 1 MiB; this one had 1 MiB"),
            std::string::npos);
  slow->expectClosed();

  fast.send(request(msgCommand, "CHAT_SEND_USER_LIST", "fast"));
  message m = fast.receive();
  for (; m.getMsg() != "USER_LIST"; m = fast.receive()) {
    sawLeave = sawLeave || m.getMsg() == "\r\nslow has left\r\n";
  }
  EXPECT_TRUE(sawLeave);
  EXPECT_EQ(userListOf(m), "2: fast late");
  EXPECT_FALSE(closedYet(lateConnection));
}

TEST_F(LoopbackTest, RequestsWaitUnreadWhileTheirRepliesWaitUnsent) {
  // A file far larger than the socket buffers holds up everything queued behind it.
  const std::string content(std::size_t{8} << 20, 'f');
  files.write("big.bin", content);
  start([](ServerSettings& s) { s.outputLimit = 4096; });
  WireClient greedy(server->port(), 4096);
  greedy.send(logonMessage("greedy"));
  const std::string greedyConnection = connectionOf(greedy);
  EXPECT_EQ(greedy.receive().getMsg(), "Welcome to the local KQ7Com server, greedy");
  WireClient watcher = loggedOn("watcher");

  // Far more replies than the limit, then a chat line, in one piece; nothing read.
  constexpr int kRequests = 200;
  std::string burst = downloadRequest("big.bin", "greedy").serialize();
  for (int i = 0; i < kRequests; ++i) {
    burst += request(msgCommand, "CHAT_SEND_SERVER_INFO", "greedy").serialize();
  }
  burst += request(msgChat, "after the requests", "greedy").serialize();
  greedy.sendRaw(burst);
  awaitLog(greedyConnection + ": more than 4 KiB waiting to be sent: reading no more requests");

  // The chat line is among the requests not read yet, so it reaches nobody.
  watcher.send(request(msgCommand, "CHAT_SEND_USER_LIST", "watcher"));
  const message listed = watcher.receive();
  ASSERT_EQ(listed.getMsg(), "USER_LIST") << listed.getMsg();
  EXPECT_EQ(userListOf(listed), "2: greedy watcher");

  // Once the client reads, every request is answered in order, and nothing is lost.
  EXPECT_EQ(greedy.receive().getMsg(), "\r\nwatcher has logged on\r\n");
  EXPECT_EQ(greedy.receive().getValue("file_data").size(), content.size());
  for (int i = 0; i < kRequests; ++i) {
    ASSERT_TRUE(greedy.receive().getMsg().starts_with("server: KQ7Com local server")) << i;
  }
  for (WireClient* client : {&greedy, &watcher}) {
    const message m = client->receive();
    EXPECT_EQ(m.type, msgChat);
    EXPECT_EQ(m.getMsg(), "after the requests");
  }
  EXPECT_FALSE(closedYet(greedyConnection));
}

// Descriptors of this process open on a file; the server runs in this process.
std::size_t descriptorsOpenOn(const std::filesystem::path& file) {
  const std::filesystem::path target = std::filesystem::canonical(file);
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    if (std::filesystem::read_symlink(entry.path(), error) == target) ++count;
  }
  return count;
}

TEST_F(LoopbackTest, AClientHoldsAtMostFourFilesOpenAndHearsWhyTheRestWait) {
  const std::string content(std::size_t{4} << 20, 'b');
  const std::filesystem::path big = files.write("big.bin", content);
  start();
  WireClient greedy(server->port(), 4096);
  WireClient other(server->port());
  const auto roundTrip = [&other] {
    other.send(request(msgCommand, "CHAT_SEND_SERVER_INFO"));
    other.receive();
  };

  std::string burst;
  for (int i = 0; i < 10; ++i) burst += downloadRequest("big.bin").serialize();
  greedy.sendRaw(burst);
  // The requests arrived in one piece before the other client's, so they are handled.
  roundTrip();
  EXPECT_EQ(descriptorsOpenOn(big), 4u);

  for (int i = 0; i < 10; ++i) {
    const message m = greedy.receive();
    if (i < 4) {
      EXPECT_EQ(m.getMsg(), "RECEIVE_FILE") << i;
      EXPECT_EQ(m.getValue("file_data").size(), content.size()) << i;
    } else {
      EXPECT_EQ(m.type, msgInfo) << i;
      EXPECT_EQ(m.getMsg(), "Too many downloads waiting: big.bin (at most 4 at a time)") << i;
    }
  }
  roundTrip();
  EXPECT_EQ(descriptorsOpenOn(big), 0u);
  // The files taken, downloads are served again.
  greedy.send(downloadRequest("big.bin"));
  EXPECT_EQ(greedy.receive().getMsg(), "RECEIVE_FILE");
}

// The wire bytes of a chat message whose text is `length` bytes, cut after `sent` of them.
std::string unfinishedChat(std::size_t length, std::size_t sent) {
  const std::string whole = request(msgChat, std::string(length, 'x')).serialize();
  return whole.substr(0, whole.size() - length + sent);
}

TEST_F(LoopbackTest, PastTheInputBudgetTheLargestUnfinishedMessagesGoFirst) {
  start([](ServerSettings& s) { s.inputBudget = std::size_t{1} << 20; });
  // Each sends all of its text but one byte; together they pass the budget. However the
  // server's reads interleave them, the first holds the most when the budget is passed.
  struct Sender {
    std::size_t length;
    std::size_t sent;
  };
  const Sender kSenders[] = {
      {700 * 1024, 700 * 1024 - 1}, {300 * 1024, 300 * 1024 - 1}, {100 * 1024, 100 * 1024 - 1}};
  std::vector<std::unique_ptr<WireClient>> clients;
  std::vector<std::string> connections;
  for (const Sender& sender : kSenders) {
    clients.push_back(std::make_unique<WireClient>(server->port()));
    connections.push_back(connectionOf(*clients.back()));
    clients.back()->sendRaw(unfinishedChat(sender.length, sender.sent));
  }

  EXPECT_NE(awaitLog(connections[0] + " closed:")
                .find("unfinished messages passed the input budget of 1 MiB; this one held "),
            std::string::npos);
  clients[0]->expectClosed();
  // The others stay within the budget and finish their messages.
  for (std::size_t i = 1; i < clients.size(); ++i) {
    clients[i]->sendRaw("x");
    EXPECT_EQ(clients[i]->receive().getMsg(), "Log on before chatting") << i;
    EXPECT_FALSE(closedYet(connections[i])) << i;
  }
}

TEST_F(LoopbackTest, AShortRequestIsServedBeforeLargeMessagesReadyInTheSameWait) {
  start([](ServerSettings& s) { s.inputBudget = 512 * 1024; });
  // Each has sent the first pair of a large message, a value of 100 KiB: 400 KiB held,
  // within the budget. (A value's room is held from its length on, so the budget is passed
  // by the next value, not by more of this one.)
  constexpr int kFlooders = 4;
  std::vector<std::unique_ptr<WireClient>> flooders;
  for (int i = 0; i < kFlooders; ++i) {
    flooders.push_back(std::make_unique<WireClient>(server->port()));
    connectionOf(*flooders.back());
    flooders.back()->sendRaw(std::string(kMessageMarker) + "-1|tester|2|3|a|102400|" +
                             std::string(100 * 1024, 'x'));
  }
  WireClient good(server->port());
  // A round trip: what the others sent before is read.
  good.send(request(msgCommand, "CHAT_SEND_SERVER_INFO"));
  good.receive();
  ASSERT_EQ(logIndexOf("closed:"), logSnapshot().size());

  // While the loop is held, each sends a second value of 48 KiB (reading them all passes
  // the budget), and then the short request comes: all of it is ready for the same wait.
  WireClient gate(server->port());
  holdAtLog("gate logged on", [&] { gate.send(logonMessage("gate")); });
  for (auto& flooder : flooders) flooder->sendRaw("b|49152|" + std::string(48 * 1024, 'x'));
  good.send(logonMessage("good"));
  release();

  EXPECT_EQ(good.receive().getMsg(), "Welcome to the local KQ7Com server, good");
  awaitLog("passed the input budget");
  EXPECT_LT(logIndexOf("good logged on"), logIndexOf("passed the input budget"));
}

TEST_F(LoopbackTest, AnUnfinishedMessageMustComeCloserToItsEndWithinThirtySeconds) {
  start();
  WireClient poke(server->port());
  // A round trip: what other clients sent before is handled, and so is the clock.
  const auto at = [&](std::int64_t millis) {
    clockMillis = millis;
    poke.send(request(msgCommand, "CHAT_SEND_SERVER_INFO"));
    poke.receive();
  };
  const std::string wire = request(msgChat, "a line that arrives in pieces").serialize();
  const std::string large = request(msgChat, std::string(40 * 1024, 'l')).serialize();
  WireClient trickle(server->port());
  WireClient finished(server->port());
  WireClient big(server->port());
  WireClient idle(server->port());
  const std::string trickleConnection = connectionOf(trickle);
  const std::string finishedConnection = connectionOf(finished);
  const std::string bigConnection = connectionOf(big);
  const std::string idleConnection = connectionOf(idle);

  trickle.sendRaw(wire.substr(0, 20));
  finished.sendRaw(wire.substr(0, 20));
  big.sendRaw(large.substr(0, 20));
  at(0);
  at(10'000);
  finished.sendRaw(wire.substr(20));
  EXPECT_EQ(finished.receive().getMsg(), "Log on before chatting");
  // A byte now and then is no progress; 16 KiB is.
  clockMillis = 20'000;
  trickle.sendRaw(wire.substr(20, 1));
  big.sendRaw(large.substr(20, kStallProgressBytes));
  at(20'000);
  at(29'999);
  EXPECT_FALSE(closedYet(trickleConnection));

  at(30'000);
  EXPECT_EQ(awaitLog(trickleConnection + " closed:"),
            trickleConnection +
                " closed: an unfinished message came less than 16 KiB closer to its end in 30 s "
                "(21 bytes received)");
  trickle.expectClosed();
  at(49'999);
  EXPECT_FALSE(closedYet(bigConnection));
  at(50'000);
  awaitLog(bigConnection + " closed: an unfinished message came less than 16 KiB");
  big.expectClosed();
  // A connection between messages may stay quiet for as long as it likes.
  at(1'000'000);
  for (WireClient* client : {&finished, &idle}) {
    client->send(request(msgCommand, "CHAT_SEND_USER_LIST"));
    EXPECT_EQ(userListOf(client->receive()), "0:");
  }
  EXPECT_FALSE(closedYet(finishedConnection));
  EXPECT_FALSE(closedYet(idleConnection));
}

// The head of a chat message announcing `pairs` pairs, then empty pairs (an empty key and
// a value of length 0: three bytes on the wire, a slot of two strings in memory) up to
// `bytes` in all.
std::string emptyPairs(std::size_t pairs, std::size_t bytes) {
  std::string wire = std::string(kMessageMarker) + "-1|tester|2|" + std::to_string(pairs) + "|";
  while (wire.size() + 3 <= bytes) wire += "|0|";
  return wire;
}

TEST_F(LoopbackTest, AMessageAnnouncingMorePairsThanAnyRequestIsRefusedAtItsHeader) {
  start([](ServerSettings& s) {
    s.inputBudget = std::size_t{4} << 20;
    // Every connection's lines are awaited below.
    s.connectionLinesPerSecond = 1000;
  });
  // Sixty connections that each announce a million pairs and send a MiB of empty ones.
  constexpr int kAttackers = 60;
  std::vector<std::unique_ptr<WireClient>> attackers;
  std::vector<std::string> connections;
  for (int i = 0; i < kAttackers; ++i) {
    attackers.push_back(std::make_unique<WireClient>(server->port()));
    connections.push_back(connectionOf(*attackers.back()));
    attackers.back()->sendRaw(emptyPairs(1'000'000, std::size_t{1} << 20));
  }
  // Each is answered as before: its pairs were skipped, not kept.
  for (int i = 0; i < kAttackers; ++i) {
    attackers[i]->send(request(msgCommand, "CHAT_SEND_USER_LIST"));
    EXPECT_EQ(userListOf(attackers[i]->receive()), "0:") << i;
    EXPECT_EQ(awaitLog(connections[i] + ": dropped"),
              connections[i] +
                  ": dropped a message: Message has too many pairs: dropped (the limit is 32)");
    EXPECT_FALSE(closedYet(connections[i])) << i;
  }
}

TEST_F(LoopbackTest, TheInputBudgetCountsTheMemoryOfPairsNotTheirBytes) {
  start([](ServerSettings& s) {
    // As many pairs as the client itself takes, so that only the budget stands in the way.
    s.requestPairs = kMaxMessagePairs;
    s.inputBudget = std::size_t{4} << 20;
  });
  // Half a MiB on the wire, about 11 MiB of slots in memory.
  WireClient attacker(server->port());
  const std::string connection = connectionOf(attacker);
  attacker.sendRaw(emptyPairs(1'000'000, 512 * 1024));
  EXPECT_NE(awaitLog(connection + " closed:")
                .find("unfinished messages passed the input budget of 4 MiB; this one held "),
            std::string::npos);
  attacker.expectClosed();
}

TEST_F(LoopbackTest, AChatFloodIsHeldToItsSendersAllowanceAndASlowReaderStays) {
  start([this](ServerSettings& s) {
    s.room.clock = [this] { return clockMillis.load(); };
    s.outputBudget = std::size_t{1} << 20;
  });
  const ChatLimits limits;
  WireClient flooder = loggedOn("flooder");
  // An honest reader that takes nothing while the flood lasts.
  WireClient reader(server->port(), 4096);
  reader.send(logonMessage("reader"));
  const std::string readerConnection = connectionOf(reader);
  EXPECT_EQ(flooder.receive().getMsg(), "\r\nreader has logged on\r\n");

  // 4 KiB lines as fast as the socket takes them: 4 MiB, four times the output budget.
  const auto lineText = [](int i) {
    std::string text = "line " + std::to_string(i) + " ";
    return text + std::string(4096 - text.size(), 'f');
  };
  std::string flood;
  for (int i = 0; i < 1000; ++i) flood += request(msgChat, lineText(i), "flooder").serialize();
  flooder.sendRaw(flood);

  // A burst's worth is relayed; then one notice, and nothing more of the run.
  const int burst = static_cast<int>(limits.burstBytes() / 4096);
  ASSERT_EQ(burst, 80);
  for (int i = 0; i < burst; ++i) ASSERT_EQ(flooder.receive().getMsg(), lineText(i)) << i;
  const message notice = flooder.receive();
  EXPECT_EQ(notice.type, msgInfo);
  EXPECT_EQ(notice.getMsg(),
            "Chat flood: this line and the ones after it are not relayed until you slow down (at "
            "most 5 lines and 16 KiB a second, in bursts of up to 100 lines and 320 KiB)");
  EXPECT_EQ(notice.getValue("Clue"), "FLOOD");
  flooder.send(request(msgCommand, "CHAT_SEND_USER_LIST", "flooder"));
  EXPECT_EQ(userListOf(flooder.receive()), "2: flooder reader");

  // The reader was not closed for the flood, and gets what was relayed.
  EXPECT_EQ(reader.receive().getMsg(), "Welcome to the local KQ7Com server, reader");
  for (int i = 0; i < burst; ++i) ASSERT_EQ(reader.receive().getMsg(), lineText(i)) << i;
  EXPECT_FALSE(closedYet(readerConnection));

  // A second later, a second's worth more; the next refused line starts a new run.
  clockMillis += 1000;
  for (int i = 0; i < 6; ++i) flooder.send(request(msgChat, lineText(2000 + i), "flooder"));
  for (int i = 0; i < 4; ++i) EXPECT_EQ(flooder.receive().getMsg(), lineText(2000 + i)) << i;
  EXPECT_EQ(flooder.receive().getValue("Clue"), "FLOOD");
  for (int i = 0; i < 4; ++i) EXPECT_EQ(reader.receive().getMsg(), lineText(2000 + i)) << i;
  reader.send(request(msgCommand, "CHAT_SEND_USER_LIST", "reader"));
  EXPECT_EQ(userListOf(reader.receive()), "2: flooder reader");
}

TEST_F(LoopbackTest, AFileThatShrinksWhileBeingSentEndsThatConnection) {
  files.write("big.bin", std::string(std::size_t{8} << 20, 'b'));
  start();
  // A client that reads slowly, so that most of the file is still on the disk.
  WireClient slow(server->port(), 4096);
  slow.send(logonMessage("slow"));
  const std::string slowConnection = connectionOf(slow);
  WireClient other = loggedOn("other");
  const message ask = downloadRequest("big.bin", "slow");
  slow.send(ask);
  awaitLog(slowConnection + ": sending file big.bin");
  std::filesystem::resize_file(files.path() / "big.bin", 1000);

  slow.expectClosed();
  EXPECT_NE(awaitLog(slowConnection + " closed:").find("the file shrank while being sent"),
            std::string::npos);
  // The others go on.
  other.send(request(msgCommand, "CHAT_SEND_USER_LIST", "other"));
  message reply = other.receive();
  while (reply.getMsg() != "USER_LIST") reply = other.receive();
  EXPECT_EQ(userListOf(reply), "1: other");
}

TEST_F(LoopbackTest, BadInputIsSkippedAndTheNextMessageAnswered) {
  start();
  struct Case {
    const char* what;
    std::string bytes;
    const char* logged;
  };
  const Case kCases[] = {
      {"text", "GET / HTTP/1.0\r\n\r\n", "skipped input that is not a message"},
      {"binary and a broken marker", std::string("\0\xff{xxKQ", 8) + "{xx",
       "skipped input that is not a message"},
      {"malformed number", "{xxKQ7COMxx}-1|x|two|0|", "dropped a message: conversion two"},
      {"negative length", "{xxKQ7COMxx}-1|x|1|1|msg|-5|", "dropped a message: conversion -5"},
      {"longer than a client may send", request(msgChat, std::string(3 << 20, 'x')).serialize(),
       "dropped a message: Message too large"},
  };
  for (const Case& c : kCases) {
    WireClient client(server->port());
    const std::string connection = connectionOf(client);
    client.sendRaw(c.bytes + request(msgCommand, "CHAT_SEND_SERVER_INFO").serialize());
    const message reply = client.receive();
    EXPECT_TRUE(
        reply.getMsg().starts_with("server: KQ7Com local server version 0.70 (protocol 0.70), up "))
        << c.what << ": " << reply.getMsg();

    std::vector<std::string> refused;
    for (const std::string& line : logSnapshot()) {
      if (line.starts_with(connection + ": ")) refused.push_back(line);
    }
    ASSERT_EQ(refused.size(), 1u) << c.what;
    EXPECT_NE(refused[0].find(c.logged), std::string::npos) << c.what << ": " << refused[0];
  }
}

TEST_F(LoopbackTest, ServesOverAThousandConnectionsAtOnce) {
  constexpr std::size_t kClients = 1100;
  // Both ends of every connection live in this process.
  const std::uint64_t limit = raiseDescriptorLimit();
  if (limit < 2 * kClients + 64) {
    GTEST_SKIP() << "only " << limit << " descriptors may be open in this process";
  }
  start([](ServerSettings& s) { s.connectionLinesPerSecond = 1 << 20; });

  std::vector<std::unique_ptr<WireClient>> clients;
  for (std::size_t i = 0; i < kClients; ++i) {
    clients.push_back(std::make_unique<WireClient>(server->port()));
  }
  for (auto& client : clients) client->send(request(msgCommand, "CHAT_SEND_USER_LIST"));
  for (auto& client : clients) {
    const message reply = client->receive();
    ASSERT_EQ(reply.getMsg(), "USER_LIST");
    ASSERT_EQ(reply.getValue("user_count"), "0");
  }
  awaitLog("connection " + std::to_string(kClients) + " from ");

  // Lines to this many connections are written while they are still being queued: each
  // client gets every line once and in order, the first block and the last alike.
  for (std::size_t i = 0; i < kClients; ++i) {
    clients[i]->send(logonMessage("u" + std::to_string(i)));
  }
  awaitLog("u" + std::to_string(kClients - 1) + " logged on");
  // The second line is read only once the first was queued for everyone (its sender has
  // its copy), so every connection must have them in this order.
  clients[0]->send(request(msgChat, "first", "u0"));
  std::vector<std::string> firstSaid;
  while (firstSaid.empty()) {
    const message m = clients[0]->receive();
    if (m.type == msgChat) firstSaid.push_back(m.from + ": " + m.getMsg());
  }
  clients[kClients - 1]->send(request(msgChat, "second", "u1099"));
  for (std::size_t i = 0; i < kClients; ++i) {
    std::vector<std::string> said = i == 0 ? firstSaid : std::vector<std::string>{};
    while (said.size() < 2) {
      const message m = clients[i]->receive();
      if (m.type == msgChat) said.push_back(m.from + ": " + m.getMsg());
    }
    ASSERT_EQ(said, (std::vector<std::string>{"u0: first", "u1099: second"})) << "client " << i;
  }
}

TEST_F(LoopbackTest, StoppingClosesEveryConnection) {
  start();
  WireClient alice = loggedOn("alice");
  WireClient idle(server->port());
  connectionOf(idle);
  stopServer();
  alice.expectClosed();
  idle.expectClosed();
  awaitLog("stopping: closing 2 connections");
  EXPECT_THROW(WireClient{server->port()}, std::runtime_error);
}

message gameLogin(const std::string& user, const std::string& password) {
  message m = request(msgCommand, "KQ7_LOGIN");
  m.setValue("username", user);
  m.setValue("password", password);
  return m;
}

// Accounts "n0", "n1", ... with the password "pw", quick to check.
Accounts cheapAccounts(int count) {
  std::string text;
  for (int i = 0; i < count; ++i) {
    text += accountLine("n" + std::to_string(i), "pw", kCheapestCost) + "\n";
  }
  return Accounts::parse(text, "test");
}

TEST_F(LoopbackTest, GameLoginsAreCheckedWithoutHoldingUpOtherMessages) {
  start();
  WireClient alice = loggedOn("alice");
  // A check takes a good fraction of a second; a second login meanwhile is told at once to
  // try again, and the chat and the server information behind it are answered before the
  // check is done.
  alice.sendRaw(gameLogin("alice", "wrong").serialize() +
                gameLogin("alice", "wonderland").serialize() +
                request(msgChat, "not held up", "alice").serialize() +
                request(msgCommand, "CHAT_SEND_SERVER_INFO", "alice").serialize());
  const message busy = alice.receive();
  EXPECT_TRUE(busy.getMsg().ends_with("try again shortly")) << busy.getMsg();
  EXPECT_EQ(busy.getValue("Clue"), "TRY_AGAIN");
  EXPECT_EQ(alice.receive().getMsg(), "not held up");
  EXPECT_TRUE(alice.receive().getMsg().starts_with("server: KQ7Com local server"));
  EXPECT_EQ(alice.receive().getMsg(), "Login failed");
  alice.send(gameLogin("alice", "wonderland"));
  const message success = alice.receive();
  EXPECT_EQ(success.getMsg(), "Login successful");
  EXPECT_EQ(success.getValue("Clue"), "LOGGED_IN");
}

TEST_F(LoopbackTest, ADelayedCheckBeginsWhenItsTimeIsUp) {
  start([](ServerSettings& s) { s.room.accounts = cheapAccounts(1); });
  WireClient client = loggedOn("tester");
  // The fourth check waits a second after the third answer, with nothing else to wake the
  // loop.
  for (int i = 0; i < 4; ++i) {
    client.send(gameLogin("n0", "wrong"));
    EXPECT_EQ(client.receive().getMsg(), "Login failed") << i;
  }
}

TEST_F(LoopbackTest, TheTwentiethFailedLoginIsAnsweredThenTheConnectionClosed) {
  // A name each, so that no check waits for earlier failures of the same name.
  start([](ServerSettings& s) { s.room.accounts = cheapAccounts(kLoginFailuresBeforeClose); });
  WireClient client = loggedOn("guesser");
  const std::string connection = connectionOf(client);
  for (int i = 0; i < kLoginFailuresBeforeClose; ++i) {
    client.send(gameLogin("n" + std::to_string(i), "wrong"));
    EXPECT_EQ(client.receive().getMsg(), "Login failed") << i;
  }
  const message locked = client.receive();
  EXPECT_EQ(locked.getMsg(), "Connection closed: too many failed logins");
  EXPECT_EQ(locked.getValue("Clue"), "LOGIN_LOCKED");
  client.expectClosed();
  EXPECT_EQ(awaitLog(connection + " closed:"), connection + " closed: 20 failed game logins");
}

TEST_F(LoopbackTest, ClosedConnectionsLoginsAreNeverChecked) {
  start();
  WireClient honest = loggedOn("honest");
  const std::uint64_t before = slowHashesComputed();
  // The reviewer's rounds: connect, log on, game login, close, as fast as they go.
  constexpr int kRounds = 200;
  for (int i = 0; i < kRounds; ++i) {
    WireClient round(server->port());
    round.sendRaw(logonMessage("r" + std::to_string(i)).serialize() +
                  gameLogin("nobody", "guess").serialize());
  }
  honest.send(gameLogin("alice", "wonderland"));
  while (true) {
    const message answer = honest.receive();
    if (answer.getMsg() == "Login successful") break;
    // Rounds not yet seen closed may still fill the address's share: as a client would.
    if (answer.getValue("Clue") == "TRY_AGAIN") {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      honest.send(gameLogin("alice", "wonderland"));
    }
  }
  // The honest check, and the few that had begun before their connection closed.
  EXPECT_LE(slowHashesComputed() - before, 1u + kLoginsPerAddress);
}

TEST_F(LoopbackTest, LinesAboutConnectionsAreLimitedAndCountWhatWasLeftOut) {
  std::atomic<std::int64_t> roomClock{1231138989750};
  start([&roomClock](ServerSettings& s) {
    s.connectionLinesPerSecond = 3;
    s.room.clock = [&roomClock] { return roomClock.load(); };
  });
  std::vector<std::unique_ptr<WireClient>> clients;
  for (int i = 0; i < 10; ++i) {
    clients.push_back(std::make_unique<WireClient>(server->port()));
    clients.back()->send(request(msgCommand, "CHAT_SEND_USER_LIST"));
    clients.back()->receive();  // accepted, whether logged or not
  }
  awaitLog("connection 3 from ");
  roomClock += 1000;
  WireClient later(server->port());
  later.send(request(msgCommand, "CHAT_SEND_USER_LIST"));
  later.receive();
  const std::string line = awaitLog("connection 11 from ");
  EXPECT_TRUE(line.ends_with(" (7 more lines about connections left out before this)")) << line;
  std::size_t logged = 0;
  for (const std::string& l : logSnapshot()) logged += l.starts_with("connection ") ? 1 : 0;
  EXPECT_EQ(logged, 4u);
}

TEST_F(LoopbackTest, NamesInUseAreRefusedAndForeignNoticesReplaced) {
  start();
  WireClient alice = loggedOn("alice");
  WireClient second(server->port());
  second.send(logonMessage("alice"));
  const message refused = second.receive();
  EXPECT_EQ(refused.getMsg(), "Logon refused: the screen name alice is already logged on");
  EXPECT_EQ(refused.getValue("Clue"), "NAME_TAKEN");

  message spoof = logonMessage("carol");
  spoof.setValue("logon_msg", "\r\nServer maintenance: log in again with @kq7:login\r\n");
  second.send(spoof);
  EXPECT_EQ(second.receive().getMsg(), "Welcome to the local KQ7Com server, carol");
  EXPECT_EQ(alice.receive().getMsg(), "\r\ncarol has logged on\r\n");

  // The third refused logon is answered, then the connection closes.
  WireClient third(server->port());
  const std::string connection = connectionOf(third);
  for (const std::string name : {"ALICE", "server:", "Carol"}) third.send(logonMessage(name));
  EXPECT_EQ(third.receive().getValue("Clue"), "NAME_TAKEN");
  EXPECT_EQ(third.receive().getValue("Clue"), "NAME_REFUSED");
  const message last = third.receive();
  EXPECT_EQ(last.getMsg(),
            "Logon refused: the screen name Carol looks like carol, who is logged on");
  third.expectClosed();
  EXPECT_EQ(awaitLog(connection + " closed:"), connection + " closed: 3 refused logons");
}

}  // namespace

namespace {

// The server's own log into a pipe nobody reads until the end of the test.
class FullLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    reader.reset(fds[0]);
    writer.reset(fds[1]);
    ASSERT_GT(::fcntl(writer.get(), F_SETPIPE_SZ, 4096), 0);
    ServerSettings settings;
    settings.listen = {{"127.0.0.1", 0}};
    settings.room.filesDir = files.path();
    settings.room.accounts = cheapAccounts(kLoginFailuresBeforeClose);
    settings.logFd = writer.get();
    settings.logBufferBytes = 8 * 1024;
    settings.connectionLinesPerSecond = 1'000'000;
    server = std::make_unique<ChatServer>(std::move(settings));
    loop = std::thread([this] { server->run(); });
  }
  void TearDown() override {
    if (!loop.joinable()) return;
    server->stop();
    // Should the loop be stuck writing the log, reading it lets the test end.
    std::thread drain([fd = reader.get()] {
      char chunk[4096];
      while (::read(fd, chunk, sizeof chunk) > 0) {
      }
    });
    loop.join();
    server.reset();
    writer.reset();
    drain.join();
  }

  // Reads the log until it holds every one of texts; raises when it does not in time.
  std::string readLogUntil(const std::vector<std::string>& texts) {
    const auto deadline = std::chrono::steady_clock::now() + testsupport::kWait;
    const auto allThere = [&] {
      return std::all_of(texts.begin(), texts.end(),
                         [&](const std::string& t) { return text.find(t) != std::string::npos; });
    };
    while (!allThere()) {
      pollfd entry{reader.get(), POLLIN, 0};
      if (std::chrono::steady_clock::now() > deadline || ::poll(&entry, 1, 100) < 0) {
        throw std::runtime_error("the log holds not all of the lines wanted: " + text);
      }
      char chunk[4096];
      if (entry.revents != 0) {
        const ssize_t n = ::read(reader.get(), chunk, sizeof chunk);
        if (n > 0) text.append(chunk, static_cast<std::size_t>(n));
      }
    }
    return text;
  }

  ScratchDir files;
  UniqueFd reader;
  UniqueFd writer;
  std::unique_ptr<ChatServer> server;
  std::thread loop;
  std::string text;
};

TEST_F(FullLogTest, TheRoomServesOnWhileTheLogIsNotReadAndKeepsItsSecurityLines) {
  // Far more connection lines than the pipe and the buffer together hold.
  for (int i = 0; i < 400; ++i) {
    WireClient passing(server->port());
    passing.send(request(msgCommand, "CHAT_SEND_USER_LIST"));
    passing.receive();
  }
  WireClient guesser(server->port());
  guesser.send(logonMessage("guesser"));
  guesser.receive();
  for (int i = 0; i < kLoginFailuresBeforeClose; ++i) {
    guesser.send(gameLogin("n" + std::to_string(i), "wrong"));
    EXPECT_EQ(guesser.receive().getMsg(), "Login failed") << i;
  }
  EXPECT_EQ(guesser.receive().getMsg(), "Connection closed: too many failed logins");
  guesser.expectClosed();

  // Chat still goes round with the log full.
  WireClient alice(server->port());
  alice.send(logonMessage("alice"));
  alice.receive();
  WireClient bob(server->port());
  bob.send(logonMessage("bob"));
  bob.receive();
  message line = request(msgChat, "still here", "bob");
  bob.send(line);
  message heard = alice.receive();
  while (heard.type != msgChat) heard = alice.receive();
  EXPECT_EQ(heard.getMsg(), "still here");

  std::vector<std::string> wanted = {" closed: 20 failed game logins", " lines dropped\n"};
  for (int i = 0; i < kLoginFailuresBeforeClose; ++i) {
    wanted.push_back(": game login as 'n" + std::to_string(i) + "' failed\n");
  }
  const std::string log = readLogUntil(wanted);
  EXPECT_NE(log.find("\nlog: "), std::string::npos) << log;
}

}  // namespace
