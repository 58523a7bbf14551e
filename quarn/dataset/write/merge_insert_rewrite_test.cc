/*
 * Runs the two per-group tasks of a merge insert, the address iterator beneath them and the
 * grouping step above them against small tables written by the fragment fixture. Group batches
 * carry new values for column b and an address per row; the results are read back through the same
 * fragment reader that serves scans of a record. In the fixture's rows b is ten times a, so an old
 * value is easy to tell from a new one, which is mostly negative. The tasks leave the older files'
 * field lists alone, so the read-back helper first retires the rewritten ids, as the real caller
 * must.
 */
#include "quarn/dataset/write/merge_insert_rewrite.h"

#include <gtest/gtest.h>

#include <numeric>

#include "quarn/dataset/fragment_testing.h"
#include "quarn/dataset/write/merge_insert_exec.h"

namespace quarn {
namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnErrorKind;
using quarn_table::Fragment;
using testing::int_column;

// Rows of column "b" with their addresses in `fragment` (none: rows to insert).
RecordBatchRef group_batch(std::optional<uint32_t> fragment, std::vector<uint32_t> offsets,
                           std::vector<int32_t> values) {
  auto schema =
      columnar::Schema::make({columnar::Field::make("b", columnar::DataType::int32()),
                              columnar::Field::make("_rowaddr", columnar::DataType::uint64())});
  std::vector<std::optional<uint64_t>> addresses;
  for (uint32_t offset : offsets) {
    // The fragment id fills the upper 32 bits and the offset the lower 32: fragment 1, offset 2
    // gives 4294967298. The id is widened before the shift, which would otherwise overflow its 32
    // bits. Without a fragment the address is null and `offsets` only sets the number of rows.
    addresses.push_back(fragment ? std::optional<uint64_t>((uint64_t(*fragment) << 32) | offset)
                                 : std::nullopt);
  }
  return *columnar::RecordBatch::make(
      schema, {columnar::Int32Array::from(std::move(values)),
               columnar::UInt64Array::from(std::span<const std::optional<uint64_t>>(addresses))});
}

class RewriteTest : public ::testing::Test, public testing::FragmentFixture {
 protected:
  // Fragment `id` of `rows` rows (rows first, first + 1, ...) in one file of all columns.
  Fragment fragment_of(uint64_t id, std::vector<uint32_t> batches, bool legacy = false,
                       uint32_t first = 0) {
    Fragment fragment;
    fragment.id = id;
    // `batches` holds the row counts of the stored batches, not offsets, and {0, 1, 2, 3} are the
    // field ids of a, b, c and d.
    fragment.files.push_back(write_file(legacy, {0, 1, 2, 3}, batches, first));
    // Must equal the rows in the file: batches {4, 4, 2} make 10. The start value's type is the
    // type of the sum, hence the explicit uint64_t.
    fragment.physical_rows = std::accumulate(batches.begin(), batches.end(), uint64_t(0));
    return fragment;
  }
  DatasetPtr table(std::vector<Fragment> fragments, bool legacy = false) {
    Dataset made = dataset(std::move(fragments));
    if (legacy) {
      // The manifest is copied, changed and swapped in, so the one the fixture made is left as it
      // was.
      auto manifest = std::make_shared<quarn_table::Manifest>(*made.manifest);
      manifest->data_storage_format =
          quarn_table::data_storage_format_new(quarn_table::QuarnFileVersion::Legacy);
      made.manifest = manifest;
    }
    return std::make_shared<const Dataset>(std::move(made));
  }
  DatasetFragment fragment(const DatasetPtr& dataset, size_t i) {
    return DatasetFragment{(*dataset->manifest->fragments)[i], dataset};
  }

  // Columns a and b of the updated fragment, b read from its newest file.
  std::pair<std::vector<int32_t>, std::vector<int32_t>> read_ab(const DatasetPtr& dataset,
                                                                Fragment updated) {
    std::vector<Fragment> list{std::move(updated)};
    // Until this step both the old and the new file list field 1; afterwards only the newest does,
    // and b can come from nowhere else.
    retire_rewritten_field_ids(list);
    auto reader = DatasetFragment{list[0], dataset}.open(projection({0, 1}), {});
    EXPECT_TRUE(reader.has_value()) << reader.error();
    // The range spans physical rows, but deleted ones are left out of the batch: five physical
    // rows with one deleted come back as four.
    auto batch = reader->read_range_as_batch(0, uint32_t(*list[0].physical_rows));
    EXPECT_TRUE(batch.has_value()) << batch.error();
    return {int_column(**batch, "a"), int_column(**batch, "b")};
  }
};

TEST_F(RewriteTest, WholeFragmentIsWrittenWithoutReading) {
  DatasetPtr dataset = table({fragment_of(0, {4})});
  auto updated = std::make_shared<SharedFragments>();
  // Counted after the table is set up and compared before `read_ab`, which does reads of its own.
  // The two batches cover offsets 0 to 3 without a gap, the condition for skipping the old values.
  const size_t reads = this->reads();
  auto done = rewrite_fragment_rows(
      fragment(dataset, 0), {group_batch(0, {0, 1}, {-1, -2}), group_batch(0, {2, 3}, {-3, -4})},
      updated, 77);
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(*done, 77u);
  EXPECT_EQ(this->reads(), reads);
  std::vector<Fragment> records = updated->take();
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0].files.size(), 2u);
  EXPECT_EQ(read_ab(dataset, records[0]),
            std::make_pair(std::vector<int32_t>{0, 1, 2, 3}, std::vector<int32_t>{-1, -2, -3, -4}));
}

