// Arbitrary bytes from several clients at once, through the server's request handling as
// its event loop drives it: each connection's bytes are cut into messages by a
// MessageStream of its own and every complete message goes to ChatRoom::handle. After
// every step it checks that
// - every reply is one whole, well-formed message from the server (relayed chat: from the
//   speaker), stamped with the current time, addressed to a connection that is open;
// - the users logged on are exactly the connections welcomed and not gone, in logon order:
//   every user list names them, every chat line and every notice goes to exactly them;
// - a connection that has not logged on gets only replies to its own requests, of the
//   kinds the server's README lists: never chat, a notice or another's reply;
// - a file is sent only when it is a regular file of the files directory, whole;
// - a connection has at most one game login waiting: one asked for meanwhile is told at
//   once to try again, and one before the logon is refused; "Login successful" comes
//   exactly when the account's password was given; the room closes a connection only
//   after answering its 20th failure and saying why.
// Password checks are handed out as the event loop hands them to its thread; their
// results come back, and delayed answers are collected with due(), when the clock moves
// and at the end, so answers reach connections that have gone or logged on meanwhile.
//
// The input is a list of steps. A step's first byte picks one of four connections (low
// two bits) and what happens (next two bits):
//   0  raw bytes arrive: a length byte, then that many bytes
//   1  a well-formed message built from the input arrives in two reads: a type byte,
//      "msg", a pair count (0 to 3) and the pairs, each text a length byte and its bytes,
//      then a byte that says where the reads are cut
//   2  the connection closes; the next bytes for it arrive on a new connection
//   3  the clock moves on by a byte's worth of seconds; finished checks and answers whose
//      time has come are delivered
// Connections 0 and 1 come from one address, 2 and 3 from another, so failed logins are
// also counted across connections. Every connection still open closes at the end.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/chat_server.h"
#include "server/control_char.h"
#include "server/plain_text.h"
#include "server/requests.h"
#include "wire/message.h"
#include "wire/message_stream.h"
#include "wire/protocol.h"
#include "wire/utc_time.h"
#include "wire_reader.h"

// Everything of the harness's own is in here, so that fuzz/coverage_ignore.txt can leave it
// out of coverage by its name.
namespace serverfuzz {
namespace {

void require(bool condition, const char* what) {
  if (condition) return;
  std::fprintf(stderr, "server_requests_fuzz: check failed: %s\n", what);
  std::abort();
}

// A value as getValue gives it ("No Data" when missing), without copying it: every reply
// is read this way, several times over.
std::string_view valueOf(const message& m, std::string_view key) {
  const std::string* value = m.findValue(key);
  return value != nullptr ? std::string_view(*value) : kNoData;
}

bool startsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A message from the server, read by the targets' own reader (see tests/wire_reader.h).
using Reply = wirecheck::WireMessage;

std::string_view valueOf(const Reply& r, std::string_view key) {
  return r.valueOf(key);
}

// ---- The server under test. Every call this target makes into server/ is in here. ----

const std::string kServerName = "server";
// Game accounts in the old salted SHA-256 form. The server checks them with a slow stand-in
// hash as well, so that they take as long as any other; the target decides them by their
// passwords instead (finishChecks), so that a slow hash does not take every input's time. ann's
// password is "pw", ben's "letmein"; cat's is "x", in an Argon2id line at the cheapest cost (made
// at start).
constexpr std::string_view kOldAccountsText =
    "ann:5a17:0bc5c67b910f253790f12c209d135cddc1af5ea343d821298b8c86cab8ce4987\n"
    "ben:be4e:de8a4a591bdbf44145f1848b53698d2055636be9d51e4d4355f0d2aea0e42385:"
    "10:20:30:40:50:60\n";
const std::map<std::string, std::string, std::less<>> kPasswords = {
    {"ann", "pw"}, {"ben", "letmein"}, {"cat", "x"}};
constexpr std::size_t kMaxFileBytes = 32;
// The regular files of the files directory and their bytes; it also holds a directory,
// a symbolic link to a file and a FIFO, none of which may be sent.
const std::map<std::string, std::string, std::less<>> kFiles = {
    {"notes.txt", "hi|{xxKQ7COMxx}\r\n"},
    {"empty", ""},
    {"big.txt", std::string(kMaxFileBytes + 1, 'b')},
};

std::int64_t gNow = 0;  // the room's clock, moved on by the input
// Password checks started and not yet finished, as the loop's check thread holds them.
std::vector<LoginCheck> gChecks;

// Each connection's bytes go through the same steps as in ChatServer's loop.
class ServerUnderTest {
 public:
  // The server's own limit for one message from a client.
  static inline const std::size_t kInputLimit = ServerSettings{}.inputLimit;
  static inline const std::size_t kRequestPairs = ServerSettings{}.requestPairs;

