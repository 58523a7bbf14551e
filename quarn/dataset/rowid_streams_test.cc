/*
 * Runs the row-id stream adapters over small in-memory batches and checks what comes out and what
 * is left in the shared set. Two helpers build a batch with a `_rowid` column and a stream from a
 * list of batches; each test drains its stream, since the adapters that return streams do their
 * work only when pulled.
 */
#include "quarn/dataset/rowid_streams.h"

#include <gtest/gtest.h>

#include <mutex>

#include "quarn-core/mask.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;

// Pairs `_rowid` with a filler column `v`, so a batch stripped of its ids still has exactly one
// column to check. Ids are optional to allow null entries.
columnar::RecordBatchRef ids_batch(std::vector<std::optional<uint64_t>> ids) {
  auto schema =
      columnar::Schema::make({columnar::Field::make("v", columnar::DataType::int32()),
                              columnar::Field::make("_rowid", columnar::DataType::uint64())});
  std::vector<int32_t> values(ids.size(), 1);
  return *columnar::RecordBatch::make(
      schema,
      {columnar::Int32Array::from(std::move(values)),
       columnar::UInt64Array::from(std::span<const std::optional<uint64_t>>(ids))},
      int64_t(ids.size()));
}

BatchResultStream batches(std::vector<columnar::RecordBatchRef> list) {
  return BatchResultStream::from_values(std::move(list));
}

TEST(RowIdStreams, FilteredIdsBecomeAnAllowList) {
  auto empty = filtered_row_ids_to_mask(batches({}));
  ASSERT_TRUE(empty.has_value());
  ASSERT_TRUE(empty->allow_list.has_value());
  EXPECT_EQ(empty->allow_list->len(), 0u);
  EXPECT_FALSE(empty->block_list.has_value());

  // Bit 32 is the lowest bit of the fragment half, so the first id names fragment 1, offset 5, and
  // 7 names fragment 0, offset 7. The null adds nothing, which leaves two entries.
  auto mask = filtered_row_ids_to_mask(
      batches({ids_batch({(uint64_t{1} << 32) + 5, std::nullopt}), ids_batch({7})}));
  ASSERT_TRUE(mask.has_value()) << mask.error();
  EXPECT_TRUE(mask->allow_list->contains(quarn_core::row_address(1, 5)));
  EXPECT_TRUE(mask->allow_list->contains(quarn_core::row_address(0, 7)));
  EXPECT_EQ(mask->allow_list->len(), 2u);

  std::vector<std::expected<columnar::RecordBatchRef, QuarnError>> failing;
  // A good batch comes first, so the test shows that the error wins over ids already collected and
  // keeps its kind.
  failing.emplace_back(ids_batch({1}));
  failing.emplace_back(std::unexpected(quarn_core::invalid_input_error("scan failed")));
  auto failed = filtered_row_ids_to_mask(BatchResultStream::from_items(std::move(failing)));
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), QuarnErrorKind::InvalidInput);
}

TEST(RowIdStreams, RecordedIdsMustAscend) {
  struct Case {
    std::vector<std::vector<std::optional<uint64_t>>> batches;
    // Columns of each batch passed on, or -n for a failure after n ids of the batch.
    std::vector<int> outcome;
    uint64_t recorded;
  };
  // The second case repeats 3 across a batch boundary, so the last id must survive between
  // batches; it fails after 0 ids, and 0 cannot be confused with a passed batch, which has 1
  // column. In the third, 8 follows 9 and fails after two ids.
  const Case cases[] = {
      {{{1, 2, 3}, {4, 5}}, {1, 1}, 5},
      {{{1, 2, 3}, {3, 4}}, {1, 0}, 3},
      {{{5, 9, 8}}, {-2}, 2},
  };
  for (const Case& c : cases) {
    auto set = std::make_shared<SharedRowIdSet>();
    std::vector<columnar::RecordBatchRef> in;
    for (const auto& ids : c.batches) in.push_back(ids_batch(ids));
    BatchResultStream out = record_row_ids_stream(batches(std::move(in)), set);
    std::vector<int> outcome;
    while (auto item = out.next()) {
      if (item->has_value()) {
        outcome.push_back((**item)->num_columns());
        EXPECT_EQ((**item)->schema()->field(0)->name(), "v");
        continue;
      }
      EXPECT_EQ(item->error().kind(), QuarnErrorKind::Execution);
      const std::string& text = item->error().text();
      size_t at = text.find("ordered up to the ");
      ASSERT_NE(at, std::string::npos) << text;
      // 18 is the length of the searched phrase, so parsing starts at the number, and `stoi` stops
      // at the "th" behind it.
      outcome.push_back(-std::stoi(text.substr(at + 18)));
    }
    EXPECT_EQ(outcome, c.outcome);
    // The set's fields are guarded by its mutex; a shared lock is enough for reading. The count
    // includes ids recorded before a failure.
    std::shared_lock lock(set->mu);
    EXPECT_EQ(set->ids.len(), c.recorded);
  }
}

TEST(RowIdStreams, ProgressPassesBatchesOn) {
  auto batch = ids_batch({1, 2});
  BatchResultStream out = training_progress_stream(batches({batch, batch}), "job", "col");
  int n = 0;
  while (auto item = out.next()) {
    ASSERT_TRUE(item->has_value());
    // Comparing pointers proves that the same batch object is passed on, not an equal copy.
    EXPECT_EQ((**item).get(), batch.get());
    ++n;
  }
  EXPECT_EQ(n, 2);
}

}  // namespace
}  // namespace quarn
