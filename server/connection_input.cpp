// Reading requests within the input limits: short requests as the loop reports them,
// large messages in turns, unfinished messages held to the stall time and the input
// budget, and no reading while a connection's replies wait unsent.
#include <cstring>

#include "server/chat_server.h"
#include "server/server_limits.h"

namespace {

// Reads per readiness report, and the most each of them takes: enough to keep a client
// that sends many lines moving, little enough that a few hundred connections reported at
// once do not hold up the rest of the wait.
constexpr int kReadsPerEvent = 4;
constexpr std::size_t kEventReadBytes = 16 * 1024;
// An unfinished message this large is no chat line or command (those are well under a
// KiB): its connection is read in turns from then on.
constexpr std::size_t kLargeMessageBytes = 8 * 1024;
// Bytes read from the connections taking turns per pass of the loop: what a short request
// may wait behind.
constexpr std::size_t kTurnBytes = 256 * 1024;

bool isDownloadRequest(const message& m) {
  return m.type == msgCommand && m.getCommand() == "DOWNLOAD_FILE";
}

}  // namespace

bool ChatServer::receivingLarge(const Connection& c) const {
  return c.stream.carried() >= kLargeMessageBytes;
}

void ChatServer::takeTurns(Connection& c) {
  c.inTurns = true;
  turns_.push_back(c.id);
  updateEvents(c);
}

void ChatServer::readFrom(Connection& c) {
  if (c.paused) return;  // a hang-up is noticed when its output fails
  if (c.outputHeld > settings_.outputLimit) {
    pause(c);
    return;
  }
  for (int i = 0; i < kReadsPerEvent && !c.closing && !c.paused; ++i) {
    if (receivingLarge(c)) {
      takeTurns(c);
      return;
    }
    const IoResult r = receiveSome(c.fd.get(), std::span(readBuffer_.data(), kEventReadBytes));
    if (r.status == IoStatus::done) {
      takeInput(c, std::string_view(readBuffer_.data(), r.count));
      noteInput(c);
      if (r.count < kEventReadBytes) return;
    } else if (r.status == IoStatus::closed) {
      drop(c, "closed by the client");
    } else if (r.status == IoStatus::wouldBlock) {
      return;
    } else {
      drop(c, std::string("receive failed: ") + std::strerror(r.error));
    }
  }
}

void ChatServer::readTurns() {
  // First come, first served: the front connection keeps its turn until its message is
  // done or its socket is empty, so that large messages are finished one after the other
  // rather than all held half-read at once.
  std::size_t share = kTurnBytes;
  while (share > 0 && !turns_.empty()) {
    const auto it = connections_.find(turns_.front());
    if (it == connections_.end()) {
      turns_.pop_front();
      continue;
    }
    Connection& c = *it->second;
    bool more = false;
    if (!c.closing && !c.paused) {
      const IoResult r = receiveSome(c.fd.get(), readBuffer_);
      if (r.status == IoStatus::done) {
        share -= std::min(share, r.count);
        takeInput(c, std::string_view(readBuffer_.data(), r.count));
        noteInput(c);
        // A short read emptied the socket; the loop tells when more comes.
        more = r.count == readBuffer_.size();
      } else if (r.status == IoStatus::closed) {
        drop(c, "closed by the client");
      } else if (r.status == IoStatus::failed) {
        drop(c, std::string("receive failed: ") + std::strerror(r.error));
      }
    }
    if (!more || c.closing || c.paused || !receivingLarge(c)) {
      turns_.pop_front();
      // Back to the loop: for more of this message, or for the short requests after it.
      c.inTurns = false;
      updateEvents(c);
    }
    // Those the input budget closed give their memory back before the next read counts.
    closeDropped();
  }
}

void ChatServer::takeInput(Connection& c, std::string_view bytes) {
  while (!bytes.empty() && !c.closing) {
    if (c.outputHeld > settings_.outputLimit) {
      // The rest waits until the client has taken its replies.
      c.unread.assign(bytes);
      pause(c);
      return;
    }
    const MessageStream::Step step = c.stream.next(bytes, c.record);
    switch (step.outcome) {
      case MessageStream::Outcome::complete:
        c.endedSinceStall = true;
        answer(reply(c));
        // The record would hold the message's values, or buffers kept for reuse, until
        // the next message starts: with thousands of quiet connections that adds up.
        c.record.releaseValues();
        break;
      case MessageStream::Outcome::incomplete:
        break;
      case MessageStream::Outcome::skipped:
        if (step.newRun) room_.logRefused(c.id, "skipped input that is not a message");
        break;
      case MessageStream::Outcome::dropped:
        c.endedSinceStall = true;
        room_.logRefusedWith(c.id,
                             [&step] { return "dropped a message: " + printable(step.error); });
        break;
    }
    bytes.remove_prefix(step.used);
  }
}

