/*
 * End-to-end checks of regrouping rows by partition. Each test builds small batches with
 * `batch_of`, whose `row` column numbers the rows so that a result shows exactly which input rows
 * arrived and in what order. The batches go through a `FileShuffler`, and `rows_read` streams a
 * partition back as plain numbers for comparison. The tests also follow the temporary folder,
 * which has to last as long as a holder remains and vanish afterwards. The last test calls the
 * split step directly, without files.
 */
#include "quarn-index/vector/v3/shuffler.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "quarn-index/vector/test_batches.h"
#include "quarn-index/vector/transform.h"

namespace quarn_index {
namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnErrorKind;
using testing::make_batch;

// `rows` rows whose `row` column numbers them from `first`, with the given ids.
RecordBatchRef batch_of(std::int32_t first, const std::vector<std::optional<std::uint32_t>>& ids) {
  // The numbering continues from `first`, so batches built with consecutive starts give every row
  // a unique number: start 20 with three ids gives 20, 21, 22.
  std::vector<std::int32_t> rows;
  for (std::size_t i = 0; i < ids.size(); ++i) rows.push_back(first + static_cast<std::int32_t>(i));
  return make_batch({{"row", columnar::Int32Array::from(std::move(rows))},
                     {std::string(kPartIdColumn), columnar::UInt32Array::from(std::span(ids))}});
}

// Collects the `row` values of one partition in stream order, across batch borders. A failed read
// is recorded as a test failure and gives an empty list, as does a partition that has no stream.
// The stream ends inside this call, so it no longer holds the temporary folder when the caller
// checks it.
std::vector<std::int32_t> rows_read(const ShuffleReader& reader, std::size_t partition) {
  auto stream = reader.read_partition(partition);
  EXPECT_TRUE(stream.has_value()) << stream.error().to_string();
  std::vector<std::int32_t> rows;
  if (!stream.has_value() || !*stream) return rows;
  auto batches = std::move(**stream).collect();
  EXPECT_TRUE(batches.has_value()) << batches.error().to_string();
  for (const auto& batch : *batches) {
    const auto column = columnar::downcast<columnar::Int32Array>(batch->column_by_name("row"));
    for (const auto v : column->values()) rows.push_back(v);
  }
  return rows;
}

TEST(FileShuffler, EveryPartitionGetsItsFileAndRows) {
  // Partition p holds the rows whose number is p modulo 8, except partition 5, which is
  // empty; ids that are null are dropped. A buffer of 2 batches flushes along the way.
  std::vector<RecordBatchRef> batches;
  std::vector<std::vector<std::int32_t>> expected(8);
  // Five batches of 20 rows make rows 0 to 99. With a buffer of 2, two full buffers are followed
  // by a single leftover batch, so the final short flush is exercised too.
  for (std::int32_t b = 0; b < 5; ++b) {
    std::vector<std::optional<std::uint32_t>> ids;
    for (std::int32_t i = 0; i < 20; ++i) {
      const std::int32_t row = b * 20 + i;
      const std::uint32_t p = static_cast<std::uint32_t>(row % 8);
      // Multiples of 13 put null ids into partitions that do have rows: row 26 would belong to
      // partition 2 but is dropped.
      if (p == 5 || row % 13 == 0) {
        ids.push_back(std::nullopt);
      } else {
        ids.push_back(p);
        // Rows are appended in ascending order, so the later comparison also requires that input
        // order survives within a partition across flushes.
        expected[p].push_back(row);
      }
    }
    batches.emplace_back(batch_of(b * 20, ids));
  }
  auto shuffler = FileShuffler::create(std::nullopt, 8, 2);
  ASSERT_TRUE(shuffler.has_value()) << shuffler.error().to_string();
  // The leading slash makes the path absolute for `std::filesystem`. It is built now as a separate
  // value because `output_dir()` returns a reference into the shuffler, which is destroyed below.
  const std::filesystem::path folder = std::string("/") + (*shuffler)->output_dir().as_str();
  auto reader = (*shuffler)->shuffle(BatchStream::from_values(std::move(batches)));
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  for (std::size_t p = 0; p < 8; ++p) {
    EXPECT_TRUE(std::filesystem::exists(folder / fmt::format("ivf_{}.quarn", p))) << p;
    EXPECT_EQ(rows_read(**reader, p), expected[p]) << p;
    EXPECT_EQ((*reader)->partition_size(p).value(), expected[p].size()) << p;
  }
  // Valid indices are 0 to 7, so 8 is the first one past the end.
  const auto past = (*reader)->partition_size(8);
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(past.error().kind(), QuarnErrorKind::Index);

  // The temporary folder goes with the last holder.
  shuffler->reset();
  // The reader still holds the folder here, so dropping the shuffler alone must not remove it.
  EXPECT_TRUE(std::filesystem::exists(folder));
  reader->reset();
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST(FileShuffler, OnePartitionIsTheInputItself) {
  auto shuffler = FileShuffler::create(std::nullopt, 1);
  ASSERT_TRUE(shuffler.has_value());
  const std::filesystem::path folder = std::string("/") + (*shuffler)->output_dir().as_str();
  std::vector<RecordBatchRef> batches;
  batches.emplace_back(batch_of(0, {0, 0, 0}));
  auto reader = (*shuffler)->shuffle(BatchStream::from_values(std::move(batches)));
  ASSERT_TRUE(reader.has_value());
  EXPECT_TRUE(std::filesystem::is_empty(folder));
  // The index is ignored and the size is a fixed 1, even though the stream carries three rows.
  EXPECT_EQ((*reader)->partition_size(3).value(), 1u);
  EXPECT_EQ(rows_read(**reader, 0), (std::vector<std::int32_t>{0, 1, 2}));
  const auto again = (*reader)->read_partition(0);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), QuarnErrorKind::Internal);
  EXPECT_EQ(again.error().text(), "the partition has been read and consumed");
}

