#include "core/game_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

namespace game {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr std::int64_t kMinute = 60'000;

std::array<std::string, kTotalCount> totals(std::string influence, std::string food,
                                            std::string minerals = "0", std::string energy = "0",
                                            std::string research = "0", std::string power = "0") {
  return {influence, food, minerals, energy, research, power};
}

TEST(GameNumbers, GroupedAndSigned) {
  const struct {
    std::int64_t value;
    const char* grouped;
    const char* change;
  } cases[] = {
      {0, "0", "+0"},
      {999, "999", "+999"},
      {1984, "1,984", "+1,984"},
      {-1200, "-1,200", "-1,200"},
      {1234567, "1,234,567", "+1,234,567"},
      {INT64_MIN, "-9,223,372,036,854,775,808", "-9,223,372,036,854,775,808"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(groupedNumber(c.value), c.grouped) << c.value;
    EXPECT_EQ(signedChange(c.value), c.change) << c.value;
  }
  EXPECT_EQ(ordinal(1), "1st");
  EXPECT_EQ(ordinal(2), "2nd");
  EXPECT_EQ(ordinal(3), "3rd");
  EXPECT_EQ(ordinal(4), "4th");
  EXPECT_EQ(ordinal(11), "11th");
  EXPECT_EQ(ordinal(12), "12th");
  EXPECT_EQ(ordinal(22), "22nd");
}

TEST(GameState, ChangesAtEachRefreshAndSinceTheLogin) {
  GameState game;
  game.loggedIn("demo");
  game.refreshed(totals("100", "5,000"), 0);
  TotalView food = game.total(Total::food);
  EXPECT_EQ(food.value, 5000);
  EXPECT_EQ(food.lastChange, std::nullopt);  // one refresh: nothing to compare with
  EXPECT_EQ(food.ratePerHour, std::nullopt);

  game.refreshed(totals("100", "5,024"), 2 * kMinute);
  game.refreshed(totals("90", "5,002"), 4 * kMinute);
  food = game.total(Total::food);
  EXPECT_EQ(food.lastChange, -22);
  EXPECT_TRUE(food.fell());
  EXPECT_EQ(food.sinceLogin, 2);
  ASSERT_TRUE(food.ratePerHour);
  EXPECT_DOUBLE_EQ(*food.ratePerHour, 2.0 * 60 / 4);  // +2 over 4 minutes
  EXPECT_EQ(game.total(Total::influence).sinceLogin, -10);
  EXPECT_EQ(game.changesLine(),
            "Influence 90 (-10) \xC2\xB7 Food 5,002 (-22) \xC2\xB7 Minerals 0 (+0) \xC2\xB7 "
            "Energy 0 (+0) \xC2\xB7 Research Points 0 (+0) \xC2\xB7 Power 0 (+0)");
}

// One read may bring two refreshes: the second still has its change, and no rate can be
// taken over no time.
TEST(GameState, TwoRefreshesAtTheSameMomentStillChange) {
  GameState game;
  game.loggedIn("demo");
  game.refreshed(totals("1", "2"), kMinute);
  game.refreshed(totals("1", "1"), kMinute);
  const TotalView food = game.total(Total::food);
  EXPECT_EQ(food.lastChange, -1);
  EXPECT_EQ(food.sinceLogin, -1);
  EXPECT_EQ(food.ratePerHour, std::nullopt);
}

TEST(GameState, TheRateCoversTheLastHalfHourAcrossGaps) {
  GameState game;
  game.loggedIn("demo");
  // An hour of steady growth at 600 an hour, then a 20-minute gap (a dropped link), then
  // growth at 1,200 an hour.
  std::int64_t food = 0;
  std::int64_t t = 0;
  for (; t <= 60 * kMinute; t += 2 * kMinute, food += 20) {
    game.refreshed(totals("0", std::to_string(food)), t);
  }
  food -= 20;
  t -= 2 * kMinute;
  EXPECT_DOUBLE_EQ(*game.total(Total::food).ratePerHour, 600.0);
  t += 20 * kMinute;
  food += 400;  // the gap grew at 1,200 an hour too
  game.refreshed(totals("0", std::to_string(food)), t);
  // The window starts 30 minutes back: the sample 10 minutes before the gap.
  EXPECT_DOUBLE_EQ(*game.total(Total::food).ratePerHour, (100.0 + 400.0) * 60 / 30);
  // A gap longer than the window leaves nothing to measure a rate over.
  t += 40 * kMinute;
  game.refreshed(totals("0", std::to_string(food + 800)), t);
  EXPECT_EQ(game.total(Total::food).ratePerHour, std::nullopt);
  EXPECT_EQ(game.total(Total::food).lastChange, 800);
  // Memory stays bounded however long the run and however often totals come.
  for (int i = 0; i < 10'000; ++i) game.refreshed(totals("0", "1"), t + i);
  EXPECT_DOUBLE_EQ(*game.total(Total::food).ratePerHour, 0.0);
}

TEST(GameState, ValuesThatMakeNoSenseNeverBreakThePanel) {
  GameState game;
  game.loggedIn("demo");
  game.refreshed(totals("lots", "5000", "9223372036854775807", "-7", "1,2,3", "12"), 0);
  const TotalView influence = game.total(Total::influence);
  EXPECT_EQ(influence.shown, "lots");
  EXPECT_EQ(influence.value, std::nullopt);
  EXPECT_EQ(game.total(Total::minerals).value, std::nullopt);  // 19 digits
  EXPECT_EQ(game.total(Total::energy).value, -7);

  // A wild jump starts the series again: no change or rate spans it.
  game.refreshed(totals("lots", "5000", "0", "-7", "123", "999999999999999999"), kMinute);
  const TotalView power = game.total(Total::power);
  EXPECT_EQ(power.value, 999999999999999999);
  EXPECT_EQ(power.lastChange, std::nullopt);
  EXPECT_EQ(power.sinceLogin, std::nullopt);
  EXPECT_EQ(power.ratePerHour, std::nullopt);
  EXPECT_TRUE(power.jumped);
  // A value seen for the first time, a steady one and one that did not parse are no jumps.
  EXPECT_FALSE(game.total(Total::researchPoints).jumped);
  EXPECT_FALSE(game.total(Total::food).jumped);
  EXPECT_FALSE(game.total(Total::influence).jumped);
  game.refreshed(totals("lots", "5000", "0", "-7", "123", "999999999999999990"), 2 * kMinute);
  EXPECT_FALSE(game.total(Total::power).jumped);
  EXPECT_EQ(game.total(Total::power).lastChange, -9);
  EXPECT_DOUBLE_EQ(*game.total(Total::power).ratePerHour, -9.0 * 60);
  EXPECT_EQ(game.changesLine().substr(0, 15), "Influence lots ");
}

TEST(GameState, AnAlertFiresOncePerCrossing) {
  GameState game;
  game.loggedIn("demo");
  EXPECT_EQ(game.addAlert({Total::food, Alert::Direction::below, 2000}), std::nullopt);
  EXPECT_THAT(game.refreshed(totals("0", "2100"), 0), IsEmpty());
  EXPECT_THAT(game.refreshed(totals("0", "1984"), 1), ElementsAre("Food fell below 2000 (1,984)"));
  EXPECT_TRUE(game.alerting());
  EXPECT_THAT(game.refreshed(totals("0", "1500"), 2), IsEmpty());  // still below: once
  EXPECT_FALSE(game.alerting());
  EXPECT_THAT(game.refreshed(totals("0", "junk"), 3), IsEmpty());
  EXPECT_THAT(game.refreshed(totals("0", "2000"), 4), IsEmpty());  // back: armed again
  EXPECT_THAT(game.refreshed(totals("0", "1999"), 5), ElementsAre("Food fell below 2000 (1,999)"));

  // Already past when set: fires at once, and not again at the next refresh.
  EXPECT_EQ(game.addAlert({Total::power, Alert::Direction::above, -1}), "Power rose above -1 (0)");
  EXPECT_THAT(game.refreshed(totals("0", "1999"), 6), IsEmpty());
}

TEST(GameState, TheHistoryBelongsToTheAccount) {
  GameState game;
  game.addAlert({Total::food, Alert::Direction::below, 2000});
  game.loggedIn("demo");
  // Already past at the login: once.
  EXPECT_THAT(game.refreshed(totals("0", "1000"), 0), ElementsAre("Food fell below 2000 (1,000)"));
  game.refreshed(totals("0", "1100"), 2 * kMinute);

  // A drop and a login to the same account carries on: no alert again, the rate goes on.
  game.loggedIn("demo");
  EXPECT_THAT(game.refreshed(totals("0", "1200"), 4 * kMinute), IsEmpty());
  EXPECT_EQ(game.total(Total::food).sinceLogin, 200);
  EXPECT_DOUBLE_EQ(*game.total(Total::food).ratePerHour, 3000.0);

  // Another account starts afresh, and the alert that is past fires for it once.
  game.loggedIn("other");
  EXPECT_EQ(game.total(Total::food).value, std::nullopt);
  EXPECT_EQ(game.lastRefresh(), std::nullopt);
  EXPECT_THAT(game.refreshed(totals("0", "1500"), 5 * kMinute),
              ElementsAre("Food fell below 2000 (1,500)"));
  EXPECT_EQ(game.total(Total::food).sinceLogin, 0);
}

TEST(AlertCommand, Reading) {
  const auto add = [](std::string_view text) {
    const AlertCommand command = readAlertCommand(text);
    return std::holds_alternative<AddAlert>(command) ? alertText(std::get<AddAlert>(command).alert)
                                                     : std::string("not added");
  };
  EXPECT_EQ(add(" Food < 2000"), "Food < 2000");
  EXPECT_EQ(add("power>1,000"), "Power > 1000");
  EXPECT_EQ(add("RP > -5"), "Research Points > -5");
  EXPECT_EQ(add("research points < 10"), "Research Points < 10");
  EXPECT_TRUE(std::holds_alternative<ListAlerts>(readAlertCommand("  ")));
  ASSERT_TRUE(std::holds_alternative<ClearAlert>(readAlertCommand("clear 2")));
  EXPECT_EQ(std::get<ClearAlert>(readAlertCommand("CLEAR 2")).number, 2u);
  for (const char* wrong : {"Gold < 5", "Food <", "Food < many", "clear", "clear 0", "clear x",
                            "Food", "Food < 99999999999999999999"}) {
    EXPECT_TRUE(std::holds_alternative<AlertMistake>(readAlertCommand(wrong))) << wrong;
  }
  EXPECT_EQ(std::get<AlertMistake>(readAlertCommand("Gold < 5")).text.substr(0, 19),
            "Unknown total: Gold");

  GameState game;
  for (std::size_t i = 0; i < GameState::kMaxAlerts + 5; ++i) {
    if (!game.alertsFull()) game.addAlert({Total::food, Alert::Direction::below, 1});
  }
  EXPECT_EQ(game.alerts().size(), GameState::kMaxAlerts);
  EXPECT_TRUE(game.clearAlert(1));
  EXPECT_FALSE(game.clearAlert(GameState::kMaxAlerts));
}

TEST(TopFive, ReadsNumberedAnswersOnly) {
  const std::vector<Ranked> entries =
      readTopFive("1. alice (power 1,234)\r\n2. bob (power 900)\r\n3. carol_x score -5 then 7\r\n");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "alice");
  EXPECT_EQ(entries[0].score, 1234);
  EXPECT_EQ(entries[0].scoreLabel, "power");
  EXPECT_EQ(entries[2].name, "carol_x");
  EXPECT_EQ(entries[2].score, -5);
  EXPECT_EQ(entries[2].scoreLabel, "score");

  for (const char* other : {"No game accounts", "", "1. alice", "2. alice (power 5)",
                            "1. alice (power 5)\r\n3. bob (power 4)", "1.alice 5",
                            "1. alice (power 5)\r\nand more", "99999999999. x 1"}) {
    EXPECT_THAT(readTopFive(other), IsEmpty()) << other;
  }
}

TEST(TopFive, MovementsWithTiesAndNewcomers) {
  GameState game;
  EXPECT_THAT(game.topFive("1. alice (power 500)\r\n2. bob (power 400)\r\n3. carol (power 300)\r\n"
                           "4. erin (power 300)"),
              IsEmpty());  // the first answer has nothing to move from
  EXPECT_THAT(game.topFive("not a list"), IsEmpty());
  EXPECT_EQ(game.latestTopFive().size(), 4u);  // an answer of another shape is not tracked
  EXPECT_THAT(game.topFive("1. alice (power 512)\r\n2. carol (power 440)\r\n3. bob (power 400)\r\n"
                           "4. dave (power 300)"),
              ElementsAre("alice power +12", "carol up 1 to 2nd, power +140", "bob down 1 to 3rd",
                          "dave new at 4th", "erin left the list"));
  EXPECT_THAT(game.topFive("1. alice (power 512)\r\n2. carol (power 440)\r\n3. bob (power 400)\r\n"
                           "4. dave (power 300)"),
              IsEmpty());
}

}  // namespace
}  // namespace game
