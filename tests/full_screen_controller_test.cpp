// The full screen's controller with no terminal: the session's events and typed keys go in,
// and the checks are on the screen image it paints (rows, colours, the cursor). The keys are
// read on a thread of their own, as the input worker reads them.
#include "frontend/full_screen_controller.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kRows = 24;
constexpr int kColumns = 80;  // too narrow for the user list pane by default
constexpr int kStatusRow = kRows - 2;
constexpr int kInputRow = kRows - 1;
constexpr int kLowestOutputRow = kStatusRow - 1;

// Keys typed by the test. A readKey with no byte left waits for more (the reader is idle:
// every key before has been handled), or raises once the test closes the keyboard.
class ScriptedKeys final : public KeyboardInput {
 public:
  std::optional<unsigned char> readKey(std::chrono::milliseconds timeout) override {
    std::unique_lock lock(mutex_);
    if (at_ == bytes_.size() && timeout.count() >= 0) return std::nullopt;  // the gap passed
    idle_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return at_ < bytes_.size() || closed_; });
    idle_ = false;
    if (at_ == bytes_.size()) throw std::runtime_error("keyboard closed");
    return static_cast<unsigned char>(bytes_[at_++]);
  }

  void close() {
    std::lock_guard lock(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // Types the bytes and waits until the reader took them all and asks for more, or until
  // `returned` says it stopped reading.
  void type(std::string_view bytes, const bool& returned) {
    std::unique_lock lock(mutex_);
    bytes_.append(bytes);
    idle_ = false;
    changed_.notify_all();
    changed_.wait(lock, [&] { return (idle_ && at_ == bytes_.size()) || returned; });
  }

  std::mutex mutex_;
  std::condition_variable changed_;

 private:
  std::string bytes_;
  std::size_t at_ = 0;
  bool idle_ = false;
  bool closed_ = false;
};

// Keeps what the controller paints.
class RecordingSurface final : public DrawingSurface {
 public:
  void resize() override {}
  int rows() const override { return kRows; }
  int columns() const override { return kColumns; }
  void paint(const ScreenImage& image, bool, bool) override { painted.push_back(image); }
  std::vector<ScreenImage> painted;
};

// A row's text past its "HH:MM " stamp.
std::string unstamped(const std::string& row) {
  return row.size() >= 6 && row[2] == ':' && row[5] == ' ' ? row.substr(6) : "(no stamp) " + row;
}

event::Chat chatFrom(const std::string& sender, const std::string& text) {
  event::Chat chat;
  chat.sender = sender;
  chat.line = "[" + sender + "] " + text;
  return chat;
}

class FullScreenController : public ::testing::Test {
 protected:
  ~FullScreenController() override {
    keys.close();
    if (reader.joinable()) reader.join();
  }

  void show(std::vector<SessionEvent> events) { screen.show(events); }

  // Starts reading a line (answering `prompt`) on the reader thread.
  void startReading(PromptKind prompt = PromptKind::none) {
    if (reader.joinable()) reader.join();
    returned = false;
    line.reset();
    reader = std::thread([this, prompt] {
      std::optional<std::string> read;
      try {
        read = screen.readLine(prompt);
      } catch (const std::runtime_error&) {
      }
      std::lock_guard lock(keys.mutex_);
      line = std::move(read);
      returned = true;
      keys.changed_.notify_all();
    });
  }
  void type(std::string_view bytes) { keys.type(bytes, returned); }
  bool readerReturned() {
    std::lock_guard lock(keys.mutex_);
    return returned;
  }

  // The screen as the controller paints it now.
  const ScreenImage& image() {
    screen.drawFirst(surface);
    return surface.painted.back();
  }
  // The output window's rows, top to bottom, without their stamps; empty rows left out.
  std::vector<std::string> outputRows() {
    const ScreenImage& now = image();
    std::vector<std::string> rows;
    for (int r = 0; r < kStatusRow; ++r) {
      if (!now.rowText(r).empty()) rows.push_back(unstamped(now.rowText(r)));
    }
    return rows;
  }
  // The output rows drawn in reverse video (a search's mark).
  std::vector<std::string> markedRows() {
    const ScreenImage& now = image();
    std::vector<std::string> rows;
    for (int r = 0; r < kStatusRow; ++r) {
      if (now.at(r, 10).attrs & cell::kReverse) rows.push_back(unstamped(now.rowText(r)));
    }
    return rows;
  }
  ::testing::AssertionResult inputIs(const std::string& text, int cursor) {
    const ScreenImage& now = image();
    if (now.rowText(kInputRow) == text && now.cursorRow == kInputRow &&
        now.cursorColumn == cursor) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "input row \"" << now.rowText(kInputRow) << "\" cursor at " << now.cursorRow << ","
           << now.cursorColumn << "; wanted \"" << text << "\" at " << cursor;
  }
  // Sixty numbered chat lines of bob's, with carol's "the Needle" among them as lines 25
  // and 50 (of the two, only the second is in the newest 22 rows).
  void showHaystack() {
    std::vector<SessionEvent> events;
    for (int i = 0; i < 60; ++i) {
      events.push_back(i == 25 || i == 50 ? chatFrom("carol", "the Needle " + std::to_string(i))
                                          : chatFrom("bob", "line " + std::to_string(i)));
    }
    show(events);
  }

  ScriptedKeys keys;
  FullScreen screen{keys, "%H:%M"};
  RecordingSurface surface;
  std::thread reader;
  bool returned = false;  // under keys.mutex_
  std::optional<std::string> line;
};

TEST_F(FullScreenController, EventsBecomeRowsOfTheScreen) {
  event::Connection connected;
  connected.phase = LinkPhase::connected;
  connected.server = "127.0.0.1:9002";
  event::Status status;
  status.screenName = "alice";
  event::Chat mention = chatFrom("bob", "alice, look");
  mention.mention = true;
  show({connected, status, chatFrom("bob", "hello"), event::Error{"Error: not sent"}, mention});

  const ScreenImage& now = image();
  EXPECT_EQ(now.rowText(kStatusRow), " alice | 127.0.0.1:9002 connected");
  EXPECT_TRUE(now.at(kStatusRow, 40).attrs & cell::kReverse);
  EXPECT_EQ(unstamped(now.rowText(kLowestOutputRow - 2)), "[bob] hello");
  EXPECT_EQ(unstamped(now.rowText(kLowestOutputRow - 1)), "Error: not sent");
  EXPECT_EQ(now.at(kLowestOutputRow - 1, 6).color, CellColor::red);
  EXPECT_EQ(unstamped(now.rowText(kLowestOutputRow)), "[bob] alice, look");
  EXPECT_EQ(now.at(kLowestOutputRow, 12).color, CellColor::yellow);
  EXPECT_FALSE(now.at(kLowestOutputRow, 12).attrs & cell::kReverse);

  event::Connection lost;
  lost.phase = LinkPhase::lost;
  show({lost});
  EXPECT_EQ(image().rowText(kStatusRow), " alice | 127.0.0.1:9002 lost");
}

TEST_F(FullScreenController, KeysEditTheTypedLineAndEnterHandsItOut) {
  startReading();
  type(
      "hi b\x7f"
      "bob\x1b[D\x1b[D");
  EXPECT_TRUE(inputIs("hi bob", 4));
  type("\x1b[H");  // Home moves in the typed line
  EXPECT_TRUE(inputIs("hi bob", 0));
  type("\r");
  reader.join();
  EXPECT_EQ(line, "hi bob");
  EXPECT_TRUE(inputIs("", 0));
  EXPECT_EQ(unstamped(image().rowText(kLowestOutputRow)), "hi bob");

  startReading(PromptKind::gamePassword);
  type("secret");
  EXPECT_TRUE(inputIs("password: ******", 16));
}

TEST_F(FullScreenController, CtrlRFindsOlderLinesMarksThemAndEscReturns) {
  showHaystack();
  startReading();
  type("draft");
  type("\x12");
  EXPECT_TRUE(inputIs("search:", 8));

  type("NEEDLE");
  EXPECT_TRUE(inputIs("search: NEEDLE", 14));
  EXPECT_EQ(markedRows(), std::vector<std::string>{"[carol] the Needle 50"});
  EXPECT_EQ(outputRows().back(), "[bob] line 59");  // in view already: no scroll

  type("\x12");  // further back: out of view, so the window goes to it
  EXPECT_EQ(markedRows(), std::vector<std::string>{"[carol] the Needle 25"});
  EXPECT_EQ(outputRows().back(), "[carol] the Needle 25");
  EXPECT_NE(image().rowText(kStatusRow).find("scrolled back"), std::string::npos);

  type("\x12");  // nothing older: said, and the view stays
  EXPECT_TRUE(inputIs("search (no match): NEEDLE", 25));
  EXPECT_EQ(markedRows(), std::vector<std::string>{"[carol] the Needle 25"});
  EXPECT_EQ(outputRows().back(), "[carol] the Needle 25");

  type("\x1b");  // back to the newest line and to the typed line
  EXPECT_TRUE(inputIs("draft", 5));
  EXPECT_TRUE(markedRows().empty());
  EXPECT_EQ(outputRows().back(), "[bob] line 59");
  type("\r");
  reader.join();
  EXPECT_EQ(line, "draft");
}

TEST_F(FullScreenController, EnterLeavesTheSearchWhereItFoundTheLine) {
  showHaystack();
  startReading();
  type(
      "x\x12"
      "needle\x12");
  ASSERT_EQ(outputRows().back(), "[carol] the Needle 25");
  type("\r");
  EXPECT_TRUE(inputIs("x", 1));
  EXPECT_TRUE(markedRows().empty());
  EXPECT_EQ(outputRows().back(), "[carol] the Needle 25");
  EXPECT_FALSE(readerReturned());  // that Enter was the search's, not the line's

  // A search text nothing holds: said at once, the view stays.
  type("\x12zzz");
  EXPECT_TRUE(inputIs("search (no match): zzz", 22));
  EXPECT_EQ(outputRows().back(), "[carol] the Needle 25");
  type("\x7f\x7f\x7f");
  EXPECT_TRUE(inputIs("search:", 8));
}

TEST_F(FullScreenController, CtrlHomeGoesToTheOldestLineAndCtrlEndToTheNewest) {
  showHaystack();
  startReading();
  type("ab\x1b[1;5H");
  EXPECT_EQ(outputRows().front(), "[bob] line 0");
  EXPECT_TRUE(inputIs("ab", 2));  // the typed line's cursor stays
  type("\x1b[1;5F");
  EXPECT_EQ(outputRows().back(), "[bob] line 59");
  type("\x1b[7^");  // rxvt's Ctrl+Home
  EXPECT_EQ(outputRows().front(), "[bob] line 0");
}

}  // namespace
