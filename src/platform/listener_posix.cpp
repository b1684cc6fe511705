/*
 * Sets up the server's listening socket, turns each accepted connection into an owned descriptor
 * with its peer's address as text, and moves bytes on connections without waiting. The constructor
 * reads host into one sockaddr_storage, binds it and listens on it, then reads the bound address
 * back so that port 0 becomes the real port. accept, receiveSome and sendSome each loop only to
 * retry EINTR (accept also ECONNABORTED) and map every other errno onto a small set of statuses.
 * The two helpers read the same family-tagged storage for the text and for the port.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "platform/listener.h"

namespace {

// Formats only the address part; any family but AF_INET6 is read as IPv4. INET6_ADDRSTRLEN fits
// the longest text of either family.
std::string addressText(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
  } else {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
  }
  return text;
}

// Picks the family's port field and turns it from network byte order: the bytes 0xC3 0x50 give
// 50000.
std::uint16_t portOf(const sockaddr_storage& address) {
  return ntohs(address.ss_family == AF_INET6
                   ? reinterpret_cast<const sockaddr_in6&>(address).sin6_port
                   : reinterpret_cast<const sockaddr_in&>(address).sin_port);
}

}  // namespace

TcpListener::TcpListener(const std::string& host, std::uint16_t port, const std::string& shown) {
  const auto fail = [&shown](const std::string& reason) {
    throw std::runtime_error("Unable to listen on " + shown + ": " + reason);
  };
  const auto failWithSystem = [&fail] { fail(std::strerror(errno)); };

  // Zeroed so the fields the parse leaves alone, such as sin6_flowinfo and sin6_scope_id, are 0
  // when bound.
  sockaddr_storage address{};
  socklen_t size = 0;
  if (auto& v4 = reinterpret_cast<sockaddr_in&>(address);
      ::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    size = sizeof v4;
  } else if (auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
             ::inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    size = sizeof v6;
  } else {
    // fail throws, so bind never sees a size of 0.
    fail("not a numeric IPv4 or IPv6 address");
  }

  fd_.reset(::socket(address.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!fd_) failWithSystem();
  const int on = 1;
  // SO_REUSEADDR lets the port be bound again while connections of an earlier run still linger in
  // TIME_WAIT.
  if (::setsockopt(fd_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) failWithSystem();
  if (address.ss_family == AF_INET6 &&
      ::setsockopt(fd_.get(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
    failWithSystem();
  }
  if (::bind(fd_.get(), reinterpret_cast<const sockaddr*>(&address), size) != 0) failWithSystem();
  if (::listen(fd_.get(), SOMAXCONN) != 0) failWithSystem();
  // size is in and out and still holds the family's length; reading the address back is how port 0
  // turns into the number the system picked.
  if (::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size) != 0) {
    failWithSystem();
  }
  port_ = portOf(address);
}

// Loops only past an interrupted call or a connection aborted before it was taken; every other
// outcome returns on its first pass.
TcpListener::Accept TcpListener::accept(AcceptedConnection& out, int& error) {
  while (true) {
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    UniqueFd fd(::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&address), &length,
                          SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return Accept::none;
      // The aborted connection is gone, but another may be waiting behind it, so accept4 is simply
      // called again.
      if (error == EINTR || error == ECONNABORTED) continue;
      // Kept apart from failed because the waiting connection stays in the backlog and keeps the
      // listener readable until one descriptor is freed and acceptAndClose takes it.
      if (error == EMFILE || error == ENFILE) return Accept::outOfDescriptors;
      return Accept::failed;
    }
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    out.fd = std::move(fd);
    out.address = addressText(address);
    const std::string port = std::to_string(portOf(address));
    // The brackets keep the colons of an IPv6 address apart from the colon before the port.
    out.peer =
        address.ss_family == AF_INET6 ? "[" + out.address + "]:" + port : out.address + ":" + port;
    return Accept::accepted;
  }
}

void TcpListener::acceptAndClose() {
  // The temporary UniqueFd is destroyed at the end of this statement, closing the connection at
  // once; errors are ignored.
  UniqueFd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
}

IoResult receiveSome(int fd, std::span<char> buffer) {
  while (true) {
    // MSG_DONTWAIT keeps this one call from waiting whatever the descriptor's own flags.
    const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_DONTWAIT);
    if (n > 0) return {IoStatus::done, static_cast<std::size_t>(n), 0};
    if (n == 0) return {IoStatus::closed, 0, 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::wouldBlock, 0, 0};
    return {IoStatus::failed, 0, errno};
  }
}

IoResult sendSome(int fd, std::span<const std::string_view> parts) {
  constexpr std::size_t kMostParts = 64;
  std::array<iovec, kMostParts> vectors{};
  // Parts past the 64th wait for a later call; the count returned tells the caller how far the
  // bytes went, which may end inside a part.
  const std::size_t count = std::min(parts.size(), kMostParts);
  for (std::size_t i = 0; i < count; ++i) {
    // sendmsg only reads the buffers, but iovec's pointer is not const, hence the cast.
    vectors[i] = {const_cast<char*>(parts[i].data()), parts[i].size()};
  }
  msghdr header{};
  header.msg_iov = vectors.data();
  header.msg_iovlen = count;
  while (true) {
    // MSG_NOSIGNAL turns a write to a closed peer into EPIPE, returned as failed, instead of
    // raising SIGPIPE.
    const ssize_t n = ::sendmsg(fd, &header, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return {IoStatus::done, static_cast<std::size_t>(n), 0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {IoStatus::wouldBlock, 0, 0};
    return {IoStatus::failed, 0, errno};
  }
}
