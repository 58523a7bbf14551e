#include "platform/runtime/channel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <thread>
#include <vector>

#include "platform/runtime/thread_pool.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(Channel, BoundedChannelHoldsAtMostItsCapacity) {
  auto [tx, rx] = bounded_channel<int>(2);
  EXPECT_TRUE(tx.try_send(1).has_value());
  EXPECT_TRUE(tx.try_send(2).has_value());
  auto full = tx.try_send(3);
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, TrySendErrorKind::Full);
  EXPECT_EQ(full.error().value, 3);

  std::atomic<bool> sending{false};
  std::atomic<bool> sent{false};
  std::thread producer([&, tx = tx] {
    sending = true;
    EXPECT_TRUE(tx.send(3).has_value());  // blocks until the receiver makes room
    sent = true;
  });
  while (!sending.load()) std::this_thread::yield();
  std::this_thread::sleep_for(5ms);  // grace: a send that wrongly went through would show
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(*rx.recv(), 1);
  producer.join();
  EXPECT_TRUE(sent.load());
  EXPECT_EQ(*rx.recv(), 2);
  EXPECT_EQ(*rx.recv(), 3);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
  EXPECT_EQ(rx.recv_for(1ms).error(), RecvError::Timeout);
}

TEST(Channel, DroppedReceiverMakesSendersFail) {
  auto [tx, rx] = bounded_channel<int>(1);
  ASSERT_TRUE(tx.send(1).has_value());
  std::atomic<bool> sending{false};
  std::thread blocked([&sending, tx = tx] {
    sending = true;
    auto r = tx.send(2);  // waiting for room when the receiver goes (or sees it gone)
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().value, 2);
  });
  while (!sending.load()) std::this_thread::yield();
  std::this_thread::sleep_for(2ms);  // most likely blocked by now; either way the send fails
  { auto gone = std::move(rx); }
  blocked.join();
  EXPECT_TRUE(tx.is_closed());
  tx.closed();  // returns at once
  auto r = tx.try_send(4);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, TrySendErrorKind::Closed);
}

TEST(Channel, ReceiverDrainsThenSeesClosedAndEmpty) {
  auto [tx, rx] = unbounded_channel<int>();
  Sender<int> second = tx;
  for (int i = 0; i < 100; ++i) ASSERT_TRUE(tx.send(i).has_value());
  { auto gone = std::move(tx); }
  EXPECT_EQ(*rx.recv(), 0);  // one sender left: still open
  { auto gone = std::move(second); }
  for (int i = 1; i < 100; ++i) ASSERT_EQ(*rx.recv(), i);
  EXPECT_FALSE(rx.recv().has_value());
  EXPECT_EQ(rx.try_recv().error(), RecvError::Closed);
}

TEST(Channel, CloseRefusesSendsButKeepsBufferedItems) {
  auto [tx, rx] = unbounded_channel<int>();
  ASSERT_TRUE(tx.send(1).has_value());
  rx.close();
  EXPECT_FALSE(tx.send(2).has_value());
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_FALSE(rx.recv().has_value());
}

TEST(Channel, ManyProducersKeepTheirOwnOrder) {
  auto [tx, rx] = bounded_channel<std::pair<int, int>>(3);
  std::vector<std::thread> producers;
  for (int p = 0; p < 4; ++p) {
    producers.emplace_back([p, tx = tx] {
      for (int i = 0; i < 500; ++i) ASSERT_TRUE(tx.send({p, i}).has_value());
    });
  }
  { auto gone = std::move(tx); }
  std::map<int, int> next;
  int total = 0;
  while (auto item = rx.recv()) {
    EXPECT_EQ(item->second, next[item->first]++);
    ++total;
  }
  for (auto& t : producers) t.join();
  EXPECT_EQ(total, 2000);
}

TEST(Channel, OneThreadPoolConsumerRunsItsQueuedProducer) {
  auto pool = *ThreadPool::create({.name = "channel", .worker_threads = 1});
  auto sum = pool.spawn([] {
    auto [tx, rx] = bounded_channel<int>(1);
    (void)PoolHandle::current()->spawn([tx = std::move(tx)] {
      for (int i = 1; i <= 3; ++i) (void)tx.send(i);
    });
    int total = 0;
    while (auto v = rx.recv()) total += *v;
    return total;
  });
  EXPECT_EQ(*sum.get(), 6);
}

