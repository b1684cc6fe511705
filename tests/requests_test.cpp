/*
 * Drives a ChatRoom end to end through a fixture that builds it from RoomSettings, with a clock
 * the test sets and a log it captures. The fixture feeds the room connect, handle, disconnect, due
 * and loginChecked calls and decodes every Delivery back into a message. Each decoded reply is
 * flattened into one summary line of target, numeric type, sender, text and remaining keys, so
 * whole exchanges compare as string lists built by the helper functions. Game-login checks either
 * complete inside the call or are queued in `started`, which lets a test decide when each one
 * finishes and observe throttling, queue order and stale results.
 */
#include "server/requests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "server_test_support.h"
#include "wire/utc_time.h"

namespace {

using testsupport::downloadRequest;
using testsupport::logonMessage;
using testsupport::request;

// 2009-01-05 07:03:09.750 UTC.
constexpr std::int64_t kStart = 1231138989750;

// A reply as one line: "to TYPE from 'msg'" and every other key except the two stamps.
struct Reply {
  ConnectionId to;
  message m;
  bool isFile;
  // Filled by decode. The type is written as its number, so a server text reply reads "1 3 server
  // 'Login failed'", and any extra keys follow as " key=value" in the iteration order of m.values.
  std::string summary;
};

// Every test starts from a fresh scratch directory holding an empty "files" directory and a room
// over the demo accounts. Tests needing other accounts, a file limit or queued checks call
// makeRoom again, which replaces the room but keeps the clock, the log lines and `started`.
class RoomTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The directory must exist before makeRoom, because settings.filesDir points the room at it
    // for every download.
    std::filesystem::create_directory(files());
    makeRoom(Accounts::demo());
  }

  std::filesystem::path files() const { return dir.path() / "files"; }

  // Without startLoginCheck, a game login is answered within the same handle call, as
  // GameLoginChecksNameAndPassword shows. With one, each check is handed over and its answer comes
  // only through loginChecked.
  void makeRoom(Accounts accounts, std::size_t maxFileBytes = kMaxFileBytes,
                std::function<void(LoginCheck)> startLoginCheck = {}) {
    RoomSettings settings;
    settings.startLoginCheck = std::move(startLoginCheck);
    settings.filesDir = files();
    settings.accounts = std::move(accounts);
    settings.maxFileBytes = maxFileBytes;
    // Captures this, so a test moves time by assigning `clock`, and the room sees the new value at
    // its next reading; nothing advances on its own.
    settings.clock = [this] { return clock; };
    // The kind is dropped, and each line is kept verbatim so that logged and loggedStartingWith
    // can search them.
    settings.log = [this](LogKind, std::string_view line) { logLines.emplace_back(line); };
    // Assigning destroys the previous room, so any connection used afterwards has to be connected
    // to the new one first.
    room = std::make_unique<ChatRoom>(std::move(settings));
  }

  // Turns one delivery back into a message, checking the framing and the stamps that every server
  // message shares.
  Reply decode(const Delivery& d) const {
    Reply reply{d.to, message(), d.isFile(), {}};
    message& m = reply.m;
    const std::string bytes = wholeWireBytes(d);
    // parse must consume every byte: a delivery holds exactly one message and nothing trailing.
    EXPECT_EQ(m.parse(bytes), bytes.size());
    EXPECT_TRUE(m.isValid && m.isComplete);
    // Every message from the server carries the same stamps.
    EXPECT_EQ(m.time, -1);
    EXPECT_EQ(m.getValue("_msgTime"), utcTimeText(clock));
    EXPECT_EQ(m.getValue("_msgVersion"), "0.70");
    reply.summary = std::to_string(d.to) + " " + std::to_string(m.type) + " " + m.from + " '" +
                    m.getMsg() + "'";
    // The text and the two stamps are left out, since they are already checked or already in the
    // summary. Only the keys particular to a reply appear, such as refresh_chat=yes or
    // Clue=NAME_TAKEN.
    for (const auto& [key, value] : m.values) {
      if (key != "msg" && key != "_msgTime" && key != "_msgVersion") {
        reply.summary += " " + key + "=" + value;
      }
    }
    return reply;
  }

  std::vector<Reply> replies(const std::vector<Delivery>& deliveries) const {
    std::vector<Reply> out;
    for (const Delivery& d : deliveries) out.push_back(decode(d));
    return out;
  }
  // Hands one message to the room as coming from id and decodes every delivery it produces,
  // including those addressed to other connections.
  std::vector<Reply> send(ConnectionId id, const message& m) {
    return replies(room->handle(id, m));
  }
  std::vector<std::string> summaries(const std::vector<Reply>& list) const {
    std::vector<std::string> out;
    for (const Reply& r : list) out.push_back(r.summary);
    return out;
  }
  // The usual entry point: the summary lines of every delivery that one message causes.
  std::vector<std::string> ask(ConnectionId id, const message& m) { return summaries(send(id, m)); }
  // Sends a command request whose text is the command name, e.g. command(1,
  // "CHAT_SEND_USER_LIST").
  std::vector<std::string> command(ConnectionId id, const std::string& name) {
    return ask(id, request(msgCommand, name));
  }
  std::vector<std::string> logOn(ConnectionId id, const std::string& name) {
    room->connect(id);
    return ask(id, logonMessage(name));
  }
  std::vector<std::string> download(ConnectionId id, const std::string& name) {
    return ask(id, downloadRequest(name));
  }
  // A null user or password leaves that key out of the request altogether, unlike an empty string,
  // so missing fields can be tested as well as empty ones.
  std::vector<std::string> gameLogin(ConnectionId id, const char* user, const char* password) {
    message m = request(msgCommand, "KQ7_LOGIN");
    if (user) m.setValue("username", user);
    if (password) m.setValue("password", password);
    return ask(id, m);
  }
  // Exact whole-line match against everything logged since the fixture began, across every room it
  // has built.
  bool logged(const std::string& line) const {
    return std::find(logLines.begin(), logLines.end(), line) != logLines.end();
  }
  // Counts lines by prefix, for checks where the rest of the line varies or where repeated lines
  // must be counted.
  std::size_t loggedStartingWith(const std::string& start) const {
    return static_cast<std::size_t>(
        std::count_if(logLines.begin(), logLines.end(),
                      [&](const std::string& l) { return l.starts_with(start); }));
  }
  // Asks the room for whatever has become due at the current clock, such as delayed login checks
  // being started and answered, and decodes it.
  std::vector<std::string> due() { return summaries(replies(room->due())); }
  // Connects id from source and logs it on as "user" + id: ready for game logins.
  void player(ConnectionId id, std::string source = {}) {
    room->connect(id, std::move(source));
    ask(id, logonMessage("user" + std::to_string(id)));
  }
  // A room whose checks are only collected in `started`, to be answered by the test.
  void makeQueuedRoom(Accounts accounts = Accounts::parse(accountLine("ann", "pw", kCheapestCost),
                                                          "test")) {
    // The lambda only stores each check; nothing runs it until a test calls finishCheck or finish.
    makeRoom(std::move(accounts), kMaxFileBytes,
             [this](LoginCheck check) { started.push_back(std::move(check)); });
  }
  // Runs the check begun last and hands its result to the room.
  std::vector<std::string> finishCheck() { return finish(runLoginCheck(started.back())); }
  // The room matches the result to its pending check; a result whose ticket or connection no
  // longer matches yields no deliveries.
  std::vector<std::string> finish(const LoginCheckResult& result) {
    return summaries(replies(room->loginChecked(result)));
  }
  // One game account, "ann" with password "pw", quick to check.
  void makeQuickRoom(std::function<void(LoginCheck)> startLoginCheck = {}) {
    makeRoom(Accounts::parse(accountLine("ann", "pw", kCheapestCost), "test"), kMaxFileBytes,
             std::move(startLoginCheck));
  }

  // The scratch directory lives as long as the fixture; files() and every dir.write path are
  // relative to it.
  ScratchDir dir;
  // Milliseconds. The room is built at this time in SetUp, so uptime and resource growth count
  // from kStart.
  std::int64_t clock = kStart;
  std::vector<std::string> logLines;
  std::unique_ptr<ChatRoom> room;
  // Holds checks in the order they began. back() is the newest, and tests use its id and ticket to
  // answer it.
  std::vector<LoginCheck> started;
};

