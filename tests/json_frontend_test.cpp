/*
 * Checks the JSON front end by running session events through a JsonView that writes via a
 * JsonOutput into a capturing sink, then comparing the output, split into lines, with the expected
 * one-object-per-line JSON. It also checks the string escaper against nlohmann::json applied to
 * repaired text, how answers echo request ids, the hello line and the time format. Some tests
 * reuse one view across calls because the view keeps state between feeds, such as the previous
 * user list and the login state.
 */
#include "frontend/json_frontend.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "core/screen_text.h"

namespace {

using Lines = std::vector<std::string>;

// Sink that keeps each write separately in writes, so a test can count writes, and all bytes
// joined in all, which lines() splits.
class Captured final : public TextOutput {
 public:
  void write(std::string_view bytes) override {
    writes.emplace_back(bytes);
    all += bytes;
  }
  // Splits all at each '\n' and drops the newline, so a trailing newline gives no empty last entry
  // and a feed of three events gives exactly three entries.
  Lines lines() const {
    Lines out;
    std::size_t at = 0;
    while (at < all.size()) {
      const std::size_t end = all.find('\n', at);
      out.push_back(all.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  std::vector<std::string> writes;
  std::string all;
};

struct ViewFixture {
  Captured sink;
  JsonOutput out{sink};
  // The directory given here is joined with a received file's name to form the path field, as the
  // file cases show.
  JsonView view{out, "/home/u"};
  // Clears only all, not writes, so the returned lines are just this call's output while the
  // view's own state carries over from earlier calls.
  Lines show(const std::vector<SessionEvent>& events) {
    sink.all.clear();
    view.show(events);
    return sink.lines();
  }
};

// Sender and line are built from the arguments before they are moved into from and text, so the
// order of these assignments matters.
event::Chat chat(std::string from, std::string text, bool own = false, bool mention = false) {
  event::Chat c;
  c.sender = from;
  c.line = "[" + from + "] " + text;
  c.own = own;
  c.mention = mention;
  c.from = std::move(from);
  c.text = std::move(text);
  c.receivedMs = 1'797'156'245'123;  // 2026-12-13 10:04:05.123 UTC
  return c;
}

// A fresh fixture per case keeps join and login tracking out of the results. The cases show that
// an empty connection server and an empty server clue are left out, that a note is trimmed of
// surrounding line breaks, and that the reconnect "in" comes from the last constructor argument
// while "try" comes from the one before it.
TEST(JsonView, EachEventIsOneObjectOnOneLine) {
  const struct {
    SessionEvent shown;
    std::string line;
  } cases[] = {
      {chat("bob", "hi"),
       R"({"event":"chat","from":"bob","text":"hi","time":"2026-12-13T10:04:05Z","own":false,"mention":false})"},
      {chat("bob", "a\x1b[2J\r\n\tb\xc2\x9b", true, true),
       R"({"event":"chat","from":"bob","text":"a\u001b[2J\r\n\tb)"
       "\xc2\x9b"
       R"(","time":"2026-12-13T10:04:05Z","own":true,"mention":true})"},
      {event::Note{"\r\nWelcome, bob\r\n"}, R"({"event":"note","text":"Welcome, bob"})"},
      {event::Error{"Connection lost"}, R"({"event":"error","error":"Connection lost"})"},
      {event::ServerText{"shown", "said \"so\"", ""}, R"({"event":"server","text":"said \"so\""})"},
      {event::ServerText{"in", "in", "LOGGED_IN"},
       R"({"event":"server","text":"in","clue":"LOGGED_IN"})"},
      {event::Hint{"@connect"}, R"({"event":"hint","text":"@connect"})"},
      {event::UserList{{"amy", "bob"}}, R"({"event":"users","names":["amy","bob"]})"},
      {event::Resources{{"1", "2", "3", "4", "5", "6"}},
       R"({"event":"resources","influence":"1","food":"2","minerals":"3","energy":"4","researchPoints":"5","power":"6"})"},
      {event::Connection{LinkPhase::connecting, "[::1]:9002"},
       R"({"event":"connection","state":"connecting","server":"[::1]:9002"})"},
      {event::Connection{LinkPhase::connected, ""},
       R"({"event":"connection","state":"connected"})"},
      {event::Connection{LinkPhase::lost, ""}, R"({"event":"connection","state":"lost"})"},
      {event::Connection{LinkPhase::reconnecting, "h:9002", 123'456, 3, 8},
       R"({"event":"connection","state":"reconnecting","server":"h:9002","in":8,"try":3})"},
      {event::Connection{LinkPhase::reconnecting, "h:9002", 0, 1, 0},
       R"({"event":"connection","state":"reconnecting","server":"h:9002","in":0,"try":1})"},
      {event::Connection{LinkPhase::notConnected, ""},
       R"({"event":"connection","state":"disconnected"})"},
      {event::Prompt{PromptKind::gamePassword, true, false},
       R"({"event":"prompt","kind":"gamePassword","asked":true})"},
      {event::Prompt{PromptKind::fileName, false, true},
       R"({"event":"prompt","kind":"fileName","asked":false})"},
      {event::DownloadProgress{"map.txt", 10, 40},
       R"({"event":"progress","name":"map.txt","received":10,"total":40})"},
      {event::FileReceived{"map.txt", true},
       R"({"event":"file","name":"map.txt","path":"/home/u/map.txt","saved":true})"},
      {event::FileReceived{"x", false},
       R"({"event":"file","name":"x","path":"/home/u/x","saved":false})"},
      {event::Status{"bob", false, "", true},
       R"({"event":"status","screenName":"bob","gameLoggedIn":false,"gameUser":"","debug":true})"},
      {event::Quit{1}, R"({"event":"quit","status":1})"},
  };
  for (const auto& c : cases) {
    ViewFixture f;
    EXPECT_EQ(f.show({c.shown}), Lines{c.line});
  }
}

// The escaper must match the library's dump of repairedUtf8(text) byte for byte, over hand-picked
// broken sequences, an embedded NUL, every single byte placed between two letters, and 500 random
// runs.
TEST(JsonString, WritesWhatTheLibraryWritesForTheRepairedText) {
  std::vector<std::string> texts = {"",
                                    "plain",
                                    "\xc3\xa9\xf0\x9f\x98\x80",
                                    "\xe2\x80"
                                    "A",
                                    "\xed\xa0\x80",
                                    "\xf0\x9f\x98",
                                    std::string("a\0b", 3)};
  for (int byte = 0; byte < 256; ++byte) texts.push_back("x" + std::string(1, char(byte)) + "y");
  // Random runs of the bytes where escaping and decoding slip.
  std::mt19937 random(7);
  const char pieces[] = {'"',    '\\',   '\n',   '\x1f', '\x7f', 'a',
                         '\xc2', '\x80', '\xe2', '\xbf', '\xf4'};
  // The fixed seed 7 makes the random strings the same on every run, so a failure can be replayed.
  for (int n = 0; n < 500; ++n) {
    std::string text;
    for (int i = 0; i < 12; ++i) text += pieces[random() % sizeof pieces];
    texts.push_back(text);
  }
  for (const std::string& text : texts) {
    // Starting from "{" checks that appendJsonString appends to the existing string rather than
    // replacing it.
    std::string written = "{";
    appendJsonString(written, text);
    EXPECT_EQ(written, "{" + nlohmann::json(repairedUtf8(text)).dump())
        << testing::PrintToString(text);
  }
}

// Several events in one show must reach the sink in a single write, each as one whole
// newline-terminated line.
TEST(JsonView, AFeedIsOneWriteOfWholeLines) {
  ViewFixture f;
  f.view.show(std::vector<SessionEvent>{event::Note{"a"}, event::Error{"b"}, chat("c", "d")});
  ASSERT_EQ(f.sink.writes.size(), 1u);
  EXPECT_EQ(f.sink.lines().size(), 3u);
  EXPECT_TRUE(f.sink.all.ends_with("\n"));
}

// The first list only sets the baseline. Then carl and dee are new, so they join in list order.
// Next, eve joins, and amy and carl, gone since the previous list, leave in that list's order,
// with joins written before leaves.
TEST(JsonView, JoinsAndLeavesCountFromTheFirstListOfAConnection) {
  ViewFixture f;
  const auto list = [](Lines names) { return SessionEvent{event::UserList{std::move(names)}}; };
  f.show({list({"bot", "amy"})});
  EXPECT_EQ(f.show({list({"bot", "amy", "carl", "dee"})}),
            (Lines{R"({"event":"users","names":["bot","amy","carl","dee"]})",
                   R"({"event":"joined","name":"carl"})", R"({"event":"joined","name":"dee"})"}));
  EXPECT_EQ(f.show({list({"bot", "dee", "eve"})}),
            (Lines{R"({"event":"users","names":["bot","dee","eve"]})",
                   R"({"event":"joined","name":"eve"})", R"({"event":"left","name":"amy"})",
                   R"({"event":"left","name":"carl"})"}));
  // A new connection's first list is everybody already there: no joins.
  f.show({event::Connection{LinkPhase::lost, ""}, event::Connection{LinkPhase::connected, ""}});
  // After lost and then connected, the next list is a baseline again, so zed gets no joined line.
  EXPECT_EQ(f.show({list({"bot", "zed"})}), Lines{R"({"event":"users","names":["bot","zed"]})"});
}

// Server text shaped as ranked lines of the form "N. name label score" also gives a top5 event,
// with each line split into rank, name, score and label. Text without that shape gives only the
// server line.
TEST(JsonView, TopFiveAndLoginAreReadWhereTheShapeIsKnown) {
  ViewFixture f;
  const std::string top = "1. carol power 900\r\n2. bob power 850";
  EXPECT_EQ(
      f.show({event::ServerText{top, top, ""}}),
      (Lines{
          R"({"event":"server","text":"1. carol power 900\r\n2. bob power 850"})",
          R"({"event":"top5","entries":[{"rank":1,"name":"carol","score":900,"label":"power"},{"rank":2,"name":"bob","score":850,"label":"power"}]})"}));
  EXPECT_EQ(f.show({event::ServerText{"Top: none", "Top: none", ""}}).size(), 1u);
  // A login event follows the status only when gameLoggedIn turns true: the first true gives two
  // lines, a repeated true or a false gives one, and true after false gives two again.
  const auto status = [](bool in) { return SessionEvent{event::Status{"bob", in, "demo", false}}; };
  EXPECT_EQ(f.show({status(true)}).back(), R"({"event":"login","ok":true,"user":"demo"})");
  EXPECT_EQ(f.show({status(true)}).size(), 1u);
  EXPECT_EQ(f.show({status(false)}).size(), 1u);
  EXPECT_EQ(f.show({status(true)}).size(), 2u);
}

// The id is held as the raw JSON text it arrived as and is written back unchanged, so "7" becomes
// the number 7 and a quoted string stays a string. With no id the field is left out, and an
// invalid byte in an error becomes the replacement character.
TEST(JsonOutput, AnswersEchoTheIdAsItCame) {
  Captured sink;
  JsonOutput out(sink);
  out.done(std::string("7"));
  out.done(std::nullopt);
  out.error(std::string(R"("a\"b")"), "no question is pending");
  out.error(std::nullopt, "line 3: bad \xff");
  EXPECT_EQ(sink.lines(),
            (Lines{R"({"event":"done","id":7})", R"({"event":"done"})",
                   R"({"event":"error","id":"a\"b","error":"no question is pending"})",
                   "{\"event\":\"error\",\"error\":\"line 3: bad \xef\xbf\xbd\"}"}));
}

// isoUtcTime takes milliseconds and moves the fraction toward the earlier second: -1 gives the
// last second before the epoch, and a value ending in 999 ms is not rounded up.
TEST(JsonOutput, HelloAndTimes) {
  EXPECT_TRUE(jsonHello().starts_with(R"({"event":"hello","version":1,)"));
  EXPECT_TRUE(jsonHello().ends_with("}\n"));
  EXPECT_EQ(isoUtcTime(0), "1970-01-01T00:00:00Z");
  EXPECT_EQ(isoUtcTime(-1), "1969-12-31T23:59:59Z");
  EXPECT_EQ(isoUtcTime(1'797'156'245'999), "2026-12-13T10:04:05Z");
}

}  // namespace
