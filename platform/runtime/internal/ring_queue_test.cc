#include "platform/runtime/internal/ring_queue.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace runtime::internal {
namespace {

std::vector<int> drain(RingQueue<std::unique_ptr<int>>& queue) {
  std::vector<int> out;
  while (!queue.empty()) {
    out.push_back(*queue.front());
    queue.pop_front();
  }
  return out;
}

TEST(RingQueue, KeepsOrderThroughWrapsAndGrowth) {
  RingQueue<std::unique_ptr<int>> queue;
  EXPECT_TRUE(queue.empty());
  std::vector<int> expected;
  int next = 0;
  int popped = 0;
  // Two in, one out, so the head moves around the ring while it doubles several times.
  for (int round = 0; round < 40; ++round) {
    for (int k = 0; k < 2; ++k) {
      queue.push_back(std::make_unique<int>(next++));
    }
    EXPECT_EQ(*queue.front(), popped);
    queue.pop_front();
    ++popped;
  }
  EXPECT_EQ(queue.size(), 40u);
  for (int i = popped; i < next; ++i) expected.push_back(i);
  EXPECT_EQ(drain(queue), expected);
}

TEST(RingQueue, MovesAndSwapsTheirItems) {
  RingQueue<std::unique_ptr<int>> a;
  for (int i = 0; i < 5; ++i) a.push_back(std::make_unique<int>(i));
  a.pop_front();
  RingQueue<std::unique_ptr<int>> b = std::move(a);
  EXPECT_TRUE(a.empty());  // NOLINT(bugprone-use-after-move): empty by contract
  RingQueue<std::unique_ptr<int>> c;
  c.push_back(std::make_unique<int>(9));
  c.swap(b);
  EXPECT_EQ(drain(c), (std::vector<int>{1, 2, 3, 4}));
  EXPECT_EQ(drain(b), (std::vector<int>{9}));
  // Items left in a queue are destroyed with it.
  auto counted = std::make_shared<int>(0);
  {
    RingQueue<std::shared_ptr<int>> held;
    for (int i = 0; i < 3; ++i) held.push_back(counted);
    EXPECT_EQ(counted.use_count(), 4);
  }
  EXPECT_EQ(counted.use_count(), 1);
}

}  // namespace
}  // namespace runtime::internal