  static RoomSettings settings(const std::filesystem::path& filesDir) {
    RoomSettings s;
    s.serverName = kServerName;
    s.filesDir = filesDir;
    s.accounts = Accounts::parse(
        std::string(kOldAccountsText) + accountLine("cat", "x", kCheapestCost) + "\n",
        "fuzz accounts");
    s.maxFileBytes = kMaxFileBytes;
    s.clock = [] { return gNow; };
    // The checks below expect every chat line relayed; the allowance that holds a sender
    // back has tests of its own (chat_server_test), so here it never binds.
    s.chatLimits.linesPerSecond = std::uint64_t{1} << 30;
    s.chatLimits.bytesPerSecond = std::uint64_t{1} << 30;
    s.log = [](LogKind, std::string_view line) {
      // Client text reaches the log with its control characters replaced.
      for (char c : line) require(!isControlChar(c), "a log line holds a control character");
    };
    s.startLoginCheck = [](LoginCheck check) { gChecks.push_back(std::move(check)); };
    return s;
  }

  explicit ServerUnderTest(const RoomSettings& s) : room_(s) {}

  void open(ConnectionId id, std::string source) {
    // A fresh stream and record in the place of a closed connection's.
    Input& in = input(0);
    in = Input{};
    in.id = id;
    room_.connect(id, std::move(source));
  }
  std::vector<Delivery> close(ConnectionId id) {
    input(id).id = 0;
    return room_.disconnect(id);
  }
  // Hands every complete message to the room and its replies to `handled`, which returns
  // false once the connection is closed: its further bytes are then not read, as the loop
  // reads no more from a connection it closes. Refused input is logged as the loop does.
  template <typename Handled>
  void receive(ConnectionId id, std::string_view bytes, Handled&& handled) {
    Input& in = input(id);
    while (!bytes.empty()) {
      const MessageStream::Step step = in.stream.next(bytes, in.record);
      switch (step.outcome) {
        case MessageStream::Outcome::complete:
          if (!handled(id, in.record, room_.handle(id, in.record))) return;
          in.record.clearValues();
          break;
        case MessageStream::Outcome::incomplete:
          break;
        case MessageStream::Outcome::skipped:
          if (step.newRun) room_.logRefused(id, "skipped input that is not a message");
          break;
        case MessageStream::Outcome::dropped:
          room_.logRefusedWith(id,
                               [&step] { return "dropped a message: " + printable(step.error); });
          break;
      }
      bytes.remove_prefix(step.used);
    }
  }
  // What the loop does when its check thread reports: every result handed back.
  std::vector<Delivery> finishChecks() {
    std::vector<Delivery> out;
    std::vector<LoginCheck> checks;
    checks.swap(gChecks);
    for (LoginCheck& check : checks) {
      // A name no account has, or an over-long password, is checked against a stand-in
      // hash at the full cost (a tenth of a second) only so that it takes as long as a
      // wrong password; it always fails, and so it does here, at once.
      const Account* account = check.accounts->find(check.user);
      const bool known = account != nullptr && check.password.size() <= kMaxPasswordBytes;
      LoginCheckResult result{check.id, check.ticket, nullptr};
      if (known && !account->usesOldFormat()) {
        result = runLoginCheck(check);
      } else if (known && kPasswords.find(check.user)->second == check.password) {
        result.account = account;
      }
      for (Delivery& d : room_.loginChecked(result)) out.push_back(std::move(d));
    }
    return out;
  }
  std::vector<Delivery> due() { return room_.due(); }
  std::vector<std::pair<ConnectionId, std::string>> takeClosing() { return room_.takeClosing(); }
  std::size_t usersLoggedOn() const { return room_.usersLoggedOn(); }
  static std::string wire(const Delivery& d) { return wholeWireBytes(d); }

