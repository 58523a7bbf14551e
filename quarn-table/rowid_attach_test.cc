/*
 * Checks the row-id and row-address columns and the handling of deletions, first on single batches
 * and then on streams. Most single-batch tests set up a config, run a small counting batch through
 * `attach` and compare column values; cases that must fail call the function directly to see the
 * error. Data values count from 0 within a batch, whatever physical offsets the config selects, so
 * they show which rows survived. The stream tests await batches out of order and on a thread pool.
 */
#include "quarn-table/rowid_attach.h"

#include <gtest/gtest.h>

#include <numeric>

#include "platform/runtime/buffered.h"
#include "quarn-core/mask.h"
#include "quarn-table/read_task_testing.h"
#include "quarn-table/rowids_testing.h"

namespace quarn_table {
namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnErrorKind;
using quarn_core::ReadBatchParams;
using testing::counting_batch;

// The address of row 0 in fragment 3, the id that `attach` passes; the row at offset 5 has the
// address `kFragment3 + 5`.
constexpr uint64_t kFragment3 = uint64_t{3} << 32;

// Nulls become `nullopt`, so expected values can state them. A missing column records a failure
// and gives an empty list.
std::vector<std::optional<uint64_t>> column_values(const columnar::RecordBatch& batch,
                                                   std::string_view name) {
  auto column = columnar::downcast<columnar::UInt64Array>(batch.column_by_name(name));
  EXPECT_TRUE(column) << name;
  std::vector<std::optional<uint64_t>> values;
  for (int64_t i = 0; column && i < column->length(); ++i) values.push_back(column->get(i));
  return values;
}

// Wraps plain numbers for comparison with `column_values` where no null is expected.
std::vector<std::optional<uint64_t>> some(std::vector<uint64_t> values) {
  return {values.begin(), values.end()};
}

// Column 0 is the data column, since the id and address columns are appended after it.
std::vector<uint32_t> data_values(const columnar::RecordBatch& batch) {
  auto column = columnar::downcast<columnar::UInt32Array>(batch.column(0));
  return {column->values().begin(), column->values().end()};
}

std::shared_ptr<const quarn_core::DeletionVector> deleted(std::vector<uint32_t> offsets) {
  quarn_core::DeletionVector vector;
  vector.extend(offsets);
  return std::make_shared<const quarn_core::DeletionVector>(std::move(vector));
}

ReadBatchParams indices(std::vector<uint32_t> offsets) {
  return ReadBatchParams::indices(columnar::UInt32Array::from(std::move(offsets)));
}

// Returns null after recording a failure; callers check the result with `ASSERT_TRUE` before they
// dereference it.
RecordBatchRef attach(const RecordBatchRef& batch, uint64_t offset,
                      const RowIdAttachConfig& config) {
  auto out = attach_row_ids_to_batch(batch, offset, 3, config);
  EXPECT_TRUE(out.has_value()) << out.error();
  return out ? *out : nullptr;
}

TEST(AttachRowIds, AddressesHoldFragmentAndOffset) {
  RowIdAttachConfig config;
  config.with_row_id = true;
  config.with_row_addr = true;
  RecordBatchRef out = attach(counting_batch("x", 0, 3), 0, config);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->num_columns(), 3);
  // Compares the whole field, so type and nullability count as well as the name.
  EXPECT_EQ(*out->schema()->field(1), *row_id_field());
  EXPECT_EQ(*out->schema()->field(2), *row_addr_field());
  const auto expected = some({kFragment3, kFragment3 + 1, kFragment3 + 2});
  EXPECT_EQ(column_values(*out, "_rowaddr"), expected);
  // Without stable row ids the address is the id, in the very same array.
  EXPECT_EQ(out->column(1).get(), out->column(2).get());
}

