// The game panel laid out on the cell grid: what a player reads in the pane or the F3
// overlay, and how its cells are coloured.
#include <gtest/gtest.h>

#include <string>

#include "frontend/tui_layout.h"

namespace {

// sampleGame builds a panel with one row for each case the layout tests check. Food rises by 24
// and Energy falls by 5. Influence has a change of zero and no rate, so it shows a dash. Minerals
// has only its text, and Research has a zero rate.
GameView sampleGame() {
  GameView game;
  event::GamePanel& panel = game.panel;
  panel.account = "demo";
  // set fills the totals slot indexed by the Total enumerator. The fields go in this order: shown
  // text, value, change since last refresh, change since login, hourly rate.
  const auto set = [&](game::Total which, std::string shown, std::optional<std::int64_t> value,
                       std::optional<std::int64_t> last, std::optional<std::int64_t> login,
                       std::optional<double> rate) {
    panel.totals[static_cast<std::size_t>(which)] = {std::move(shown), value, last, login, rate};
  };
  set(game::Total::influence, "1,000", 1000, 0, 0, std::nullopt);
  set(game::Total::food, "5,024", 5024, 24, 124, 720.0);
  set(game::Total::minerals, "lots", std::nullopt, std::nullopt, std::nullopt, std::nullopt);
  set(game::Total::energy, "95", 95, -5, -5, -150.0);
  set(game::Total::researchPoints, "3", 3, 0, 0, 0.0);
  set(game::Total::power, "500", 500, 4, 8, 120.0);
  panel.lastRefreshWallMs = 1;
  panel.nextRefreshSteadyMs = 172'000;
  // The second entry's name matches the account, so its row is the one drawn with a trailing star.
  panel.topFive = {{1, "alice", 900, "power"}, {2, "demo", 500, "power"}};
  game.refreshedAt = "12:04:10";
  game.steadyNowMs = 100'000;
  return game;
}

// Returns the first row whose text contains the given text, or -1 if no row does. The tests
// compare against -1 to check that something is absent.
int rowWith(const ScreenImage& image, const std::string& text) {
  for (int r = 0; r < image.rows(); ++r) {
    if (image.rowText(r).find(text) != std::string::npos) return r;
  }
  return -1;
}

}  // namespace

TEST(GamePanel, RowsShowValuesChangesRatesAndTheTopFive) {
  GameView game = sampleGame();
  ScreenImage image(20, 44);
  // used is the number of rows the panel filled. Here that is twelve, one for each expected row
  // below.
  const int used = layoutGamePanel(image, game, 0, 0, 44, 20);
  const char* const kRows[] = {
      "Game demo",
      "              value   last  login     /h",
      "Influence     1,000     +0     +0      \xe2\x80\x93",
      "Food          5,024    +24   +124   +720",
      "Minerals       lots",
      "Energy           95     -5     -5   -150",
      "Research          3     +0     +0     +0",
      "Power           500     +4     +8   +120",
      "at 12:04:10, next in 1:12",
      "Top five",
      "1. alice                               900",
      "2. demo                                500 *",
  };
  ASSERT_EQ(used, static_cast<int>(std::size(kRows)));
  for (int r = 0; r < used; ++r) EXPECT_EQ(image.rowText(r), kRows[r]) << r;
  // Rises green, falls red, the rest plain.
  EXPECT_EQ(image.at(3, 18).color, CellColor::green);
  EXPECT_EQ(image.at(5, 18).color, CellColor::red);
  EXPECT_EQ(image.at(2, 18).color, CellColor::none);
  // Without alerting set, no row carries the word.
  EXPECT_EQ(rowWith(image, "ALERT"), -1);

  game.panel.alerting = true;
  ScreenImage alerted(20, 44);
  layoutGamePanel(alerted, game, 0, 0, 44, 20);
  EXPECT_EQ(alerted.rowText(0), "Game demo                              ALERT");
  // Column 40 falls inside the word ALERT, which is drawn at the right end of the title row.
  EXPECT_EQ(alerted.at(0, 40).color, CellColor::red);
}

TEST(GamePanel, SitsInThePaneWhenWideAndOverTheOutputWithF3WhenNarrow) {
  TuiView view;
  view.users = {"amy", "bob"};
  view.game = sampleGame();
  view.paneVisible = true;
  const ScreenImage wide = layoutScreen(view, 30, 200);
  // At 200 columns with the pane visible, the game panel sits above the user list in the same
  // pane.
  const int food = rowWith(wide, "Food          5,024");
  const int users = rowWith(wide, "Users (2)");
  ASSERT_GE(food, 0);
  EXPECT_GT(users, food);
  EXPECT_EQ(wide.rowText(users + 1).substr(wide.rowText(users + 1).size() - 3), "amy");
  // The output loses the game pane's width plus one column for the border.
  EXPECT_EQ(outputWindow(30, 200, true, true).columns, 200 - kGamePaneColumns - 1);

  view.paneVisible = false;
  const ScreenImage narrow = layoutScreen(view, 24, 80);
  EXPECT_EQ(rowWith(narrow, "Food"), -1);
  view.gameOverlay = true;
  const ScreenImage overlaid = layoutScreen(view, 24, 80);
  const int row = rowWith(overlaid, "Food          5,024");
  ASSERT_GE(row, 0);
  // The first 36 cells of the overlay's row are blank, so the overlay starts further to the right.
  EXPECT_EQ(overlaid.rowText(row).substr(0, 36), std::string(36, ' '));
}

