/*
 * Checks how each end of a one-shot channel sees the other: delivery, timeouts, either end going
 * away, and a receiver that blocks on a pool's only worker. Threads take an end by moving it into
 * their closure, so each end has one owner at a time.
 */
#include "platform/runtime/oneshot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "platform/runtime/thread_pool.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(Oneshot, DeliversOneValue) {
  auto [tx, rx] = oneshot_channel<std::unique_ptr<int>>();
  // While the sender is alive and has not sent, the same state reads as Empty from try_recv() and
  // as Timeout from a timed wait.
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::Timeout);
  std::thread producer([tx = std::move(tx)]() mutable {
    EXPECT_TRUE(std::move(tx).send(std::make_unique<int>(7)).has_value());
  });
  auto v = rx.recv();
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(**v, 7);
  producer.join();
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);  // the one value is gone
}

TEST(Oneshot, DroppedReceiverMakesSendFailWithTheValueBack) {
  auto [tx, rx] = oneshot_channel<int>();
  EXPECT_FALSE(tx.is_closed());
  { auto gone = std::move(rx); }
  EXPECT_TRUE(tx.is_closed());
  auto sent = std::move(tx).send(5);
  ASSERT_FALSE(sent.has_value());
  EXPECT_EQ(sent.error(), 5);
}

TEST(Oneshot, DroppedSenderClosesTheReceiver) {
  auto [tx, rx] = oneshot_channel<int>();
  std::thread dropper([tx = std::move(tx)]() mutable {
    std::this_thread::sleep_for(1ms);
    // The destructor of this local marks the sender as gone and wakes the blocked recv().
    auto gone = std::move(tx);
  });
  EXPECT_EQ(rx.recv().error(), RecvError::Closed);
  dropper.join();
}

TEST(Oneshot, SenderWaitsForTheReceiverToGo) {
  auto [tx, rx] = oneshot_channel<int>();
  EXPECT_FALSE(tx.closed_until(std::chrono::steady_clock::now() + 1ms));
  std::thread closer([rx = std::move(rx)]() mutable { rx.close(); });
  tx.closed();
  EXPECT_TRUE(tx.is_closed());
  closer.join();
}

TEST(Oneshot, ValueSentBeforeCloseStaysReceivable) {
  auto [tx, rx] = oneshot_channel<int>();
  ASSERT_TRUE(std::move(tx).send(3).has_value());
  rx.close();
  // The receive looks for a value before it looks at receiver_closed, so close() does not hide the
  // 3.
  EXPECT_EQ(*rx.try_recv(), 3);
}

TEST(Oneshot, OneThreadPoolReceiverRunsTheQueuedSender) {
  // With one worker, the sender task is queued behind the task that blocks in recv(), so the test
  // ends only if that wait lets queued work run.
  auto pool = *ThreadPool::create({.name = "oneshot", .worker_threads = 1});
  auto got = pool.spawn([] {
    auto [tx, rx] = oneshot_channel<int>();
    (void)PoolHandle::current()->spawn(
        [tx = std::move(tx)]() mutable { (void)std::move(tx).send(9); });
    return *rx.recv();
  });
  EXPECT_EQ(*got.get(), 9);
}

}  // namespace
}  // namespace runtime
