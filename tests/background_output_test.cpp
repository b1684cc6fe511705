#include "platform/background_output.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

namespace {

// Keeps what it is given; while held, a write waits until let go.
class HeldTarget final : public TextOutput {
 public:
  void write(std::string_view bytes) override {
    writers.insert(std::this_thread::get_id());
    while (held.load()) held.wait(true);
    all += bytes;
  }
  void letGo() {
    held.store(false);
    held.notify_all();
  }
  std::string all;
  std::atomic<bool> held{false};
  std::set<std::thread::id> writers;
};

// Text of every size, over the end of the buffer many times, reaches the target whole,
// in order, from the object's thread; flush() and the destructor leave nothing behind.
TEST(BackgroundOutput, HandsOnEveryByteInOrder) {
  HeldTarget target;
  std::string expected;
  {
    BackgroundOutput out(target);
    out.start();
    for (std::size_t i = 0; expected.size() < 5 * BackgroundOutput::kBufferBytes; ++i) {
      const std::string piece(i * 7919 % 70000 + 1, static_cast<char>('a' + i % 26));
      out.write(piece);
      expected += piece;
      if (i == 40) {
        out.flush();
        EXPECT_EQ(target.all, expected);
      }
    }
    out.write("last");
    expected += "last";
  }
  EXPECT_EQ(target.all.size(), expected.size());
  EXPECT_TRUE(target.all == expected);
  EXPECT_EQ(target.writers.size(), 1u);
  EXPECT_EQ(target.writers.count(std::this_thread::get_id()), 0u);
}

// Not started, it is not there: the target sees each write at once, on the caller's thread.
TEST(BackgroundOutput, WritesDirectlyUntilStarted) {
  HeldTarget target;
  BackgroundOutput out(target);
  out.write("one");
  EXPECT_EQ(target.all, "one");
  EXPECT_THAT(target.writers, testing::ElementsAre(std::this_thread::get_id()));
}

// A target that takes nothing holds the writer back once the buffer is full: what waits
// is bounded, and all of it arrives once the target takes text again.
TEST(BackgroundOutput, AStuckTargetHoldsTheWriterBack) {
  HeldTarget target;
  target.held.store(true);
  BackgroundOutput out(target);
  out.start();
  std::atomic<std::size_t> written{0};
  const std::string piece(4096, 'x');
  std::thread writer([&] {
    for (int i = 0; i < 200; ++i) {
      out.write(piece);
      written += piece.size();
    }
    out.flush();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The target's first write holds at most one buffer's worth; the buffer one more.
  EXPECT_LE(written.load(), 2 * BackgroundOutput::kBufferBytes);
  target.letGo();
  writer.join();
  EXPECT_EQ(target.all, std::string(200 * 4096, 'x'));
}

}  // namespace
