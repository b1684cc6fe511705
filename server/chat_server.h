// The local server: accepts connections, cuts each connection's input into messages,
// hands every complete message to the ChatRoom, and queues the replies on the receiving
// connections. A connection's queue is written out as the socket takes it, so a client
// that reads slowly delays only itself.
//
// One thread runs it all on one EventLoop (event_loop.h): the listeners, the connections,
// the login checks' results and the log's output are its file events; the stalled
// messages, the delayed login answers and the memory trim are its time events. The work is
// split by job over these files:
//   chat_server.cpp        the loop's handlers, connections coming and going, the log
//   connection_input.cpp   reading requests within the input limits, in turns
//   connection_output.cpp  queueing replies within the output limits, sending them
//   file_streaming.cpp     files sent from the disk a window at a time
// connection.h holds what the server knows of one connection.
//
// Short requests come first: a connection in the middle of a large message is no longer
// read when the loop reports it, but in turns with the other large messages, a bounded
// share per pass of the loop after the wait's short requests have been served. So
// thousands of connections pouring in large messages delay a chat line by one share, not
// by a round over all of them.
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
//   disk as the client takes them, and at most downloadsQueued wait for one connection;
// - the log: lines wait in a buffer of logBufferBytes while the log's reader is slow
//   (log_buffer.h), so that writing them never holds the loop up.
//
// Game-login passwords are checked on a thread of their own (LoginCheckThread), so a storm
// of logins does not hold up anyone's chat.
//
// Threads: run() and everything it calls belong to the thread that calls run(). stop()
// may be called from any thread and from a signal handler.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "platform/listener.h"
#include "platform/unique_fd.h"
#include "server/connection.h"
#include "server/event_loop.h"
#include "server/listen_address.h"
#include "server/log_allowance.h"
#include "server/log_buffer.h"
#include "server/requests.h"
#include "wire/protocol.h"

// Pairs a client's message may announce. The largest request (a logon with its notice, or
// a game login, with the time and version stamps) has five; a message announcing more is
// dropped at its header, before any pair costs memory.
inline constexpr std::size_t kMaxRequestPairs = 32;
// An unfinished message must come this many bytes closer to its end, or reach it, within
// the stall time: a byte now and then does not keep it alive.
inline constexpr std::size_t kStallProgressBytes = 16 * 1024;

struct ServerSettings {
  // Where to listen, one listener each: a numeric IPv4 address (0.0.0.0 means every
  // interface) or IPv6 address (no brackets; :: means every interface), and a port, 0
  // letting the system choose (port() and ports() tell which). At least one.
  std::vector<ListenEndpoint> listen = {{"127.0.0.1", protocol::kDefaultPort}};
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
  // Where the log goes when room.log is empty, and the most its lines may hold in memory
  // while that is slow to take them.
  int logFd = 2;
  std::size_t logBufferBytes = std::size_t{1} << 20;
  // Milliseconds on a clock that never goes back; the steady clock when empty.
  std::function<std::int64_t()> clock;
  // Handed to the room; ChatServer keeps no copy. An empty log is the server's own, to
  // logFd.
  RoomSettings room;
};

class ChatServer {
 public:
  // Opens the files directory, then binds and listens on every address of
  // settings.listen. Raises std::runtime_error with "Unable to listen on " + address + ":"
  // + port + ": " + the reason, or as ChatRoom's constructor or EventLoop's does.
  explicit ChatServer(ServerSettings settings);
  ~ChatServer();
  ChatServer(const ChatServer&) = delete;
  ChatServer& operator=(const ChatServer&) = delete;

  // The port of the first listener, also when the system chose it.
  std::uint16_t port() const { return ports_.front(); }
  // The port of each listener, in the order of settings.listen; also after run().
  const std::vector<std::uint16_t>& ports() const { return ports_; }

  // Logs "listening on ADDRESS:PORT" for each listener, then serves until stop(); closes
  // every connection and the listening sockets before it returns. Raises
  // std::runtime_error when the system fails the loop itself. REQUIRES: called once.
  void run();
  // Makes run() return soon. Safe from any thread and from a signal handler.
  void stop() noexcept { loop_.stop(); }

 private:
  struct Listening {
    TcpListener listener;
    std::string shown;  // ADDRESS:PORT, an IPv6 address in brackets
  };

