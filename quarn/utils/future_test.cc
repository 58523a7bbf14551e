/*
 * Checks that all waiters of a `SharedPrerequisite` see the single outcome of its producer, be it
 * a value or an error, and that the producer runs on without consumers. Each test starts a
 * producer blocked on a `Gate`, acts while no outcome exists, then opens the gate with the result
 * it wants.
 */
#include "quarn/utils/future.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "platform/runtime/oneshot.h"

namespace quarn {
namespace {

using quarn_core::QuarnError;
using quarn_core::QuarnErrorKind;
using quarn_core::Result;

// A producer that finishes only when the test lets it.
struct Gate {
  // Shared with the closure from `work()`, so the receiver lives as long as the producer, even if
  // the `Gate` goes first.
  std::shared_ptr<runtime::OneshotReceiver<Result<int>>> rx;
  std::optional<runtime::OneshotSender<Result<int>>> tx;
  Gate() {
    auto [s, r] = runtime::oneshot_channel<Result<int>>();
    tx.emplace(std::move(s));
    rx = std::make_shared<runtime::OneshotReceiver<Result<int>>>(std::move(r));
  }
  PrerequisiteWork<int> work() {
    return [rx = rx]() -> Result<int> {
      auto got = rx->recv();
      if (!got) return std::unexpected(QuarnError::internal("gate dropped"));
      return std::move(*got);
    };
  }
  // Moves the sender out, so a gate can be opened once.
  void open(Result<int> value) { (void)std::move(*tx).send(std::move(value)); }
};

TEST(SharedPrerequisiteTest, ManyWaitersBeforeTheValueAllSeeOneOutcome) {
  Gate gate;
  auto prerequisite = SharedPrerequisite<int>::spawn(gate.work());
  std::atomic<int> succeeded{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 100; ++i) {
    waiters.emplace_back([&] {
      if (prerequisite->wait_ready().has_value() && prerequisite->ready_value() == 7) ++succeeded;
    });
  }
  // Nothing waits for the threads to block first, so some may arrive after the value; both paths
  // must count.
  gate.open(7);
  for (auto& t : waiters) t.join();
  EXPECT_EQ(succeeded.load(), 100);
  // A waiter after the value completes at once, and again.
  EXPECT_TRUE(prerequisite->wait_ready().has_value());
  EXPECT_TRUE(prerequisite->wait_ready().has_value());
}

TEST(SharedPrerequisiteTest, AFailingProducerFailsEveryWaitWithItsText) {
  Gate gate;
  auto make_failure = [] { return QuarnError::internal("no such row"); };
  // Consumers get the error's display text, not the error, so the expected text is taken from an
  // equal one.
  const std::string failure = make_failure().to_string();
  auto prerequisite = SharedPrerequisite<int>::spawn(gate.work());
  std::vector<std::thread> waiters;
  std::atomic<int> matched{0};
  for (int i = 0; i < 10; ++i) {
    waiters.emplace_back([&] {
      for (int r = 0; r < 3; ++r) {
        auto waited = prerequisite->wait_ready();
        if (!waited && waited.error().kind() == QuarnErrorKind::PrerequisiteFailed &&
            waited.error().text() == failure) {
          ++matched;
        }
      }
    });
  }
  gate.open(std::unexpected(make_failure()));
  for (auto& t : waiters) t.join();
  // 10 threads with 3 waits each: repeating a wait must not use up the failure.
  EXPECT_EQ(matched.load(), 30);
  auto last = prerequisite->wait_ready();
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().kind(), QuarnErrorKind::PrerequisiteFailed);
  EXPECT_EQ(last.error().text(), failure);
}

TEST(SharedPrerequisiteTest, TheProducerRunsOnWhenEveryConsumerIsGone) {
  Gate gate;
  // The task writes to this local by reference, so the test may not return until the loop below
  // has seen it set.
  std::atomic<bool> ran{false};
  auto inner = gate.work();
  (void)SharedPrerequisite<int>::spawn([&ran, inner = std::move(inner)]() mutable {
    auto value = inner();
    ran = true;
    return value;
  });
  gate.open(1);
  while (!ran) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(ran);
}

TEST(SharedPrerequisiteDeathTest, ReadingBeforeWaitingStops) {
  // The pools have threads by now: the child re-runs the test instead of forking mid-way.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  Gate gate;
  auto prerequisite = SharedPrerequisite<int>::spawn(gate.work());
  EXPECT_DEATH((void)prerequisite->ready_value(),
               "SharedPrerequisite cached value accessed without call to wait_ready");
  // The death statement ran in the child process; here the producer is still blocked and needs its
  // value to finish.
  gate.open(1);
}

}  // namespace
}  // namespace quarn
