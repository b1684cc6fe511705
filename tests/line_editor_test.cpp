// The line editor model, as tables of typed keys and what they give: the line with its
// cursor, what the render step draws.
#include "frontend/line_editor.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>
#include <vector>

#include "core/commands.h"
#include "frontend/key_decoder.h"

namespace {

const std::vector<std::string> kCommands(kLocalCommands.begin(), kLocalCommands.end());

// An editor fed with typed bytes the way the console feeds it.
struct Typist {
  explicit Typist(std::vector<std::string> userNames = {}, std::size_t maxBytes = 64 * 1024)
      : names(std::move(userNames)),
        editor(
            kCommands, [this] { return this->names; }, maxBytes) {
    editor.startLine(false);
  }
  // Types bytes; the result of the last key.
  EditResult type(std::string_view bytes) {
    std::vector<KeyEvent> events;
    for (char c : bytes) decoder.feed(static_cast<unsigned char>(c), events);
    decoder.pause(events);
    EditResult last;
    last.kind = EditResult::unchanged;
    for (const KeyEvent& e : events) {
      last = editor.handle(e);
      if (renderWidth > 0) editor.render("", renderWidth);
      kinds.push_back(last.kind);
      if (last.kind == EditResult::submitted) submitted.push_back(last.line);
    }
    return last;
  }
  // The line with "|" where the cursor is.
  std::string shown() const {
    std::string s = editor.line();
    return s.insert(editor.cursor(), "|");
  }

