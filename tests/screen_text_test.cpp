#include "core/screen_text.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "utf8_check.h"

namespace {

using namespace std::string_literals;

struct Case {
  std::string in;
  std::string out;
};

void expectRendered(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    EXPECT_EQ(screenSafe(c.in), c.out) << ::testing::PrintToString(c.in);
  }
}

TEST(ScreenSafe, ControlBytesAreShownInCaretForm) {
  expectRendered({
      {"plain text 100%", "plain text 100%"},
      {"\x1b[31mred", "^[[31mred"},
      {"bell\a del\x7f nul\0!"s, "bell^G del^? nul^@!"},
      {"tab\tand\nline", "tab\tand\nline"},
      {"crlf\r\nkept", "crlf\r\nkept"},
      {"lone\rcr", "lone^Mcr"},
      {"end\r", "end^M"},
      {"\x1f", "^_"},
  });
}

TEST(ScreenSafe, TerminalAndBidiControlsAreShownAsCodePoints) {
  expectRendered({
      // CSI as C1: "clear screen" on a terminal that honours 8-bit controls.
      {"\xc2\x9b"
       "2J",
       "<U+009B>2J"},
      // OSC ... ST: a new window title.
      {"\xc2\x9d"
       "0;title\xc2\x9c",
       "<U+009D>0;title<U+009C>"},
      {"\xc2\x80\xc2\x85\xc2\x9f", "<U+0080><U+0085><U+009F>"},
      {"\xc2\xa0\xc2\x7f", "\xc2\xa0\xef\xbf\xbd^?"},  // U+00A0 is text; C2 before DEL is cut
      // Line and paragraph separators, embeddings, overrides, isolates.
      {"a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a<U+2028>b<U+2029>"},
      {"\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad\xe2\x80\xae"
       "evil",
       "<U+202A><U+202B><U+202C><U+202D><U+202E>evil"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "<U+2066><U+2067><U+2068><U+2069>"},
      // Their neighbours are ordinary text.
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa",
       "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa"},
      {"caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf",
       "caf\xc3\xa9 \xe4\xb8\xad \xf0\x9f\x98\x80 \xf4\x8f\xbf\xbf"},
  });
}

TEST(ScreenSafe, EachIllFormedSequenceBecomesOneReplacementCharacter) {
  const std::string r = "\xef\xbf\xbd";
  expectRendered({
      {"\x9b"
       "2J",
       r + "2J"},                           // raw CSI of 8-bit terminals
      {"\x80\xbf", r + r},                  // stray continuation bytes
      {"\xc0\xaf\xc1\xbf", r + r + r + r},  // overlong forms
      {"\xe0\x80\xaf", r + r + r},          // overlong three-byte form
      {"\xed\xa0\x80", r + r + r},          // a surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\xf5\xff\xfe", r + r + r},          // bytes no character starts with
      {"\xe2\x80"
       "A",
       r + "A"},                   // a cut sequence is one piece
      {"\xf0\x9f\x98", r},         // cut by the end of the text
      {"\xe2\x80\x1b", r + "^["},  // cut by a control byte
      {"\xc3\xa9\xe2\x80\xae\xc3", "\xc3\xa9<U+202E>" + r},
  });
}

