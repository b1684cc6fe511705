/*
 * Tests resolveHost and connectToFirst against real loopback sockets. Listener opens a listening
 * socket on a system-chosen port for either family. Its accept and hasWaiting poll through
 * loopback::waitFor, so a missing connection ends in a false result rather than a hang.
 * resolveHost must take numeric addresses without a lookup and reject malformed text with a
 * message that quotes it. connectToFirst must stop at the first address that accepts.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "loopback.h"
#include "platform/unique_fd.h"

namespace {

using namespace std::chrono_literals;

// A listening socket on loopback (127.0.0.1, or ::1 for AF_INET6) at a port the system
// picks.
class Listener {
 public:
  // fd_ is declared before port_, so the socket is open by the time portOf reads its port.
  explicit Listener(int family = AF_INET) : fd_(listenOn(family)), port_(portOf(fd_.get())) {}
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }
  // The next connection, or none after a few seconds.
  UniqueFd accept() {
    // Waits at most 5 s and returns an empty UniqueFd on a timeout, which the tests read as false.
    if (!loopback::waitFor(fd_.get(), POLLIN, std::chrono::steady_clock::now() + 5s)) return {};
    return UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }
  void close() { fd_.reset(); }
  // Whether a connection waits to be accepted now.
  bool hasWaiting() const {
    // A deadline of now makes the poll a check that does not wait.
    return loopback::waitFor(fd_.get(), POLLIN, std::chrono::steady_clock::now());
  }

 private:
  static UniqueFd listenOn(int family) {
    if (family == AF_INET) return loopback::listen();
    // Port 0 in the zeroed address lets the kernel pick. A host without IPv6 loopback throws from
    // the constructor.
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
  // Reads back the port the kernel chose, taking it from whichever address structure the family
  // says the socket has.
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

TEST(ResolveHost, NumericAddressesNeedNoLookup) {
  struct Case {
    std::string host;
    int family;
  };
  // The IPv4-mapped form stays AF_INET6 rather than being turned into an IPv4 address.
  const Case kCases[] = {{"127.0.0.1", AF_INET}, {"::1", AF_INET6}, {"::ffff:127.0.0.1", AF_INET6}};
  for (const Case& c : kCases) {
    const std::vector<SocketAddress> found = resolveHost(c.host, 9003);
    ASSERT_EQ(found.size(), 1u) << c.host;
    EXPECT_EQ(found[0].family(), c.family) << c.host;
    const auto& any = reinterpret_cast<const sockaddr_in&>(found[0].storage);
    EXPECT_EQ(ntohs(any.sin_port), 9003) << c.host;  // both families keep the port there
  }
  // The bracketed form is rejected here, since brackets belong to host:port text, not to a bare
  // host. A trailing space is rejected too.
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
  // Its port is taken and then closed, so connecting there is refused at once and gives a dead
  // address of either family.
  Listener gone;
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
  // Dead addresses are passed over whatever their family. Between two live ones the earlier wins.
  // An empty list and an all-dead list both throw.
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
      TcpSocket socket = connectToFirst(c.addresses, 10s);
      EXPECT_EQ(socket.family(), c.answeringFamily);
      Listener& answered = c.answeringFamily == AF_INET ? v4 : v6;
      EXPECT_TRUE(answered.accept());
      // Nothing after the address that answered was tried.
      Listener& other = c.answeringFamily == AF_INET ? v6 : v4;
      EXPECT_FALSE(other.hasWaiting());
    } catch (const std::runtime_error& e) {
      // The catch path is allowed only for the cases where no address answers.
      EXPECT_EQ(c.answeringFamily, 0);
      EXPECT_STREQ(e.what(), "Unable to connect socket");
    }
  }
}

}  // namespace
