#include "server/chat_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>

#include <cstring>
#include <stdexcept>

#include "platform/clock.h"

namespace {

// Output sent before freed memory is given back once the loop has been quiet for
// kTrimQuietMillis: a storm of logon notices to thousands of clients leaves their queues'
// memory free but resident, in holes the allocator does not return by itself. Not while
// busy: pages given back are faulted in again when the next burst needs them.
constexpr std::size_t kTrimAfterBytes = std::size_t{16} << 20;
constexpr std::int64_t kTrimQuietMillis = 1000;
constexpr int kAcceptsPerEvent = 64;
constexpr std::size_t kReadBufferBytes = 64 * 1024;
// Reads of a closing connection's unread input, so that closing it does not reset it.
constexpr int kLastReads = 4;

// The room's checks go to the thread; it is only started, not used, before the room exists.
RoomSettings checkingLoginsOn(RoomSettings room, LoginCheckThread& checks) {
  room.startLoginCheck = [&checks](LoginCheck check) { checks.start(std::move(check)); };
  return room;
}

UniqueFd openSpare() {
  return UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
}

// The server's own log: the room's lines and the server's go through one bounded buffer.
RoomSettings withLog(RoomSettings room, const std::unique_ptr<LogBuffer>& buffer,
                     std::function<void()> written) {
  if (buffer) {
    room.log = [&buffer, written = std::move(written)](LogKind kind, std::string_view line) {
      buffer->add(kind, line);
      if (!buffer->empty()) written();
    };
  }
  return room;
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
      logOutput_(settings_.room.log ? nullptr : std::make_unique<LogOutput>(settings_.logFd)),
      logBuffer_(logOutput_
                     ? std::make_unique<LogBuffer>(logOutput_->fd(), settings_.logBufferBytes)
                     : nullptr),
      loop_(settings_.clock ? settings_.clock : EventLoop::Clock(nowSteadyMillis)),
      room_(checkingLoginsOn(
          withLog(std::move(settings_.room), logBuffer_, [this] { watchLogOutput(); }), checks_)),
      connectionLines_(settings_.connectionLinesPerSecond),
      readBuffer_(kReadBufferBytes) {
  if (settings_.listen.empty()) throw std::runtime_error("Unable to listen: no address given");
  for (const ListenEndpoint& endpoint : settings_.listen) {
    const std::string where = endpointText(endpoint);
    TcpListener listener(endpoint.host, endpoint.port, where);
    const std::string shown = endpointText({endpoint.host, listener.port()});
    ports_.push_back(listener.port());
    listeners_.push_back({std::move(listener), shown});
  }
  for (Listening& l : listeners_) {
    if (const int error = loop_.watch(l.listener.fd(), kReadable,
                                      [this, &l](std::uint32_t) { acceptConnections(l); });
        error != 0) {
      throw std::runtime_error(std::string("Unable to create the event loop: ") +
                               std::strerror(error));
    }
  }
  if (const int error = loop_.watch(checks_.readyFd(), kReadable,
                                    [this](std::uint32_t) {
                                      for (const LoginCheckResult& result : checks_.takeResults()) {
                                        answer(room_.loginChecked(result));
                                      }
                                      closeDropped();
                                    });
      error != 0) {
    throw std::runtime_error(std::string("Unable to create the event loop: ") +
                             std::strerror(error));
  }
  loop_.setAfterFileEvents([this] {
    readTurns();
    closeDropped();
  });
  loop_.setBeforeWait([this] { beforeWait(); });
  spare_ = openSpare();
}

ChatServer::~ChatServer() {
  // Their buffers count themselves out of outputHeld_ as they go.
  connections_.clear();
}

void ChatServer::run() {
  for (const Listening& l : listeners_) log("listening on " + l.shown);
  // The delayed answers the room may already owe, and the log's first lines.
  beforeWait();
  loop_.run();
  log("stopping: closing " + std::to_string(connections_.size()) + " connections" +
      connectionLines_.leftOutNote("connections"));
  connections_.clear();
  listeners_.clear();
  if (logBuffer_) logBuffer_->writeOut();
}

void ChatServer::beforeWait() {
  settle();
  armLoginTimer();
  armTrimTimer();
  // Large messages still being read: look for short requests and go on at once.
  if (!turns_.empty()) loop_.dontWaitNext();
}

void ChatServer::armLoginTimer() {
  // The room counts on its own clock; the loop's timer is set anew every pass, so it
  // follows whichever clock moves.
  const std::int64_t wait = room_.millisUntilDue();
  const std::int64_t due = wait < 0 ? 0 : now() + wait;
  if (loop_.timerDue(loginTimer_) == due && (due != 0 || loginTimer_ == 0)) return;
  loop_.removeTimer(loginTimer_);
  loginTimer_ = 0;
  if (wait < 0) return;
  loginTimer_ = loop_.addTimer(due, [this] {
    loginTimer_ = 0;
    answer(room_.due());
    closeDropped();
  });
}

void ChatServer::armTrimTimer() {
  // Every pass that comes here is activity: the trim waits for a quiet spell after it.
  loop_.removeTimer(trimTimer_);
  trimTimer_ = 0;
  if (sentSinceTrim_ < kTrimAfterBytes) return;
  trimTimer_ = loop_.addTimer(now() + kTrimQuietMillis, [this] {
    trimTimer_ = 0;
    giveBackFreedMemory();
  });
}

void ChatServer::giveBackFreedMemory() {
  sentSinceTrim_ = 0;
  ::malloc_trim(0);
}

void ChatServer::watchLogOutput() {
  if (logWatched_ || !logOutput_->watchable()) return;
  logWatched_ = loop_.watch(logOutput_->fd(), kWritable, [this](std::uint32_t) {
    logBuffer_->writeOut();
    if (logBuffer_->empty()) {
      loop_.unwatch(logOutput_->fd());
      logWatched_ = false;
    }
  }) == 0;
}

void ChatServer::onConnectionReady(ConnectionId id, std::uint32_t ready) {
  const auto it = connections_.find(id);
  if (it == connections_.end()) return;
  Connection& c = *it->second;
  if (c.paused && (ready & (kHangUp | kFailed))) {
    // Not read while paused, and reported whether watched or not.
    drop(c, "the connection failed while the client was not reading");
  } else if ((ready & (kReadable | kHangUp | kFailed)) && !c.inTurns) {
    // One taking turns is read after the file events; a hang-up shows there as the end of
    // input.
    readFrom(c);
  }
  if (!c.closing && (ready & kWritable)) flush(c);
  closeDropped();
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

void ChatServer::acceptConnections(Listening& from) {
  for (int i = 0; i < kAcceptsPerEvent; ++i) {
    AcceptedConnection accepted;
    int error = 0;
    switch (from.listener.accept(accepted, error)) {
      case TcpListener::Accept::none:
        return;
      case TcpListener::Accept::outOfDescriptors:
        refuseOneConnection(from);
        return;
      case TcpListener::Accept::failed:
        log(std::string("accepting a connection failed: ") + std::strerror(error));
        return;
      case TcpListener::Accept::accepted:
        break;
    }
    const ConnectionId id = nextId_++;
    auto c = std::make_unique<Connection>(settings_.inputLimit, settings_.requestPairs);
    c->id = id;
    c->fd = std::move(accepted.fd);
    c->peer = std::move(accepted.peer);
    c->events = kReadable;
    if (const int failed =
            loop_.watch(c->fd.get(), kReadable,
                        [this, id](std::uint32_t ready) { onConnectionReady(id, ready); });
        failed != 0) {
      logConnection("connection from " + c->peer + " refused: " + std::strerror(failed));
      continue;
    }
    logConnection("connection " + std::to_string(id) + " from " + c->peer);
    room_.connect(id, accepted.address);
    connections_.emplace(id, std::move(c));
  }
}

void ChatServer::refuseOneConnection(Listening& from) {
  // Out of descriptors: free the spare one to accept the waiting connection and close it
  // at once, so that the listener does not stay ready for ever.
  spare_.reset();
  from.listener.acceptAndClose();
  spare_ = openSpare();
  logConnection("refused a connection: too many open files");
}

void ChatServer::updateEvents(Connection& c) {
  if (c.closing) return;
  const std::uint32_t wanted = (c.paused || c.inTurns ? 0u : std::uint32_t{kReadable}) |
                               (c.output.empty() ? 0u : std::uint32_t{kWritable});
  if (c.events == wanted) return;
  if (const int error = loop_.setInterest(c.fd.get(), wanted); error != 0) {
    drop(c, std::string("unable to watch the connection: ") + std::strerror(error));
    return;
  }
  c.events = wanted;
}

void ChatServer::dropForCause(Connection& c, const std::string& reason) {
  if (c.closing) return;
  c.closedForCause = true;
  drop(c, reason);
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
    logClosed(c);
    if (c.sendBeforeClose) sendLast(c);
    inputHeld_ -= c.inputHeld;
    setStallDeadline(c, 0);
    setWindowHeld(c, 0);
    for (const Delivery& d : c.output) releaseOutput(c, d);
    loop_.unwatch(c.fd.get());
    connections_.erase(it);
    deliver(room_.disconnect(id));
  }
}

void ChatServer::logClosed(const Connection& c) {
  logConnection("connection " + std::to_string(c.id) + " closed: " + c.dropReason,
                c.closedForCause ? LogKind::security : LogKind::chatter);
}

void ChatServer::sendLast(Connection& c) {
  flush(c);
  // Unread input makes close() reset the connection, and the client may then lose the
  // replies it has not read yet. A client still sending gets the reset all the same.
  for (int i = 0; i < kLastReads; ++i) {
    if (receiveSome(c.fd.get(), readBuffer_).status != IoStatus::done) break;
  }
}

void ChatServer::logConnection(std::string line, LogKind kind) {
  if (!connectionLines_.take(room_.settings().clock())) return;
  room_.settings().log(kind, line + connectionLines_.leftOutNote("connections"));
}
