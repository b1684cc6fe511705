/*
 * Runs the chat room: each decoded message from a connection is turned into Deliveries, each a
 * connection id with shared serialized bytes, optionally an open file and its length that the
 * caller sends after those bytes. Sessions are kept by ConnectionId, and logonOrder_ lists the
 * logged-on ones in logon order for broadcasts and user lists. A game login waits in loginQueue_
 * for a time set by loginFailures_. Its check runs either inline or through the startLoginCheck
 * callback, whose result comes back through loginChecked() and is matched by ticket. Closing is
 * two-step: close() queues a session, the caller collects the queue with takeClosing() and closes
 * those connections, and each closed connection comes back through disconnect().
 */
#include "server/requests.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <stdexcept>

#include "platform/clock.h"
#include "program_version.h"
#include "server/control_char.h"
#include "wire/file_names.h"
#include "wire/protocol.h"
#include "wire/utc_time.h"

namespace {

constexpr std::size_t kMaxFileNameBytes = 255;
constexpr std::size_t kTopCount = 5;

// The default log ignores the kind: every line goes to standard error alike.
void logToStandardError(LogKind, std::string_view line) {
  std::string out(line);
  out.push_back('\n');
  // One write a line, so lines from one process never interleave mid-line.
  std::fwrite(out.data(), 1, out.size(), stderr);
  // Flushed at once, so a line is not held back in stdio's buffer.
  std::fflush(stderr);
}

// Only names of entries directly inside the files directory, and no hidden ones: those
// are where an accounts file or other private state is usually kept ("." and ".." too).
bool isPlainFileName(std::string_view name) {
  return wire::isPlainFileName(name) && name.size() <= kMaxFileNameBytes && name.front() != '.';
}

std::string twoDigits(std::int64_t value) {
  // Pads single digits only: 5 gives "05", 12 gives "12".
  return (value < 10 ? "0" : "") + std::to_string(value);
}

// For example, 90061 seconds gives "1 day 01:01:01" and 59 gives "00:00:59".
std::string uptimeText(std::int64_t seconds) {
  const std::int64_t days = seconds / 86400;
  std::string text;
  if (days > 0) text = std::to_string(days) + (days == 1 ? " day " : " days ");
  return text + twoDigits(seconds / 3600 % 24) + ":" + twoDigits(seconds / 60 % 60) + ":" +
         twoDigits(seconds % 60);
}

}  // namespace

// Each resource is its start value plus perMinute times seconds divided by 60, with the division
// dropping any fraction: base 100, 30 a minute and 90 seconds give 100 + 2700/60 = 145. A product
// or sum that overflows gives the largest int64_t instead.
Resources resourcesAfter(const Account& account, std::int64_t seconds) {
  const auto grown = [seconds](std::int64_t base, std::int64_t perMinute) {
    std::int64_t product = 0;
    std::int64_t total = 0;
    if (__builtin_mul_overflow(perMinute, seconds, &product) ||
        __builtin_add_overflow(base, product / 60, &total)) {
      return std::numeric_limits<std::int64_t>::max();
    }
    return total;
  };

  const Resources& start = account.start;
  const Resources& r = account.growthPerMinute;
  return {grown(start.influence, r.influence),
          grown(start.food, r.food),
          grown(start.minerals, r.minerals),
          grown(start.energy, r.energy),
          grown(start.researchPoints, r.researchPoints),
          grown(start.power, r.power)};
}

