// The full-screen front end's output window: how shown texts become lines, how lines wrap,
// and how the window scrolls back and keeps its place while lines arrive.
#include "frontend/tui_scrollback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// A line as "stamp|text", continuations as ">|text".
std::vector<std::string> described(const std::vector<OutputLine>& lines) {
  std::vector<std::string> out;
  for (const OutputLine& l : lines) out.push_back((l.continuation ? ">" : l.stamp) + "|" + l.text);
  return out;
}

std::vector<std::string> texts(const std::vector<WrappedRow>& rows) {
  std::vector<std::string> out;
  for (const WrappedRow& r : rows) out.push_back(r.text);
  return out;
}

OutputLine numbered(int n) {
  return OutputLine{"10:00", false, "line " + std::to_string(n), LineKind::plain};
}

TEST(SplitShownText, CutsAtLineBreaksAndStampsTheFirstPieceWithText) {
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"Connected!", {"12:34|Connected!"}},
      {"\r\nWelcome, bob", {"|", "12:34|Welcome, bob"}},
      {"[KQ7 Commands] @kq7:top5\r\n", {"12:34|[KQ7 Commands] @kq7:top5", "|"}},
      {"[amy] one\n  two\r\n  three", {"12:34|[amy] one", ">|  two", ">|  three"}},
      // Whatever reaches it is made safe: no byte of it can move the cursor.
      {"a\tb\x1b[2Jc\r", {"12:34|a b^[[2Jc"}},
      {"", {"|"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(described(splitShownText(c.text, "12:34", LineKind::plain)),
                ElementsAreArray(c.lines))
        << c.text;
  }
}

// The rows after the first of a text start under its text, however wide its stamp.
TEST(SplitShownText, EveryLineOfATextIsIndentedByItsStamp) {
  struct Case {
    std::string stamp;
    int indent;
  };
  const Case cases[] = {
      {"12:34", 6},
      {"", 0},
      {"12:34:56", 9},
      {"10\xe6\x99\x82"
       "05\xe5\x88\x86",
       9},
  };
  for (const Case& c : cases) {
    for (const OutputLine& line :
         splitShownText("[amy] one\n  two\n  three", c.stamp, LineKind::chat)) {
      EXPECT_EQ(line.indentCells, c.indent) << c.stamp << ": " << line.text;
    }
    const std::vector<OutputLine> lines =
        splitShownText("[amy] one\n  two", c.stamp, LineKind::chat);
    EXPECT_EQ(
        texts(wrapLine(lines[1], 40)),
        std::vector<std::string>{std::string(static_cast<std::size_t>(c.indent), ' ') + "  two"})
        << c.stamp;
  }
}

