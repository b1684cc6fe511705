#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdint>
#include <deque>
#include <mutex>
#include <ostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "core/client_constants.h"
#include "frontend/console_view.h"
#include "frontend/shared_texts.h"
#include "scratch_dir.h"
#include "session_fixture.h"
#include "wire/message.h"

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// Marks a point in a key script where no key comes for a while.
constexpr int kPause = -1;

// Hands out scripted key bytes. A pause answers "no key yet" to a wait with a time
// limit; an unlimited wait must never reach one, since a terminal would just go on
// waiting. Running out of keys raises, as a terminal that went away does.
class ScriptedKeys : public KeyboardInput {
 public:
  explicit ScriptedKeys(std::vector<int> script) : script_(script.begin(), script.end()) {}
  explicit ScriptedKeys(std::string_view bytes) : script_(bytes.begin(), bytes.end()) {
    for (int& k : script_) k = static_cast<unsigned char>(k);
  }

  std::optional<unsigned char> readKey(std::chrono::milliseconds timeout) override {
    if (script_.empty()) throw std::runtime_error("keys exhausted");
    int next = script_.front();
    script_.pop_front();
    if (next == kPause) {
      if (timeout.count() < 0) ADD_FAILURE() << "an unlimited wait reached a pause";
      return std::nullopt;
    }
    return static_cast<unsigned char>(next);
  }

  std::size_t left() const { return script_.size(); }

 private:
  std::deque<int> script_;
};

// Keeps every write as its own entry, so unit boundaries can be checked.
class CapturedOutput : public TextOutput {
 public:
  void write(std::string_view bytes) override { units.emplace_back(bytes); }
  std::string all() const {
    std::string joined;
    for (const std::string& u : units) joined += u;
    return joined;
  }
  std::vector<std::string> units;
};

std::vector<int> keysOf(std::initializer_list<std::string_view> parts) {
  std::vector<int> keys;
  for (std::string_view part : parts)
    for (char c : part) keys.push_back(static_cast<unsigned char>(c));
  return keys;
}

std::vector<int> withPause(std::string_view before, std::string_view after) {
  std::vector<int> keys = keysOf({before});
  keys.push_back(kPause);
  std::vector<int> rest = keysOf({after});
  keys.insert(keys.end(), rest.begin(), rest.end());
  return keys;
}

struct LineCase {
  const char* name;
  std::vector<int> keys;
  std::string line;
  std::vector<std::string> echo;  // one entry per unit written
};

std::ostream& operator<<(std::ostream& os, const LineCase& c) {
  return os << c.name;
}