  std::vector<std::string> names;
  int renderWidth = 0;  // when set, the line is rendered after every key, as on a screen
  KeyDecoder decoder;
  LineEditor editor;
  std::vector<EditResult::Kind> kinds;
  std::vector<std::string> submitted;
};

struct EditCase {
  std::string keys;
  std::string line;  // "|" marks the cursor
};

TEST(LineEditor, KeysEditTheLine) {
  const EditCase cases[] = {
      {"abc", "abc|"},
      {"abc\x1b[D", "ab|c"},
      {"abc\x02\x02", "a|bc"},
      {"abc\x01", "|abc"},
      {"abc\x1b[H\x1b[F", "abc|"},
      {"abc\x01\x05", "abc|"},
      {"abc\x01\x06\x1b[C", "ab|c"},
      {"abc\x1b[C", "abc|"},
      {"\x1b[D", "|"},
      {"one two three\x1b[1;5D", "one two |three"},
      {"one two three\x1b[1;5D\x1b"
       "b",
       "one |two three"},
      {"one  two\x01\x1b[1;5C", "one|  two"},
      {"one  two\x01\x1b"
       "f\x1b"
       "f",
       "one  two|"},
      {"abc\x7f", "ab|"},
      {"abc\b", "ab|"},
      {"abc\x1b[D\x7f", "a|c"},
      {"abc\x01\x7f", "|abc"},
      {"abc\x01\x1b[3~", "|bc"},
      {"abc\x1b[3~", "abc|"},
      {"abc\x01\x04", "|bc"},
      {"\x04", "|"},
      {"abc def\x1b[D\x1b[D\x15", "|ef"},
      {"abc def\x01\x06\x0b", "a|"},
      {"abc def  \x17", "abc |"},
      {"abc def\x1b[D\x17", "abc |f"},
      {"abc\x03", "|"},
      {"abc\x1b[D\x03x", "x|"},
      {"ab\x0c", "ab|"},
      {"x\x1b[15~\x1b"
       "z\x1c\x1f",
       "x|"},
      // Keys for the screen around the line leave the line alone.
      {"xy\x1b[D\x1b[5~\x1b[6~\x1bOQ", "x|y"},
      // UTF-8: one key, one character, whatever its length.
      {"a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\x7f", "a\xc3\xa9\xe6\x97\xa5|"},
      {"a\xc3\xa9\xe6\x97\xa5\xf0\x9f\x98\x80\x1b[D\x1b[D",
       "a\xc3\xa9|\xe6\x97\xa5\xf0\x9f\x98\x80"},
      {"a\xc3\xa9\x01\x1b[C\x1b[C\x1b[3~", "a\xc3\xa9|"},
      // A combining mark goes with the character it sits on.
      {"e\xcc\x81x\x1b[D\x1b[D", "|e\xcc\x81x"},
      {"xe\xcc\x81\x7f", "x|"},
      {"e\xcc\x81\xcc\xa3x\x1b[D\x1b[D\x1b[C", "e\xcc\x81\xcc\xa3|x"},
      // Bytes that are no UTF-8 stay as typed, one character each.
      {"a\x80"
       "b\x1b[D\x1b[D\x7f",
       "|\x80"
       "b"},
      {"\xe6\x97x\x1b[D\x7f", "\xe6|x"},
      {"\x1b[200~x y\tz\x1b[201~", "x y\tz|"},
      {"ab\x1b[D\x1b[200~x\x1b[201~", "ax|b"},
  };
  for (const EditCase& c : cases) {
    Typist t;
    t.type(c.keys);
    EXPECT_EQ(t.shown(), c.line) << "keys " << testing::PrintToString(c.keys);
  }
}

TEST(LineEditor, EnterHandsOutExactlyTheEditedBytes) {
  Typist t;
  t.type("helo wrld\x01\x06\x06\x06l\x05\x1b[D\x1b[D\x1b[Do\rnext");
  t.type("\x1b[200~pasted \xe6\x97\xa5\r\n\x1b[201~second");
  EXPECT_EQ(t.submitted, (std::vector<std::string>{"hello world", "nextpasted \xe6\x97\xa5"}));
  EXPECT_EQ(t.shown(), "second|");
}

// A paste of several lines asks first; Enter sends them all, Esc leaves the line alone.
TEST(LineEditor, APasteOfSeveralLinesAsksFirst) {
  struct Case {
    std::string answer;
    std::vector<std::string> sent;
    std::string left;
  };
  const Case cases[] = {
      {"\r", {"ab one", "two", "three cd"}, "|"},
      {"\x1b", {}, "ab|cd"},
      {"\x03", {}, "ab|cd"},
      {"x\x1b[D\x1b", {}, "ab|cd"},
  };
  for (const Case& c : cases) {
    Typist t;
    t.renderWidth = 80;
    t.type("abcd\x1b[D\x1b[D");
    t.type("\x1b[200~ one\ntwo\nthree \x1b[201~");
    EXPECT_TRUE(t.editor.askingAboutPaste());
    EXPECT_EQ(t.editor.render("", 80), (Rendering{"Paste 3 lines? Enter sends, Esc cancels", 39}));
    EXPECT_EQ(t.editor.render("", 11), (Rendering{"Paste 3 li", 10}));
    const EditResult last = t.type(c.answer);
    std::vector<std::string> sent;
    if (last.kind == EditResult::submitted) {
      sent.push_back(last.line);
      sent.insert(sent.end(), last.more.begin(), last.more.end());
    }
    EXPECT_EQ(sent, c.sent) << testing::PrintToString(c.answer);
    EXPECT_EQ(t.shown(), c.left) << testing::PrintToString(c.answer);
    EXPECT_FALSE(t.editor.askingAboutPaste());
    EXPECT_EQ(t.editor.render("", 80).text, c.left == "|" ? "" : "abcd");
  }
  // Keys other than the answers change nothing and ring the bell.
  Typist t;
  t.type("\x1b[200~a\nb\x1b[201~");
  EXPECT_EQ(t.type("x").kind, EditResult::bell);
  EXPECT_EQ(t.type("\t").kind, EditResult::bell);
  EXPECT_TRUE(t.editor.askingAboutPaste());
  EXPECT_EQ(t.type("\r").kind, EditResult::submitted);
  EXPECT_EQ(t.editor.history(), (std::deque<std::string>{"a", "b"}));
}

// A pasted tab is part of the line, never completion; a paste too long for a line is
// refused whole, and says how long it was.
TEST(LineEditor, APasteTooLongForTheLineIsRefusedWhole) {
  Typist t({"alice"}, 16);
  t.type("hi al");
  t.type("\x1b[200~\tx\x1b[201~");
  EXPECT_EQ(t.shown(), "hi al\tx|");
  EXPECT_EQ(t.editor.render("", 80).text, "hi al^Ix");
  const struct {
    std::string paste;
    std::string said;
  } cases[] = {
      {"1234567890", "Paste refused: 10 bytes, longer than a line can be (16 bytes)"},
      {"12\n12345678901234567", "Paste refused: 20 bytes, longer than a line can be (16 bytes)"},
  };
  for (const auto& c : cases) {
    const EditResult refused = t.type("\x1b[200~" + c.paste + "\x1b[201~");
    EXPECT_EQ(refused.kind, EditResult::pasteRefused) << c.paste;
    EXPECT_EQ(refused.line, c.said);
    EXPECT_EQ(t.shown(), "hi al\tx|");
    EXPECT_FALSE(t.editor.askingAboutPaste());
  }
  // Exactly up to the bound is taken.
  EXPECT_EQ(t.type("\x1b[200~123456789\x1b[201~").kind, EditResult::redraw);
  EXPECT_EQ(t.editor.line().size(), 16u);
  // The decoder keeps no more than its limit of a paste however long it is.
  KeyDecoder decoder(8);
  std::vector<KeyEvent> events;
  for (const char c : "\x1b[200~" + std::string(1000, 'x') + "\x1b[201~")
    decoder.feed(static_cast<unsigned char>(c), events);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].text.size(), 8u);
  EXPECT_EQ(events[0].pastedBytes, 1000u);
  LineEditor editor({}, {}, 4096);
  editor.startLine(false);
  EXPECT_EQ(editor.handle(events[0]).line,
            "Paste refused: 1000 bytes, longer than a line can be (4096 bytes)");
  EXPECT_EQ(editor.line(), "");
}