TEST(GamePanel, Countdown) {
  const std::pair<std::int64_t, const char*> kCases[] = {
      {72'000, "1:12"}, {5'999, "0:05"}, {0, "0:00"}, {-3'000, "0:00"}, {600'000, "10:00"}};
  for (const auto& [ms, text] : kCases) EXPECT_EQ(countdown(ms), text) << ms;
}

// Values too wide for their column push the next ones along; what did not parse or jumped
// past belief stands alone as it came; the row is cut at the edge with an ellipsis.
TEST(GamePanel, WideAndUntrustedValuesKeepTheirNeighboursApart) {
  struct Case {
    game::TotalView total;
    const char* row;
  };
  // In the first case the 15-digit value pushes "last" and "login" right, and the row is cut at 44
  // cells with an ellipsis. In the last case, the trailing true leaves only the shown text,
  // without commas, changes or rate.
  const Case kCases[] = {
      {{"123456789012345", 123456789012345, 24, 1'000'000'000, 7.0},
       "Food      123,456,789,012,345    +24 +1,000\xe2\x80\xa6"},
      {{"12345678", 12345678, 24, 124, 720.0}, "Food      12,345,678    +24   +124   +720"},
      {{"a great deal of food, more than anyone could eat", std::nullopt, {}, {}, {}},
       "Food      a great deal of food, more than a\xe2\x80\xa6"},
      {{"999999999999999999", 999999999999999999, std::nullopt, std::nullopt, std::nullopt, true},
       "Food      999999999999999999"},
  };
  for (const Case& c : kCases) {
    GameView game = sampleGame();
    // Only the Food total is replaced, and Food is drawn on row 3.
    game.panel.totals[static_cast<std::size_t>(game::Total::food)] = c.total;
    ScreenImage image(20, 44);
    layoutGamePanel(image, game, 0, 0, 44, 20);
    EXPECT_EQ(image.rowText(3), c.row);
  }
}

// The colour of a change only shades it: the drawing leaves such cells plain without
// colours, where an error's red turns bold.
TEST(GamePanel, ChangesAreMarkedAsShadedByColourAlone) {
  ScreenImage image(20, 44);
  layoutGamePanel(image, sampleGame(), 0, 0, 44, 20);
  EXPECT_NE(image.at(3, 18).attrs & cell::kColorOnly, 0);  // Food's rise
  EXPECT_NE(image.at(5, 18).attrs & cell::kColorOnly, 0);  // Energy's fall
}

TEST(GamePanel, WhereThePanelGoes) {
  struct Case {
    bool paneVisible;
    bool overlay;
    int columns;
    PanelPlace place;
  };
  // A visible pane holds the panel at 120 columns but not at 119. Below that, only the overlay
  // shows it. Without the pane, the overlay shows the panel at any width listed here.
  const Case kCases[] = {
      {true, false, 200, PanelPlace::pane},   {true, true, 120, PanelPlace::pane},
      {true, false, 119, PanelPlace::none},   {true, true, 119, PanelPlace::overlay},
      {false, false, 200, PanelPlace::none},  {false, true, 200, PanelPlace::overlay},
      {false, true, 80, PanelPlace::overlay}, {false, false, 80, PanelPlace::none},
  };
  for (const Case& c : kCases) {
    EXPECT_EQ(gamePanelPlace(c.paneVisible, c.overlay, c.columns), c.place)
        << c.paneVisible << c.overlay << " " << c.columns;
  }
}

// The screen redraws for the countdown exactly when its text changes, and not at all once
// it stays at 0:00.
TEST(GamePanel, TheCountdownRedrawsAsItsSecondChanges) {
  // Each pair gives the time left and how many ms pass before its text changes. For example,
  // 72,500 shows 1:12 until 501 ms later, when 71,999 shows 1:11.
  const std::pair<std::int64_t, std::optional<std::int64_t>> kCases[] = {
      {72'500, 501},     {72'000, 1},           {1'000, 1}, {119'999, 1'000}, {999, std::nullopt},
      {0, std::nullopt}, {-4'000, std::nullopt}};
  for (const auto& [left, step] : kCases) {
    EXPECT_EQ(countdownChangesIn(left), step) << left;
    if (!step) continue;
    // The text is unchanged one ms before the step and differs at the step itself.
    EXPECT_EQ(countdown(left - *step + 1), countdown(left)) << left;
    EXPECT_NE(countdown(left - *step), countdown(left)) << left;
  }
}