// The group batches end after rows 3 and 10, the stored ones after 4, 8 and 10, so the task has to
// cut its output at the fragment's boundaries and not at those of its input.
TEST_F(RewriteTest, LegacyWholeFragmentRepeatsTheStoredBatches) {
  DatasetPtr dataset = table({fragment_of(0, {4, 4, 2}, /*legacy=*/true)}, /*legacy=*/true);
  std::vector<int32_t> values(10);
  std::iota(values.begin(), values.end(), 100);
  std::vector<uint32_t> offsets(10);
  std::iota(offsets.begin(), offsets.end(), 0);
  auto updated = std::make_shared<SharedFragments>();
  // Group batches of 3 and 7 rows become stored batches of 4, 4 and 2.
  auto done = rewrite_fragment_rows(
      fragment(dataset, 0),
      {group_batch(0, {offsets.begin(), offsets.begin() + 3}, {values.begin(), values.begin() + 3}),
       group_batch(0, {offsets.begin() + 3, offsets.end()}, {values.begin() + 3, values.end()})},
      updated, 0);
  ASSERT_TRUE(done.has_value()) << done.error();
  std::vector<Fragment> records = updated->take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_TRUE(records[0].files.back().is_legacy_file());
  // A fragment's legacy files must have the same stored batches to be read together.
  EXPECT_EQ(read_ab(dataset, records[0]).second, values);
}

// Old b is 0, 10, 20, 30, 40. Offsets 1 and 3 take -1 and -3, offset 2 is deleted, so the live
// rows read 0, -1, -3, 40. Without the blank, the values after offset 2 would slip one row against
// column a.
TEST_F(RewriteTest, SomeRowsAreInterleavedWithTheOldValues) {
  // Offset 2 is deleted: the new file keeps a blank there.
  Fragment with_deletion = fragment_of(0, {5});
  const std::vector<uint32_t> deleted{2};
  with_deletion.deletion_file = write_deletions(0, deleted);
  DatasetPtr dataset = table({with_deletion});
  auto updated = std::make_shared<SharedFragments>();
  auto done =
      rewrite_fragment_rows(fragment(dataset, 0), {group_batch(0, {1, 3}, {-1, -3})}, updated, 0);
  ASSERT_TRUE(done.has_value()) << done.error();
  std::vector<Fragment> records = updated->take();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(read_ab(dataset, records[0]),
            std::make_pair(std::vector<int32_t>{0, 1, 3, 4}, std::vector<int32_t>{0, -1, -3, 40}));
}

// Offset 1 is deleted while offset 2 is live. One bad address fails the whole group, so the valid
// row must not reach the shared list either.
TEST_F(RewriteTest, AnAddressTheFragmentDoesNotHoldFailsTheTask) {
  Fragment with_deletion = fragment_of(0, {4});
  const std::vector<uint32_t> deleted{1};
  with_deletion.deletion_file = write_deletions(0, deleted);
  DatasetPtr dataset = table({with_deletion});
  auto updated = std::make_shared<SharedFragments>();
  auto done =
      rewrite_fragment_rows(fragment(dataset, 0), {group_batch(0, {1, 2}, {-1, -2})}, updated, 0);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), QuarnErrorKind::Internal) << done.error();
  EXPECT_TRUE(updated->take().empty());
}

// The empty middle batch yields no row but still takes slot 2, so address 5 is in slot 3. Skipping
// it in the count would point the interleave at the wrong batch. Row numbers restart at 0 in each
// batch.
TEST(FragmentRowAddressIter, WalksRowsAcrossBatchesWithTheirSlots) {
  auto rows = FragmentRowAddressIter::make(
      {group_batch(0, {1, 3}, {0, 0}), group_batch(0, {}, {}), group_batch(0, {5}, {0})});
  ASSERT_TRUE(rows.has_value()) << rows.error();
  std::vector<std::tuple<uint64_t, size_t, size_t>> seen;
  // `make` already stands on the first row, so the loop peeks before it advances; an empty `peek`
  // is the end.
  for (; rows->peek(); rows->advance()) {
    seen.emplace_back(rows->peek()->address, rows->peek()->slot, rows->peek()->row);
  }
  EXPECT_EQ(seen,
            (std::vector<std::tuple<uint64_t, size_t, size_t>>{{1, 1, 0}, {3, 1, 1}, {5, 3, 0}}));
}