TEST(WrapLine, WrapsAtTheLastSpaceAndIndentsTheRowsAfterTheFirst) {
  struct Case {
    OutputLine line;
    int width;
    std::vector<std::string> rows;
  };
  const Case cases[] = {
      {{"09:05", false, "short", LineKind::plain}, 20, {"09:05 short"}},
      {{"09:05", false, "the quick brown fox jumps", LineKind::plain},
       20,
       {"09:05 the quick ", "      brown fox ", "      jumps"}},
      // A word longer than a row is cut where the row ends and goes on at the left edge.
      {{"09:05", false, "abcdefghijklmnopqrstuvwxyz", LineKind::plain},
       20,
       {"09:05 abcdefghijklmn", "opqrstuvwxyz"}},
      {{"09:05", false, "see https://example.org/a-link-that-does-not-fit ok", LineKind::plain},
       20,
       {"09:05 see https://ex", "ample.org/a-link-tha", "t-does-not-fit ok"}},
      // A word a row holds is never cut: it moves to the next row, indented when it fits
      // there, else from the left edge.
      {{"09:05", false, "go abcdefghijklmn", LineKind::plain},
       20,
       {"09:05 go ", "      abcdefghijklmn"}},
      {{"09:05", false, "go abcdefghijklmnopq", LineKind::plain},
       20,
       {"09:05 go ", "abcdefghijklmnopq"}},
      {{"09:05", false, "abcdefghijklmnopq", LineKind::plain}, 20, {"09:05 ", "abcdefghijklmnopq"}},
      // Wide characters take two cells and are never split; those outside the Basic
      // Multilingual Plane too.
      {{"09:05", false,
        "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5"
        "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5",
        LineKind::plain},
       20,
       {"09:05 "
        "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5",
        "\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5\xe6\x97\xa5"}},
      {{"09:05", false, "a \xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80 b", LineKind::plain},
       12,
       {"09:05 a ", "      \xf0\x9f\x98\x80\xf0\x9f\x98\x80\xf0\x9f\x98\x80", "      b"}},
      // A continuation is indented as far as its text's stamp reaches.
      {{"", true, "  two", LineKind::plain, 0, 0, 6}, 20, {"        two"}},
      {{"", true, "  two", LineKind::plain, 0, 0, 9}, 20, {"           two"}},
      {{"", true, "  two", LineKind::plain}, 20, {"  two"}},
      // A stamp is measured in cells, wide characters at two: the text and the rows after
      // it start where the stamp and its space end.
      {{"10\xe6\x99\x82"
        "05\xe5\x88\x86",
        false, "aaaa bbbb cccc dddd", LineKind::plain},
       19,
       {"10\xe6\x99\x82"
        "05\xe5\x88\x86 aaaa bbbb ",
        "         cccc dddd"}},
      {{"09:05:59 pm", false, "aaaa bbbb cccc", LineKind::plain},
       24,
       {"09:05:59 pm aaaa bbbb ", "            cccc"}},
      // No stamp: no indentation either.
      {{"", false, "aaaa bbbb cccc", LineKind::plain}, 10, {"aaaa bbbb ", "cccc"}},
      {{"", false, "", LineKind::plain}, 20, {""}},
      // Too narrow to indent: the text takes the whole row.
      {{"09:05", false, "abcdef", LineKind::plain}, 8, {"09:05 ", "abcdef"}},
      {{"09:05", false, "abcdefghi", LineKind::plain}, 8, {"09:05 ab", "cdefghi"}},
      {{"09:05", false, "abc", LineKind::plain}, 5, {"abc"}},
  };
  for (const Case& c : cases) {
    EXPECT_THAT(texts(wrapLine(c.line, c.width)), ElementsAreArray(c.rows))
        << c.line.text << " at " << c.width;
  }
}

// A long line is measured a piece at a time; where the pieces end changes no row, also
// next to combining marks, joiners and wide characters, and inside words longer than a row.
TEST(WrapLine, PiecesOfAnySizeMakeTheRowsOfTheWholeText) {
  const std::vector<std::string> units{
      "plain words ",
      "e\xcc\x81\xcc\x81 ",                                 // marks on a letter
      "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e",               // wide characters, no space
      "\xf0\x9f\x91\xa9\xe2\x80\x8d\xf0\x9f\x92\xbb ",      // joined emoji
      "https://example.org/" + std::string(90, 'p') + " ",  // longer than a row
      " \xcc\x81x ",                                        // a mark on a space
  };
  std::string text;
  for (std::size_t i = 0; text.size() < 3 * kWrapChunkBytes; ++i) {
    text += units[(i * 5 + i / 7) % units.size()];
  }
  const OutputLine line{"10:00", false, text, LineKind::chat};
  for (const int width : {1, 5, 12, 80}) {
    const std::vector<std::string> whole = texts(wrapLine(line, width, text.size()));
    for (const std::size_t chunk :
         {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{64}, kWrapChunkBytes}) {
      EXPECT_EQ(texts(wrapLine(line, width, chunk)), whole) << width << " " << chunk;
    }
  }
}

TEST(Scrollback, KeepsTheNewestTenThousandLines) {
  Scrollback lines;
  for (int i = 0; i < 10050; ++i) lines.add(numbered(i));
  ASSERT_EQ(lines.size(), 10000u);
  EXPECT_EQ(lines.line(0).text, "line 50");
  EXPECT_EQ(lines.line(9999).text, "line 10049");
  EXPECT_THAT(texts(lines.window(2, 40)), ElementsAre("10:00 line 10048", "10:00 line 10049"));
}

