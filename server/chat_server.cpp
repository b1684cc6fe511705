#include "server/chat_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <malloc.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstring>
#include <stdexcept>

namespace {

// epoll keys of the descriptors that are not connections; connections count from 1.
constexpr std::uint64_t kListenerKey = ~std::uint64_t{0};
constexpr std::uint64_t kWakeupKey = kListenerKey - 1;
constexpr std::uint64_t kLoginChecksKey = kListenerKey - 2;

constexpr std::size_t kReadBufferBytes = 64 * 1024;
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
// Output sent before freed memory is given back once the loop has been quiet for
// kTrimQuietMillis: a storm of logon notices to thousands of clients leaves their queues'
// memory free but resident, in holes the allocator does not return by itself. Not while
// busy: pages given back are faulted in again when the next burst needs them.
constexpr std::size_t kTrimAfterBytes = std::size_t{16} << 20;
constexpr int kTrimQuietMillis = 1000;
constexpr int kAcceptsPerEvent = 64;
constexpr int kEventsPerWait = 256;
// A file is sent from the disk this much at a time.
constexpr std::size_t kFileWindowBytes = 64 * 1024;

[[noreturn]] void throwSystemError(const std::string& what, int error) {
  throw std::runtime_error(what + ": " + std::strerror(error));
}

std::string addressText(const sockaddr_in& address) {
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &address.sin_addr, text, sizeof text);
  return text;
}

std::string peerText(const sockaddr_in& address) {
  return addressText(address) + ":" + std::to_string(ntohs(address.sin_port));
}

// The room's checks go to the thread; it is only started, not used, before the room exists.
RoomSettings checkingLoginsOn(RoomSettings room, LoginCheckThread& checks) {
  room.startLoginCheck = [&checks](LoginCheck check) { checks.start(std::move(check)); };
  return room;
}

// A size for the log: whole MiB from 1 MiB on, else whole KiB, else bytes.
std::string sizeText(std::size_t bytes) {
  if (bytes >= (std::size_t{1} << 20)) return std::to_string(bytes >> 20) + " MiB";
  if (bytes >= 1024) return std::to_string(bytes >> 10) + " KiB";
  return std::to_string(bytes) + " bytes";
}

// What a queued delivery costs besides its bytes.
constexpr std::size_t kEntryBytes = sizeof(Delivery);

std::int64_t steadyMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Closes the connections holding the most, the oldest first among equals, until what is
// kept fits the budget. Usually one goes, so the holders are made a heap, not sorted.
template <class Connection, class Close>
void closeLargest(std::vector<std::pair<std::size_t, Connection*>>& holders, std::size_t kept,
                  std::size_t budget, Close close) {
  const auto less = [](const auto& a, const auto& b) {
    return a.first != b.first ? a.first < b.first : a.second->id > b.second->id;
  };
  std::make_heap(holders.begin(), holders.end(), less);
  while (kept > budget && !holders.empty()) {
    std::pop_heap(holders.begin(), holders.end(), less);
    const auto [held, c] = holders.back();
    holders.pop_back();
    close(*c, held);
    kept -= std::min(kept, held);
  }
}

bool isDownloadRequest(const message& m) {
  return m.type == msgCommand && m.getCommand() == "DOWNLOAD_FILE";
}

}  // namespace

std::uint64_t raiseDescriptorLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  if (limit.rlim_cur < limit.rlim_max) {
    rlimit raised = limit;
    raised.rlim_cur = limit.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  return limit.rlim_cur;
}

