/*
 * Runs updates against a table that each test writes first, then compares the reopened table, and
 * often the committed transaction, with the expected rows and fragments. The fixture writes and
 * reopens the table, and `run_update` takes a filter and SET pairs through builder and job,
 * handing back the first error of either. A snapshot held by a test stays at its version, so a
 * test that updates repeatedly must move on to the newest version or expect a conflict. Refused
 * updates are checked by the table keeping its version. The stream that strips and records row ids
 * is also tested alone, on batches in memory.
 */
#include "quarn/dataset/write/update.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "platform/query/exec_test_util.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/write/write_testing.h"
#include "quarn/index/create.h"
#include "quarn/manifest_builder.h"
#include "quarn/newer_transactions.h"

namespace quarn {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::Field;
using columnar::RecordBatchRef;
using columnar::SchemaRef;
using quarn_core::QuarnErrorKind;
using query::testing::i32;
using query::testing::str;

// Shared by the schema and the struct array built in `pictures`, so that the two agree on the type
// of `meta`.
const columnar::Fields& meta_fields() {
  static const columnar::Fields fields{Field::make("tag", DataType::utf8())};
  return fields;
}

// path, name, value, vec (two floats) and meta { tag }, with schema metadata as the
// database layer writes it.
SchemaRef picture_schema() {
  // `path` is the one top-level column declared non-nullable, which is what makes setting it to
  // NULL fail further down. `value` is Int32, so integer literals, which plan as Int64, have to be
  // cast.
  return columnar::Schema::make(
      {Field::make("path", DataType::utf8(), false), Field::make("name", DataType::utf8()),
       Field::make("value", DataType::int32()),
       Field::make("vec", DataType::fixed_size_list(DataType::float32(), 2)),
       Field::make("meta", DataType::struct_(meta_fields()))},
      {{"quarndb::column_definitions", "[]"}});
}

// Row i: path paths[i], name "n" + path, value values[i], vec [value, value], tag = path.
RecordBatchRef pictures(std::vector<std::string_view> paths, std::vector<int32_t> values) {
  // The cells are views, not copies: the texts behind `paths` must outlive this call's array
  // building.
  std::vector<std::optional<std::string_view>> path_cells(paths.begin(), paths.end());
  std::vector<std::string> names;
  // `names` owns the texts that `name_cells` views, so it is filled completely before the views
  // are taken; a later push_back could reallocate and leave them dangling.
  for (std::string_view path : paths) names.push_back("n" + std::string(path));
  std::vector<std::optional<std::string_view>> name_cells(names.begin(), names.end());
  std::vector<std::optional<int32_t>> value_cells(values.begin(), values.end());
  std::vector<float> items;
  // Each value goes in twice because the list size is 2: values {1, 2} give items {1, 1, 2, 2},
  // which are the rows [1, 1] and [2, 2].
  for (int32_t v : values) items.insert(items.end(), {float(v), float(v)});
  ArrayRef vec =
      *columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::move(items)), 2);
  ArrayRef meta = *columnar::StructArray::make(meta_fields(), {str(path_cells)});
  // `paths` and `values` must have the same length, since a record batch needs columns of equal
  // length.
  auto batch = columnar::RecordBatch::make(
      picture_schema(), {str(path_cells), str(name_cells), i32(value_cells), vec, meta});
  EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
  return *batch;
}

// Fixture for tests that need a stored table. `write` and `abc` return the reopened table, so
// their result can serve directly as the snapshot of an update.
class UpdateTest : public testing::WriteTableFixture {
 protected:
  // Writes `batch` as one new fragment (creating the table when `mode` says so).
  DatasetPtr write(RecordBatchRef batch, TableWriteMode mode = TableWriteMode::Append,
                   bool stable_row_ids = false) {
    // The builder is given the address of these settings, so they have to stay alive until the
    // insert has executed.
    WriteSettings s;
    s.mode = mode;
    s.session = session_;
    s.move_stable_row_ids = stable_row_ids;
    InsertBuilder builder{uri_, &s};
    const quarn_core::Schema schema = *quarn_core::schema_from_arrow(*picture_schema());
    auto written = insert_builder_execute(
        builder, schema,
        WriteStream{picture_schema(), quarn_sql::BatchStream::from_values({batch})});
    EXPECT_TRUE(written.has_value()) << written.error();
    return latest();
  }
  // The usual starting point: one fragment with id 0 holding three rows with values 1, 2 and 3.
  DatasetPtr abc(bool stable_row_ids = false) {
    return write(pictures({"x/a.jpg", "x/b.jpg", "x/c.jpg"}, {1, 2, 3}), TableWriteMode::Create,
                 stable_row_ids);
  }
  // Opens the table anew on each call, so it sees commits made since an earlier snapshot was
  // taken.
  DatasetPtr latest() { return std::make_shared<const Dataset>(open()); }