TEST(AttachRowIds, StableIdsComeFromEachRowsPhysicalOffset) {
  // With the segment pushed below, offsets 0 .. 4 hold the ids 100 .. 104, offsets 5 .. 14 hold
  // 200 .. 209, and offsets 15 .. 18 hold 300, 302, 304 and 305.
  RowIdSequence sequence = testing::ranges({{100, 105}, {200, 210}});
  // Holes make the lookups walk a segment rather than index it.
  sequence.segments.push_back(U64Segment{U64Segment::RangeWithHoles{
      300, 306, encoded_u64_array_from_values(std::vector<uint64_t>{301, 303})}});
  auto shared = std::make_shared<const RowIdSequence>(sequence);
  struct Case {
    std::string name;
    ReadBatchParams params;
    uint64_t batch_offset;
    uint32_t rows;
    std::vector<uint64_t> ids;
  };
  // In "take", offset 7 is the third id of the second segment, 202, and appears twice; offset 16
  // is the second id left in the segment with holes, 302. "take, later batch" starts at index 1 of
  // the list, so it reads offsets 18 and 1, which do not ascend.
  std::vector<Case> cases{
      {"whole fragment from offset 3", ReadBatchParams::range_full(), 3, 4, {103, 104, 200, 201}},
      {"range not starting at 0", ReadBatchParams::range(2, 8), 0, 4, {102, 103, 104, 200}},
      {"second batch of a range", ReadBatchParams::range(2, 8), 4, 2, {201, 202}},
      {"take", indices({7, 0, 7, 16, 4}), 0, 5, {202, 100, 202, 302, 104}},
      {"take, later batch", indices({15, 18, 1}), 1, 2, {305, 101}},
  };
  for (const Case& c : cases) {
    RowIdAttachConfig config;
    config.params = c.params;
    config.row_id_sequence = shared;
    config.with_row_id = true;
    RecordBatchRef out = attach(counting_batch("x", 0, c.rows), c.batch_offset, config);
    ASSERT_TRUE(out) << c.name;
    EXPECT_EQ(column_values(*out, "_rowid"), some(c.ids)) << c.name;
    EXPECT_EQ(out->num_columns(), 2) << c.name;
  }
}

TEST(AttachRowIds, InconsistentReadsAreErrors) {
  RowIdAttachConfig config;
  // Four rows are selected but the sequence holds three ids. A range takes its ids as one slice,
  // which comes back one short.
  config.params = ReadBatchParams::range(0, 4);
  config.row_id_sequence = std::make_shared<const RowIdSequence>(testing::ranges({{0, 3}}));
  config.with_row_id = true;
  auto short_sequence = attach_row_ids_to_batch(counting_batch("x", 0, 4), 0, 3, config);
  ASSERT_FALSE(short_sequence.has_value());
  EXPECT_EQ(short_sequence.error().kind(), QuarnErrorKind::Internal);

  // Offset 1 has an id and offset 3 does not. A take looks up each offset, so this reaches the
  // other check for a short sequence.
  config.params = indices({1, 3});
  short_sequence = attach_row_ids_to_batch(counting_batch("x", 0, 2), 0, 3, config);
  ASSERT_FALSE(short_sequence.has_value());
  EXPECT_EQ(short_sequence.error().kind(), QuarnErrorKind::Internal);

  // Rows 3 and 4 of a selection of four: the batch itself lies outside, which is refused before
  // the ids are looked at, hence a different error kind.
  config.params = ReadBatchParams::range(0, 4);
  auto outside = attach_row_ids_to_batch(counting_batch("x", 0, 2), 3, 3, config);
  ASSERT_FALSE(outside.has_value());
  EXPECT_EQ(outside.error().kind(), QuarnErrorKind::InvalidInput);
}

TEST(AttachRowIds, DeletedRowsAreRemovedOrNulled) {
  RowIdAttachConfig config;
  config.deletion_vector = deleted({1});
  config.with_row_id = true;
  config.with_row_addr = true;
  RecordBatchRef removed = attach(counting_batch("x", 0, 3), 0, config);
  ASSERT_TRUE(removed);
  // Removal takes the row out of the data column and the added columns alike, and the remaining
  // addresses keep their gap.
  EXPECT_EQ(data_values(*removed), (std::vector<uint32_t>{0, 2}));
  EXPECT_EQ(column_values(*removed, "_rowaddr"), some({kFragment3, kFragment3 + 2}));

  // The same config with one flag changed: row 1 keeps its data value, while its id and address
  // become null.
  config.make_deletions_null = true;
  RecordBatchRef nulled = attach(counting_batch("x", 0, 3), 0, config);
  ASSERT_TRUE(nulled);
  EXPECT_EQ(data_values(*nulled), (std::vector<uint32_t>{0, 1, 2}));
  const std::vector<std::optional<uint64_t>> expected{kFragment3, std::nullopt, kFragment3 + 2};
  EXPECT_EQ(column_values(*nulled, "_rowid"), expected);
  EXPECT_EQ(column_values(*nulled, "_rowaddr"), expected);

  // Deletions apply even when no column is asked for.
  RowIdAttachConfig plain;
  // Offsets 0 and 2 are deleted, which leaves row 1 and no added column.
  plain.deletion_vector = deleted({0, 2});
  RecordBatchRef only = attach(counting_batch("x", 0, 3), 0, plain);
  ASSERT_TRUE(only);
  EXPECT_EQ(only->num_columns(), 1);
  EXPECT_EQ(data_values(*only), (std::vector<uint32_t>{1}));
}

