/*
 * Runs merge inserts against small tables on disk and checks the uncommitted transaction, the row
 * counts and the rows read back from the latest version. The fixture's writes return snapshots,
 * which the tests keep while other writes move the table on; this provokes the conflicts and
 * reruns. The source's schema picks the path: `rows_of` into a table made from `rows_of` replaces
 * whole rows, while the same batch into a `noted_rows` table lacks `note` and rewrites fragments
 * in place. Later tests put indices on the table first, to check which fragments they still cover
 * and that joining through them matches each row once.
 */
#include "quarn/dataset/write/merge_insert_exec.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "platform/query/exec_test_util.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/write/merge_insert_join.h"
#include "quarn/dataset/write/write_testing.h"
#include "quarn/index/create.h"
#include "quarn/manifest_builder.h"

namespace quarn {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::Field;
using columnar::RecordBatchRef;
using columnar::SchemaRef;
using quarn_core::QuarnErrorKind;
using query::testing::i32;
using query::testing::sorted_rows;
using query::testing::str;

// The order of the fields matters: tests that look at data files expect path to have field id 0
// and value id 1. Only value may be null, so the null key test merges on value.
SchemaRef image_schema() {
  return columnar::Schema::make(
      {Field::make("path", DataType::utf8(), false), Field::make("value", DataType::int32())});
}

// The image table's columns and a note beside them.
SchemaRef noted_schema() {
  // note comes last, so path and value keep the ids 0 and 1 they have in `image_schema` and note
  // gets id 2.
  return columnar::Schema::make({Field::make("path", DataType::utf8(), false),
                                 Field::make("value", DataType::int32()),
                                 Field::make("note", DataType::utf8())});
}

RecordBatchRef noted_rows(std::vector<std::optional<std::string_view>> paths,
                          std::vector<std::optional<int32_t>> values,
                          std::vector<std::optional<std::string_view>> notes) {
  auto batch = columnar::RecordBatch::make(noted_schema(), {str(paths), i32(values), str(notes)});
  EXPECT_TRUE(batch.has_value());
  return *batch;
}

RecordBatchRef rows_of(std::vector<std::optional<std::string_view>> paths,
                       std::vector<std::optional<int32_t>> values) {
  auto batch = columnar::RecordBatch::make(image_schema(), {str(paths), i32(values)});
  EXPECT_TRUE(batch.has_value());
  return *batch;
}

// Serves the given batches in order, one per call, as the source of `execute_merge_insert`. It can
// be read through only once, so each merge needs a reader of its own.
class BatchesReader final : public quarn_sql::SyncBatchReader {
 public:
  explicit BatchesReader(std::vector<RecordBatchRef> batches) : batches_(std::move(batches)) {}
  SchemaRef schema() const override {
    // Without batches there is none to take a schema from, and the image table's stands in.
    // Otherwise the first batch speaks for all, so a reader's batches must share one schema.
    return batches_.empty() ? image_schema() : batches_[0]->schema();
  }
  Result<RecordBatchRef> next() override {
    // A null batch inside a successful result marks the end of the stream. `next_` stays put, so
    // further calls give the same answer.
    if (next_ == batches_.size()) return RecordBatchRef();
    return batches_[next_++];
  }