 private:
  struct Input {
    ConnectionId id = 0;  // 0: free
    MessageStream stream{kInputLimit, kRequestPairs};
    message record;
  };
  // The input of connection id, which is open (0: a free place). At most four are open,
  // so their places are kept and used again: a map's node and a new stream for every
  // connection were a good share of the allocations of inputs that connect often.
  Input& input(ConnectionId id) {
    for (Input& in : inputs_) {
      if (in.id == id) return in;
    }
    require(false, "a connection the target opened");
    std::abort();
  }
  ChatRoom room_;
  std::array<Input, 4> inputs_;
};

// ---- What the clients see, checked against what they did. ----

constexpr std::string_view kWelcome = "Welcome to the local KQ7Com server, ";

// The replies README lists for a connection that has not logged on.
bool repliesToAnyone(const Reply& r) {
  const std::string_view msg = valueOf(r, "msg");
  if (r.type == msgData) {
    return msg == "USER_LIST" || msg == "RECEIVE_FILE" || msg == "RESOURCE_DATA";
  }
  if (r.type != msgInfo || r.findValue("refresh_chat") != nullptr) return false;
  static const std::string serverInfo = kServerName + ": KQ7Com local server version ";
  for (std::string_view prefix :
       {std::string_view("Logon refused: "), std::string_view("Log on before chatting"),
        std::string_view(serverInfo), std::string_view("File not found: "),
        std::string_view("File too large: "), std::string_view("Unable to read file: "),
        std::string_view("Login successful"), std::string_view("Login failed"),
        std::string_view("Not logged in"), std::string_view("No game accounts"),
        std::string_view("Unknown command: "), std::string_view("1. ")}) {
    if (startsWith(msg, prefix)) return true;
  }
  return false;
}

class Clients {
 public:
  explicit Clients(const RoomSettings& s) : server_(s) {}

  // The slot's connection, opened when it is closed.
  ConnectionId open(std::size_t slot) {
    Client& c = slots_[slot];
    if (c.id == 0) {
      c = Client{};
      c.id = nextId_++;
      server_.open(c.id, slot < 2 ? "192.0.2.1" : "192.0.2.2");
    }
    return c.id;
  }

  void receive(std::size_t slot, std::string_view bytes) {
    server_.receive(
        open(slot), bytes,
        [this](ConnectionId from, const message& request, const std::vector<Delivery>& replies) {
          handled(from, request, replies);
          closeAsked();
          return find(from) != nullptr;
        });
  }

  // The clock has moved on: finished checks come back, then answers whose time has come.
  void later() {
    delayed(server_.finishChecks());
    delayed(server_.due());
  }

  void close(std::size_t slot) {
    Client& c = slots_[slot];
    if (c.id == 0) return;
    const ConnectionId id = c.id;
    const std::string name = c.name;
    std::erase(logonOrder_, id);
    c = Client{};
    const std::vector<Delivery> notices = server_.close(id);
    std::vector<ConnectionId> to;
    for (const Delivery& d : notices) {
      const Reply& r = reply(d);
      require(r.type == msgInfo && valueOf(r, "msg") == "\r\n" + name + " has left\r\n" &&
                  valueOf(r, "refresh_chat") == "yes",
              "a leaving user is announced as such");
      to.push_back(d.to);
    }
    // Everyone still logged on hears it when a user leaves, nobody when a stranger does.
    require(to == (name.empty() ? std::vector<ConnectionId>{} : logonOrder_),
            "a leave notice reaches exactly the users logged on");
    require(server_.usersLoggedOn() == logonOrder_.size(), "the room counts the users logged on");
  }

  void closeAll() {
    for (std::size_t slot = 0; slot < slots_.size(); ++slot) close(slot);
  }

 private:
  struct Client {
    ConnectionId id = 0;  // 0: closed
    std::string name;     // empty until welcomed
    bool gameLogin = false;
    // The game login asked for and not yet answered: true when it gives an account's
    // password.
    std::optional<bool> login;
    int loginFailures = 0;  // since the last successful login
    bool locked = false;    // told it is closed for failed logins
    int logonRefusals = 0;
  };

  Client* find(ConnectionId id) {
    for (Client& c : slots_) {
      if (c.id == id && id != 0) return &c;
    }
    return nullptr;
  }

  std::size_t slotOf(ConnectionId id) { return static_cast<std::size_t>(find(id) - slots_.data()); }