const LineCase kPlainCases[] = {
    {"backspace removes the last key", keysOf({"abc\bd\r"}), "abd", {"a", "b", "c", "\b \b", "d"}},
    {"delete key is a backspace too", keysOf({"ab\x7f\r"}), "a", {"a", "b", "\b \b"}},
    {"enter alone", keysOf({"\r"}), "", {}},
    {"backspace on empty line",
     keysOf({"\b\x7f"
             "a\r"}),
     "a",
     {"\b", "\b", "a"}},
    {"two-byte character erased whole",
     keysOf({"x\xC3\xA9\b\r"}),
     "x",
     {"x", "\xC3", "\xA9", "\b \b"}},
    {"three-byte character erased whole",
     keysOf({"\xE2\x82\xAC\b\r"}),
     "",
     {"\xE2", "\x82", "\xAC", "\b \b"}},
    {"four-byte character erased whole",
     keysOf({"a\xF0\x90\x8D\x88\b\r"}),
     "a",
     {"a", "\xF0", "\x90", "\x8D", "\x88", "\b \b"}},
    {"wide character takes two cells",
     keysOf({"\xE4\xB8\xAD\b\r"}),
     "",
     {"\xE4", "\xB8", "\xAD", "\b \b\b \b"}},
    {"wide emoji takes two cells",
     keysOf({"\xF0\x9F\x98\x80\b\r"}),
     "",
     {"\xF0", "\x9F", "\x98", "\x80", "\b \b\b \b"}},
    {"combining mark takes no cell", keysOf({"e\xCC\x81\b\r"}), "e", {"e", "\xCC", "\x81"}},
    {"only the last of several characters goes",
     keysOf({"\xC3\xA9\xC3\xA9\b\r"}),
     "\xC3\xA9",
     {"\xC3", "\xA9", "\xC3", "\xA9", "\b \b"}},
    {"stray continuation byte is one character",
     keysOf({"a\xA9\xA9\b\r"}),
     "a\xA9",
     {"a", "\xA9", "\xA9", "\b \b"}},
    {"continuation beyond a complete character is stray",
     keysOf({"\xC3\xA9\xA9\b\r"}),
     "\xC3\xA9",
     {"\xC3", "\xA9", "\xA9", "\b \b"}},
    {"unfinished character erased whole",
     keysOf({"a\xE2\x82\b\r"}),
     "a",
     {"a", "\xE2", "\x82", "\b \b"}},
    {"control key echoed raw takes no cell", keysOf({"a\x03\b\r"}), "a", {"a", "\x03"}},
    {"ctrl+c is stored",
     keysOf({"a\x03"
             "b\r"}),
     "a\x03"
     "b",
     {"a", "\x03", "b"}},
    {"percent is plain text", keysOf({"%s%%d\r"}), "%s%%d", {"%", "s", "%", "%", "d"}},
    {"bytes 128-255 echoed unchanged",
     keysOf({"\x80\xFF\xC0\r"}),
     "\x80\xFF\xC0",
     {"\x80", "\xFF", "\xC0"}},
    {"tab and line feed are ordinary", keysOf({"\t\n\r"}), "\t\n", {"\t", "\n"}},
    {"arrow keys swallowed",
     keysOf({"ab\x1b[D\x1b[C\x1b[A\x1b[B"
             "c\r"}),
     "abc",
     {"a", "b", "c"}},
    {"home end and delete swallowed",
     keysOf({"a\x1b[H\x1b[F\x1b[3~\x1b[1;5D"
             "b\r"}),
     "ab",
     {"a", "b"}},
    {"page keys and f5 swallowed", keysOf({"\x1b[5~\x1b[6~\x1b[15~\x1b[24~x\r"}), "x", {"x"}},
    {"f1 to f4 and application arrows swallowed",
     keysOf({"\x1bOP\x1bOS\x1bOA"
             "a\r"}),
     "a",
     {"a"}},
    {"lone escape is a character",
     withPause("a\x1b", "b\r"),
     "a\x1b"
     "b",
     {"a", "\x1b", "b"}},
    {"escape before a letter keeps both", keysOf({"\x1bx\r"}), "\x1bx", {"\x1b", "x"}},
    {"escape before enter ends the line", keysOf({"a\x1b\r"}), "a\x1b", {"a", "\x1b"}},
    {"escape before backspace", keysOf({"a\x1b\x7f\r"}), "a", {"a", "\x1b"}},
    {"escape escape then a sequence", keysOf({"\x1b\x1b[Dz\r"}), "\x1bz", {"\x1b", "z"}},
    {"enter inside a sequence still ends the line", keysOf({"a\x1b[1\r"}), "a", {"a"}},
    {"sequence cut short by a pause", withPause("\x1b[1;", "q\r"), "q", {"q"}},
    {"escape O then enter", keysOf({"\x1bO\r"}), "", {}},
};

class PlainLine : public ::testing::TestWithParam<LineCase> {};

TEST_P(PlainLine, StoresAndEchoes) {
  const LineCase& c = GetParam();
  ScriptedKeys keys(c.keys);
  CapturedOutput captured;
  ConsoleOutput out(captured);
  EXPECT_EQ(readLine(keys, out, "", Echo::plain), c.line);
  EXPECT_THAT(captured.units, ElementsAreArray(c.echo));
  EXPECT_EQ(keys.left(), 0u) << "keys after Enter must be left for the next line";
}

INSTANTIATE_TEST_SUITE_P(Keys, PlainLine, ::testing::ValuesIn(kPlainCases),
                         [](const auto& testCase) {
                           std::string name;
                           for (char ch : std::string(testCase.param.name))
                             name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
                           return name;
                         });