// Expected-summary helpers in decode's format: connection, type 3 for server text, the sender
// "server" and the quoted text.
std::string welcome(ConnectionId id, const std::string& name) {
  return std::to_string(id) + " 3 server 'Welcome to the local KQ7Com server, " + name +
         "' refresh_chat=yes";
}
std::string notice(ConnectionId id, const std::string& name) {
  // The join notice is framed by CRLF on both sides and, like the welcome, carries
  // refresh_chat=yes.
  return std::to_string(id) + " 3 server '\r\n" + name + " has logged on\r\n' refresh_chat=yes";
}
std::string text(ConnectionId id, const std::string& line) {
  return std::to_string(id) + " 3 server '" + line + "'";
}

// A refused logon: "NAME_TAKEN" when another holds the name (or one like it),
// "NAME_REFUSED" when nobody may use it.
std::string refusal(ConnectionId id, const std::string& reason, const std::string& clue) {
  return text(id, "Logon refused: " + reason) + " Clue=" + clue;
}

std::string failed(ConnectionId id) {
  return text(id, "Login failed");
}
std::string succeeded(ConnectionId id) {
  return text(id, "Login successful") + " Clue=LOGGED_IN";
}
// Answered at once and not counted as a failure, because the connection already has a login
// waiting.
std::string busyConnection(ConnectionId id) {
  return text(id,
              "Login not checked: the previous login on this connection is still waiting; try "
              "again shortly") +
         " Clue=TRY_AGAIN";
}
// Answered at once when too many logins from one source address are waiting.
std::string busyAddress(ConnectionId id) {
  return text(id,
              "Login not checked: too many logins from this address are waiting; try again "
              "shortly") +
         " Clue=TRY_AGAIN";
}
std::string locked(ConnectionId id) {
  return text(id, "Connection closed: too many failed logins") + " Clue=LOGIN_LOCKED";
}

using Lines = std::vector<std::string>;
using Closing = std::vector<std::pair<ConnectionId, std::string>>;

// A connection that has not logged on is still answered on commands but hears no notices. The list
// keys run from 0 in logon order.
TEST_F(RoomTest, LogonWelcomesTheNewUserAndTellsTheOthers) {
  room->connect(9);  // connected but never logged on: hears nothing
  EXPECT_EQ(logOn(1, "alice"), Lines({welcome(1, "alice")}));
  EXPECT_EQ(logOn(2, "bob"), Lines({welcome(2, "bob"), notice(1, "bob")}));
  EXPECT_TRUE(logged("bob logged on (connection 2)"));

  EXPECT_EQ(logOn(3, "carol"),
            Lines({welcome(3, "carol"), notice(1, "carol"), notice(2, "carol")}));

  // A second logon on a logged-on connection gets one line back and is not announced to anyone.
  EXPECT_EQ(ask(2, logonMessage("robert")), Lines({text(2, "Already logged on as bob")}));
  EXPECT_EQ(command(9, "CHAT_SEND_USER_LIST"),
            Lines({"9 4 server 'USER_LIST' 0=alice 1=bob 2=carol user_count=3"}));
}

// Each case uses a fresh connection, so no connection reaches three refusals and is closed.
TEST_F(RoomTest, UnsuitableScreenNamesAreRefused) {
  const std::string control = "a screen name cannot contain control characters";
  const std::string bidi = "a screen name cannot contain bidirectional controls";
  const std::string invisible = "a screen name cannot contain invisible or format characters";
  const std::string unassigned =
      "a screen name cannot contain unassigned or private-use characters";
  const std::string spaces = "a screen name cannot begin or end with a space or hold two in a row";
  struct Case {
    std::optional<std::string> name;
    std::string reason;
  };
  const Case kCases[] = {
      {std::nullopt, "the screen name is empty"},
      {"", "the screen name is empty"},
      {"a|b", "a screen name cannot contain '|'"},
      {std::string(65, 'x'), "a screen name is at most 64 bytes"},
      {"a\r\nb", control},
      {std::string("a\0b", 3), control},
      {"a\tb", control},
      {"n\xC2\x85"
       "el",
       control},  // NEL, a C1 control
      {"bob\xFF", "a screen name must be valid UTF-8"},
      {"bob\xED\xA0\x80", "a screen name must be valid UTF-8"},  // a surrogate
      {"\xE2\x80\xAE"
       "evreser",
       bidi},                            // right-to-left override
      {"alice\xE2\x80\x8E", bidi},       // left-to-right mark
      {"bob\xE2\x81\xA6x", bidi},        // left-to-right isolate
      {"alice\xE2\x80\x8B", invisible},  // zero width space
      {"al\xC2\xADice", invisible},      // soft hyphen
      {"bo\xE2\x80\x8D"
       "b",
       invisible},                  // zero width joiner
      {"\xE3\x85\xA4", invisible},  // Hangul filler
      {"bob\xC2\xA0x", invisible},  // no-break space
      {"a\xE2\x80\xA8"
       "b",
       invisible},                     // line separator
      {"\xE2\xA0\x80", invisible},     // Braille blank
      {"bob\xEF\xB8\x8F", invisible},  // variation selector
      {"x\xCD\xB8", unassigned},       // U+0378
      {"x\xEE\x80\x80", unassigned},   // private use
      {"x\xEF\xBF\xBF", unassigned},   // a noncharacter
      {"\xCC\x81"
       "bob",
       "a screen name cannot begin with a combining mark"},
      {" bob", spaces},
      {"bob ", spaces},
      {"big  bob", spaces},
      {" ", spaces},
  };
  ConnectionId id = 1;
  for (const Case& c : kCases) {
    room->connect(id);
    message m = request(msgInfo, "INFO_LOGON");
    if (c.name) m.setValue("screen_name", *c.name);
    EXPECT_EQ(ask(id, m), Lines({refusal(id, c.reason, "NAME_REFUSED")}))
        << c.name.value_or("(none)");
    EXPECT_TRUE(logged("connection " + std::to_string(id) + ": refused logon: " + c.reason))
        << c.name.value_or("(none)");
    // A refusal leaves the connection not logged on, so chatting is still refused.
    EXPECT_EQ(ask(id, request(msgChat, "hi")), Lines({text(id, "Log on before chatting")}));
    ++id;
  }
  // None of the refused names entered the user list.
  EXPECT_EQ(command(1, "CHAT_SEND_USER_LIST"), Lines({"1 4 server 'USER_LIST' user_count=0"}));
  // What may be in a name: any visible letters, marks after a letter, single spaces.
  for (const std::string& name :
       {std::string(64, 'x'), std::string("Zo\xC3\xAB"), std::string("Zoe\xCC\x88x"),
        std::string("\xE6\x9D\x8E\xE9\x9B\xB7"), std::string("big bob"),
        std::string("\xF0\x9F\x98\x80 fan")}) {
    // The 64-byte name is accepted where the 65-byte one above was refused. Only the first reply
    // is compared, since each accepted user also notifies the earlier ones.
    EXPECT_EQ(logOn(id, name).front(), welcome(id, name)) << name;
    ++id;
  }
}

