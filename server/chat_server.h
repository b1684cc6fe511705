// The local server's event loop: one thread, one epoll set, non-blocking sockets.
//
// The loop accepts connections, cuts each connection's input into messages with its own
// MessageStream, hands every complete message to the ChatRoom, and queues the replies on
// the receiving connections. A connection's queue is written out as the socket takes it,
// so a client that reads slowly delays only itself.
//
// Short requests come first: a connection in the middle of a large message is no longer
// read when epoll reports it, but in turns with the other large messages, a bounded share
// per pass of the loop after the wait's short requests have been served. So thousands of
// connections pouring in large messages delay a chat line by one share, not by a round
// over all of them.
//
// Memory stays bounded whatever the clients do:
// - input: the memory unfinished messages hold across all connections (pair slots, key and
//   value buffers, not bytes received) stays within inputBudget (the connections holding
//   the most are closed first); a message announcing more pairs than any request has is
//   refused at its header; an unfinished message that does not come kStallProgressBytes
//   closer to its end within stallMillis closes its connection;
// - output: while more than outputLimit bytes of messages wait for a connection, none of
//   its requests are read; output held across all connections stays within outputBudget
//   (the connections with the most waiting are closed first); files are read from the
//   disk as the client takes them, and at most downloadsQueued wait for one connection.
//
// Game-login passwords are checked on a thread of their own (LoginCheckThread), so a storm
// of logins does not hold up anyone's chat; delayed login answers wake the loop when their
// time comes.
//
// Threads: run() and everything it calls belong to the thread that calls run(). stop()
// may be called from any thread and from a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/unique_fd.h"
#include "server/delivery_queue.h"
#include "server/log_allowance.h"
#include "server/requests.h"
#include "wire/message.h"
#include "wire/message_stream.h"
#include "wire/protocol.h"

// Pairs a client's message may announce. The largest request (a logon with its notice, or
// a game login, with the time and version stamps) has five; a message announcing more is
// dropped at its header, before any pair costs memory.
inline constexpr std::size_t kMaxRequestPairs = 32;
// An unfinished message must come this many bytes closer to its end, or reach it, within
// the stall time: a byte now and then does not keep it alive.
inline constexpr std::size_t kStallProgressBytes = 16 * 1024;

struct ServerSettings {
  // Dotted IPv4 address to listen on; 0.0.0.0 means every interface.
  std::string address = "127.0.0.1";
  // 0 lets the system choose; port() tells which.
  std::uint16_t port = protocol::kDefaultPort;
  // Bytes of messages waiting for one client above which the server reads none of its
  // requests until it takes them. A file on its way is read from the disk as the client
  // takes it and does not count.
  std::size_t outputLimit = std::size_t{1} << 20;
  // Output held in memory across all connections (each message once, however many
  // connections it waits for); past it, the connections with the most waiting are closed.
  std::size_t outputBudget = std::size_t{64} << 20;
  // Files waiting for one client, the one being sent included; a further request is
  // answered with a text, so that one client holds at most this many open files.
  std::size_t downloadsQueued = 4;
  // Largest message taken from a client; clients send only short lines.
  std::size_t inputLimit = std::size_t{1} << 20;
  // Pairs a message from a client may announce.
  std::size_t requestPairs = kMaxRequestPairs;
  // Memory of unfinished messages across all connections; past it, the connections
  // holding the most are closed.
  std::size_t inputBudget = std::size_t{64} << 20;
  // An unfinished message that does not come kStallProgressBytes closer to its end (or
  // reach it) within this long closes its connection.
  std::int64_t stallMillis = 30000;
  // Lines a second about connections coming and going, over all of them: a flood of
  // connections would otherwise push the lines that matter out of the log. Those left out
  // are counted in the next line logged.
  int connectionLinesPerSecond = 20;
  // Milliseconds on a clock that never goes back; the steady clock when empty.
  std::function<std::int64_t()> clock;
  // Handed to the room; ChatServer keeps no copy.
  RoomSettings room;
};

class ChatServer {
 public:
  // Opens the files directory, then binds and listens. Raises std::runtime_error with
  // "Unable to listen on " + address + ":" + port + ": " + the system's reason, or as
  // ChatRoom's constructor does.
  explicit ChatServer(ServerSettings settings);
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  // The port listened on, also when the system chose it.
  std::uint16_t port() const { return port_; }

  // Logs "listening on ADDRESS:PORT", then serves until stop(); closes every connection
  // and the listening socket before it returns. Raises std::runtime_error when the system
  // fails the loop itself. REQUIRES: called once.
  void run();
  // Makes run() return soon. Safe from any thread and from a signal handler.
  void stop() noexcept;

 private:
  // A message buffer's share of outputHeld_, given back when the last delivery holding it
  // goes.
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
    std::uint32_t events = 0;  // what epoll watches for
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
    // Counted in inputHeld_: the unfinished message and `unread`.
    std::size_t inputHeld = 0;
    // When the unfinished message is given up unless it makes progress before; 0 when
    // there is none (or the server is not reading).
    std::int64_t stallDeadline = 0;
    // Bytes of the unfinished message received when its time last started.
    std::size_t stallMark = 0;
    // A message ended (or was given up) since the time last started.
    bool endedSinceStall = false;
    // Read in turns with the other large messages instead of when epoll reports it; epoll
    // does not watch it for reading meanwhile.
    bool inTurns = false;
    bool closing = false;
    // Its last replies are sent, as far as the socket takes them, before it is closed.
    bool sendBeforeClose = false;
    std::string dropReason;