ChatServer::ChatServer(ServerSettings settings)
    : settings_(std::move(settings)),
      room_(checkingLoginsOn(std::move(settings_.room), checks_)),
      connectionLines_(settings_.connectionLinesPerSecond),
      readBuffer_(kReadBufferBytes) {
  if (!settings_.clock) settings_.clock = steadyMillis;
  const std::string where = settings_.address + ":" + std::to_string(settings_.port);
  const auto fail = [&](int error) { throwSystemError("Unable to listen on " + where, error); };

  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(settings_.port);
  if (::inet_pton(AF_INET, settings_.address.c_str(), &address.sin_addr) != 1) {
    throw std::runtime_error("Unable to listen on " + where + ": not a dotted IPv4 address");
  }

  listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!listener_) fail(errno);
  // A restarted server gets its port back while old connections linger in TIME_WAIT.
  const int on = 1;
  if (::setsockopt(listener_.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) fail(errno);
  if (::bind(listener_.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    fail(errno);
  }
  if (::listen(listener_.get(), SOMAXCONN) != 0) fail(errno);
  socklen_t length = sizeof address;
  if (::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    fail(errno);
  }
  port_ = ntohs(address.sin_port);

  epoll_.reset(::epoll_create1(EPOLL_CLOEXEC));
  if (!epoll_) throwSystemError("Unable to create the event loop", errno);
  wakeup_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (!wakeup_) throwSystemError("Unable to create the event loop", errno);
  for (const auto& [fd, key] :
       {std::pair{listener_.get(), kListenerKey}, std::pair{wakeup_.get(), kWakeupKey},
        std::pair{checks_.readyFd(), kLoginChecksKey}}) {
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = key;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0) {
      throwSystemError("Unable to create the event loop", errno);
    }
  }
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

ChatServer::~ChatServer() {
  // Their buffers count themselves out of outputHeld_ as they go.
  connections_.clear();
}

void ChatServer::log(std::string_view line) const {
  room_.settings().log(line);
}

std::int64_t ChatServer::now() const {
  return settings_.clock();
}

int ChatServer::waitMillis() const {
  // Large messages still being read: look for short requests and go on at once.
  if (!turns_.empty()) return 0;
  // The next stalled message or delayed login answer, whichever comes first; -1: none.
  std::int64_t wait = room_.millisUntilDue();
  if (!stallQueue_.empty()) {
    const std::int64_t left = std::max<std::int64_t>(stallQueue_.begin()->first - now(), 0);
    wait = wait < 0 ? left : std::min(wait, left);
  }
  return static_cast<int>(std::min<std::int64_t>(wait, INT_MAX));
}

void ChatServer::giveBackFreedMemory() {
  sentSinceTrim_ = 0;
  ::malloc_trim(0);
}

void ChatServer::stop() noexcept {
  const std::uint64_t one = 1;
  // eventfd counts; a failed write can only mean the counter is already far from zero.
  [[maybe_unused]] const ssize_t written = ::write(wakeup_.get(), &one, sizeof one);
}

void ChatServer::run() {
  log("listening on " + settings_.address + ":" + std::to_string(port_));
  std::array<epoll_event, kEventsPerWait> events;
  bool stopping = false;
  while (!stopping) {
    int wait = waitMillis();
    const bool trimWhenQuiet =
        sentSinceTrim_ >= kTrimAfterBytes && (wait < 0 || wait > kTrimQuietMillis);
    if (trimWhenQuiet) wait = kTrimQuietMillis;
    const int count = ::epoll_wait(epoll_.get(), events.data(), kEventsPerWait, wait);
    if (count < 0) {
      if (errno == EINTR) continue;
      throwSystemError("The event loop failed", errno);
    }
    if (count == 0 && trimWhenQuiet) giveBackFreedMemory();
    for (int i = 0; i < count; ++i) {
      const std::uint64_t key = events[i].data.u64;
      const std::uint32_t ready = events[i].events;
      if (key == kWakeupKey) {
        stopping = true;
      } else if (key == kListenerKey) {
        acceptConnections();
      } else if (key == kLoginChecksKey) {
        for (const LoginCheckResult& result : checks_.takeResults()) {
          answer(room_.loginChecked(result));
        }
      } else if (const auto it = connections_.find(key); it != connections_.end()) {
        Connection& c = *it->second;
        if (c.paused && (ready & (EPOLLHUP | EPOLLERR))) {
          // Not read while paused, and reported whether watched or not.
          drop(c, "the connection failed while the client was not reading");
        } else if ((ready & (EPOLLIN | EPOLLHUP | EPOLLERR)) && !c.inTurns) {
          // One taking turns is read below; a hang-up shows there as the end of input.
          readFrom(c);
        }
        if (!c.closing && (ready & EPOLLOUT)) flush(c);
      }
      // A connection closed here may still have an event later in this batch; the lookup
      // above skips it.
      closeDropped();
    }
    readTurns();
    closeDropped();
    answer(room_.due());
    // Closed before the batch's replies leave, so that a reply is never seen before the
    // log says so.
    closeStalled();
    closeDropped();
    settle();
  }
  log("stopping: closing " + std::to_string(connections_.size()) + " connections" +
      connectionLines_.leftOutNote("connections"));
  connections_.clear();
  listener_.reset();
}

void ChatServer::settle() {
  // Telling the others that someone left queues more output, which may drop more; a
  // resumed connection's requests queue more too; a message shared with others is freed
  // only with its last holder, so the output budget may take more than one round.
  bool again = true;
  while (again) {
    flushPending();
    const bool closedSome = enforceOutputBudget();
    closeDropped();
    resumeDrained();
    again = !pendingFlush_.empty() || !dropped_.empty() || !resumable_.empty() ||
            (closedSome && outputHeld_ > settings_.outputBudget);
  }
}

void ChatServer::acceptConnections() {
  for (int i = 0; i < kAcceptsPerEvent; ++i) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length,
                          SOCK_NONBLOCK | SOCK_CLOEXEC));
    if (!fd) {
      const int error = errno;
      if (error == EAGAIN || error == EWOULDBLOCK) return;
      if (error == EINTR || error == ECONNABORTED) continue;
      if (error == EMFILE || error == ENFILE) {
        refuseOneConnection();
        return;
      }
      log(std::string("accepting a connection failed: ") + std::strerror(error));
      return;
    }
    // Chat lines are small and should leave at once.
    const int on = 1;
    ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);

    const ConnectionId id = nextId_++;
    auto c = std::make_unique<Connection>(settings_.inputLimit, settings_.requestPairs);
    c->id = id;
    c->fd = std::move(fd);
    c->peer = peerText(address);
    epoll_event event{};
    event.events = EPOLLIN;
    event.data.u64 = id;
    c->events = EPOLLIN;
    if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, c->fd.get(), &event) != 0) {
      logConnection("connection from " + c->peer + " refused: " + std::strerror(errno));
      continue;
    }
    logConnection("connection " + std::to_string(id) + " from " + c->peer);
    room_.connect(id, addressText(address));
    connections_.emplace(id, std::move(c));
  }
}