// The room sets the sender to the speaker's screen name, whatever the request gave. The speaker
// hears its own line, and connection 3, not logged on, hears nothing.
TEST_F(RoomTest, ChatGoesToEveryoneLoggedOnFromTheSpeaker) {
  logOn(1, "alice");
  logOn(2, "bob");
  room->connect(3);
  // Text holding '|' and the marker travels unchanged, as the summaries show.
  const std::string line = "hi | {xxKQ7COMxx} all";
  const std::vector<Reply> out = send(2, request(msgChat, line, "spoofed"));
  EXPECT_EQ(summaries(out), Lines({"1 2 bob '" + line + "'", "2 2 bob '" + line + "'"}));
  // One buffer serves the whole broadcast.
  const std::vector<Delivery> raw = room->handle(1, request(msgChat, "x"));
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[0].bytes, raw[1].bytes);
}

TEST_F(RoomTest, LeavingIsAnnouncedAndTheUserListFollows) {
  logOn(1, "alice");
  logOn(2, "bob");
  logOn(3, "carol");
  room->connect(4);
  // Closing a connection that never logged on announces nothing.
  EXPECT_EQ(summaries(replies(room->disconnect(4))), Lines());
  EXPECT_EQ(summaries(replies(room->disconnect(2))),
            Lines({"1 3 server '\r\nbob has left\r\n' refresh_chat=yes",
                   "3 3 server '\r\nbob has left\r\n' refresh_chat=yes"}));
  EXPECT_TRUE(logged("bob logged off (connection 2)"));
  // After bob leaves, the list keys are renumbered from 0.
  EXPECT_EQ(command(1, "CHAT_SEND_USER_LIST"),
            Lines({"1 4 server 'USER_LIST' 0=alice 1=carol user_count=2"}));
  EXPECT_EQ(room->usersLoggedOn(), 2u);
}

TEST_F(RoomTest, ServerInfoTellsVersionUptimeAndUsers) {
  logOn(1, "alice");
  struct Case {
    std::int64_t secondsLater;
    std::string uptime;
  };
  const Case kCases[] = {
      {0, "00:00:00"},
      {125, "00:02:05"},
      {86400 + 3661, "1 day 01:01:01"},
      {2 * 86400 + 59, "2 days 00:00:59"},
  };
  for (const Case& c : kCases) {
    // The room was built at kStart, so uptime is clock minus kStart: 86400 + 3661 s is one day,
    // one hour, one minute and one second, shown as "1 day 01:01:01".
    clock = kStart + c.secondsLater * 1000;
    EXPECT_EQ(command(1, "CHAT_SEND_SERVER_INFO"),
              Lines({text(1, "server: KQ7Com local server version 0.70 (protocol 0.70), up " +
                                 c.uptime + ", 1 user logged on")}));
  }
  // The clock stays at the last case, so bob sees the same uptime, and the count rises to 2 users.
  logOn(2, "bob");
  EXPECT_EQ(
      command(2, "CHAT_SEND_SERVER_INFO"),
      Lines({text(2,
                  "server: KQ7Com local server version 0.70 (protocol 0.70), up 2 days 00:00:59, 2 "
                  "users logged on")}));
}

TEST_F(RoomTest, DownloadSendsTheFileBytesExactly) {
  using namespace std::string_literals;
  // The content mixes a NUL, '|' characters, the marker text, a 0xFF byte and CRLF, followed by
  // 5000 more bytes; the empty file covers the zero-length case. file_data must come back byte for
  // byte.
  const std::string content = "\0|{xxKQ7COMxx}-1|x|\xff\r\n"s + std::string(5000, 'z');
  dir.write("files/data.bin", content);
  dir.write("files/empty", "");
  room->connect(1);

  for (const auto& [name, bytes] : {std::pair{"data.bin"s, content}, std::pair{"empty"s, ""s}}) {
    const std::vector<Reply> out = send(1, downloadRequest(name));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].isFile);
    EXPECT_EQ(out[0].m.type, msgData);
    EXPECT_EQ(out[0].m.from, "server");
    EXPECT_EQ(out[0].m.getMsg(), "RECEIVE_FILE");
    EXPECT_EQ(out[0].m.getValue("file_name"), name);
    EXPECT_EQ(out[0].m.getValue("file_data"), bytes) << name;
    // Five keys: msg, file_name, file_data and the two stamps; nothing else is added to a file
    // reply.
    EXPECT_EQ(out[0].m.values.size(), 5u);
  }
}

TEST_F(RoomTest, OnlyRegularFilesDirectlyInTheDirectoryAreServed) {
  dir.write("x", "outside");
  dir.write("files/real", "inside");
  std::filesystem::create_directory(files() / "a");
  dir.write("files/a/b", "nested");
  // A FIFO in the directory is not a regular file and must get the same reply as a missing one.
  ASSERT_EQ(::mkfifo((files() / "fifo").c_str(), 0600), 0);
  // A symlink is refused even when its target is a regular file inside the directory.
  std::filesystem::create_symlink(files() / "real", files() / "link");
  std::filesystem::create_symlink("../x", files() / "out");
  room->connect(1);

  // Every name gets the same reply naming it: traversal, absolute and nested paths, a backslash, a
  // directory, dot names, the empty name, a missing file, special files, a 300-byte name and a
  // name with a trailing NUL.
  const std::string kNames[] = {"../x",
                                "/etc/passwd",
                                "a/b",
                                "a\\b",
                                "a",
                                ".",
                                "..",
                                "",
                                "missing",
                                "fifo",
                                "link",
                                "out",
                                std::string(300, 'n'),
                                std::string("real\0", 5)};
  for (const std::string& name : kNames) {
    EXPECT_EQ(download(1, name), Lines({text(1, "File not found: " + name)})) << name;
  }
  // The bare command without a file name is answered as a missing file with an empty name.
  EXPECT_EQ(command(1, "DOWNLOAD_FILE"), Lines({text(1, "File not found: ")}));
  // The real file is served, so the refusals above come from the names alone.
  EXPECT_EQ(download(1, "real").size(), 1u);
}

TEST_F(RoomTest, FilesOverTheLimitAreRefused) {
  // The limit is inclusive: with a limit of 10, 10 bytes are served, and 11 are refused with a
  // message naming the limit.
  makeRoom(Accounts::demo(), 10);
  dir.write("files/ten", std::string(10, 't'));
  dir.write("files/eleven", std::string(11, 'e'));
  room->connect(1);
  const std::vector<Reply> ten = send(1, downloadRequest("ten"));
  ASSERT_EQ(ten.size(), 1u);
  EXPECT_EQ(ten[0].m.getValue("file_data"), std::string(10, 't'));
  EXPECT_EQ(download(1, "eleven"),
            Lines({text(1, "File too large: eleven (the limit is 10 bytes)")}));
}