TEST(Scrollback, ScrolledBackTheWindowStaysWhileLinesArriveAndCountsThem) {
  Scrollback lines;
  for (int i = 0; i < 30; ++i) lines.add(numbered(i));
  lines.pageUp(5, 40);  // a page is four rows
  EXPECT_FALSE(lines.following());
  EXPECT_THAT(texts(lines.window(5, 40)),
              ElementsAre("10:00 line 21", "10:00 line 22", "10:00 line 23", "10:00 line 24",
                          "10:00 line 25"));
  lines.add(numbered(30));
  lines.add(numbered(31));
  EXPECT_EQ(lines.newBelow(), 2u);
  EXPECT_EQ(texts(lines.window(5, 40)).back(), "10:00 line 25");

  lines.pageDown(5, 40);
  EXPECT_EQ(texts(lines.window(5, 40)).back(), "10:00 line 29");
  EXPECT_EQ(lines.newBelow(), 2u);
  lines.pageDown(5, 40);  // onto the newest: following again
  EXPECT_TRUE(lines.following());
  EXPECT_EQ(lines.newBelow(), 0u);
  EXPECT_EQ(texts(lines.window(5, 40)).back(), "10:00 line 31");

  lines.pageUp(5, 40);
  lines.add(numbered(32));
  lines.toNewest();
  EXPECT_TRUE(lines.following());
  EXPECT_EQ(lines.newBelow(), 0u);
  EXPECT_EQ(texts(lines.window(5, 40)).back(), "10:00 line 32");
}

TEST(Scrollback, PagingUpStopsWithTheOldestLineAtTheTop) {
  Scrollback lines;
  for (int i = 0; i < 7; ++i) lines.add(numbered(i));
  for (int i = 0; i < 5; ++i) lines.pageUp(5, 40);
  EXPECT_THAT(
      texts(lines.window(5, 40)),
      ElementsAre("10:00 line 0", "10:00 line 1", "10:00 line 2", "10:00 line 3", "10:00 line 4"));
  // Lines that all fit leave nothing to scroll back to.
  Scrollback few;
  for (int i = 0; i < 5; ++i) few.add(numbered(i));
  few.pageUp(5, 40);
  EXPECT_TRUE(few.following());
}

TEST(Scrollback, PagesCountScreenRowsOfWrappedLines) {
  Scrollback lines;
  for (int i = 0; i < 20; ++i) {
    lines.add(OutputLine{"10:00", false, "word" + std::to_string(i) + " tail tail", {}});
  }
  // At width 16 each line takes two rows; a page of five rows moves three lines back.
  lines.pageUp(6, 16);
  const std::vector<std::string> rows = texts(lines.window(6, 16));
  ASSERT_EQ(rows.size(), 6u);
  EXPECT_EQ(rows[4], "10:00 word16 ");
  EXPECT_EQ(rows[5], "      tail tail");
}

TEST(Scrollback, AWindowOnLinesThatWentMovesToTheOldestKept) {
  Scrollback lines(10);
  for (int i = 0; i < 10; ++i) lines.add(numbered(i));
  for (int i = 0; i < 3; ++i) lines.pageUp(3, 40);
  EXPECT_EQ(texts(lines.window(3, 40)).back(), "10:00 line 3");
  for (int i = 10; i < 15; ++i) lines.add(numbered(i));
  EXPECT_EQ(lines.newBelow(), 5u);
  EXPECT_EQ(texts(lines.window(3, 40)).back(), "10:00 line 5");
}