    Connection(std::size_t inputLimit, std::size_t requestPairs)
        : stream(inputLimit, requestPairs) {}
  };

  void log(std::string_view line) const;
  std::int64_t now() const;
  // Hands memory freed since the last time back to the system; called once the loop has
  // been quiet for a while after much output has come and gone.
  void giveBackFreedMemory();
  // How long epoll may wait: until the next stalled message or delayed login answer is
  // due, or for ever.
  int waitMillis() const;
  // Sends, closes and resumes until nothing more is pending.
  void settle();
  void acceptConnections();
  void refuseOneConnection();
  void readFrom(Connection& c);
  // True while c is receiving a message too large to be a chat line or a command.
  bool receivingLarge(const Connection& c) const;
  // Moves c from epoll's reports to the turns, where large messages are read a share at a
  // time after every short request of a wait has been served.
  void takeTurns(Connection& c);
  // Reads up to one pass's share of bytes from the connections taking turns, in the order
  // they came; a connection goes back to epoll when it has nothing more to read or its
  // message is done.
  void readTurns();
  // Handles the messages in bytes; stops when c's output passes its limit, keeping the
  // rest in c.unread.
  void takeInput(Connection& c, std::string_view bytes);
  // The replies to c's complete message.
  std::vector<Delivery> reply(Connection& c);
  // Recounts c's input after it changed; restarts its stall timer when the message made
  // progress, and closes connections when the input budget is passed.
  void noteInput(Connection& c);
  void setStallDeadline(Connection& c, std::int64_t deadline);
  void closeStalled();
  void enforceInputBudget();
  // True when it closed connections.
  bool enforceOutputBudget();
  // Stops reading c's requests until its output is back within the limit.
  void pause(Connection& c);
  // Handles what paused connections kept back, and reads them again.
  void resumeDrained();
  void deliver(std::vector<Delivery> deliveries);
  // Delivers what the room answered and closes the connections it asks to close.
  void answer(std::vector<Delivery> deliveries);
  void enqueue(Connection& c, Delivery&& d);
  // Counts a queued delivery's memory in c and in the total, and releases it again.
  void holdOutput(Connection& c, const Delivery& d);
  // The same bytes, counted in outputHeld_ until the last copy of the result goes.
  std::shared_ptr<const std::string> countedOnce(std::shared_ptr<const std::string> bytes);
  void releaseOutput(Connection& c, const Delivery& d);
  void setWindowHeld(Connection& c, std::size_t bytes);
  // Writes what c's queue holds as far as the socket takes it: queued messages gathered
  // into one call, a file straight from the disk.
  void flush(Connection& c);
  // Sends more of the front delivery's file, read from the disk a window at a time; false
  // when the connection is dropped.
  bool sendFile(Connection& c);
  // Counts n bytes of c's queue as sent.
  void sent(Connection& c, std::size_t n);
  // Flushes every connection that got output since the last call: the replies of a whole
  // batch of events leave together, as few calls per connection as the queue allows.
  void flushPending();
  // Makes epoll watch c for reading unless it is paused, and for writing while it has output.
  void updateEvents(Connection& c);
  // Marks c to be closed once the current event is handled, for the reason given.
  void drop(Connection& c, const std::string& reason);
  void closeDropped();
  // Sends what the socket takes of c's queue and reads what the client sent meanwhile, so
  // that closing it ends the stream in order rather than resetting it.
  void sendLast(Connection& c);
  // Logs a line about a connection coming or going, within connectionLinesPerSecond.
  void logConnection(std::string line);

  ServerSettings settings_;
  ChatRoom room_;
  // After room_: its checks read the room's accounts, so it stops before they go.
  LoginCheckThread checks_;
  UniqueFd listener_;
  UniqueFd epoll_;
  UniqueFd wakeup_;
  // Held back so that a connection can still be accepted and closed when descriptors run out.
  UniqueFd spare_;
  std::uint16_t port_ = 0;
  ConnectionId nextId_ = 1;
  std::unordered_map<ConnectionId, std::unique_ptr<Connection>> connections_;
  std::vector<ConnectionId> dropped_;
  LogAllowance connectionLines_;
  std::vector<ConnectionId> pendingFlush_;
  std::vector<ConnectionId> resumable_;
  std::vector<char> readBuffer_;
  // Connections receiving large messages, in the order they are read.
  std::deque<ConnectionId> turns_;
  std::size_t inputHeld_ = 0;
  std::size_t outputHeld_ = 0;
  // Bytes sent since the allocator was last asked to give freed memory back.
  std::size_t sentSinceTrim_ = 0;
  // Connections with an unfinished message, by the time it is given up.
  std::set<std::pair<std::int64_t, ConnectionId>> stallQueue_;
};

// Raises the soft limit on open descriptors to the hard limit and returns the new soft
// limit, so that a thousand connections fit.
std::uint64_t raiseDescriptorLimit();
