/*
 * Drives the wrapped stream by hand and compares both what comes out and what was logged. The log
 * capture is set up before the stream is pulled, since records are made during `next`, and its
 * level decides whether an info record is kept.
 */
#include "quarn/dataset/write/compaction_progress.h"

#include <gtest/gtest.h>

#include "platform/base/log.h"
#include "platform/query/exec_test_util.h"

namespace quarn {
namespace {

using columnar::RecordBatchRef;

// One column "v" of `n` ones; the row count is what the progress messages depend on.
RecordBatchRef rows(int n) {
  std::vector<std::optional<int32_t>> values(size_t(n), 1);
  return query::testing::batch({"v"}, {query::testing::i32(values)});
}

// Returns the message texts in logged order. A record with another target or level fails the
// calling test, but the loop goes on, so the texts can still be compared.
std::vector<std::string> messages(const base::LogCapture& capture) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    EXPECT_EQ(record.target, "quarn::dataset::optimize");
    EXPECT_EQ(record.level, base::LogLevel::Info);
    out.push_back(record.message);
  }
  return out;
}

TEST(CompactionReadProgress, EachBatchIsCountedAndPassedOnUnchanged) {
  base::LogCapture capture(base::LevelFilter::Info);
  const RecordBatchRef first = rows(2);
  const RecordBatchRef second = rows(4);
  std::vector<std::expected<RecordBatchRef, query::QueryError>> items;
  items.emplace_back(first);
  // An error between two batches must neither end the stream nor count as rows: the count goes
  // from 2 to 2 + 4 = 6, with no message for the failure.
  items.emplace_back(std::unexpected(query::QueryError::execution("read failed")));
  items.emplace_back(second);
  auto stream = compaction_read_progress(quarn_sql::SqlBatchStream::from_items(std::move(items)),
                                         "7", /*total_rows=*/5);

  auto a = stream.next();
  ASSERT_TRUE(a && a->has_value());
  EXPECT_EQ(**a, first);
  auto failed = stream.next();
  ASSERT_TRUE(failed && !failed->has_value());
  EXPECT_NE(failed->error().to_string().find("read failed"), std::string::npos);
  auto b = stream.next();
  ASSERT_TRUE(b && b->has_value());
  EXPECT_EQ(**b, second);
  EXPECT_FALSE(stream.next());
  // More rows than the task expected are reported as they are.
  EXPECT_EQ(messages(capture), (std::vector<std::string>{"Compaction task 7: Read progress 2/5",
                                                         "Compaction task 7: Read progress 6/5"}));
}

TEST(CompactionReadProgress, NothingIsLoggedForAnEmptyInputOrBelowInfo) {
  {
    base::LogCapture capture(base::LevelFilter::Info);
    auto stream = compaction_read_progress(quarn_sql::SqlBatchStream::from_values({}), "1", 10);
    EXPECT_FALSE(stream.next());
    EXPECT_TRUE(capture.records().empty());
  }
  // The block above has ended its own capture. At Warn the info record is dropped, yet the batch
  // must still come through.
  base::LogCapture capture(base::LevelFilter::Warn);
  auto stream = compaction_read_progress(quarn_sql::SqlBatchStream::from_values({rows(3)}), "1", 3);
  auto item = stream.next();
  ASSERT_TRUE(item && item->has_value());
  EXPECT_TRUE(capture.records().empty());
}

}  // namespace
}  // namespace quarn