  // The live rows of the latest version, "path|name|value" sorted.
  std::vector<std::string> live_rows(std::vector<std::string> columns = {"path", "name", "value"}) {
    auto scanner = new_dataset_scanner(latest());
    EXPECT_TRUE(scanner.has_value());
    EXPECT_TRUE(project_by_column_names(*scanner, columns).has_value());
    auto batch = scanner_collect_batch(*scanner);
    EXPECT_TRUE(batch.has_value()) << batch.error();
    // Sorted because an updated row moves to a new fragment, so scan order differs from the order
    // in which the rows were first written.
    return query::testing::sorted_rows({*batch});
  }

  // Reads back the transaction that produced the result's version. The returned reference points
  // into `kept_`, so it is valid only until the next call on this fixture.
  const Update& committed_update(const UpdateResult& result) {
    auto transaction = read_version_transaction(result.new_dataset, result.new_dataset.version());
    EXPECT_TRUE(transaction.has_value()) << transaction.error();
    kept_ = *transaction;
    // Holds when the update was committed directly on top of the version it read, with no other
    // commit in between.
    EXPECT_EQ(kept_->read_version, result.new_dataset.version() - 1);
    return std::get<Update>(kept_->operation);
  }

 private:
  // Keeps the transaction alive for the reference that `committed_update` hands out.
  TransactionPtr kept_;
};

// Runs one update of `sets` (column, value) pairs under an optional filter.
Result<UpdateResult> run_update(DatasetPtr snapshot, std::optional<std::string_view> filter,
                                std::vector<std::pair<std::string_view, std::string_view>> sets) {
  UpdateBuilder builder(std::move(snapshot));
  if (filter) QUARN_TRY(builder.update_where(*filter));
  // The pairs are set in the order given, which matters because later entries see the results of
  // earlier ones.
  for (auto [column, value] : sets) QUARN_TRY(builder.set(column, value));
  // `build` and `execute` are rvalue-qualified: each uses up its object, hence the moves.
  QUARN_ASSIGN_OR_RETURN(UpdateJob job, std::move(builder).build());
  return std::move(job).execute();
}

// The ids come in manifest order, so comparing them also checks how the fragments are listed.
std::vector<uint64_t> fragment_ids(const Dataset& dataset) {
  std::vector<uint64_t> ids;
  for (const auto& fragment : *dataset.manifest->fragments) ids.push_back(fragment.id);
  return ids;
}

TEST_F(UpdateTest, ARenameRewritesTheOneRowAsANewFragment) {
  DatasetPtr snapshot = abc();
  auto done = run_update(snapshot, "path = 'x/a.jpg'", {{"path", "'y/a.jpg'"}, {"name", "'a'"}});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->rows_updated, 1u);
  EXPECT_EQ(done->new_dataset.version(), snapshot->version() + 1);

  const Update& update = committed_update(*done);
  EXPECT_TRUE(update.removed_fragment_ids.empty());
  // Fragment 0 still has two live rows after one of its three is deleted, so it is kept with a
  // deletion file instead of being removed.
  ASSERT_EQ(update.updated_fragments.size(), 1u);
  EXPECT_EQ(update.updated_fragments[0].id, 0u);
  EXPECT_EQ(update.updated_fragments[0].deletion_file->num_deleted_rows, 1u);
  ASSERT_EQ(update.new_fragments.size(), 1u);
  EXPECT_EQ(update.new_fragments[0].physical_rows, 1u);
  // The rewritten row lands in a fragment of its own, which gets the next free id, 1.
  EXPECT_EQ(fragment_ids(done->new_dataset), (std::vector<uint64_t>{0, 1}));

  EXPECT_EQ(live_rows(),
            (std::vector<std::string>{"x/b.jpg|nx/b.jpg|2", "x/c.jpg|nx/c.jpg|3", "y/a.jpg|a|1"}));
}

