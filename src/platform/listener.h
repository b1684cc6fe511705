// A server's side of TCP, IPv4 and IPv6: listening sockets, the connections they accept,
// and reads and writes on those connections that never wait.
//
// Threads: any, one at a time per object. Every descriptor made here is non-blocking and
// close-on-exec, and owned by the object or UniqueFd returned.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/unique_fd.h"

// What one read, write or accept came to. EINTR is retried inside and never seen.
enum class IoStatus { done, wouldBlock, closed, failed };

struct IoResult {
  IoStatus status = IoStatus::failed;
  std::size_t count = 0;  // bytes moved, when done
  int error = 0;          // the system's error number, when failed
};

// A connection a listener accepted.
struct AcceptedConnection {
  UniqueFd fd;
  // The peer's address without its port: "127.0.0.1", "::1".
  std::string address;
  // With its port: "127.0.0.1:50000", "[::1]:50000".
  std::string peer;
};

class TcpListener {
 public:
  // Listens on host, a numeric IPv4 or IPv6 address (no brackets; an IPv6 listener takes
  // IPv6 alone, so that another may listen on the IPv4 side of the same port), and port
  // (0: the system chooses). A restarted server gets its port back at once.
  // Raises std::runtime_error "Unable to listen on " + shown + ": " + the reason, the
  // reason being "not a numeric IPv4 or IPv6 address" or the system's.
  TcpListener(const std::string& host, std::uint16_t port, const std::string& shown);

  // The port listened on, also when the system chose it.
  std::uint16_t port() const { return port_; }
  int fd() const { return fd_.get(); }

  enum class Accept { accepted, none, outOfDescriptors, failed };
  // Takes one waiting connection into out (with TCP_NODELAY set: chat lines are small
  // and should leave at once); none when nobody waits; error gets the system's error
  // number when failed.
  Accept accept(AcceptedConnection& out, int& error);
  // Takes one waiting connection and closes it at once: for when descriptors have run out
  // and one was freed for the purpose.
  void acceptAndClose();

 private:
  UniqueFd fd_;
  std::uint16_t port_ = 0;
};

// One read of at most buffer.size() bytes from a connection; closed at its end.
IoResult receiveSome(int fd, std::span<char> buffer);
// Writes as much of the parts, in order, as the socket takes in one call; never raises
// SIGPIPE. At most 64 parts are looked at.
IoResult sendSome(int fd, std::span<const std::string_view> parts);
