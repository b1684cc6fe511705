#include "server/event_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "platform/unique_fd.h"

namespace {

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_NONBLOCK | O_CLOEXEC) != 0) throw std::runtime_error("pipe2");
    in.reset(fds[0]);
    out.reset(fds[1]);
  }
  void put() { ASSERT_EQ(::write(out.get(), "x", 1), 1); }
  UniqueFd in;
  UniqueFd out;
};

// A loop on a clock that moves only when the test moves it; what happened, in order.
class EventLoopTest : public ::testing::Test {
 protected:
  std::int64_t clock = 1000;
  EventLoop loop{[this] { return clock; }};
  std::vector<std::string> seen;

  EventLoop::TimeHandler note(std::string what) {
    return [this, what = std::move(what)] { seen.push_back(what); };
  }
};

TEST_F(EventLoopTest, TimersFireWhenDueEarliestFirstAndEqualTimesInTheOrderAdded) {
  loop.addTimer(1300, note("c"));
  loop.addTimer(1100, note("a"));
  loop.addTimer(1200, note("b1"));
  loop.addTimer(1200, note("b2"));
  loop.addTimer(5000, note("later"));
  clock = 1250;
  loop.runOnce();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b1", "b2"}));
  clock = 1300;
  loop.runOnce();
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b1", "b2", "c"}));
}

TEST_F(EventLoopTest, ARemovedTimerNeverFiresAndItsIdIsForgotten) {
  const EventLoop::TimerId gone = loop.addTimer(1100, note("gone"));
  const EventLoop::TimerId kept = loop.addTimer(1100, note("kept"));
  EXPECT_EQ(loop.timerDue(gone), 1100);
  loop.removeTimer(gone);
  EXPECT_EQ(loop.timerDue(gone), 0);
  loop.removeTimer(gone);  // twice, and a fired one below: nothing happens
  clock = 2000;
  loop.runOnce();
  loop.removeTimer(kept);
  EXPECT_EQ(seen, (std::vector<std::string>{"kept"}));
  EXPECT_EQ(loop.timerDue(kept), 0);
}

TEST_F(EventLoopTest, ATimerAddedForNowByAHandlerWaitsForTheNextPass) {
  loop.addTimer(1000, [this] {
    seen.push_back("first");
    loop.addTimer(clock, note("second"));
  });
  loop.runOnce();
  ASSERT_EQ(seen, (std::vector<std::string>{"first"}));
  loop.runOnce();  // due already: the wait does not block
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST_F(EventLoopTest, FileEventsReachTheirHandlerUntilUnwatched) {
  Pipe pipe;
  std::vector<std::uint32_t> ready;
  ASSERT_EQ(loop.watch(pipe.in.get(), kReadable, [&](std::uint32_t r) { ready.push_back(r); }), 0);
  pipe.put();
  loop.runOnce();
  ASSERT_EQ(ready.size(), 1u);
  EXPECT_NE(ready[0] & kReadable, 0u);

  // Still readable, but no longer watched: a timer lets the pass end.
  loop.unwatch(pipe.in.get());
  loop.addTimer(clock, note("tick"));
  loop.runOnce();
  EXPECT_EQ(ready.size(), 1u);

  // Watched for writing only: the reader's end never is.
  ASSERT_EQ(loop.watch(pipe.out.get(), 0, [&](std::uint32_t r) { ready.push_back(r); }), 0);
  ASSERT_EQ(loop.setInterest(pipe.out.get(), kWritable), 0);
  loop.runOnce();
  ASSERT_EQ(ready.size(), 2u);
  EXPECT_NE(ready[1] & kWritable, 0u);
}

TEST_F(EventLoopTest, AnEventCollectedForADescriptorClosedInThePassIsNotHandedOn) {
  // Both ready in one wait; whichever comes first closes the other and watches a new
  // descriptor that is likely to get its number.
  Pipe a;
  Pipe b;
  a.put();
  b.put();
  auto replacement = std::make_unique<Pipe>();
  int handled = 0;
  bool replacementCalled = false;
  const auto closeOther = [&](Pipe& mine, Pipe& theirs) {
    return [&](std::uint32_t) {
      ++handled;
      loop.unwatch(theirs.in.get());
      const int number = theirs.in.get();
      theirs.in.reset();
      // The new descriptor takes the freed number.
      UniqueFd fresh(::fcntl(replacement->in.get(), F_DUPFD_CLOEXEC, number));
      ASSERT_EQ(fresh.get(), number);
      ASSERT_EQ(
          loop.watch(fresh.get(), kReadable, [&](std::uint32_t) { replacementCalled = true; }), 0);
      replacement->in = std::move(fresh);
      loop.unwatch(mine.in.get());
    };
  };
  ASSERT_EQ(loop.watch(a.in.get(), kReadable, closeOther(a, b)), 0);
  ASSERT_EQ(loop.watch(b.in.get(), kReadable, closeOther(b, a)), 0);
  loop.runOnce();
  EXPECT_EQ(handled, 1);
  EXPECT_FALSE(replacementCalled);
}

TEST_F(EventLoopTest, APassRunsFilesThenTheHookThenTimersThenTheHookBeforeWaiting) {
  Pipe pipe;
  pipe.put();
  ASSERT_EQ(loop.watch(pipe.in.get(), kReadable,
                       [&](std::uint32_t) {
                         seen.push_back("file");
                         loop.unwatch(pipe.in.get());
                       }),
            0);
  loop.addTimer(clock, note("timer"));
  loop.setAfterFileEvents([this] { seen.push_back("after files"); });
  loop.setBeforeWait([this] { seen.push_back("before wait"); });
  loop.runOnce();
  EXPECT_EQ(seen, (std::vector<std::string>{"file", "after files", "timer", "before wait"}));
}

TEST_F(EventLoopTest, DontWaitNextEndsAPassWithNothingReady) {
  // The only timer is far off on a clock that stands still: a real wait would not end.
  loop.addTimer(clock + 1'000'000'000, note("far"));
  loop.setBeforeWait([this] { seen.push_back("pass"); });
  loop.dontWaitNext();
  loop.runOnce();
  EXPECT_EQ(seen, (std::vector<std::string>{"pass"}));
}

TEST_F(EventLoopTest, StopEndsRunAfterThePassItCameIn) {
  int passes = 0;
  loop.setBeforeWait([&] { ++passes; });
  loop.stop();
  loop.run();
  EXPECT_TRUE(loop.stopping());
  EXPECT_EQ(passes, 1);
}

}  // namespace