ChatRoom::ChatRoom(RoomSettings settings) : settings_(std::move(settings)) {
  // A clock or log that was not given falls back to the system's Unix time in milliseconds and to
  // standard error.
  if (!settings_.clock) settings_.clock = nowUnixMillis;
  if (!settings_.log) settings_.log = logToStandardError;
  // The folder is opened once; every download is then opened relative to this descriptor.
  filesDir_.reset(::open(settings_.filesDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!filesDir_) {
    // A folder that cannot be opened stops construction, and so the server's start.
    throw std::runtime_error("Unable to open files directory '" + settings_.filesDir.string() +
                             "': " + std::strerror(errno));
  }
  // The start time is the zero point for uptime and for every account's resource growth.
  startMillis_ = now();
  // Both the word "server" and the configured server name are kept, so a screen name that poses as
  // either is refused.
  serverLooks_ = {NameLook("server"), NameLook(settings_.serverName)};
  // Written once, at start, when the accounts file has lines in the older format.
  if (const std::string notice = settings_.accounts.oldFormatNotice(); !notice.empty()) {
    log(notice);
  }
}

std::int64_t ChatRoom::now() const {
  return settings_.clock();
}

std::int64_t ChatRoom::secondsUp() const {
  // Held at zero if the clock reads earlier than the start.
  return std::max<std::int64_t>(0, (now() - startMillis_) / 1000);
}

void ChatRoom::log(std::string_view line, LogKind kind) const {
  settings_.log(kind, line);
}

ChatRoom::Session* ChatRoom::find(ConnectionId id) {
  const auto it = sessions_.find(id);
  return it == sessions_.end() ? nullptr : &it->second;
}

// The UTC text is rebuilt only when the Unix second changes, so a burst of messages in one second
// formats it once.
const std::string& ChatRoom::timeText() const {
  const std::int64_t time = now();
  const std::int64_t second = unixSecond(time);
  if (timeText_.empty() || second != timeTextSecond_) {
    timeText_ = utcTimeText(time);
    timeTextSecond_ = second;
  }
  return timeText_;
}

void ChatRoom::stamp(message& m) const {
  m.setValue("_msgTime", timeText());
  m.setValue("_msgVersion", std::string(protocol::kProtocolVersion));
}

// Each message is stamped with time and protocol version and serialized once into a shared buffer,
// so one broadcast shares those bytes among all its recipients.
std::shared_ptr<const std::string> ChatRoom::wire(message& m) const {
  stamp(m);
  return std::make_shared<const std::string>(m.serialize());
}

std::shared_ptr<const std::string> ChatRoom::serverText(msgType type, std::string text,
                                                        bool refreshUserList) const {
  // Server messages carry -1 and the configured server name.
  message m(-1, settings_.serverName, std::move(text), type);
  // Clients answer "refresh_chat" with a request for the user list.
  if (refreshUserList) m.setValue("refresh_chat", "yes");
  return wire(m);
}

Delivery ChatRoom::notice(ConnectionId to, std::string text) const {
  return {to, serverText(msgInfo, std::move(text))};
}

void ChatRoom::toLoggedOn(std::vector<Delivery>& out,
                          const std::shared_ptr<const std::string>& bytes,
                          ConnectionId except) const {
  // Reserved once for every logged-on session, so a broadcast to many grows the vector at most
  // once.
  out.reserve(out.size() + logonOrder_.size());
  for (ConnectionId id : logonOrder_) {
    if (id != except) out.push_back({id, bytes});
  }
}

void ChatRoom::connect(ConnectionId id, std::string source) {
  // Made in its place: a session moved in would leave its queue's empty blocks behind.
  const auto [it, added] = sessions_.try_emplace(id);
  if (!added) return;
  it->second.id = id;
  it->second.source = std::move(source);
  // An unknown source is throttled as an address of its own; no address looks like this.
  it->second.throttleKey =
      it->second.source.empty() ? "connection " + std::to_string(id) : it->second.source;
}

void ChatRoom::logRefused(ConnectionId id, std::string_view line) {
  Session* session = find(id);
  // An unknown connection is not logged.
  if (session != nullptr && takeRefusalLine(*session)) logRefusal(*session, line);
}

// Allows kRefusalLinesPerSecond log lines per session in each wall-clock second. Lines past that
// are only counted in refusalsLeftOut, and the count is attached to the next line that is logged.
bool ChatRoom::takeRefusalLine(Session& session) {
  const std::int64_t second = now() / 1000;
  if (second != session.refusalSecond) {
    session.refusalSecond = second;
    session.refusalLines = 0;
  }
  if (session.refusalLines >= kRefusalLinesPerSecond) {
    ++session.refusalsLeftOut;
    return false;
  }
  ++session.refusalLines;
  return true;
}

void ChatRoom::logRefusal(Session& session, std::string_view line, LogKind kind) {
  // Written into a buffer kept from line to line: refused input comes in floods.
  std::string& text = logLine_;
  // The line is written into logLine_ from the start each time, so no new string is built per
  // refused message.
  text.assign("connection ").append(std::to_string(session.id)).append(": ").append(line);
  if (session.refusalsLeftOut > 0) {
    text.append(" (").append(std::to_string(session.refusalsLeftOut));
    text.append(" more lines about refused input left out before this)");
    // The count is reported once and then starts again from zero.
    session.refusalsLeftOut = 0;
  }
  log(text, kind);
}

std::vector<Delivery> ChatRoom::disconnect(ConnectionId id) {
  const auto it = sessions_.find(id);
  if (it == sessions_.end()) return {};
  // The name is moved out before erase, because the session and its fields are gone after it.
  const std::string name = std::move(it->second.screenName);
  // A login not yet begun is never checked; one being checked frees the checker when done.
  loginQueue_.remove(id, loginTime());
  sessions_.erase(it);
  // A session with no screen name was never added to logonOrder_ and announced nothing, so it
  // leaves silently.
  if (name.empty()) return {};

  std::erase(logonOrder_, id);
  log(printable(name, kMaxScreenNameBytes) + " logged off (connection " + std::to_string(id) + ")");
  std::vector<Delivery> out;
  // The session is already out of logonOrder_, so only the others hear that it left, with
  // refresh_chat set so they ask for the list again.
  toLoggedOn(out, serverText(msgInfo, "\r\n" + name + " has left\r\n", true));
  return out;
}

std::vector<Delivery> ChatRoom::handle(ConnectionId id, const message& m) {
  Session* session = find(id);
  if (session == nullptr) return {};
  switch (m.type) {
    case msgInfo:
      // Of the info messages, only INFO_LOGON is handled; any other falls through to the refusal
      // log.
      if (const std::string* msg = m.findValue("msg"); msg != nullptr && *msg == "INFO_LOGON") {
        return logon(*session, m);
      }
      break;
    case msgChat:
      return chat(*session, m);
    case msgCommand:
      return command(*session, m);
    default:
      break;
  }
  // Clients send nothing else; a reply would only puzzle them. The line is made only when
  // it is logged: a flood of such messages is mostly left out of the log.
  if (takeRefusalLine(*session)) {
    const std::string* msg = m.findValue("msg");
    std::string& line = refusalLine_;
    line.assign("ignored a message of type ").append(std::to_string(m.type)).append(" (");
    // A message with no "msg" value is shown as kNoData.
    appendPrintable(line, msg != nullptr ? std::string_view(*msg) : kNoData);
    line.push_back(')');
    logRefusal(*session, line);
  }
  return {};
}

// Returns an empty problem when the name is accepted, and fills `look` for it. The checks run in
// order: the name's own form, a pose as the server, an exact holder, then a logged-on name that
// looks alike.
std::pair<std::string, std::string_view> ChatRoom::logonProblem(std::string_view name,
                                                                NameLook& look) const {
  const std::string_view refused = protocol::kClueNameRefused;
  if (std::string problem = screenNameProblem(name); !problem.empty()) return {problem, refused};
  look = NameLook(name);
  const std::string shown(name);
  for (const NameLook& server : serverLooks_) {
    if (look.posesAs(server)) return {"the screen name " + shown + " is reserved", refused};
  }
  for (ConnectionId other : logonOrder_) {
    // at() cannot fail here: an id is added to logonOrder_ only with its session, and disconnect()
    // removes both together.
    const Session& holder = sessions_.at(other);
    if (holder.screenName == name) {
      return {"the screen name " + shown + " is already logged on", protocol::kClueNameTaken};
    }
    if (look.alike(holder.look)) {
      return {
          "the screen name " + shown + " looks like " + holder.screenName + ", who is logged on",
          protocol::kClueNameTaken};
    }
  }
  return {};
}

std::vector<Delivery> ChatRoom::logon(Session& session, const message& m) {
  const ConnectionId id = session.id;
  if (!session.screenName.empty()) {
    return {{id, serverText(msgInfo, "Already logged on as " + session.screenName)}};
  }
  const std::string* given = m.findValue("screen_name");
  // A missing screen_name is judged as an empty one.
  const std::string_view name = given ? std::string_view(*given) : std::string_view();
  NameLook look;
  const auto [problem, clue] = logonProblem(name, look);
  if (!problem.empty()) {
    // Refusals are counted per connection and never reset, so they add up over the session's life.
    ++session.logonRefusals;
    if (takeRefusalLine(session))
      logRefusal(session, "refused logon: " + printable(problem, 256), LogKind::security);
    message reply(-1, settings_.serverName, "Logon refused: " + problem, msgInfo);
    reply.setValue(std::string(protocol::kClueKey), std::string(clue));
    // Answered first: the client learns why before the connection ends.
    std::vector<Delivery> out{{id, wire(reply)}};
    // The reply is still returned; the close only goes to the queue that takeClosing() hands over.
    if (session.logonRefusals >= protocol::kLogonRefusalsBeforeClose) {
      close(session, std::to_string(session.logonRefusals) + " refused logons");
    }
    return out;
  }

  // The name is copied here from the message into the session.
  session.screenName = name;
  session.look = std::move(look);
  logonOrder_.push_back(id);
  log(printable(session.screenName, kMaxScreenNameBytes) + " logged on (connection " +
      std::to_string(id) + ")");

  std::vector<Delivery> out;
  out.push_back(
      {id, serverText(msgInfo, "Welcome to the local KQ7Com server, " + session.screenName, true)});
  // Made from the name alone: a client's own text must never reach the others as the
  // server's word.
  toLoggedOn(out, serverText(msgInfo, "\r\n" + session.screenName + " has logged on\r\n", true),
             id);
  return out;
}

std::vector<Delivery> ChatRoom::chat(Session& session, const message& m) {
  if (session.screenName.empty()) {
    return {{session.id, serverText(msgInfo, "Log on before chatting")}};
  }
  const std::string* text = m.findValue("msg");
  // A missing "msg" is charged as zero bytes but still as one line.
  if (!session.chatAllowance.take(settings_.chatLimits, now(), text ? text->size() : 0)) {
    // Told once for each run of refused lines: the client knows its lines from this
    // notice on do not come back until one does.
    if (session.floodNoticed) return {};
    session.floodNoticed = true;
    if (takeRefusalLine(session)) logRefusal(session, "chat lines too fast: not relayed");
    return {{session.id, floodNotice()}};
  }
  // An allowed line ends the run, so the next flood is told again.
  session.floodNoticed = false;
  // Relayed under the sender's own screen name and to every logged-on session, the sender
  // included.
  message relay(-1, session.screenName, text ? *text : std::string(), msgChat);
  std::vector<Delivery> out;
  toLoggedOn(out, wire(relay));
  return out;
}

std::shared_ptr<const std::string> ChatRoom::floodNotice() const {
  const ChatLimits& limits = settings_.chatLimits;
  // Bytes are shown in whole KiB, rounded down: 1536 bytes shows as "1 KiB".
  const auto kib = [](std::uint64_t bytes) { return std::to_string(bytes / 1024) + " KiB"; };
  message m(-1, settings_.serverName,
            "Chat flood: this line and the ones after it are not relayed until you slow down "
            "(at most " +
                std::to_string(limits.linesPerSecond) + " lines and " + kib(limits.bytesPerSecond) +
                " a second, in bursts of up to " + std::to_string(limits.burstLines()) +
                " lines and " + kib(limits.burstBytes()) + ")",
            msgInfo);
  m.setValue(std::string(protocol::kClueKey), std::string(protocol::kClueFlood));
  return wire(m);
}

std::vector<Delivery> ChatRoom::command(Session& session, const message& m) {
  const ConnectionId id = session.id;
  // handle() sends only commands here, so the name is the "msg" value; read in place.
  const std::string* given = m.findValue("msg");
  // A command without "msg" reaches the unknown-command reply as kNoData.
  const std::string_view name = given != nullptr ? std::string_view(*given) : kNoData;
  std::shared_ptr<const std::string> reply;
  if (name == "CHAT_SEND_USER_LIST") {
    reply = userList();
  } else if (name == "CHAT_SEND_SERVER_INFO") {
    reply = serverInfo();
  } else if (name == "DOWNLOAD_FILE") {
    const std::string* file = m.findValue("file_name");
    // A download answers with exactly one delivery, whether file or error.
    return {download(id, file ? *file : std::string_view())};
  } else if (name == "KQ7_LOGIN") {
    return login(session, m);
  } else if (name == "KQ7_SEND_USER_INFO") {
    reply = resources(session);
  } else if (name == "KQ7_SEND_TOP_5") {
    reply = topFive();
  } else {
    reply = serverText(msgInfo, "Unknown command: " + std::string(name));
  }
  return {{id, std::move(reply)}};
}

std::shared_ptr<const std::string> ChatRoom::userList() const {
  // Names go under the keys "0", "1", ... in logon order, after user_count.
  message m(-1, settings_.serverName, "USER_LIST", msgData);
  m.setValue("user_count", std::to_string(logonOrder_.size()));
  for (std::size_t i = 0; i < logonOrder_.size(); ++i) {
    m.setValue(std::to_string(i), sessions_.at(logonOrder_[i]).screenName);
  }
  return wire(m);
}

std::shared_ptr<const std::string> ChatRoom::serverInfo() const {
  const std::size_t users = logonOrder_.size();
  return serverText(msgInfo, settings_.serverName + ": KQ7Com local server version " +
                                 std::string(kProgramVersion) + " (protocol " +
                                 std::string(protocol::kProtocolVersion) + "), up " +
                                 uptimeText(secondsUp()) + ", " + std::to_string(users) +
                                 (users == 1 ? " user" : " users") + " logged on");
}

Delivery ChatRoom::download(ConnectionId to, std::string_view name) const {
  const std::string shown(name);
  const auto text = [&](std::string line) {
    return Delivery{to, serverText(msgInfo, std::move(line))};
  };
  // A name that is not allowed gets the same reply as a missing file.
  if (!isPlainFileName(name)) return text("File not found: " + shown);

  // No symbolic links out of the directory, and no waiting on a FIFO's writer.
  UniqueFd fd(::openat(filesDir_.get(), shown.c_str(),
                       O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY));
  if (!fd) {
    const int error = errno;
    // These errors mean the name does not lead to a plain file in the folder, so they also read as
    // not found; any other error is reported with its text.
    if (error == ENOENT || error == ENOTDIR || error == ELOOP || error == ENAMETOOLONG) {
      return text("File not found: " + shown);
    }
    return text("Unable to read file: " + shown + ": " + std::strerror(error));
  }
  struct stat info {};
  // The accounts file holds every password hash: never sent, wherever it is kept.
  if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) ||
      settings_.accounts.isSourceOf(info)) {
    return text("File not found: " + shown);
  }
  // The size is taken once at open time. wholeWireBytes() and the sender read exactly this many
  // bytes.
  const auto size = static_cast<std::size_t>(info.st_size);

  message m(-1, settings_.serverName, "RECEIVE_FILE", msgData);
  m.setValue("file_name", shown);
  stamp(m);
  // The wire bytes up to the file's own: the head of the record, its pair count raised by
  // one, its pairs, then "file_data" as the last pair, whose value the server streams from
  // the file.
  const std::string head = m.serialize();
  const std::string pairs = m.serializeValues();
  const std::size_t bar = pairs.find('|');
  std::string bytes;
  bytes.reserve(head.size() + 32);
  bytes.append(head, 0, head.size() - pairs.size());
  // The count includes the file_data pair, which is added after the others.
  bytes += std::to_string(m.values.size() + 1);
  // From the first '|' on, the other pairs are copied unchanged.
  bytes.append(pairs, bar);
  // file_data is given the file's length; its bytes follow on the wire straight after this text.
  bytes += "file_data|" + std::to_string(size) + "|";
  // Two limits apply: the file's own size and the whole message under kMaxMessageBytes. The reply
  // names the smaller of the configured and built-in file limits.
  if (size > settings_.maxFileBytes || bytes.size() + size > kMaxMessageBytes) {
    return text("File too large: " + shown + " (the limit is " +
                std::to_string(std::min(settings_.maxFileBytes, kMaxFileBytes)) + " bytes)");
  }

  log("connection " + std::to_string(to) + ": sending file " + printable(shown) + " (" +
      std::to_string(size) + " bytes)");
  // The header bytes, the descriptor shared by the delivery, and the length the sender streams
  // after them.
  return {to, std::make_shared<const std::string>(std::move(bytes)),
          std::make_shared<const UniqueFd>(std::move(fd)), size};
}