TEST(Channel, EveryBlockedSenderGetsTheRoomMadeForIt) {
  // Each receive wakes one sender; receives that come faster than the woken senders run
  // must each reach a different sender, or one is left blocked beside free room.
  for (int round = 0; round < 50; ++round) {
    auto [tx, rx] = bounded_channel<int>(2);
    ASSERT_TRUE(tx.send(0).has_value());
    ASSERT_TRUE(tx.send(0).has_value());
    std::atomic<int> sent{0};
    std::vector<std::thread> senders;
    for (int s = 0; s < 4; ++s) {
      senders.emplace_back([&sent, tx = tx] {
        ASSERT_TRUE(tx.send(1).has_value());
        ++sent;
      });
    }
    for (int i = 0; i < 6; ++i) ASSERT_TRUE(rx.recv().has_value());
    for (auto& t : senders) t.join();
    EXPECT_EQ(sent.load(), 4);
  }
}

TEST(Channel, ItemsTheReceiverHoldsCountAgainstTheCapacity) {
  // The receiver may take several items at once; those it has not returned yet still
  // occupy the channel, and each one it returns frees one place.
  auto [tx, rx] = bounded_channel<int>(3);
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(tx.try_send(i).has_value());
  EXPECT_EQ(*rx.recv(), 1);
  EXPECT_TRUE(tx.try_send(4).has_value());
  EXPECT_EQ(tx.try_send(5).error().kind, TrySendErrorKind::Full);
  EXPECT_EQ(*rx.try_recv(), 2);
  EXPECT_TRUE(tx.try_send(5).has_value());
  EXPECT_EQ(tx.try_send(6).error().kind, TrySendErrorKind::Full);
  for (int i = 3; i <= 5; ++i) EXPECT_EQ(*rx.recv(), i);
  EXPECT_EQ(rx.try_recv().error(), RecvError::Empty);
}

TEST(Channel, EachReceiveWakesABlockedSenderEvenFromWhatTheReceiverHolds) {
  // The receiver takes one item and then waits for the producer to finish: the one
  // receive must have let the producer's blocked send through.
  for (int round = 0; round < 20; ++round) {
    auto [tx, rx] = bounded_channel<int>(2);
    ASSERT_TRUE(tx.send(1).has_value());
    ASSERT_TRUE(tx.send(2).has_value());
    std::atomic<bool> sent_three{false};
    std::thread producer([&sent_three, tx = tx] {
      ASSERT_TRUE(tx.send(3).has_value());
      sent_three = true;
      ASSERT_TRUE(tx.send(4).has_value());  // full again: 2 is held, 3 is buffered
    });
    EXPECT_EQ(*rx.recv(), 1);
    while (!sent_three.load()) std::this_thread::yield();
    std::this_thread::sleep_for(1ms);  // grace: the producer most likely blocks meanwhile
    EXPECT_EQ(*rx.recv(), 2);
    producer.join();  // would hang if the second receive left the sender blocked
    EXPECT_EQ(*rx.recv(), 3);
    EXPECT_EQ(*rx.recv(), 4);
  }
}

TEST(Channel, FanInThroughATinyChannelLosesNothing) {
  // More senders than places, and a receiver that also polls and times out: every room a
  // receive makes must reach some blocked sender.
  auto [tx, rx] = bounded_channel<int>(2);
  constexpr int kSenders = 8;
  constexpr int kEach = 2000;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([tx = tx] {
      for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send(1).has_value());
    });
  }
  { auto gone = std::move(tx); }
  int total = 0;
  for (int turn = 0;; ++turn) {
    if (turn % 3 == 0) {
      auto v = rx.try_recv();
      if (v) ++total;
      if (!v && v.error() == RecvError::Closed) break;
    } else if (turn % 3 == 1) {
      auto v = rx.recv_for(1ms);
      if (v) ++total;
      if (!v && v.error() == RecvError::Closed) break;
    } else {
      auto v = rx.recv();
      if (!v) break;
      ++total;
    }
  }
  for (auto& t : senders) t.join();
  EXPECT_EQ(total, kSenders * kEach);
}

}  // namespace
}  // namespace runtime
