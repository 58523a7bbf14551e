/*
 * Exercises cancellation through copies, child tokens, scope guards and a task on a pool. Copies
 * share one state, so the tests cancel through one handle and observe through another.
 */
#include "platform/runtime/cancellation.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "platform/runtime/thread_pool.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(CancellationToken, CancelWakesWaitersAndIsShared) {
  CancellationToken token;
  CancellationToken copy = token;
  EXPECT_FALSE(copy.is_cancelled());
  EXPECT_FALSE(copy.wait_for(1ms));
  // The thread may start waiting before or after the cancel; wait() has to return either way.
  std::thread waiter([copy] { copy.wait(); });
  token.cancel();
  waiter.join();
  EXPECT_TRUE(copy.is_cancelled());
  EXPECT_TRUE(copy.wait_for(0ms));
}

TEST(CancellationToken, ChildrenFollowTheirParentOnly) {
  CancellationToken root;
  CancellationToken child = root.child();
  CancellationToken grandchild = child.child();
  CancellationToken sibling = root.child();
  child.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  EXPECT_TRUE(root.child().is_cancelled());  // born cancelled
}

TEST(CancellationToken, DropGuardCancelsUnlessDisarmed) {
  CancellationToken a;
  { auto guard = a.drop_guard(); }
  EXPECT_TRUE(a.is_cancelled());
  CancellationToken b;
  {
    auto guard = b.drop_guard();
    // Both guards are destroyed at the end of this block: the moved-from one no longer fires, and
    // the other is disarmed.
    auto moved = std::move(guard);
    EXPECT_FALSE(b.is_cancelled());  // moving does not fire
    moved.disarm();
  }
  EXPECT_FALSE(b.is_cancelled());
}

TEST(CancellationToken, StopsALoopingTask) {
  auto pool = *ThreadPool::create({.name = "cancel", .worker_threads = 1});
  CancellationToken token;
  // The timed wait serves as both pause and stop check. The number of rounds depends on timing, so
  // only completion is checked.
  auto loops = pool.spawn([token] {
    int n = 0;
    while (!token.wait_for(100us)) ++n;
    return n;
  });
  std::this_thread::sleep_for(2ms);
  token.cancel();
  EXPECT_TRUE(loops.get().has_value());
}

}  // namespace
}  // namespace runtime
