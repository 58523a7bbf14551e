/*
 * Checks the updater from end to end on small fragments, and then `DeletionRestorer` and the batch
 * size rule on their own. The fixture writes a fragment with chosen stored batches and deletions,
 * `negate_b` drives the open, next, apply and finish cycle over it, and `read_updated` reads the
 * result back. Column "a" still comes from the old file and "b" from the new one, so rows that
 * slipped out of line show up as mismatched pairs. The remaining tests stop the cycle early, hand
 * in unsuitable batches or vary the columns read, and compare error kinds and messages.
 */
#include "quarn/dataset/updater.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <numeric>

#include "quarn/dataset/fragment_testing.h"
#include "quarn/dataset/write/merge_insert_exec.h"

namespace quarn {
namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnErrorKind;
using quarn_table::Fragment;
using testing::int_column;

void expect_error(const quarn_core::QuarnError& error, QuarnErrorKind kind, std::string_view text) {
  EXPECT_EQ(error.kind(), kind) << error;
  // A substring match, so a test pins the message itself and not the text that the error type puts
  // around it.
  EXPECT_NE(error.to_string().find(text), std::string::npos) << error;
}

// Column "b" of `batch` replaced by -b.
RecordBatchRef negated_b(const RecordBatchRef& batch) {
  std::vector<int32_t> values = int_column(*batch, "b");
  for (int32_t& v : values) v = -v;
  auto b = columnar::Schema::make({columnar::Field::make("b", columnar::DataType::int32())});
  // The row count is passed along so that a batch of no rows keeps its length of 0. The schema
  // holds "b" alone, which is why the updater writes that one field.
  return *columnar::RecordBatch::make(b, {columnar::Int32Array::from(std::move(values))},
                                      batch->num_rows());
}

class FragmentUpdaterTest : public ::testing::Test, public testing::FragmentFixture {
 protected:
  // Fragment 3 of one data file of all four columns, in the given stored batches, with a
  // deletion file of `deleted` when not empty; legacy files make a legacy table.
  DatasetFragment make(bool legacy, std::vector<uint32_t> batches,
                       std::vector<uint32_t> deleted = {}) {
    Fragment fragment;
    fragment.id = 3;
    fragment.files.push_back(write_file(legacy, {0, 1, 2, 3}, batches));
    // Deleted rows count as physical rows too, so this is the sum of the stored batches whatever
    // `deleted` holds.
    fragment.physical_rows = std::accumulate(batches.begin(), batches.end(), uint64_t(0));
    if (!deleted.empty()) fragment.deletion_file = write_deletions(3, deleted);
    Dataset made = dataset({fragment});
    // `open_writer` takes the new file's version from the manifest, not from the existing files,
    // so writing a legacy file is not enough to make the table legacy.
    if (legacy) {
      auto manifest = std::make_shared<quarn_table::Manifest>(*made.manifest);
      manifest->data_storage_format =
          quarn_table::data_storage_format_new(quarn_table::QuarnFileVersion::Legacy);
      made.manifest = manifest;
    }
    return DatasetFragment{fragment, std::make_shared<const Dataset>(std::move(made))};
  }

  // Rewrites "b" as -b through the updater; the sizes of the batches handed out are
  // appended to `handed_out`.
  Result<Fragment> negate_b(const DatasetFragment& fragment, std::optional<uint32_t> batch_size,
                            std::vector<int64_t>* handed_out = nullptr) {
    // Without a schema pair the updater derives both schemas from the first batch it is given.
    QUARN_ASSIGN_OR_RETURN(
        FragmentUpdater updater,
        open_fragment_updater(fragment, std::vector<std::string>{"b"}, std::nullopt, batch_size));
    while (true) {
      QUARN_ASSIGN_OR_RETURN(std::optional<RecordBatchRef> batch, fragment_updater_next(updater));
      if (!batch) break;
      if (handed_out) handed_out->push_back((*batch)->num_rows());
      // Empty batches are applied like the others; the "trailing deletions" case ends with one.
      QUARN_TRY(fragment_updater_apply(updater, negated_b(*batch)));
    }
    return fragment_updater_finish(updater);
  }

