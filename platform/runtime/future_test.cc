#include "platform/runtime/future.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/thread_pool.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

TEST(Future, PromiseDeliversAcrossThreads) {
  Promise<std::string> promise;
  Future<std::string> future = promise.get_future();
  EXPECT_FALSE(future.ready());
  EXPECT_FALSE(future.wait_for(1ms));
  std::thread producer([&] { promise.set_value("done"); });
  future.wait();
  EXPECT_TRUE(future.ready());
  EXPECT_EQ(*future.get(), "done");
  producer.join();
  // A consumed future is empty and says so instead of blocking.
  EXPECT_FALSE(future.valid());
  EXPECT_FALSE(future.ready());
  EXPECT_FALSE(future.wait_for(0ms));
  EXPECT_TRUE(future.get().error().is_failed());
}

// A completion wakes every waiter of the state, sleeping or spinning, while timed waiters
// give up around it and each waiter drops its future (and with the last one the state) as
// soon as it returns: no waiter is left asleep and none sees a result it should not.
TEST(Future, CompletionWakesEveryWaiterWhileOthersGiveUpAndLetGo) {
  for (int round = 0; round < 100; ++round) {
    auto promise = std::make_unique<Promise<int>>();
    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int w = 0; w < 4; ++w) {
      waiters.emplace_back([&, future = promise->get_future(), w]() mutable {
        if (w % 2 == 0) {
          future.wait();
          EXPECT_TRUE(future.ready());
          woken.fetch_add(1);
        } else if (future.wait_for(std::chrono::microseconds(round % 40))) {
          EXPECT_TRUE(future.ready());
        }
        Future<int> gone = std::move(future);
      });
    }
    // Sometimes at once, sometimes once the untimed waiters had time to fall asleep.
    if (round % 3 == 0) std::this_thread::sleep_for(std::chrono::microseconds(round % 100));
    promise->set_value(round);
    promise.reset();
    for (auto& t : waiters) t.join();
    EXPECT_EQ(woken.load(), 2);
  }
}

TEST(Future, DroppedPromiseCancelsItsFuture) {
  Future<int> future;
  {
    Promise<int> promise;
    future = promise.get_future();
  }
  auto r = future.get();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
}

TEST(Future, ThenChainsOnCompletionAndWhenAlreadyReady) {
  Promise<int> promise;
  Future<std::string> chained =
      promise.get_future()
          .then([](std::expected<int, JoinError> r) { return *r * 2; })
          .then([](std::expected<int, JoinError> r) { return std::to_string(*r); });
  EXPECT_FALSE(chained.ready());
  promise.set_value(21);
  EXPECT_EQ(*chained.get(), "42");

  auto ready = make_ready_future(5).then([](std::expected<int, JoinError> r) { return *r + 1; });
  EXPECT_TRUE(ready.ready());
  EXPECT_EQ(*ready.get(), 6);
}

TEST(Future, ThenSeesJoinErrorsAndCatchesThrows) {
  Future<int> cancelled = Promise<int>().get_future();
  auto seen = std::move(cancelled).then([](std::expected<int, JoinError> r) {
    return r.has_value() ? "value" : r.error().to_string();
  });
  EXPECT_EQ(*seen.get(), "task was cancelled");

  auto thrown = make_ready_future(1).then([](std::expected<int, JoinError>) -> int {
    throw std::runtime_error("continuation failed");
  });
  EXPECT_EQ(thrown.get().error().message(), "continuation failed");
}

TEST(Future, CancellingAThenFutureCancelsTheQueuedTask) {
  auto pool = *ThreadPool::create({.name = "then", .worker_threads = 1});
  std::atomic<bool> gate{false};
  Future<void> blocker = pool.spawn([&] {
    while (!gate.load()) std::this_thread::yield();
  });
  std::atomic<bool> ran{false};
  Future<int> chained = pool.spawn([&] {
                              ran = true;
                              return 1;
                            })
                            .then([](std::expected<int, JoinError> r) {
                              return r.has_value() ? 0 : (r.error().is_cancelled() ? 2 : 3);
                            });
  chained.cancel();
  gate = true;
  EXPECT_EQ(*chained.get(), 2);
  EXPECT_TRUE(blocker.get().has_value());
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace runtime