TEST_F(RoomTest, GameLoginChecksNameAndPassword) {
  struct Case {
    const char* user;
    const char* password;
    bool succeeds;
  };
  // Names and passwords compare exactly, case included; an empty password and a missing key both
  // fail.
  const Case kCases[] = {
      {"demo", "demo", true},         {"alice", "wonderland", true},
      {"alice", "Wonderland", false}, {"Alice", "wonderland", false},
      {"alice", "", false},           {"nobody", "demo", false},
      {"alice", nullptr, false},      {nullptr, "wonderland", false},
  };
  // A connection each, so that no answer waits for earlier failures.
  ConnectionId id = 1;
  for (const Case& c : kCases) {
    player(id);
    const std::string expected =
        c.succeeds ? text(id, "Login successful") + " Clue=LOGGED_IN" : text(id, "Login failed");
    EXPECT_EQ(gameLogin(id, c.user, c.password), Lines({expected}))
        << (c.user ? c.user : "(none)") << " / " << (c.password ? c.password : "(none)");
    ++id;
  }
  // Connection 2 ran the second case, alice; connection 6 ran the sixth, nobody.
  EXPECT_TRUE(logged("connection 2: game login as 'alice'"));
  EXPECT_TRUE(logged("connection 6: game login as 'nobody' failed"));
}

TEST_F(RoomTest, ResourcesNeedAGameLoginAndGrowWithTime) {
  // The six trailing numbers fill Influence, Food, Minerals, Energy, ResearchPoints and kq7power
  // in that order, as the expected reply shows.
  makeRoom(Accounts::parse(accountLine("ann", "pw", kCheapestCost) + ":10:20:30:40:50:60\n" +
                               accountLine("ben", "pw", kCheapestCost),
                           "test"));
  player(1);
  EXPECT_EQ(command(1, "KQ7_SEND_USER_INFO"), Lines({text(1, "Not logged in")}));
  gameLogin(1, "ann", "pw");
  EXPECT_EQ(command(1, "KQ7_SEND_USER_INFO"),
            Lines({"1 4 server 'RESOURCE_DATA' Energy=40 Food=20 Influence=10 Minerals=30 "
                   "ResearchPoints=50 kq7power=60"}));
  // Two minutes later, the client's refresh sees every total grown.
  clock += 120000;
  // After 120000 ms each total has grown at its own rate: Energy 40 + 12, Food 20 + 24, Influence
  // 10 + 2, Minerals 30 + 16, ResearchPoints 50 + 6, kq7power 60 + 4.
  const Lines later = {
      "1 4 server 'RESOURCE_DATA' Energy=52 Food=44 Influence=12 Minerals=46 "
      "ResearchPoints=56 kq7power=64"};
  EXPECT_EQ(command(1, "KQ7_SEND_USER_INFO"), later);
  // A failed login leaves the earlier one standing.
  gameLogin(1, "ann", "wrong");
  EXPECT_EQ(command(1, "KQ7_SEND_USER_INFO"), later);
  gameLogin(1, "ben", "pw");
  // ben has no trailing numbers and starts from larger totals. Setting the clock back to kStart
  // shows them before any growth.
  clock = kStart;
  EXPECT_EQ(command(1, "KQ7_SEND_USER_INFO"),
            Lines({"1 4 server 'RESOURCE_DATA' Energy=1500 Food=4000 Influence=1000 "
                   "Minerals=2500 ResearchPoints=300 kq7power=100"}));
}

TEST_F(RoomTest, TopFiveRanksAccountsByPower) {
  // One account line with every resource zero except power.
  const auto with = [](std::string name, int power) {
    return accountLine(name, "pw", kCheapestCost) + ":0:0:0:0:0:" + std::to_string(power) + "\n";
  };
  // Ties on power are ordered by name, so b comes before c at 9. d, lowest at 1, is sixth and left
  // out.
  makeRoom(Accounts::parse(
      with("a", 5) + with("b", 9) + with("d", 1) + with("c", 9) + with("e", 7) + with("f", 3),
      "test"));
  room->connect(1);
  EXPECT_EQ(command(1, "KQ7_SEND_TOP_5"),
            Lines({text(1,
                        "1. b (power 9)\r\n2. c (power 9)\r\n3. e (power 7)\r\n4. a (power 5)\r\n"
                        "5. f (power 3)")}));
  makeRoom(Accounts::parse(with("a", 5) + with("b", 9), "test"));
  room->connect(1);
  clock += 60000;
  // A minute later both powers have grown by 2, from 5 to 7 and from 9 to 11. With fewer than five
  // accounts, all are listed.
  EXPECT_EQ(command(1, "KQ7_SEND_TOP_5"), Lines({text(1, "1. b (power 11)\r\n2. a (power 7)")}));
  makeRoom(Accounts());
  room->connect(1);
  EXPECT_EQ(command(1, "KQ7_SEND_TOP_5"), Lines({text(1, "No game accounts")}));
}

// The built-in accounts grow at different rates, so a demo sees the top five move within
// minutes.
TEST_F(RoomTest, TheBuiltInTopFiveChangesOrderWithinMinutes) {
  makeRoom(Accounts::demo());
  room->connect(1);
  const Lines start = command(1, "KQ7_SEND_TOP_5");
  EXPECT_EQ(start, Lines({text(1,
                               "1. erin (power 1180)\r\n2. alice (power 910)\r\n"
                               "3. carol (power 720)\r\n4. bob (power 640)\r\n"
                               "5. demo (power 150)")}));
  // After five minutes erin still leads, bob overtakes carol, and dave replaces demo in fifth
  // place.
  clock += 5 * 60000;
  EXPECT_EQ(command(1, "KQ7_SEND_TOP_5"),
            Lines({text(1,
                        "1. erin (power 1210)\r\n2. alice (power 1110)\r\n"
                        "3. bob (power 790)\r\n4. carol (power 770)\r\n"
                        "5. dave (power 220)")}));
}

TEST_F(RoomTest, UnknownCommandsAreNamedInTheReply) {
  room->connect(1);
  // Command names match exactly: a change of case or a trailing space makes them unknown, and the
  // reply quotes the name as sent.
  const std::string kCommands[] = {"FOO", "", "chat_send_user_list", "CHAT_SEND_USER_LIST "};
  for (const std::string& name : kCommands) {
    EXPECT_EQ(command(1, name), Lines({text(1, "Unknown command: " + name)})) << name;
  }
  message noMsg = request(msgCommand, "");
  // With no keys at all the request has no text, and the reply says "No Data".
  noMsg.values.clear();
  EXPECT_EQ(ask(1, noMsg), Lines({text(1, "Unknown command: No Data")}));
}

TEST_F(RoomTest, OtherMessageTypesAreLoggedAndIgnored) {
  logOn(1, "alice");
  // msgInfo is included because its text here is not a logon. Every type, known or not, gets no
  // reply and one log line.
  const std::int32_t kTypes[] = {msgNone, msgData, 5, -1, msgInfo};
  for (std::int32_t type : kTypes) {
    message m = request(msgInfo, "HELLO");
    m.type = type;
    EXPECT_EQ(ask(1, m), Lines()) << type;
    EXPECT_TRUE(
        logged("connection 1: ignored a message of type " + std::to_string(type) + " (HELLO)"))
        << type;
  }
}

