/*
 * Checks that a DeliveryQueue stays first-in-first-out while uneven rounds of pushes and pops move
 * its front far and make it move the rest down often. It also checks that popping an entry
 * releases the queue's share of that entry's buffer. The weak pointers in `sent` expire only when
 * no owner is left.
 */
#include "server/delivery_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

std::shared_ptr<const std::string> text(int i) {
  return std::make_shared<const std::string>(std::to_string(i));
}

TEST(DeliveryQueue, KeepsOrderAcrossCompactionAndLetsEachBufferGoWhenPopped) {
  DeliveryQueue queue;
  std::vector<std::weak_ptr<const std::string>> sent;
  int next = 0;
  int expected = 0;
  // Uneven pushes and pops, so that the front moves far and the rest is moved down often.
  for (int round = 0; round < 50; ++round) {
    for (int k = 0; k < 7; ++k) {
      auto bytes = text(next++);
      sent.push_back(bytes);
      queue.push_back(Delivery(1, std::move(bytes)));
    }
    // Each three-round cycle pushes 21 and pops 5, 5 and 9, so 19 leave. The queue grows by two
    // per cycle and is never drained: after rounds 0, 1 and 2 it holds 2, 4 and then 2 entries.
    for (int k = 0; k < (round % 3 == 2 ? 9 : 5) && !queue.empty(); ++k) {
      ASSERT_EQ(*queue.front().bytes, std::to_string(expected));
      queue.pop_front();
      // The local shared pointer was moved into the Delivery, so the queue held the only owner;
      // the buffer must be gone once popped.
      EXPECT_TRUE(sent[static_cast<std::size_t>(expected)].expired()) << expected;
      ++expected;
    }
    std::string waiting;
    for (const Delivery& d : queue) waiting += *d.bytes + ",";
    std::string want;
    for (int i = expected; i < next; ++i) want += std::to_string(i) + ",";
    ASSERT_EQ(waiting, want) << "round " << round;
    ASSERT_EQ(queue.size(), static_cast<std::size_t>(next - expected));
  }
  while (!queue.empty()) queue.pop_front();
  for (const auto& gone : sent) EXPECT_TRUE(gone.expired());
}

}  // namespace
