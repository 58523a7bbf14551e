/*
 * Checks the training streams against small tables whose contents can be recomputed from the row
 * id. One test drains sorted and unsorted streams and compares order, ids and chunk sizes, one
 * shows that an unknown column costs no storage access, and one reads the progress lines from a
 * captured log. The fixture writes the tables and `drain` collects a stream, turning a stream
 * error into a test failure.
 */
#include "quarn/index/training_source.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "platform/base/log.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/index/index_testing.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;

class TrainingSourceTest : public testing::IndexTable {
 protected:
  // Two full chunks of 4096 and a remainder of 808, so the short last batch is covered too.
  static constexpr uint32_t kRows = 9000;
  // Every fifth row null, the others a permutation of values.
  static std::optional<int32_t> value(uint32_t i) {
    // Rows 0, 5, 10 and so on are null, 1800 of the 9000.
    if (i % 5 == 0) return std::nullopt;
    // 7919 shares no factor with 9000, so different rows get different values and the sorted order
    // has no ties: row 1 gives 7919, row 2 gives 15838 % 9000 = 6838.
    return int32_t((uint64_t(i) * 7919) % kRows);
  }
  DatasetPtr nullable_table() {
    std::vector<std::optional<int32_t>> values;
    for (uint32_t i = 0; i < kRows; ++i) values.push_back(value(i));
    auto schema = columnar::Schema::make({columnar::Field::make("a", columnar::DataType::int32())});
    return write(schema, {*columnar::RecordBatch::make(
                             schema, {columnar::Int32Array::from(
                                         std::span<const std::optional<int32_t>>(values))})});
  }
  static std::vector<columnar::RecordBatchRef> drain(quarn_index::BatchStream stream) {
    auto batches = std::move(stream).collect();
    // EXPECT rather than ASSERT, because an ASSERT can only return from a void function. After an
    // error the result is empty, so the callers' batch counts fail as well.
    EXPECT_TRUE(batches.has_value()) << batches.error();
    return batches.value_or(std::vector<columnar::RecordBatchRef>{});
  }
};

// Every row comes once with its own id, in chunks of exactly the chunk size; sorted
// streams put the nulls first and then the values ascending.
TEST_F(TrainingSourceTest, SortedAndUnsortedStreams) {
  DatasetPtr dataset = nullable_table();
  for (bool sorted : {true, false}) {
    // A fresh source for each round, since the first stream consumes it; the dataset pointer is
    // copied and stays usable.
    DatasetTrainingSource source("a", dataset);
    auto stream =
        sorted ? source.sorted_training_stream(4096) : source.unsorted_training_stream(4096);
    ASSERT_TRUE(stream.has_value()) << stream.error();
    std::vector<columnar::RecordBatchRef> batches = drain(std::move(*stream));
    ASSERT_EQ(batches.size(), 3u);
    std::vector<int64_t> sizes;
    std::vector<std::optional<int32_t>> seen;
    std::vector<uint64_t> ids;
    for (const auto& batch : batches) {
      sizes.push_back(batch->num_rows());
      ASSERT_EQ(batch->num_columns(), 2);
      EXPECT_EQ(batch->schema()->field(0)->name(), "a");
      EXPECT_EQ(batch->schema()->field(1)->name(), "_rowid");
      auto values = columnar::downcast<columnar::Int32Array>(batch->column(0));
      auto row_ids = columnar::downcast<columnar::UInt64Array>(batch->column(1));
      ASSERT_TRUE(values && row_ids);
      for (int64_t r = 0; r < batch->num_rows(); ++r) {
        seen.push_back(values->is_null(r) ? std::nullopt : std::optional(values->value(r)));
        ids.push_back(row_ids->value(r));
        // Recomputes the value from the row id, which fails if a sort moves values without their
        // ids. The unsorted round relies on it too.
        EXPECT_EQ(seen.back(), value(uint32_t(ids.back()))) << "row id " << ids.back();
      }
    }
    EXPECT_EQ(sizes, (std::vector<int64_t>{4096, 4096, 808}));
    if (sorted) {
      const size_t nulls = kRows / 5;
      // Checks both directions at once: the first 1800 positions are null and no later one is.
      for (size_t k = 0; k < seen.size(); ++k) EXPECT_EQ(!seen[k].has_value(), k < nulls) << k;
      EXPECT_TRUE(std::is_sorted(seen.begin() + nulls, seen.end()));
    } else {
      std::vector<uint64_t> expected(kRows);
      std::iota(expected.begin(), expected.end(), 0);
      // Without a sort the scan returns rows as written, so the ids are exactly 0 to 8999.
      EXPECT_EQ(ids, expected);
    }
    // A source gives one stream.
    auto again = source.unsorted_training_stream(4096);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind(), QuarnErrorKind::Internal);
  }
}