  // --- chat_server.cpp: the loop's handlers, connections coming and going.
  void log(std::string_view line) const { room_.settings().log(LogKind::chatter, line); }
  std::int64_t now() const { return loop_.now(); }
  // The time events that follow what the pass did: the next delayed login answer, the
  // memory trim once quiet; and no wait at all while large messages are being read.
  void beforeWait();
  void armLoginTimer();
  void armTrimTimer();
  // Hands memory freed since the last time back to the system; called once the loop has
  // been quiet for a while after much output has come and gone.
  void giveBackFreedMemory();
  void onConnectionReady(ConnectionId id, std::uint32_t ready);
  // Sends, closes and resumes until nothing more is pending.
  void settle();
  void acceptConnections(Listening& from);
  void refuseOneConnection(Listening& from);
  // Marks c to be closed once the current event is handled, for the reason given.
  void drop(Connection& c, const std::string& reason);
  // The same, for a cause of the server's: its line is kept when the log is full.
  void dropForCause(Connection& c, const std::string& reason);
  void closeDropped();
  // Sends what the socket takes of c's queue and reads what the client sent meanwhile, so
  // that closing it ends the stream in order rather than resetting it.
  void sendLast(Connection& c);
  // Logs a line about a connection coming or going, within connectionLinesPerSecond.
  void logConnection(std::string line, LogKind kind = LogKind::chatter);
  void logClosed(const Connection& c);
  // Makes the loop watch c for reading unless it is paused or reading in turns, and for
  // writing while it has output.
  void updateEvents(Connection& c);
  // The log's output waits to be written: watch it until it is.
  void watchLogOutput();

  // --- connection_input.cpp: reading requests within the input limits, in turns.
  void readFrom(Connection& c);
  // True while c is receiving a message too large to be a chat line or a command.
  bool receivingLarge(const Connection& c) const;
  // Moves c from the loop's reports to the turns, where large messages are read a share
  // at a time after every short request of a wait has been served.
  void takeTurns(Connection& c);
  // Reads up to one pass's share of bytes from the connections taking turns, in the order
  // they came; a connection goes back to the loop when it has nothing more to read or its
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
  // Sets (0: removes) the time event that gives c's unfinished message up.
  void setStallDeadline(Connection& c, std::int64_t deadline);
  void closeStalled(ConnectionId id);
  void enforceInputBudget();
  // Stops reading c's requests until its output is back within the limit.
  void pause(Connection& c);
  // Handles what paused connections kept back, and reads them again.
  void resumeDrained();

  // --- connection_output.cpp: queueing replies within the output limits, sending them.
  void deliver(std::vector<Delivery> deliveries);
  // Delivers what the room answered and closes the connections it asks to close.
  void answer(std::vector<Delivery> deliveries);
  void enqueue(Connection& c, Delivery&& d);
  // Counts a queued delivery's memory in c and in the total, and releases it again.
  void holdOutput(Connection& c, const Delivery& d);
  void releaseOutput(Connection& c, const Delivery& d);
  // The same bytes, counted in outputHeld_ until the last copy of the result goes.
  std::shared_ptr<const std::string> countedOnce(std::shared_ptr<const std::string> bytes);
  // True when it closed connections.
  bool enforceOutputBudget();
  // Writes what c's queue holds as far as the socket takes it: queued messages gathered
  // into one call, a file straight from the disk.
  void flush(Connection& c);
  // Counts n bytes of c's queue as sent.
  void sent(Connection& c, std::size_t n);
  // Flushes every connection that got output since the last call: the replies of a whole
  // batch of events leave together, as few calls per connection as the queue allows.
  void flushPending();

  // --- file_streaming.cpp: files sent from the disk a window at a time.
  // Sends more of the front delivery's file; false when the connection is dropped.
  bool sendFile(Connection& c);
  void setWindowHeld(Connection& c, std::size_t bytes);

  ServerSettings settings_;
  // Before room_, which logs into it from its constructor on; empty when the room's log
  // is given in the settings.
  std::unique_ptr<LogOutput> logOutput_;
  std::unique_ptr<LogBuffer> logBuffer_;
  bool logWatched_ = false;
  EventLoop loop_;
  ChatRoom room_;
  // After room_: its checks read the room's accounts, so it stops before they go.
  LoginCheckThread checks_;
  std::vector<Listening> listeners_;
  std::vector<std::uint16_t> ports_;
  // Held back so that a connection can still be accepted and closed when descriptors run out.
  UniqueFd spare_;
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
  EventLoop::TimerId loginTimer_ = 0;
  EventLoop::TimerId trimTimer_ = 0;
};

// Raises the soft limit on open descriptors to the hard limit and returns the new soft
// limit, so that a thousand connections fit.
std::uint64_t raiseDescriptorLimit();
