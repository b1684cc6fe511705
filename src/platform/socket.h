// TCP client sockets, IPv4 and IPv6.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/unique_fd.h"

// One address to connect to: an IPv4 or IPv6 address with its port.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t size = 0;
  int family() const { return storage.ss_family; }
};

// Every TCP address of host (IPv4 and IPv6) with port, in the order the resolver gives
// them. A numeric address (dotted IPv4, or IPv6 without brackets) is used as it is, without
// a lookup. Raises "Unable to resolve host '" + host + "'". Any thread; may wait for the
// resolver.
std::vector<SocketAddress> resolveHost(const std::string& host, std::uint16_t port);

class TcpSocket;

// Which of the two descriptors a wait found ready.
struct InputReady {
  bool socket = false;  // readable, hung up or failed: a read tells which
  bool wake = false;
};
// Waits until socketFd (none when negative) or wakeFd has something to read, or timeout
// passes (a negative timeout waits without limit). A signal ends the wait early with
// nothing ready.
InputReady waitForInput(int wakeFd, int socketFd, std::chrono::milliseconds timeout);

// Connects to each address in turn, in the order given, until a connection stands; all
// the attempts together take at most timeout. Raises "Unable to connect socket" when none
// stands (an address whose family the system cannot make sockets of counts as failed).
TcpSocket connectToFirst(const std::vector<SocketAddress>& addresses,
                         std::chrono::milliseconds timeout);

// A non-blocking, close-on-exec TCP socket of one address family.
class TcpSocket {
 public:
  // family is AF_INET or AF_INET6. Raises "Unable to create socket" or "Unable to set
  // socket blocking".
  static TcpSocket create(int family = AF_INET);

  // Connects to address (of this socket's family) and waits until the connection stands
  // or timeout passes; then turns on keepalive. A socket that has seen a connect cannot
  // connect again. Raises "Unable to connect socket" (refused, unreachable, timed out,
  // another family, or already connected).
  void connect(const SocketAddress& address, std::chrono::milliseconds timeout);

  enum class SendStatus { sent, broken, timedOut };
  // Writes every byte, waiting for room while the peer is slow but at most `stall` without
  // progress. Never raises SIGPIPE.
  SendStatus sendAll(std::string_view bytes, std::chrono::milliseconds stall);

  enum class RecvStatus { data, wouldBlock, closed, failed };
  struct Received {
    RecvStatus status;
    std::size_t count;
  };
  // One read that never waits; EINTR is retried.
  Received receive(std::span<char> buffer);

  // Ends both directions; a thread blocked on this socket wakes up. The handle stays open.
  void shutdownBoth();
  int fd() const { return fd_.get(); }
  int family() const { return family_; }
  void close() { fd_.reset(); }

 private:
  TcpSocket(UniqueFd fd, int family) : fd_(std::move(fd)), family_(family) {}
  UniqueFd fd_;
  int family_;
};