TEST(ReadLine, CsiSwallowingIsBounded) {
  // A sequence that never ends must not eat the rest of the input.
  std::string keys = "\x1b[" + std::string(200, '1') + "\r";
  ScriptedKeys scripted(keys);
  CapturedOutput captured;
  ConsoleOutput out(captured);
  std::string line = readLine(scripted, out, "", Echo::plain);
  EXPECT_FALSE(line.empty());
  EXPECT_LT(line.size(), 200u);
  EXPECT_EQ(line.find_first_not_of('1'), std::string::npos);
}

TEST(ReadLine, AFullLineRefusesKeysWithOneBell) {
  const std::string full(kMaxLineBytes, 'x');
  ScriptedKeys keys(full + "abc\r");
  CapturedOutput captured;
  ConsoleOutput out(captured);
  EXPECT_EQ(readLine(keys, out, "", Echo::plain), full);
  EXPECT_EQ(captured.all(), full + "\a");
  // Room made by a backspace takes one key; the next is refused with the bell again.
  captured.units.clear();
  ScriptedKeys more(full.substr(3) + "def" + "\b" + "yz\r");
  EXPECT_EQ(readLine(more, out, "", Echo::plain), full.substr(3) + "dey");
  EXPECT_EQ(captured.all(), full.substr(3) + "def\b \by\a");
}

TEST(ReadLine, StopsAtEnterAndLeavesTheRest) {
  ScriptedKeys keys(std::string_view("one\rtwo\r"));
  CapturedOutput captured;
  ConsoleOutput out(captured);
  EXPECT_EQ(readLine(keys, out, "", Echo::plain), "one");
  EXPECT_EQ(readLine(keys, out, "", Echo::plain), "two");
}

TEST(ReadLine, WritesThePromptFirst) {
  ScriptedKeys keys(std::string_view("a\r"));
  CapturedOutput captured;
  ConsoleOutput out(captured);
  EXPECT_EQ(readLine(keys, out, "Password: ", Echo::plain), "a");
  EXPECT_THAT(captured.units, ElementsAre("Password: ", "a"));
}

TEST(ReadLine, PassesOnAKeyboardFailure) {
  ScriptedKeys keys(std::string_view("ab"));
  CapturedOutput captured;
  ConsoleOutput out(captured);
  EXPECT_THROW(readLine(keys, out, "", Echo::plain), std::runtime_error);
}

TEST(ReadLine, MaskedEchoesOneStarPerCharacter) {
  struct Case {
    std::string keys;
    std::string line;
    std::string screen;
  };
  const Case kCases[] = {
      {"pw\r", "pw", "**"},
      {"p\xC3\xA9\xE4\xB8\xAD\r", "p\xC3\xA9\xE4\xB8\xAD", "***"},
      {"a\xE4\xB8\xAD\b\r", "a", "**\b \b"},
      {"\xF0\x9F\x98\x80\b\b\r", "", "*\b \b\b"},
      {"a\x03\b\r", "a", "**\b \b"},
      {"a\xA9\xA9\r", "a\xA9\xA9", "***"},
  };
  for (const Case& c : kCases) {
    ScriptedKeys keys(c.keys);
    CapturedOutput captured;
    ConsoleOutput out(captured);
    EXPECT_EQ(readLine(keys, out, "", Echo::masked), c.line) << c.keys;
    EXPECT_EQ(captured.all(), c.screen) << c.keys;
  }
}

TEST(ReadLine, AMaskedLineIsEchoedAsTypedOnceItsPromptIsGone) {
  ScriptedKeys keys("pw@go\r");
  CapturedOutput captured;
  ConsoleOutput out(captured);
  int asked = 0;
  // Gone from the third key on.
  EXPECT_EQ(readLine(keys, out, "", Echo::masked, [&] { return ++asked > 2; }), "pw@go");
  EXPECT_EQ(captured.all(), "**@go");
}

class View : public ::testing::Test {
 protected:
  void show(std::vector<SessionEvent> events) { view.show(events); }
  CapturedOutput captured;
  ConsoleOutput out{captured};
  ConsoleView view{out, ConsoleMode::plain};
};

// What one call shows goes out as one unit: the lines as shown, each with its line end.
TEST_F(View, TheEventsOfOneCallAreOneUnit) {
  show({event::Note{"100% sure %s\r\nnext"}, event::Note{""}, event::Error{"Connection lost"},
        event::ServerText{"from the server"}, event::Chat{"amy", "[amy] hi", false, false},
        event::Hint{"@connect"}});
  show({event::Note{"alone"}});
  EXPECT_THAT(captured.units,
              ElementsAre("100% sure %s\r\nnext\n\nConnection lost\nfrom the server\n[amy] hi\n"
                          "\nHint: try @connect\n",
                          "alone\n"));
}

