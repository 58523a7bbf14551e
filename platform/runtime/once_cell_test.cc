/*
 * Checks that OnceCell keeps the first value made successfully, with concurrent callers, failing
 * and throwing initialisers and plain set(). The threaded tests share one cell and use atomic
 * flags or counters to see which initialisers ran and to hold one of them running.
 */
#include "platform/runtime/once_cell.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace runtime {
namespace {

TEST(OnceCell, ConcurrentCallersRunTheInitialiserOnce) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  std::atomic<int> calls{0};
  std::vector<std::thread> threads;
  // One slot per thread, written by that thread and read after the joins, so no lock is needed.
  std::vector<const std::string*> seen(8);
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      seen[i] = &cell.get_or_init([&] {
        ++calls;
        // Stretches the initialiser so that other threads are likely to arrive while it runs.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        return std::string("value");
      });
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(calls.load(), 1);
  // Equal addresses show that the callers got references to the one stored value, not copies.
  for (const std::string* p : seen) EXPECT_EQ(p, cell.get());
  EXPECT_EQ(*cell.get(), "value");
  EXPECT_FALSE(cell.set("other").has_value());
}

TEST(OnceCell, FailedInitialisationLetsTheNextCallerTry) {
  OnceCell<int> cell;
  auto failed = cell.get_or_try_init(
      []() -> std::expected<int, std::string> { return std::unexpected("not yet"); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "not yet");
  EXPECT_FALSE(cell.initialized());
  auto second = cell.get_or_try_init([]() -> std::expected<int, std::string> { return 5; });
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(**second, 5);
  // Once set, initialisers are not called any more.
  auto third = cell.get_or_try_init([]() -> std::expected<int, std::string> {
    ADD_FAILURE() << "called after success";
    return 6;
  });
  EXPECT_EQ(**third, 5);
}

TEST(OnceCell, WaiterRetriesAfterTheRunningInitialiserFails) {
  OnceCell<int> cell;
  std::atomic<bool> first_started{false};
  std::atomic<bool> release{false};
  std::thread first([&] {
    auto r = cell.get_or_try_init([&]() -> std::expected<int, std::string> {
      first_started = true;
      while (!release.load()) std::this_thread::yield();
      return std::unexpected("failed");
    });
    EXPECT_FALSE(r.has_value());
  });
  while (!first_started.load()) std::this_thread::yield();
  std::atomic<bool> second_calling{false};
  std::atomic<bool> second_ran{false};
  std::thread second([&] {
    // Shows only that the thread is about to call, not that it is blocked, which is why a short
    // sleep follows.
    second_calling = true;
    auto r = cell.get_or_try_init([&]() -> std::expected<int, std::string> {
      second_ran = true;
      return 2;
    });
    EXPECT_EQ(**r, 2);
  });
  while (!second_calling.load()) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(2));  // grace for a wrong second run
  EXPECT_FALSE(second_ran.load());  // waits while the first initialiser runs
  // The first initialiser now fails, which clears initializing_ and wakes the second caller; it
  // finds no value and runs its own.
  release = true;
  first.join();
  second.join();
  EXPECT_TRUE(second_ran.load());
  EXPECT_EQ(*cell.get(), 2);
}

TEST(OnceCell, ThrowingInitialiserLeavesTheCellEmpty) {
  OnceCell<int> cell;
  // The unwinding must clear initializing_, or the next get_or_init() would block for good.
  EXPECT_THROW(cell.get_or_init([]() -> int { throw std::runtime_error("x"); }),
               std::runtime_error);
  EXPECT_EQ(cell.get_or_init([] { return 3; }), 3);
}

TEST(OnceCell, SetOnEmptyCell) {
  OnceCell<int> cell;
  EXPECT_TRUE(cell.set(1).has_value());
  // A refused set() hands back its own argument, 2, and leaves the stored 1 alone.
  auto again = cell.set(2);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), 2);
  EXPECT_EQ(*cell.get(), 1);
}

}  // namespace
}  // namespace runtime
