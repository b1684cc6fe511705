// The full-screen front end's screen laid out on a grid of cells, read back as a person
// would read the terminal: rows of text, where the cursor is, and how cells look.
#include "frontend/tui_layout.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "core/screen_text.h"

namespace {

// A chat line's sender gets the colour `senders` gives the name.
SenderColors senders;

void addShown(Scrollback& lines, const std::string& text, LineKind kind = LineKind::plain,
              std::size_t senderBytes = 0) {
  std::vector<OutputLine> split = splitShownText(text, "09:41", kind, senderBytes);
  if (senderBytes > 0) split.front().senderColor = senders.colorOf(text.substr(1, senderBytes));
  for (OutputLine& l : split) lines.add(std::move(l));
}

class Layout : public ::testing::Test {
 protected:
  Layout() {
    view.output = &lines;
    view.status.screenName = "alice";
    view.input = Rendering{"File Name: rep", 14};
  }
  Scrollback lines;
  TuiView view;
};

TEST_F(Layout, OutputAboveTheStatusBarAndTheInputLineAtTheBottom) {
  addShown(lines, "Connected!");
  addShown(lines, "[amy] hello there");
  const ScreenImage image = layoutScreen(view, 24, 80);
  EXPECT_EQ(image.rowText(0), "");
  EXPECT_EQ(image.rowText(20), "09:41 Connected!");
  EXPECT_EQ(image.rowText(21), "09:41 [amy] hello there");
  EXPECT_EQ(image.rowText(22), " alice | not connected");
  EXPECT_EQ(image.rowText(23), "File Name: rep");
  EXPECT_TRUE(image.cursorVisible);
  EXPECT_EQ(image.cursorRow, 23);
  EXPECT_EQ(image.cursorColumn, 14);
  // The whole status row is reverse video, also past its text; nothing else is.
  EXPECT_EQ(image.at(22, 79).attrs & cell::kReverse, cell::kReverse);
  EXPECT_EQ(image.at(21, 0).attrs & cell::kReverse, 0);
  EXPECT_EQ(image.at(23, 0).attrs & cell::kReverse, 0);
}

TEST_F(Layout, TheUserPaneSitsRightOfTheOutputAndSaysWhatDidNotFit) {
  EXPECT_FALSE(paneShownByDefault(99));
  EXPECT_TRUE(paneShownByDefault(100));
  for (int i = 0; i < 30; ++i) view.users.push_back("user" + std::to_string(i));
  view.paneVisible = true;
  addShown(lines, std::string(90, 'x'));
  const ScreenImage image = layoutScreen(view, 10, 100);
  const WindowSize window = outputWindow(10, 100, true);
  EXPECT_EQ(window.columns, 79);
  EXPECT_EQ(window.rows, 8);
  EXPECT_EQ(image.rowText(0).substr(79), "\xe2\x94\x82Users (30)");
  EXPECT_EQ(image.rowText(1).substr(79), "\xe2\x94\x82user0");
  EXPECT_EQ(image.rowText(7).substr(79), "\xe2\x94\x82+24 more");
  // The output wraps at the pane's border.
  EXPECT_EQ(image.rowText(6), "09:41 " + std::string(73, 'x') + "\xe2\x94\x82user5");
  EXPECT_EQ(image.rowText(7).substr(0, 23), std::string(17, 'x') + std::string(6, ' '));
  // Hidden, the output takes the whole width.
  view.paneVisible = false;
  EXPECT_EQ(layoutScreen(view, 10, 100).rowText(7), "09:41 " + std::string(90, 'x'));
}

// A view detached from the scrollback (to be laid out after the lock is let go) draws the
// same cells as the view it came from, beside the pane, scrolled back, and on a terminal
// too small; lines that arrive later do not reach it.
TEST_F(Layout, ADetachedViewDrawsWhatTheScrollbackShows) {
  for (int i = 0; i < 40; ++i)
    addShown(
        lines,
        "[amy] line " + std::to_string(i) + " " + std::string(static_cast<std::size_t>(i * 7), 'w'),
        LineKind::chat, 3);
  for (int i = 0; i < 30; ++i) view.users.push_back("user" + std::to_string(i));
  const auto cells = [](const ScreenImage& image) {
    std::vector<Cell> all;
    for (int r = 0; r < image.rows(); ++r) {
      for (int c = 0; c < image.columns(); ++c) all.push_back(image.at(r, c));
    }
    return all;
  };
  for (const bool pane : {false, true}) {
    view.paneVisible = pane;
    for (const int rows : {24, 3}) {
      TuiView detached = view;
      detachOutput(detached, rows, 100);
      EXPECT_EQ(detached.output, nullptr);
      EXPECT_EQ(cells(layoutScreen(detached, rows, 100)), cells(layoutScreen(view, rows, 100)))
          << pane << " " << rows;
    }
  }
  lines.pageUp(22, 79);
  TuiView detached = view;
  detachOutput(detached, 24, 100);
  const std::vector<Cell> scrolledBack = cells(layoutScreen(view, 24, 100));
  addShown(lines, "later");
  EXPECT_EQ(cells(layoutScreen(detached, 24, 100)), scrolledBack);
}

TEST_F(Layout, ATerminalTooSmallShowsOnlyANotice) {
  addShown(lines, "Connected!");
  for (const auto& [rows, columns] : {std::pair{5, 19}, std::pair{4, 20}, std::pair{1, 19}}) {
    const ScreenImage image = layoutScreen(view, rows, columns);
    EXPECT_EQ(image.rowText(0), std::string(kTooSmallNotice).substr(0, 19))
        << rows << "x" << columns;
    for (int r = 1; r < rows; ++r) EXPECT_EQ(image.rowText(r), "") << r;
    EXPECT_FALSE(image.cursorVisible);
  }
  const ScreenImage smallest = layoutScreen(view, 5, 20);
  EXPECT_EQ(smallest.rowText(2), "09:41 Connected!");
  // The state stays whole: the name goes first.
  EXPECT_EQ(smallest.rowText(3), " not connected");
}

TEST(StatusText, SaysWhereTheUserIs) {
  StatusInfo s;
  EXPECT_EQ(statusText(s), " (no name) | not connected");
  s.screenName = "alice";
  s.server = "localhost:9002";
  s.phase = LinkPhase::connecting;
  EXPECT_EQ(statusText(s), " alice | localhost:9002 connecting");
  s.phase = LinkPhase::lost;
  EXPECT_EQ(statusText(s), " alice | localhost:9002 lost");
  s.phase = LinkPhase::reconnecting;
  s.secondsToTry = 8;
  EXPECT_EQ(statusText(s), " alice | localhost:9002 reconnecting in 8 s");
  s.phase = LinkPhase::connected;
  s.lagSeconds = 12;
  EXPECT_EQ(statusText(s), " alice | localhost:9002 connected, lag 12 s");
  s.lagSeconds = 0;
  s.phase = LinkPhase::connected;
  s.login = "bob";
  s.resources = {"1", "2", "3", "4", "5", "6"};
  s.debug = true;
  EXPECT_EQ(statusText(s),
            " alice | localhost:9002 connected | DEBUG | login bob | I:1 F:2 M:3 E:4 RP:5 P:6");
  s.scrolledBack = true;
  s.newBelow = 3;
  EXPECT_EQ(statusText(s),
            " alice | localhost:9002 connected | scrolled back, 3 new below | DEBUG | login bob"
            " | I:1 F:2 M:3 E:4 RP:5 P:6");
  s = StatusInfo{};
  s.screenName = "alice";
  s.scrolledBack = true;
  EXPECT_EQ(statusText(s), " alice | not connected | scrolled back");
  s.newBelow = 12;
  EXPECT_EQ(statusText(s), " alice | not connected | scrolled back, 12 new below");
  s.download = DownloadStatus{"big.bin", 1572864, 3 << 20, 524288};
  EXPECT_EQ(statusText(s),
            " alice | not connected | big.bin 1.5 MiB of 3.0 MiB 512.0 KiB/s | scrolled back, 12"
            " new below");
  s.download = DownloadStatus{"", 1000, 2 << 20, 0};
  EXPECT_EQ(statusText(s),
            " alice | not connected | 1000 B of 2.0 MiB | scrolled back, 12 new below");
}

// Cells a status text takes (each of its characters takes one here).
int cellsOf(const std::string& text) {
  int cells = 0;
  for (const ScreenGlyph& glyph : screenGlyphs(text)) cells += glyph.cells;
  return cells;
}

// A bar with more to say than fits keeps what matters most: names and addresses are
// shortened before anything goes, and the connection's state never goes.
TEST(StatusText, ABarTooLongForTheTerminalKeepsWhatMattersMost) {
  StatusInfo s;
  s.screenName = "alice";
  s.server = "chat-server.somewhere-far.example.org:9002";
  s.phase = LinkPhase::connected;
  s.debug = true;
  s.login = "hero";
  s.resources = {"1200", "3400", "560", "78", "9000", "120"};
  const std::string full = statusText(s);
  EXPECT_EQ(full,
            " alice | chat-server.somewhere-far.example.org:9002 connected | DEBUG | login hero"
            " | I:1200 F:3400 M:560 E:78 RP:9000 P:120");
  EXPECT_EQ(statusText(s, static_cast<int>(full.size())), full);
  // The login goes rather than the address to four cells; the name goes at 40.
  EXPECT_EQ(statusText(s, 80),
            " alice | chat-s\xe2\x80\xa6:9002 connected | DEBUG | I:1200 F:3400 M:560"
            " E:78 RP:9000 P:120");
  EXPECT_EQ(statusText(s, 40), " chat-server.som\xe2\x80\xa6:9002 connected | DEBUG");
  s.download = DownloadStatus{"a-file-with-a-long-name.bin", 1572864, 3 << 20, 524288};
  s.scrolledBack = true;
  s.newBelow = 3;
  EXPECT_EQ(statusText(s, 80),
            " chat-\xe2\x80\xa6:9002 connected | a-file\xe2\x80\xa6 1.5 MiB of 3.0 MiB | scrolled "
            "back, 3 new below");
  EXPECT_EQ(statusText(s, 40), " chat-server.somewhere-f\xe2\x80\xa6:9002 connected");
  // Down to the smallest terminal shown, the bar fits and the state is in it.
  for (int columns = kMinColumns; columns <= 200; ++columns) {
    const std::string text = statusText(s, columns);
    EXPECT_LE(cellsOf(text), columns) << text;
    EXPECT_NE(text.find(":9002 connected"), std::string::npos) << columns << ": " << text;
  }
  // A name as long as the server cares to send is shortened in one go.
  s.download->name = std::string(200000, 'n');
  EXPECT_EQ(
      statusText(s, 80),
      " chat-\xe2\x80\xa6:9002 connected | nnnnnn\xe2\x80\xa6 1.5 MiB of 3.0 MiB | scrolled back, 3"
      " new below");
  s.server = "[fe80::1]:9002";
  s.screenName = "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e\xe3\x81\xae\xe5\x90\x8d\xe5\x89\x8d";
  EXPECT_EQ(statusText(s, 30), " [fe80::1]:9002 connected");
  EXPECT_EQ(statusText(s, 0), " [fe\xe2\x80\xa6:9002 connected");
}

// Whatever the server sends, each part reaches the bar cut to what the widest terminal
// could show, at a character's start, so a megabyte's value costs a bar no more than a
// kilobyte's.
TEST(StatusText, EveryPartIsCutBeforeTheBarIsMade) {
  // "x" and then two-byte characters: the cut falls inside one and backs off to its start.
  const std::string huge = "x" + [] {
    std::string text;
    for (int i = 0; i < (1 << 19); ++i) text += "\xc3\xa9";
    return text;
  }();
  std::string kept = "x";
  while (kept.size() + 2 <= kBarPartBytes) kept += "\xc3\xa9";
  kept += "\xe2\x80\xa6";
  StatusInfo s;
  s.screenName = huge;
  s.server = huge + ":9002";
  s.phase = LinkPhase::connected;
  s.login = huge;
  s.download = DownloadStatus{huge, 1024, 2048, 0};
  s.resources = {huge, huge, huge, huge, huge, "7"};
  const std::string bar = statusText(s);
  EXPECT_EQ(bar, " " + kept + " | " + kept + ":9002 connected | " + kept +
                     " 1.0 KiB of 2.0 KiB | login " + kept + " | I:" + kept + " F:" + kept +
                     " M:" + kept + " E:" + kept + " RP:" + kept + " P:7");
  // A port as long is cut the same way.
  s.server = "host:" + huge;
  EXPECT_THAT(statusText(s), ::testing::HasSubstr(" | host:" + kept + " connected | "));
  // At a terminal's width the bar is as it is for a value just past the cut.
  StatusInfo small = s;
  const std::string justPast = huge.substr(0, kBarPartBytes + 1);
  small.screenName = small.login = small.download->name = justPast;
  small.server = "host:" + justPast;
  small.resources = {justPast, justPast, justPast, justPast, justPast, "7"};
  for (const int columns : {80, 200, 1000}) {
    EXPECT_EQ(statusText(s, columns), statusText(small, columns)) << columns;
  }
}

// A value from the network goes to the bar as if made screen-safe whole and then cut.
TEST(StatusText, ABarValueIsWhatTheBarMakesOfTheWholeValue) {
  const std::string escapes = [] {
    std::string text;
    while (text.size() < 3 * kBarPartBytes) text += "\x1b[2J\xe6\x97\xa5";
    return text;
  }();
  for (const std::string& raw :
       {std::string(), std::string("1200"), std::string(kBarPartBytes, 'x'),
        std::string(1 << 20, 'x'), std::string(kBarPartBytes - 1, 'x') + "\xe6\x97\xa5",
        std::string(kBarPartBytes - 1, 'x') + "\xe6\x97", escapes}) {
    EXPECT_EQ(barValue(raw), barPart(screenSafe(raw))) << raw.size();
  }
}

TEST(ByteCount, OneDecimalRoundedDown) {
  const std::pair<std::int64_t, std::string> cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KiB"},
      {1535, "1.4 KiB"},
      {1048575, "1023.9 KiB"},
      {1048576, "1.0 MiB"},
      {268435456, "256.0 MiB"},
  };
  for (const auto& [bytes, text] : cases) EXPECT_EQ(byteCount(bytes), text) << bytes;
}

