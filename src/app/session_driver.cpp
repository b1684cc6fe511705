/*
 * SessionDriver feeds the Session only under mutex_, and apply() turns each Effects it returns
 * into view output plus Ops queued for the network worker, signalling wakeup_ when there is work
 * or the deadline changed. On the worker, run() swaps out the queue, performs its Ops in order,
 * then waits on the wake-up, the socket and the deadline, reads once, and ticks the session when
 * the deadline has passed. What the socket does (connect outcome, data, send failure, close) goes
 * back to the session under the lock through the same apply(). The bytes of a secret send are
 * wiped whether it is performed, dropped or still queued when the driver ends.
 */
#include "app/session_driver.h"

#include <chrono>
#include <functional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "core/client_constants.h"
#include "core/secret_text.h"
#include "platform/clock.h"

Now SessionDriver::systemClock() {
  return {nowUnixMillis(), nowSteadyMillis()};
}

SessionDriver::SessionDriver(SessionView& view, std::string guiName,
                             std::vector<std::string> keyHelp, Clock clock)
    : view_(view),
      clock_(std::move(clock)),
      store_(view),
      session_(store_, std::move(guiName), std::move(keyHelp), clock_().steadyMs) {}

SessionDriver::~SessionDriver() {
  // Ops still queued when the driver ends may hold a password that was never sent.
  wipeSecrets(ops_);
}

void SessionDriver::wipeSecrets(std::deque<Op>& ops) {
  for (Op& op : ops) {
    if (op.secret) wipeString(op.bytes);
  }
}

// Within a feed, so under the lock, as every show() is.
bool SessionDriver::Store::showBeforeWriting(std::span<const SessionEvent> events) {
  if (!events.empty()) {
    view_.show(events);
    // settle() comes right after show() so the view has presented the lines before the store goes
    // on to write the file; the answer is always true.
    view_.settle();
  }
  return true;
}

void SessionDriver::apply(Effects effects) {
  if (!effects.events.empty()) view_.show(effects.events);
  bool wake = false;
  if (effects.disconnect) {
    // The pushes below run on the worker in this order: disconnect, send, connect, quit.
    ops_.push_back({Op::Kind::disconnect, {}, {}, {}});
    wake = true;
  }
  if (!effects.send.empty()) {
    ops_.push_back({Op::Kind::send, std::move(effects.send), {}, {}, effects.sendHoldsSecret});
    wake = true;
  }
  if (effects.connect) {
    ops_.push_back({Op::Kind::connect, {}, std::move(*effects.connect), {}});
    wake = true;
  }
  if (effects.quit) {
    ops_.push_back({Op::Kind::quit, {}, {}, {}});
    wake = true;
  }
  // A deadline that moved may be sooner than the one the network worker waits for.
  if (effects.deadline != deadline_) wake = true;
  // Stored even when it is nullopt, which clears the timer for the next pass of run().
  deadline_ = effects.deadline;
  if (wake) wakeup_.signal();
}

void SessionDriver::setReconnect(bool on) {
  std::lock_guard lock(mutex_);
  session_.setReconnect(on);
}

void SessionDriver::setLagWatch(bool on) {
  std::lock_guard lock(mutex_);
  session_.setLagWatch(on);
}

void SessionDriver::setGameUser(std::string user) {
  std::lock_guard lock(mutex_);
  session_.setGameUser(std::move(user));
}

void SessionDriver::setMentionWords(std::vector<std::string> words) {
  std::lock_guard lock(mutex_);
  session_.setMentionWords(std::move(words));
}

void SessionDriver::start() {
  std::lock_guard lock(mutex_);
  apply(session_.start());
}

void SessionDriver::presetAlerts(const std::vector<game::Alert>& alerts) {
  std::lock_guard lock(mutex_);
  session_.presetAlerts(alerts);
}

void SessionDriver::typedLine(const std::optional<std::string>& line, bool edited) {
  std::lock_guard lock(mutex_);
  // A front end that edits lines passes cancels (nullopt) to the session too; for the other front
  // ends a cancel feeds nothing.
  if (edited) {
    apply(session_.editedLine(line, clock_()));
  } else if (line) {
    apply(session_.typedLine(*line, clock_()));
  }
}

