/*
 * Checks that two halves split from one source both see the whole sequence. `numbers` builds a
 * source that counts its pulls and can fail at a chosen item, `share_stream` splits it, and
 * `drain` turns what a half yields into strings, so batches and errors compare as text. The tests
 * read one half to its end before the other, pass an error through, hold a leading thread back
 * with a bound, and drop a half.
 */
#include "quarn/dataset/shared_stream.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;

columnar::RecordBatchRef batch_of(int32_t value) {
  auto schema = columnar::Schema::make({columnar::Field::make("v", columnar::DataType::int32())});
  return *columnar::RecordBatch::make(schema, {columnar::Int32Array::from({value})}, 1);
}

int32_t value_of(const columnar::RecordBatchRef& batch) {
  return columnar::downcast<columnar::Int32Array>(batch->column(0))->value(0);
}

// Items 0 .. n-1, item `error_at` an error; `pulls` counts the source's items handed out.
BatchResultStream numbers(int n, std::shared_ptr<std::atomic<int>> pulls, int error_at = -1,
                          std::function<void(int)> on_pull = {}) {
  return BatchResultStream::from_fn(
      [i = 0, n, error_at, pulls,
       on_pull]() mutable -> runtime::StreamItem<columnar::RecordBatchRef, QuarnError> {
        // At the end `i` stays at n, so a further poll gives the end again and leaves `pulls`
        // alone.
        if (i == n) return std::nullopt;
        if (on_pull) on_pull(i);
        pulls->fetch_add(1);
        // The index moves on for an error too, so the source continues after it: with n = 2 and
        // `error_at` = 0 the pulls give the error, then the batch holding 1.
        if (i++ == error_at) return std::unexpected(quarn_core::invalid_input_error("bad item"));
        return batch_of(i - 1);
      });
}

std::vector<std::string> drain(SharedStream& half) {
  std::vector<std::string> out;
  while (auto item = poll_shared_stream_half(half)) {
    out.push_back(item->has_value()
                      ? std::to_string(value_of(**item))
                      : std::string(quarn_core::quarn_error_kind_name(item->error().kind())) +
                            ": " + item->error().to_string());
  }
  return out;
}

TEST(SharedStream, BothHalvesSeeEveryItemOnce) {
  auto pulls = std::make_shared<std::atomic<int>>(0);
  auto [first, second] = share_stream(numbers(3, pulls), Capacity::unbounded());
  // One thread can read the first half to its end only because nothing bounds the items kept for
  // the second.
  EXPECT_EQ(drain(first), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(drain(second), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(pulls->load(), 3);
  EXPECT_FALSE(poll_shared_stream_half(first).has_value());
  EXPECT_FALSE(poll_shared_stream_half(second).has_value());
}

TEST(SharedStream, ErrorsReachTheOtherHalfAsClones) {
  auto pulls = std::make_shared<std::atomic<int>>(0);
  auto [first, second] = share_stream(numbers(2, pulls, 0), Capacity::unbounded());
  std::vector<std::string> a = drain(first);
  std::vector<std::string> b = drain(second);
  ASSERT_EQ(a.size(), 2u);
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(a[0].rfind("InvalidInput: Invalid user input: bad item", 0), 0u) << a[0];
  EXPECT_EQ(b[0].rfind("Cloned: ", 0), 0u) << b[0];
  EXPECT_NE(b[0].find("bad item"), std::string::npos);
  EXPECT_EQ(a[1], "1");
  EXPECT_EQ(b[1], "1");
}

// With one slot, item 1 is pulled only after the second half has taken item 0.
TEST(SharedStream, BoundedHoldsTheLeadingHalfBack) {
  for (int round = 0; round < 20; ++round) {
    auto pulls = std::make_shared<std::atomic<int>>(0);
    auto taken_by_second = std::make_shared<std::atomic<int>>(0);
    std::vector<int> seen_at_pull(4, -1);
    auto [first, second] = share_stream(
        numbers(4, pulls, -1, [&](int i) { seen_at_pull[size_t(i)] = taken_by_second->load(); }),
        Capacity::bounded(1));
    // The leading half needs its own thread: with one slot it blocks after item 0 until the loop
    // below reads.
    std::thread ahead([&first] { drain(first); });
    std::vector<std::string> got;
    while (auto item = poll_shared_stream_half(second)) {
      got.push_back(std::to_string(value_of(**item)));
      // Counted after the poll returns, so item i may be pulled between the second half's take and
      // this increment; hence the check allows i - 1.
      taken_by_second->fetch_add(1);
    }
    // Either thread may write `seen_at_pull`, so it is read only after the join.
    ahead.join();
    EXPECT_EQ(got, (std::vector<std::string>{"0", "1", "2", "3"}));
    // Whichever half pulled item i, the second half had taken at least i - 1 items.
    for (int i = 1; i < 4; ++i) EXPECT_GE(seen_at_pull[size_t(i)], i - 1) << i;
  }
}

// A dropped half is never waited for, even with a bound.
TEST(SharedStream, DroppingOneHalfNeverBlocksTheOther) {
  auto pulls = std::make_shared<std::atomic<int>>(0);
  auto halves = share_stream(numbers(5, pulls), Capacity::bounded(1));
  SharedStream first = std::move(halves.first);
  { SharedStream dropped = std::move(halves.second); }
  EXPECT_EQ(drain(first), (std::vector<std::string>{"0", "1", "2", "3", "4"}));
}

}  // namespace
}  // namespace quarn
