/*
 * Checks merge() through the items it yields: order within one input, readiness across inputs, a
 * throwing input and early destruction. The inputs are small closures turned into streams and
 * pulled on the blocking side of a pool that each test creates for itself. The pool is declared
 * before the merged stream, so it is destroyed after it.
 */
#include "platform/runtime/merge.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/runtime/wait_testing.h"

namespace runtime {
namespace {

using namespace std::chrono_literals;

// The "join: " prefix sets a failed pulling task apart from an error that the input itself
// yielded.
struct TestError {
  std::string text;
  TestError(std::string t) : text(std::move(t)) {}            // NOLINT
  TestError(JoinError e) : text("join: " + e.to_string()) {}  // NOLINT
};

using Tagged = std::pair<int, int>;  // (input, index)
using TaggedStream = Stream<Tagged, TestError>;

// Yields (tag, 0) to (tag, n - 1) and then ends. Input 1 gives an error in place of index n / 2
// and still counts it: with n = 200 it yields 0 to 99, the error, then 101 to 199.
TaggedStream counting(int tag, int n) {
  return TaggedStream::from_fn([tag, n, i = 0]() mutable -> StreamItem<Tagged, TestError> {
    if (i == n) return std::nullopt;
    if (i == n / 2 && tag == 1) {
      ++i;
      return std::unexpected(TestError("from 1"));
    }
    return Tagged{tag, i++};
  });
}

ThreadPool make_pool() {
  return std::move(
      *ThreadPool::create({.name = "merge", .worker_threads = 1, .max_blocking_threads = 4}));
}

TEST(Merge, YieldsEveryItemKeepingEachInputsOrder) {
  ThreadPool pool = make_pool();
  std::vector<TaggedStream> inputs;
  for (int tag = 0; tag < 3; ++tag) inputs.push_back(counting(tag, 200));
  auto merged = merge(std::move(inputs), pool.handle().blocking());
  std::map<int, int> next;
  int errors = 0;
  while (auto item = merged.next()) {
    if (!item->has_value()) {
      EXPECT_EQ(item->error().text, "from 1");
      ++errors;
      // The error stands in for one index, so the count moves past it; otherwise item 101 would be
      // compared with 100.
      ++next[1];
      continue;
    }
    auto [tag, i] = **item;
    EXPECT_EQ(i, next[tag]++);
  }
  EXPECT_EQ(errors, 1);
  EXPECT_EQ(next[0] + next[1] + next[2], 600);
  EXPECT_FALSE(merge(std::vector<TaggedStream>{}, pool.handle().blocking()).next().has_value());
}

TEST(Merge, TakesWhicheverInputIsReadyFirst) {
  ThreadPool pool = make_pool();
  std::atomic<bool> gate{false};
  std::vector<TaggedStream> inputs;
  inputs.push_back(
      TaggedStream::from_fn([&, done = false]() mutable -> StreamItem<Tagged, TestError> {
        if (done) return std::nullopt;
        while (!gate.load()) std::this_thread::yield();
        done = true;
        return Tagged{0, 0};
      }));
  inputs.push_back(counting(2, 3));
  auto merged = merge(std::move(inputs), pool.handle().blocking());
  // Input 0 spins on the gate and cannot yield, so the first three items must carry tag 2.
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*merged.next())->first, 2);
  gate = true;
  EXPECT_EQ((*merged.next())->first, 0);
  EXPECT_FALSE(merged.next().has_value());
}

TEST(Merge, AThrowingInputIsReportedAsAnError) {
  ThreadPool pool = make_pool();
  std::vector<TaggedStream> inputs;
  // The exception ends only this input's pulling task; the other input still delivers both its
  // items.
  inputs.push_back(TaggedStream::from_fn(
      []() -> StreamItem<Tagged, TestError> { throw std::runtime_error("reader broke"); }));
  inputs.push_back(counting(0, 2));
  auto merged = merge(std::move(inputs), pool.handle().blocking());
  std::vector<std::string> errors;
  int values = 0;
  while (auto item = merged.next()) {
    if (item->has_value()) {
      ++values;
    } else {
      errors.push_back(item->error().text);
    }
  }
  EXPECT_EQ(values, 2);
  EXPECT_EQ(errors, (std::vector<std::string>{"join: task failed: reader broke"}));
}

TEST(Merge, DroppingTheMergedStreamStopsEndlessInputs) {
  ThreadPool pool = make_pool();
  // Each input's closure holds a copy, so the use count returns to 1 only after both inputs are
  // destroyed.
  auto alive = std::make_shared<int>(0);
  {
    std::vector<TaggedStream> inputs;
    for (int tag = 0; tag < 2; ++tag) {
      inputs.push_back(TaggedStream::from_fn(
          [tag, i = 0, keep = alive]() mutable -> StreamItem<Tagged, TestError> {
            return Tagged{tag, i++};
          }));
    }
    auto merged = merge(std::move(inputs), pool.handle().blocking());
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(merged.next().has_value());
  }
  // The pulling tasks notice, drop their inputs and end.
  EXPECT_TRUE(testing::eventually([&] { return alive.use_count() == 1; }));
}

}  // namespace
}  // namespace runtime
