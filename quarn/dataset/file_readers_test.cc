/*
 * Checks how legacy reads are split, first as plain arithmetic on offset lists, then through a
 * reader on a written file, whose tasks must have the sizes the arithmetic predicts and start at
 * the right rows.
 */
#include "quarn/dataset/file_readers.h"

#include <gtest/gtest.h>

#include "quarn/dataset/fragment_testing.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;

// Expected pieces read {batch, start, end}, with rows counted from the start of the batch, not of
// the file.
TEST(LegacyPiecesTest, PiecesNeverCrossAStoredBatch) {
  const std::vector<int32_t> tens{0, 10, 20, 30};
  // The two rows left over in batch 1 are not joined with those of batch 2.
  EXPECT_EQ(legacy_range_pieces(tens, 5, 25, 8),
            (std::vector<LegacyPiece>{{0, 5, 10}, {1, 0, 8}, {1, 8, 10}, {2, 0, 5}}));
  // On exact batch borders, neither neighbour may contribute an empty piece.
  EXPECT_EQ(legacy_range_pieces(tens, 10, 20, 8),
            (std::vector<LegacyPiece>{{1, 0, 8}, {1, 8, 10}}));
  EXPECT_EQ(legacy_range_pieces(tens, 29, 30, 8), (std::vector<LegacyPiece>{{2, 9, 10}}));
  // A range past the file stops at its end.
  EXPECT_EQ(legacy_range_pieces(tens, 25, 40, 100), (std::vector<LegacyPiece>{{2, 5, 10}}));
  EXPECT_TRUE(legacy_range_pieces(tens, 7, 7, 8).empty());

  const std::vector<int32_t> ten_ten_five{0, 10, 20, 25};
  EXPECT_EQ(legacy_all_pieces(ten_ten_five, 4), (std::vector<LegacyPiece>{{0, 0, 4},
                                                                          {0, 4, 8},
                                                                          {0, 8, 10},
                                                                          {1, 0, 4},
                                                                          {1, 4, 8},
                                                                          {1, 8, 10},
                                                                          {2, 0, 4},
                                                                          {2, 4, 5}}));
  // No offsets at all means no batches, not a wrapped count.
  EXPECT_TRUE(legacy_all_pieces({}, 4).empty());
}

TEST(LegacyReaderTest, TasksHoldTheirPiecesAndATakeIsOneTask) {
  testing::FragmentFixture fixture;
  const uint32_t batches[] = {10, 10, 10};
  quarn_table::Fragment fragment{0, {fixture.write_file(true, {0, 1}, batches)}, {}, {}, 30};
  DatasetFragment bound = fixture.fragment(fragment);
  auto opened = bound.open_data_file_reader(fragment.files[0], nullptr, {});
  ASSERT_TRUE(opened.has_value() && opened->has_value());
  const FileReaderPtr& reader = **opened;
  EXPECT_TRUE(reader->is_legacy());
  EXPECT_EQ(reader->num_rows(), 30u);
  auto projection = std::make_shared<const quarn_core::Schema>(fixture.projection({1}));

  auto tasks = reader->range_tasks(5, 25, 8, projection);
  ASSERT_TRUE(tasks.has_value());
  std::vector<uint32_t> rows;
  std::vector<int32_t> firsts;
  while (auto task = (*tasks)->next()) {
    // Noted before the task is run: the row count must be known without waiting for the read.
    rows.push_back(task->num_rows);
    auto batch = task->task();
    ASSERT_TRUE(batch.has_value()) << batch.error();
    EXPECT_EQ((*batch)->num_rows(), task->num_rows);
    firsts.push_back(testing::int_column(**batch, "b").front());
  }
  EXPECT_EQ(rows, (std::vector<uint32_t>{5, 8, 2, 5}));
  // Column b holds ten times the file row, so these are rows 5, 10, 18 and 20, the first of each
  // piece.
  EXPECT_EQ(firsts, (std::vector<int32_t>{50, 100, 180, 200}));

  // An offset past the last stored batch fails its task.
  auto past =
      reader->take_tasks(columnar::UInt32Array::from(std::vector<uint32_t>{35}), 1, projection);
  // Making the stream succeeds; the bad offset shows only when the task is run.
  ASSERT_TRUE(past.has_value());
  auto task = (*past)->next();
  ASSERT_TRUE(task.has_value());
  auto failed = task->task();
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), QuarnErrorKind::InvalidInput);
  // The file has batches 0 to 2, so offset 35 is reported against batch 3.
  EXPECT_NE(failed.error().to_string().find("batch_id: 3 out of bounds"), std::string::npos);
}

}  // namespace
}  // namespace quarn