TEST_F(UpdateTest, NoFilterRewritesEveryRowInOrderAndRemovesTheOldFragments) {
  abc();
  DatasetPtr snapshot = write(pictures({"x/d.jpg", "x/e.jpg"}, {4, 5}));
  auto done = run_update(snapshot, std::nullopt, {{"value", "value * 10"}});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->rows_updated, 5u);
  const Update& update = committed_update(*done);
  std::vector<uint64_t> removed = update.removed_fragment_ids;
  // Sorted first, so the check does not depend on the order in which the removed fragments are
  // reported.
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<uint64_t>{0, 1}));
  EXPECT_TRUE(update.updated_fragments.empty());
  // The new fragment gets id 2: ids 0 and 1 are not reused, although both fragments are gone.
  EXPECT_EQ(fragment_ids(done->new_dataset), (std::vector<uint64_t>{2}));

  // The new fragment holds the rows in scan order.
  auto scanner = new_dataset_scanner(latest());
  ASSERT_TRUE(project_by_column_names(*scanner, {"value"}).has_value());
  auto batch = scanner_collect_batch(*scanner);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  // Compared unsorted, unlike `live_rows`, since the order is the point here: 1 to 5 times 10,
  // fragment 0's rows before fragment 1's.
  EXPECT_EQ(query::testing::rows({*batch}),
            (std::vector<std::string>{"10", "20", "30", "40", "50"}));
}

TEST_F(UpdateTest, AFilterMatchingNothingCommitsAnEmptyUpdate) {
  DatasetPtr snapshot = abc();
  // Counted before the update, so that the later comparison shows that no data file was written
  // for zero rows.
  const size_t data_files = count_files("data");
  auto done = run_update(snapshot, "path = 'nowhere'", {{"value", "0"}});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(done->rows_updated, 0u);
  // An update of no rows still commits a transaction and so still raises the version by one.
  EXPECT_EQ(done->new_dataset.version(), snapshot->version() + 1);
  const Update& update = committed_update(*done);
  EXPECT_TRUE(update.removed_fragment_ids.empty());
  EXPECT_TRUE(update.updated_fragments.empty());
  EXPECT_TRUE(update.new_fragments.empty());
  EXPECT_EQ(count_files("data"), data_files);
  EXPECT_EQ(live_rows().size(), 3u);
}

TEST_F(UpdateTest, ValuesOfOtherTypesAreCastToTheColumn) {
  DatasetPtr snapshot = abc();
  // An Int64 literal into Int32, a list literal into the fixed-size list, a text as is.
  auto done = run_update(snapshot, "value = 2",
                         {{"value", "7"}, {"vec", "[0.5, 1.5]"}, {"name", "'seven'"}});
  ASSERT_TRUE(done.has_value()) << done.error();
  EXPECT_EQ(live_rows({"path", "value", "vec"}),
            (std::vector<std::string>{"x/a.jpg|1|[1.0, 1.0]", "x/b.jpg|7|[0.5, 1.5]",
                                      "x/c.jpg|3|[3.0, 3.0]"}));
}

