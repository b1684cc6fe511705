#include "core/comtcp_link.h"

#include <poll.h>

#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "core/server_address.h"
#include "platform/clock.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "platform/wakeup.h"
#include "wire/utc_time.h"

namespace {

// Lock order: sendMutex_ before stateMutex_. stateMutex_ guards socket_ and state_ and is
// held only for short, non-blocking calls; sendMutex_ keeps whole messages apart on the
// wire and keeps the socket from being replaced or closed under a send in progress.
class TcpServerLink final : public ServerLink {
 public:
  // The first socket is made at once, so a system that refuses sockets is found at start.
  TcpServerLink() : socket_(TcpSocket::create(AF_INET)) {}

  bool alive() const override {
    std::lock_guard lock(stateMutex_);
    // The socket is closed exactly when the link is: it is made with the link and every
    // replacement is made before the old one goes.
    return state_ != State::closed;
  }

  bool connected() const override {
    std::lock_guard lock(stateMutex_);
    return state_ == State::connected;
  }

  void connect(const std::string& host, std::uint16_t port) override {
    std::this_thread::sleep_for(kConnectPause);
    const std::vector<SocketAddress> addresses = resolveHost(host, port);
    {
      std::lock_guard lock(stateMutex_);
      if (state_ == State::connected || state_ == State::closed) {
        throw std::runtime_error("Unable to connect socket");
      }
      state_ = State::connecting;
    }
    // The attempts run on sockets of their own, without the locks; the link's socket is
    // replaced only by one whose connection stands.
    std::optional<TcpSocket> made;
    try {
      made.emplace(connectToFirst(addresses, kConnectTimeout));
    } catch (...) {
      std::lock_guard lock(stateMutex_);
      if (state_ == State::connecting) state_ = State::broken;
      throw;
    }
    {
      std::scoped_lock lock(sendMutex_, stateMutex_);
      // Only this thread (the input worker) connects or closes, so this holds; the check
      // keeps a closed link closed all the same.
      if (state_ != State::connecting) throw std::runtime_error("Unable to connect socket");
      socket_ = std::move(*made);
      state_ = State::connected;
    }
    wakeup_.signal();
  }

  SendResult send(std::string_view bytes) override {
    std::lock_guard sendLock(sendMutex_);
    {
      std::lock_guard lock(stateMutex_);
      if (state_ != State::connected) return SendResult::notConnected;
    }
    // The receive side may read meanwhile; it never replaces the socket.
    if (socket_.sendAll(bytes, kSendTimeout) == TcpSocket::SendStatus::sent) {
      return SendResult::sent;
    }
    // Part of a message may have left: the stream is out of step, so the connection ends
    // here and the receive side reports it once.
    std::lock_guard lock(stateMutex_);
    socket_.shutdownBoth();
    return SendResult::failed;
  }

  ReadResult receive(std::span<char> buffer) override {
    std::lock_guard lock(stateMutex_);
    // Said before anything of a connection made since, whose bytes wait behind it.
    if (std::exchange(endedByUser_, false)) return {ReadResult::Kind::ended, 0};
    if (state_ != State::connected) return {};
    const TcpSocket::Received got = socket_.receive(buffer);
    switch (got.status) {
      case TcpSocket::RecvStatus::data:
        return {ReadResult::Kind::data, got.count};
      case TcpSocket::RecvStatus::wouldBlock:
        return {};
      case TcpSocket::RecvStatus::closed:
        state_ = State::broken;
        return {ReadResult::Kind::closed, 0};
      case TcpSocket::RecvStatus::failed:
        break;
    }
    state_ = State::broken;
    return {ReadResult::Kind::lost, 0};
  }

  void waitReadable(std::chrono::milliseconds timeout) override {
    pollfd entries[2] = {{wakeup_.fd(), POLLIN, 0}, {-1, POLLIN, 0}};
    {
      std::lock_guard lock(stateMutex_);
      if (state_ == State::connected) entries[1].fd = socket_.fd();
    }
    // A socket closed meanwhile shows up as POLLNVAL, which only ends the wait early.
    if (::poll(entries, 2, static_cast<int>(timeout.count())) > 0 &&
        (entries[0].revents & POLLIN) != 0) {
      wakeup_.drain();
    }
  }

  void wake() override { wakeup_.signal(); }

  bool disconnect() override {
    {
      std::lock_guard lock(stateMutex_);
      if (state_ != State::connected) return false;
      state_ = State::broken;
      endedByUser_ = true;
      // Ends a send stalled on a peer that does not read, so the lock below comes soon.
      socket_.shutdownBoth();
    }
    {
      std::scoped_lock lock(sendMutex_, stateMutex_);
      // The next connect brings a socket of its own.
      socket_.close();
    }
    wakeup_.signal();
    return true;
  }

