/*
 * Reads both halves of a split stream, one after the other and from separate threads, and compares
 * what each receives. The input is a short run of numbers as text, with an optional error, and
 * drain() flattens a half into strings so that values, errors and order can be compared at once.
 * The bounded cases use short sleeps to give a half time to run into its limit.
 */
#include "platform/runtime/split.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace runtime {
namespace {

using namespace std::chrono_literals;

using TextStream = Stream<std::string, std::string>;

TextStream numbers(int n, int error_at = -1) {
  return TextStream::from_fn(
      [i = 0, n, error_at]() mutable -> StreamItem<std::string, std::string> {
        if (i == n) return std::nullopt;
        // The error takes the place of one number, so numbers(4, 2) gives 0, 1, an error, 3. The
        // default of -1 never matches, as i starts at 0.
        if (i == error_at) {
          ++i;
          return std::unexpected("bad");
        }
        return std::to_string(i++);
      });
}

std::vector<std::string> drain(TextStream& s) {
  std::vector<std::string> out;
  while (auto item = s.next()) out.push_back(item->has_value() ? **item : "!" + item->error());
  return out;
}

TEST(Split, BothHalvesSeeEveryItemAndErrorsAreCopied) {
  auto [a, b] =
      split(numbers(4, 2), std::nullopt, [](const std::string& e) { return "copy of " + e; });
  // Unbounded: one half may run to the end before the other starts.
  EXPECT_EQ(drain(a), (std::vector<std::string>{"0", "1", "!bad", "3"}));
  // The first half pulled everything and kept the originals, so this one gets the held copies,
  // including the error changed by the copy function.
  EXPECT_EQ(drain(b), (std::vector<std::string>{"0", "1", "!copy of bad", "3"}));
}

TEST(Split, HalfAheadByTheBoundWaitsForTheOther) {
  auto [a, b] = split(numbers(5), 1);
  EXPECT_EQ(**a.next(), "0");  // one item is now held for b
  std::atomic<bool> pulling{false};
  std::atomic<bool> got{false};
  std::thread ahead([&, &a = a] {
    pulling = true;
    EXPECT_EQ(**a.next(), "1");
    got = true;
  });
  while (!pulling.load()) std::this_thread::yield();
  std::this_thread::sleep_for(5ms);  // grace: running ahead of the bound would show
  EXPECT_FALSE(got.load());
  // Taking "0" empties this half's queue, so the other can pull "1" and hold a copy of it, which
  // the last check reads.
  EXPECT_EQ(**b.next(), "0");  // frees room
  ahead.join();
  EXPECT_TRUE(got.load());
  EXPECT_EQ(**b.next(), "1");
}

TEST(Split, DroppedHalfIsNeverWaitedFor) {
  auto [a, b] = split(numbers(100), 1);
  // This pull leaves a copy of "0" for the other half, which is why that half still counts all 100
  // items.
  EXPECT_EQ(**b.next(), "0");
  std::atomic<bool> draining{false};
  std::thread waiting([&, &a = a] {
    draining = true;
    std::vector<std::string> rest = drain(a);
    EXPECT_EQ(rest.size(), 100u);
  });
  while (!draining.load()) std::this_thread::yield();
  std::this_thread::sleep_for(2ms);
  { auto gone = std::move(b); }  // a may be blocked waiting for b right now
  waiting.join();
}

TEST(Split, ConcurrentHalvesEachGetTheWholeStream) {
  auto [a, b] = split(numbers(2000), 3);
  std::vector<std::string> from_a;
  std::vector<std::string> from_b;
  std::thread ta([&, &a = a] { from_a = drain(a); });
  std::thread tb([&, &b = b] { from_b = drain(b); });
  ta.join();
  tb.join();
  // Stops the test on a wrong size, before index 1999 is read below.
  ASSERT_EQ(from_a.size(), 2000u);
  EXPECT_EQ(from_a, from_b);
  EXPECT_EQ(from_a[1999], "1999");
}

}  // namespace
}  // namespace runtime