TEST(LineEditor, KeysPastTheLengthBoundRingOnce) {
  Typist t({}, 4);
  t.type("abcdef");
  EXPECT_EQ(t.shown(), "abcd|");
  EXPECT_EQ(t.kinds, (std::vector<EditResult::Kind>{EditResult::redraw, EditResult::redraw,
                                                    EditResult::redraw, EditResult::redraw,
                                                    EditResult::bell, EditResult::unchanged}));
  t.type("\x7fxy");
  EXPECT_EQ(t.shown(), "abcx|");
  EXPECT_EQ(t.kinds.back(), EditResult::bell);
  // A character that would cross the bound is refused whole.
  Typist u({}, 4);
  u.type("abc\xe6\x97\xa5");
  EXPECT_EQ(u.shown(), "abc|");
}

TEST(LineEditor, HistoryWalksTypedLinesAndKeepsTheDraft) {
  Typist t;
  t.type("one\rtwo\rtwo\r\rthree\rdraft");
  EXPECT_EQ(t.editor.history(), (std::deque<std::string>{"one", "two", "three"}));
  const std::pair<const char*, const char*> walk[] = {
      {"\x1b[A", "three|"}, {"\x1b[A", "two|"},   {"\x10", "one|"},
      {"\x1b[A", "one|"},   {"\x1b[B", "two|"},   {"\x0e", "three|"},
      {"\x1b[B", "draft|"}, {"\x1b[B", "draft|"}, {"\x1b[A\x1b[A!\r", "|"},
  };
  for (const auto& [keys, line] : walk) {
    t.type(keys);
    EXPECT_EQ(t.shown(), line) << testing::PrintToString(std::string(keys));
  }
  // An edited old line is a new line; the old one stays as it was.
  EXPECT_EQ(t.submitted.back(), "two!");
  EXPECT_EQ(t.editor.history(), (std::deque<std::string>{"one", "two", "three", "two!"}));
}

TEST(LineEditor, HistoryKeepsTheNewestThousand) {
  Typist t;
  for (int i = 0; i < 1005; ++i) t.type("line " + std::to_string(i) + "\r");
  ASSERT_EQ(t.editor.history().size(), LineEditor::kHistoryLimit);
  EXPECT_EQ(t.editor.history().front(), "line 5");
  EXPECT_EQ(t.editor.history().back(), "line 1004");
}

TEST(LineEditor, AMaskedLineNeverEntersOrWalksTheHistory) {
  Typist t;
  t.type("@kq7:login\rhero\r");
  t.editor.startLine(true);
  t.type("s3cret\x1b[A\x10");
  EXPECT_EQ(t.shown(), "s3cret|");
  EXPECT_EQ(t.type("\t").kind, EditResult::bell);
  EXPECT_EQ(t.editor.render("", 80).text, "******");
  EXPECT_EQ(t.editor.renderWhole(""), "******");
  t.type("\r");
  EXPECT_EQ(t.submitted.back(), "s3cret");
  EXPECT_EQ(t.editor.history(), (std::deque<std::string>{"@kq7:login", "hero"}));
  t.editor.startLine(false);
  t.type("\x1b[A");
  EXPECT_EQ(t.shown(), "hero|");
}

struct CompletionCase {
  std::string keys;
  std::string line;
  EditResult::Kind last;
  std::vector<std::string> listed = {};
};