TEST(Scrollback, KeepsAtMostSixteenMebibytesOfTextDroppingTheOldestLines) {
  // Lines of 1 MiB and a stamp: fifteen of them fit in 16 MiB, sixteen do not.
  Scrollback lines;
  for (int i = 0; i < 40; ++i) {
    lines.add(OutputLine{"10:00", false, std::string(1 << 20, static_cast<char>('A' + i % 26)),
                         LineKind::chat});
  }
  ASSERT_EQ(lines.size(), 15u);
  EXPECT_EQ(lines.line(0).text[0], 'A' + 25 % 26);
  EXPECT_EQ(lines.line(14).text[0], 'A' + 39 % 26);
  EXPECT_EQ(lines.textBytes(), 15 * ((1u << 20) + 5));
  EXPECT_LE(lines.textBytes(), Scrollback::kTextBound);

  // The count bound still holds for short lines.
  for (int i = 0; i < 10000; ++i) lines.add(numbered(i));
  EXPECT_EQ(lines.size(), 10000u);
  EXPECT_EQ(lines.line(0).text, "line 0");
}

TEST(Scrollback, AWindowScrolledBackOntoLinesPushedOutByBytesMovesToTheOldestKept) {
  Scrollback lines(100, 60);  // "10:00" and "line N": 11 bytes a line, five lines fit
  for (int i = 0; i < 5; ++i) lines.add(numbered(i));
  ASSERT_EQ(lines.size(), 5u);
  lines.pageUp(2, 40);
  lines.pageUp(2, 40);
  ASSERT_EQ(texts(lines.window(2, 40)).back(), "10:00 line 2");
  lines.add(numbered(5));
  lines.add(numbered(6));
  lines.add(numbered(7));
  EXPECT_EQ(lines.line(0).text, "line 3");
  EXPECT_EQ(lines.newBelow(), 3u);
  EXPECT_EQ(texts(lines.window(2, 40)).back(), "10:00 line 3");
}

// Searching goes from a line towards the oldest one kept, over whole lines (not rows), with
// case folded.
TEST(Scrollback, FindsTheNewestKeptLineBeforeAGivenOneHoldingAText) {
  Scrollback lines(5);  // lines 0 and 1 go when 2 to 6 arrive
  const char* const shown[] = {
      "gone: hello",  "gone too",
      "Hello World",  "see https://example.org/a-link-that-does-not-fit ok",
      "hello again",  "Stra\u00dfe",
      "nothing here",
  };
  for (const char* text : shown) lines.add(OutputLine{"10:00", false, text, LineKind::chat});
  ASSERT_EQ(lines.firstNumber(), 2u);
  ASSERT_EQ(lines.endNumber(), 7u);
  // The link is cut over rows at this width: no row holds the text searched for below.
  for (const std::string& row : texts(wrapLine(lines.line(1), 20))) {
    ASSERT_EQ(row.find("example.org"), std::string::npos) << row;
  }

  struct Case {
    std::string needle;
    std::uint64_t before;
    std::optional<std::uint64_t> found;
  };
  const Case cases[] = {
      {"hello", 7, 4},               // the newest that holds it
      {"hello", 4, 2},               // further back
      {"hello", 2, std::nullopt},    // only a line no longer kept holds it
      {"HELLO wORLD", 7, 2},         // the oldest line kept, in another case
      {"world", 3, 2},               //
      {"example.org", 7, 3},         // split over two rows of the window
      {"STRASSE", 7, 5},             // full folding: one letter against two
      {"stra\u00dfe", 7, 5},         //
      {"nothing", 100, 6},           // from past the newest: as from the newest
      {"nothing", 6, std::nullopt},  // the line itself is not before itself
      {"absent", 7, std::nullopt},   //
      {"", 7, std::nullopt},         // an empty text finds nothing
  };
  for (const Case& c : cases) {
    EXPECT_EQ(lines.findBefore(c.needle, c.before), c.found) << c.needle << " before " << c.before;
  }
}

