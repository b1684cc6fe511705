// The game account in the session: logins, refreshes and top-five answers feed the model;
// "@alert" sets what fires; the panel and the alert lines are what the front ends get.
#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "session_fixture.h"

namespace {

using Lines = std::vector<std::string>;

message serverText(const std::string& text) {
  return message(-1, "server", text, msgInfo);
}

message totals(const std::array<std::string, 6>& values) {
  message m(-1, "server", "RESOURCE_DATA", msgData);
  const char* keys[] = {"Influence", "Food", "Minerals", "Energy", "ResearchPoints", "kq7power"};
  for (std::size_t i = 0; i < values.size(); ++i) m.setValue(keys[i], values[i]);
  return m;
}

void logIn(ClientFixture& f, const std::string& account) {
  f.type("@kq7:login");
  f.type(account);
  f.type("pw");
  message confirmed = serverText("Login successful");
  confirmed.setValue("Clue", "LOGGED_IN");
  f.dispatch(confirmed);
}

// A refresh a minute after the last, with food as given and the rest steady.
void refresh(ClientFixture& f, const std::string& food) {
  f.now.steadyMs += 60'000;
  f.now.wallMs += 60'000;
  f.dispatch(totals({"10", food, "30", "40", "50", "60"}));
}

const game::TotalView& food(const event::GamePanel& panel) {
  return panel.totals[static_cast<std::size_t>(game::Total::food)];
}

// The lines of a kind, in order.
Lines linesOf(const Recorded& seen, const std::string& kind) {
  Lines out;
  for (std::size_t i = 0; i < seen.lines.size(); ++i) {
    if (seen.kinds[i] == kind) out.push_back(seen.lines[i]);
  }
  return out;
}

}  // namespace

TEST(GameSession, RefreshesMakeAPanelWithChangesAndTheNextRefresh) {
  ClientFixture f;
  logIn(f, "demo");
  ASSERT_EQ(f.seen->panels.size(), 1u);
  EXPECT_EQ(f.seen->panels[0].account, "demo");
  EXPECT_FALSE(f.seen->panels[0].lastRefreshWallMs);
  f.forget();

  refresh(f, "5,000");
  const std::int64_t firstWall = f.now.wallMs;
  refresh(f, "5,024");
  ASSERT_EQ(f.seen->resources.size(), 2u);
  ASSERT_EQ(f.seen->panels.size(), 2u);
  const event::GamePanel& panel = f.seen->panels[1];
  EXPECT_TRUE(panel.refreshed);
  EXPECT_EQ(food(panel).shown, "5,024");
  EXPECT_EQ(food(panel).lastChange, 24);
  EXPECT_EQ(food(panel).sinceLogin, 24);
  EXPECT_EQ(panel.lastRefreshWallMs, f.now.wallMs);
  EXPECT_EQ(f.seen->panels[0].lastRefreshWallMs, firstWall);
  EXPECT_EQ(panel.nextRefreshSteadyMs, f.deadline);
  EXPECT_NE(panel.changes.find("Food 5,024 (+24)"), std::string::npos) << panel.changes;
  EXPECT_FALSE(panel.alerting);
}

TEST(GameSession, AlertCommandsAndCrossings) {
  ClientFixture f;
  logIn(f, "demo");
  refresh(f, "2,100");
  f.forget();
  struct Step {
    const char* typed;  // a line typed, or nullptr for a refresh with `food`
    const char* food;
    Lines messages;
    Lines errors;
    Lines alerts;
  };
  const Step kSteps[] = {
      {"@alert", nullptr, {"No alerts set"}, {}, {}},
      {"@alert Food < 2000", nullptr, {"Alert 1 set: Food < 2000"}, {}, {}},
      {"@alert Power > 10", nullptr, {"Alert 2 set: Power > 10"}, {}, {"Power rose above 10 (60)"}},
      {nullptr, "2,050", {}, {}, {}},
      {nullptr, "1,984", {}, {}, {"Food fell below 2000 (1,984)"}},
      // Once per crossing, not at every refresh below the line.
      {nullptr, "1,950", {}, {}, {}},
      {nullptr, "2,001", {}, {}, {}},
      {nullptr, "1,999", {}, {}, {"Food fell below 2000 (1,999)"}},
      {"@alert", nullptr, {"Alerts:", "  1. Food < 2000", "  2. Power > 10"}, {}, {}},
      {"@alert clear 1", nullptr, {"Alert cleared: Food < 2000"}, {}, {}},
      {"@alert clear 5", nullptr, {}, {"No alert 5"}, {}},
      {nullptr, "2,500", {}, {}, {}},
      {nullptr, "1,500", {}, {}, {}},
      {"@alert Food <",
       nullptr,
       {},
       {"Usage: @alert TOTAL < N, @alert TOTAL > N, @alert clear N, or @alert alone to list"},
       {}},
      {"@alert", nullptr, {"Alerts:", "  1. Power > 10"}, {}, {}},
  };
  for (const Step& step : kSteps) {
    const std::string what = step.typed ? step.typed : std::string("food ") + step.food;
    if (step.typed) {
      f.type(step.typed);
    } else {
      refresh(f, step.food);
    }
    EXPECT_EQ(linesOf(*f.seen, "message"), step.messages) << what;
    EXPECT_EQ(linesOf(*f.seen, "error"), step.errors) << what;
    EXPECT_EQ(linesOf(*f.seen, "alert"), step.alerts) << what;
    if (!step.alerts.empty()) {
      ASSERT_FALSE(f.seen->panels.empty()) << what;
      EXPECT_TRUE(f.seen->panels.back().alerting) << what;
    }
    f.forget();
  }
  // Nothing of it went to the server.
  EXPECT_TRUE(f.link->sent.empty());
}

