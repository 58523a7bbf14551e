/*
 * Tests the manifest and index repairs, each for the case that needs work and mostly also for one
 * that must stay untouched. The row count test writes a real data file and deletion file through
 * the table fixture, while the schema, storage version and writer version tests build their inputs
 * in memory. Where a repair should do nothing, comparing fragment list pointers proves that the
 * list was not replaced, which equal contents would not show. Error cases check the kind or the
 * message text.
 */
#include "quarn/migrate.h"

#include <gtest/gtest.h>

#include "platform/columnar/array.h"
#include "quarn-table/data_file_writer.h"
#include "quarn-table/deletion.h"
#include "quarn/transaction_testing.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_table::Manifest;
using namespace quarn::testing;

using Migrate = TableFixture;

// The default version agrees with the files that the fragment helper makes, so a test only names a
// version when that is what it examines.
Manifest manifest_of(std::vector<Fragment> fs, std::string version = "2.0") {
  Manifest m = quarn_table::new_manifest(
      two_column_schema(), std::make_shared<const std::vector<Fragment>>(std::move(fs)),
      quarn_table::DataStorageFormat{"quarn", std::move(version)});
  return m;
}

TEST_F(Migrate, CountsAreFilledFromTheFilesOnlyWhenNeeded) {
  // A real data file of 3 rows, with a recorded count that is wrong and a deletion file.
  auto arrow = columnar::Schema::make({columnar::Field::make("a", columnar::DataType::int32()),
                                       columnar::Field::make("b", columnar::DataType::utf8())});
  auto writer = quarn_table::open_data_file_writer(*store_, two_column_schema(), base_,
                                                   quarn_encoding::QuarnFileVersion::V2_0);
  ASSERT_TRUE(writer.has_value());
  auto batch = columnar::RecordBatch::make(
      arrow, {columnar::Int32Array::from({1, 2, 3}), columnar::StringArray::from({"x", "y", "z"})});
  std::vector<columnar::RecordBatchRef> batches{*batch};
  ASSERT_TRUE((*writer)->write(batches).has_value());
  auto file = (*writer)->finish();
  ASSERT_TRUE(file.has_value());
  Fragment f;
  f.id = 0;
  f.files.push_back(file->second);
  // Deliberately wrong, as the file has 3 rows: any value other than 99 later on shows that the
  // count was taken from the file.
  f.physical_rows = 99;
  // One row is deleted, but 5 is recorded below, so a fresh read of the deletion file can be told
  // apart from the stored number.
  quarn_core::DeletionVector deleted(quarn_core::DeletionVector::Set{1});
  auto deletion = quarn_table::write_deletion_file(base_, 0, 1, deleted, *store_);
  ASSERT_TRUE(deletion.has_value() && deletion->has_value());
  f.deletion_file = **deletion;
  f.deletion_file->num_deleted_rows = 5;
  create({f});
  Dataset ds = open();

  // A copied manifest shares the fragment list pointer with the dataset, which is what makes the
  // pointer comparison below meaningful.
  Manifest counted = *ds.manifest;
  ASSERT_TRUE(migrate_manifest(ds, counted, false).has_value());
  EXPECT_EQ(counted.fragments.get(), ds.manifest->fragments.get());  // untouched, no I/O

  Manifest recount = *ds.manifest;
  ASSERT_TRUE(migrate_manifest(ds, recount, true).has_value());
  // The manifest carries a writer version, so the physical count stays as recorded; the
  // deletion file is read again.
  EXPECT_EQ((*recount.fragments)[0].physical_rows, 99u);
  EXPECT_EQ((*recount.fragments)[0].deletion_file->num_deleted_rows, 1u);

  // Without a writer version, the count comes from the data file.
  Manifest old = *ds.manifest;
  // Cleared before the manifest is copied into the dataset, because counting looks at the manifest
  // held by the dataset and not at the one being migrated.
  old.writer_version.reset();
  Dataset old_ds = ds;
  old_ds.manifest = std::make_shared<const Manifest>(old);
  std::vector<Fragment> uncounted = *old.fragments;
  // With recomputation off, only a missing count triggers a read. The result of 3 therefore shows
  // both that the gap was noticed and that the file was used.
  uncounted[0].physical_rows.reset();
  old.fragments = std::make_shared<const std::vector<Fragment>>(uncounted);
  ASSERT_TRUE(migrate_manifest(old_ds, old, false).has_value());
  EXPECT_EQ((*old.fragments)[0].physical_rows, 3u);
}

TEST(FixSchema, SharedFieldIdsMoveToTheLaterFile) {
  quarn_core::Schema schema = two_column_schema();
  // Adds fields 2 to 5 after the two existing ones, so that position equals id and fields[3] below
  // is the field that had id 3.
  for (int32_t id = 2; id <= 5; ++id) {
    quarn_core::Field extra = schema.fields[0];
    extra.name = "c" + std::to_string(id);
    extra.id = id;
    schema.fields.push_back(extra);
  }
  Fragment f;
  f.id = 0;
  // Id 3 sits in both "first" and "second" and is the only duplicate. The 9 in "orphan" names no
  // schema field but still raises the maximum, so the new id is 10 and not 6.
  f.files = {DataFile{"first", {0, 3}, {}, 2, 0}, DataFile{"second", {3, 4}, {}, 2, 0},
             DataFile{"orphan", {-1, 9}, {}, 2, 0}};
  Manifest m = manifest_of({f});
  m.schema = schema;
  m.local_schema = schema;
  ASSERT_TRUE(fix_schema(m).has_value());
  const auto& files = (*m.fragments)[0].files;
  ASSERT_EQ(files.size(), 2u);  // the file without any schema field is dropped
  // The earlier file still lists 3, which no longer names a schema field, but it survives because
  // field 0 is live.
  EXPECT_EQ(files[0].fields, (std::vector<int32_t>{0, 3}));
  EXPECT_EQ(files[1].fields, (std::vector<int32_t>{10, 4}));  // largest id seen was 9
  EXPECT_EQ(m.schema.fields[3].id, 10);
  // Both schemas must change together, or one of them would still look for the column under id 3.
  EXPECT_EQ(m.local_schema.fields[3].id, 10);

  // Fragments with a single file cannot share an id between files, so the very same list must
  // remain.
  Manifest single = manifest_of(fragments({0, 1}));
  auto before = single.fragments.get();
  ASSERT_TRUE(fix_schema(single).has_value());
  EXPECT_EQ(single.fragments.get(), before);
}