bool SessionDriver::typedLines(LineRole role, const std::vector<std::string>& lines) {
  std::lock_guard lock(mutex_);
  const bool pending = session_.prompt() != PromptKind::none;
  // For example, an answer while no question is pending: pending is false and the role check is
  // true, so they differ and nothing is fed.
  if (pending != (role == LineRole::answer)) return false;
  for (const std::string& line : lines) apply(session_.typedLine(line, clock_()));
  return true;
}

SessionDriver::SayResult SessionDriver::say(const std::string& text,
                                            std::function<void(bool sent)> onSent) {
  std::lock_guard lock(mutex_);
  if (session_.prompt() != PromptKind::none) return SayResult::questionPending;
  Effects effects = session_.sayLine(text, clock_());
  const bool sending = !effects.send.empty();
  apply(std::move(effects));
  // When sayLine queued nothing to send, onSent is never called.
  if (!sending) return SayResult::notSent;
  // Behind the send in the queue: it runs once the send was performed.
  ops_.push_back({Op::Kind::notify, {}, {}, std::move(onSent)});
  // The notify op needs its own wake-up, since apply() may have signalled before it was queued.
  wakeup_.signal();
  return SayResult::queued;
}

void SessionDriver::quit() {
  std::lock_guard lock(mutex_);
  apply(session_.quitByUser(clock_()));
}

PromptKind SessionDriver::prompt() const {
  std::lock_guard lock(mutex_);
  return session_.prompt();
}

std::vector<std::string> SessionDriver::userNames() const {
  std::lock_guard lock(mutex_);
  return session_.userNames();
}

std::string SessionDriver::gameUserName() const {
  std::lock_guard lock(mutex_);
  return session_.gameUserName();
}

bool SessionDriver::quitting() const {
  std::lock_guard lock(mutex_);
  return session_.quitting();
}

int SessionDriver::exitStatus() const {
  std::lock_guard lock(mutex_);
  return session_.exitStatus();
}

void SessionDriver::keyboardFailed(const std::exception& failure) {
  std::lock_guard lock(mutex_);
  apply(session_.keyboardFailed(std::string("Error: ") + failure.what()));
}

void SessionDriver::closeSocket() {
  socket_.reset();
}

void SessionDriver::connect(const ConnectRequest& to) {
  std::string failure;
  try {
    // Resolving and connecting run without the lock, so the keyboard side can feed the session
    // while they block.
    const std::vector<SocketAddress> addresses = resolveHost(to.host, to.port);
    // A connection that stands is kept; a second one is refused.
    if (socket_) throw std::runtime_error("Unable to connect socket");
    socket_.emplace(connectToFirst(addresses, kConnectTimeout));
  } catch (const std::bad_alloc&) {
    // Out of memory is not made a connect failure: it reaches run(), which shows it as an error.
    throw;
  } catch (const std::exception& error) {
    failure = error.what();
  }
  std::lock_guard lock(mutex_);
  apply(failure.empty() ? session_.connectSucceeded(clock_())
                        : session_.connectFailed(failure, clock_()));
}

bool SessionDriver::perform(Op& op) {
  switch (op.kind) {
    case Op::Kind::disconnect:
      closeSocket();
      return true;
    case Op::Kind::send: {
      if (!socket_) {
        // With no connection the send is dropped without a word, but a password in it is still
        // wiped.
        if (op.secret) wipeString(op.bytes);
        return true;
      }
      const TcpSocket::SendStatus status = socket_->sendAll(op.bytes, kSendTimeout);
      if (op.secret) wipeString(op.bytes);
      if (status != TcpSocket::SendStatus::sent) {
        // Part of a message may have left: the stream is out of step, so the connection
        // ends here.
        closeSocket();
        std::lock_guard lock(mutex_);
        apply(session_.linkEnded(LinkEnd::sendFailed, clock_()));
      }
      return true;
    }
    case Op::Kind::connect:
      connect(op.to);
      return true;
    case Op::Kind::quit:
      closeSocket();
      // false stops the op loop in run(), and run() then returns.
      return false;
    case Op::Kind::notify:
      // The notify sits behind its send, so a failed send has already closed the socket and onSent
      // gets false.
      if (op.notify) op.notify(socket_.has_value());
      return true;
  }
  return true;
}

