// The full-screen front end's output window: how shown texts become lines, how lines wrap,
// and how the window scrolls back and keeps its place while lines arrive.
#include "frontend/tui_scrollback.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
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
      {{"", true, "  two", LineKind::plain}, 20, {"        two"}},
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

}  // namespace
