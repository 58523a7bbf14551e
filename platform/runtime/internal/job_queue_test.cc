#include "platform/runtime/internal/job_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace runtime::internal {
namespace {

// A job that notes its number when run and counts drops (a dropped job cancels its task).
class Numbered final : public Job {
 public:
  Numbered(int n, std::vector<int>* ran, std::atomic<int>* dropped)
      : n_(n), ran_(ran), dropped_(dropped) {}
  void run() override { ran_->push_back(n_); }
  void drop(JoinError) override { dropped_->fetch_add(1); }

 private:
  int n_;
  std::vector<int>* ran_;
  std::atomic<int>* dropped_;
};

// Jobs past the ring's capacity spill into the overflow list and come back in order,
// also when pops and pushes interleave while the spill drains.
TEST(JobQueue, KeepsTheOrderAcrossTheSpillIntoTheOverflowList) {
  JobQueue queue(8);
  std::vector<int> ran;
  std::atomic<int> dropped{0};
  int pushed = 0;
  auto push = [&](int count) {
    for (int i = 0; i < count; ++i) {
      queue.push(JobRef(make_ref<Numbered>(pushed++, &ran, &dropped)));
    }
  };
  auto pop = [&](int count) {
    for (int i = 0; i < count; ++i) {
      std::optional<JobRef> job = queue.pop();
      ASSERT_TRUE(job.has_value());
      job->run();
    }
  };
  push(300);
  EXPECT_EQ(queue.size(), 300u);
  EXPECT_TRUE(queue.ready());
  pop(5);
  push(20);
  pop(200);
  push(3);
  pop(118);
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.ready());
  EXPECT_FALSE(queue.pop().has_value());
  ASSERT_EQ(ran.size(), 323u);
  for (int i = 0; i < 323; ++i) ASSERT_EQ(ran[i], i);
  EXPECT_EQ(dropped.load(), 0);
  // What is still queued when the queue goes is dropped, in the ring and in the overflow.
  {
    JobQueue doomed(4);
    for (int i = 0; i < 10; ++i) doomed.push(JobRef(make_ref<Numbered>(i, &ran, &dropped)));
  }
  EXPECT_EQ(dropped.load(), 10);
}

// The jobs a taking thread ran, in the order it ran them.
thread_local std::vector<int>* tls_ran = nullptr;

class Tagged final : public Job {
 public:
  explicit Tagged(int tag) : tag_(tag) {}
  void run() override { tls_ran->push_back(tag_); }
  void drop(JoinError) override {}

 private:
  int tag_;
};

// Several submitters and several takers at once, through a small ring that spills often:
// every job is taken exactly once, and each taker sees each submitter's jobs in the order
// they were queued.
TEST(JobQueue, ConcurrentPushersAndPoppersTakeEveryJobOnceInEachPushersOrder) {
  constexpr int kPushers = 4;
  constexpr int kPoppers = 4;
  constexpr int kPerPusher = 20000;
  JobQueue queue(64);
  std::vector<std::vector<int>> ran(kPoppers);
  std::atomic<int> left{kPushers * kPerPusher};
  std::vector<std::thread> threads;
  for (int p = 0; p < kPushers; ++p) {
    threads.emplace_back([&, p] {
      for (int i = 0; i < kPerPusher; ++i) {
        queue.push(JobRef(make_ref<Tagged>(p * kPerPusher + i)));
      }
    });
  }
  for (int c = 0; c < kPoppers; ++c) {
    threads.emplace_back([&, c] {
      tls_ran = &ran[c];
      while (left.load() > 0) {
        if (std::optional<JobRef> job = queue.pop()) {
          job->run();
          left.fetch_sub(1);
        } else {
          std::this_thread::yield();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  std::vector<int> seen(kPushers * kPerPusher, 0);
  for (const auto& list : ran) {
    std::vector<int> last(kPushers, -1);
    for (int tag : list) {
      ++seen[tag];
      ASSERT_GT(tag, last[tag / kPerPusher]) << "out of order";
      last[tag / kPerPusher] = tag;
    }
  }
  for (int tag = 0; tag < kPushers * kPerPusher; ++tag) ASSERT_EQ(seen[tag], 1) << tag;
  EXPECT_EQ(queue.size(), 0u);
  EXPECT_FALSE(queue.pop().has_value());
}

}  // namespace
}  // namespace runtime::internal
