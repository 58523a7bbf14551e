/*
 * Exercises the fragment scan functions on small files written by the fixture, where column a
 * holds the row offset and column b ten times that. The expected values therefore show directly
 * which physical rows were read. Covered are batch reads of legacy files, merging, and scan tasks
 * in the presence of deleted rows.
 */
#include "quarn/dataset/scan.h"

#include <gtest/gtest.h>

#include "quarn-core/mask.h"
#include "quarn/dataset/fragment_testing.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_core::ReadBatchParams;
using quarn_table::Fragment;
using testing::int_column;
using testing::u64_column;

ReadBatchParams indices(std::vector<uint32_t> offsets) {
  return ReadBatchParams::indices(columnar::UInt32Array::from(std::move(offsets)));
}

class ScanTest : public ::testing::Test {
 protected:
  testing::FragmentFixture fixture_;
};

// Stored batches of unequal length: a batch's first row is its own offset.
TEST_F(ScanTest, LegacyBatchReadsPlaceRowsByTheBatchOffsets) {
  // These lengths put the batch starts at rows 0, 10, 15 and 25. Both files use the same layout,
  // so their parts line up row by row.
  const uint32_t batches[] = {10, 5, 10, 10};
  Fragment fragment{
      7,
      {fixture_.write_file(true, {0}, batches), fixture_.write_file(true, {1}, batches)},
      {},
      {},
      35};
  auto reader =
      fixture_.fragment(fragment).open(fixture_.projection({0, 1}), {.with_row_address = true});
  ASSERT_TRUE(reader.has_value()) << reader.error();

  // Batch 2 starts at row 15, so its rows 1 and 2 are rows 16 and 17 of the fragment. Multiplying
  // the batch number by the first length would give 21 and 22.
  auto batch =
      read_legacy_batch(*reader, 2, ReadBatchParams::range(1, 3), fixture_.projection({0, 1}));
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ(int_column(**batch, "a"), (std::vector<int32_t>{16, 17}));
  EXPECT_EQ(int_column(**batch, "b"), (std::vector<int32_t>{160, 170}));
  EXPECT_EQ(u64_column(**batch, "_rowaddr"),
            (std::vector<std::optional<uint64_t>>{quarn_core::row_address(7, 16),
                                                  quarn_core::row_address(7, 17)}));

  // Offsets 0 and 2 in the batch starting at row 25 give rows 25 and 27.
  batch = read_legacy_batch(*reader, 3, indices({0, 2}), fixture_.projection({1}));
  ASSERT_TRUE(batch.has_value()) << batch.error();
  // The reader was opened for both columns, but the projection passed to the batch read decides:
  // only b and the row address come back.
  EXPECT_EQ((*batch)->num_columns(), 2);
  EXPECT_EQ(int_column(**batch, "b"), (std::vector<int32_t>{250, 270}));
  EXPECT_EQ(u64_column(**batch, "_rowaddr"),
            (std::vector<std::optional<uint64_t>>{quarn_core::row_address(7, 25),
                                                  quarn_core::row_address(7, 27)}));

  // No data column: one row per selected offset, only the row column.
  batch = read_legacy_batch(*reader, 1, ReadBatchParams::range_full(), quarn_core::Schema{});
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ((*batch)->num_columns(), 1);
  EXPECT_EQ((*batch)->num_rows(), 5);
  EXPECT_EQ(u64_column(**batch, "_rowaddr").front(), quarn_core::row_address(7, 10));
}

TEST_F(ScanTest, LegacyBatchReadsGiveNullsForFieldsNoFileStores) {
  // Row 11 is the second row of batch 1, which covers rows 10 to 14.
  const uint32_t deleted[] = {11};
  const uint32_t batches[] = {10, 5};
  Fragment fragment{1, {fixture_.write_file(true, {0}, batches)}, {}, {}, 15};
  fragment.deletion_file = fixture_.write_deletions(1, deleted);
  auto reader = fixture_.fragment(fragment).open(fixture_.projection({0, 3}), {});
  ASSERT_TRUE(reader.has_value()) << reader.error();
  auto batch =
      read_legacy_batch(*reader, 1, ReadBatchParams::range_full(), fixture_.projection({0, 3}));
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ(int_column(**batch, "a"), (std::vector<int32_t>{10, 12, 13, 14}));
  // Column d is stored in no file, so it is null in each of the four rows left after the deletion.
  EXPECT_EQ((*batch)->column_by_name("d")->null_count(), 4);
}

TEST_F(ScanTest, MergingBatches) {
  auto empty = merge_batches({});
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error().kind(), QuarnErrorKind::IO);
  EXPECT_NE(empty.error().to_string().find("Cannot merge empty batches"), std::string::npos);

  auto one = columnar::RecordBatch::make(
      columnar::Schema::make({columnar::Field::make("x", columnar::DataType::int32())}),
      {columnar::Int32Array::from(std::vector<int32_t>{1, 2})}, 2);
  ASSERT_TRUE(one.has_value());
  auto merged = merge_batches({*one});
  ASSERT_TRUE(merged.has_value());
  // Pointer equality shows that a single batch passes through without a copy.
  EXPECT_EQ(merged->get(), one->get());
}

TEST_F(ScanTest, FragmentScanTaskReadsTheRangeOfLiveRows) {
  const uint32_t ten[] = {10};
  const uint32_t deleted[] = {1};
  Fragment fragment{2, {fixture_.write_file(false, {0}, ten)}, {}, {}, 10};
  fragment.deletion_file = fixture_.write_deletions(2, deleted);
  DatasetFragment bound = fixture_.fragment(fragment);

  // Row 1 is deleted, so the live rows 0 and 1 are the physical rows 0 and 2.
  auto stream = scan_fragment_task(bound, fixture_.projection({0}), {}, false,
                                   std::pair<uint32_t, uint32_t>{0, 2}, 100);
  ASSERT_TRUE(stream.has_value());
  std::vector<int32_t> values;
  // The stream yields callables, and each batch is read only when its task is called.
  while (auto item = stream->next()) {
    ASSERT_TRUE(item->has_value());
    auto batch = (*item)->task();
    ASSERT_TRUE(batch.has_value());
    for (int32_t v : int_column(**batch, "a")) values.push_back(v);
  }
  EXPECT_EQ(values, (std::vector<int32_t>{0, 2}));

  // Engine errors reach the query engine as its execution error with the engine's text.
  auto refused = scan_fragment_task(bound, fixture_.projection({0}), {}, false,
                                    std::pair<uint32_t, uint32_t>{20, 30}, 100);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find("Invalid read params Range(21..31) for fragment "
                                             "with 10 addressable rows"),
            std::string::npos)
      << refused.error().to_string();
}

}  // namespace
}  // namespace quarn