TEST_F(View, ResourcesOnlyWhenSomethingChanged) {
  struct Call {
    std::array<std::string, 6> values;
    const char* written;  // nullptr: nothing
  };
  const Call kCalls[] = {
      {{"", "", "", "", "", ""}, nullptr},
      {{"1", "2", "3", "4", "5", "6"},
       "[Influence: 1] [Food: 2] [Minerals: 3] [Energy: 4] [RPs: 5] [Power: 6]\n"},
      {{"1", "2", "3", "4", "5", "6"}, nullptr},
      {{"1", "2", "3", "4", "5", "7"},
       "[Influence: 1] [Food: 2] [Minerals: 3] [Energy: 4] [RPs: 5] [Power: 7]\n"},
      {{"9", "2", "3", "4", "5", "7"},
       "[Influence: 9] [Food: 2] [Minerals: 3] [Energy: 4] [RPs: 5] [Power: 7]\n"},
      // Values that were shifted between positions are a change.
      {{"9", "2", "3", "4", "7", "5"},
       "[Influence: 9] [Food: 2] [Minerals: 3] [Energy: 4] [RPs: 7] [Power: 5]\n"},
      {{"No Data", "No Data", "3", "4", "7", "5"},
       "[Influence: No Data] [Food: No Data] [Minerals: 3] [Energy: 4] [RPs: 7] [Power: 5]\n"},
      {{"No Data", "No Data", "3", "4", "7", "5"}, nullptr},
      // Back to all empty is a change like any other.
      {{"", "", "", "", "", ""},
       "[Influence: ] [Food: ] [Minerals: ] [Energy: ] [RPs: ] [Power: ]\n"},
  };
  for (const Call& call : kCalls) {
    captured.units.clear();
    show({event::Resources{call.values}});
    if (call.written == nullptr) {
      EXPECT_THAT(captured.units, IsEmpty()) << call.values[0] << " ... " << call.values[5];
    } else {
      EXPECT_THAT(captured.units, ElementsAre(call.written));
    }
  }
}

TEST_F(View, TheFirstResourcesWithValuesAndAgainAfterTheConnectionEnded) {
  const std::array<std::string, 6> values{"", "", "", "", "", "0"};
  const std::string line = "[Influence: ] [Food: ] [Minerals: ] [Energy: ] [RPs: ] [Power: 0]\n";
  show({event::Resources{values}});
  show({event::Connection{LinkPhase::connected, {}}, event::Resources{values}});
  show({event::Connection{LinkPhase::lost, {}}, event::Resources{values}});
  EXPECT_THAT(captured.units, ElementsAre(line, line));
}

TEST_F(View, EventsWithoutTextShowNothing) {
  show({event::UserList{{"ann", "bob"}}, event::FileReceived{"a.txt", true},
        event::Connection{LinkPhase::connecting, "example.org:9002"},
        event::Connection{LinkPhase::lost, {}}, event::Prompt{PromptKind::fileName, true, false},
        event::DownloadProgress{"a.txt", 1, 2}, event::Status{"Bob", false, "", false},
        event::Quit{0}});
  EXPECT_THAT(captured.units, IsEmpty());
}

TEST(InteractiveView, AMentionRingsAndIsBold) {
  CapturedOutput captured;
  ConsoleOutput out{captured};
  ConsoleView view{out, ConsoleMode::interactive};
  const std::vector<SessionEvent> events = {event::Chat{"amy", "[amy] hi bob", false, true},
                                            event::Chat{"amy", "[amy] hi", false, false}};
  view.show(events);
  EXPECT_THAT(captured.units, ElementsAre("\a\x1b[1m[amy] hi bob\x1b[0m\n[amy] hi\n"));
}

