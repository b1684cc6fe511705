#include "server/login_throttle.h"

#include <gtest/gtest.h>

#include <string>

#include "server/login_queue.h"

namespace {

constexpr std::int64_t kDay = 24 * 60 * 60 * 1000;

TEST(LoginThrottle, ChecksWaitFromTheFourthFailureDoublingUpToThirtySeconds) {
  const std::pair<int, std::int64_t> kCases[] = {
      {0, 0},    {1, 0},     {2, 0},     {3, 1000},   {4, 2000},     {5, 4000},
      {6, 8000}, {7, 16000}, {8, 30000}, {20, 30000}, {1000, 30000},
  };
  for (const auto& [failures, millis] : kCases) {
    EXPECT_EQ(loginDelayMillis(failures), millis) << failures;
  }
}

TEST(LoginThrottle, FailuresAreCountedPerAddressAndName) {
  LoginFailures table(10, 60000);
  for (int i = 0; i < 9; ++i) table.add(failureKey("127.0.0.1", "ann"), i);
  EXPECT_EQ(table.count(failureKey("127.0.0.1", "ann"), 10), 9);
  // Another account from the same address, and the same account from elsewhere, start clean.
  EXPECT_EQ(table.count(failureKey("127.0.0.1", "ben"), 10), 0);
  EXPECT_EQ(table.count(failureKey("127.0.0.2", "ann"), 10), 0);
  // The key cannot be forged by moving text between address and name.
  EXPECT_NE(failureKey("1", "27.0.0.1ann"), failureKey("127.0.0.1", "ann"));
  table.forget(failureKey("127.0.0.1", "ann"));
  EXPECT_EQ(table.count(failureKey("127.0.0.1", "ann"), 10), 0);
  EXPECT_EQ(table.size(), 0u);
}

TEST(LoginThrottle, TheFailureTableDropsTheOldestWhenFull) {
  LoginFailures table(3, 60000);
  table.add("a", 1);
  table.add("a", 2);
  table.add("b", 3);
  table.add("c", 4);
  EXPECT_EQ(table.count("a", 5), 2);
  // A failure makes a key the newest again, so "b" is the oldest now.
  table.add("a", 5);
  table.add("d", 6);
  EXPECT_EQ(table.size(), 3u);
  EXPECT_EQ(table.count("b", 6), 0);
  EXPECT_EQ(table.count("a", 6), 3);
  EXPECT_EQ(table.count("c", 6), 1);
  EXPECT_EQ(table.count("d", 6), 1);
}

TEST(LoginThrottle, AKeyIsForgottenAfterAQuietSpell) {
  LoginFailures table(10, 1000);
  table.add("a", 0);
  table.add("a", 500);
  EXPECT_EQ(table.count("a", 1500), 2);
  EXPECT_EQ(table.count("a", 1501), 0);
  // Counting starts again after the spell.
  table.add("a", 1501);
  EXPECT_EQ(table.count("a", 1501), 1);
  // Forgotten entries make room for new ones before anything recent is dropped.
  LoginFailures small(2, 1000);
  small.add("old", 0);
  small.add("recent", 1500);
  small.add("new", 1600);
  EXPECT_EQ(small.count("recent", 1600), 1);
  EXPECT_EQ(small.count("new", 1600), 1);
}

// An address that checks whenever its budget lets it, for a day: its whole guessing speed.
std::int64_t checksInADay(CheckBudget& budget, const std::string& address, std::int64_t start) {
  std::int64_t now = start;
  std::int64_t checks = 0;
  while (true) {
    now = budget.availableAt(address, now);
    if (now > start + kDay) return checks;
    budget.take(address, now);
    ++checks;
  }
}

TEST(LoginThrottle, OneAddressGetsAtMostTenThousandChecksADay) {
  CheckBudget budget;
  const std::int64_t start = 5 * kDay + 123;
  // The burst comes at once, then one check every interval.
  for (int i = 0; i < kCheckBurst; ++i) {
    ASSERT_EQ(budget.availableAt("10.0.0.1", start), start) << i;
    budget.take("10.0.0.1", start);
  }
  EXPECT_EQ(budget.availableAt("10.0.0.1", start), start + budget.intervalMillis());
  EXPECT_EQ(budget.availableAt("10.0.0.2", start), start);

  CheckBudget fresh;
  const std::int64_t checks = checksInADay(fresh, "10.0.0.1", start);
  EXPECT_LE(checks, kChecksPerDay);
  // Not needlessly stricter: an honest address is refused nothing it could not do anyway.
  EXPECT_GE(checks, kChecksPerDay - 2);
  // The next day is held to the same, however the first one went.
  EXPECT_LE(checksInADay(fresh, "10.0.0.1", start + kDay + 1), kChecksPerDay);
  // An address that paused gets its burst back, and is then forgotten.
  EXPECT_EQ(fresh.availableAt("10.0.0.3", start), start);
  const std::int64_t later = start + 3 * kDay;
  EXPECT_EQ(fresh.availableAt("10.0.0.1", later), later);
  fresh.take("10.0.0.2", later);
  EXPECT_EQ(fresh.size(), 1u);
}

TEST(LoginThrottle, TheBudgetTableStaysBounded) {
  CheckBudget budget(2, 100, 3);
  for (int i = 0; i < 10; ++i) budget.take("a" + std::to_string(i), 1000 + i);
  EXPECT_EQ(budget.size(), 3u);
  // The newest are kept: their buckets are the furthest from full.
  budget.take("a9", 1010);
  EXPECT_GT(budget.availableAt("a9", 1010), 1010);
}

TEST(LoginThrottle, AClockSetBackNeitherEndsNorStretchesAWait) {
  ForwardTime time;
  EXPECT_EQ(time.at(10000), 10000);
  EXPECT_EQ(time.at(10500), 10500);
  // Set back an hour: no time passes, then it goes on from there.
  EXPECT_EQ(time.peek(10500 - 3600000), 10500);
  EXPECT_EQ(time.at(10500 - 3600000), 10500);
  EXPECT_EQ(time.at(10500 - 3600000 + 200), 10700);
  EXPECT_EQ(time.at(20000), 10700 + 20000 - (10500 - 3600000 + 200));
}

// The queue with a budget that never runs out, unless a test gives it one.
class QueueTest : public ::testing::Test {
 protected:
  std::vector<ConnectionId> startAll(std::int64_t now) {
    std::vector<ConnectionId> order;
    while (const std::optional<ConnectionId> id = queue.start(now)) {
      order.push_back(*id);
      queue.finished(*id, now);
    }
    return order;
  }