TEST(LineEditor, TabCompletesCommandsAtTheStartAndNamesElsewhere) {
  const std::vector<std::string> names = {"alice",     "albert", "bob", "n\xc3\xa9",
                                          "n\xc3\xa8", "alicia", ""};
  const CompletionCase cases[] = {
      {"@us\t", "@users|", EditResult::redraw},
      {"@U\t", "@UserList|", EditResult::redraw},
      {"@e\t", "@exit|", EditResult::redraw},
      {"@quit\t", "@quit|", EditResult::unchanged},
      {"@zz\t", "@zz|", EditResult::bell},
      {"@kq7:\t", "@kq7:|", EditResult::bell},
      {"@kq7:\t\t",
       "@kq7:|",
       EditResult::listCandidates,
       {"@kq7:RefreshResources", "@kq7:login", "@kq7:top5"}},
      {"@d\t\t", "@d|", EditResult::listCandidates, {"@debug_mode", "@disconnect", "@download"}},
      {"\t", "@|", EditResult::redraw},
      {"hi b\t", "hi bob |", EditResult::redraw},
      {"b\t", "bob |", EditResult::redraw},
      {"hi ali\t", "hi alic|", EditResult::redraw},
      {"hi ali\t\t", "hi alic|", EditResult::listCandidates, {"alice", "alicia"}},
      {"hi alice\t", "hi alice |", EditResult::redraw},
      {"hi al\t", "hi al|", EditResult::bell},
      {"hi al\tx\t", "hi alx|", EditResult::bell},
      {"hi Al\t", "hi Al|", EditResult::bell},
      {"hi @us\t", "hi @us|", EditResult::bell},
      {"hi bo there\x1b[1;5D\x1b[D\t", "hi bob | there", EditResult::redraw},
      // The common part of "né" and "nè" ends before the character they differ in.
      {"n\t", "n|", EditResult::bell},
  };
  for (const CompletionCase& c : cases) {
    Typist t(names);
    const EditResult last = t.type(c.keys);
    EXPECT_EQ(t.shown(), c.line) << testing::PrintToString(c.keys);
    EXPECT_EQ(last.kind, c.last) << testing::PrintToString(c.keys);
    EXPECT_EQ(last.candidates, c.listed) << testing::PrintToString(c.keys);
  }
}

TEST(LineEditor, CompletionAsksForTheNamesAtEachTab) {
  Typist t({"bob"});
  t.type("hi c\t");
  EXPECT_EQ(t.shown(), "hi c|");
  t.names = {"bob", "carol"};
  t.type("\t");
  EXPECT_EQ(t.shown(), "hi carol |");
}

struct RenderCase {
  std::string keys;
  int width;
  std::string text;
  int cursor;
};

TEST(LineEditor, RenderFitsTheRowAndScrollsSidewaysToTheCursor) {
  const RenderCase cases[] = {
      {"abc", 10, "abc", 3},
      {"abc\x1b[D", 10, "abc", 2},
      {"abcdefgh", 10, "abcdefgh", 8},
      // One more and the cursor would stand in the last column: the line moves left.
      {"abcdefghi", 10, "bcdefghi", 8},
      {"abcdefghijkl", 10, "efghijkl", 8},
      {"abcdefghijkl\x01", 10, "abcdefghi", 0},
      // Moving back inside the window does not move the window.
      {"abcdefghijkl\x1b[D\x1b[D\x1b[D", 10, "efghijkl", 5},
      // Moving out of it on the left brings the text into view from the cursor on.
      {"abcdefghijkl" + std::string(9, '\x02'), 10, "defghijkl", 0},
      {"abcdefghijkl\x7f\x7f\x7f\x7f", 10, "abcdefgh", 8},
      // Wide characters are never cut in half.
      {"\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 10,
       "\xe8\xaa\x9e\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e", 8},
      {"a\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5", 10,
       "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5", 8},
      {"e\xcc\x81x", 10, "e\xcc\x81x", 2},
      {"\xf0\x9f\x98\x80!", 10, "\xf0\x9f\x98\x80!", 3},
      {"\x1b[200~a\x01"
       "b\x1b[201~",
       10, "a^Ab", 4},
      {"a\x80", 10, "a\xef\xbf\xbd", 2},
      {"abc", 1, "", 0},
      {"ab", 2, "", 0},
  };
  for (const RenderCase& c : cases) {
    Typist t;
    t.renderWidth = c.width;
    t.type(c.keys);
    const Rendering r = t.editor.render("", c.width);
    EXPECT_EQ(r, (Rendering{c.text, c.cursor}))
        << testing::PrintToString(c.keys) << " at width " << c.width << ": "
        << testing::PrintToString(r.text) << " cursor " << r.cursorColumn;
  }
}

TEST(LineEditor, RenderWithAPromptKeepsItInFront) {
  Typist t;
  t.type("abcdefghijkl");
  EXPECT_EQ(t.editor.render("> ", 10), (Rendering{"> ghijkl", 8}));
  EXPECT_EQ(t.editor.renderWhole("> "), "> abcdefghijkl");
}