 private:
  std::vector<RecordBatchRef> batches_;
  size_t next_ = 0;
};

std::unique_ptr<quarn_sql::SyncBatchReader> reader(std::vector<RecordBatchRef> batches) {
  return std::make_unique<BatchesReader>(std::move(batches));
}

// Matched rows are replaced, unmatched source rows inserted, and target rows the source lacks are
// left alone unless a test also sets `delete_unmatched_target`. The snapshot is passed beside the
// request later, so one request can run on several versions.
MergeInsertRequest upsert() {
  MergeInsertRequest request = new_merge_insert_builder(nullptr, "path");
  request.update_matched = true;
  request.insert_unmatched = true;
  return request;
}

class MergeInsertExec : public testing::WriteTableFixture {
 protected:
  // Appends (or creates) `batch` as one new fragment.
  DatasetPtr write(RecordBatchRef batch, TableWriteMode mode, bool stable_row_ids = false,
                   std::optional<quarn_encoding::QuarnFileVersion> version = std::nullopt) {
    // The builder gets a pointer to `s`, so the settings have to live until
    // `insert_builder_execute` has returned.
    WriteSettings s;
    s.mode = mode;
    s.session = session_;
    s.move_stable_row_ids = stable_row_ids;
    s.file_version = version;
    InsertBuilder builder{uri_, &s};
    const quarn_core::Schema schema = *quarn_core::schema_from_arrow(*batch->schema());
    auto written = insert_builder_execute(
        builder, schema,
        WriteStream{batch->schema(), quarn_sql::BatchStream::from_values({batch})});
    EXPECT_TRUE(written.has_value()) << written.error();
    // Opens the table again after the write, so the caller holds the version just made. Later
    // writes do not alter that object, which lets a test merge from a version that is no longer
    // the latest.
    return std::make_shared<const Dataset>(open());
  }
  // Paths a, b and c in one fragment.
  DatasetPtr abc(bool stable_row_ids = false) {
    // One fragment, id 0, with a, b and c at offsets 0, 1 and 2.
    return write(rows_of({"a", "b", "c"}, {1, 2, 3}), TableWriteMode::Create, stable_row_ids);
  }

  // The live rows of the latest version as "path|value".
  std::vector<std::string> live_rows(SessionPtr session = nullptr) {
    // Opens the table anew, so what is read is what was committed and not the state of an object
    // the test holds. A null session is passed on to `open` as it is.
    auto dataset = std::make_shared<const Dataset>(open(std::move(session)));
    auto scan = target_rows_stream(dataset, dataset->manifest->schema, false);
    EXPECT_TRUE(scan.has_value()) << scan.error();
    auto batches = std::move(scan->batches).collect();
    EXPECT_TRUE(batches.has_value());
    std::vector<RecordBatchRef> data;
    // The scan adds `_rowid`, which says where a row lies and changes when a merge rewrites it.
    // Without it the tests compare table columns only.
    for (const RecordBatchRef& batch : *batches) data.push_back(*batch->drop_column("_rowid"));
    // Sorting makes the result independent of the order of fragments, since a replaced row moves
    // into a new one: a|10 still comes before b|2.
    return sorted_rows(data);
  }