TEST(GameSession, PresetAlertsFireAtTheFirstRefresh) {
  ClientFixture f;
  f.session->presetAlerts({{game::Total::food, game::Alert::Direction::below, 2000}});
  logIn(f, "demo");
  f.forget();
  refresh(f, "1,000");
  EXPECT_EQ(linesOf(*f.seen, "alert"), (Lines{"Food fell below 2000 (1,000)"}));
}

TEST(GameSession, TheSameAccountCarriesOnAfterADropAnotherStartsAfresh) {
  ClientFixture f;
  f.type("@alert Food < 2000");
  logIn(f, "demo");
  refresh(f, "2,100");
  refresh(f, "1,900");
  f.dropConnection();
  f.forget();
  f.type("@connect");
  f.type("localhost");
  logIn(f, "demo");
  refresh(f, "1,800");
  // Still below: no second alert, and the history goes on.
  EXPECT_TRUE(linesOf(*f.seen, "alert").empty());
  ASSERT_FALSE(f.seen->panels.empty());
  EXPECT_EQ(food(f.seen->panels.back()).sinceLogin, -300);
  EXPECT_EQ(food(f.seen->panels.back()).lastChange, -100);

  f.forget();
  logIn(f, "alice");
  ASSERT_FALSE(f.seen->panels.empty());
  EXPECT_EQ(f.seen->panels.back().account, "alice");
  EXPECT_TRUE(f.seen->panels.back().totals[1].shown.empty());
  refresh(f, "1,700");
  // A new account's totals already past the line fire once.
  EXPECT_EQ(linesOf(*f.seen, "alert"), (Lines{"Food fell below 2000 (1,700)"}));
  EXPECT_EQ(food(f.seen->panels.back()).sinceLogin, 0);
}

TEST(GameSession, TopFiveAnswersShowTheirMovements) {
  ClientFixture f;
  logIn(f, "demo");
  f.forget();
  const std::string first =
      "1. alice (power 900)\r\n2. bob (power 800)\r\n3. carol (power 700)\r\n"
      "4. dave (power 600)\r\n5. demo (power 500)";
  const std::string second =
      "1. alice (power 900)\r\n2. carol (power 840)\r\n3. bob (power 800)\r\n"
      "4. dave (power 600)\r\n5. demo (power 500)";
  // Numbered text nobody asked for is not an answer.
  f.dispatch(serverText(second));
  EXPECT_TRUE(f.seen->panels.empty());
  f.type("@kq7:top5");
  f.dispatch(serverText(first));
  ASSERT_EQ(f.seen->panels.size(), 1u);
  EXPECT_EQ(f.seen->panels[0].topFive.size(), 5u);
  f.forget();

  f.type("@kq7:top5");
  f.dispatch(serverText(second));
  EXPECT_EQ(f.seen->lines, (Lines{"\r\nRetrieving Top 5 KQ7 Players:", second,
                                  "  carol up 1 to 2nd, power +140", "  bob down 1 to 3rd"}));
  ASSERT_EQ(f.seen->panels.size(), 1u);
  EXPECT_EQ(f.seen->panels[0].topFive[1].name, "carol");
  f.forget();

  // An answer of another shape is shown and not tracked: the list stays.
  f.type("@kq7:top5");
  f.dispatch(serverText("The top five are resting"));
  EXPECT_EQ(f.seen->lines,
            (Lines{"\r\nRetrieving Top 5 KQ7 Players:", "The top five are resting"}));
  EXPECT_TRUE(f.seen->panels.empty());
  EXPECT_EQ(f.session->game().latestTopFive()[1].name, "carol");
}

// The countdown the panel shows is the refresh timer's, counted from the login, whatever
// else the session is waiting for.
TEST(GameSession, TheNextRefreshCountsFromTheLoginAndIgnoresOtherTimers) {
  ClientFixture f;
  // Logged in long after the start: the login's own answer is the refresh.
  f.now.steadyMs += 10 * 60'000;
  const std::int64_t loginAt = f.now.steadyMs;
  logIn(f, "demo");
  ASSERT_EQ(f.seen->panels.size(), 1u);
  EXPECT_EQ(f.seen->panels[0].nextRefreshSteadyMs, loginAt + 120'001);
  f.forget();
  f.tick(loginAt + 1'000);
  EXPECT_TRUE(f.link->sent.empty()) << "a second refresh right after the login";

  // A chat line waits for its echo: the session wakes sooner, the countdown stays.
  f.type("anyone here?");
  f.now.steadyMs = loginAt + 2'000;
  f.dispatch(totals({"10", "20", "30", "40", "50", "60"}));
  ASSERT_FALSE(f.seen->panels.empty());
  ASSERT_TRUE(f.deadline);
  EXPECT_LT(*f.deadline, loginAt + 120'001);
  EXPECT_EQ(f.seen->panels.back().nextRefreshSteadyMs, loginAt + 120'001);

  // The timer's refresh moves it on by two minutes.
  f.dispatch(message(-1, "Bob", "anyone here?", msgChat));
  f.forget();
  f.tick(loginAt + 120'001);
  ASSERT_EQ(f.link->sentMessages().size(), 1u);
  EXPECT_EQ(f.link->sentMessages()[0].getMsg(), "KQ7_SEND_USER_INFO");
  f.dispatch(totals({"10", "20", "30", "40", "50", "61"}));
  ASSERT_FALSE(f.seen->panels.empty());
  EXPECT_EQ(f.seen->panels.back().nextRefreshSteadyMs, loginAt + 240'002);
}