TEST(Scrollback, ShowingALineScrollsOnlyWhenItIsOutOfViewAndMarksItsRows) {
  Scrollback lines;
  for (int i = 0; i < 30; ++i) lines.add(numbered(i));
  lines.add(OutputLine{"10:00", false, "the quick brown fox jumps", LineKind::chat});  // 30
  for (int i = 31; i < 40; ++i) lines.add(numbered(i));

  // In view already: the window keeps following.
  lines.showLine(37, 5, 40);
  EXPECT_TRUE(lines.following());

  // Out of view: the line goes to the bottom, all its rows marked and no other row.
  lines.mark(30);
  lines.showLine(30, 5, 16);
  EXPECT_FALSE(lines.following());
  const std::vector<WrappedRow> rows = lines.window(5, 16);
  EXPECT_THAT(texts(rows), ElementsAre("10:00 line 28", "10:00 line 29", "10:00 the quick ",
                                       "      brown fox ", "      jumps"));
  std::vector<bool> marked;
  for (const WrappedRow& row : rows) marked.push_back(row.marked);
  EXPECT_THAT(marked, ElementsAre(false, false, true, true, true));

  // Near the top: the window stays full, with the oldest line at its top.
  lines.showLine(1, 5, 40);
  EXPECT_EQ(texts(lines.window(5, 40)).front(), "10:00 line 0");
  // The newest line: following again. A line no longer kept changes nothing.
  lines.showLine(39, 5, 40);
  EXPECT_TRUE(lines.following());
  lines.showLine(400, 5, 40);
  EXPECT_TRUE(lines.following());
  lines.mark(std::nullopt);
  for (const WrappedRow& row : lines.window(5, 40)) EXPECT_FALSE(row.marked) << row.text;
}

TEST(Scrollback, ToOldestPutsTheOldestKeptLineAtTheTop) {
  Scrollback lines(20);
  for (int i = 0; i < 50; ++i) lines.add(numbered(i));
  lines.toOldest(4, 40);
  EXPECT_FALSE(lines.following());
  EXPECT_THAT(texts(lines.window(4, 40)),
              ElementsAre("10:00 line 30", "10:00 line 31", "10:00 line 32", "10:00 line 33"));
  lines.toNewest();
  EXPECT_EQ(texts(lines.window(4, 40)).back(), "10:00 line 49");
  // Lines that all fit leave nothing to scroll back to.
  Scrollback few;
  for (int i = 0; i < 3; ++i) few.add(numbered(i));
  few.toOldest(4, 40);
  EXPECT_TRUE(few.following());
}

// The rows of long lines are kept between redraws: the window shows what wrapping every
// line anew shows, after a change of width, after paging, and after the lines it was
// keeping rows for went at the top and new ones took their places.
TEST(Scrollback, KeptRowsOfLongLinesShowWhatWrappingAnewShows) {
  // Words of varied length, so that each width breaks the line elsewhere.
  const auto longLine = [](int n) {
    std::string text = "[bob] " + std::to_string(n);
    for (int i = 0; text.size() < Scrollback::kWrapKeptFrom + 500 * static_cast<std::size_t>(n % 3);
         ++i) {
      text += " " + std::string(static_cast<std::size_t>(1 + (i * 7 + n) % 11),
                                static_cast<char>('a' + n % 26));
    }
    return OutputLine{"10:00", false, text, LineKind::chat, 3, 1};
  };
  Scrollback lines(6);
  std::vector<OutputLine> all;
  const auto add = [&](OutputLine line) {
    all.push_back(line);
    lines.add(std::move(line));
  };
  // The last rows of the lines from first to last, wrapped anew.
  const auto anew = [&](std::size_t last, int height, int width) {
    std::vector<std::string> rows;
    for (std::size_t i = all.size() - lines.size(); i <= last; ++i) {
      for (const std::string& row : texts(wrapLine(all[i], width))) rows.push_back(row);
    }
    rows.erase(rows.begin(), rows.end() - std::min<std::ptrdiff_t>(height, std::ssize(rows)));
    return rows;
  };
  for (int n = 0; n < 3; ++n) add(longLine(n));
  add(numbered(3));
  for (const int width : {80, 33, 80, 12}) {
    EXPECT_EQ(texts(lines.window(40, width)), anew(all.size() - 1, 40, width)) << width;
  }
  lines.pageUp(10, 33);
  const std::vector<WrappedRow> back = lines.window(10, 33);
  ASSERT_FALSE(back.empty());
  EXPECT_EQ(texts(back), anew(1, 10, 33));
  lines.toNewest();
  // Lines that arrive push the oldest out one at a time: the lines that follow move up
  // into their places.
  for (int n = 4; n < 12; ++n) {
    add(n % 2 == 0 ? longLine(n) : numbered(n));
    for (const int width : {80, 33}) {
      EXPECT_EQ(texts(lines.window(200, width)), anew(all.size() - 1, 200, width)) << width;
    }
  }
  const std::vector<WrappedRow> whole = lines.window(100000, 33);
  std::size_t firsts = 0;
  for (const WrappedRow& row : whole) firsts += row.first ? 1 : 0;
  EXPECT_EQ(firsts, 6u);
}