class UpdateByAddressTest : public RewriteTest {
 protected:
  quarn_sql::BatchStream merged(std::vector<RecordBatchRef> batches) {
    return quarn_sql::BatchStream::from_values(std::move(batches));
  }
};

// Fragment 0's rows come as offsets 3, 0 and after those of fragment 1, yet a rewrite task needs
// ascending addresses of a single fragment, so the rows must be sorted first. The outcome has to
// be the same whether or not the sort spills.
TEST_F(UpdateByAddressTest, GroupsByFragmentUnderAnyPoolSize) {
  // The merger's rows arrive in no order. A bounded pool of 4 KiB makes the sort spill; in
  // a 1 KiB pool even one batch does not fit, and each becomes a run of its own.
  for (std::optional<uint64_t> pool : {std::optional<uint64_t>(), std::optional<uint64_t>(4096),
                                       std::optional<uint64_t>(1024)}) {
    SCOPED_TRACE(pool ? std::to_string(*pool) + "-byte pool" : "default pool");
    // The second fragment starts at row 4, so its b is 40, 50, 60 and the new value at offset 2
    // replaces the 60.
    DatasetPtr dataset = table({fragment_of(0, {4}), fragment_of(1, {3}, false, 4)});
    // The empty batch only supplies the schema of the merged rows.
    auto written = update_fragments_by_address(
        dataset, group_batch(0, {}, {})->schema(),
        merged({group_batch(1, {2}, {-6}), group_batch(std::nullopt, {0}, {-99}),
                group_batch(0, {3, 0}, {-3, -0})}),
        quarn_sql::ExecutionOptions{pool, /*use_spilling=*/true});
    ASSERT_TRUE(written.has_value()) << written.error();
    ASSERT_EQ(written->new_fragments.size(), 1u);
    EXPECT_EQ(written->new_fragments[0].physical_rows, 1u);
    EXPECT_EQ(written->new_fragments[0].files[0].fields, (std::vector<int32_t>{1}));
    ASSERT_EQ(written->updated_fragments.size(), 2u);
    // Looked up by id because group tasks may run at once and append as they finish, so the list's
    // order is not fixed.
    std::map<uint64_t, Fragment> by_id;
    for (Fragment& f : written->updated_fragments) by_id[f.id] = f;
    // The older file gives up b.
    EXPECT_EQ(by_id[0].files[0].fields, (std::vector<int32_t>{0, -2, 2, 3}));
    EXPECT_EQ(by_id[0].files[1].fields, (std::vector<int32_t>{1}));
    EXPECT_EQ(read_ab(dataset, by_id[0]).second, (std::vector<int32_t>{0, 10, 20, -3}));
    EXPECT_EQ(read_ab(dataset, by_id[1]).second, (std::vector<int32_t>{40, 50, -6}));
  }
}

// The id in the message comes from the upper half of the address, 7 << 32; the table has only
// fragment 0.
TEST_F(UpdateByAddressTest, AGroupOfAnUnknownFragmentIsInternal) {
  DatasetPtr dataset = table({fragment_of(0, {4})});
  auto written = update_fragments_by_address(dataset, group_batch(0, {}, {})->schema(),
                                             merged({group_batch(7, {0}, {1})}));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), QuarnErrorKind::Internal);
  EXPECT_EQ(written.error().text(), "Got non-existent fragment id from merge result: 7");
}

// A good row comes before the error, so the failure arrives once the stream is already being
// consumed. The kind must stay InvalidInput and not be wrapped as Internal.
TEST_F(UpdateByAddressTest, AnErrorOfTheMergedRowsComesBackUnchanged) {
  DatasetPtr dataset = table({fragment_of(0, {4})});
  std::vector<quarn_sql::BatchStream::Item> items;
  items.emplace_back(group_batch(0, {0}, {1}));
  items.emplace_back(std::unexpected(quarn_core::invalid_input_error("two source rows")));
  auto written = update_fragments_by_address(
      dataset, group_batch(0, {}, {})->schema(),
      quarn_sql::BatchStream::from_fn(
          [items = std::move(items), i = size_t(0)]() mutable -> quarn_sql::BatchStream::Item {
            // Each item is moved out once, which is why the lambda is mutable; the empty optional
            // ends the stream.
            if (i == items.size()) return std::nullopt;
            return std::move(items[i++]);
          }));
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().kind(), QuarnErrorKind::InvalidInput) << written.error();
}

}  // namespace
}  // namespace quarn