// Builds the complete message in memory, header then file, reading the file with pread from offset
// 0. pread leaves the shared descriptor's offset alone. An interrupted read is retried; an error,
// or an end reached before the full length, throws.
std::string wholeWireBytes(const Delivery& d) {
  std::string out = *d.bytes;
  if (d.fileBytes == 0) return out;
  std::size_t filled = out.size();
  out.resize(out.size() + d.fileBytes);
  while (filled < out.size()) {
    // The file offset is how far past the header the buffer is filled: 0 on the first read.
    const auto offset = static_cast<off_t>(filled - d.bytes->size());
    const ssize_t n = ::pread(d.file->get(), out.data() + filled, out.size() - filled, offset);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error("Unable to read the file of a delivery");
    filled += static_cast<std::size_t>(n);
  }
  return out;
}

std::vector<Delivery> ChatRoom::login(Session& session, const message& m) {
  const ConnectionId id = session.id;
  // The game login needs a screen name first.
  if (session.screenName.empty()) {
    return {{id, serverText(msgInfo, "Log on before the game login")}};
  }
  // A login over the limits is answered at once, unchecked and not counted as a failure:
  // a flood of them costs the server a reply each, and holds nothing.
  const auto tryAgain = [&](std::string text) {
    message reply(-1, settings_.serverName, std::move(text), msgInfo);
    reply.setValue(std::string(protocol::kClueKey), std::string(protocol::kClueTryAgain));
    return std::vector<Delivery>{{id, wire(reply)}};
  };
  // One login per connection may wait or be checked at a time.
  if (session.login) {
    return tryAgain(
        "Login not checked: the previous login on this connection is still waiting; try again "
        "shortly");
  }
  const std::string* user = m.findValue("username");
  const std::string* password = m.findValue("password");
  // A missing or over-long name or password is checked like a wrong one, so it costs the
  // same; it is kept as an empty name, which no account has, rather than held whole.
  Login login;
  // Anything missing or over the limits leaves both fields empty.
  if (user && password && user->size() <= kMaxAccountNameBytes &&
      password->size() <= kMaxPasswordBytes) {
    login.user = *user;
    login.password = *password;
  }
  // The key pairs the session's throttle key with the account name, so failures count per address
  // and name.
  login.failureKey = failureKey(session.throttleKey, login.user);
  const std::int64_t time = loginTime();
  // With 4 earlier failures for the pair, the check may not start before time + 2000 ms.
  const std::int64_t notBefore =
      time + loginDelayMillis(loginFailures_.count(login.failureKey, time));
  // Anything other than queued is refused: nothing is held and no failure is counted.
  if (loginQueue_.add(id, session.throttleKey, notBefore, time) != LoginQueue::Admission::queued) {
    if (takeRefusalLine(session)) {
      logRefusal(session,
                 "game login as '" + printable(user ? *user : std::string_view()) +
                     "' not checked: too many waiting from " + session.throttleKey,
                 LogKind::security);
    }
    return tryAgain(
        "Login not checked: too many logins from this address are waiting; try again shortly");
  }
  // The shown name is made from the name as sent, even when it was too long to check.
  login.shown = printable(user ? *user : std::string_view());
  session.login = std::move(login);
  std::vector<Delivery> out;
  // The login just queued may begin at once if its time has come and the checker is free.
  startChecks(out);
  return out;
}