TEST(FileShuffler, FailuresEndTheShuffleAndLeaveNoFolder) {
  struct Case {
    std::vector<RecordBatchRef> input;
    QuarnErrorKind kind;
  };
  std::vector<Case> cases;
  cases.push_back({{}, QuarnErrorKind::InvalidInput});
  // With four partitions the largest valid id is 3, so 4 tests the exact boundary.
  cases.push_back({{batch_of(0, {0, 4})}, QuarnErrorKind::Index});
  cases.push_back(
      {{make_batch({{"row", columnar::Int32Array::from({1})}})}, QuarnErrorKind::Index});
  for (auto& c : cases) {
    auto shuffler = FileShuffler::create(std::nullopt, 4);
    ASSERT_TRUE(shuffler.has_value());
    const std::filesystem::path folder = std::string("/") + (*shuffler)->output_dir().as_str();
    const auto reader = (*shuffler)->shuffle(BatchStream::from_values(std::move(c.input)));
    ASSERT_FALSE(reader.has_value());
    EXPECT_EQ(reader.error().kind(), c.kind) << reader.error().to_string();
    // The failed result holds no reader, which leaves the shuffler as the last holder of the
    // folder.
    shuffler->reset();
    EXPECT_FALSE(std::filesystem::exists(folder));
  }
  auto shuffler = FileShuffler::create(std::nullopt, 4);
  const auto empty = (*shuffler)->shuffle(BatchStream());
  ASSERT_FALSE(empty.has_value());
  EXPECT_NE(empty.error().to_string().find("there should be at least one batch"), std::string::npos)
      << empty.error().to_string();
}

TEST(ShuffleV3SplitBatch, SlicesBySortedPartition) {
  const auto batch = batch_of(0, {7, 7, 7});
  const auto one = shuffle_v3_split_batch(*batch, 8);
  ASSERT_TRUE(one.has_value());
  for (std::size_t p = 0; p < 7; ++p) EXPECT_TRUE((*one)[p].empty()) << p;
  ASSERT_EQ((*one)[7].size(), 1u);
  EXPECT_EQ((*one)[7][0]->num_rows(), 3);

  const auto mixed = shuffle_v3_split_batch(*batch_of(0, {2, std::nullopt, 0, 2}), 3);
  ASSERT_TRUE(mixed.has_value());
  // Row 2 is the only one with id 0. Rows 0 and 3 share id 2 and must keep their input order,
  // while row 1 has a null id and appears nowhere.
  EXPECT_EQ(*(*mixed)[0][0]->column(0), *columnar::Int32Array::from({2}));
  EXPECT_TRUE((*mixed)[1].empty());
  EXPECT_EQ(*(*mixed)[2][0]->column(0), *columnar::Int32Array::from({0, 3}));
}

}  // namespace
}  // namespace quarn_index
