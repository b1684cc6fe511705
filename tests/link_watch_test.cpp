#include "core/link_watch.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

TEST(ReconnectPlan, DoublesUpToFiveMinutesWithinTheSpread) {
  for (const double random : {0.0, 0.5, 0.999999}) {
    ReconnectPlan plan([&] { return random; });
    const double factor = 0.8 + 0.4 * random;
    std::int64_t now = 1000;
    std::vector<std::int64_t> delays;
    std::int64_t due = plan.lost(now);
    for (int i = 0; i < 12; ++i) {
      delays.push_back(due - now);
      EXPECT_EQ(plan.attempt(), i + 1);
      now = due;
      plan.trying();
      EXPECT_EQ(plan.due(), std::nullopt);
      due = plan.failed(now);
    }
    const double base[] = {2, 4, 8, 16, 32, 64, 128, 256, 300, 300, 300, 300};
    for (std::size_t i = 0; i < delays.size(); ++i) {
      EXPECT_NEAR(static_cast<double>(delays[i]), base[i] * 1000 * factor, 1.0)
          << "try " << i + 1 << " random " << random;
    }
  }
}

TEST(ReconnectPlan, ResetAndALossStartAgain) {
  ReconnectPlan plan([] { return 0.5; });
  plan.lost(0);
  plan.failed(2000);
  plan.failed(6000);
  EXPECT_EQ(plan.attempt(), 3);
  plan.reset();  // @disconnect while waiting
  EXPECT_EQ(plan.due(), std::nullopt);
  EXPECT_EQ(plan.lost(100'000), 102'000);  // the next loss starts at 2 s again
  EXPECT_EQ(plan.attempt(), 1);
  // A loss always starts from the first delay, whatever the plan was at.
  plan.failed(102'000);
  EXPECT_EQ(plan.lost(200'000), 202'000);
  // A random source out of range never makes a delay outside the spread.
  ReconnectPlan wild([] { return 7.0; });
  EXPECT_EQ(wild.lost(0), 2400);
}

TEST(LagWatch, LagShowsAfterTenSecondsAndSilenceKillsAfterSixty) {
  LagWatch watch;
  EXPECT_EQ(watch.nextLook(0), std::nullopt);  // a quiet room needs no timer
  watch.heard(0);
  watch.sent(1000);
  EXPECT_EQ(watch.lagSeconds(10'999), std::nullopt);
  EXPECT_EQ(watch.nextLook(2000), 11'000);
  EXPECT_EQ(watch.lagSeconds(11'000), 10);
  EXPECT_EQ(watch.nextLook(11'500), 12'000);  // the count moves each second
  // Other traffic keeps the link alive, but the line still lags.
  watch.heard(50'000);
  EXPECT_FALSE(watch.dead(100'000));
  EXPECT_EQ(watch.lagSeconds(100'000), 99);
  EXPECT_TRUE(watch.dead(110'000));
  EXPECT_EQ(watch.nextLook(109'999), 110'000);
  watch.echoed();
  EXPECT_FALSE(watch.dead(200'000));
  EXPECT_EQ(watch.lagSeconds(200'000), std::nullopt);
  EXPECT_EQ(watch.nextLook(200'000), std::nullopt);

  // After a long quiet spell, the silence counts from the line, not from the last byte.
  watch.sent(1'000'000);
  EXPECT_FALSE(watch.dead(1'059'999));
  EXPECT_TRUE(watch.dead(1'060'000));
  watch.reset();
  EXPECT_FALSE(watch.dead(2'000'000));
  // A flood of unanswered lines keeps a bounded list.
  for (int i = 0; i < 10'000; ++i) watch.sent(3'000'000 + i);
  for (std::size_t i = 0; i < LagWatch::kMaxWaiting; ++i) watch.echoed();
  EXPECT_EQ(watch.nextLook(3'010'000), std::nullopt);
}

// Shorter times (the test copy of the client's) move every deadline with them; the
// watches made after a change of the default take it.
TEST(LagWatch, OtherTimesMoveTheLagAndTheDeath) {
  for (const bool byDefault : {false, true}) {
    const LagTimes times{1000, 5000};
    if (byDefault) setDefaultLagTimes(times);
    LagWatch watch = byDefault ? LagWatch() : LagWatch(times);
    setDefaultLagTimes(LagTimes{});
    watch.heard(0);
    watch.sent(500);
    EXPECT_EQ(watch.lagSeconds(1499), std::nullopt) << byDefault;
    EXPECT_EQ(watch.nextLook(600), 1500) << byDefault;
    EXPECT_EQ(watch.lagSeconds(1500), 1) << byDefault;
    EXPECT_EQ(watch.lagSeconds(3600), 3) << byDefault;
    EXPECT_FALSE(watch.dead(5499)) << byDefault;
    EXPECT_EQ(watch.nextLook(5400), 5500) << byDefault;
    EXPECT_TRUE(watch.dead(5500)) << byDefault;
  }
  // Back to the defaults for the watches made afterwards.
  LagWatch usual;
  usual.heard(0);
  usual.sent(0);
  EXPECT_EQ(usual.lagSeconds(9999), std::nullopt);
  EXPECT_FALSE(usual.dead(59'999));
}

}  // namespace
