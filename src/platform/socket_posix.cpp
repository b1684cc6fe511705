/*
 * Resolves host names and connects TCP client sockets within a time limit, then sends, receives
 * and waits on them while the socket itself never blocks. Every wait goes through poll: waitFor
 * keeps one deadline across signal interruptions for connect and sendAll, while waitForInput waits
 * once on the socket and a wake descriptor together. connectToFirst spends one budget on the
 * resolved addresses in order. For each address it makes a socket of that family through create,
 * which sets O_NONBLOCK, so connect returns at once and then waits for the socket to become
 * writable.
 */
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/socket.h"

namespace {

// Waits for events on fd for at most `timeout`, retrying after signals with the time left.
// Returns the revents seen, or 0 when the time ran out.
short waitFor(int fd, short events, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  // The deadline is fixed once, so a poll cut short by a signal is retried with only the time
  // left, not the whole timeout again.
  const auto deadline = Clock::now() + timeout;
  while (true) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    pollfd entry{fd, events, 0};
    // A spent budget still polls once with 0, so an event already there is seen instead of being
    // reported as a timeout.
    const int ready = ::poll(&entry, 1, left.count() > 0 ? static_cast<int>(left.count()) : 0);
    if (ready > 0) return entry.revents;
    if (ready == 0) return 0;
    // Any other poll failure is reported as POLLERR, which callers looking for POLLOUT treat as a
    // broken socket.
    if (errno != EINTR) return POLLERR;
  }
}

void setOption(int fd, int level, int name, int value) {
  // Keepalive tuning is a refinement; a kernel that refuses it still gives a working socket.
  ::setsockopt(fd, level, name, &value, sizeof value);
}

}  // namespace

std::vector<SocketAddress> resolveHost(const std::string& host, std::uint16_t port) {
  std::vector<SocketAddress> found;
  // A zero byte would end the name early and resolve something else than what was asked.
  if (!host.empty() && host.find('\0') == std::string::npos) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    // The port is passed as decimal text and is never looked up as a service name.
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &list) == 0) {
      for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
        // An entry longer than the storage is skipped rather than copied past its end.
        if (entry->ai_addrlen > sizeof(sockaddr_storage)) continue;
        SocketAddress address;
        std::memcpy(&address.storage, entry->ai_addr, entry->ai_addrlen);
        address.size = entry->ai_addrlen;
        found.push_back(address);
      }
      ::freeaddrinfo(list);
    }
  }
  // Every failure ends here with one message: an empty host, a zero byte, a resolver error, or no
  // IPv4 or IPv6 entry.
  if (found.empty()) throw std::runtime_error("Unable to resolve host '" + host + "'");
  return found;
}

TcpSocket TcpSocket::create(int family) {
  // Non-blocking is set through fcntl after creation, reading F_GETFL first so the other status
  // flags survive F_SETFL.
  UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
  if (!fd) throw std::runtime_error("Unable to create socket");
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    throw std::runtime_error("Unable to set socket blocking");
  }
  return TcpSocket(std::move(fd), family);
}

void TcpSocket::connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
  const auto fail = [] { throw std::runtime_error("Unable to connect socket"); };
  // A socket of one family cannot connect to an address of the other, so this is refused with the
  // same error as a failed connect.
  if (address.family() != family_) fail();
  int result =
      ::connect(fd_.get(), reinterpret_cast<const sockaddr*>(&address.storage), address.size);
  // EINPROGRESS is the usual answer of a non-blocking connect, and after EINTR the connection also
  // goes on in the background, so both go on to wait for the socket to become writable.
  if (result != 0 && errno != EINPROGRESS && errno != EINTR) fail();
  if (result != 0) {
    const short seen = waitFor(fd_.get(), POLLOUT, timeout);
    // 0 means the time ran out. Any other event, POLLERR included, still needs SO_ERROR to tell
    // whether the connect worked.
    if (seen == 0) fail();
    int error = 0;
    socklen_t size = sizeof error;
    // SO_ERROR holds the outcome of the pending connect: 0 when it stands, otherwise a code such
    // as ECONNREFUSED.
    if (::getsockopt(fd_.get(), SOL_SOCKET, SO_ERROR, &error, &size) != 0 || error != 0) fail();
  }
  // A link that died silently is noticed in the end; a chat line is small and wants no delay.
  setOption(fd_.get(), SOL_SOCKET, SO_KEEPALIVE, 1);
  // Idle for 60 s, then a probe every 10 s, 6 of them: a silent link is given up after about 60 +
  // 6 × 10 = 120 seconds.
  setOption(fd_.get(), IPPROTO_TCP, TCP_KEEPIDLE, 60);
  setOption(fd_.get(), IPPROTO_TCP, TCP_KEEPINTVL, 10);
  setOption(fd_.get(), IPPROTO_TCP, TCP_KEEPCNT, 6);
  setOption(fd_.get(), IPPROTO_TCP, TCP_NODELAY, 1);
}