TEST(TrainingSourceColumn, MissingColumnFailsBeforeAnyRead) {
  testing::FragmentFixture fixture;
  const uint32_t rows[] = {100};
  Dataset dataset = fixture.committed(
      {quarn_table::Fragment{0, {fixture.write_file(false, {0, 1}, rows)}, {}, {}, 100}});
  // Clears the accesses made while the fixture wrote the table, leaving only those of the call
  // under test.
  fixture.counting().reset();
  // Asks for a sorted stream, yet the name lookup fails before the scan is planned or any sort is
  // set up.
  auto stream = scan_training_column(std::make_shared<const Dataset>(dataset), "nope", 4096, true);
  ASSERT_FALSE(stream.has_value());
  EXPECT_EQ(stream.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_THAT(stream.error().to_string(), ::testing::HasSubstr("No column with name nope"));
  EXPECT_EQ(fixture.counting().total(), 0u);
}

TEST_F(TrainingSourceTest, ProgressOfTwoAndAHalfMillionRows) {
  constexpr uint32_t kMany = 2'500'000;
  std::vector<int32_t> values(kMany);
  std::iota(values.begin(), values.end(), 0);
  auto schema = columnar::Schema::make({columnar::Field::make("v", columnar::DataType::int32())});
  DatasetPtr dataset = write(schema, {*columnar::RecordBatch::make(
                                         schema, {columnar::Int32Array::from(std::move(values))})});

  // Capturing starts after the table is written and lasts through `drain`, because the million-row
  // lines are logged only as batches are pulled.
  base::LogCapture capture(base::LevelFilter::Info);
  auto stream = scan_training_column(dataset, "v", 4096, /*sorted=*/false);
  ASSERT_TRUE(stream.has_value()) << stream.error();
  const size_t batches = drain(std::move(*stream)).size();
  // Division rounded up: 610 full batches hold 2498560 rows and the remaining 1440 make batch 611.
  EXPECT_EQ(batches, (kMany + 4095) / 4096);

  std::vector<std::string> lines;
  for (const base::LogRecord& record : capture.records()) {
    if (record.target == kScalarTrainingLogTarget && record.level == base::LogLevel::Info)
      lines.push_back(record.message);
  }
  // The start line, the zero line and one line for each of the two millions reached; the remaining
  // half million adds none. Asserted before the lines are indexed.
  ASSERT_EQ(lines.size(), 4u) << ::testing::PrintToString(lines);
  const std::string prefix = "Starting index training job with id ";
  ASSERT_TRUE(lines[0].starts_with(prefix)) << lines[0];
  // The text form of a UUID has 36 characters. The id is random, so it is read from the first line
  // and then expected in the other three.
  const std::string job = lines[0].substr(prefix.size(), 36);
  EXPECT_EQ(lines[0], prefix + job + " on column v");
  EXPECT_EQ(lines[1], "Training index (job_id=" + job + "): 0/2500000");
  // The first chunk boundaries at or past one and two million rows.
  EXPECT_EQ(lines[2], "Training index (job_id=" + job + "): v/1003520");
  EXPECT_EQ(lines[3], "Training index (job_id=" + job + "): v/2002944");
}

}  // namespace
}  // namespace quarn