std::vector<Delivery> ChatServer::reply(Connection& c) {
  if (isDownloadRequest(c.record) && c.filesQueued >= settings_.downloadsQueued) {
    const std::string* name = c.record.findValue("file_name");
    return {room_.notice(
        c.id, "Too many downloads waiting: " + (name ? *name : std::string("No Data")) +
                  " (at most " + std::to_string(settings_.downloadsQueued) + " at a time)")};
  }
  return room_.handle(c.id, c.record);
}

void ChatServer::noteInput(Connection& c) {
  // What the decoder holds in memory, which for a message of many small pairs is far more
  // than the bytes it came in.
  const std::size_t held = c.stream.held() + c.unread.capacity();
  inputHeld_ = inputHeld_ - c.inputHeld + held;
  c.inputHeld = held;
  // A paused connection is not read, so it cannot make progress: its time starts afresh
  // when it is read again.
  const std::size_t carried = c.stream.carried();
  if (carried == 0 || c.paused || c.closing) {
    setStallDeadline(c, 0);
  } else if (c.stallDeadline == 0 || c.endedSinceStall ||
             carried >= c.stallMark + kStallProgressBytes) {
    // A new message, or enough of this one: a byte now and then is no progress.
    c.stallMark = carried;
    c.endedSinceStall = false;
    setStallDeadline(c, now() + settings_.stallMillis);
  }
  if (inputHeld_ > settings_.inputBudget) enforceInputBudget();
}

void ChatServer::setStallDeadline(Connection& c, std::int64_t deadline) {
  if (c.stallDeadline == deadline) return;
  loop_.removeTimer(c.stallTimer);
  c.stallTimer = 0;
  c.stallDeadline = deadline;
  if (deadline == 0) return;
  const ConnectionId id = c.id;
  c.stallTimer = loop_.addTimer(deadline, [this, id] { closeStalled(id); });
}

void ChatServer::closeStalled(ConnectionId id) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  c.stallTimer = 0;
  c.stallDeadline = 0;
  dropForCause(c, "an unfinished message came less than " + sizeText(kStallProgressBytes) +
                      " closer to its end in " + std::to_string(settings_.stallMillis / 1000) +
                      " s (" + sizeText(c.stream.carried()) + " received)");
  // Closed before the pass's replies leave, so that a reply is never seen before the log
  // says so.
  closeDropped();
}

void ChatServer::enforceInputBudget() {
  // The connections already closing give their input back soon; of the others, those
  // holding the most go first, until the rest fits.
  std::size_t releasing = 0;
  std::vector<std::pair<std::size_t, Connection*>> holders;
  for (auto& [id, c] : connections_) {
    if (c->closing) {
      releasing += c->inputHeld;
    } else if (c->inputHeld > 0) {
      holders.emplace_back(c->inputHeld, c.get());
    }
  }
  closeLargest(holders, inputHeld_ - releasing, settings_.inputBudget,
               [this](Connection& c, std::size_t held) {
                 dropForCause(c, "unfinished messages passed the input budget of " +
                                     sizeText(settings_.inputBudget) + "; this one held " +
                                     sizeText(held) + ", among the largest");
               });
}

void ChatServer::pause(Connection& c) {
  c.paused = true;
  setStallDeadline(c, 0);
  updateEvents(c);
  if (!c.pauseLogged) {
    // Once a connection: a client that reads slowly would otherwise fill the log.
    c.pauseLogged = true;
    log("connection " + std::to_string(c.id) + ": more than " + sizeText(settings_.outputLimit) +
        " waiting to be sent: reading no more requests until the client takes it");
  }
}

void ChatServer::resumeDrained() {
  std::vector<ConnectionId> ids;
  ids.swap(resumable_);
  for (const ConnectionId id : ids) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) continue;
    Connection& c = *it->second;
    c.resumeQueued = false;
    if (c.closing || !c.paused || c.outputHeld > settings_.outputLimit) continue;
    c.paused = false;
    const std::string kept = std::move(c.unread);
    c.unread.clear();
    takeInput(c, kept);
    noteInput(c);
    updateEvents(c);
  }
}