// With the time on, every line of text shown starts with it (a format without fields
// keeps the test off the clock): later lines of a text too, a blank line stays blank, and
// the bell and bold of a mention stand around the text, not the time.
TEST(InteractiveView, TheTimeComesBeforeEveryLineShown) {
  CapturedOutput captured;
  ConsoleOutput out{captured};
  ConsoleView view{out, ConsoleMode::interactive, "<t>"};
  const std::vector<SessionEvent> events = {
      event::Note{"one\ntwo"}, event::Chat{"amy", "[amy] hi bob\n  more", false, true},
      event::Hint{"@connect"}, event::Error{"Connection lost"},
      event::GameAlert{"Food fell below 2000 (1999)"}};
  view.show(events);
  EXPECT_THAT(captured.units, ElementsAre("<t> one\n<t> two\n"
                                          "\a<t> \x1b[1m[amy] hi bob\n<t>   more\x1b[0m\n"
                                          "\n<t> " +
                                          hintLine("@connect") +
                                          "\n<t> Connection lost\n"
                                          "\a<t> Food fell below 2000 (1999)\n"));
}

// After a refresh the interactive console shows what changed in one line (the first
// refresh of an account, with nothing to compare, shows the resource line); the plain
// console keeps the resource line. An alert rings in both.
TEST(InteractiveView, ARefreshShowsItsChangesAndAnAlertRings) {
  const std::array<std::string, 6> first{"1", "2", "3", "4", "5", "6"};
  const std::array<std::string, 6> second{"1", "26", "3", "4", "5", "6"};
  event::GamePanel before;
  before.refreshed = true;
  before.changes = "Food 2 ...";
  event::GamePanel after = before;
  after.totals[1].lastChange = 24;
  after.changes = "Food 26 (+24) ...";
  const std::vector<SessionEvent> refreshes[] = {
      {event::Resources{first}, before},
      {event::Resources{second}, event::GameAlert{"Food rose above 20 (26)"}, after}};
  const std::string resourceLine1 = resourceLine(first);
  const std::string resourceLine2 = resourceLine(second);
  for (const ConsoleMode mode : {ConsoleMode::interactive, ConsoleMode::plain}) {
    CapturedOutput captured;
    ConsoleOutput out{captured};
    ConsoleView view{out, mode};
    for (const auto& events : refreshes) view.show(events);
    if (mode == ConsoleMode::interactive) {
      EXPECT_THAT(captured.units, ElementsAre(resourceLine1 + "\n",
                                              "\aFood rose above 20 (26)\nFood 26 (+24) ...\n"));
    } else {
      EXPECT_THAT(captured.units, ElementsAre(resourceLine1 + "\n",
                                              resourceLine2 + "\n\aFood rose above 20 (26)\n"));
    }
  }
}

// The interactive console has no status bar: lag is one line as it begins and one as it
// ends, whether the echo came or the connection went; the plain console says nothing.
TEST(InteractiveView, LagIsOneLineWhenItBeginsAndOneWhenItEnds) {
  const auto lag = [](std::int64_t seconds) {
    return SessionEvent{event::Status{"alice", false, "", false, seconds}};
  };
  struct Call {
    std::vector<SessionEvent> events;
    const char* interactive;  // what the interactive console writes; nullptr: nothing
  };
  const Call kCalls[] = {
      {{lag(0)}, nullptr},
      {{lag(10)}, "Lag: the server has not echoed your line for 10 s\n"},
      {{lag(11)}, nullptr},
      {{lag(12)}, nullptr},
      {{lag(0)}, "Lag over: the server answers again\n"},
      {{lag(0)}, nullptr},
      {{lag(13)}, "Lag: the server has not echoed your line for 13 s\n"},
      {{event::Error{"Connection lost"}, event::Connection{LinkPhase::lost, {}},
        event::Connection{LinkPhase::reconnecting, "h:1"}, lag(0)},
       "Connection lost\nLag over: the connection ended\n"},
      {{event::Connection{LinkPhase::connected, {}}, lag(0)}, nullptr},
      // A lag after that one ends as the first did.
      {{lag(10)}, "Lag: the server has not echoed your line for 10 s\n"},
      {{lag(0)}, "Lag over: the server answers again\n"},
  };
  for (const ConsoleMode mode : {ConsoleMode::interactive, ConsoleMode::plain}) {
    CapturedOutput captured;
    ConsoleOutput out{captured};
    ConsoleView view{out, mode};
    for (const Call& call : kCalls) {
      captured.units.clear();
      view.show(call.events);
      const bool connectionLost = std::holds_alternative<event::Error>(call.events.front());
      if (mode == ConsoleMode::plain) {
        // Exactly what the plain console wrote before it knew of lag.
        if (connectionLost) {
          EXPECT_THAT(captured.units, ElementsAre("Connection lost\n"));
        } else {
          EXPECT_THAT(captured.units, IsEmpty());
        }
      } else if (call.interactive == nullptr) {
        EXPECT_THAT(captured.units, IsEmpty()) << &call - kCalls;
      } else {
        EXPECT_THAT(captured.units, ElementsAre(call.interactive)) << &call - kCalls;
      }
    }
  }
}