TEST(AttachRowIds, DeletionsAreLookedUpByPhysicalOffset) {
  RowIdAttachConfig config;
  config.params = ReadBatchParams::range(10, 20);
  // Offset 1 is also this batch's position in the stream, so a lookup by position instead of
  // physical offset would wrongly drop its first row.
  config.deletion_vector = deleted({12, 1});
  RecordBatchRef out = attach(counting_batch("x", 0, 4), 1, config);
  ASSERT_TRUE(out);
  // Rows at offsets 11 .. 14; offset 12 is deleted, offset 1 is not read.
  EXPECT_EQ(data_values(*out), (std::vector<uint32_t>{0, 2, 3}));
}

// Although nulling is asked for, the result has no rows rather than two nulled ones, and its
// schema still includes `_rowaddr`.
TEST(AttachRowIds, EveryRowDeletedAndNulledGivesAnEmptyBatch) {
  RowIdAttachConfig config;
  config.deletion_vector = deleted({0, 1});
  config.with_row_addr = true;
  config.make_deletions_null = true;
  RecordBatchRef out = attach(counting_batch("x", 0, 2), 0, config);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->num_rows(), 0);
  ASSERT_EQ(out->num_columns(), 2);
  EXPECT_EQ(out->schema()->field(1)->name(), "_rowaddr");
}

// Three forms of "no deletions" are tried: a null pointer, a default vector and one made from an
// empty set. Comparing pointers proves that no new batch was built.
TEST(AttachRowIds, NothingToDoReturnsTheSameBatch) {
  RecordBatchRef batch = counting_batch("x", 0, 3);
  RowIdAttachConfig config;
  EXPECT_EQ(attach(batch, 0, config).get(), batch.get());
  config.deletion_vector = std::make_shared<const quarn_core::DeletionVector>();
  EXPECT_EQ(attach(batch, 0, config).get(), batch.get());
  config.deletion_vector =
      std::make_shared<const quarn_core::DeletionVector>(quarn_core::DeletionVector::Set{});
  EXPECT_EQ(attach(batch, 0, config).get(), batch.get());
}

TEST(AttachRowIds, StreamOffsetsFollowTheTaskOrderNotTheAwaitOrder) {
  auto config = std::make_shared<RowIdAttachConfig>();
  config->with_row_addr = true;
  auto stream = attach_row_ids_to_stream(testing::counting_stream("x", {1000, 500}), 3, config);
  // Both tasks are pulled before either is run, and the second is then run first. Offsets counted
  // at run time would give it the addresses of the first.
  auto first = stream.next();
  auto second = stream.next();
  ASSERT_TRUE(first && first->has_value() && second && second->has_value());
  EXPECT_FALSE(stream.next().has_value());
  auto late = (**second)();
  auto early = (**first)();
  ASSERT_TRUE(late.has_value() && early.has_value());
  EXPECT_EQ(column_values(**early, "_rowaddr").front(), kFragment3);
  EXPECT_EQ(column_values(**late, "_rowaddr").front(), kFragment3 + 1000);
  // The second task begins at 1000 and has 500 rows, so its last offset is 1499.
  EXPECT_EQ(column_values(**late, "_rowaddr").back(), kFragment3 + 1499);
}

TEST(AttachRowIds, StreamPassesFailedReadsAndRunsConcurrently) {
  std::vector<testing::VectorTaskStream::Entry> entries;
  entries.push_back({counting_batch("x", 0, 2), 2});
  // The failed read still declares 2 rows, so the third batch starts at offset 4, as the last
  // check expects.
  entries.push_back({std::unexpected(quarn_core::io_error_from_message("lost")), 2});
  entries.push_back({counting_batch("x", 4, 2), 2});
  auto config = std::make_shared<RowIdAttachConfig>();
  config->with_row_addr = true;
  auto stream = attach_row_ids_to_stream(
      std::make_unique<testing::VectorTaskStream>(std::move(entries)), 3, config);
  auto pool = runtime::ThreadPool::create({.name = "attach-test", .worker_threads = 2});
  ASSERT_TRUE(pool.has_value());
  // Up to three batches are in flight on two workers, yet results are expected in input order,
  // with the error in the middle.
  auto results = runtime::buffered(
      std::move(stream), 3, pool->handle(), [](PendingBatch batch) { return batch(); },
      [](runtime::JoinError error) {
        return quarn_core::join_error_to_quarn_error(std::move(error));
      });
  std::vector<bool> ok;
  std::optional<uint64_t> last_first_address;
  while (auto item = results.next()) {
    ok.push_back(item->has_value());
    // The dereferences unwrap, in turn, the optional item, its result and the batch pointer. A
    // failed item is left out, so the address kept is that of the third batch.
    if (*item) last_first_address = column_values(***item, "_rowaddr").front();
  }
  EXPECT_EQ(ok, (std::vector<bool>{true, false, true}));
  EXPECT_EQ(last_first_address, kFragment3 + 4);
}

}  // namespace
}  // namespace quarn_table