TEST_F(UpdateTest, RefusedRequestsCommitNothing) {
  DatasetPtr snapshot = abc();
  struct Case {
    std::optional<std::string_view> filter;
    std::vector<std::pair<std::string_view, std::string_view>> sets;
    QuarnErrorKind kind;
    std::string text;
  };
  // The error message spells out the whole table schema, so the expected text is taken from the
  // snapshot.
  const std::string schema_text = snapshot->manifest->schema.to_string();
  // The cases fail at different stages. An unparsable filter is refused by `update_where`. `set`
  // checks existence before nesting, so `meta.size` is reported as missing while `meta.tag`, which
  // exists, is unsupported. Three items do not fit a list of size 2. The last case has a good
  // filter but no SET entry, so it gets as far as `build`.
  const Case cases[] = {
      {"path = ",
       {{"value", "1"}},
       QuarnErrorKind::InvalidInput,
       "Filter is not valid: sql parser error: Expected: an expression, found: EOF"},
      {std::nullopt,
       {{"size", "1"}},
       QuarnErrorKind::InvalidInput,
       "Column 'size' does not exist in dataset schema: " + schema_text},
      {std::nullopt,
       {{"meta.size", "1"}},
       QuarnErrorKind::InvalidInput,
       "Column 'meta.size' does not exist in dataset schema: "},
      {std::nullopt,
       {{"meta.tag", "'t'"}},
       QuarnErrorKind::NotSupported,
       "Nested column references are not yet supported. Referenced: meta.tag"},
      {std::nullopt,
       {{"vec", "[1.0, 2.0, 3.0]"}},
       QuarnErrorKind::Arrow,
       "Cast error: Failed to cast List(Field { name: \"item\", data_type: Float64, nullable: "
       "true, dict_id: 0, dict_is_ordered: false, metadata: {} }) to FixedSizeList(Field { "
       "name: \"item\", data_type: Float32, nullable: true, dict_id: 0, dict_is_ordered: false, "
       "metadata: {} }, 2) during planning"},
      {"value > 1", {}, QuarnErrorKind::InvalidInput, "No updates provided"},
  };
  for (const Case& c : cases) {
    auto done = run_update(snapshot, c.filter, c.sets);
    ASSERT_FALSE(done.has_value()) << c.text;
    testing::expect_error_text(done.error(), c.kind, c.text);
  }

  Dataset blobs = *snapshot;
  auto manifest = std::make_shared<quarn_table::Manifest>(*snapshot->manifest);
  // Only the in-memory manifest copy is altered, and the marked column is `name` while the update
  // sets `value`: one blob column anywhere in the table is enough for a refusal.
  manifest->schema.fields[1].storage_class = quarn_core::StorageClass::Blob;
  blobs.manifest = manifest;
  auto refused = run_update(std::make_shared<const Dataset>(blobs), std::nullopt, {{"value", "1"}});
  ASSERT_FALSE(refused.has_value());
  testing::expect_error_text(refused.error(), QuarnErrorKind::NotSupported,
                             "Updating datasets containing non-default storage columns");
  // Reopening the table shows that none of the refused updates committed a version.
  EXPECT_EQ(open().version(), snapshot->version());
}

// The rows to update are a set: read in any order they are all replaced, but a row read
// twice would be written twice, and nothing is committed.
TEST_F(UpdateTest, RowIdsInAnyOrderAreUpdatedAndARepeatedRowCommitsNothing) {
  abc();
  DatasetPtr appended = write(pictures({"x/d.jpg"}, {4}));
  // Builds a snapshot whose manifest lists the fragments differently from the stored table. The
  // manifest and its fragment list are shared and const, so both are cloned before the change, and
  // `appended` stays as it was.
  const auto with_fragments = [&](auto change) {
    Dataset changed = *appended;
    auto manifest = std::make_shared<quarn_table::Manifest>(*appended->manifest);
    auto fragments = *manifest->fragments;
    change(fragments);
    manifest->fragments = std::make_shared<const std::vector<quarn_table::Fragment>>(fragments);
    changed.manifest = manifest;
    return std::make_shared<const Dataset>(changed);
  };
  // Fragment 0 listed twice: its rows are read twice.
  auto repeated =
      run_update(with_fragments([](auto& fragments) { fragments.push_back(fragments.front()); }),
                 std::nullopt, {{"value", "0"}});
  ASSERT_FALSE(repeated.has_value());
  // Row id 0 is the first row of fragment 0, the first one to come round again when that fragment
  // is scanned a second time.
  EXPECT_NE(repeated.error().to_string().find("Row id 0 was read twice"), std::string::npos)
      << repeated.error();
  EXPECT_EQ(open().version(), appended->version());
  EXPECT_EQ(live_rows().size(), 4u);

  // The fragments listed last first: fragment 1's ids are read before fragment 0's.
  auto reversed = run_update(
      with_fragments([](auto& fragments) { std::reverse(fragments.begin(), fragments.end()); }),
      std::nullopt, {{"value", "0"}});
  ASSERT_TRUE(reversed.has_value()) << reversed.error();
  EXPECT_EQ(reversed->rows_updated, 4u);
  EXPECT_EQ(live_rows(), (std::vector<std::string>{"x/a.jpg|nx/a.jpg|0", "x/b.jpg|nx/b.jpg|0",
                                                   "x/c.jpg|nx/c.jpg|0", "x/d.jpg|nx/d.jpg|0"}));
}

