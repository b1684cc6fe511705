// What each message from a client causes: the chat room of the local server.
//
// ChatRoom knows the connections by number, which of them have logged on under which
// screen name, and which are logged into a game account. handle() takes one complete
// message from a connection and answers with the wire bytes to send and to whom; it never
// touches a socket, so the whole protocol can be exercised without a network.
//
// Every message the room sends has time -1, "_msgTime" and "_msgVersion", and comes from
// the server's name, except relayed chat, which comes from the speaker's screen name.
//
// A logon whose screen name is taken (by a name that looks the same) or refused outright
// (screen_names.h) is answered with a "Clue" that says which, and the connection may try
// another name; the one refused protocol::kLogonRefusalsBeforeClose times is closed.
//
// Game logins are answered later than the rest. Their passwords are checked one at a time
// by RoomSettings::startLoginCheck (the event loop hands them to a thread of their own) or,
// without one, within handle() and due(). Which login is checked next, and when, is the
// LoginQueue's choice (login_queue.h): after failures of the same name from the same
// address a login's check begins later (login_throttle.h), each address has a budget of
// checks, and addresses take turns. So a caller also feeds results back with
// loginChecked(), calls due() when millisUntilDue() says a check may begin, and closes the
// connections takeClosing() names. A connection has at most one login waiting or being
// checked; its other messages are answered at once meanwhile.
//
// Threads: one room belongs to one thread (the event loop); nothing here takes a lock.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"
#include "server/accounts.h"
#include "server/chat_allowance.h"
#include "server/log_line.h"
#include "server/login_checks.h"
#include "server/login_queue.h"
#include "server/login_throttle.h"
#include "server/plain_text.h"
#include "server/screen_names.h"
#include "wire/message.h"
#include "wire/message_stream.h"
#include "wire/protocol.h"

// Room for the header and the other pairs of a file message, so that the whole message
// stays within what a client accepts.
inline constexpr std::size_t kFileMessageHeadroom = 4096;
inline constexpr std::size_t kMaxFileBytes = kMaxMessageBytes - kFileMessageHeadroom;
// Log lines about refused input from one connection in one second of the clock.
inline constexpr int kRefusalLinesPerSecond = 5;

// Milliseconds since 1970-01-01 00:00 UTC.
using Clock = std::function<std::int64_t()>;

// The files folder when none is given, relative to the working directory: a folder of its
// own, so that what else lies in the working directory (an accounts file, an editor's copy
// of one) is never served.
inline constexpr std::string_view kDefaultFilesDir = "kq7com-files";

struct RoomSettings {
  std::string serverName = "server";
  // Only regular files directly in this directory can be downloaded.
  std::filesystem::path filesDir = kDefaultFilesDir;
  Accounts accounts = Accounts::demo();
  std::size_t maxFileBytes = kMaxFileBytes;
  Clock clock;  // the system clock when empty; also times the waits after failed logins
  LogLine log;  // standard error when empty
  // Starts a password check somewhere else; its result must come back via loginChecked(),
  // on the room's thread, before the next check is started. When empty, handle() and due()
  // run the check themselves, which takes as long as the account's hash makes it (a
  // quarter of a second at the interactive cost).
  std::function<void(LoginCheck)> startLoginCheck;
  // How much chat one sender may have relayed (read on the room's clock).
  ChatLimits chatLimits;
};

// One message on its way to one connection. A broadcast shares one buffer among all its
// deliveries.
struct Delivery {
  Delivery() = default;
  Delivery(ConnectionId to_, std::shared_ptr<const std::string> bytes_,
           std::shared_ptr<const UniqueFd> file_ = nullptr, std::size_t fileBytes_ = 0)
      : to(to_), bytes(std::move(bytes_)), file(std::move(file_)), fileBytes(fileBytes_) {}