// Text escaped by other means keeps its controls; only what is not UTF-8 is replaced, piece
// by piece as on the screen.
TEST(RepairedUtf8, ReplacesIllFormedPiecesAndKeepsEverythingElse) {
  const std::string r = "\xef\xbf\xbd";
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain \x1b[2J\t\r\n\x7f", "plain \x1b[2J\t\r\n\x7f"},
      {"\xc3\xa9\xe2\x80\xae\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x80\xae\xf0\x9f\x98\x80"},
      {"\x80\xbf", r + r},
      {"\xc0\xaf", r + r},
      {"\xed\xa0\x80", r + r + r},
      {"\xe2\x80"
       "A",
       r + "A"},
      {"\xf0\x9f\x98", r},
      {"\xe2\x80\x1b", r + "\x1b"},
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) EXPECT_EQ(repairedUtf8(c.in), c.out);
}

TEST(ScreenSafe, WhatLeavesIsAlwaysValidUtf8WithoutControls) {
  // Random bytes, weighted towards the lead and continuation bytes where decoders slip.
  std::mt19937 random(14);
  const std::string pieces[] = {"\xc2", "\xe2", "\x80", "\xed", "\xf0", "\xf4", "\x9b", "\xbf",
                                "\xa0", "\x8f", "\xae", "\xa9", "\n",   "\r",   "\x1b", "a"};
  for (int round = 0; round < 20000; ++round) {
    std::string in;
    const int length = static_cast<int>(random() % 12);
    for (int i = 0; i < length; ++i) {
      in += random() % 3 == 0 ? std::string(1, static_cast<char>(random() % 256))
                              : pieces[random() % std::size(pieces)];
    }
    const std::string out = screenSafe(in);
    ASSERT_EQ(utf8check::firstControl(out), "") << ::testing::PrintToString(in);
    // Valid text without controls passes unchanged.
    if (utf8check::firstControl(in).empty()) {
      ASSERT_EQ(out, in) << ::testing::PrintToString(in);
    }
  }
}

TEST(ScreenSafe, AppendingKeepsWhatWasThereAndCanIndentContinuationLines) {
  std::string line = "[";
  appendScreenSafe(line, "a\x1b");
  line += "] ";
  appendScreenSafe(line, "plain");
  EXPECT_EQ(line, "[a^[] plain");

  std::string chat;
  appendScreenSafe(chat, "hi\n[alice] x\r\nLogin successful\n", "  ");
  EXPECT_EQ(chat, "hi\n  [alice] x\r\n  Login successful\n  ");
}

// A name stays on its line: what a text keeps as a break is escaped in a name as well.
TEST(ScreenSafe, NamesShowLineBreaksAndTabsEscaped) {
  const Case kCases[] = {
      {"bob", "bob"},
      {"eve\n[server] hi", "eve^J[server] hi"},
      {"a\r\nb", "a^M^Jb"},
      {"a\tb", "a^Ib"},
      {"a\x1b[2Jb\xc2\x85\xff", "a^[[2Jb<U+0085>\xef\xbf\xbd"},
      {"Zo\xc3\xab", "Zo\xc3\xab"},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(screenSafeName(c.in), c.out) << ::testing::PrintToString(c.in);
    std::string out = "[";
    appendScreenSafeName(out, c.in);
    EXPECT_EQ(out, "[" + c.out) << ::testing::PrintToString(c.in);
  }
}

// ---------------------------------------------------------------------------------------
// The cut of a long value.

const std::string kFffd = "\xef\xbf\xbd";

std::string repeated(const std::string& piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(CutForScreen, ThreeMebibytesOfInvalidBytesShowOneMebibyteAndWhatIsLeft) {
  const std::string value(3 << 20, '\xff');
  // Each byte becomes a 3-byte U+FFFD: 349,525 of them fit in 1 MiB (1,048,575 bytes).
  const std::string shown = cutForScreen(value);
  EXPECT_EQ(shown.size(), 1048575u + std::string("... (2796203 bytes more)").size());
  EXPECT_TRUE(shown == repeated(kFffd, 349525) + "... (2796203 bytes more)");
  // Read back from disk in part, the same value shows the same.
  EXPECT_TRUE(cutForScreen(std::string_view(value).substr(0, kShownReadBytes), value.size()) ==
              shown);
}

TEST(CutForScreen, StopsBetweenWholePiecesAndShowsAWholeValueUncut) {
  const std::size_t m = kMaxShownBytes;
  struct Cut {
    std::string name;
    std::string value;
    std::string_view indent;
    std::string shownEnd;  // the last bytes shown before the tail
    std::string tail;      // "" when nothing is cut
  };
  const std::vector<Cut> cases = {
      {"exactly the bound", std::string(m, 'a'), {}, "aa", ""},
      {"one byte over", std::string(m + 1, 'a'), {}, "aa", "... (1 bytes more)"},
      // A character that would cross the bound is left out whole.
      {"character at the bound",
       std::string(m - 1, 'a') + "\xc3\xa9",
       {},
       "aa",
       "... (2 bytes more)"},
      // "\r\n" is never cut after its "\r": a lone one would send the cursor back.
      {"line break at the bound",
       std::string(m - 1, 'a') + "\r\nb",
       {},
       "aa",
       "... (3 bytes more)"},
      // The indentation after a line break counts as shown.
      {"indented line break", std::string(m - 2, 'a') + "\nb", "  ", "aa", "... (2 bytes more)"},
      {"caret form at the bound", std::string(m - 1, 'a') + "\x1b", {}, "aa", "... (1 bytes more)"},
      {"code point form at the bound",
       std::string(m - 7, 'a') + "\xc2\x9b",
       {},
       "aa",
       "... (2 bytes more)"},
  };
  for (const Cut& c : cases) {
    SCOPED_TRACE(c.name);
    std::string out;
    appendCutForScreen(out, c.value, c.indent);
    ASSERT_TRUE(out.ends_with(c.shownEnd + c.tail));
    const std::size_t shown = out.size() - c.tail.size();
    EXPECT_LE(shown, m);
    EXPECT_TRUE(out.find("\r... ") == std::string::npos);
    EXPECT_EQ(utf8check::firstControl(out), "");
    // Whatever was read back, what shows is the same.
    std::string fromPart;
    appendCutForScreen(fromPart, std::string_view(c.value).substr(0, kShownReadBytes), c.indent,
                       c.value.size());
    EXPECT_TRUE(fromPart == out);
  }
}

TEST(CutForScreen, AValueReadBackInPartCountsItsWholeLength) {
  const std::string start = std::string(kShownReadBytes, 'x');
  const std::string shown = cutForScreen(start, std::size_t{200} << 20);
  EXPECT_TRUE(shown == std::string(kMaxShownBytes, 'x') + "... (208666624 bytes more)");
}

TEST(IsMention, TheNameAsAWholeWordInAnothersLine) {
  struct MentionCase {
    std::string name;
    std::string sender;
    std::string said;
    bool mention;
  };
  const MentionCase kCases[] = {
      {"alice", "bob", "hi alice", true},
      {"alice", "bob", "Alice, look", true},
      {"alice", "bob", "ALICE!", true},
      {"Alice", "bob", "where is alice?", true},
      {"alice", "bob", "(alice)", true},
      {"alice", "bob", "alice's turn", true},
      {"alice", "bob", "alice\u2019s turn", true},
      {"alice", "bob", "\xf0\x9f\x91\x8b alice \xf0\x9f\x91\x8b", true},
      {"alice", "bob", "malice aforethought", false},
      {"alice", "bob", "alice_2 is here", false},
      {"alice", "bob", "alice2", false},
      {"alice", "bob", "_alice", false},
      {"alice", "bob",
       "\xc3\xa9"
       "alice",
       false},                                       // a letter of another script
      {"alice", "bob", "malice, then alice", true},  // a later whole word counts
      {"alice", "bob", "ali", false},
      {"alice", "bob", "", false},
      {"bob_2", "carol", "hey bob_2.", true},
      {"bob_2", "carol", "hey bob", false},
      // The user's own lines never mention, nor does anything with no name.
      {"alice", "alice", "alice here", false},
      {"", "bob", "anyone", false},
  };
  for (const MentionCase& c : kCases) {
    EXPECT_EQ(isMention(c.name, c.sender, c.said), c.mention)
        << c.name << " / " << c.sender << ": " << c.said;
  }
}

}  // namespace