TEST_F(Layout, LinesAreDrawnAsWhatTheyAre) {
  addShown(lines, "Error: Unable to connect socket", LineKind::error);
  addShown(lines, "[amy] hi alice", LineKind::mention, 3);
  addShown(lines, "[alice] hi", LineKind::own, 5);
  addShown(lines, "Querying Server", LineKind::server);
  addShown(lines, "[bob] \xe6\x97\xa5x", LineKind::chat, 3);
  const ScreenImage image = layoutScreen(view, 8, 40);
  EXPECT_EQ(image.at(1, 6).color, CellColor::red);
  // A sender's name has the colour of that name; the rest of a mention is highlighted.
  EXPECT_EQ(image.at(2, 7).glyph, "a");
  EXPECT_EQ(image.at(2, 7).sender, senders.colorOf("amy"));
  EXPECT_EQ(image.at(2, 13).color, CellColor::yellow);
  EXPECT_EQ(image.at(2, 13).attrs & cell::kBold, cell::kBold);
  EXPECT_EQ(image.at(3, 14).attrs & cell::kBold, cell::kBold);
  EXPECT_EQ(image.at(4, 6).attrs & cell::kDim, cell::kDim);
  EXPECT_EQ(image.at(5, 12).glyph, "\xe6\x97\xa5");
  EXPECT_EQ(image.at(5, 13).glyph, "");
  EXPECT_EQ(image.at(5, 14).glyph, "x");
  EXPECT_EQ(image.at(5, 15).attrs, 0);
  EXPECT_EQ(image.at(5, 7).sender, senders.colorOf("bob"));
  EXPECT_EQ(image.at(5, 10).sender, 0);
  EXPECT_NE(senders.colorOf("amy"), senders.colorOf("bob"));
}