  // The live rows of the updated fragment, "b" read from the new file only.
  RecordBatchRef read_updated(const DatasetFragment& before, Fragment updated) {
    std::vector<Fragment> list{std::move(updated)};
    // After the update both files list the id of "b". Retiring it in the older file leaves the new
    // file as its only source, so the values checked later are the rewritten ones.
    retire_rewritten_field_ids(list);
    DatasetFragment after{list[0], before.dataset};
    auto reader = after.open(projection({0, 1}), FragmentReadConfig{});
    EXPECT_TRUE(reader.has_value()) << reader.error();
    auto batch = reader->read_range_as_batch(0, uint32_t(*list[0].physical_rows));
    EXPECT_TRUE(batch.has_value()) << batch.error();
    return *batch;
  }
};

struct UpdateCase {
  const char* name;
  bool legacy;
  std::vector<uint32_t> batches;
  std::vector<uint32_t> deleted;
  // Live rows per batch as the reader yields them, before blanks are put back.
  std::vector<int64_t> handed_out;
};

TEST_F(FragmentUpdaterTest, NewFileHoldsEveryPhysicalRowInOffsetOrder) {
  // With {0, 5} deleted and batches of 4, the reader yields 3, 3 and 2 rows. The first is restored
  // to 4 with a blank at 0, and the second starts at row 4 and gets its blank at position 1, again
  // making 4. In the legacy case offset 4 waits while the first batch is full and then opens the
  // second; offset 9 lies just past the last live row, 8, and joins that batch of 1.
  const std::vector<UpdateCase> cases = {
      {"no deletions", false, {10}, {}, {4, 4, 2}},
      {"deletions inside batches", false, {10}, {0, 5}, {3, 3, 2}},
      // The deleted tail joins the batch before it; the reader still yields its empty range.
      {"trailing deletions", false, {10}, {8, 9}, {4, 4, 0}},
      // Legacy files keep their stored batches (4, 4, 2) whatever the caller asked for; a
      // deleted first row of a stored batch opens it instead of growing the previous one.
      {"legacy", true, {4, 4, 2}, {4, 9}, {4, 3, 1}},
  };
  for (const UpdateCase& c : cases) {
    SCOPED_TRACE(c.name);
    DatasetFragment fragment = make(c.legacy, c.batches, c.deleted);
    std::vector<int64_t> handed_out;
    auto updated = negate_b(fragment, 4, &handed_out);
    ASSERT_TRUE(updated.has_value()) << updated.error();
    EXPECT_EQ(handed_out, c.handed_out);
    ASSERT_EQ(updated->files.size(), 2u);
    // The old file's record stays as it was, still listing "b"; retiring that id is a separate
    // step.
    EXPECT_EQ(updated->files[0], fragment.metadata.files[0]);
    EXPECT_EQ(updated->files[1].fields, (std::vector<int32_t>{1}));
    EXPECT_EQ(updated->files[1].is_legacy_file(), c.legacy);

    // The new file lines up with the old one by offset: a is read from the old file.
    RecordBatchRef rows = read_updated(fragment, *updated);
    std::vector<int32_t> a;
    std::vector<int32_t> b;
    for (int32_t i = 0; i < 10; ++i) {
      // Deleted offsets drop out of both columns. One missing or extra blank would pair some `a`
      // with the `b` of a neighbouring row.
      if (std::find(c.deleted.begin(), c.deleted.end(), uint32_t(i)) != c.deleted.end()) continue;
      a.push_back(i);
      b.push_back(-10 * i);
    }
    EXPECT_EQ(int_column(*rows, "a"), a);
    EXPECT_EQ(int_column(*rows, "b"), b);
  }
}

// The first batch is full, so it does not take offset 4, and both offsets are left to a stored
// batch without a live row to copy. An empty batch in `restore` and the end of the reader report
// this with the same message.
TEST_F(FragmentUpdaterTest, LegacyFileEndingInDeletedBatchIsRefused) {
  // Stored batches 4 and 2, the second one deleted whole.
  auto updated = negate_b(make(true, {4, 2}, {4, 5}), std::nullopt);
  ASSERT_FALSE(updated.has_value());
  expect_error(updated.error(), QuarnErrorKind::NotSupported,
               "Missing too many rows in merge, run compaction to materialize deletions first");
}

// No writer was opened, so finish has nothing to append. It does not look at the restorer either,
// so the deletion at offset 2, still unplaced, is no error here.
TEST_F(FragmentUpdaterTest, FinishWithoutApplyLeavesTheRecord) {
  DatasetFragment fragment = make(false, {6}, {2});
  auto updater = open_fragment_updater(fragment, std::vector<std::string>{"b"}, std::nullopt, 4);
  ASSERT_TRUE(updater.has_value()) << updater.error();
  auto finished = fragment_updater_finish(*updater);
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_EQ(*finished, fragment.metadata);
}

TEST_F(FragmentUpdaterTest, ApplyChecksItsBatch) {
  DatasetFragment fragment = make(false, {6});
  auto updater = open_fragment_updater(fragment, std::vector<std::string>{"b"}, std::nullopt, 4);
  ASSERT_TRUE(updater.has_value()) << updater.error();
  // This fails before anything is restored or opened, which lets the same updater go on below.
  auto early = fragment_updater_apply(*updater, testing::rows_batch(projection({1}), 0, 4));
  ASSERT_FALSE(early.has_value());
  expect_error(early.error(), QuarnErrorKind::IO,
               "Fragment Updater: no input data is available before update");

  // Six rows read 4 at a time: the first batch has 4, and the message names the handed-out count
  // before the given one.
  ASSERT_TRUE(fragment_updater_next(*updater).has_value());
  auto short_batch = fragment_updater_apply(*updater, testing::rows_batch(projection({1}), 0, 3));
  ASSERT_FALSE(short_batch.has_value());
  expect_error(short_batch.error(), QuarnErrorKind::IO,
               "Fragment Updater: new batch has different size with the source batch: 4 != 3");
}

// The table's four columns have ids 0 to 3, so "e" gets 4. The final schema lists all five fields,
// while the write schema and the new file hold only "e", although "a" was the column read.
TEST_F(FragmentUpdaterTest, NewColumnGetsIdAboveTheManifestsAndOnlyItIsWritten) {
  DatasetFragment fragment = make(false, {5});
  auto updater = open_fragment_updater(fragment, std::vector<std::string>{"a"}, std::nullopt, 8);
  ASSERT_TRUE(updater.has_value()) << updater.error();
  auto batch = fragment_updater_next(*updater);
  ASSERT_TRUE(batch.has_value() && batch->has_value());
  auto e = columnar::Schema::make({columnar::Field::make("e", columnar::DataType::int32())});
  auto values =
      *columnar::RecordBatch::make(e, {columnar::Int32Array::from(int_column(***batch, "a"))});
  ASSERT_TRUE(fragment_updater_apply(*updater, values).has_value());
  auto finished = fragment_updater_finish(*updater);
  ASSERT_TRUE(finished.has_value()) << finished.error();
  EXPECT_EQ(finished->files.back().fields, (std::vector<int32_t>{4}));
  ASSERT_TRUE(updater->final_schema().has_value());
  EXPECT_EQ(updater->final_schema()->fields.size(), 5u);
  EXPECT_EQ(updater->final_schema()->fields[4].name, "e");
  EXPECT_EQ(updater->final_schema()->fields[4].id, 4);
  EXPECT_EQ(updater->write_schema()->fields.size(), 1u);
}

TEST_F(FragmentUpdaterTest, ColumnNamesChooseWhatIsRead) {
  DatasetFragment fragment = make(false, {3});
  struct Case {
    std::optional<std::vector<std::string>> columns;
    std::vector<std::string> read;
  };
  // An empty list and no list differ: the first reads no stored column and falls back to
  // `_rowaddr`, the second reads the whole schema.
  const std::vector<Case> cases = {
      {std::vector<std::string>{"c", "_rowaddr"}, {"c", "_rowaddr"}},
      {std::vector<std::string>{"_rowid"}, {"_rowid"}},
      {std::vector<std::string>{}, {"_rowaddr"}},
      {std::nullopt, {"a", "b", "c", "d"}},
  };
  for (const Case& c : cases) {
    auto updater = open_fragment_updater(fragment, c.columns, std::nullopt, 8);
    ASSERT_TRUE(updater.has_value()) << updater.error();
    auto batch = fragment_updater_next(*updater);
    ASSERT_TRUE(batch.has_value() && batch->has_value()) << batch.error();
    std::vector<std::string> names;
    for (const auto& field : (**batch)->schema()->fields()) names.push_back(field->name());
    EXPECT_EQ(names, c.read);
  }

  auto missing = open_fragment_updater(fragment, std::vector<std::string>{"zz"}, std::nullopt, 8);
  ASSERT_FALSE(missing.has_value());
  expect_error(missing.error(), QuarnErrorKind::Schema, "Column zz does not exist");

  // Only a copy of the manifest is changed. The storage class is checked on the schema before the
  // reader is opened, so the data file can stay as it is. Passing no column list brings the
  // changed column into the read.
  Dataset blobs = *fragment.dataset;
  auto manifest = std::make_shared<quarn_table::Manifest>(*blobs.manifest);
  manifest->schema.fields[2].storage_class = quarn_core::StorageClass::Blob;
  blobs.manifest = manifest;
  DatasetFragment with_blob{fragment.metadata, std::make_shared<const Dataset>(blobs)};
  auto refused = open_fragment_updater(with_blob, std::nullopt, std::nullopt, 8);
  ASSERT_FALSE(refused.has_value());
  expect_error(refused.error(), QuarnErrorKind::NotSupported,
               "adding columns whose value depends on scanning non-default storage");
}

// A batch of `rows` rows of one Int32 column "v" holding first, first + 1, ...
RecordBatchRef counting(int32_t first, int32_t rows) {
  std::vector<int32_t> values(static_cast<size_t>(rows));
  std::iota(values.begin(), values.end(), first);
  auto schema = columnar::Schema::make({columnar::Field::make("v", columnar::DataType::int32())});
  return *columnar::RecordBatch::make(schema, {columnar::Int32Array::from(std::move(values))},
                                      rows);
}

TEST(DeletionRestorer, BlanksRepeatRowZeroAtTheDeletedOffsets) {
  std::vector<uint32_t> deleted{11, 14, 20};
  DeletionRestorer restorer(std::make_unique<quarn_core::SpanU32Iterator>(deleted), std::nullopt);
  // Covers rows 0 to 9. Offset 11 is more than one past the end at 10, so it is held back and the
  // batch keeps its 10 rows.
  auto first = restorer.restore(counting(0, 10));
  ASSERT_TRUE(first.has_value()) << first.error();
  EXPECT_EQ((*first)->num_rows(), 10);
  EXPECT_EQ(restorer.current_row(), 10u);

  // Blank positions 1 and 4: the index 0, 0, 1, 2, 0, 3.
  auto restored = restorer.restore(counting(100, 4));
  ASSERT_TRUE(restored.has_value()) << restored.error();
  EXPECT_EQ(int_column(**restored, "v"), (std::vector<int32_t>{100, 100, 101, 102, 100, 103}));
  // The batch starts at row 10 with its end at 14. The blank for 11 moves the end to 15, so 14
  // falls inside and moves it to 16; 20 lies beyond that and waits.
  EXPECT_EQ(restorer.pending_deleted(), 20u);
  EXPECT_EQ(restorer.current_row(), 16u);
  EXPECT_FALSE(restorer.exhausted());
}

TEST(DeletionRestorer, RowJustPastTheBatchJoinsItUnlessALegacyBatchIsFull) {
  struct Case {
    std::optional<uint32_t> legacy;
    int64_t rows;
    std::optional<uint32_t> pending;
  };
  // Offset 4 equals the end of a 4-row batch in both cases. Without a legacy size it joins and
  // makes 5 rows; with a legacy size of 4 the batch is already full, so the offset stays pending.
  for (const Case& c : {Case{std::nullopt, 5, std::nullopt}, Case{4, 4, 4}}) {
    std::vector<uint32_t> deleted{4};
    DeletionRestorer restorer(std::make_unique<quarn_core::SpanU32Iterator>(deleted), c.legacy);
    auto restored = restorer.restore(counting(0, 4));
    ASSERT_TRUE(restored.has_value()) << restored.error();
    EXPECT_EQ((*restored)->num_rows(), c.rows);
    EXPECT_EQ(restorer.pending_deleted(), c.pending);
  }
}

TEST(DeletionRestorer, ImpossibleBatchesAreRefused) {
  std::vector<uint32_t> deleted{1, 9};
  // Offset 1 brings the 2 rows to 3, short of the stored 4. Offset 9 is needed as well: with no
  // deletion left, a short batch would pass as the last one.
  DeletionRestorer legacy(std::make_unique<quarn_core::SpanU32Iterator>(deleted), 4);
  auto mismatch = legacy.restore(counting(0, 2));
  ASSERT_FALSE(mismatch.has_value());
  expect_error(mismatch.error(), QuarnErrorKind::Internal,
               "Fragment Updater: batch size mismatch: 3 != 4");

  std::vector<uint32_t> first{0};
  // Offset 0 equals the end of an empty batch and so belongs to it, but there is no row 0 to copy.
  DeletionRestorer empty(std::make_unique<quarn_core::SpanU32Iterator>(first), std::nullopt);
  auto none = empty.restore(counting(0, 0));
  ASSERT_FALSE(none.has_value());
  expect_error(none.error(), QuarnErrorKind::NotSupported, "Missing too many rows in merge");
}

TEST(UpdaterBatchSize, LegacyThenGivenThenSettingThenDefault) {
  // The legacy size wins over the requested 7, since the stored batches cannot be cut differently.
  EXPECT_EQ(updater_batch_size(4, 7).value(), 4u);
  EXPECT_EQ(updater_batch_size(std::nullopt, 7).value(), 7u);
  // A value set in the environment would take the place of the default, so 1024 is expected only
  // when the variable is absent.
  if (std::getenv("QUARN_DEFAULT_BATCH_SIZE") == nullptr) {
    EXPECT_EQ(updater_batch_size(std::nullopt, std::nullopt).value(), 1024u);
  }
}

}  // namespace
}  // namespace quarn