// The same line drawn again after the terminal changed its width or the prompt changed.
TEST(LineEditor, DrawingAgainFollowsTheWidthAndThePrompt) {
  Typist t;
  t.type("abcdefghijkl");
  EXPECT_EQ(t.editor.render("> ", 10), (Rendering{"> ghijkl", 8}));
  EXPECT_EQ(t.editor.render("> ", 20), (Rendering{"> abcdefghijkl", 14}));
  EXPECT_EQ(t.editor.render("", 20), (Rendering{"abcdefghijkl", 12}));
  EXPECT_EQ(t.editor.render("", 10), (Rendering{"efghijkl", 8}));
  Rendering row{"left over", 3};
  t.editor.render("", 10, row);
  EXPECT_EQ(row, (Rendering{"efghijkl", 8}));
}

struct RedrawCase {
  std::vector<std::string> steps;  // typed one after the other, a pause after each
  std::string text;
  int cursor;
};

// The row is drawn after every key, as on a screen, so each draw follows just the last edit:
// an edit that changes how the characters around it decode shows as they now decode.
TEST(LineEditor, EachDrawShowsTheLineAsTheLastEditLeftIt) {
  const RedrawCase cases[] = {
      // Bytes typed, in the middle or at the end, complete a character begun before them.
      {{"\xac", "\x1b[D", "\xe2", "\x82"}, "\xe2\x82\xac", 1},
      {{"\xe2", "\x82", "\xac"}, "\xe2\x82\xac", 1},
      // A mark completed after a character joins it.
      {{"a", "\xcc", "\x81"}, "a\xcc\x81", 1},
      // Deleting from the middle of a character leaves its bytes standing alone.
      {{"\xac", "\x1b[D", "\xe2", "\x82", "\x7f"}, "\xef\xbf\xbd\xef\xbf\xbd", 1},
      {{"xyz\xe6\x97\xa5", "\x01", "\x1b[200~\x01\x1b[201~", "\x1b[C\x1b[C\x1b[C\x7f"},
       "^Axy\xe6\x97\xa5",
       4},
      {{"abcdef", "\x01", "\x0b"}, "", 0},
      // Lines put in whole: from the history and by completion.
      {{"\xe6\x97\xa5\r", "abc", "\x1b[A"}, "\xe6\x97\xa5", 2},
      {{"\xe6\x97\xa5\r", "abc", "\x1b[A", "\x1b[B"}, "abc", 3},
      {{"@co", "\t"}, "@connect", 8},
      {{"abc", "\x03", "d"}, "d", 1},
  };
  for (const RedrawCase& c : cases) {
    Typist t;
    t.renderWidth = 80;
    for (const std::string& step : c.steps) t.type(step);
    const Rendering r = t.editor.render("", 80);
    EXPECT_EQ(r, (Rendering{c.text, c.cursor}))
        << testing::PrintToString(c.steps) << ": " << testing::PrintToString(r.text) << " cursor "
        << r.cursorColumn;
  }
}

// Whatever is typed and wherever the cursor goes, the row fits and holds the cursor.
TEST(LineEditor, RenderAlwaysFitsAndShowsTheCursor) {
  const std::string text =
      "ab \xe6\x97\xa5\xe6\x9c\xac e\xcc\x81 \xf0\x9f\x98\x80x\x80y \xe8\xaa\x9e\xe8\xaa\x9e "
      "long words here";
  for (int width = 2; width <= 24; ++width) {
    Typist t;
    t.type(text);
    for (int step = 0; step < 60; ++step) {
      t.type(step < 30 ? "\x1b[D" : "\x1b[C");
      const Rendering r = t.editor.render("", width);
      int cells = 0;
      for (std::size_t at = 0; at < r.text.size();) {
        char32_t c = static_cast<unsigned char>(r.text[at]);
        std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
        c = len == 1 ? c : c & (0xFF >> (len + 1));
        for (std::size_t i = 1; i < len; ++i) c = (c << 6) | (r.text[at + i] & 0x3F);
        cells += displayWidth(c);
        at += len;
      }
      ASSERT_LE(cells, width - 1) << "width " << width << " step " << step;
      ASSERT_GE(r.cursorColumn, 0);
      ASSERT_LE(r.cursorColumn, std::max(cells, 0)) << "width " << width << " step " << step;
      ASSERT_LE(r.cursorColumn, width - 1);
    }
  }
}

}  // namespace