// Takes a byte at a time, letting other threads in between, so units written without
// the console's lock would come out mixed.
class BytewiseOutput : public TextOutput {
 public:
  void write(std::string_view bytes) override {
    for (char c : bytes) {
      {
        std::lock_guard lock(mutex_);
        text_ += c;
      }
      std::this_thread::yield();
    }
  }
  std::string text() {
    std::lock_guard lock(mutex_);
    return text_;
  }

 private:
  std::mutex mutex_;
  std::string text_;
};

TEST(ConsoleOutputTest, UnitsFromManyThreadsNeverMix) {
  constexpr int kThreads = 6;
  constexpr int kUnitsEach = 200;
  constexpr std::size_t kUnitLength = 24;
  BytewiseOutput sink;
  ConsoleOutput out(sink);
  std::vector<std::thread> writers;
  for (int t = 0; t < kThreads; ++t) {
    writers.emplace_back([&out, t] {
      std::string unit(kUnitLength, static_cast<char>('A' + t));
      unit += '\n';
      for (int i = 0; i < kUnitsEach; ++i) out.write(unit);
    });
  }
  for (std::thread& w : writers) w.join();

  std::string text = sink.text();
  ASSERT_EQ(text.size(), kThreads * kUnitsEach * (kUnitLength + 1));
  int counts[kThreads] = {};
  for (std::size_t at = 0; at < text.size(); at += kUnitLength + 1) {
    std::string_view unit = std::string_view(text).substr(at, kUnitLength + 1);
    const char owner = unit[0];
    ASSERT_EQ(unit, std::string(kUnitLength, owner) + "\n") << "at byte " << at;
    ++counts[owner - 'A'];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(counts[t], kUnitsEach);
}

// Standard output sent into a SOCK_SEQPACKET socket for the life of the object: such a
// socket keeps the boundary of every write, which a pipe or a pty would merge.
class WritesOfStandardOutput {
 public:
  WritesOfStandardOutput() {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds) != 0) {
      throw std::runtime_error("socketpair failed");
    }
    reader_ = fds[0];
    writer_ = fds[1];
    // Room for the largest write a test makes, taken whole.
    const int room = 1 << 20;
    ::setsockopt(writer_, SOL_SOCKET, SO_SNDBUF, &room, sizeof room);
    saved_ = ::dup(STDOUT_FILENO);
    ::dup2(writer_, STDOUT_FILENO);
  }
  ~WritesOfStandardOutput() {
    restore();
    ::close(reader_);
  }
  // Puts standard output back and returns every write() made to it, one entry each.
  std::vector<std::string> writes() {
    restore();
    std::vector<std::string> all;
    std::vector<char> buffer(1 << 20);
    for (ssize_t got; (got = ::recv(reader_, buffer.data(), buffer.size(), 0)) > 0;) {
      all.emplace_back(buffer.data(), static_cast<std::size_t>(got));
    }
    return all;
  }

 private:
  void restore() {
    if (saved_ < 0) return;
    ::dup2(saved_, STDOUT_FILENO);
    ::close(saved_);
    ::close(writer_);
    saved_ = -1;
  }
  int reader_ = -1;
  int writer_ = -1;
  int saved_ = -1;
};

// A line and its end leave in one write(), so that output of other processes on the
// same terminal never lands between them.
TEST(StandardOutput, ALineAndItsEndLeaveInOneWrite) {
  WritesOfStandardOutput captured;
  StandardOutput screen;
  screen.writeLine("first line");
  screen.writeLine("");
  screen.write("x");
  screen.writeLine(std::string(70000, 'y'));
  EXPECT_THAT(captured.writes(),
              ElementsAre("first line\n", "\n", "x", std::string(70000, 'y') + "\n"));
}