TEST(CheckStorageVersion, LegacyRisesToTheFilesAndOthersMustMatch) {
  // Version "0.1" parses as legacy while the files are 2.0, so the stored version rises instead of
  // being refused.
  Manifest legacy = manifest_of(fragments({0}), "0.1");
  ASSERT_TRUE(check_storage_version(legacy).has_value());
  EXPECT_EQ(legacy.data_storage_format.version, "2.0");

  Fragment newer = fragment(0);
  // A difference in the minor version alone, 2.1 against 2.0, is enough for refusal once the
  // stored version is not legacy.
  newer.files[0].file_minor_version = 1;
  Manifest mismatch = manifest_of({newer}, "2.0");
  auto refused = check_storage_version(mismatch);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Internal);
  EXPECT_NE(
      refused.error().to_string().find(
          "The operation added files with version 2.1.  However, the data storage version is 2.0."),
      std::string::npos);

  // One 2.0 file beside one 0.2 file leaves no single version to infer, so even a legacy manifest
  // is refused rather than raised.
  Fragment old_file = fragment(1);
  old_file.files[0].file_major_version = 0;
  old_file.files[0].file_minor_version = 2;
  Manifest mixed = manifest_of({fragment(0), old_file}, "0.1");
  auto mixed_refused = check_storage_version(mixed);
  ASSERT_FALSE(mixed_refused.has_value());
  EXPECT_NE(
      mixed_refused.error().to_string().find("The dataset contains a mixture of file versions."),
      std::string::npos);
  // The alias must be resolved before the comparison; as plain text, "stable" and "2.0" would
  // differ.
  Manifest stable = manifest_of(fragments({0}), "stable");
  EXPECT_TRUE(check_storage_version(stable).has_value());
}

TEST_F(Migrate, IndexBitmapsAreRecomputedForOldWritersAndOverlappingDeltas) {
  create(fragments({0}));
  Dataset ds = open();
  // Records each call as index name and column, so the test sees which indices were opened and in
  // what order.
  std::vector<std::string> opened;
  IndexFragmentsFn opener = [&](const Dataset&, const std::string& column,
                                const IndexMetadata& index) {
    opened.push_back(index.name + ":" + column);
    return Result<quarn_core::Bitmap32>(quarn_core::Bitmap32::of(std::vector<uint32_t>{0}));
  };
  // The two "delta" entries both cover fragment 4, so both are recomputed. "fine" shares fragments
  // with no entry of its own name and must not reach the opener.
  IndexList current = {index_on("fine", {0}, std::vector<uint32_t>{0}, 1),
                       index_on("delta", {1}, std::vector<uint32_t>{3, 4}, 2),
                       index_on("delta", {1}, std::vector<uint32_t>{4}, 3)};
  ASSERT_TRUE(migrate_indices(ds, current, opener).has_value());
  EXPECT_EQ(opened, (std::vector<std::string>{"delta:b", "delta:b"}));
  // The opener answers {0} whatever it is asked, so finding {0} here in place of {3, 4} shows that
  // its answer was stored.
  EXPECT_EQ(bitmap_ids(current[1]), (std::vector<uint32_t>{0}));

  // A missing bitmap forces recomputation, which then fails on the field lookup before the opener
  // is called.
  IndexList missing_field = {index_on("gone", {42}, std::nullopt)};
  auto refused = migrate_indices(ds, missing_field, opener);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find(
                "referred to field with id 42 which did not exist in dataset"),
            std::string::npos);
  // Field 0 exists, so the lookup succeeds and the missing opener is what causes the error.
  IndexList no_bitmap = {index_on("n", {0}, std::nullopt)};
  EXPECT_EQ(migrate_indices(ds, no_bitmap, nullptr).error().kind(), QuarnErrorKind::NotSupported);
}

TEST(MustRecalculate, WriterVersionsBefore0815) {
  IndexMetadata with = index_on("i", {0}, std::vector<uint32_t>{1});
  auto writer = [](std::string v) { return std::optional(quarn_table::WriterVersion{"quarn", v}); };
  EXPECT_TRUE(must_recalculate_fragment_bitmap(with, writer("0.8.14")));
  // The minor version decides before the patch: 99 is above 15, yet 0.7 is still older than 0.8.
  EXPECT_TRUE(must_recalculate_fragment_bitmap(with, writer("0.7.99")));
  EXPECT_FALSE(must_recalculate_fragment_bitmap(with, writer("0.8.15")));
  // Guards against comparing minor and patch without the major version, where 0.0 would look old.
  EXPECT_FALSE(must_recalculate_fragment_bitmap(with, writer("1.0.0")));
  EXPECT_TRUE(must_recalculate_fragment_bitmap(with, writer("0.8")));  // not three numbers
  EXPECT_TRUE(must_recalculate_fragment_bitmap(with, std::nullopt));
  // A recent writer does not excuse a missing bitmap.
  EXPECT_TRUE(must_recalculate_fragment_bitmap(index_on("i", {0}, std::nullopt), writer("1.0.0")));
}

}  // namespace
}  // namespace quarn