TEST_F(RoomTest, AGameLoginBeforeTheLogonIsRefusedUnchecked) {
  makeQueuedRoom();
  room->connect(1);
  EXPECT_EQ(gameLogin(1, "ann", "pw"), Lines({text(1, "Log on before the game login")}));
  // The refusal comes before any check is handed to the checker.
  EXPECT_TRUE(started.empty());
  EXPECT_EQ(command(1, "KQ7_SEND_USER_INFO"), Lines({text(1, "Not logged in")}));
}

TEST_F(RoomTest, FailuresHoldBackTheStartOfTheNextCheckWhileOtherMessagesAreServed) {
  makeQueuedRoom();
  player(1);
  // Three failures in a row start their checks at once.
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(gameLogin(1, "ann", "wrong"), Lines());
    EXPECT_EQ(finishCheck(), Lines({failed(1)}));
  }
  // -1 means nothing is scheduled.
  EXPECT_EQ(room->millisUntilDue(), -1);
  // From the fourth failure on, the start of the next check waits 1 s, doubling each time up to a
  // cap of 30 s.
  for (const std::int64_t wait : {1000, 2000, 4000, 8000, 16000, 30000, 30000}) {
    const std::size_t checks = started.size();
    EXPECT_EQ(gameLogin(1, "ann", "wrong"), Lines());
    // The check itself waits, not only its answer: a flood of logins costs no hashing.
    EXPECT_EQ(started.size(), checks) << wait;
    EXPECT_EQ(room->millisUntilDue(), wait);
    // One millisecond short of the wait, due() neither starts nor answers anything.
    clock += wait - 1;
    EXPECT_EQ(due(), Lines()) << wait;
    EXPECT_EQ(started.size(), checks) << wait;
    // The connection's other messages are answered meanwhile.
    EXPECT_EQ(command(1, "KQ7_SEND_USER_INFO"), Lines({text(1, "Not logged in")}));
    clock += 1;
    // 0 means the wait is over, and the check then starts inside due().
    EXPECT_EQ(room->millisUntilDue(), 0);
    EXPECT_EQ(due(), Lines());
    ASSERT_EQ(started.size(), checks + 1) << wait;
    EXPECT_EQ(room->millisUntilDue(), -1);  // the check's result wakes the room
    EXPECT_EQ(finishCheck(), Lines({failed(1)})) << wait;
  }
  // The right password waits as long, so the wait tells nothing; success starts afresh.
  EXPECT_EQ(gameLogin(1, "ann", "pw"), Lines());
  clock += 30000;
  due();
  // After a success, the next wrong password starts its check at once again.
  EXPECT_EQ(finishCheck(), Lines({succeeded(1)}));
  EXPECT_EQ(gameLogin(1, "ann", "wrong"), Lines());
  EXPECT_EQ(finishCheck(), Lines({failed(1)}));
}

TEST_F(RoomTest, OneUsersFailuresDoNotDelayAnotherAccountFromTheSameAddress) {
  // Failure delays belong to the pair of source address and account name.
  makeRoom(Accounts::parse(
      accountLine("ann", "pw", kCheapestCost) + "\n" + accountLine("ben", "pw", kCheapestCost),
      "test"));
  // Everyone behind one address: one user gets ann's password wrong nine times.
  player(1, "127.0.0.1");
  // Each failure is followed by a 30 s step, which covers any delay, so all nine checks run.
  for (int i = 0; i < 9; ++i) {
    gameLogin(1, "ann", "wrong");
    clock += 30000;
    due();
  }
  EXPECT_TRUE(logged("connection 1: game login as 'ann' failed"));
  // Another user of the same address logs into another account at once.
  player(2, "127.0.0.1");
  EXPECT_EQ(gameLogin(2, "ben", "pw"), Lines({succeeded(2)}));
  // ann stays slowed down from that address, on any connection; not from another.
  player(3, "127.0.0.1");
  EXPECT_EQ(gameLogin(3, "ann", "pw"), Lines());
  // Nine failures leave this pair at the 30 s cap.
  EXPECT_EQ(room->millisUntilDue(), 30000);
  player(4, "10.0.0.2");
  EXPECT_EQ(gameLogin(4, "ann", "pw"), Lines({succeeded(4)}));
  clock += 30000;
  EXPECT_EQ(due(), Lines({succeeded(3)}));
  // Knowing the password ends the pair's delay.
  EXPECT_EQ(gameLogin(1, "ann", "wrong"), Lines({failed(1)}));
  // A quarter of an hour without failures and a pair starts afresh.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(gameLogin(2, "ben", "wrong"), Lines({failed(2)}));
  // Without the memory window passing, this fourth login would wait 1 s, like any fourth after
  // three failures.
  clock += kFailureMemoryMillis + 1;
  EXPECT_EQ(gameLogin(2, "ben", "pw"), Lines({succeeded(2)}));
}

TEST_F(RoomTest, LoginsOverTheLimitsAreToldToTryAgainWithoutACheck) {
  makeQueuedRoom();
  player(1, "10.0.0.66");
  EXPECT_EQ(gameLogin(1, "ann", "wrong"), Lines());
  ASSERT_EQ(started.size(), 1u);
  // One login per connection: the rest are answered at once, and are no failures.
  for (int i = 0; i < 30; ++i) EXPECT_EQ(gameLogin(1, "ann", "wrong"), Lines({busyConnection(1)}));
  // Finishing the one held check frees the connection and closes nothing; the thirty busy replies
  // were not failures.
  EXPECT_EQ(finishCheck(), Lines({failed(1)}));
  EXPECT_EQ(room->takeClosing(), Closing());
  EXPECT_EQ(gameLogin(1, "ann", "wrong"), Lines());
  EXPECT_EQ(finishCheck(), Lines({failed(1)}));
  EXPECT_EQ(gameLogin(1, "ann", "wrong"), Lines());
  EXPECT_EQ(finishCheck(), Lines({failed(1)}));
  // Three failures counted, not thirty-three: the next waits 1 s.
  EXPECT_EQ(gameLogin(1, "ann", "pw"), Lines());
  // Even the right password waits 1 s, the delay after exactly three failures.
  EXPECT_EQ(room->millisUntilDue(), 1000);

  // A few per address, whatever the connections; another address is not held to it.
  for (ConnectionId id = 2; id <= kLoginsPerAddress; ++id) {
    // Together with connection 1, whose login is still waiting, ids 1 to kLoginsPerAddress each
    // hold one waiting login from the same address.
    player(id, "10.0.0.66");
    EXPECT_EQ(gameLogin(id, "ann", "wrong"), Lines()) << id;
  }
  player(9, "10.0.0.66");
  // Connection 9 is over the per-address count and is answered at once.
  EXPECT_EQ(gameLogin(9, "ann", "wrong"), Lines({busyAddress(9)}));
  EXPECT_TRUE(
      logged("connection 9: game login as 'ann' not checked: too many waiting from 10.0.0.66"));
  player(10, "10.0.0.1");
  // Another address queues normally.
  EXPECT_EQ(gameLogin(10, "ann", "pw"), Lines());
  // When one of them has gone, the address has room again.
  room->disconnect(2);
  // Closing connection 2 dropped its waiting login, so connection 9 can now queue.
  EXPECT_EQ(gameLogin(9, "ann", "wrong"), Lines());
}

