// What the server knows of one client connection: its socket, its input on the way to
// becoming messages, its output queue, and where it stands against the limits.
//
// Owned by ChatServer, which alone reads and changes it, on the loop's thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "platform/unique_fd.h"
#include "server/delivery_queue.h"
#include "server/event_loop.h"
#include "server/requests.h"
#include "wire/message.h"
#include "wire/message_stream.h"

// A message buffer's share of the output held across connections, given back when the
// last delivery holding it goes.
struct CountedBuffer {
  CountedBuffer(std::shared_ptr<const std::string> bytes_, std::size_t& total_)
      : bytes(std::move(bytes_)), total(total_) {}
  ~CountedBuffer() { total -= bytes->size(); }
  CountedBuffer(const CountedBuffer&) = delete;
  CountedBuffer& operator=(const CountedBuffer&) = delete;

  std::shared_ptr<const std::string> bytes;
  std::size_t& total;
};

struct Connection {
  ConnectionId id = 0;
  UniqueFd fd;
  std::string peer;
  MessageStream stream;
  message record;
  // Every entry's `to` is this connection's id.
  DeliveryQueue output;
  std::size_t sentOfFront = 0;
  std::size_t queuedBytes = 0;  // not yet sent, over the whole queue
  std::size_t filesQueued = 0;
  // Memory the queue holds for this connection: the messages' bytes and their entries,
  // not the files; and the file window.
  std::size_t outputHeld = 0;
  std::size_t windowHeld = 0;
  std::uint32_t events = 0;  // the Readiness bits the loop watches for
  bool flushPending = false;
  // Bytes of the front delivery's file read but not all sent yet, from fileWindowStart on.
  std::string fileWindow;
  std::size_t fileWindowStart = 0;
  // Requests are not read while the output is over its limit; `unread` keeps what was
  // read but not yet handled when the limit was reached.
  bool paused = false;
  bool resumeQueued = false;
  bool pauseLogged = false;
  std::string unread;
  // Counted in the input held across connections: the unfinished message and `unread`.
  std::size_t inputHeld = 0;
  // When the unfinished message is given up unless it makes progress before, and the
  // loop's time event that does it; 0 when there is none (or the server is not reading).
  std::int64_t stallDeadline = 0;
  EventLoop::TimerId stallTimer = 0;
  // Bytes of the unfinished message received when its time last started.
  std::size_t stallMark = 0;
  // A message ended (or was given up) since the time last started.
  bool endedSinceStall = false;
  // Read in turns with the other large messages instead of when the loop reports it; the
  // loop does not watch it for reading meanwhile.
  bool inTurns = false;
  bool closing = false;
  // Its last replies are sent, as far as the socket takes them, before it is closed.
  bool sendBeforeClose = false;
  // Closed for a cause of the server's (not by the client): its line is kept in a full log.
  bool closedForCause = false;
  std::string dropReason;

  Connection(std::size_t inputLimit, std::size_t requestPairs) : stream(inputLimit, requestPairs) {}
};
