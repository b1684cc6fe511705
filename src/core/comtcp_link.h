// The server link: the one TCP connection to the server, connecting and logging on, and
// every message the client sends.
//
// The link can be connected again after a failed connect or a lost connection; each new
// connection gets a fresh socket underneath. While a connection stands, another connect
// fails, as does everything after close().
//
// Threads: connect(), disconnect() and close() run on the input worker; receive() and
// waitReadable() on the network worker; send() on either (whole messages never mix on the wire).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "core/comshared.h"
#include "core/comvars.h"
#include "wire/message.h"
#include "wire/utc_time.h"

struct ReadResult {
  enum class Kind {
    data,     // `count` bytes arrived
    nothing,  // no data yet, or no connection to read from
    closed,   // the server ended the connection in order (a read of 0 bytes)
    lost,     // the connection broke (reset, keepalive timeout, a failed send)
    ended,    // disconnect() ended the connection
  };
  Kind kind = Kind::nothing;
  std::size_t count = 0;
};

enum class SendResult {
  sent,          // every byte was handed to the system
  notConnected,  // no connection stands; nothing was written
  failed,        // the connection broke or stalled during the write; it is now lost
};

class ServerLink {
 public:
  virtual ~ServerLink() = default;

  // True from creation until close(): the handle is open, whether or not a connection
  // stands.
  virtual bool alive() const = 0;
  // True while a connection stands.
  virtual bool connected() const = 0;
  // Resolves host (a numeric IPv4 or IPv6 address is used as it is) and connects to port,
  // trying each address in turn until one connection stands. Raises "Unable to resolve
  // host '" + host + "'" or "Unable to connect socket" (also while a connection stands or
  // after close()).
  virtual void connect(const std::string& host, std::uint16_t port) = 0;
  // Writes all of bytes as one unit.
  virtual SendResult send(std::string_view bytes) = 0;
  // One read that never waits. closed, lost or ended comes once per connection; after
  // it the link is not connected until the next connect().
  virtual ReadResult receive(std::span<char> buffer) = 0;
  // Ends the connection that stands, keeping the link open for another connect(); the
  // next receive() says ended, so that the receive side forgets the connection in its
  // own place. False (and nothing changes) when no connection stands.
  virtual bool disconnect() = 0;
  // Waits until a read may find something, wake() is called, or timeout passes; a
  // negative timeout waits without limit.
  virtual void waitReadable(std::chrono::milliseconds timeout) = 0;
  // Ends a waitReadable() in progress (or the next one) at once. Any thread.
  virtual void wake() = 0;
  // Closes the handle; alive() is false from then on. Closing twice does nothing more.
  virtual void close() = 0;
};

// The POSIX link: TCP over IPv4 or IPv6, non-blocking, close-on-exec, keepalive on. Its
// connect() pauses kConnectPause before it resolves the host, then tries the addresses in
// the resolver's order, all within kConnectTimeout. Raises "Unable to create socket" or
// "Unable to set socket blocking" when the first (IPv4) socket cannot be made.
std::unique_ptr<ServerLink> makeTcpServerLink();

// Makes the link and the inbound record. Raises as makeTcpServerLink does.
void initNetwork(ClientState& state);

bool socketAlive(const ClientState& state);

// Stamps m with "_msgTime" and "_msgVersion" and writes it; true when every byte went
// out on a standing connection. A message that cannot go out is reported with
// "Not connected: message not sent"; nothing is raised.
bool sendMessage(ClientState& state, message& m);
bool sendNewMessage(ClientState& state, msgType type, std::string msg);
bool sendNewMessage(ClientState& state, msgType type, std::string msg, std::string key,
                    std::string value);
bool sendNewMessage(ClientState& state, msgType type, std::string msg, std::string key1,
                    std::string value1, std::string key2, std::string value2);

// Sends "INFO_LOGON" under the screen name in effect, with the logon text made from it.
// Either worker; true when it went out.
bool sendLogon(ClientState& state);

// Reads where (HOST, HOST:PORT or [IPV6]:PORT, port protocol::kDefaultPort when none is given), shows
// "Attempting Connection to " + where, connects and sends "INFO_LOGON". The new connection
// starts with no file asked for. Raises what parseServerAddress raises (then nothing is
// shown) or what ServerLink::connect raises; either way nothing is sent, and the requests
// of a connection that still stands are kept.
void connectAndLogon(ClientState& state, const std::string& where);
