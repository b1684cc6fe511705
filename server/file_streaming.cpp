// Files sent from the disk as the client takes them, a window at a time: a download costs
// the server one window of memory, however large the file.
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "server/chat_server.h"

namespace {

// A file is read from the disk this much at a time.
constexpr std::size_t kFileWindowBytes = 64 * 1024;

}  // namespace

void ChatServer::setWindowHeld(Connection& c, std::size_t bytes) {
  outputHeld_ = outputHeld_ - c.windowHeld + bytes;
  c.windowHeld = bytes;
}

bool ChatServer::sendFile(Connection& c) {
  const Delivery& front = c.output.front();
  const std::size_t done = c.sentOfFront - front.bytes->size();
  if (done == c.fileWindowStart + c.fileWindow.size()) {
    // Read the next window. A plain read and send measured faster here than sendfile(),
    // whose page references slow the receiving side down on loopback.
    const std::size_t want = std::min(kFileWindowBytes, front.fileBytes - done);
    c.fileWindow.resize(want);
    ssize_t got = -1;
    do {
      got = ::pread(front.file->get(), c.fileWindow.data(), want, static_cast<off_t>(done));
    } while (got < 0 && errno == EINTR);
    // The message's length is on the wire already: a file that shrank or cannot be read
    // leaves the stream out of step, so the connection ends.
    if (got <= 0) {
      drop(c, got == 0 ? std::string("the file shrank while being sent")
                       : std::string("reading a file failed: ") + std::strerror(errno));
      return false;
    }
    c.fileWindow.resize(static_cast<std::size_t>(got));
    c.fileWindowStart = done;
    setWindowHeld(c, c.fileWindow.capacity());
  }
  const std::string_view rest = std::string_view(c.fileWindow).substr(done - c.fileWindowStart);
  const IoResult r = sendSome(c.fd.get(), std::span(&rest, 1));
  if (r.status == IoStatus::done && r.count > 0) {
    sent(c, r.count);
    return true;
  }
  if (r.status == IoStatus::wouldBlock) return true;
  drop(c, std::string("send failed: ") +
              (r.status == IoStatus::failed ? std::strerror(r.error) : "nothing sent"));
  return false;
}
