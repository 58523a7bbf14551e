/*
 * Runs both stream adapters on real thread pools and checks result order, the bound on outstanding
 * tasks, error delivery, cancellation and waiting on a pool's own thread. Tasks report through
 * atomics captured by reference, and gates hold chosen tasks back until the state under test is
 * reached. The short sleeps mostly vary the timing or give a task started too early the time to
 * show up.
 */
#include "platform/runtime/buffered.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/wait_testing.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// Being constructible from a JoinError is what lets the streams use their default error
// conversion. The "join: " prefix tells a task that ended without a result from an error that the
// input or the task itself returned.
struct TestError {
  std::string text;
  TestError(std::string t) : text(std::move(t)) {}            // NOLINT: implicit for brevity
  TestError(JoinError e) : text("join: " + e.to_string()) {}  // NOLINT
};

using IntStream = Stream<int, TestError>;
using Result = std::expected<int, TestError>;

// Yields 0 to n - 1. The counter stays at n once the end is reached, so asking again gives the end
// again. The end is tested by equality, so n must not be negative.
IntStream range(int n) {
  return IntStream::from_fn([i = 0, n]() mutable -> StreamItem<int, TestError> {
    if (i == n) return std::nullopt;
    return i++;
  });
}

// Counts tasks that have started and whose results the consumer has not taken yet.
struct InFlight {
  std::atomic<int> now{0};
  std::atomic<int> peak{0};
  // Called by a task as it starts; the consumer lowers `now` itself when it takes a result.
  void enter() {
    int v = ++now;
    int seen = peak.load();
    // A failed exchange reloads `seen`. If this task counted 3 while another has just stored 4,
    // the loop ends and leaves the higher peak in place.
    while (v > seen && !peak.compare_exchange_weak(seen, v)) {
    }
  }
};

ThreadPool make_pool(std::size_t workers) {
  return std::move(*ThreadPool::create({.name = "buffered", .worker_threads = workers}));
}

TEST(Buffered, KeepsInputOrderAndNeverExceedsTheBound) {
  ThreadPool pool = make_pool(8);
  for (std::size_t n : {1u, 3u, 5u}) {
    InFlight flight;
    auto s = buffered(range(40), n, pool.handle(), [&](int i) -> Result {
      flight.enter();
      // The first task holds on until the window is full, so the bound is surely reached
      // once however slowly the pool starts the others.
      if (i == 0) {
        // The consumer is blocked on this very task after topping up to n, so nothing is taken
        // meanwhile and the count can reach n. That needs at least n workers; the pool has 8 for a
        // largest n of 5.
        EXPECT_TRUE(testing::eventually([&] { return flight.now.load() == static_cast<int>(n); }));
      }
      // Makes later tasks finish before earlier ones: task 1 sleeps 600 microseconds, task 2 450,
      // and task 5 not at all.
      std::this_thread::sleep_for(std::chrono::microseconds((40 - i) % 5 * 150));
      return i * 2;
    });
    int expected = 0;
    while (auto item = s.next()) {
      ASSERT_TRUE(item->has_value());
      EXPECT_EQ(**item, expected * 2);
      // Tasks are started only inside next(), which this same thread calls, so lowering the count
      // here comes before any task that reuses the slot.
      --flight.now;                                             // taken: its slot is free again
      if (expected % 7 == 0) std::this_thread::sleep_for(1ms);  // a slow consumer
      ++expected;
    }
    EXPECT_EQ(expected, 40);
    EXPECT_LE(flight.peak.load(), static_cast<int>(n));
    EXPECT_EQ(flight.peak.load(), static_cast<int>(n)) << "the bound was never reached";
  }
}

TEST(Buffered, FinishedButUnconsumedResultHoldsItsSlot) {
  ThreadPool pool = make_pool(4);
  std::atomic<bool> gate{false};
  std::atomic<int> started{0};
  std::atomic<bool> second_done{false};
  auto s = buffered(range(4), 2, pool.handle(), [&](int i) -> Result {
    ++started;
    if (i == 0) {
      while (!gate.load()) std::this_thread::yield();
    }
    if (i == 1) second_done = true;
    return i;
  });
  // The first next() blocks until the gate opens, so it needs a thread of its own while this one
  // watches the counters.
  std::thread consumer([&] {
    auto first = s.next();  // starts 0 and 1, waits for 0
    EXPECT_EQ(**first, 0);
  });
  while (!second_done.load()) std::this_thread::yield();
  // Gives a wrongly started task 2 time to be counted.
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(started.load(), 2);  // 1 is finished, but 2 must not start before 1 is taken
  gate = true;
  consumer.join();
  EXPECT_EQ(started.load(), 2);  // nothing starts between calls of next()
  EXPECT_EQ(**s.next(), 1);      // tops up first: 2 is started, and only 2
  while (started.load() < 3) std::this_thread::yield();
  std::this_thread::sleep_for(2ms);
  EXPECT_EQ(started.load(), 3);
  EXPECT_EQ(**s.next(), 2);
  EXPECT_EQ(**s.next(), 3);
  EXPECT_FALSE(s.next().has_value());
}