TEST(LineBatch, GoesIntoTheScrollbackInOrderAndGivesItsRoomBackAfterABurst) {
  Scrollback lines;
  LineBatch batch;
  // A usual read keeps its room for the next.
  batch.add("one", "10:00", LineKind::chat);
  batch.add("two\nthree", "10:00", LineKind::chat);
  batch.moveInto(lines);
  EXPECT_TRUE(batch.empty());
  EXPECT_GT(batch.room(), 0u);
  EXPECT_LE(batch.room(), LineBatch::kKeptRoom);
  EXPECT_EQ(lines.size(), 3u);

  // A text of 300,000 line breaks (what a hostile server sends) makes no more lines than
  // a scrollback keeps; once they are in, the batch's room goes.
  batch.add(std::string(300000, '\n') + "end", "10:01", LineKind::server);
  EXPECT_TRUE(batch.full());
  EXPECT_LE(batch.room(), 2 * Scrollback::kCapacity);
  batch.moveInto(lines);
  EXPECT_TRUE(batch.empty());
  EXPECT_LE(batch.room(), LineBatch::kKeptRoom);
  ASSERT_EQ(lines.size(), Scrollback::kCapacity);
  EXPECT_EQ(lines.line(Scrollback::kCapacity - 1).text, "end");
  EXPECT_EQ(lines.line(Scrollback::kCapacity - 1).continuation, false);
  EXPECT_EQ(lines.line(Scrollback::kCapacity - 1).stamp, "10:01");
}

TEST(LineBatch, ATextOfMoreLinesThanKeptEndsAsIfEachLineHadGoneIn) {
  // A chat text of many lines after a few short ones, into a window scrolled back; the
  // same lines added one by one are the reference.
  std::string text = "[bob] first";
  for (int i = 0; i < 12000; ++i) text += (i % 3 == 0 ? "\n" : "\n  line ") + std::to_string(i);
  const auto scrolledBack = [] {
    Scrollback s;
    for (int i = 0; i < 30; ++i) s.add(numbered(i));
    s.pageUp(5, 40);
    return s;
  };
  Scrollback reference = scrolledBack();
  for (OutputLine& line : splitShownText("before", "10:02", LineKind::chat)) reference.add(line);
  for (OutputLine& line : splitShownText(text, "10:03", LineKind::chat, 3)) reference.add(line);

  Scrollback batched = scrolledBack();
  LineBatch batch;
  batch.add("before", "10:02", LineKind::chat);
  batch.add(text, "10:03", LineKind::chat, 3);
  batch.moveInto(batched);

  ASSERT_EQ(batched.size(), reference.size());
  for (std::size_t i = 0; i < reference.size(); ++i) {
    const OutputLine& a = batched.line(i);
    const OutputLine& b = reference.line(i);
    ASSERT_EQ(std::tie(a.stamp, a.continuation, a.text, a.senderBytes),
              std::tie(b.stamp, b.continuation, b.text, b.senderBytes))
        << i;
  }
  EXPECT_EQ(batched.newBelow(), reference.newBelow());
  EXPECT_EQ(batched.textBytes(), reference.textBytes());
  EXPECT_EQ(texts(batched.window(5, 40)), texts(reference.window(5, 40)));
}

}  // namespace
