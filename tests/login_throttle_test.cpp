#include "server/login_throttle.h"

#include <gtest/gtest.h>

namespace {

TEST(LoginThrottle, AnswersWaitFromTheFourthFailureDoublingUpToThirtySeconds) {
  const std::pair<int, std::int64_t> kCases[] = {
      {0, 0},    {1, 0},     {2, 0},     {3, 1000},   {4, 2000},     {5, 4000},
      {6, 8000}, {7, 16000}, {8, 30000}, {20, 30000}, {1000, 30000},
  };
  for (const auto& [failures, millis] : kCases) {
    EXPECT_EQ(loginDelayMillis(failures), millis) << failures;
  }
}

TEST(LoginThrottle, TheAddressTableDropsTheOldestWhenFull) {
  AddressFailures table(3, 60000);
  table.add("a", 1);
  table.add("a", 2);
  table.add("b", 3);
  table.add("c", 4);
  EXPECT_EQ(table.count("a", 5), 2);
  // A failure makes an address the newest again, so "b" is the oldest now.
  table.add("a", 5);
  table.add("d", 6);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.count("b", 6), 0);
  EXPECT_EQ(table.count("a", 6), 3);
  EXPECT_EQ(table.count("c", 6), 1);
  EXPECT_EQ(table.count("d", 6), 1);

  table.add("", 7);
  EXPECT_EQ(table.count("", 7), 0);
  EXPECT_EQ(table.size(), 3u);
}

TEST(LoginThrottle, AnAddressIsForgottenAfterAQuietSpell) {
  AddressFailures table(10, 1000);
  table.add("a", 0);
  table.add("a", 500);
  EXPECT_EQ(table.count("a", 1500), 2);
  EXPECT_EQ(table.count("a", 1501), 0);
  // Counting starts again after the spell.
  table.add("a", 1501);
  EXPECT_EQ(table.count("a", 1501), 1);
  // Forgotten entries make room for new ones before anything recent is dropped.
  AddressFailures small(2, 1000);
  small.add("old", 0);
  small.add("recent", 1500);
  small.add("new", 1600);
  EXPECT_EQ(small.count("recent", 1600), 1);
  EXPECT_EQ(small.count("new", 1600), 1);
}

}  // namespace