  ConnectionId to = 0;
  // The wire bytes; for a file, all of the message up to the file's own bytes.
  std::shared_ptr<const std::string> bytes;
  // A file's bytes, fileBytes of them from offset 0 of this descriptor, follow `bytes` on
  // the wire. They stay on the disk until the connection takes them, so a large download
  // neither holds the loop up nor sits in memory. Set for every file, an empty one too.
  std::shared_ptr<const UniqueFd> file;
  std::size_t fileBytes = 0;

  // A "RECEIVE_FILE" message, which may be far larger than the rest.
  bool isFile() const { return file != nullptr; }
  // Every byte on the wire: bytes then wireSize() - bytes->size() bytes of the file.
  std::size_t wireSize() const { return bytes->size() + fileBytes; }
};

// The whole wire form of d, the file's bytes read in. Raises std::runtime_error when the
// file cannot be read whole. For tests and tools; the server streams instead.
std::string wholeWireBytes(const Delivery& d);

class ChatRoom {
 public:
  // Opens the files directory and notes the start time. Raises std::runtime_error
  // "Unable to open files directory '" + dir + "': " + the system's reason, or what
  // loadScreenNameTables() raises.
  explicit ChatRoom(RoomSettings settings);
  // Sessions point into the accounts held here, so the room stays where it was made.
  ChatRoom(const ChatRoom&) = delete;
  ChatRoom& operator=(const ChatRoom&) = delete;

  // A new connection, not logged on, from source (the peer's address without its port,
  // or empty when unknown: then the connection counts as an address of its own for the
  // throttling of game logins).
  // REQUIRES: id is not connected.
  void connect(ConnectionId id, std::string source = {});
  // The replies to one complete message from a connected id, in sending order.
  std::vector<Delivery> handle(ConnectionId id, const message& m);
  // Forgets id, and drops its game login unless its check has begun; when it had logged
  // on, the others are told that it left.
  std::vector<Delivery> disconnect(ConnectionId id);

  // A type-3 text from the server to one connection, stamped like every reply; for the
  // event loop's own answers.
  Delivery notice(ConnectionId to, std::string text) const;

  // The result of a check begun through startLoginCheck: its answer, and the next check
  // begins. A result for a connection that has gone only frees the checker; one with a
  // stale ticket is ignored.
  std::vector<Delivery> loginChecked(const LoginCheckResult& result);
  // Begins the checks whose time has come (and answers them when the room checks
  // passwords itself).
  std::vector<Delivery> due();
  // Milliseconds until due() has a check to begin, 0 when it has now, or -1 when none
  // waits on the clock (a running check comes back through loginChecked()).
  std::int64_t millisUntilDue() const;
  // The connections to close since the last call, each with the reason to log; the caller
  // closes them and calls disconnect().
  std::vector<std::pair<ConnectionId, std::string>> takeClosing();
  // Logs "connection N: " + line for input refused from id, at most kRefusalLinesPerSecond
  // lines a second for one connection; the first line after a pause says how many were
  // left out. line must already be safe to log (printable()).
  void logRefused(ConnectionId id, std::string_view line);
  // The same with the line made by makeLine(), a callable giving a std::string, only when it
  // is logged: refused input comes in floods, and most of their lines are left out.
  template <typename MakeLine>
  void logRefusedWith(ConnectionId id, MakeLine&& makeLine) {
    Session* session = find(id);
    if (session != nullptr && takeRefusalLine(*session)) logRefusal(*session, makeLine());
  }

  std::size_t usersLoggedOn() const { return logonOrder_.size(); }
  const RoomSettings& settings() const { return settings_; }

 private:
  struct Login {
    std::string user;
    std::string password;
    std::string shown;       // the name as given, for the log
    std::string failureKey;  // its address and name, for counting failures
  };
  struct Session {
    ConnectionId id = 0;
    std::string source;
    std::string screenName;  // empty until logged on
    NameLook look;           // of screenName
    int logonRefusals = 0;
    const Account* account = nullptr;
    // The address its game logins are throttled by: source, or its own when unknown.
    std::string throttleKey;
    // The game login waiting or being checked.
    std::optional<Login> login;
    int loginFailures = 0;
    std::uint64_t ticket = 0;  // of the check of login
    // Refused-input lines logged in the second refusalSecond, and those left out.
    std::int64_t refusalSecond = -1;
    int refusalLines = 0;
    int refusalsLeftOut = 0;
    // Chat this sender may still have relayed; whether it was told that lines are being
    // refused since its last relayed one.
    ChatAllowance chatAllowance;
    bool floodNoticed = false;
  };