// Login times come through ForwardTime, so queue and failure times never go back when the system
// clock is set back.
std::int64_t ChatRoom::loginTime() {
  return loginTime_.at(now());
}

void ChatRoom::startChecks(std::vector<Delivery>& out) {
  // start() gives the next session whose time has come, or nothing. The loop ends when none is
  // ready, or after handing one check to the callback.
  while (const std::optional<ConnectionId> id = loginQueue_.start(loginTime())) {
    Session& session = sessions_.at(*id);
    // Each check gets a new ticket, so a result can be matched to the check now running.
    session.ticket = nextTicket_++;
    // The check takes the only copy of the password, and wipes it once done.
    LoginCheck check{session.id, session.ticket, &settings_.accounts, session.login->user,
                     std::move(session.login->password)};
    // With a callback only one check runs at a time; its result is answered in loginChecked().
    if (settings_.startLoginCheck) {
      checkingTicket_ = session.ticket;
      settings_.startLoginCheck(std::move(check));
      return;  // the next begins when this one's result comes back
    }
    // Without a callback, the check runs here and is answered before the loop looks for the next
    // one.
    const LoginCheckResult result = runLoginCheck(check);
    loginQueue_.finished(result.id, loginTime());
    answerLogin(session, result.account, out);
  }
}

std::vector<Delivery> ChatRoom::loginChecked(const LoginCheckResult& result) {
  // A result whose ticket is not the one running is dropped.
  if (result.ticket != checkingTicket_) return {};
  checkingTicket_ = 0;
  // The queue is told first, so startChecks() below can begin the next one.
  loginQueue_.finished(result.id, loginTime());
  std::vector<Delivery> out;
  // The connection may have gone, or been closed, while its check ran.
  Session* session = find(result.id);
  // close() clears the pending login, so a closed connection gets no answer.
  if (session != nullptr && session->login) answerLogin(*session, result.account, out);
  startChecks(out);
  return out;
}