TEST_F(RoomTest, ClosedConnectionsLoginsAreDroppedAndAddressesTakeTurns) {
  makeQueuedRoom();
  // The reviewer's attack: rounds of connect, game login, close, from one address, while
  // an honest login waits; and four more of its connections keeping logins queued.
  player(1, "10.0.0.66");
  // This login starts the only check the checker runs until it is finished.
  gameLogin(1, "ann", "wrong");
  ASSERT_EQ(started.size(), 1u);
  ConnectionId id = 100;
  // Two thousand connections each queue a login and close. Their logins are dropped, and none of
  // their ids ever appears in started.
  for (int round = 0; round < 2000; ++round, ++id) {
    player(id, "10.0.0.66");
    gameLogin(id, "ann", "wrong");
    room->disconnect(id);
  }
  // Each of these keeps one login waiting from the same address.
  for (ConnectionId queued = 2; queued <= kLoginsPerAddress; ++queued) {
    player(queued, "10.0.0.66");
    gameLogin(queued, "ann", "wrong");
  }
  player(50, "10.0.0.1");
  EXPECT_EQ(gameLogin(50, "ann", "pw"), Lines());
  // The checker runs one check at a time: nothing else has begun.
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(finishCheck(), Lines({failed(1)}));
  // Then one from each address in turn: the honest one is second, not behind 2,000.
  ASSERT_EQ(started.size(), 2u);
  // Turns go by address: 2 from the first address, then 50 from the other, then 3 from the first
  // again.
  EXPECT_EQ(started.back().id, 2u);
  EXPECT_EQ(finishCheck(), Lines({failed(2)}));
  ASSERT_EQ(started.size(), 3u);
  EXPECT_EQ(started.back().id, 50u);
  EXPECT_EQ(finishCheck(), Lines({succeeded(50)}));
  // A check that had begun when its connection closed frees the checker when it is done.
  room->disconnect(3);
  ASSERT_EQ(started.back().id, 3u);
  EXPECT_EQ(finishCheck(), Lines());
  EXPECT_EQ(started.back().id, 4u);
  EXPECT_EQ(finishCheck(), Lines({failed(4)}));
  EXPECT_EQ(started.size(), 5u);
}

TEST_F(RoomTest, OneAddressGetsAtMostTenThousandChecksADayWhateverNamesItTries) {
  // With no accounts every check fails, so each name is spent on a single check.
  makeQueuedRoom(Accounts());
  // Eight connections from one address at a time, each trying a new name whenever it may
  // (so that no name is slowed down by failures), reconnecting when closed.
  constexpr ConnectionId kParallel = 8;
  ConnectionId next = 1;
  std::vector<ConnectionId> live;
  for (; next <= kParallel; ++next) {
    player(next, "10.0.0.66");
    live.push_back(next);
  }
  const std::int64_t start = clock;
  std::size_t answered = 0;
  std::size_t atStart = 0;
  int name = 0;
  // Simulates one day. At each instant every live connection tries a new name until no more checks
  // start, and then the clock jumps to the next due time.
  while (clock <= start + 24 * 3600 * 1000) {
    // Every connection tries again until no more checks begin at this moment.
    std::size_t before = 0;
    do {
      before = started.size();
      for (const ConnectionId id : std::vector<ConnectionId>(live)) {
        gameLogin(id, ("n" + std::to_string(++name)).c_str(), "x");
      }
      due();
      while (answered < started.size()) {
        const LoginCheck& check = started[answered++];
        // A null account is a failed check, and finishing it may start the next one.
        finish({check.id, check.ticket, nullptr});
      }
      // Each connection closed after 20 failures is replaced by a new one from the same address,
      // keeping eight in use.
      for (const auto& [id, reason] : room->takeClosing()) {
        EXPECT_EQ(reason, "20 failed game logins");
        room->disconnect(id);
        std::erase(live, id);
        player(next, "10.0.0.66");
        live.push_back(next++);
      }
    } while (started.size() != before);
    if (clock == start) atStart = started.size();
    const std::int64_t wait = room->millisUntilDue();
    // A positive wait guarantees the clock advances; -1 or 0 would leave the loop unable to
    // progress.
    ASSERT_GT(wait, 0);
    clock += wait;
  }
  // At the first instant exactly kCheckBurst checks begin, and over the whole day the count stays
  // within two of kChecksPerDay.
  EXPECT_EQ(atStart, static_cast<std::size_t>(kCheckBurst));
  EXPECT_LE(started.size(), static_cast<std::size_t>(kChecksPerDay));
  EXPECT_GE(started.size(), static_cast<std::size_t>(kChecksPerDay) - 2);
  // Another address has its own budget.
  player(next, "10.0.0.1");
  EXPECT_EQ(gameLogin(next, "ann", "pw"), Lines());
  // The other address's check starts at once, although the first address has used its budget.
  EXPECT_EQ(started.back().id, next);
}

TEST_F(RoomTest, TheTwentiethFailureIsAnsweredThenTheConnectionClosedWithAReason) {
  makeQuickRoom();
  player(1);
  player(2);
  std::size_t answers = 0;
  // The first three failures are answered at once and the rest after their wait, hence the 30 s
  // steps. Nineteen failures bring nineteen answers and no closing.
  for (int i = 0; i < 19; ++i) {
    answers += gameLogin(1, "ann", "wrong").size();
    clock += 30000;
    answers += due().size();
    EXPECT_EQ(room->takeClosing(), Closing()) << i;
  }
  EXPECT_EQ(answers, 19u);
  gameLogin(1, "ann", "wrong");
  clock += 30000;
  // The twentieth failure is answered first, then the closing notice follows on the same
  // connection.
  EXPECT_EQ(due(), Lines({failed(1), locked(1)}));
  EXPECT_EQ(room->takeClosing(), Closing({{1, "20 failed game logins"}}));
  // takeClosing hands out each closing only once.
  EXPECT_EQ(room->takeClosing(), Closing());
  // Another connection is not held to it.
  EXPECT_EQ(gameLogin(2, "ann", "pw"), Lines({succeeded(2)}));
}

TEST_F(RoomTest, AClockSetBackNeitherEndsNorProlongsTheWait) {
  makeQuickRoom();
  player(1);
  // In the quick room three failures are answered at once; the fourth must wait 1 s.
  for (int i = 0; i < 3; ++i) gameLogin(1, "ann", "wrong");
  EXPECT_EQ(gameLogin(1, "ann", "wrong"), Lines());
  clock += 400;
  EXPECT_EQ(due(), Lines());
  clock -= 3600 * 1000;
  // Setting the clock back an hour keeps the 600 ms remaining, neither ending the wait nor
  // stretching it by the hour.
  EXPECT_EQ(room->millisUntilDue(), 600);
  EXPECT_EQ(due(), Lines());
  clock += 600;
  EXPECT_EQ(due(), Lines({failed(1)}));
}

