// Queueing replies within the output limits and sending them: a broadcast counted once
// however many connections it waits for, the connections with the most waiting closed
// past the output budget, and each connection's queue gathered into as few writes as it
// allows.
#include <array>
#include <cstring>

#include "server/chat_server.h"
#include "server/server_limits.h"

namespace {

// What a queued delivery costs besides its bytes.
constexpr std::size_t kEntryBytes = sizeof(Delivery);
// Queued messages gathered into one write.
constexpr std::size_t kGather = 64;
// A broadcast to at least this many connections, when it is the first output of its batch,
// is written a block of this many connections at a time while it is queued, so that the
// first clients read it while the last copies are still being queued. Anything else waits
// for the end of the batch, which gathers what the batch queues for a connection into one
// write: that matters when many clients talk or log on at once.
constexpr std::size_t kEarlyFlushConnections = 1024;

}  // namespace

void ChatServer::deliver(std::vector<Delivery> deliveries) {
  // A broadcast's deliveries share one buffer and come one after the other; it is
  // counted once, until the last of them has left.
  const std::string* original = nullptr;
  std::shared_ptr<const std::string> counted;
  const bool early = pendingFlush_.empty() && deliveries.size() >= kEarlyFlushConnections;
  for (Delivery& d : deliveries) {
    const auto it = connections_.find(d.to);
    if (it == connections_.end() || it->second->closing) continue;
    if (d.bytes.get() != original) {
      original = d.bytes.get();
      counted = countedOnce(std::move(d.bytes));
    }
    d.bytes = counted;
    enqueue(*it->second, std::move(d));
    // flush() only sends and marks drops, so the connections and this list stay as they are.
    if (early && pendingFlush_.size() >= kEarlyFlushConnections) flushPending();
  }
}

std::shared_ptr<const std::string> ChatServer::countedOnce(
    std::shared_ptr<const std::string> bytes) {
  outputHeld_ += bytes->size();
  const auto holder = std::make_shared<const CountedBuffer>(std::move(bytes), outputHeld_);
  // The same string, owned through the holder.
  return {holder, holder->bytes.get()};
}

void ChatServer::answer(std::vector<Delivery> deliveries) {
  deliver(std::move(deliveries));
  for (const auto& [id, reason] : room_.takeClosing()) {
    if (const auto it = connections_.find(id); it != connections_.end()) {
      // The room says why before it closes a connection.
      it->second->sendBeforeClose = true;
      dropForCause(*it->second, reason);
    }
  }
}

void ChatServer::enqueue(Connection& c, Delivery&& d) {
  const std::size_t size = d.wireSize();
  if (size == 0) return;
  c.queuedBytes += size;
  if (d.isFile()) ++c.filesQueued;
  holdOutput(c, d);
  c.output.push_back(std::move(d));
  // Written once the whole batch of events is handled, together with whatever else the
  // batch queues for this connection.
  if (!c.flushPending && !(c.events & kWritable)) {
    c.flushPending = true;
    pendingFlush_.push_back(c.id);
  }
}

void ChatServer::holdOutput(Connection& c, const Delivery& d) {
  c.outputHeld += d.bytes->size() + kEntryBytes;
  outputHeld_ += kEntryBytes;
}

void ChatServer::releaseOutput(Connection& c, const Delivery& d) {
  // The buffer's own bytes leave the total when its holder goes.
  c.outputHeld -= d.bytes->size() + kEntryBytes;
  outputHeld_ -= kEntryBytes;
  if (c.paused && !c.resumeQueued && c.outputHeld <= settings_.outputLimit) {
    c.resumeQueued = true;
    resumable_.push_back(c.id);
  }
}

bool ChatServer::enforceOutputBudget() {
  if (outputHeld_ <= settings_.outputBudget) return false;
  std::vector<std::pair<std::size_t, Connection*>> holders;
  for (auto& [id, c] : connections_) {
    if (c->closing) return false;  // wait for those to give their output back
    const std::size_t held = c->outputHeld + c->windowHeld;
    if (held > 0) holders.emplace_back(held, c.get());
  }
  if (holders.empty()) return false;
  closeLargest(
      holders, outputHeld_, settings_.outputBudget, [this](Connection& c, std::size_t held) {
        dropForCause(c, "output waiting across connections passed " +
                            sizeText(settings_.outputBudget) + "; this one had " + sizeText(held) +
                            ", among the most: the client is not reading");
      });
  return true;
}

void ChatServer::flushPending() {
  // flush() only sends and drops; nothing it calls queues output, so the list does not
  // grow while it is walked, and clearing it keeps its capacity for the next batch.
  for (const ConnectionId id : pendingFlush_) {
    const auto it = connections_.find(id);
    if (it == connections_.end()) continue;
    Connection& c = *it->second;
    c.flushPending = false;
    if (!c.closing) flush(c);
  }
  pendingFlush_.clear();
}

void ChatServer::sent(Connection& c, std::size_t n) {
  c.queuedBytes -= n;
  sentSinceTrim_ += n;
  while (n > 0) {
    const Delivery& front = c.output.front();
    const std::size_t take = std::min(n, front.wireSize() - c.sentOfFront);
    c.sentOfFront += take;
    n -= take;
    if (c.sentOfFront == front.wireSize()) {
      if (front.isFile()) {
        --c.filesQueued;
        // Give the window back: a connection may stay idle long after a download.
        std::string().swap(c.fileWindow);
        c.fileWindowStart = 0;
        setWindowHeld(c, 0);
      }
      releaseOutput(c, front);
      c.output.pop_front();
      c.sentOfFront = 0;
    }
  }
}

void ChatServer::flush(Connection& c) {
  while (!c.output.empty()) {
    const Delivery& front = c.output.front();
    if (front.fileBytes > 0 && c.sentOfFront >= front.bytes->size()) {
      const std::size_t before = c.queuedBytes;
      if (!sendFile(c)) return;
      if (c.queuedBytes == before) break;  // the socket is full
      continue;
    }
    // The bytes in memory at the head of the queue, up to and including the head of the
    // next file, leave in one call.
    std::array<std::string_view, kGather> parts;
    std::size_t count = 0;
    for (auto it = c.output.begin(); it != c.output.end() && count < kGather; ++it) {
      const std::size_t skip = it == c.output.begin() ? c.sentOfFront : 0;
      const std::string& bytes = *it->bytes;
      if (skip < bytes.size()) parts[count++] = std::string_view(bytes).substr(skip);
      if (it->fileBytes > 0) break;
    }
    const IoResult r = sendSome(c.fd.get(), std::span(parts.data(), count));
    if (r.status == IoStatus::wouldBlock) break;
    if (r.status != IoStatus::done) {
      drop(c, std::string("send failed: ") + std::strerror(r.error));
      return;
    }
    sent(c, r.count);
  }
  updateEvents(c);
}