void ChatRoom::answerLogin(Session& session, const Account* account, std::vector<Delivery>& out) {
  // The login is moved out, and the session is freed for a new one before any reply is made.
  const Login login = std::move(*session.login);
  session.login.reset();
  const std::string who =
      "connection " + std::to_string(session.id) + ": game login as '" + login.shown + "'";
  if (account == nullptr) {
    // Two counts grow: the connection's own, for closing it, and the pair's, which sets later
    // delays.
    ++session.loginFailures;
    loginFailures_.add(login.failureKey, loginTime());
    log(who + " failed", LogKind::security);
    out.push_back({session.id, serverText(msgInfo, "Login failed")});
    // Past 20 failures on this connection, the failure reply and the closing reply are both sent
    // before it is queued for closing.
    if (session.loginFailures >= kLoginFailuresBeforeClose) {
      // Said before the close, so that the client knows why the connection ends.
      message locked(-1, settings_.serverName, "Connection closed: too many failed logins",
                     msgInfo);
      locked.setValue(std::string(protocol::kClueKey), std::string(protocol::kClueLoginLocked));
      out.push_back({session.id, wire(locked)});
      close(session, std::to_string(session.loginFailures) + " failed game logins");
    }
    return;
  }
  session.account = account;
  // Success clears the connection's count too.
  session.loginFailures = 0;
  // Whoever knows the password gains nothing by guessing it: the pair starts afresh.
  loginFailures_.forget(login.failureKey);
  log(who);
  message reply(-1, settings_.serverName, "Login successful", msgInfo);
  reply.setValue(std::string(protocol::kClueKey), std::string(protocol::kClueLoggedIn));
  out.push_back({session.id, wire(reply)});
}