  LoginQueue queue{kLoginsPerAddress, CheckBudget(1000000, 100000000)};
};

TEST_F(QueueTest, AddressesAreServedInTurnNotInTheOrderLoginsCame) {
  // The reviewer's flood: one address fills its share first, then an honest one comes.
  for (ConnectionId id = 1; id <= 4; ++id) {
    EXPECT_EQ(queue.add(id, "10.0.0.66", 0, 0), LoginQueue::Admission::queued);
  }
  EXPECT_EQ(queue.add(10, "10.0.0.1", 0, 0), LoginQueue::Admission::queued);
  EXPECT_EQ(queue.add(20, "10.0.0.2", 0, 0), LoginQueue::Admission::queued);
  EXPECT_EQ(startAll(0), (std::vector<ConnectionId>{1, 10, 20, 2, 3, 4}));
}

TEST_F(QueueTest, OneLoginPerConnectionAndAFewPerAddress) {
  EXPECT_EQ(queue.add(1, "a", 0, 0), LoginQueue::Admission::queued);
  EXPECT_EQ(queue.add(1, "a", 0, 0), LoginQueue::Admission::connectionBusy);
  for (ConnectionId id = 2; id <= kLoginsPerAddress; ++id) {
    EXPECT_EQ(queue.add(id, "a", 0, 0), LoginQueue::Admission::queued);
  }
  EXPECT_EQ(queue.add(99, "a", 0, 0), LoginQueue::Admission::addressBusy);
  EXPECT_EQ(queue.add(99, "b", 0, 0), LoginQueue::Admission::queued);
  // A check being run still holds its place; a finished one frees it.
  ASSERT_EQ(queue.start(0), std::optional<ConnectionId>(1));
  EXPECT_EQ(queue.add(1, "a", 0, 0), LoginQueue::Admission::connectionBusy);
  EXPECT_EQ(queue.add(100, "a", 0, 0), LoginQueue::Admission::addressBusy);
  queue.finished(1, 0);
  EXPECT_EQ(queue.add(100, "a", 0, 0), LoginQueue::Admission::queued);
  EXPECT_EQ(queue.size(), kLoginsPerAddress + 1);
}

TEST_F(QueueTest, AClosedConnectionsLoginIsNeverChecked) {
  queue.add(1, "a", 0, 0);
  queue.add(2, "a", 0, 0);
  queue.add(3, "b", 0, 0);
  ASSERT_EQ(queue.start(0), std::optional<ConnectionId>(1));
  // One closed while its check runs: the checker stays busy until it is done.
  queue.remove(1, 0);
  queue.remove(2, 0);
  EXPECT_EQ(queue.start(0), std::nullopt);
  EXPECT_EQ(queue.millisUntilReady(0), -1);
  queue.finished(1, 0);
  EXPECT_EQ(startAll(0), (std::vector<ConnectionId>{3}));
  EXPECT_EQ(queue.size(), 0u);
  // Nothing is held for the addresses that are done.
  EXPECT_EQ(queue.add(4, "a", 0, 0), LoginQueue::Admission::queued);
}

TEST_F(QueueTest, TheDelayHoldsBackTheStartOfTheCheck) {
  queue.add(1, "a", 5000, 0);
  EXPECT_EQ(queue.start(0), std::nullopt);
  EXPECT_EQ(queue.millisUntilReady(1000), 4000);
  // Others are not held up behind it, from its address or another.
  queue.add(2, "a", 0, 1000);
  queue.add(3, "b", 0, 1000);
  EXPECT_EQ(startAll(1000), (std::vector<ConnectionId>{2, 3}));
  EXPECT_EQ(queue.millisUntilReady(1000), 4000);
  EXPECT_EQ(queue.start(4999), std::nullopt);
  EXPECT_EQ(queue.millisUntilReady(4999), 1);
  EXPECT_EQ(startAll(5000), (std::vector<ConnectionId>{1}));
  EXPECT_EQ(queue.millisUntilReady(5000), -1);
}

TEST(LoginQueue, AnAddressPastItsBudgetWaitsForItsNextCheck) {
  LoginQueue queue(kLoginsPerAddress, CheckBudget(2, 1000));
  const std::int64_t interval = queue.budget().intervalMillis();
  for (ConnectionId id = 1; id <= 3; ++id) queue.add(id, "a", 0, 0);
  queue.add(9, "b", 0, 0);
  std::vector<ConnectionId> order;
  while (const std::optional<ConnectionId> id = queue.start(0)) {
    order.push_back(*id);
    queue.finished(*id, 0);
  }
  EXPECT_EQ(order, (std::vector<ConnectionId>{1, 9, 2}));
  EXPECT_EQ(queue.millisUntilReady(0), interval);
  EXPECT_EQ(queue.start(interval - 1), std::nullopt);
  EXPECT_EQ(queue.start(interval), std::optional<ConnectionId>(3));
}

}  // namespace