// Only what the line's sender says is a name: a bracket in a server text or in a message is
// not, and a name holding "] " is coloured whole.
TEST_F(Layout, OnlyTheSenderIsColouredAsAName) {
  addShown(lines, "[bob] looks like chat", LineKind::server);
  addShown(lines, "[a] b] hi", LineKind::chat, 4);
  addShown(lines, "[eve\n  [x]] hi", LineKind::chat, 9);
  const ScreenImage image = layoutScreen(view, 8, 40);
  EXPECT_EQ(image.rowText(2), "09:41 [bob] looks like chat");
  EXPECT_EQ(image.at(2, 7).color, CellColor::none);
  EXPECT_EQ(image.at(2, 7).attrs, cell::kDim);
  for (int c = 7; c < 11; ++c) EXPECT_EQ(image.at(3, c).sender, senders.colorOf("a] b")) << c;
  EXPECT_EQ(image.at(3, 11).sender, 0);
  // A line break inside the name: the name's part on the first line is coloured, no more.
  EXPECT_EQ(image.rowText(4), "09:41 [eve");
  EXPECT_EQ(image.at(4, 9).sender, senders.colorOf("eve\n  [x]"));
  EXPECT_EQ(image.rowText(5), "        [x]] hi");
  EXPECT_EQ(image.at(5, 9).sender, 0);
}

TEST(SenderColors, TheFirstNamesAllDifferAndANameKeepsItsColour) {
  SenderColors colors;
  std::vector<std::uint8_t> given;
  for (int i = 0; i < 16; ++i) given.push_back(colors.colorOf("user" + std::to_string(i)));
  std::vector<std::uint8_t> sorted = given;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(std::unique(sorted.begin(), sorted.end()), sorted.end());
  EXPECT_GE(sorted.front(), 1);
  EXPECT_LE(sorted.back(), kSenderColors256.size());
  EXPECT_EQ(colors.colorOf("user3"), given[3]);
  // Past the set the colours come round again, in the same order.
  EXPECT_EQ(colors.colorOf("user16"), given[0]);
  // Every colour of the set is one of the 256 a terminal has, never its red.
  for (const short c : kSenderColors256) {
    EXPECT_TRUE(c >= 16 && c < 256) << c;
  }
  for (const short c : kSenderColors8) EXPECT_TRUE(c >= 2 && c <= 6) << c;
}

}  // namespace