void ChatServer::refuseOneConnection() {
  // Out of descriptors: free the spare one to accept the waiting connection and close it
  // at once, so that the listener does not stay ready for ever.
  spare_.reset();
  UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  fd.reset();
  spare_.reset(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  logConnection("refused a connection: too many open files");
}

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
    const ssize_t n = ::recv(c.fd.get(), readBuffer_.data(), kEventReadBytes, 0);
    if (n > 0) {
      takeInput(c, std::string_view(readBuffer_.data(), static_cast<std::size_t>(n)));
      noteInput(c);
      if (static_cast<std::size_t>(n) < kEventReadBytes) return;
    } else if (n == 0) {
      drop(c, "closed by the client");
    } else if (errno == EINTR) {
      continue;
    } else if (errno == EAGAIN || errno == EWOULDBLOCK) {
      return;
    } else {
      drop(c, std::string("receive failed: ") + std::strerror(errno));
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
      const ssize_t n = ::recv(c.fd.get(), readBuffer_.data(), readBuffer_.size(), 0);
      if (n > 0) {
        share -= std::min(share, static_cast<std::size_t>(n));
        takeInput(c, std::string_view(readBuffer_.data(), static_cast<std::size_t>(n)));
        noteInput(c);
        // A short read emptied the socket; epoll tells when more comes.
        more = static_cast<std::size_t>(n) == readBuffer_.size();
      } else if (n == 0) {
        drop(c, "closed by the client");
      } else if (errno == EINTR) {
        more = true;
      } else if (errno != EAGAIN && errno != EWOULDBLOCK) {
        drop(c, std::string("receive failed: ") + std::strerror(errno));
      }
    }
    if (!more || c.closing || c.paused || !receivingLarge(c)) {
      turns_.pop_front();
      // Back to epoll: for more of this message, or for the short requests that follow it.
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
  if (c.stallDeadline != 0) stallQueue_.erase({c.stallDeadline, c.id});
  c.stallDeadline = deadline;
  if (deadline != 0) stallQueue_.emplace(deadline, c.id);
}

void ChatServer::closeStalled() {
  const std::int64_t time = now();
  while (!stallQueue_.empty() && stallQueue_.begin()->first <= time) {
    const ConnectionId id = stallQueue_.begin()->second;
    Connection& c = *connections_.at(id);
    setStallDeadline(c, 0);
    drop(c, "an unfinished message came less than " + sizeText(kStallProgressBytes) +
                " closer to its end in " + std::to_string(settings_.stallMillis / 1000) + " s (" +
                sizeText(c.stream.carried()) + " received)");
  }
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
                 drop(c, "unfinished messages passed the input budget of " +
                             sizeText(settings_.inputBudget) + "; this one held " + sizeText(held) +
                             ", among the largest");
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

void ChatServer::deliver(std::vector<Delivery> deliveries) {
  // A broadcast's deliveries share one buffer and come one after the other; it is
  // counted once, until the last of them has left.
  const std::string* original = nullptr;
  std::shared_ptr<const std::string> counted;
  for (Delivery& d : deliveries) {
    const auto it = connections_.find(d.to);
    if (it == connections_.end() || it->second->closing) continue;
    if (d.bytes.get() != original) {
      original = d.bytes.get();
      counted = countedOnce(std::move(d.bytes));
    }
    d.bytes = counted;
    enqueue(*it->second, std::move(d));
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
      drop(*it->second, reason);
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
  if (!c.flushPending && !(c.events & EPOLLOUT)) {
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

void ChatServer::setWindowHeld(Connection& c, std::size_t bytes) {
  outputHeld_ = outputHeld_ - c.windowHeld + bytes;
  c.windowHeld = bytes;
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
  closeLargest(holders, outputHeld_, settings_.outputBudget,
               [this](Connection& c, std::size_t held) {
                 drop(c, "output waiting across connections passed " +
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
  const ssize_t n = ::send(c.fd.get(), rest.data(), rest.size(), MSG_NOSIGNAL);
  if (n > 0) {
    sent(c, static_cast<std::size_t>(n));
    return true;
  }
  if (n < 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) return true;
  drop(c, std::string("send failed: ") + std::strerror(errno));
  return false;
}

void ChatServer::flush(Connection& c) {
  constexpr std::size_t kGather = 64;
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
    std::array<iovec, kGather> parts{};
    std::size_t count = 0;
    for (auto it = c.output.begin(); it != c.output.end() && count < kGather; ++it) {
      const std::size_t skip = it == c.output.begin() ? c.sentOfFront : 0;
      const std::string& bytes = *it->bytes;
      if (skip < bytes.size()) {
        parts[count++] = {const_cast<char*>(bytes.data()) + skip, bytes.size() - skip};
      }
      if (it->fileBytes > 0) break;
    }
    msghdr header{};
    header.msg_iov = parts.data();
    header.msg_iovlen = count;
    const ssize_t n = ::sendmsg(c.fd.get(), &header, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) break;
      drop(c, std::string("send failed: ") + std::strerror(errno));
      return;
    }
    sent(c, static_cast<std::size_t>(n));
  }
  updateEvents(c);
}

void ChatServer::updateEvents(Connection& c) {
  if (c.closing) return;
  const std::uint32_t wanted = (c.paused || c.inTurns ? 0u : std::uint32_t{EPOLLIN}) |
                               (c.output.empty() ? 0u : std::uint32_t{EPOLLOUT});
  if (c.events == wanted) return;
  epoll_event event{};
  event.events = wanted;
  event.data.u64 = c.id;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_MOD, c.fd.get(), &event) != 0) {
    drop(c, std::string("unable to watch the connection: ") + std::strerror(errno));
    return;
  }
  c.events = wanted;
}

void ChatServer::drop(Connection& c, const std::string& reason) {
  if (c.closing) return;
  c.closing = true;
  c.dropReason = reason;
  dropped_.push_back(c.id);
}

void ChatServer::closeDropped() {
  // Telling the others that someone left may drop further connections; go on until done.
  while (!dropped_.empty()) {
    const ConnectionId id = dropped_.back();
    dropped_.pop_back();
    const auto it = connections_.find(id);
    if (it == connections_.end()) continue;
    Connection& c = *it->second;
    logConnection("connection " + std::to_string(id) + " closed: " + c.dropReason);
    if (c.sendBeforeClose) sendLast(c);
    inputHeld_ -= c.inputHeld;
    setStallDeadline(c, 0);
    setWindowHeld(c, 0);
    for (const Delivery& d : c.output) releaseOutput(c, d);
    // Closing the descriptor also takes it out of the epoll set.
    connections_.erase(it);
    deliver(room_.disconnect(id));
  }
}

void ChatServer::sendLast(Connection& c) {
  flush(c);
  // Unread input makes close() reset the connection, and the client may then lose the
  // replies it has not read yet. A client still sending gets the reset all the same.
  for (int i = 0; i < kReadsPerEvent; ++i) {
    const ssize_t n = ::recv(c.fd.get(), readBuffer_.data(), readBuffer_.size(), MSG_DONTWAIT);
    if (n <= 0 && !(n < 0 && errno == EINTR)) break;
  }
}

void ChatServer::logConnection(std::string line) {
  if (!connectionLines_.take(room_.settings().clock())) return;
  log(line + connectionLines_.leftOutNote("connections"));
}