// A filter that a scalar index answers reads the covered fragments' rows from the index and
// scans the others; the two arrive in no fixed order, and the update takes them all.
TEST_F(UpdateTest, AnIndexThatCoversSomeFragmentsSelectsTheRowsToUpdate) {
  abc();
  write(pictures({"x/d.jpg"}, {4}));
  // A mutable copy, because `latest` returns a shared const dataset and index creation takes one
  // it can change.
  Dataset indexed = *latest();
  ASSERT_TRUE(create_index(indexed, std::vector<std::string>{"value"},
                           quarn_index::EngineIndexType::BTree, std::nullopt, ScalarIndexParams(),
                           false)
                  .has_value());
  // Appended after the index was built over fragments 0 and 1, so this third fragment is not
  // covered and has to be scanned.
  DatasetPtr snapshot = write(pictures({"x/e.jpg", "x/f.jpg"}, {5, 6}));
  // A single round could see just one arrival order of indexed and scanned rows, so the update is
  // repeated. Five rows match each time and gain 10 per round: 2 becomes 82 after eight rounds,
  // while the row with value 1 never matches.
  for (int round = 0; round < 8; ++round) {
    auto done = run_update(snapshot, "value >= 2", {{"value", "value + 10"}});
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->rows_updated, 5u);
    // The next round must start from the version just committed; updating the old snapshot again
    // would conflict.
    snapshot = std::make_shared<const Dataset>(std::move(done->new_dataset));
  }
  EXPECT_EQ(live_rows(), (std::vector<std::string>{"x/a.jpg|nx/a.jpg|1", "x/b.jpg|nx/b.jpg|82",
                                                   "x/c.jpg|nx/c.jpg|83", "x/d.jpg|nx/d.jpg|84",
                                                   "x/e.jpg|nx/e.jpg|85", "x/f.jpg|nx/f.jpg|86"}));
}

TEST_F(UpdateTest, StableRowIdsDeleteTheRowsThatWereRead) {
  // Ids 0..2 in fragment 0, ids 3 and 4 in fragment 1: id 4 is no address of a row.
  abc(/*stable_row_ids=*/true);
  // This append does not ask for stable ids; the flag check below shows that the table keeps them
  // from its creation.
  DatasetPtr snapshot = write(pictures({"x/d.jpg", "x/e.jpg"}, {4, 5}));
  ASSERT_NE(snapshot->manifest->reader_feature_flags & quarn_table::kFlagStableRowIds, 0u);
  auto done =
      run_update(snapshot, "path = 'x/e.jpg' OR path = 'x/b.jpg'", {{"value", "value + 50"}});
  ASSERT_TRUE(done.has_value()) << done.error();
  // One row from each fragment: b has id 1 in fragment 0, e has id 4 in fragment 1. Their values
  // become 52 and 55, the two rows that `value > 50` then finds.
  EXPECT_EQ(done->rows_updated, 2u);
  // A second update reads the ids the first one gave its new rows.
  auto again = run_update(latest(), "value > 50", {{"value", "value - 50"}});
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->rows_updated, 2u);
  EXPECT_EQ(
      live_rows({"path", "value"}),
      (std::vector<std::string>{"x/a.jpg|1", "x/b.jpg|2", "x/c.jpg|3", "x/d.jpg|4", "x/e.jpg|5"}));
}

TEST_F(UpdateTest, EntriesApplyInTheCallersOrder) {
  DatasetPtr snapshot = abc();
  // name takes the old path, then path reads the new name; value's second entry wins.
  auto done = run_update(snapshot, "path = 'x/a.jpg'",
                         {{"name", "path"}, {"path", "name"}, {"value", "1"}, {"value", "9"}});
  ASSERT_TRUE(done.has_value()) << done.error();
  // `name` becomes x/a.jpg first, so `path` reads that and stays x/a.jpg. Had both entries read
  // the old row, `path` would be nx/a.jpg.
  EXPECT_EQ(live_rows(), (std::vector<std::string>{"x/a.jpg|x/a.jpg|9", "x/b.jpg|nx/b.jpg|2",
                                                   "x/c.jpg|nx/c.jpg|3"}));
}