// With the terminal's own output processing off, every line end goes out as "\r\n", a
// write still whole.
TEST(StandardOutput, EndsLinesWithCrLfWhenAsked) {
  WritesOfStandardOutput captured;
  StandardOutput screen;
  screen.endLinesWithCrLf();
  screen.writeLine("first line");
  screen.write("\n\nno end\x1b[1mbold\r\nkept\n");
  screen.write("none");
  EXPECT_THAT(captured.writes(),
              ElementsAre("first line\r\n", "\r\n\r\nno end\x1b[1mbold\r\r\nkept\r\n", "none"));
}

// Everything one read from the server makes the client show reaches the terminal in one
// write, with the very bytes the lines would have had one by one.
TEST(Burst, OneReadIsShownInOneWrite) {
  constexpr int kLines = 400;
  ClientFixture client;
  WritesOfStandardOutput captured;
  StandardOutput screen;
  ConsoleOutput out(screen);
  ConsoleView view(out, ConsoleMode::plain);
  std::string read;
  std::string shown;
  for (int i = 0; i < kLines; ++i) {
    const std::string text = "line " + std::to_string(i) + " %s " + std::string(i % 50, '~');
    read += message(-1, "alice", text, msgChat).serialize();
    shown += "[alice] " + text + "\n";
  }
  ASSERT_LT(read.size(), kReceiveBufferSize);
  for (const std::string& bytes : {read, message(-1, "bob", "next read", msgChat).serialize()}) {
    view.show(client.session->received(bytes, client.now).events);
  }
  EXPECT_THAT(captured.writes(), ElementsAre(shown + "Connected!\n", "[bob] next read\n"));
}

// One block goes out in one write, around the typed line drawn when it goes out; it
// starts on a row of its own, and the line is drawn after a line end.
TEST(ConsoleOutputBlock, GoesAroundTheTypedLineDrawn) {
  CapturedOutput sink;
  ConsoleOutput out(sink);
  out.writeBlock("line\nno line end");
  out.updateTypedLine({}, "<draw>", "<erase>");
  out.writeBlock("line\nno line end");
  out.writeBlock("");
  EXPECT_THAT(sink.units, ElementsAre("line\nno line end", "<erase>line\nno line end\n<draw>"));
}

TEST(ConsoleViewBatch, ALargeBatchGoesOutInBoundedWholeLines) {
  CapturedOutput sink;
  ConsoleOutput out(sink);
  ConsoleView view(out, ConsoleMode::plain);
  const std::string line(1000, 'z');
  const int lines = static_cast<int>(3 * ConsoleView::kBatchBound / (line.size() + 1)) + 7;
  const std::vector<SessionEvent> events(static_cast<std::size_t>(lines), event::Note{line});
  view.show(events);
  ASSERT_EQ(sink.units.size(), 4u);
  for (const std::string& unit : sink.units) {
    EXPECT_LE(unit.size(), ConsoleView::kBatchBound + line.size());
    EXPECT_EQ(unit.size() % (line.size() + 1), 0u);
  }
  std::string expected;
  for (int i = 0; i < lines; ++i) expected += line + "\n";
  EXPECT_EQ(sink.all(), expected);
}

TEST(ConsoleViewBatch, GivesItsMemoryBackAfterABurstOfHugeLines) {
  CapturedOutput sink;
  ConsoleOutput out(sink);
  ConsoleView view(out, ConsoleMode::plain);
  // A usual batch keeps its buffer for the next one.
  view.show(std::vector<SessionEvent>{event::Note{"a chat line"}});
  const std::size_t usual = view.batchRoom();
  EXPECT_GT(usual, 0u);
  // Lines of a shown text's largest size (1 MiB and its tail).
  const std::string huge((1 << 20) + 30, 'h');
  view.show(std::vector<SessionEvent>(5, event::Note{huge}));
  EXPECT_EQ(sink.all().size(), std::string("a chat line\n").size() + 5 * (huge.size() + 1));
  EXPECT_LE(view.batchRoom(), 2 * ConsoleView::kBatchBound);
}

}  // namespace