  // The rows of `dataset` that `filter` selects, every column, as sorted "path|value|…".
  static std::vector<std::string> matching(const DatasetPtr& dataset, const std::string& filter,
                                           bool use_index) {
    auto scanner = new_dataset_scanner(dataset);
    EXPECT_TRUE(scanner.has_value()) << scanner.error();
    scanner_set_filter_text(*scanner, filter);
    // Running one filter with the index on and then off compares the answer through the index with
    // that of a plain scan.
    scanner->index_filtering = use_index;
    auto batch = scanner_collect_batch(*scanner);
    EXPECT_TRUE(batch.has_value()) << batch.error();
    // The failed expectation above does not end the function, so it returns here before the
    // missing batch is dereferenced.
    if (!batch) return {};
    return sorted_rows({*batch});
  }
};

// The arguments go inserted, updated, deleted. An updated row is not counted as deleted too,
// although the full-schema path deletes its old version.
void expect_counts(const MergeCounts::Values& counts, uint64_t inserted, uint64_t updated,
                   uint64_t deleted) {
  EXPECT_EQ(counts.inserted_rows, inserted);
  EXPECT_EQ(counts.updated_rows, updated);
  EXPECT_EQ(counts.deleted_rows, deleted);
}

// Key a is in the table and d is not, so one row is updated and one inserted. The merge first runs
// without a commit, to look at its transaction, and then again with one.
TEST_F(MergeInsertExec, TheApplicationsUpsertReplacesOneRowAndInsertsAnother) {
  DatasetPtr snapshot = abc();
  auto merged = merge_insert_join(
      *build_merge_insert_job(snapshot, upsert()),
      {image_schema(), quarn_sql::SqlBatchStream::from_values({rows_of({"a", "d"}, {10, 4})})});
  ASSERT_TRUE(merged.has_value()) << merged.error();
  expect_counts(merged->counts, 1, 1, 0);
  EXPECT_EQ(merged->transaction.read_version, snapshot->version());
  const auto* update = std::get_if<Update>(&merged->transaction.operation);
  ASSERT_NE(update, nullptr);
  // Fragment 0 loses only a. As b and c still live there, it is updated with a deletion file and
  // not removed.
  EXPECT_TRUE(update->removed_fragment_ids.empty());
  ASSERT_EQ(update->updated_fragments.size(), 1u);
  EXPECT_EQ(update->updated_fragments[0].id, 0u);
  ASSERT_TRUE(update->updated_fragments[0].deletion_file.has_value());
  EXPECT_EQ(update->updated_fragments[0].deletion_file->num_deleted_rows, 1u);
  ASSERT_EQ(update->new_fragments.size(), 1u);
  // The new version of a and the inserted d share one new fragment, hence two rows.
  EXPECT_EQ(update->new_fragments[0].physical_rows, 2u);
  EXPECT_EQ(open().version(), snapshot->version());  // nothing committed

  // The same snapshot can be used again because the first merge committed nothing. The data it
  // wrote is named by no manifest, so the rows below hold a and d once.
  auto outcome = execute_merge_insert(snapshot, upsert(), reader({rows_of({"a", "d"}, {10, 4})}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(outcome->dataset.version(), snapshot->version() + 1);
  expect_counts(outcome->counts, 1, 1, 0);
  EXPECT_EQ(live_rows(), (std::vector<std::string>{"a|10", "b|2", "c|3", "d|4"}));
}

// Fragment 0 holds a, b and c, fragment 1 holds e. The source brings a, which matches, and x,
// which is dropped because inserting is switched off.
TEST_F(MergeInsertExec, DeleteRemovesTargetOnlyRowsAndEmptiedFragments) {
  DatasetPtr snapshot = abc();
  write(rows_of({"e"}, {5}), TableWriteMode::Append);
  // The snapshot from `abc` does not know fragment 1. Merging from it would leave e out of the
  // rows to delete.
  snapshot = std::make_shared<const Dataset>(open());
  MergeInsertRequest request = upsert();
  request.insert_unmatched = false;
  request.delete_unmatched_target = true;
  auto merged = merge_insert_join(
      *build_merge_insert_job(snapshot, request),
      {image_schema(), quarn_sql::SqlBatchStream::from_values({rows_of({"a", "x"}, {10, 0})})});
  ASSERT_TRUE(merged.has_value()) << merged.error();
  // b, c and e have no source row, which makes three deletions; a counts as updated. With a's old
  // version gone as well, no row of fragment 0 is left.
  expect_counts(merged->counts, 0, 1, 3);
  const auto& update = std::get<Update>(merged->transaction.operation);
  // Fragment 0 keeps nothing; fragment 1 (e) is gone whole too.
  std::vector<uint64_t> removed = update.removed_fragment_ids;
  // The test does not rely on the order in which emptied fragments are reported.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<uint64_t>{0, 1}));
  EXPECT_TRUE(update.updated_fragments.empty());

  auto outcome = execute_merge_insert(snapshot, request, reader({rows_of({"a", "x"}, {10, 0})}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(live_rows(), (std::vector<std::string>{"a|10"}));
}

TEST_F(MergeInsertExec, StableRowIdsAreTranslatedIntoAddresses) {
  // Ids 0..2 in fragment 0, ids 3 and 4 in fragment 1: id 4 is not the address of e.
  abc(/*stable_row_ids=*/true);
  DatasetPtr snapshot = write(rows_of({"d", "e"}, {4, 5}), TableWriteMode::Append);
  // The append did not ask for stable ids, yet the table keeps them from its creation. Without the
  // flag the merge would skip the translation and the test would prove nothing.
  ASSERT_NE(snapshot->manifest->reader_feature_flags & quarn_table::kFlagStableRowIds, 0u);
  auto outcome = execute_merge_insert(snapshot, upsert(), reader({rows_of({"e", "b"}, {50, 20})}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  expect_counts(outcome->counts, 0, 2, 0);
  // Had id 4 been used as an address, the old version of e would not have been the row deleted.
  // Five rows with one e and one b show that both ids were translated.
  EXPECT_EQ(live_rows(), (std::vector<std::string>{"a|1", "b|20", "c|3", "d|4", "e|50"}));
}

// The append adds rows after the snapshot and the merge inserts d, so the first commit is refused
// and the merge runs again on the newer version. The caller sees only a success.
TEST_F(MergeInsertExec, AConcurrentAppendDoesNotStopTheCommit) {
  DatasetPtr snapshot = abc();
  write(rows_of({"x"}, {9}), TableWriteMode::Append);  // after the snapshot was taken
  auto outcome = execute_merge_insert(snapshot, upsert(), reader({rows_of({"a", "d"}, {10, 4})}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // One version for the append and one for the merge; the refused run made none.
  EXPECT_EQ(outcome->dataset.version(), snapshot->version() + 2);
  EXPECT_EQ(live_rows(), (std::vector<std::string>{"a|10", "b|2", "c|3", "d|4", "x|9"}));
}

// Both merges start from the same version. Without the second run, d would be inserted twice,
// since neither writer saw the other's row.
TEST_F(MergeInsertExec, AKeyAnotherWriterInsertedMeanwhileIsMatchedNotInsertedAgain) {
  DatasetPtr snapshot = abc();
  // Another writer, on the same version, upserts the new key "d" first.
  ASSERT_TRUE(execute_merge_insert(snapshot, upsert(), reader({rows_of({"d"}, {40})})).has_value());
  // Ours read the version without "d": it runs again on the newer one and updates "d".
  auto outcome = execute_merge_insert(snapshot, upsert(), reader({rows_of({"d", "e"}, {4, 5})}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // These are the counts of the run that was committed. The first run saw d and e as two inserts;
  // the second finds d in the table, so it has one insert and one update.
  expect_counts(outcome->counts, 1, 1, 0);
  EXPECT_EQ(outcome->dataset.version(), snapshot->version() + 2);
  EXPECT_EQ(live_rows(), (std::vector<std::string>{"a|1", "b|2", "c|3", "d|4", "e|5"}));
  // A source that fails is not run again: its error is returned and nothing committed.
  class FailingReader final : public quarn_sql::SyncBatchReader {
   public:
    SchemaRef schema() const override { return image_schema(); }
    Result<RecordBatchRef> next() override {
      return std::unexpected(quarn_core::QuarnError::internal("the source broke"));
    }
  };
  auto failed = execute_merge_insert(snapshot, upsert(), std::make_unique<FailingReader>());
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().to_string().find("the source broke"), std::string::npos);
  // The two versions are those of the earlier merges; the failed one added none.
  EXPECT_EQ(open().version(), snapshot->version() + 2);
}

// Both source rows match the single target row a, and the merge does not choose between 10 and 11.
// The error names the key column.
TEST_F(MergeInsertExec, DuplicateSourceKeysCommitNothing) {
  DatasetPtr snapshot = abc();
  auto outcome = execute_merge_insert(snapshot, upsert(), reader({rows_of({"a", "a"}, {10, 11})}));
  ASSERT_FALSE(outcome.has_value());
  testing::expect_error_text(outcome.error(), QuarnErrorKind::InvalidInput, "(path)");
  EXPECT_EQ(open().version(), snapshot->version());
  EXPECT_EQ(live_rows(), (std::vector<std::string>{"a|1", "b|2", "c|3"}));
}

TEST_F(MergeInsertExec, UnsupportedSourcesAndTablesWriteNothing) {
  DatasetPtr snapshot = abc();
  // Counted before either attempt and compared at the end, so that a data file written ahead of a
  // refusal would show.
  const size_t files = count_files("data");
  // A source of some columns only cannot delete target rows.
  const SchemaRef paths = columnar::Schema::make({Field::make("path", DataType::utf8(), false)});
  MergeInsertRequest deleting = upsert();
  deleting.delete_unmatched_target = true;
  auto partial =
      merge_insert_join(*build_merge_insert_job(snapshot, deleting),
                        {paths, quarn_sql::SqlBatchStream::from_values(
                                    {*columnar::RecordBatch::make(paths, {str({"a"})})})});
  ASSERT_FALSE(partial.has_value());
  testing::expect_error_text(
      partial.error(), QuarnErrorKind::NotSupported,
      "Deleting rows from the target table when there is no match in the source table is not "
      "supported when the source data has a different schema than the target data");

  // A table with a column of the blob storage class.
  Dataset blobs = *snapshot;
  // The manifest is copied because the snapshot shares it. Only this copy in memory calls value a
  // blob column; the table on disk is unchanged.
  auto manifest = std::make_shared<quarn_table::Manifest>(*snapshot->manifest);
  manifest->schema.fields[1].storage_class = quarn_core::StorageClass::Blob;
  blobs.manifest = manifest;
  // The job is put together by hand: its parameters come from the ordinary snapshot and its
  // dataset is the altered copy, so the refusal comes from the merge itself.
  auto refused = merge_insert_join(
      MergeInsertJob{std::make_shared<const Dataset>(blobs),
                     build_merge_insert_job(snapshot, upsert())->params},
      {image_schema(), quarn_sql::SqlBatchStream::from_values({rows_of({"a"}, {1})})});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::NotSupported) << refused.error();
  EXPECT_EQ(count_files("data"), files);
}

// The key here is value. The target's b and the source's n and y have null there, and null does
// not equal null, so none of them match.
TEST_F(MergeInsertExec, NullKeysNeverMatch) {
  DatasetPtr snapshot =
      write(rows_of({"a", "b", "c"}, {1, std::nullopt, 3}), TableWriteMode::Create);
  MergeInsertRequest request = new_merge_insert_builder(nullptr, "value");
  request.update_matched = true;
  request.insert_unmatched = true;
  auto outcome = execute_merge_insert(
      snapshot, request, reader({rows_of({"n", "x", "y"}, {std::nullopt, 3, std::nullopt})}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // n and y are inserted. x has the value 3 and replaces c whole, its path included, so c is
  // missing from the rows below.
  expect_counts(outcome->counts, 2, 1, 0);
  EXPECT_EQ(live_rows(), (std::vector<std::string>{"a|1", "b|NULL", "n|NULL", "x|3", "y|NULL"}));

  // Every row with a null key is unmatched by the source, and so deleted.
  request.delete_unmatched_target = true;
  outcome = execute_merge_insert(std::make_shared<const Dataset>(open()), request,
                                 reader({rows_of({"z"}, {3})}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  // The table now has five rows. z matches x by the value 3, and the other four go: a, whose 1 the
  // source lacks, and b, n and y with their null keys.
  expect_counts(outcome->counts, 0, 1, 4);
  EXPECT_EQ(live_rows(), (std::vector<std::string>{"z|3"}));
}

// Both merges mark rows of fragment 0 as deleted, a in the first and b in the second. The second
// inserts no new key, so it is not run again on the newer version, and the conflict reaches the
// caller.
TEST_F(MergeInsertExec, ASecondMergeOfTheSameSnapshotConflictsAndKeepsTheFirst) {
  DatasetPtr snapshot = abc();
  ASSERT_TRUE(execute_merge_insert(snapshot, upsert(), reader({rows_of({"a"}, {10})})).has_value());
  auto second = execute_merge_insert(snapshot, upsert(), reader({rows_of({"b"}, {20})}));
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().kind(), QuarnErrorKind::CommitConflict) << second.error();
  EXPECT_EQ(live_rows(), (std::vector<std::string>{"a|10", "b|2", "c|3"}));
}

TEST_F(MergeInsertExec, RepeatedUpsertsKeepOneRowPerKey) {
  for (bool stable : {false, true}) {
    // Ends and restarts the fixture by hand so that the second pass creates its table from
    // nothing; stable row ids are settled at creation.
    TearDown();
    SetUp();
    abc(stable);
    // Each round opens the latest version, so from the second on the matched a and c lie in the
    // fragment that the round before wrote.
    for (int32_t v : {10, 11, 12}) {
      auto outcome = execute_merge_insert(std::make_shared<const Dataset>(open()), upsert(),
                                          reader({rows_of({"a", "c"}, {v, v})}));
      ASSERT_TRUE(outcome.has_value()) << outcome.error();
      expect_counts(outcome->counts, 0, 2, 0);
    }
    EXPECT_EQ(live_rows(), (std::vector<std::string>{"a|12", "b|2", "c|12"})) << stable;
    MergeInsertRequest request = upsert();
    request.delete_unmatched_target = true;
    auto outcome = execute_merge_insert(std::make_shared<const Dataset>(open()), request,
                                        reader({rows_of({"b"}, {5})}));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    // b is updated, and a and c are deleted once each. Old versions left by the three rounds are
    // not counted again.
    expect_counts(outcome->counts, 0, 1, 2);
    EXPECT_EQ(live_rows(), (std::vector<std::string>{"b|5"})) << stable;
  }
}

// The source has no note column. b lies in fragment 0 and e in fragment 1, so both are rewritten
// in place, while f matches nothing and gets a fragment of its own.
TEST_F(MergeInsertExec, PartialSourceUpdatesFragmentsInPlaceAndInsertsTheRest) {
  write(noted_rows({"a", "b", "c"}, {1, 2, 3}, {"x", "y", "z"}), TableWriteMode::Create);
  DatasetPtr snapshot = write(noted_rows({"d", "e"}, {4, 5}, {"w", "v"}), TableWriteMode::Append);
  // A function and not a batch, as the source is used twice: once for the merge that is only
  // looked at and once for the one committed.
  const auto source = [] { return rows_of({"e", "b", "f"}, {50, 20, 60}); };
  auto merged =
      merge_insert_join(*build_merge_insert_job(snapshot, upsert()),
                        {image_schema(), quarn_sql::SqlBatchStream::from_values({source()})});
  ASSERT_TRUE(merged.has_value()) << merged.error();
  expect_counts(merged->counts, 1, 2, 0);
  const auto& update = std::get<Update>(merged->transaction.operation);
  EXPECT_TRUE(update.removed_fragment_ids.empty());
  ASSERT_EQ(update.updated_fragments.size(), 2u);
  for (const quarn_table::Fragment& fragment : update.updated_fragments) {
    ASSERT_EQ(fragment.files.size(), 2u);
    // path and value (ids 0 and 1) are read from the new file only; note stays.
    EXPECT_EQ(fragment.files[0].fields, (std::vector<int32_t>{-2, -2, 2}));
    EXPECT_EQ(fragment.files[1].fields, (std::vector<int32_t>{0, 1}));
    // Rows updated in place keep their positions, so there is no old version to delete.
    EXPECT_FALSE(fragment.deletion_file.has_value());
  }
  ASSERT_EQ(update.new_fragments.size(), 1u);
  // The new fragment has no file with field 2, so f reads back with a NULL note.
  EXPECT_EQ(update.new_fragments[0].files[0].fields, (std::vector<int32_t>{0, 1}));

  auto outcome = execute_merge_insert(snapshot, upsert(), reader({source()}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();
  EXPECT_EQ(live_rows(),
            (std::vector<std::string>{"a|1|x", "b|20|y", "c|3|z", "d|4|w", "e|50|v", "f|60|NULL"}));
}

// A merge whose source holds some of the columns rewrites them in place; every layout
// reads the same rows afterwards, also from a table opened afresh, in every column.
TEST_F(MergeInsertExec, PartialSourceMergesKeepEveryLayoutReadable) {
  using quarn_encoding::QuarnFileVersion;
  for (QuarnFileVersion version :
       {QuarnFileVersion::Legacy, QuarnFileVersion::V2_0, QuarnFileVersion::V2_1}) {
    SCOPED_TRACE(version.display());
    // Clears the directory so that `Create` finds no table from the previous file version.
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    write(noted_rows({"a", "b", "c"}, {1, 2, 3}, {"x", "y", "z"}), TableWriteMode::Create, false,
          version);
    DatasetPtr snapshot =
        write(noted_rows({"d", "e"}, {4, 5}, {"w", "v"}), TableWriteMode::Append, false, version);
    // The key column is rewritten with the value, so the old files' first entries retire.
    auto outcome =
        execute_merge_insert(snapshot, upsert(), reader({rows_of({"e", "b", "f"}, {50, 20, 60})}));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    const std::vector<std::string> expected = {"a|1|x", "b|20|y", "c|3|z",
                                               "d|4|w", "e|50|v", "f|60|NULL"};
    EXPECT_EQ(live_rows(), expected);
    EXPECT_EQ(live_rows(new_session()), expected);
    // A later version keeps reading them.
    auto again = execute_merge_insert(std::make_shared<const Dataset>(open(new_session())),
                                      upsert(), reader({rows_of({"a"}, {10})}));
    ASSERT_TRUE(again.has_value()) << again.error();
    // Fragment 0 already had two data files and now gets a third. That file holds path and value
    // for all three rows, so b must carry its earlier 20 over from the second file, while note
    // still comes from the first.
    EXPECT_EQ(live_rows(new_session()), (std::vector<std::string>{"a|10|x", "b|20|y", "c|3|z",
                                                                  "d|4|w", "e|50|v", "f|60|NULL"}));
  }
}

// The indices of the rewritten columns no longer cover the rewritten fragments, whose rows
// the unindexed path answers; an index of a column the merge left alone keeps them.
TEST_F(MergeInsertExec, PartialSourceMergesTakeRewrittenFragmentsOutOfTheirColumnsIndices) {
  write(noted_rows({"a", "b", "c"}, {1, 2, 3}, {"x", "y", "z"}), TableWriteMode::Create);
  Dataset indexed = open();
  for (const std::string column : {"value", "path", "note"}) {
    auto made = create_index(indexed, std::vector<std::string>{column},
                             column == "note" ? quarn_index::EngineIndexType::Bitmap
                                              : quarn_index::EngineIndexType::BTree,
                             std::nullopt, ScalarIndexParams(), false);
    ASSERT_TRUE(made.has_value()) << made.error();
  }
  // Appended after the indices were built, so no index covers fragment 1. The merge then changes c
  // in fragment 0 and inserts f in a new fragment.
  DatasetPtr snapshot = write(noted_rows({"d", "e"}, {4, 5}, {"w", "v"}), TableWriteMode::Append);
  auto outcome =
      execute_merge_insert(snapshot, upsert(), reader({rows_of({"c", "f"}, {1003, 60})}));
  ASSERT_TRUE(outcome.has_value()) << outcome.error();

  for (SessionPtr session : {session_, new_session()}) {
    auto dataset = std::make_shared<const Dataset>(open(session));
    for (bool use_index : {true, false}) {
      SCOPED_TRACE(use_index ? "indexed" : "unindexed");
      EXPECT_EQ(matching(dataset, "value = 1003", use_index), std::vector<std::string>{"c|1003|z"});
      // 3 was the value of c when the index was built. A lookup that still trusted the index for
      // fragment 0 would return c here.
      EXPECT_EQ(matching(dataset, "value = 3", use_index), std::vector<std::string>{});
      EXPECT_EQ(matching(dataset, "path = 'c'", use_index), std::vector<std::string>{"c|1003|z"});
      // Needs both ways at once: z comes from fragment 0, which the note index still covers, and w
      // from fragment 1, which has to be scanned.
      EXPECT_EQ(matching(dataset, "note = 'z' OR note = 'w'", use_index),
                (std::vector<std::string>{"c|1003|z", "d|4|w"}));
    }
    std::map<std::string, std::vector<uint32_t>> covered;
    auto indices = load_indices(*dataset);
    ASSERT_TRUE(indices.has_value()) << indices.error();
    for (const IndexMetadata& index : **indices) {
      // Maps each index name to the fragments it covers. An index that lost its last fragment
      // stays listed with an empty set.
      covered[index.name] = parse_fragment_bitmap(*index.fragment_bitmap)->to_vector();
    }
    // Fragment 0 was rewritten in path and value; fragment 1 was never indexed.
    EXPECT_EQ(covered, (std::map<std::string, std::vector<uint32_t>>{
                           {"note_idx", {0}}, {"path_idx", {}}, {"value_idx", {}}}));
  }
}

// Through the key's index, a plain update fetches no target values and a condition over
// them still sees them: both end with the rows a merge over the whole table gives, with
// row ids that are addresses and with stable ones (which a table has from its creation).
class IndexedUpsert : public MergeInsertExec {
 protected:
  // Writes a, b and c, indexes path, merges a to d with the given condition and compares the rows.
  // `mode` has to be `Create` for the first table of a test and `Overwrite` for those after it.
  void expect_rows(std::optional<std::string> condition, bool stable_row_ids, TableWriteMode mode,
                   const std::vector<std::string>& rows) {
    SCOPED_TRACE(condition.value_or("none"));
    Dataset indexed = *write(rows_of({"a", "b", "c"}, {1, 2, 3}), mode, stable_row_ids);
    ASSERT_EQ((indexed.manifest->reader_feature_flags & quarn_table::kFlagStableRowIds) != 0,
              stable_row_ids);
    auto made =
        create_index(indexed, std::vector<std::string>{"path"}, quarn_index::EngineIndexType::BTree,
                     std::nullopt, ScalarIndexParams(), false);
    ASSERT_TRUE(made.has_value()) << made.error();
    const auto snapshot = std::make_shared<const Dataset>(indexed);
    MergeInsertRequest request = upsert();
    request.update_condition = std::move(condition);
    // The other ways of joining would give the same rows, so without this check the test could
    // pass while leaving the index unused.
    ASSERT_EQ(choose_join_way(*build_merge_insert_job(snapshot, request)).value(),
              MergeJoinWay::Indexed);
    auto outcome = execute_merge_insert(snapshot, request,
                                        reader({rows_of({"a", "b", "c", "d"}, {10, 20, 30, 4})}));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
    EXPECT_EQ(live_rows(new_session()), rows);
  }
};

TEST_F(IndexedUpsert, ReplacesRowsWithAndWithoutATargetCondition) {
  struct Case {
    std::optional<std::string> condition;
    std::vector<std::string> rows;
  };
  // The condition applies to matched rows only, so d is inserted in each case. With >= 2, a keeps
  // its 1. In the last case the sums are 1 + 10 = 11, 2 + 20 = 22 and 3 + 30 = 33, so only b is
  // replaced.
  const Case cases[] = {
      {std::nullopt, {"a|10", "b|20", "c|30", "d|4"}},
      {"target.value >= 2", {"a|1", "b|20", "c|30", "d|4"}},
      {"target.value + source.value = 22", {"a|1", "b|20", "c|3", "d|4"}},
  };
  TableWriteMode mode = TableWriteMode::Create;
  for (const Case& c : cases) {
    expect_rows(c.condition, false, mode, c.rows);
    // From the second case on the table exists, and its rows must be replaced and not added to.
    mode = TableWriteMode::Overwrite;
  }
}

TEST_F(IndexedUpsert, ReplacesRowsOfATableWithStableRowIds) {
  expect_rows(std::nullopt, true, TableWriteMode::Create, {"a|10", "b|20", "c|30", "d|4"});
}

// A partial merge that rewrites the key column takes its fragment out of the key index's
// coverage, while the index still holds the old keys of that fragment. Later merges on the
// key look keys up in the index and scan the uncovered fragment: each target row must be
// matched once, through one of the two.
TEST_F(MergeInsertExec, AKeyIndexThatLostAFragmentMatchesItsRowsOnce) {
  write(noted_rows({"a", "b", "c"}, {1, 2, 3}, {"x", "y", "z"}), TableWriteMode::Create);
  Dataset indexed = open();
  auto made =
      create_index(indexed, std::vector<std::string>{"path"}, quarn_index::EngineIndexType::BTree,
                   std::nullopt, ScalarIndexParams(), false);
  ASSERT_TRUE(made.has_value()) << made.error();
  const auto latest = [&] { return std::make_shared<const Dataset>(open(new_session())); };
  // Partial sources rewrite path and value of fragment 0 in place, twice.
  for (int32_t value : {30, 300}) {
    // The first round finds c through an index that covers its fragment and then takes the
    // fragment out of it. The second round is the critical one: the index has c and the scan of
    // the uncovered fragment finds it too.
    auto outcome = execute_merge_insert(latest(), upsert(), reader({rows_of({"c"}, {value})}));
    ASSERT_TRUE(outcome.has_value()) << outcome.error();
  }
  EXPECT_EQ(live_rows(new_session()), (std::vector<std::string>{"a|1|x", "b|2|y", "c|300|z"}));
  // A full source replaces the matched rows, each once.
  auto full = execute_merge_insert(
      latest(), upsert(), reader({noted_rows({"a", "c", "d"}, {10, 3000, 4}, {"p", "q", "r"})}));
  ASSERT_TRUE(full.has_value()) << full.error();
  // The source has all three columns this time, so a and c take their notes p and q from it. b is
  // not in the source and keeps its own.
  EXPECT_EQ(live_rows(new_session()),
            (std::vector<std::string>{"a|10|p", "b|2|y", "c|3000|q", "d|4|r"}));
}

}  // namespace
}  // namespace quarn
