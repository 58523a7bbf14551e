/*
 * Writes small tables through `insert_builder_execute`, mostly by way of the fixture's `insert`,
 * then checks the returned dataset, the reopened table, the captured log and the counting store.
 * The tests cover the refusals (an existing table, a schema that does not fit, unknown writer
 * flags), the choice between create, append and overwrite, and what a table keeps of its own
 * settings. Tests that loop over cases call `TearDown` and `SetUp` by hand, so that one case does
 * not find the table the case before it left.
 */
#include "quarn/dataset/write/insert.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "platform/base/log.h"
#include "quarn/commit.h"
#include "quarn/dataset/delete.h"
#include "quarn/dataset/scan.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/write/write_testing.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_encoding::QuarnFileVersion;
using namespace quarn::testing;

using Insert = WriteTableFixture;

// Counts the captured messages that contain `text`, which need not be the whole message. A match
// logged under another target is still counted but fails the test through the `EXPECT_EQ`.
size_t records_with(const base::LogCapture& capture, std::string_view text) {
  size_t n = 0;
  for (const auto& record : capture.records()) {
    if (record.message.find(text) != std::string::npos) {
      EXPECT_EQ(record.target, kInsertLogTarget);
      ++n;
    }
  }
  return n;
}

// Reads the stored writer flags, so it tells what the table has and not what the settings asked
// for.
bool stable_row_ids(const Dataset& dataset) {
  return (dataset.manifest->writer_feature_flags & quarn_table::kFlagStableRowIds) != 0;
}

// "a" int32 then "b" of the blob storage class.
quarn_core::Schema blob_schema() {
  // Only the storage class of field 1 changes, so a blob table and a plain one differ in nothing
  // else.
  quarn_core::Schema schema = ab_schema();
  schema.fields[1].storage_class = quarn_core::StorageClass::Blob;
  return schema;
}

TEST_F(Insert, CreateOnAnExistingTableWritesNothing) {
  make_table(1);
  auto refused = insert(settings(TableWriteMode::Create));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::DatasetAlreadyExists);
  EXPECT_NE(refused.error().to_string().find(uri_), std::string::npos) << refused.error();
  // `make_table` leaves this count at zero, so a write by the refused call would show here.
  EXPECT_EQ(recording_->writes.load(), 0u);
  EXPECT_EQ(open().version(), 1u);
}

// Five rows of `schema`; `meanwhile` runs once, before the first batch is handed out.
WriteStream rows_after(const quarn_core::Schema& schema, std::function<void()> meanwhile) {
  WriteStream source = rows_of(schema, 5);
  // The source's batches move into the closure and are pulled one at a time, so no row is handed
  // out before the callback has finished.
  auto batches = quarn_sql::BatchStream::from_fn(
      [meanwhile = std::move(meanwhile),
       rest = std::move(source.batches)]() mutable -> quarn_sql::BatchStream::Item {
        // The exchange empties `meanwhile` before calling it, so later pulls go straight to the
        // next batch.
        if (meanwhile) std::exchange(meanwhile, nullptr)();
        return rest.next();
      });
  // Only `source.batches` was moved from above; the schema is still whole here.
  return WriteStream{source.schema, std::move(batches)};
}

// The race is played out on one thread: the outer write finds no table, and pulling its first
// batch runs the inner create to its end. The outer commit then meets a version 1 that was not
// there when the write began.
TEST_F(Insert, AWriteThatAnotherCreateOvertookFailsAndLeavesTheWinnersRows) {
  // A create, and an append that began on a missing table: committed on top of the other
  // writer's version, either would replace its rows.
  for (TableWriteMode mode : {TableWriteMode::Create, TableWriteMode::Append}) {
    SCOPED_TRACE(int(mode));
    TearDown();
    SetUp();
    const WriteSettings mine = settings(mode);
    InsertBuilder builder{uri_, &mine};
    // The inner create writes 3 rows while the outer stream holds 5, so the row count at the end
    // tells whose version stands.
    auto lost = insert_builder_execute(builder, ab_schema(), rows_after(ab_schema(), [&] {
                                         auto winner = insert(settings(TableWriteMode::Create), 3);
                                         EXPECT_TRUE(winner.has_value()) << winner.error();
                                       }));
    ASSERT_FALSE(lost.has_value());
    EXPECT_EQ(lost.error().kind(), QuarnErrorKind::DatasetAlreadyExists);
    Dataset table = open();
    EXPECT_EQ(table.version(), 1u);
    EXPECT_EQ(*count_rows(table, std::nullopt), 3u);
  }
}

