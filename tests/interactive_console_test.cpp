// The interactive console's typed line on an emulated terminal: keys go in through a
// scripted keyboard, everything written goes to a terminal emulator, and the checks look
// at the screen rows and the cursor, as a person would.
#include "frontend/interactive_console.h"

#include <gtest/gtest.h>

#include <deque>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "frontend/console_mode.h"
#include "vterm_screen.h"

namespace {

// Key bytes, and things that happen while the user has stopped typing. A step of
// `Meanwhile` runs when the reader waits for keys without a time limit, that is once it
// has drawn everything; a step returning true ends that wait as a resize does.
using Meanwhile = std::function<bool()>;
class ScriptedKeyboard : public KeyboardInput {
 public:
  void keys(std::string_view bytes) {
    for (char c : bytes) steps_.emplace_back(static_cast<unsigned char>(c));
  }
  void then(Meanwhile step) { steps_.emplace_back(std::move(step)); }

  std::optional<unsigned char> readKey(std::chrono::milliseconds timeout) override {
    for (;;) {
      if (steps_.empty()) throw std::runtime_error("keys exhausted");
      if (auto* byte = std::get_if<unsigned char>(&steps_.front())) {
        const unsigned char key = *byte;
        steps_.pop_front();
        return key;
      }
      if (timeout.count() >= 0) return std::nullopt;
      Meanwhile step = std::get<Meanwhile>(std::move(steps_.front()));
      steps_.pop_front();
      if (step()) {
        resized_ = true;
        return std::nullopt;
      }
    }
  }
  bool resized() override { return std::exchange(resized_, false); }

 private:
  std::deque<std::variant<unsigned char, Meanwhile>> steps_;
  bool resized_ = false;
};

class TypedLine : public ::testing::Test {
 protected:
  // The screen from row 0 to the cursor's row, for failure messages.
  std::string screenText() const { return "\n" + screen.text(); }
  int cursorRow() const { return screen.cursorRow(); }
  std::string cursorLine() const { return screen.row(screen.cursorRow()); }