void SessionDriver::readOnce(bool& bufferFilled) {
  bufferFilled = false;
  if (!socket_) return;
  const TcpSocket::Received got =
      socket_->receive(std::span<char>(buffer_.get(), kReceiveBufferSize));
  switch (got.status) {
    case TcpSocket::RecvStatus::wouldBlock:
      return;
    case TcpSocket::RecvStatus::data: {
      // A read that fills the whole buffer likely left more waiting, so the next pass reads
      // without waiting.
      bufferFilled = got.count == kReceiveBufferSize;
      std::lock_guard lock(mutex_);
      apply(session_.received(std::string_view(buffer_.get(), got.count), clock_()));
      return;
    }
    case TcpSocket::RecvStatus::closed:
    case TcpSocket::RecvStatus::failed: {
      closeSocket();
      std::lock_guard lock(mutex_);
      apply(session_.linkEnded(
          got.status == TcpSocket::RecvStatus::closed ? LinkEnd::closed : LinkEnd::lost, clock_()));
      return;
    }
  }
}

void SessionDriver::run() {
  // The buffer is made on the worker without zeroing it; only the count bytes a receive reports
  // are ever read.
  buffer_ = std::make_unique_for_overwrite<char[]>(kReceiveBufferSize);
  // After a read that filled the buffer the next read follows at once.
  bool bufferFilled = false;
  for (;;) {
    std::deque<Op> ops;
    std::optional<std::int64_t> deadline;
    {
      std::lock_guard lock(mutex_);
      // Swapping takes the whole queue and lets go of the lock while the ops run; ops queued
      // meanwhile wait for the next pass.
      ops.swap(ops_);
      deadline = deadline_;
    }
    // A send of a password left undone by a quit or a failure goes as a done one does.
    const struct WipeAtEnd {
      std::deque<Op>& ops;
      // Runs whether the pass returns, continues or throws, so a password skipped after a quit or
      // left by a failure is wiped too.
      ~WipeAtEnd() { wipeSecrets(ops); }
    } wipeAtEnd{ops};
    try {
      bool more = true;
      for (Op& op : ops) {
        // Once an op returns false, the ops after it in this pass are not performed.
        if (!perform(op)) more = false;
        if (!more) break;
      }
      if (!more) return;
      // What those did may have queued more: it goes before any wait.
      if (!ops.empty()) continue;
      if (!bufferFilled) {
        // Waiting on the socket and the wake-up keeps an idle client at no CPU; only the
        // session's timer (the refresh while the game login stands) sets a limit.
        std::chrono::milliseconds timeout(-1);
        if (deadline) {
          timeout =
              std::chrono::milliseconds(std::max<std::int64_t>(0, *deadline - clock_().steadyMs));
        }
        // With no socket, -1 is passed, so only the wake-up and the timeout end the wait.
        const InputReady ready = waitForInput(wakeup_.fd(), socket_ ? socket_->fd() : -1, timeout);
        if (ready.wake) wakeup_.drain();
      }
      // This does nothing without a socket, and a read that would block brings nothing.
      readOnce(bufferFilled);
      if (deadline) {
        const Now now = clock_();
        // The deadline was read at the start of the pass; a newer one set during the pass is used
        // in the next.
        if (now.steadyMs >= *deadline) {
          std::lock_guard lock(mutex_);
          apply(session_.tick(now));
        }
      }
    } catch (const std::exception& failure) {
      // A failure ends this pass only: the ops after the failing one are not performed, but they
      // are wiped, and the loop goes on.
      std::lock_guard lock(mutex_);
      const SessionEvent shown = event::Error{std::string("Error: ") + failure.what()};
      view_.show({&shown, 1});
    }
  }
}

void SessionDriver::runWith(const std::function<void()>& input) {
  std::thread network;
  try {
    network = std::thread([this] { run(); });
  } catch (const std::system_error&) {
    throw std::runtime_error("Thread error: failed to start");
  }
  try {
    input();
  } catch (...) {
    // The network worker ends only with the session: end it before the failure goes on.
    {
      std::lock_guard lock(mutex_);
      // Skipped when the session is already quitting, since its quit op is then already queued or
      // done; otherwise this ends the session so run() can return and the join does not hang.
      if (!session_.quitting()) apply(session_.keyboardFailed("Error: the keyboard side failed"));
    }
    network.join();
    throw;
  }
  network.join();
}