// The thrown exception passes through the join error conversion and gains its prefix, while an
// error returned by the task arrives unchanged.
TEST(Buffered, InputErrorsAndTaskFailuresArriveInTheirTurn) {
  ThreadPool pool = make_pool(2);
  std::vector<Result> input = {0, std::unexpected(TestError("input")), 2, 3};
  auto s = buffered(IntStream::from_items(std::move(input)), 2, pool.handle(), [](int i) -> Result {
    if (i == 2) throw std::runtime_error("thrown");
    if (i == 3) return std::unexpected(TestError("own"));
    return i;
  });
  std::vector<std::string> out;
  while (auto item = s.next()) {
    out.push_back(item->has_value() ? std::to_string(**item) : item->error().text);
  }
  EXPECT_EQ(out, (std::vector<std::string>{"0", "input", "join: task failed: thrown", "own"}));
}

TEST(Buffered, DroppingTheStreamCancelsTasksNotStarted) {
  ThreadPool pool = make_pool(1);
  std::atomic<bool> gate{false};
  std::atomic<bool> one_started{false};
  std::atomic<int> late_runs{0};
  {
    // With a bound of 4, the first next() submits all four tasks at once.
    auto s = buffered(range(4), 4, pool.handle(), [&](int i) -> Result {
      if (i == 1) {
        one_started = true;
        while (!gate.load()) std::this_thread::yield();
      }
      if (i >= 2) ++late_runs;
      return i;
    });
    EXPECT_EQ(**s.next(), 0);
    // The result of 0 can arrive before the worker has taken 1 up; the stream is dropped
    // once 1 occupies the only worker, with 2 and 3 queued behind it.
    EXPECT_TRUE(testing::eventually([&] { return one_started.load(); }));
  }
  // Opened only after the stream is gone; earlier, the worker could finish 1 and take up 2 before
  // it was cancelled. Task 1 still reads the gate here, so the gate is declared outside the block.
  gate = true;
  // Queued behind 2 and 3 on a single worker, so once it has run, either of them would have run
  // already.
  EXPECT_TRUE(pool.spawn([] {}).get().has_value());
  EXPECT_EQ(late_runs.load(), 0);
}

// The consumer occupies the only worker while its tasks queue on the same pool, so waiting for a
// result has to let that worker run them.
TEST(Buffered, OneThreadPoolConsumerDoesNotDeadlock) {
  ThreadPool pool = make_pool(1);
  auto sum = pool.spawn([] {
    auto s = buffered(range(10), 3, *PoolHandle::current(), [](int i) -> Result { return i; });
    int total = 0;
    while (auto item = s.next()) total += **item;
    return total;
  });
  EXPECT_EQ(*sum.get(), 45);
}

TEST(BufferUnordered, YieldsInCompletionOrder) {
  ThreadPool pool = make_pool(3);
  std::atomic<bool> gate{false};
  auto s = buffer_unordered(range(3), 3, pool.handle(), [&](int i) -> Result {
    if (i == 0) {
      while (!gate.load()) std::this_thread::yield();
    }
    return i;
  });
  // A set, because 1 and 2 may finish in either order while 0 is held at the gate.
  std::set<int> first_two = {**s.next(), **s.next()};
  EXPECT_EQ(first_two, (std::set<int>{1, 2}));
  gate = true;
  EXPECT_EQ(**s.next(), 0);
  EXPECT_FALSE(s.next().has_value());
}

TEST(BufferUnordered, NeverExceedsTheBoundAndLosesNothing) {
  ThreadPool pool = make_pool(8);
  InFlight flight;
  std::vector<Result> input;
  for (int i = 0; i < 50; ++i) {
    // Turns 9, 19, 29, 39 and 49 into errors, leaving 45 values.
    input.push_back(i % 10 == 9 ? Result(std::unexpected(TestError("e"))) : Result(i));
  }
  auto s = buffer_unordered(IntStream::from_items(std::move(input)), 4, pool.handle(),
                            [&](int i) -> Result {
                              flight.enter();
                              std::this_thread::sleep_for(std::chrono::microseconds(i % 3 * 200));
                              return i;
                            });
  std::vector<int> values;
  int errors = 0;
  while (auto item = s.next()) {
    if (item->has_value()) {
      --flight.now;
      values.push_back(**item);
    } else {
      // No task ran for an input error, so there is no count to lower.
      ++errors;
    }
  }
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values.size(), 45u);
  EXPECT_EQ(errors, 5);
  EXPECT_LE(flight.peak.load(), 4);
}

}  // namespace
}  // namespace runtime