  Session* find(ConnectionId id);
  std::int64_t now() const;
  std::int64_t secondsUp() const;
  // The "_msgTime" text for the clock's present time; valid until the next call.
  const std::string& timeText() const;
  // Sets the "_msgTime" and "_msgVersion" every message from the server carries.
  void stamp(message& m) const;
  // A reply from the server, stamped and serialized.
  std::shared_ptr<const std::string> wire(message& m) const;
  std::shared_ptr<const std::string> serverText(msgType type, std::string text,
                                                bool refreshUserList = false) const;
  void toLoggedOn(std::vector<Delivery>& out, const std::shared_ptr<const std::string>& bytes,
                  ConnectionId except = 0) const;
  void log(std::string_view line, LogKind kind = LogKind::chatter) const;
  // Counts a refused-input line against the session's allowance for this second: true when
  // it is to be logged, false when it is left out (and counted as such).
  bool takeRefusalLine(Session& session);
  // Logs a line takeRefusalLine() allowed, with the count of lines left out before it.
  void logRefusal(Session& session, std::string_view line, LogKind kind = LogKind::chatter);

  std::vector<Delivery> logon(Session& session, const message& m);
  // The reason a logon under name is refused, with the "Clue" that says which kind it is,
  // or an empty reason; look is filled for a name that may be used.
  std::pair<std::string, std::string_view> logonProblem(std::string_view name,
                                                        NameLook& look) const;
  std::vector<Delivery> chat(Session& session, const message& m);
  // The type-3 reply, with Clue kClueFlood, to a chat line past its sender's allowance.
  std::shared_ptr<const std::string> floodNotice() const;
  std::vector<Delivery> command(Session& session, const message& m);
  std::shared_ptr<const std::string> userList() const;
  std::shared_ptr<const std::string> serverInfo() const;
  Delivery download(ConnectionId to, std::string_view name) const;
  std::vector<Delivery> login(Session& session, const message& m);
  // The game login's clock: the room's, never going back.
  std::int64_t loginTime();
  // Begins the checks the queue lets begin now; answers them when checked here.
  void startChecks(std::vector<Delivery>& out);
  // Answers the session's login, checked: account is null when it failed.
  void answerLogin(Session& session, const Account* account, std::vector<Delivery>& out);
  void close(Session& session, std::string reason);
  std::shared_ptr<const std::string> resources(const Session& session) const;
  std::shared_ptr<const std::string> topFive() const;

  RoomSettings settings_;
  UniqueFd filesDir_;
  std::int64_t startMillis_ = 0;
  std::unordered_map<ConnectionId, Session> sessions_;
  std::vector<ConnectionId> logonOrder_;
  LoginFailures loginFailures_;
  LoginQueue loginQueue_;
  ForwardTime loginTime_;
  // The server's names, which no screen name may pass for.
  std::array<NameLook, 2> serverLooks_;
  std::uint64_t nextTicket_ = 1;
  // The ticket of the check begun through startLoginCheck and not yet back; 0 when none.
  std::uint64_t checkingTicket_ = 0;
  std::vector<std::pair<ConnectionId, std::string>> closing_;
  // The last "_msgTime" text and its second: many replies a second share one text.
  mutable std::string timeText_;
  mutable std::int64_t timeTextSecond_ = 0;
  // Room for refused-input log lines (logRefusal's and the line handed to it), kept from
  // line to line.
  std::string logLine_;
  std::string refusalLine_;
};

// An account's totals after `seconds` of its growth from its start; a total that would pass
// the largest 64-bit value stays at it.
Resources resourcesAfter(const Account& account, std::int64_t seconds);