  // The reply read, after the checks every message from the server passes. It is read
  // into one record kept for the purpose, valid until the next reply and while d lives:
  // a new record and a copy of the bytes for each of the many replies were a good part of
  // the target's allocations. Only a file's bytes are read in, from the file.
  const Reply& reply(const Delivery& d) {
    require(find(d.to) != nullptr, "a reply goes to an open connection");
    std::string_view bytes = *d.bytes;
    if (d.isFile()) {
      fileBytes_ = ServerUnderTest::wire(d);
      bytes = fileBytes_;
    }
    Reply& r = reply_;
    require(wirecheck::read(bytes, r), "a reply is exactly one whole message");
    require(r.time == -1, "a reply has time -1");
    require(valueOf(r, "_msgVersion") == protocol::kProtocolVersion,
            "a reply carries the server's version");
    require(valueOf(r, "_msgTime") == timeText(), "a reply carries the time of sending");
    return r;
  }

  // The time every reply sent now carries, made once for each reading of the clock.
  const std::string& timeText() {
    if (timeTextAt_ != gNow || timeText_.empty()) {
      timeText_ = utcTimeText(gNow);
      timeTextAt_ = gNow;
    }
    return timeText_;
  }

  // A game login answered: the one the client is waiting for.
  static bool loginAnswer(Client& to, const Reply& r) {
    const std::string_view msg = valueOf(r, "msg");
    if (r.type == msgInfo && msg == "Connection closed: too many failed logins") {
      require(valueOf(r, "Clue") == "LOGIN_LOCKED" && to.loginFailures >= kLoginFailuresBeforeClose,
              "a connection is told it is closed only after its 20th failed login");
      to.locked = true;
      return true;
    }
    if (r.type != msgInfo || (msg != "Login successful" && msg != "Login failed")) return false;
    require(to.login.has_value(), "a login answer goes to a client waiting for one");
    const bool good = *to.login;
    to.login.reset();
    require((msg == "Login successful") == good,
            "a game login succeeds exactly when it gives the account's password");
    if (good) {
      require(valueOf(r, "Clue") == "LOGGED_IN", "a successful login says so to the client");
      to.gameLogin = true;
      to.loginFailures = 0;
    } else {
      ++to.loginFailures;
    }
    return true;
  }

  // Answers that come when a check finishes or a wait is over: only login answers.
  void delayed(const std::vector<Delivery>& answers) {
    for (const Delivery& d : answers) {
      const Reply& r = reply(d);
      require(r.from == kServerName && loginAnswer(*find(d.to), r),
              "only login answers come later than their request");
    }
    closeAsked();
  }

  // The connections the room asks to close, closed as the loop closes them.
  void closeAsked() {
    for (const auto& [id, reason] : server_.takeClosing()) {
      Client* c = find(id);
      require(c != nullptr, "the room closes only open connections");
      require(c->locked || c->logonRefusals >= protocol::kLogonRefusalsBeforeClose,
              "the room closes a connection only after saying it is for failed logins, or "
              "after refused logons");
      close(slotOf(id));
    }
  }

  static bool givesPassword(const message& request) {
    const std::string* user = request.findValue("username");
    const std::string* password = request.findValue("password");
    if (user == nullptr || password == nullptr) return false;
    const auto account = kPasswords.find(*user);
    return account != kPasswords.end() && account->second == *password;
  }