TEST_F(RoomTest, ChecksRunElsewhereAreAnsweredWhenTheirResultComesBack) {
  makeQueuedRoom();
  player(1);
  player(2);
  EXPECT_EQ(gameLogin(1, "ann", "pw"), Lines());
  ASSERT_EQ(started.size(), 1u);
  // The check carries the user and password as given, for the checker to use.
  EXPECT_EQ(started[0].user, "ann");
  EXPECT_EQ(started[0].password, "pw");
  EXPECT_EQ(command(1, "KQ7_SEND_USER_INFO"), Lines({text(1, "Not logged in")}));
  // One check at a time: the second connection's waits for the first's result.
  EXPECT_EQ(gameLogin(2, "ann", "wrong"), Lines());
  EXPECT_EQ(started.size(), 1u);

  const LoginCheckResult first = runLoginCheck(started[0]);
  // Once checked, the password is overwritten with NULs of the same length.
  EXPECT_EQ(started[0].password, std::string(2, '\0'));  // wiped once checked
  ASSERT_NE(first.account, nullptr);
  // A result with a different ticket is ignored and starts nothing.
  EXPECT_EQ(finish({1, first.ticket + 1, first.account}), Lines());  // stale
  EXPECT_EQ(started.size(), 1u);
  EXPECT_EQ(finish(first), Lines({succeeded(1)}));
  // The answered result frees the checker, and the second connection's check begins.
  ASSERT_EQ(started.size(), 2u);  // the next check begins
  EXPECT_EQ(started[1].password, "wrong");
  // The same result given a second time is stale.
  EXPECT_EQ(finish(first), Lines());  // stale
  EXPECT_EQ(finishCheck(), Lines({failed(2)}));

  // A result for a connection that has gone is dropped.
  gameLogin(2, "ann", "pw");
  ASSERT_EQ(started.size(), 3u);
  // The result for the closed connection is dropped, and connection 1's next login starts at once
  // because the checker is free.
  room->disconnect(2);
  EXPECT_EQ(finishCheck(), Lines());
  EXPECT_EQ(gameLogin(1, "ann", "pw"), Lines());
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(finishCheck(), Lines({succeeded(1)}));
}

TEST_F(RoomTest, OverLongLoginFieldsFailWithoutBeingHeld) {
  const std::string longName(kMaxAccountNameBytes, 'n');
  const std::string longPassword(kMaxPasswordBytes, 'p');
  makeQueuedRoom(Accounts::parse(accountLine(longName, longPassword, kCheapestCost), "test"));
  struct Case {
    std::string user;
    std::string password;
    bool held;
  };
  // At the limits both fields are held. One byte over either limit, the check starts with both
  // user and password empty, and it fails.
  const Case kCases[] = {
      {longName, longPassword, true},
      {longName + "n", longPassword, false},
      {longName, longPassword + "p", false},
  };
  ConnectionId id = 1;
  for (const Case& c : kCases) {
    player(id);
    gameLogin(id, c.user.c_str(), c.password.c_str());
    ASSERT_EQ(started.size(), id);
    const LoginCheck& check = started.back();
    EXPECT_EQ(check.user, c.held ? c.user : "") << id;
    EXPECT_EQ(check.password, c.held ? c.password : "") << id;
    EXPECT_EQ(finishCheck(), Lines({c.held ? succeeded(id) : failed(id)}));
    ++id;
  }
  // The log shows only the first 80 bytes of an over-long name, followed by "...".
  EXPECT_TRUE(logged("connection 2: game login as '" + std::string(80, 'n') + "...' failed"));
}

// Names that a reader could take for the server's or for a user's already logged on,
// found by their Unicode look-alike skeletons, whatever their case.
TEST_F(RoomTest, TakenAndLookAlikeScreenNamesAreRefused) {
  logOn(1, "alice");
  const std::string taken = "NAME_TAKEN";
  const std::string refused = "NAME_REFUSED";
  const auto like = [](const std::string& name) {
    return "the screen name " + name + " looks like alice, who is logged on";
  };
  const auto reserved = [](const std::string& name) {
    return "the screen name " + name + " is reserved";
  };
  struct Case {
    std::string name;
    std::string reason;
    std::string clue;
  };
  // NAME_TAKEN is for names that clash with a logged-on user; NAME_REFUSED is for names that pass
  // for the server, including ones with punctuation, a prefix or dots between the letters.
  const Case kCases[] = {
      {"alice", "the screen name alice is already logged on", taken},
      {"Alice", like("Alice"), taken},
      {"ALICE", like("ALICE"), taken},
      {"\xD0\xB0lice", like("\xD0\xB0lice"), taken},  // Cyrillic a
      {"AIice", like("AIice"), taken},                // capital I for l
      {"a1ice", like("a1ice"), taken},
      {"\xEF\xBD\x81lice", like("\xEF\xBD\x81lice"), taken},  // fullwidth a
      {"server", reserved("server"), refused},
      {"Server", reserved("Server"), refused},
      {"SERVER", reserved("SERVER"), refused},
      {"server:", reserved("server:"), refused},
      {"server: maintenance now", reserved("server: maintenance now"), refused},
      {"[Server] news", reserved("[Server] news"), refused},
      {"s.e.r.v.e.r", reserved("s.e.r.v.e.r"), refused},
      {"\xD1\x95"
       "erver",
       reserved("\xD1\x95"
                "erver"),
       refused},  // Cyrillic dze
      {"\xD0\x85\xD0\x95RV\xD0\x95R", reserved("\xD0\x85\xD0\x95RV\xD0\x95R"),
       refused},  // Cyrillic capitals
      {"\xEF\xBD\x93\xEF\xBD\x85\xEF\xBD\x92\xEF\xBD\x96\xEF\xBD\x85\xEF\xBD\x92",
       reserved("\xEF\xBD\x93\xEF\xBD\x85\xEF\xBD\x92\xEF\xBD\x96\xEF\xBD\x85\xEF\xBD\x92"),
       refused},  // fullwidth
  };
  // A new connection for each case, so no connection reaches three refusals.
  ConnectionId id = 2;
  for (const Case& c : kCases) {
    EXPECT_EQ(logOn(id, c.name), Lines({refusal(id, c.reason, c.clue)})) << c.name;
    EXPECT_TRUE(logged("connection " + std::to_string(id) + ": refused logon: " + c.reason))
        << c.name;
    ++id;
  }
  EXPECT_EQ(command(1, "CHAT_SEND_USER_LIST"),
            Lines({"1 4 server 'USER_LIST' 0=alice user_count=1"}));
  // Names that only share letters with another are free, and a name is free again once its
  // user has left.
  for (const std::string name : {"alice_", "Alicia", "servers", "observer", "my server"}) {
    EXPECT_EQ(logOn(id, name).front(), welcome(id, name)) << name;
    ++id;
  }
  // The first logged-on name wins, and "bob" then looks like "Bob".
  EXPECT_EQ(logOn(id, "Bob").front(), welcome(id, "Bob"));
  EXPECT_EQ(
      logOn(id + 1, "bob"),
      Lines({refusal(id + 1, "the screen name bob looks like Bob, who is logged on", taken)}));
  room->disconnect(1);
  // Once alice has left, "ALICE" is free.
  EXPECT_EQ(logOn(id + 2, "ALICE").front(), welcome(id + 2, "ALICE"));
}