// Called when a queued login's time may have come; it starts any ready checks.
std::vector<Delivery> ChatRoom::due() {
  std::vector<Delivery> out;
  startChecks(out);
  return out;
}

std::int64_t ChatRoom::millisUntilDue() const {
  // peek() leaves the ForwardTime unchanged, so this can stay const.
  return loginQueue_.millisUntilReady(loginTime_.peek(now()));
}

void ChatRoom::close(Session& session, std::string reason) {
  // Nothing more is answered for it; the caller closes it and then disconnects it here.
  session.login.reset();
  loginQueue_.remove(session.id, loginTime());
  // The caller takes these through takeClosing(), closes each connection, then calls disconnect().
  closing_.emplace_back(session.id, std::move(reason));
}

std::vector<std::pair<ConnectionId, std::string>> ChatRoom::takeClosing() {
  std::vector<std::pair<ConnectionId, std::string>> out;
  // The swap leaves closing_ empty for the next round.
  out.swap(closing_);
  return out;
}

std::shared_ptr<const std::string> ChatRoom::resources(const Session& session) const {
  if (session.account == nullptr) return serverText(msgInfo, "Not logged in");
  // Resources grow from the server's start, not from the login, so every session on one account
  // sees the same values.
  const Resources now = resourcesAfter(*session.account, secondsUp());
  message m(-1, settings_.serverName, "RESOURCE_DATA", msgData);
  m.setValue("Influence", std::to_string(now.influence));
  m.setValue("Food", std::to_string(now.food));
  m.setValue("Minerals", std::to_string(now.minerals));
  m.setValue("Energy", std::to_string(now.energy));
  m.setValue("ResearchPoints", std::to_string(now.researchPoints));
  m.setValue("kq7power", std::to_string(now.power));
  return wire(m);
}

std::shared_ptr<const std::string> ChatRoom::topFive() const {
  struct Entry {
    std::int64_t power;
    const std::string* name;
  };
  const std::int64_t seconds = secondsUp();
  std::vector<Entry> entries;
  for (const Account& account : settings_.accounts.all()) {
    // Every account is ranked, whether or not anyone is logged in to it.
    entries.push_back({resourcesAfter(account, seconds).power, &account.name});
  }
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    // Higher power first; equal power is ordered by name, A before B.
    return a.power != b.power ? a.power > b.power : *a.name < *b.name;
  });
  if (entries.empty()) return serverText(msgInfo, "No game accounts");
  std::string text;
  // At most five lines, joined by CR LF, each numbered from 1.
  for (std::size_t i = 0; i < std::min(entries.size(), kTopCount); ++i) {
    if (i > 0) text += "\r\n";
    text += std::to_string(i + 1) + ". " + *entries[i].name + " (power " +
            std::to_string(entries[i].power) + ")";
  }
  return serverText(msgInfo, std::move(text));
}