  void handled(ConnectionId from, const message& request, const std::vector<Delivery>& replies) {
    Client& sender = *find(from);
    const bool wasOn = !sender.name.empty();
    const bool loginAsked = request.type == msgCommand && valueOf(request, "msg") == "KQ7_LOGIN";
    bool loginRefused = false;
    const std::string* text = request.findValue("msg");
    bool welcomed = false;
    // Kept from request to request, so that their room is made once.
    std::vector<ConnectionId>& chatTo = chatTo_;
    std::vector<ConnectionId>& noticeTo = noticeTo_;
    chatTo.clear();
    noticeTo.clear();
    // Every logon notice must say the same; the first is kept to compare the rest with.
    std::size_t notices = 0;
    bool noticesDiffer = false;
    for (const Delivery& d : replies) {
      const Reply& r = reply(d);
      Client& to = *find(d.to);
      const std::string_view msg = valueOf(r, "msg");
      if (r.type == msgChat) {
        require(request.type == msgChat && wasOn && r.from == sender.name &&
                    msg == (text ? *text : std::string()),
                "chat is relayed from its speaker, word for word");
        chatTo.push_back(d.to);
        continue;
      }
      require(r.from == kServerName, "a reply other than chat comes from the server");
      if (d.to == from && r.type == msgInfo && startsWith(msg, kWelcome)) {
        const std::string* name = request.findValue("screen_name");
        require(request.type == msgInfo && valueOf(request, "msg") == "INFO_LOGON" && !wasOn &&
                    !welcomed && name != nullptr && msg.substr(kWelcome.size()) == *name &&
                    valueOf(r, "refresh_chat") == "yes",
                "only a logon under a screen name is welcomed, once");
        for (ConnectionId other : logonOrder_) {
          require(find(other)->name != *name, "a screen name in use is not welcomed again");
        }
        sender.name = *name;
        logonOrder_.push_back(from);
        welcomed = true;
        continue;
      }
      if (r.findValue("refresh_chat") != nullptr) {
        require(r.type == msgInfo && d.to != from && !to.name.empty(),
                "a notice goes to the others logged on");
        noticeTo.push_back(d.to);
        if (notices++ == 0) {
          firstNotice_.assign(msg);
        } else if (msg != firstNotice_) {
          noticesDiffer = true;
        }
        continue;
      }
      require(d.to == from, "a reply goes to the connection that asked");
      if (loginAnswer(to, r)) continue;
      if (startsWith(msg, "Login not checked: ")) {
        // Connections of one address never fill its share here: only the connection's own
        // waiting login makes it busy.
        require(loginAsked && valueOf(r, "Clue") == "TRY_AGAIN" && sender.login.has_value(),
                "a login is told to try again only while another waits on its connection");
        loginRefused = true;
        continue;
      }
      if (msg == "Log on before the game login") {
        require(loginAsked && !wasOn, "a game login is refused only before the logon");
        loginRefused = true;
        continue;
      }
      if (r.type == msgInfo && startsWith(msg, "Logon refused: ")) {
        const std::string_view clue = valueOf(r, protocol::kClueKey);
        require(request.type == msgInfo && valueOf(request, "msg") == "INFO_LOGON" && !wasOn &&
                    (clue == protocol::kClueNameTaken || clue == protocol::kClueNameRefused),
                "a refused logon says whether the name is taken or refused");
        ++sender.logonRefusals;
      }
      if (sender.name.empty()) {
        require(repliesToAnyone(r), "only the listed replies reach a connection not logged on");
      }
      checkAnswer(sender, request, r);
    }
    if (loginAsked && !loginRefused) {
      require(wasOn && !sender.login.has_value(),
              "a game login is taken only after the logon, one at a time");
      sender.login = givesPassword(request);
    }
    if (request.type == msgChat && wasOn) {
      require(chatTo == logonOrder_, "chat reaches exactly the users logged on, in order");
    }
    if (welcomed) {
      std::vector<ConnectionId> others = logonOrder_;
      std::erase(others, from);
      require(noticeTo == others, "a logon notice reaches exactly the other users logged on");
      require(notices == 0 ||
                  (!noticesDiffer && firstNotice_ == "\r\n" + logonNotice(sender.name) + "\r\n"),
              "a logon notice says the name and nothing of the client's");
    } else {
      require(noticeTo.empty(), "a logon notice reaches exactly the other users logged on");
    }
    require(server_.usersLoggedOn() == logonOrder_.size(), "the room counts the users logged on");
  }

  // The line the others are shown, made from the name alone: a client's own notice never
  // reaches them as the server's word.
  static std::string logonNotice(const std::string& name) { return name + " has logged on"; }

  void checkAnswer(Client& sender, const message& request, const Reply& r) {
    const std::string_view msg = valueOf(r, "msg");
    if (r.type == msgData && msg == "USER_LIST") {
      require(valueOf(r, "user_count") == std::to_string(logonOrder_.size()) &&
                  r.values.size() == logonOrder_.size() + 4,
              "the user list counts the users logged on");
      for (std::size_t i = 0; i < logonOrder_.size(); ++i) {
        require(valueOf(r, std::to_string(i)) == find(logonOrder_[i])->name,
                "the user list names the users logged on, in logon order");
      }
    } else if (r.type == msgData && msg == "RECEIVE_FILE") {
      const std::string* name = request.findValue("file_name");
      const auto file = name ? kFiles.find(*name) : kFiles.end();
      require(request.getCommand() == "DOWNLOAD_FILE" && file != kFiles.end() &&
                  file->second.size() <= kMaxFileBytes && valueOf(r, "file_name") == *name &&
                  valueOf(r, "file_data") == file->second,
              "only a regular file of the files directory is sent, whole");
    } else if (msg == "RESOURCE_DATA") {
      require(sender.gameLogin, "resources are sent only after a game login");
    }
  }