TEST_F(Insert, AppendOrOverwriteOfNoTableWarnsOnceAndCreatesIt) {
  for (TableWriteMode mode : {TableWriteMode::Append, TableWriteMode::Overwrite}) {
    TearDown();
    SetUp();
    // A new capture for each mode, so the count of 1 below belongs to a single write.
    base::LogCapture capture;
    auto made = insert(settings(mode));
    ASSERT_TRUE(made.has_value()) << made.error().to_string();
    EXPECT_EQ(made->version(), 1u);
    EXPECT_EQ(made->manifest->fragments->size(), 1u);
    EXPECT_EQ(records_with(capture, "No existing dataset at " + uri_ + ", it will be created"), 1u);
    EXPECT_EQ(open().version(), 1u);
  }
}

TEST_F(Insert, AppendsAndOverwritesBuildOnTheTable) {
  make_table(1);
  auto appended = insert(settings(TableWriteMode::Append), 7);
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  EXPECT_EQ(appended->version(), 2u);
  ASSERT_EQ(appended->manifest->fragments->size(), 2u);
  // Fragment 0 is the one `make_table` wrote; the append's 7 rows form a fragment of their own
  // behind it.
  EXPECT_EQ((*appended->manifest->fragments)[1].physical_rows, 7u);
  EXPECT_GT(recording_->writes.load(), 0u);  // the counting store sees the writes
  // A table given as a dataset: no lookup by URI.
  WriteSettings replace = settings(TableWriteMode::Overwrite);
  // The builder holds only a pointer to `replace`, so the settings must live until the call
  // returns.
  InsertBuilder builder{std::make_shared<const Dataset>(*appended), &replace};
  auto replaced = insert_builder_execute(builder, ab_schema(), rows_of(ab_schema(), 3));
  ASSERT_TRUE(replaced.has_value()) << replaced.error().to_string();
  EXPECT_EQ(replaced->version(), 3u);
  // The overwrite drops both earlier fragments from the manifest, yet the version goes on from 2
  // to 3 instead of starting again.
  ASSERT_EQ(replaced->manifest->fragments->size(), 1u);
  EXPECT_EQ((*replaced->manifest->fragments)[0].physical_rows, 3u);
}

// Every case asks for 2.1, and `stored` is what the manifest should then say. The append stays at
// the table's 2.0, and its new file gets minor version 0 to match.
TEST_F(Insert, FileVersionIsTakenOnlyForNewAndOverwrittenTables) {
  struct Case {
    TableWriteMode mode;
    bool table;
    std::string stored;
  };
  const Case cases[] = {{TableWriteMode::Create, false, "2.1"},
                        {TableWriteMode::Overwrite, true, "2.1"},
                        {TableWriteMode::Append, true, "2.0"}};
  for (const Case& c : cases) {
    TearDown();
    SetUp();
    if (c.table) make_table(1);
    WriteSettings s = settings(c.mode);
    s.file_version = QuarnFileVersion::V2_1;
    auto written = insert(s);
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_EQ(written->manifest->data_storage_format.version, c.stored);
    // `back()` picks the fragment this write added; in the append case the table also holds an
    // older one, which would prove nothing.
    const auto& files = written->manifest->fragments->back().files;
    EXPECT_EQ(files[0].file_minor_version, c.stored == "2.1" ? 1u : 0u);
  }
}

// The same swap of two fields is tried on two tables. Without a blob version in the manifest the
// order is free; with one, the append is refused as a schema mismatch.
TEST_F(Insert, AppendedFieldsMayComeInAnotherOrderUnlessABlobVersionIsRecorded) {
  quarn_core::Schema swapped = ab_schema();
  std::swap(swapped.fields[0], swapped.fields[1]);
  make_table(1);
  auto appended = insert(settings(TableWriteMode::Append), 5, swapped);
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  EXPECT_EQ(appended->version(), 2u);

  TearDown();
  SetUp();
  // These settings are not made by `settings()`, and the create that uses them is not counted. The
  // zero at the end therefore speaks of the refused append alone.
  WriteSettings blobs;
  blobs.move_stable_row_ids = true;
  blobs.mode = TableWriteMode::Create;
  ASSERT_TRUE(insert(blobs, 5, blob_schema()).has_value());
  // Secures the premise: without a recorded blob version, the refusal below would be tried on the
  // wrong kind of table.
  ASSERT_TRUE(open().manifest->blob_dataset_version.has_value());
  quarn_core::Schema blob_swapped = blob_schema();
  std::swap(blob_swapped.fields[0], blob_swapped.fields[1]);
  auto refused = insert(settings(TableWriteMode::Append), 5, blob_swapped);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::SchemaMismatch) << refused.error();
  EXPECT_EQ(recording_->writes.load(), 0u);
}