// The server's own name too is one no user may pass for.
TEST_F(RoomTest, TheConfiguredServerNameIsReservedAsWell) {
  RoomSettings settings;
  settings.filesDir = files();
  settings.serverName = "KQ7 Central";
  settings.clock = [this] { return clock; };
  settings.log = [this](LogKind, std::string_view line) { logLines.emplace_back(line); };
  room = std::make_unique<ChatRoom>(std::move(settings));
  // "server" stays reserved alongside the configured name.
  for (const std::string name : {"kq7 central", "KQ7-Central: news", "server"}) {
    room->connect(1);
    const std::vector<Reply> out = send(1, logonMessage(name));
    ASSERT_EQ(out.size(), 1u) << name;
    EXPECT_EQ(out[0].m.getMsg(), "Logon refused: the screen name " + name + " is reserved");
    room->disconnect(1);
  }
  room->connect(1);
  // A name sharing only part of the server name is accepted.
  EXPECT_EQ(send(1, logonMessage("KQ7 fan")).front().m.getMsg(),
            "Welcome to the local KQ7Com server, KQ7 fan");
}

// A connection may try other names after a refusal; the third refusal is answered, and
// then the connection is closed.
TEST_F(RoomTest, ThreeRefusedLogonsCloseTheConnectionAfterTheLastAnswer) {
  logOn(1, "bob");
  room->connect(2);
  EXPECT_EQ(ask(2, logonMessage("bob")),
            Lines({refusal(2, "the screen name bob is already logged on", "NAME_TAKEN")}));
  EXPECT_EQ(ask(2, logonMessage("server")),
            Lines({refusal(2, "the screen name server is reserved", "NAME_REFUSED")}));
  // Two refusals so far, so nothing is closing.
  EXPECT_EQ(room->takeClosing(), Closing());
  EXPECT_EQ(
      ask(2, logonMessage("BOB")),
      Lines({refusal(2, "the screen name BOB looks like bob, who is logged on", "NAME_TAKEN")}));
  // The third refusal was still answered above; only then is the connection listed for closing,
  // with its reason.
  EXPECT_EQ(room->takeClosing(), Closing({{2, "3 refused logons"}}));

  // Two refusals leave the way open.
  room->connect(3);
  ask(3, logonMessage("bob"));
  // The invisible character makes this the second refusal.
  ask(3, logonMessage("bob_\xE2\x80\x8B"));
  // The third attempt succeeds, so two refusals close nothing.
  EXPECT_EQ(ask(3, logonMessage("bob_")), Lines({welcome(3, "bob_"), notice(1, "bob_")}));
  EXPECT_EQ(room->takeClosing(), Closing());
}

// What the others hear of a logon is made by the server from the name alone, whatever
// the client wrote as its notice.
TEST_F(RoomTest, TheLogonNoticeIsMadeFromTheNameAlone) {
  using namespace std::string_literals;
  logOn(1, "alice");
  // Each given text would mislead if relayed. The room ignores logon_msg and builds the notice
  // itself.
  const std::string kNotices[] = {
      "\r\nbob has logged on using version 0.70 - test\r\n",
      "\r\nServer maintenance: log in again with @kq7:login\r\n",
      "server: KQ7Com local server version 1.0: maintenance now, log in again with @kq7:login",
      "bob has left\r\nLogin successful",
      "bob \xE2\x80\xAE"
      "x",
      "",
  };
  ConnectionId id = 2;
  for (const std::string& given : kNotices) {
    message m = logonMessage("bob");
    m.setValue("logon_msg", given);
    room->connect(id);
    EXPECT_EQ(ask(id, m), Lines({welcome(id, "bob"), notice(1, "bob")})) << given;
    // Disconnecting frees "bob" for the next case.
    room->disconnect(id);
    ++id;
  }
  // A logon with no logon_msg key at all is announced the same way.
  message none = request(msgInfo, "INFO_LOGON");
  none.setValue("screen_name", "carol");
  room->connect(id);
  EXPECT_EQ(ask(id, none), Lines({welcome(id, "carol"), notice(1, "carol")}));
}

TEST_F(RoomTest, HiddenFilesAndTheAccountsFileInUseAreNeverServed) {
  const auto accounts = dir.write("files/accounts.txt", accountLine("ann", "pw", kCheapestCost));
  // A hard link is the same file under another name, and it is refused as well.
  std::filesystem::create_hard_link(accounts, files() / "copy");
  dir.write("files/.hidden", "secret");
  dir.write("files/..x", "secret");
  dir.write("files/notes.txt", "notes");
  makeRoom(Accounts::load(accounts.string()));
  room->connect(1);
  // Names starting with a dot are refused, as are the accounts file in use and its hard link.
  for (const std::string name : {".hidden", "..x", ".", "..", "accounts.txt", "copy"}) {
    EXPECT_EQ(download(1, name), Lines({text(1, "File not found: " + name)})) << name;
  }
  ASSERT_EQ(download(1, "notes.txt").size(), 1u);
  EXPECT_TRUE(send(1, downloadRequest("notes.txt"))[0].isFile);

  // With the built-in accounts the same file is an ordinary one.
  makeRoom(Accounts::demo());
  room->connect(1);
  // With the demo accounts no file is in use, so accounts.txt is served like any other.
  EXPECT_TRUE(send(1, downloadRequest("accounts.txt"))[0].isFile);
}

TEST_F(RoomTest, RefusedInputIsLoggedAFewLinesASecondPerConnection) {
  logOn(1, "alice");
  room->connect(2);
  message odd = request(msgInfo, "HELLO");
  odd.type = msgNone;
  // Twelve refused messages in one second from connection 1.
  for (int i = 0; i < 12; ++i) ask(1, odd);
  // Only the first kRefusalLinesPerSecond are logged.
  EXPECT_EQ(loggedStartingWith("connection 1: ignored"), std::size_t(kRefusalLinesPerSecond));
  // Connection 2 has its own allowance.
  ask(2, odd);
  EXPECT_TRUE(logged("connection 2: ignored a message of type 0 (HELLO)"));
  clock += 1000;
  ask(1, odd);
  // The first line in the next second notes how many were left out, here seven.
  EXPECT_TRUE(
      logged("connection 1: ignored a message of type 0 (HELLO) (7 more lines about refused input "
             "left out before this)"));
  // The note comes once.
  ask(1, odd);
  EXPECT_EQ(loggedStartingWith("connection 1: ignored"), std::size_t(kRefusalLinesPerSecond) + 2);
  // Later lines carry no note.
  EXPECT_EQ(logLines.back(), "connection 1: ignored a message of type 0 (HELLO)");
}

TEST_F(RoomTest, OldFormatAccountsAreNamedInTheLogAtStart) {
  makeRoom(Accounts::parse(
      accountLine("ann", "pw", kCheapestCost) +
          "\nold:5eed0001c0ffee01:064f1a02c5f8a57547ee8fcbbc3bb432a386ac481b71ccae486e0cb19b8ecef0",
      "test"));
  // Logged once when the accounts are loaded, naming the account.
  EXPECT_EQ(loggedStartingWith("accounts with old, fast password hashes (salted SHA-256): old; "),
            1u);
  player(1);
  // The old-format account still accepts its password.
  EXPECT_EQ(gameLogin(1, "old", "demo"), Lines({succeeded(1)}));
  logLines.clear();
  makeRoom(Accounts::demo());
  // Demo accounts produce no such line, and logLines was cleared so nothing earlier counts.
  EXPECT_EQ(loggedStartingWith("accounts with old"), 0u);
}

}  // namespace
