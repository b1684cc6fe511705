/*
 * Tests the TCP link to the chat server against real loopback sockets. The link connects through
 * the client's "@connect" command, logs on, and sends large messages whole even when the peer
 * reads slowly or two threads send at once. It also receives, loses and remakes connections, and
 * fails cleanly. Further tests cover the helpers beneath it: host resolution, trying each resolved
 * address in turn, parsing host:port text with bracketed IPv6, and UTC time text. Listener plays
 * the server; readMessage and awaitRead turn the link's reads into bounded waits, and
 * connectFailure turns a thrown connect error into text to compare.
 */
#include "core/comtcp_link.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client_fakes.h"
#include "core/comtcp.h"
#include "core/server_address.h"
#include "loopback.h"
#include "platform/socket.h"
#include "platform/unique_fd.h"

namespace {

using namespace std::chrono_literals;

// A listening socket on loopback (127.0.0.1, or ::1 for AF_INET6) at a port the system
// picks.
class Listener {
 public:
  // fd_ is declared before port_, so the initializers run in that order and portOf reads the port
  // of a socket that is already bound.
  explicit Listener(int family = AF_INET) : fd_(listenOn(family)), port_(portOf(fd_.get())) {}
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }
  // The next connection, or none after a few seconds.
  UniqueFd accept() {
    // An empty UniqueFd means no connection came, so callers check it with ASSERT_TRUE instead of
    // blocking forever when the link never connects.
    if (!loopback::waitFor(fd_.get(), POLLIN, std::chrono::steady_clock::now() + 5s)) return {};
    return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  void close() { fd_.reset(); }
  // Whether a connection waits to be accepted now.
  bool hasWaiting() const {
    // A deadline of now makes the wait a check without blocking; tests use it to show that no
    // connection attempt reached this listener.
    return loopback::waitFor(fd_.get(), POLLIN, std::chrono::steady_clock::now());
  }

 private:
  static UniqueFd listenOn(int family) {
    if (family == AF_INET) return loopback::listen();
    // The IPv6 listener is built by hand. sin6_port is left at zero so the system picks the port.
    // A host without ::1 throws, so the test fails with that reason rather than going on with a
    // bad descriptor.
    UniqueFd fd(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    local.sin6_addr = in6addr_loopback;
    if (!fd || ::bind(fd.get(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0 ||
        ::listen(fd.get(), 8) != 0) {
      throw std::runtime_error("no IPv6 loopback to listen on");
    }
    return fd;
  }
  // The port is read back with getsockname. The family decides which address layout holds it, and
  // ntohs turns it from network order to host order.
  static std::uint16_t portOf(int fd) {
    sockaddr_storage local{};
    socklen_t size = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &size);
    return ntohs(local.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6&>(local).sin6_port
                                             : reinterpret_cast<sockaddr_in&>(local).sin_port);
  }

  UniqueFd fd_;
  std::uint16_t port_;
};

// The next whole message from a peer socket; a failure to get one fails the test.
message readMessage(int fd, loopback::MessageReader& reader) {
  try {
    // Any exception from the reader becomes a test failure and an empty message, so the caller's
    // later expectations fail instead of the test aborting.
    return reader.receiveFrom(fd, std::chrono::steady_clock::now() + 30s);
  } catch (const std::exception& failure) {
    ADD_FAILURE() << "no whole message arrived: " << failure.what();
    return message();
  }
}

ReadResult awaitRead(ServerLink& link, std::span<char> buffer) {
  // Each round waits up to 100 ms, so the whole wait is about ten seconds. A result of nothing
  // means no data yet and loops again; any other kind is returned at once, and running out of
  // rounds gives a value-initialized ReadResult.
  for (int round = 0; round < 100; ++round) {
    link.waitReadable(100ms);
    const ReadResult result = link.receive(buffer);
    if (result.kind != ReadResult::Kind::nothing) return result;
  }
  return {};
}

// Returns the error text, or "nothing raised" when connect succeeds, so one string comparison
// catches both a wrong message and a missing failure.
std::string connectFailure(ServerLink& link, const std::string& host, std::uint16_t port) {
  try {
    link.connect(host, port);
  } catch (const std::runtime_error& e) {
    return e.what();
  }
  return "nothing raised";
}

TEST(TcpServerLink, ConnectsLogsOnAndSendsWholeMessages) {
  Listener server;
  ClientFixture f;
  f.state.tcpSocket = makeTcpServerLink();
  // The second input supplies the address that the "@connect" command waits for; the logon that
  // follows carries the screen name set up by the fixture.
  processInput(f.state, "@connect", true);
  processInput(f.state, "127.0.0.1:" + std::to_string(server.port()), true);
  UniqueFd peer = server.accept();
  ASSERT_TRUE(peer);
  loopback::MessageReader reader;
  const message logon = readMessage(peer.get(), reader);
  EXPECT_EQ(logon.type, msgInfo);
  EXPECT_EQ(logon.getMsg(), "INFO_LOGON");
  EXPECT_EQ(logon.getValue("screen_name"), "Bob");

  // A big message goes out whole while the peer is slow to read it.
  const std::string big(8 << 20, 'b');
  // 8 << 20 bytes is 8388608, far more than the socket buffers hold, so the send must stall until
  // the peer reads. It runs on its own thread, and the sleep lets the buffers fill before reading
  // begins.
  std::thread sender([&] { processInput(f.state, big, true); });
  std::this_thread::sleep_for(200ms);
  const message chat = readMessage(peer.get(), reader);
  sender.join();
  EXPECT_EQ(chat.type, msgChat);
  EXPECT_EQ(chat.getMsg(), big);
  EXPECT_EQ(chat.getValue("_msgVersion"), "0.70");

  // Data from the server arrives; a second connect while connected is refused.
  const std::string reply = message(-1, "srv", "hello", msgChat).serialize();
  // The peer writes a serialized chat message; the link hands back the raw bytes, which are
  // compared byte for byte with what was sent.
  ASSERT_EQ(::send(peer.get(), reply.data(), reply.size(), 0), static_cast<ssize_t>(reply.size()));
  std::vector<char> buffer(65536);
  const ReadResult got = awaitRead(*f.state.tcpSocket, buffer);
  EXPECT_EQ(got.kind, ReadResult::Kind::data);
  EXPECT_EQ(std::string(buffer.data(), got.count), reply);
  // A connect while already connected throws the same text as a refused connection.
  EXPECT_EQ(connectFailure(*f.state.tcpSocket, "127.0.0.1", server.port()),
            "Unable to connect socket");
}

// Two threads send large messages at once to a peer that reads slowly through a small
// receive buffer, so every send stalls part-way many times: each message must still
// arrive whole, with nothing of the other thread's inside it.
TEST(TcpServerLink, LargeMessagesSentAtOnceFromTwoThreadsArriveWhole) {
  Listener server;
  const int small = 4096;
  // Set on the listening socket before accept so the accepted connection inherits the small
  // receive buffer and the senders stall often.
  ASSERT_EQ(::setsockopt(server.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small), 0);
  auto link = makeTcpServerLink();
  link->connect("127.0.0.1", server.port());
  UniqueFd peer = server.accept();
  ASSERT_TRUE(peer);

  constexpr int kThreads = 2;
  constexpr int kEach = 6;
  // Each body is 2^20 = 1048576 bytes, many times the receive buffer, so each send completes only
  // in many partial writes.
  constexpr std::size_t kSize = std::size_t{1} << 20;
  // The prefix names the sender and index: thread 1, message 3 gives "1/3:" followed by 1048576
  // 'b' bytes. The receiver recovers the thread from the first character and checks the order per
  // thread.
  const auto text = [](int thread, int i) {
    return std::to_string(thread) + "/" + std::to_string(i) + ":" +
           std::string(kSize, static_cast<char>('a' + thread));
  };
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    // link and text are captured by reference; the threads are joined below before either goes out
    // of scope.
    senders.emplace_back([&link, &text, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string bytes = message(-1, "Bob", text(t, i), msgChat).serialize();
        EXPECT_EQ(link->send(bytes), SendResult::sent);
      }
    });
  }

  loopback::MessageReader reader;
  std::vector<std::string> received;
  bool onlyMessages = true;
  std::vector<char> buffer(8192);
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The loop ends on all twelve messages, the deadline, a poll timeout, end of stream or error, or
  // bytes that do not frame as messages.
  while (received.size() < kThreads * kEach && std::chrono::steady_clock::now() < deadline) {
    if (!loopback::waitFor(peer.get(), POLLIN, deadline)) break;
    const ssize_t got = ::recv(peer.get(), buffer.data(), buffer.size(), 0);
    if (got <= 0) break;
    // feed returns false once the bytes stop forming messages; &= keeps onlyMessages false from
    // then on.
    onlyMessages &= reader.feed(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
    if (!onlyMessages) break;
    while (!reader.empty()) received.push_back(reader.take().getMsg());
    std::this_thread::sleep_for(50us);  // a slow reader keeps the buffers full
  }
  peer.reset();  // after a failure, the senders need not wait for their stall limit
  for (std::thread& s : senders) s.join();

  EXPECT_TRUE(onlyMessages) << "bytes of one message landed inside another";
  ASSERT_EQ(received.size(), std::size_t{kThreads * kEach});
  // next[t] counts the messages seen from thread t. Each thread's messages must arrive in the
  // order sent, while the two threads may interleave freely between whole messages.
  int next[kThreads] = {};
  for (const std::string& msg : received) {
    // An empty message reads '\0' here, giving -48, which the check below rejects.
    const int t = msg[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << msg.substr(0, 20);
    EXPECT_EQ(msg, text(t, next[t])) << "message " << next[t] << " of thread " << t;
    ++next[t];
  }
}

TEST(TcpServerLink, ALostConnectionCanBeMadeAgain) {
  Listener server;
  auto link = makeTcpServerLink();
  link->connect("127.0.0.1", server.port());
  {
    // Leaving this block destroys the accepted socket, ending the connection from the server side.
    UniqueFd first = server.accept();
    ASSERT_TRUE(first);
  }  // the server ends the connection
  std::vector<char> buffer(1024);
  // After the server ends the connection, connected turns false but alive stays true: the link
  // object can still make a new connection, as shown below.
  EXPECT_EQ(awaitRead(*link, buffer).kind, ReadResult::Kind::closed);
  EXPECT_FALSE(link->connected());
  EXPECT_TRUE(link->alive());
  EXPECT_EQ(link->send("lost"), SendResult::notConnected);

  link->connect("127.0.0.1", server.port());
  UniqueFd second = server.accept();
  ASSERT_TRUE(second);
  EXPECT_EQ(link->send("again"), SendResult::sent);
  char got[5];
  // MSG_WAITALL makes recv wait for all 5 bytes, so a short read cannot pass by chance.
  EXPECT_EQ(::recv(second.get(), got, sizeof got, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(got, 5), "again");
}

TEST(TcpServerLink, DisconnectEndsTheConnectionOnceAndLeavesTheLinkForAnother) {
  Listener server;
  auto link = makeTcpServerLink();
  // disconnect reports true only when it actually ended a connection: false before any connect and
  // false when repeated.
  EXPECT_FALSE(link->disconnect());
  link->connect("127.0.0.1", server.port());
  UniqueFd first = server.accept();
  ASSERT_TRUE(first);
  EXPECT_TRUE(link->disconnect());
  EXPECT_FALSE(link->connected());
  EXPECT_TRUE(link->alive());
  EXPECT_FALSE(link->disconnect());
  EXPECT_EQ(link->send("gone"), SendResult::notConnected);
  // The server sees the end; the receive side hears of it once.
  char byte = 0;
  // A recv of 0 is the orderly end of stream seen by the server.
  EXPECT_EQ(::recv(first.get(), &byte, 1, 0), 0);
  std::vector<char> buffer(1024);
  // After a local disconnect, receive reports ended exactly once; later reads report nothing.
  EXPECT_EQ(link->receive(buffer).kind, ReadResult::Kind::ended);
  EXPECT_EQ(link->receive(buffer).kind, ReadResult::Kind::nothing);

  link->connect("127.0.0.1", server.port());
  UniqueFd second = server.accept();
  ASSERT_TRUE(second);
  EXPECT_EQ(link->send("again"), SendResult::sent);
  char got[5];
  EXPECT_EQ(::recv(second.get(), got, sizeof got, MSG_WAITALL), 5);
  EXPECT_EQ(std::string(got, 5), "again");
}

TEST(TcpServerLink, FailedConnectsRaiseAndLeaveTheLinkUsable) {
  Listener closed;
  const std::uint16_t deadPort = closed.port();
  // Closing the listener frees its port, so connects to deadPort are refused.
  closed.close();
  auto link = makeTcpServerLink();
  EXPECT_EQ(connectFailure(*link, "127.0.0.1", deadPort), "Unable to connect socket");
  // An empty host fails at resolution, before any connect is tried.
  EXPECT_EQ(connectFailure(*link, "", deadPort), "Unable to resolve host ''");
  // A zero byte would cut the name short: refused, not taken as 127.0.0.1 (the text of
  // the failure ends at that byte).
  EXPECT_EQ(connectFailure(*link, std::string("127.0.0.1\0x", 11), deadPort),
            "Unable to resolve host '127.0.0.1");
  EXPECT_TRUE(link->alive());
  EXPECT_FALSE(link->connected());
  EXPECT_EQ(link->send("x"), SendResult::notConnected);

  // A second close is accepted. Afterwards alive is false, yet connect still fails with the
  // connect text and send reports notConnected.
  link->close();
  link->close();
  EXPECT_FALSE(link->alive());
  EXPECT_EQ(connectFailure(*link, "127.0.0.1", deadPort), "Unable to connect socket");
  EXPECT_EQ(link->send("x"), SendResult::notConnected);
}

TEST(TcpServerLink, SendingToAPeerThatLeftNeverKillsTheProcess) {
  Listener server;
  auto link = makeTcpServerLink();
  link->connect("127.0.0.1", server.port());
  // The server accepts and drops the connection at once, so later sends meet a peer that has left.
  server.accept().reset();
  std::vector<char> buffer(1024);
  SendResult last = SendResult::sent;
  // The first send after the peer left may still be accepted by the system.
  for (int i = 0; i < 50 && last == SendResult::sent; ++i) {
    // Up to 50 sends of 65536 bytes, 10 ms apart, stopping at the first that is not sent. The test
    // passes only if the process survives these writes to a closed peer.
    last = link->send(std::string(65536, 'x'));
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_NE(last, SendResult::sent);
  const ReadResult end = awaitRead(*link, buffer);
  // Either kind is accepted, since the read may see the reset or the plain close first.
  EXPECT_TRUE(end.kind == ReadResult::Kind::lost || end.kind == ReadResult::Kind::closed);
}

TEST(TcpServerLink, ReachesAServerOnIPv6Loopback) {
  Listener server(AF_INET6);
  ClientFixture f;
  f.state.tcpSocket = makeTcpServerLink();
  const std::string where = "[::1]:" + std::to_string(server.port());
  processInput(f.state, "@connect", true);
  processInput(f.state, where, true);
  // The last line shown echoes the address as typed, brackets included.
  EXPECT_EQ(f.seen->lines.back(), "Attempting Connection to " + where);
  UniqueFd peer = server.accept();
  ASSERT_TRUE(peer);
  loopback::MessageReader reader;
  EXPECT_EQ(readMessage(peer.get(), reader).getMsg(), "INFO_LOGON");
  EXPECT_TRUE(f.state.tcpSocket->connected());
}

TEST(ResolveHost, NumericAddressesNeedNoLookup) {
  struct Case {
    std::string host;
    int family;
  };
  // The IPv4-mapped form stays AF_INET6; the resolver does not turn it into an IPv4 address.
  const Case kCases[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}, {"::ffff:127.0.0.1", AF_INET6}};
  for (const Case& c : kCases) {
    const std::vector<SocketAddress> found = resolveHost(c.host, 9003);
    ASSERT_EQ(found.size(), 1u) << c.host;
    EXPECT_EQ(found[0].family(), c.family) << c.host;
    const auto& any = reinterpret_cast<const sockaddr_in&>(found[0].storage);
    EXPECT_EQ(ntohs(any.sin_port), 9003) << c.host;  // both families keep the port there
  }
  // resolveHost takes bare addresses only: brackets belong to parseServerAddress, a trailing space
  // is not trimmed, and a second "::" is malformed.
  for (const std::string bad : {"", "[::1]", "::1::2", "127.0.0.1 "}) {
    try {
      resolveHost(bad, 9002);
      ADD_FAILURE() << bad << " resolved";
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), "Unable to resolve host '" + bad + "'");
    }
  }
}

// The addresses of a name are tried in the order given until one answers, whatever
// their families.
TEST(ConnectToFirst, TriesEachAddressInTurn) {
  Listener v4(AF_INET);
  Listener v6(AF_INET6);
  Listener gone;
  // The freed port serves as the refusing address in both families.
  const std::uint16_t deadPort = gone.port();
  gone.close();
  const SocketAddress live4 = resolveHost("127.0.0.1", v4.port()).front();
  const SocketAddress live6 = resolveHost("::1", v6.port()).front();
  const SocketAddress dead4 = resolveHost("127.0.0.1", deadPort).front();
  const SocketAddress dead6 = resolveHost("::1", deadPort).front();
  struct Case {
    std::vector<SocketAddress> addresses;
    int answeringFamily;  // 0: none answers
  };
  const Case kCases[] = {
      {{dead6, live4}, AF_INET},
      {{dead4, live6}, AF_INET6},
      {{dead4, dead6, live4}, AF_INET},
      {{live4, live6}, AF_INET},
      {{live6, live4}, AF_INET6},
      {{dead6, dead4}, 0},
      {{}, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.answeringFamily);
    try {
      // Cases where no address answers throw before reaching the checks below, and so does the
      // empty list.
      TcpSocket socket = connectToFirst(c.addresses, 10s);
      EXPECT_EQ(socket.family(), c.answeringFamily);
      Listener& answered = c.answeringFamily == AF_INET ? v4 : v6;
      EXPECT_TRUE(answered.accept());
      // Nothing after the address that answered was tried.
      Listener& other = c.answeringFamily == AF_INET ? v6 : v4;
      // No waiting connection on the other listener shows that no address after the answering one
      // was tried.
      EXPECT_FALSE(other.hasWaiting());
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(c.answeringFamily, 0);
      EXPECT_STREQ(e.what(), "Unable to connect socket");
    }
  }
}

// 9002 is the port used when the text has none. Leading zeros are read as decimal, an empty host
// is kept, a bare IPv6 address with several colons is taken whole as the host, and a zone suffix
// stays inside the brackets.
TEST(ParseServerAddress, ReadsHostPortAndBracketedIPv6) {
  struct Case {
    std::string text;
    std::string host;
    std::uint16_t port;
  };
  const Case kCases[] = {
      {"localhost", "localhost", 9002},
      {"localhost:9003", "localhost", 9003},
      {"10.0.0.1:1", "10.0.0.1", 1},
      {"example.org:65535", "example.org", 65535},
      {"host:009002", "host", 9002},
      {"", "", 9002},
      {":80", "", 80},
      {"[::1]", "::1", 9002},
      {"[::1]:9003", "::1", 9003},
      {"[fe80::1%lo]:80", "fe80::1%lo", 80},
      {"[]", "", 9002},
      {"::1", "::1", 9002},
      {"2001:db8::7", "2001:db8::7", 9002},
  };
  for (const Case& c : kCases) {
    const ServerAddress got = parseServerAddress(c.text, 9002);
    EXPECT_EQ(got.host, c.host) << c.text;
    EXPECT_EQ(got.port, c.port) << c.text;
  }
}

// A port must be plain decimal digits from 1 to 65535: no sign, space, hex or name, and values
// beyond 32 or 64 bits are refused too. Bracketed IPv6 must be closed and followed by nothing or
// by a colon and a port.
TEST(ParseServerAddress, RefusesABadPortWithTheReason) {
  struct Case {
    std::string text;
    std::string reason;
  };
  const auto port = [](const std::string& p) {
    return "Invalid port '" + p + "': a port is a number from 1 to 65535";
  };
  const auto brackets = [](const std::string& t) {
    return "Invalid server address '" + t +
           "': an IPv6 address is written [ADDRESS] or [ADDRESS]:PORT";
  };
  const Case kCases[] = {
      {"host:0", port("0")},
      {"host:65536", port("65536")},
      {"host:4294967297", port("4294967297")},
      {"host:99999999999999999999999", port("99999999999999999999999")},
      {"host:", port("")},
      {"host:+80", port("+80")},
      {"host:-1", port("-1")},
      {"host: 80", port(" 80")},
      {"host:80 ", port("80 ")},
      {"host:0x50", port("0x50")},
      {"[::1]:", port("")},
      {"[::1]:0", port("0")},
      {"[::1]:http", port("http")},
      {"[::1", brackets("[::1")},
      {"[::1]9002", brackets("[::1]9002")},
      {"[::1]]:80", brackets("[::1]]:80")},
  };
  for (const Case& c : kCases) {
    try {
      const ServerAddress got = parseServerAddress(c.text, 9002);
      ADD_FAILURE() << c.text << " gave " << got.host << " port " << got.port;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(e.what(), c.reason) << c.text;
    }
  }
}

// The text gives weekday, two-digit day, month abbreviation, year and 24-hour time. For -1 the
// time falls in the second before zero, so milliseconds are rounded down, not toward zero. The
// last pair checks the final millisecond of a leap day and the one after it.
TEST(UtcTimeText, FormatsLikeTheHeaderOfAnEmail) {
  struct Case {
    std::int64_t millis;
    const char* text;
  };
  const Case kCases[] = {
      {1231138989750, "Mon, 05 Jan 2009 07:03:09 UTC"},
      {0, "Thu, 01 Jan 1970 00:00:00 UTC"},
      {-1, "Wed, 31 Dec 1969 23:59:59 UTC"},
      {1798761599999, "Thu, 31 Dec 2026 23:59:59 UTC"},
      {951868799999, "Tue, 29 Feb 2000 23:59:59 UTC"},
      {951868800000, "Wed, 01 Mar 2000 00:00:00 UTC"},
  };
  for (const Case& c : kCases) EXPECT_EQ(utcTimeText(c.millis), c.text) << c.millis;
}

}  // namespace