TEST_F(Insert, AnAppendKeepsTheTablesRowIdSetting) {
  make_table(1);
  WriteSettings s = settings(TableWriteMode::Append);
  // Asks for the opposite of what the table has. The table's setting wins, the request is only
  // logged, and the new fragment carries no row-id metadata.
  s.move_stable_row_ids = true;
  base::LogCapture capture;
  auto appended = insert(s);
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  EXPECT_EQ(records_with(capture,
                         "Ignoring user provided move stable row ids setting of true, dataset "
                         "already has it set to false"),
            1u);
  EXPECT_FALSE(stable_row_ids(*appended));
  EXPECT_FALSE((*appended->manifest->fragments)[1].row_id_meta.has_value());
}

// A delete that empties a table leaves no fragment with row-id metadata: the table keeps
// its stable row ids, and the rows appended next take ids after the ones it gave out.
TEST_F(Insert, ATableKeepsItsStableRowIdsWhenADeleteEmptiesIt) {
  WriteSettings stable;
  stable.move_stable_row_ids = true;
  Dataset table = make_table(2, stable);
  const uint64_t given = table.manifest->next_row_id;
  // The ten rows made above took ids 0 to 9, so 10 is the next one to give out.
  ASSERT_EQ(given, 10u);
  // The delete moves `table` itself on to the new version, which is why its manifest can be
  // checked right after.
  ASSERT_TRUE(delete_rows_by_predicate(table, "true").has_value());
  ASSERT_TRUE(table.manifest->fragments->empty());
  EXPECT_TRUE(stable_row_ids(open()));
  auto appended = insert(settings(TableWriteMode::Append));
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  EXPECT_TRUE(stable_row_ids(*appended));
  EXPECT_EQ(appended->manifest->next_row_id, given + 5);
  Scanner scanner = *new_dataset_scanner(std::make_shared<const Dataset>(*appended));
  // With no named column and the row id switched on, `_rowid` is what the scan is asked for.
  ASSERT_TRUE(project_by_column_names(scanner, {}).has_value());
  scanner.set_with_row_id();
  auto rows = scanner_collect_batch(scanner);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  auto ids = columnar::downcast<columnar::UInt64Array>((*rows)->column_by_name("_rowid"));
  ASSERT_EQ(ids->length(), 5);
  // The ids must be 10 to 14. Had the counter started again on the empty table, they would be 0 to
  // 4 and repeat ids of deleted rows.
  for (int64_t i = 0; i < 5; ++i) EXPECT_EQ(ids->value(i), given + uint64_t(i));
}

TEST_F(Insert, WriterFlagsThisBuildDoesNotKnowAreRefused) {
  // 15 has the four lowest bits set and is let through; 16 is the first bit above them, and the
  // last value is a single bit far higher. Each becomes the whole flag word of version 2.
  for (uint64_t flags : {uint64_t{15}, uint64_t{16}, uint64_t{1} << 40}) {
    SCOPED_TRACE(flags);
    TearDown();
    SetUp();
    WriteSettings stable;
    stable.move_stable_row_ids = true;
    Dataset v1 = make_table(1, stable);
    // Version 2 as a writer of a later build would leave it.
    quarn_table::Manifest next = *v1.manifest;
    next.version = 2;
    next.writer_feature_flags = flags;
    ManifestWriteConfig verbatim;
    // Keeps the flag word set by hand above, which is what this test needs to find in the stored
    // manifest.
    verbatim.auto_set_feature_flags = false;
    ASSERT_TRUE(write_manifest_file(*plain_, *v1.commit_handler, base_, next, nullptr, verbatim,
                                    v1.manifest_naming_scheme));
    WriteSettings s = settings(TableWriteMode::Append);
    s.move_stable_row_ids = true;
    auto appended = insert(s);
    if (flags < 16) {
      ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
      EXPECT_EQ(appended->version(), 3u);
      continue;
    }
    ASSERT_FALSE(appended.has_value());
    expect_error_text(appended.error(), QuarnErrorKind::NotSupported,
                      "This dataset cannot be written by this version of Quarn. Please upgrade "
                      "Quarn to write to this dataset.\n Flags: " +
                          std::to_string(flags));
    EXPECT_EQ(recording_->writes.load(), 0u);
  }
}