  ServerUnderTest server_;
  Reply reply_;
  std::string fileBytes_;
  std::string timeText_;
  std::int64_t timeTextAt_ = 0;
  std::vector<ConnectionId> chatTo_;
  std::vector<ConnectionId> noticeTo_;
  std::string firstNotice_;
  std::array<Client, 4> slots_{};
  std::vector<ConnectionId> logonOrder_;
  ConnectionId nextId_ = 1;
};

// Reads the input front to back; past its end every read gives nothing.
class Reader {
 public:
  explicit Reader(std::string_view input) : rest_(input) {}
  bool done() const { return rest_.empty(); }
  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view bytes(std::size_t n) {
    const std::string_view taken = rest_.substr(0, n);
    rest_.remove_prefix(taken.size());
    return taken;
  }
  std::string_view text() { return bytes(byte()); }

 private:
  std::string_view rest_;
};

// Writes into out the wire form of a message the input describes: from "fuzz" at time -1,
// of the type given, with "msg" and up to three more pairs (a key given again keeps its
// last value). One record and one buffer serve every step, so that once their room has
// grown a step allocates nothing.
void buildMessage(Reader& in, std::string& out) {
  static message m;
  const auto type = static_cast<msgType>(static_cast<std::int32_t>(in.byte() % 8) - 1);  // -1 to 6
  m.reset(-1, "fuzz", in.text(), type);
  for (int n = in.byte() % 4; n > 0; --n) {
    const std::string_view key = in.text();
    m.valueFor(key).assign(in.text());
  }
  m.serializeTo(out);
}

std::filesystem::path gFilesDir;
std::string gBuilt;  // the last message built from the input

}  // namespace
}  // namespace serverfuzz

using namespace serverfuzz;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // In memory where there is a tmpfs: a download opens its file on every request.
  std::error_code unused;
  const std::filesystem::path base = std::filesystem::is_directory("/dev/shm", unused)
                                         ? std::filesystem::path("/dev/shm")
                                         : std::filesystem::temp_directory_path();
  // A new folder of its own: one named after the process could be left over from a run
  // that crashed, by a process of the same number.
  std::string made = (base / "kq7-fuzz-server-XXXXXX").string();
  require(::mkdtemp(made.data()) != nullptr, "a folder for the served files");
  gFilesDir = made;
  std::filesystem::create_directory(gFilesDir / "sub");
  for (const auto& [name, bytes] : kFiles) {
    std::ofstream(gFilesDir / name, std::ios::binary) << bytes;
  }
  std::filesystem::create_symlink("notes.txt", gFilesDir / "link");
  ::mkfifo((gFilesDir / "fifo").c_str(), 0600);
  std::atexit([] {
    std::error_code ignored;
    std::filesystem::remove_all(gFilesDir, ignored);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const RoomSettings settings = ServerUnderTest::settings(gFilesDir);
  gNow = 1'700'000'000'000;
  Clients clients(settings);
  Reader in(std::string_view(reinterpret_cast<const char*>(data), size));
  while (!in.done()) {
    const std::uint8_t step = in.byte();
    const std::size_t slot = step & 3;
    switch (step >> 2 & 3) {
      case 0:
        clients.receive(slot, in.bytes(in.byte()));
        break;
      case 1: {
        buildMessage(in, gBuilt);
        const std::string_view wire = gBuilt;
        const std::size_t cut = in.byte() % (wire.size() + 1);
        clients.receive(slot, wire.substr(0, cut));
        clients.receive(slot, wire.substr(cut));
        break;
      }
      case 2:
        clients.close(slot);
        break;
      case 3:
        gNow += std::int64_t{in.byte()} * 1000;
        clients.later();
        break;
    }
  }
  clients.later();
  clients.closeAll();
  gChecks.clear();  // checks for connections that have gone
  return 0;
}