TcpSocket connectToFirst(const std::vector<SocketAddress>& addresses,
                         std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + timeout;
  for (const SocketAddress& address : addresses) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // An empty list, or a budget spent before an address is reached, goes straight to the raise
    // below.
    if (left.count() <= 0) break;
    try {
      TcpSocket socket = TcpSocket::create(address.family());
      // Each attempt gets all the time left, not a share: with 5 s and a first address that hangs
      // until then, the later addresses are never tried.
      socket.connect(address, left);
      return socket;
    } catch (const std::runtime_error&) {
      // Refused, unreachable or not a family this system has: the next address may answer.
    }
  }
  throw std::runtime_error("Unable to connect socket");
}

TcpSocket::SendStatus TcpSocket::sendAll(std::string_view bytes, std::chrono::milliseconds stall) {
  while (!bytes.empty()) {
    // On the non-blocking socket, send takes what fits and the rest loops. MSG_NOSIGNAL turns a
    // closed peer into EPIPE, which is reported as broken.
    const ssize_t sent = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (sent >= 0) {
      bytes.remove_prefix(static_cast<std::size_t>(sent));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return SendStatus::broken;
    // stall starts over after each wait that finds room, so a slow peer that keeps taking bytes
    // never times out; only a whole stall without room does.
    const short seen = waitFor(fd_.get(), POLLOUT, stall);
    if (seen == 0) return SendStatus::timedOut;
    // Woken without POLLOUT means POLLERR or POLLHUP alone, or a failed poll, and each is treated
    // as broken.
    if ((seen & POLLOUT) == 0) return SendStatus::broken;
  }
  return SendStatus::sent;
}

TcpSocket::Received TcpSocket::receive(std::span<char> buffer) {
  while (true) {
    // The socket has been non-blocking since create, so recv needs no flag to return at once.
    const ssize_t count = ::recv(fd_.get(), buffer.data(), buffer.size(), 0);
    if (count > 0) return {RecvStatus::data, static_cast<std::size_t>(count)};
    if (count == 0) return {RecvStatus::closed, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {RecvStatus::wouldBlock, 0};
    return {RecvStatus::failed, 0};
  }
}

// Unlike close, shutdown leaves the descriptor number held, so a thread still using it keeps a
// valid descriptor.
void TcpSocket::shutdownBoth() {
  ::shutdown(fd_.get(), SHUT_RDWR);
}

InputReady waitForInput(int wakeFd, int socketFd, std::chrono::milliseconds timeout) {
  // poll skips an entry with a negative descriptor, which is how socketFd < 0 means none.
  pollfd entries[2] = {{wakeFd, POLLIN, 0}, {socketFd, POLLIN, 0}};
  // A longer wait is cut to a day; the caller waits again.
  constexpr std::int64_t kLongest = 24 * 3600 * 1000;
  // 24 × 3600 × 1000 = 86,400,000 ms, which fits poll's int; a negative timeout becomes -1,
  // waiting without limit.
  const int limit = timeout.count() < 0
                        ? -1
                        : static_cast<int>(std::min<std::int64_t>(timeout.count(), kLongest));
  InputReady ready;
  // 0 is a timeout and -1 a failure, including EINTR from a signal; both report nothing ready.
  if (::poll(entries, 2, limit) <= 0) return ready;
  ready.wake = entries[0].revents != 0;
  // Any nonzero revents counts, POLLNVAL included.
  ready.socket = entries[1].revents != 0;
  return ready;
}