  int columns = 40;
  VtermScreen screen{10, 40};
  VtermOutput sink{screen};
  ConsoleOutput out{sink};
  std::vector<std::string> names{"alice", "albert", "bob"};
  ScriptedKeyboard keys;
  InteractiveReader reader{keys, out, [this] { return names; }, [this] { return columns; }};
};

TEST_F(TypedLine, OutputArrivingAtEveryCursorPositionLeavesTheLineWhole) {
  // Wide, combining and plain characters: the cursor column differs from the byte count.
  const std::string typed = "hi \xe6\x97\xa5\xe6\x9c\xac e\xcc\x81 ok";
  const int cellsBefore[] = {0, 1, 2, 3, 5, 7, 8, 9, 10, 11, 12};
  keys.keys(typed + "\x01");
  for (int moves = 0; moves <= 10; ++moves) {
    keys.then([&, moves] {
      // Output from the other worker, as whole units: a line, and text without an end.
      out.writeLine("[bob] message " + std::to_string(moves));
      out.write("Hint: try again");
      const int row = cursorRow();
      EXPECT_EQ(screen.row(row - 2), "[bob] message " + std::to_string(moves)) << screenText();
      EXPECT_EQ(screen.row(row - 1), "Hint: try again") << screenText();
      EXPECT_EQ(cursorLine(), typed) << screenText();
      EXPECT_EQ(screen.cursorColumn(), cellsBefore[moves]) << "after " << moves << " moves";
      return false;
    });
    keys.keys("\x1b[C");
  }
  keys.keys("!\r");
  EXPECT_EQ(reader.readLine(Echo::plain), typed + "!");
  EXPECT_EQ(screen.row(cursorRow() - 1), typed + "!");
  EXPECT_EQ(screen.cursorColumn(), 0);
}

TEST_F(TypedLine, EnterLeavesTheLineAndOutputStartsBelowIt) {
  keys.keys(
      "@inf\x7f"
      "fo\r");
  EXPECT_EQ(reader.readLine(Echo::plain), "@info");
  out.writeLine("Querying Server");
  keys.then([&] {
    out.writeLine("Server: local");
    return false;
  });
  keys.keys("x\r");
  EXPECT_EQ(reader.readLine(Echo::plain), "x");
  EXPECT_EQ(screen.row(0), "@info");
  EXPECT_EQ(screen.row(1), "Querying Server");
  EXPECT_EQ(screen.row(2), "Server: local");
  EXPECT_EQ(screen.row(3), "x");
  EXPECT_EQ(cursorRow(), 4);
  EXPECT_EQ(screen.row(4), "");
}

TEST_F(TypedLine, WithNothingTypedOutputGoesOutAsInThePlainConsole) {
  keys.then([&] {
    const std::size_t before = sink.written().size();
    out.writeLine("[bob] hi");
    out.write("\nHint: try @connect\n");
    EXPECT_EQ(sink.written().substr(before), "[bob] hi\n\nHint: try @connect\n");
    return false;
  });
  keys.keys("\r");
  EXPECT_EQ(reader.readLine(Echo::plain), "");
}

// A burst of the network worker takes the typed line off once and draws it once after
// the whole of it, in one write, not around every line of it.
TEST_F(TypedLine, ABatchTakesTheTypedLineOffAndDrawsItOnceAroundAllItsLines) {
  constexpr int kLines = 6;
  const std::string typed = "half typed";
  keys.keys(typed + "\x1b[D\x1b[D");
  keys.then([&] {
    const int writesBefore = sink.writes();
    const std::size_t before = sink.written().size();
    // As the network worker shows the messages of one read.
    std::thread([&] {
      std::vector<SessionEvent> events;
      for (int i = 0; i < kLines; ++i) {
        const std::string line = "[bob] line " + std::to_string(i);
        events.emplace_back(event::Chat{"bob", line, false, false});
      }
      ConsoleView view(out, ConsoleMode::interactive);
      view.show(events);
    }).join();
    EXPECT_EQ(sink.writes(), writesBefore + 1);
    const std::string batch = sink.written().substr(before);
    EXPECT_EQ(batch.find(typed), batch.rfind(typed)) << "drawn more than once: " << batch;
    EXPECT_EQ(batch.find("\r\x1b[K"), batch.rfind("\r\x1b[K")) << "erased more than once";
    for (int i = 0; i < kLines; ++i) {
      EXPECT_EQ(screen.row(cursorRow() - kLines + i), "[bob] line " + std::to_string(i))
          << screenText();
    }
    EXPECT_EQ(cursorLine(), typed) << screenText();
    EXPECT_EQ(screen.cursorColumn(), static_cast<int>(typed.size()) - 2);
    return false;
  });
  keys.keys("!\r");
  EXPECT_EQ(reader.readLine(Echo::plain), "half typ!ed");
}

TEST_F(TypedLine, ALongLineScrollsSidewaysInItsOneRow) {
  std::string typed;
  for (int i = 0; i < 10; ++i) typed += "word" + std::to_string(i) + " ";
  keys.keys(typed);
  keys.then([&] {
    EXPECT_EQ(cursorRow(), 0);
    EXPECT_EQ(screen.row(1), "") << screenText();
    EXPECT_EQ(cursorLine(), typed.substr(typed.size() - 38)) << screenText();
    EXPECT_EQ(screen.cursorColumn(), 38);
    return false;
  });
  keys.keys("\x01");
  keys.then([&] {
    EXPECT_EQ(cursorLine(), typed.substr(0, 39));
    EXPECT_EQ(screen.cursorColumn(), 0);
    out.writeLine("[bob] meanwhile");
    EXPECT_EQ(screen.row(0), "[bob] meanwhile") << screenText();
    EXPECT_EQ(screen.row(1), typed.substr(0, 39)) << screenText();
    EXPECT_EQ(screen.row(2), "") << screenText();
    return false;
  });
  // The window follows the width when the terminal changes size.
  keys.keys("\x05");
  keys.then([&] {
    columns = 20;
    screen.resize(10, 20);
    return true;
  });
  keys.then([&] {
    EXPECT_EQ(cursorLine(), typed.substr(typed.size() - 18)) << screenText();
    EXPECT_EQ(screen.cursorColumn(), 18);
    return false;
  });
  keys.keys("\r");
  EXPECT_EQ(reader.readLine(Echo::plain), typed);
}

// After a narrowing the reader asks where the cursor went. A terminal that rewraps its rows
// put the start of the old line on a row above, which must go; one that cuts its rows did
// not, and the row above is output that must stay. Narrowed to exactly the cursor's column,
// the cursor of a rewrapping terminal is on the row below the line's start too.
TEST_F(TypedLine, ANarrowingClearsWhatARewrappingTerminalLeftAboveAndNothingElse) {
  struct Case {
    std::string typed;
    std::string rewrappedReport;  // where a rewrapping terminal put the cursor
  };
  const Case cases[] = {
      {"abcdefghijklmnopqrstuvwxyz012345678", "\x1b[3;16R"},  // 35 characters
      {"abcdefghijklmnopqrst", "\x1b[3;1R"},                  // 20, the new width
  };
  for (const Case& c : cases)
    for (const bool rewraps : {true, false}) {
      const std::string& typed = c.typed;
      SCOPED_TRACE((rewraps ? "rewrapping terminal, " : "cutting terminal, ") + typed);
      VtermScreen small(10, 40);
      VtermOutput smallSink(small);
      ConsoleOutput smallOut(smallSink);
      ScriptedKeyboard smallKeys;
      int width = 40;
      InteractiveReader narrowed(
          smallKeys, smallOut, [] { return std::vector<std::string>(); }, [&] { return width; });
      smallOut.writeLine("[bob] hi");
      smallKeys.keys(typed);
      smallKeys.then([&] {
        width = 20;
        small.resize(10, 20);
        if (rewraps) small.feed("\r" + typed.substr(0, 20) + "\r\n" + typed.substr(20));
        return true;
      });
      smallKeys.keys(rewraps ? c.rewrappedReport : "\x1b[2;20R");
      smallKeys.then([&] {
        EXPECT_EQ(small.row(0), "[bob] hi") << small.text();
        EXPECT_EQ(small.row(1), typed.substr(typed.size() - 18)) << small.text();
        EXPECT_EQ(small.row(2), "") << small.text();
        EXPECT_EQ(small.cursorRow(), 1);
        EXPECT_EQ(small.cursorColumn(), 18);
        return false;
      });
      smallKeys.keys("\r");
      EXPECT_EQ(narrowed.readLine(Echo::plain), typed);
      EXPECT_NE(smallSink.written().find("\x1b[6n"), std::string::npos);
    }
}

TEST_F(TypedLine, APasswordIsOnlyEverDrawnAsStars) {
  keys.keys("s3cr\xc3\xa9t");
  keys.then([&] {
    out.writeLine("[bob] are you logging in?");
    EXPECT_EQ(cursorLine(), "******");
    return false;
  });
  keys.keys("\t\x1b[A\r");
  EXPECT_EQ(reader.readLine(Echo::masked), "s3cr\xc3\xa9t");
  EXPECT_EQ(screen.row(cursorRow() - 1), "******");
  EXPECT_EQ(sink.written().find("s3cr"), std::string::npos);
  EXPECT_TRUE(reader.editor().history().empty());
  // The next plain line walks a history without it.
  keys.keys("one\r\x1b[A\x1b[A\r");
  EXPECT_EQ(reader.readLine(Echo::plain), "one");
  EXPECT_EQ(reader.readLine(Echo::plain), "one");
}

TEST_F(TypedLine, ASecondTabListsTheNamesOnARowOfTheirOwn) {
  keys.keys("hi al\t");
  keys.then([&] {
    EXPECT_EQ(screen.bells(), 1);
    return false;
  });
  keys.keys("\t");
  keys.then([&] {
    EXPECT_EQ(screen.row(cursorRow() - 1), "albert  alice") << screenText();
    EXPECT_EQ(cursorLine(), "hi al");
    EXPECT_EQ(screen.cursorColumn(), 5);
    return false;
  });
  keys.keys("i\t\r");
  EXPECT_EQ(reader.readLine(Echo::plain), "hi alice ");
}

TEST_F(TypedLine, CtrlLClearsTheScreenAndDrawsTheLineAtTheTop) {
  out.writeLine("old output");
  keys.keys("abc\x1b[D\x0c");
  keys.then([&] {
    EXPECT_EQ(screen.text(), "abc" + std::string(9, '\n'));
    EXPECT_EQ(cursorRow(), 0);
    EXPECT_EQ(screen.cursorColumn(), 2);
    return false;
  });
  keys.keys(
      "\x03"
      "x\r");
  EXPECT_EQ(reader.readLine(Echo::plain), "x");
}

TEST_F(TypedLine, APasteOfSeveralLinesIsSentWholeOnceTheUserSaysSo) {
  keys.keys("\x1b[200~first line\r\nsecond \xe6\x97\xa5\x1b[201~");
  keys.then([&] {
    EXPECT_EQ(screen.row(0), "Paste 2 lines? Enter sends, Esc cancels");
    return false;
  });
  keys.keys("\r typed\r");
  EXPECT_EQ(reader.readLine(Echo::plain), "first line");
  EXPECT_EQ(reader.readLine(Echo::plain), "second \xe6\x97\xa5");
  EXPECT_EQ(reader.readLine(Echo::plain), " typed");
  EXPECT_EQ(screen.row(0), "first line");
  EXPECT_EQ(screen.row(1), "second \xe6\x97\xa5");
  EXPECT_EQ(screen.row(2), " typed");
}

TEST(ConsoleModeChoice, PlainWhereTheTerminalCannotMoveTheCursor) {
  struct Case {
    bool plainFlag;
    const char* term;
    bool outputIsTerminal;
    ConsoleMode mode;
  };
  const Case cases[] = {
      {false, "xterm-256color", true, ConsoleMode::interactive},
      {false, "screen", true, ConsoleMode::interactive},
      {true, "xterm-256color", true, ConsoleMode::plain},
      {false, "dumb", true, ConsoleMode::plain},
      {false, "", true, ConsoleMode::plain},
      {false, nullptr, true, ConsoleMode::plain},
      {false, "xterm-256color", false, ConsoleMode::plain},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(chooseConsoleMode(c.plainFlag, c.term, c.outputIsTerminal), c.mode)
        << c.plainFlag << " " << (c.term ? c.term : "(unset)") << " " << c.outputIsTerminal;
  }
}

// At a prompt that can be cancelled, Esc and Ctrl+C give up the answer: the reader says
// so and takes what was typed off its row. Elsewhere Esc does nothing and Ctrl+C throws
// the line away as ever.
TEST_F(TypedLine, EscOrCtrlCAtAPromptCancelItAndTakeTheAnswerOff) {
  for (const std::string cancel : {"\x1b", "\x03"}) {
    keys.keys("secret" + cancel);
    keys.then([] { return false; });  // a pause: a lone Escape is a key of its own
    EXPECT_EQ(reader.readLine(Echo::masked, true), std::nullopt) << screenText();
    EXPECT_EQ(cursorLine(), "") << screenText();
    EXPECT_EQ(screen.text().find('*'), std::string::npos) << screenText();
  }
  keys.keys("kept\x1b");
  keys.then([] { return false; });
  keys.keys(
      "\x03"
      "again\r");
  EXPECT_EQ(reader.readLine(Echo::plain, false), "again");
}

TEST_F(TypedLine, AChatLineThatNamesTheUserRingsTheBellAndIsBold) {
  ConsoleView view(out, ConsoleMode::interactive);
  keys.keys("typing");
  keys.then([&] {
    // Each its own show(), as from reads of their own.
    for (const SessionEvent& shown :
         std::vector<SessionEvent>{event::Chat{"bob", "[bob] hi ALICE!", false, true},
                                   event::Chat{"bob", "[bob] hi malice", false, false},
                                   event::Chat{"alice", "[alice] alice here", true, false},
                                   event::ServerText{"alice logged on"}}) {
      view.show({&shown, 1});
    }
    const int row = cursorRow();
    EXPECT_EQ(screen.row(row - 4), "[bob] hi ALICE!") << screenText();
    EXPECT_TRUE(screen.look(row - 4, 9).bold);
    for (int r = row - 3; r <= row; ++r) EXPECT_FALSE(screen.look(r, 1).bold) << screen.row(r);
    EXPECT_EQ(screen.bells(), 1);
    EXPECT_EQ(cursorLine(), "typing") << screenText();
    return false;
  });
  keys.keys("\r");
  reader.readLine(Echo::plain);

  // The plain console shows the line as it came.
  VtermScreen plainScreen{10, 40};
  VtermOutput plainSink{plainScreen};
  ConsoleOutput plainOut{plainSink};
  ConsoleView plain(plainOut, ConsoleMode::plain);
  const SessionEvent mention = event::Chat{"bob", "[bob] hi alice", false, true};
  plain.show({&mention, 1});
  EXPECT_EQ(plainSink.written(), "[bob] hi alice\n");
}

}  // namespace