TEST_F(Insert, ABlobColumnGivesANewTableStableRowIdsAndASibling) {
  WriteSettings s = settings(TableWriteMode::Create);
  // The request leaves stable row ids off, so the flag found on the table below is owed to the
  // blob column.
  ASSERT_FALSE(s.move_stable_row_ids);
  base::LogCapture capture;
  auto made = insert(s, 5, blob_schema());
  ASSERT_TRUE(made.has_value()) << made.error().to_string();
  EXPECT_EQ(
      records_with(capture, "Enabling move stable row ids because non-default storage is used"),
      1u);
  EXPECT_TRUE(stable_row_ids(*made));
  // The sibling's first version came first, and the main manifest names it.
  EXPECT_EQ(made->manifest->blob_dataset_version, 1u);
  // The result wraps an optional: the outer layer says whether opening worked, the inner one
  // whether there is a sibling at all.
  auto sibling = open_blob_sibling(*made);
  ASSERT_TRUE(sibling.has_value() && sibling->has_value()) << sibling.error().to_string();
  EXPECT_EQ((*sibling)->version(), 1u);
  ASSERT_EQ((*sibling)->manifest->fragments->size(), 1u);
  // The sibling's one field is the blob column; "a" is not repeated there.
  EXPECT_EQ((*sibling)->manifest->schema.fields.size(), 1u);

  // An append's blob operation becomes a detached sibling version that the next main
  // version records; the sibling's numbered history stays at 1.
  auto appended = insert(settings(TableWriteMode::Append), 4, blob_schema());
  ASSERT_TRUE(appended.has_value()) << appended.error().to_string();
  EXPECT_EQ(appended->version(), 2u);
  ASSERT_TRUE(appended->manifest->blob_dataset_version.has_value());
  uint64_t blob_version = *appended->manifest->blob_dataset_version;
  EXPECT_TRUE(quarn_table::is_detached_version(blob_version));
  auto detached = open_blob_sibling(*appended);
  ASSERT_TRUE(detached.has_value() && detached->has_value()) << detached.error().to_string();
  EXPECT_EQ((*detached)->version(), blob_version);
  // The detached version builds on the sibling's first one: one fragment from the create, and a
  // second with the 4 rows of this append.
  ASSERT_EQ((*detached)->manifest->fragments->size(), 2u);
  EXPECT_EQ((*detached)->manifest->fragments->back().physical_rows, 4u);
  // Asks the commit handler for the newest numbered version under `_blobs`. The detached version
  // must not turn up here, although the main manifest names it.
  auto latest =
      (*detached)->commit_handler->latest_manifest_location(base_.child("_blobs"), *plain_);
  ASSERT_TRUE(latest.has_value());
  EXPECT_EQ(latest->version, 1u);
}

TEST_F(Insert, AppendedFieldsInAnotherOrderLandInTheirOwnColumns) {
  quarn_core::Schema swapped = ab_schema();
  std::swap(swapped.fields[0], swapped.fields[1]);
  make_table(1);
  ASSERT_TRUE(insert(settings(TableWriteMode::Append), 5, swapped).has_value());
  // Scans the table as reopened, so the check covers what was committed and not just what the
  // insert returned.
  auto scanner = new_dataset_scanner(std::make_shared<const Dataset>(open()));
  ASSERT_TRUE(scanner.has_value());
  auto batch = scanner_collect_batch(*scanner);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  std::vector<int32_t> a = testing::int_column(**batch, "a");
  std::vector<int32_t> b = testing::int_column(**batch, "b");
  ASSERT_EQ(a.size(), 10u);
  // The test rows keep `b` at ten times `a`. If columns were matched by position, a row sent as a
  // = 2, b = 20 would come back as 20 and 2 and fail here.
  for (size_t i = 0; i < a.size(); ++i) EXPECT_EQ(b[i], 10 * a[i]) << i;
}

TEST_F(Insert, AnAppendedColumnTheTableLacksIsRefused) {
  make_table(1);
  auto arrow = columnar::Schema::make({columnar::Field::make("a", columnar::DataType::int32()),
                                       columnar::Field::make("b", columnar::DataType::int32()),
                                       columnar::Field::make("c", columnar::DataType::int32())});
  quarn_core::Schema wider = *quarn_core::schema_from_arrow(*arrow);
  // Gives the fields converted from arrow their ids. "a" and "b" stand in the table's order, so
  // the extra "c" is what the append is refused for.
  quarn_core::schema_assign_field_ids(wider);
  auto refused = insert(settings(TableWriteMode::Append), 5, wider);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::SchemaMismatch) << refused.error();
  EXPECT_EQ(recording_->writes.load(), 0u);
  EXPECT_EQ(open().version(), 1u);
}

}  // namespace
}  // namespace quarn