  void close() override {
    {
      std::lock_guard lock(stateMutex_);
      if (state_ == State::closed) return;
      state_ = State::closed;
      // Ends a send stalled on a peer that does not read, so the lock below comes soon.
      socket_.shutdownBoth();
    }
    {
      std::scoped_lock lock(sendMutex_, stateMutex_);
      socket_.close();
    }
    wakeup_.signal();
  }

 private:
  enum class State { fresh, connecting, connected, broken, closed };

  mutable std::mutex stateMutex_;
  std::mutex sendMutex_;
  TcpSocket socket_;
  State state_ = State::fresh;
  bool endedByUser_ = false;  // disconnect() ended a connection; receive() says so once
  Wakeup wakeup_;
};

}  // namespace

std::unique_ptr<ServerLink> makeTcpServerLink() {
  return std::make_unique<TcpServerLink>();
}

void initNetwork(ClientState& state) {
  state.tcpSocket = makeTcpServerLink();
  state.inbound = message();
  state.partialData.spillLargeValues(
      {kSpillValueBytes, [&state](std::string_view, std::size_t length) {
         state.largeValueLength = static_cast<std::int64_t>(length);
         return makeSpillFile(".");
       }});
}

bool socketAlive(const ClientState& state) {
  return state.tcpSocket->alive();
}

namespace {

// What this thread is sending: the record and its wire bytes, refilled for every message,
// so that once their buffers have grown to a line's size a message costs no allocation.
struct Outgoing {
  message record;
  std::string wire;
};

Outgoing& outgoing() {
  thread_local Outgoing out;
  return out;
}

// Past this, the wire buffer is given back after the send rather than kept for the next
// message: one long line must not stay resident.
constexpr std::size_t kKeptWireBytes = 64 * 1024;

message& newRecord(ClientState& state, msgType type, std::string_view msg) {
  message& m = outgoing().record;
  m.reset(-1, state.screenName.get(), msg, type);
  return m;
}

}  // namespace

bool sendMessage(ClientState& state, message& m) {
  std::string& stamp = m.valueFor("_msgTime");
  stamp.clear();
  appendUtcTimeText(stamp, nowUnixMillis());
  m.valueFor("_msgVersion").assign(protocol::kProtocolVersion);
  std::string& wire = outgoing().wire;
  m.serializeTo(wire);
  const SendResult result = state.tcpSocket->send(wire);
  if (wire.capacity() > kKeptWireBytes) std::string().swap(wire);
  if (result != SendResult::sent) {
    state.hooks.showError("Not connected: message not sent");
    return false;
  }
  return true;
}

bool sendNewMessage(ClientState& state, msgType type, std::string msg) {
  return sendMessage(state, newRecord(state, type, msg));
}

bool sendNewMessage(ClientState& state, msgType type, std::string msg, std::string key,
                    std::string value) {
  message& m = newRecord(state, type, msg);
  m.valueFor(key).assign(value);
  return sendMessage(state, m);
}

bool sendNewMessage(ClientState& state, msgType type, std::string msg, std::string key1,
                    std::string value1, std::string key2, std::string value2) {
  message& m = newRecord(state, type, msg);
  m.valueFor(key1).assign(value1);
  m.valueFor(key2).assign(value2);
  return sendMessage(state, m);
}

void connectAndLogon(ClientState& state, const std::string& where) {
  // A bad port is refused before anything is tried.
  const ServerAddress server = parseServerAddress(where, protocol::kDefaultPort);
  state.hooks.showMessage("Attempting Connection to " + where);
  // A connect while a connection stands is refused and leaves that connection as it is.
  const bool replacing = state.tcpSocket->connected();
  if (!replacing) {
    const bool v6 = server.host.find(':') != std::string::npos;
    state.hooks.connectionChanged(
        LinkPhase::connecting,
        (v6 ? "[" + server.host + "]" : server.host) + ":" + std::to_string(server.port));
  }
  try {
    state.tcpSocket->connect(server.host, server.port);
  } catch (...) {
    if (!replacing) state.hooks.connectionChanged(LinkPhase::notConnected, {});
    throw;
  }
  // Requests and a game login of an earlier connection are not this one's.
  state.requestedFiles.clear();
  state.gameLoggedIn = false;
  state.logonTries = 1;
  state.logonRefused = false;
  sendLogon(state);
}

bool sendLogon(ClientState& state) {
  const std::string name = state.screenName.get();
  std::string logon = "\r\n" + name + " has logged on using version ";
  logon.append(protocol::kProtocolVersion).append(" - ").append(state.guiName).append("\r\n");
  return sendNewMessage(state, msgInfo, "INFO_LOGON", "screen_name", name, "logon_msg",
                        std::move(logon));
}