TEST(CaptureRowIds, TheInputMustCarryRowIds) {
  auto schema = columnar::Schema::make({Field::make("v", DataType::int32())});
  auto captured = capture_row_ids_stream(std::make_shared<SharedRowIdSet>(),
                                         {schema, quarn_sql::SqlBatchStream::from_values({})});
  // The stream holds no batches, so the error comes from the schema alone, before anything is
  // read.
  ASSERT_FALSE(captured.has_value());
  testing::expect_error_text(captured.error(), QuarnErrorKind::Internal,
                             "Received a batch without row ids");

  auto with_ids = columnar::Schema::make(
      {Field::make("_rowid", DataType::uint64(), false), Field::make("v", DataType::int32())});
  // The ids ascend, as the default order of the capture requires.
  auto batch = *columnar::RecordBatch::make(with_ids, {query::testing::u64({3, 5}), i32({1, 2})});
  auto set = std::make_shared<SharedRowIdSet>();
  auto kept =
      capture_row_ids_stream(set, {with_ids, quarn_sql::SqlBatchStream::from_values({batch})});
  ASSERT_TRUE(kept.has_value()) << kept.error();
  EXPECT_EQ(kept->schema->to_string(), columnar::Schema::make({with_ids->field(1)})->to_string());
  // Ids are recorded as batches pass, so the stream must be drained before `set` is looked at.
  auto out = std::move(kept->batches).collect();
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(query::testing::rows(*out), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(set->ids.row_ids(), (std::vector<uint64_t>{3, 5}));
}

TEST_F(UpdateTest, ASecondUpdateOfTheSameSnapshotConflictsAndKeepsTheFirst) {
  DatasetPtr snapshot = abc();
  ASSERT_TRUE(run_update(snapshot, "path = 'x/a.jpg'", {{"value", "10"}}).has_value());
  // Its deletion file for fragment 0 would hide the first update's deletion.
  auto second = run_update(snapshot, "path = 'x/b.jpg'", {{"value", "20"}});
  ASSERT_FALSE(second.has_value());
  // The two updates touch different rows, a and b, but both replace the deletion file of fragment
  // 0, and that is enough for a conflict.
  EXPECT_EQ(second.error().kind(), QuarnErrorKind::CommitConflict) << second.error();
  EXPECT_EQ(live_rows({"path", "value"}),
            (std::vector<std::string>{"x/a.jpg|10", "x/b.jpg|2", "x/c.jpg|3"}));
}

TEST_F(UpdateTest, ValuesTheColumnCannotHoldCommitNothing) {
  DatasetPtr snapshot = abc();
  // NULL goes against the non-nullable `path`, 'abc' is no number, and 3000000000 is above the
  // Int32 maximum of 2147483647.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"path", "NULL"}, {"value", "'abc'"}, {"value", "3000000000"}};
  for (auto [column, value] : cases) {
    auto done = run_update(snapshot, "path = 'x/a.jpg'", {{column, value}});
    EXPECT_FALSE(done.has_value()) << column << " = " << value;
  }
  EXPECT_EQ(open().version(), snapshot->version());
  EXPECT_EQ(live_rows({"path", "value"}),
            (std::vector<std::string>{"x/a.jpg|1", "x/b.jpg|2", "x/c.jpg|3"}));
}

TEST_F(UpdateTest, AFragmentEmptiedOverSeveralUpdatesIsRemoved) {
  for (bool stable : {false, true}) {
    // GoogleTest runs these once per test, so they are called by hand to give each pass a fresh
    // table.
    TearDown();
    SetUp();
    abc(stable);
    // Deletes one of fragment 0's three rows; the next update deletes the other two, leaving it
    // empty. Each call takes `latest()`, since an older snapshot would conflict.
    ASSERT_TRUE(run_update(latest(), "path = 'x/a.jpg'", {{"value", "10"}}).has_value());
    ASSERT_TRUE(run_update(latest(), "path = 'x/b.jpg' OR path = 'x/c.jpg'", {{"value", "20"}})
                    .has_value());
    auto done = run_update(latest(), "value >= 10", {{"value", "value + 1"}});
    ASSERT_TRUE(done.has_value()) << done.error();
    EXPECT_EQ(done->rows_updated, 3u);
    const Update& update = committed_update(*done);
    EXPECT_TRUE(update.updated_fragments.empty()) << stable;
    // The rows with values of 10 or more sit in the two fragments that the earlier updates wrote,
    // a in one, b and c in the other. Both are emptied here; fragment 0 would make the count 3 if
    // it had not already been removed.
    EXPECT_EQ(update.removed_fragment_ids.size(), 2u) << stable;
    EXPECT_EQ(live_rows({"path", "value"}),
              (std::vector<std::string>{"x/a.jpg|11", "x/b.jpg|21", "x/c.jpg|21"}))
        << stable;
  }
}

}  // namespace
}  // namespace quarn
