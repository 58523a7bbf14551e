/*
 * Exercises row counting and deletion writing against an in-memory store wrapped in an operation
 * counter. Counting tests write real data files in both layouts, reset the counter and then check
 * how much I/O a count caused. Most deletion tests use fragments with a recorded row count, so
 * their data files need not exist and the only files involved are deletion files. The fixture
 * builds a new store, cache and manifest for each test, so counts and directory listings start
 * from nothing.
 */
#include "quarn-table/fragment_ops.h"

#include <gtest/gtest.h>

#include <numeric>

#include "platform/objstore/store_testing.h"
#include "quarn-file/v2/writer.h"
#include "quarn-file/writer.h"
#include "quarn-io/store_ops.h"

namespace quarn_table {
namespace {

using objstore::testing::CountingStore;
using objstore::testing::Operation;
using quarn_core::QuarnErrorKind;

constexpr uint64_t kFileRows = 1000;

// Half-open range: iota(3000, 6000) yields 3000 to 5999. `end` must not be below `start`, because
// the unsigned difference would wrap to a huge size.
std::vector<uint32_t> iota(uint32_t start, uint32_t end) {
  std::vector<uint32_t> values(end - start);
  std::iota(values.begin(), values.end(), start);
  return values;
}

// A single int32 column, which the data files built below refer to by field id 0.
quarn_core::Schema int_schema() {
  auto arrow = columnar::Schema::make({columnar::Field::make("a", columnar::DataType::int32())});
  return *quarn_core::schema_from_arrow(*arrow);
}

columnar::RecordBatchRef int_batch(uint64_t rows) {
  std::vector<int32_t> values(rows);
  std::iota(values.begin(), values.end(), 0);
  auto arrow = quarn_core::schema_to_arrow(int_schema());
  return *columnar::RecordBatch::make(arrow, {columnar::Int32Array::from(std::move(values))});
}

// Holds the dataset handed to the functions under test, plus a direct handle to its counting store
// so that tests can assert on I/O.
class FragmentOpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The counter sits beneath the `ObjectStore`, so requests made through the dataset's store are
    // recorded here.
    counting_ = std::make_shared<CountingStore>(quarn_io::new_memory_store());
    auto store = std::make_shared<quarn_io::ObjectStore>();
    store->inner = counting_;
    store->scheme = "memory";
    dataset_.store = store;
    dataset_.base_path = quarn_io::Path::from("t");
    // A real cache is needed: without one, a repeated count would read the file again and the
    // zero-read expectation would fail.
    dataset_.metadata_cache.cache =
        quarn_core::new_sized_cache<quarn_core::MetadataCacheKey>(64 << 20);
    set_manifest(/*writer_version=*/true);
  }
  // Swaps in a new manifest and leaves the store and cache as they are, so a test can change the
  // writer version halfway through. Version 12 is what new deletion files are expected to carry as
  // their `read_version`.
  void set_manifest(bool writer_version) {
    Manifest manifest;
    manifest.schema = int_schema();
    manifest.version = 12;
    if (writer_version) manifest.writer_version = default_writer_version();
    dataset_.manifest = std::make_shared<const Manifest>(std::move(manifest));
  }
  // A fragment of one current-layout data file of `kFileRows` rows.
  Fragment current_fragment() {
    const std::vector<columnar::RecordBatchRef> batches{int_batch(kFileRows)};
    // Written to data/cur.quarn under the base path, the same location the row count builds from
    // the `DataFile` path. `physical_rows` stays unset in the returned fragment.
    auto rows = quarn_file::v2::write_file_from_batches(
        *dataset_.store, dataset_.base_path.child("data").child("cur.quarn"), int_schema(), batches,
        {});
    EXPECT_TRUE(rows.has_value()) << rows.error();
    return Fragment{1, {DataFile{"cur.quarn", {0}, {0}, 2, 0}}, {}, {}, {}};
  }
  // Stores the same batch through the older writer, so both layouts must report the same count.
  // The file is finished before the fragment naming it is returned.
  Fragment legacy_fragment() {
    auto writer = quarn_file::FileWriter::create(
        *dataset_.store, dataset_.base_path.child("data").child("old.quarn"), int_schema());
    EXPECT_TRUE(writer.has_value());
    const std::vector<columnar::RecordBatchRef> batches{int_batch(kFileRows)};
    EXPECT_TRUE((*writer)->write(batches));
    EXPECT_TRUE((*writer)->finish());
    return Fragment{2, {DataFile{"old.quarn", {0}, {0}, 0, 2}}, {}, {}, {}};
  }
  // A fragment whose row count is recorded (the manifest has a writer version).
  Fragment recorded_fragment(uint64_t rows) {
    // x.quarn is never written, so a test using this fragment also depends on the recorded count
    // being used instead of the file.
    return Fragment{5, {DataFile{"x.quarn", {0}, {0}, 2, 0}}, {}, {}, rows};
  }
  // Adds up the three read operations and leaves out writes and listings.
  size_t reads() const {
    return counting_->count(Operation::Get) + counting_->count(Operation::GetRange) +
           counting_->count(Operation::GetRanges);
  }
  // Listing must succeed even before any deletion file exists, since the refusal test expects an
  // empty result rather than an error.
  std::vector<std::string> deletion_files() {
    auto objects = quarn_io::read_dir_all(*dataset_.store, dataset_.base_path.child(kDeletionsDir));
    EXPECT_TRUE(objects.has_value());
    std::vector<std::string> names;
    for (const auto& object : *objects) names.emplace_back(object.location.filename());
    return names;
  }
  // Taking a vector lets tests pass brace lists such as {3, 4}, and it outlives the span made from
  // it for the call.
  Result<std::optional<Fragment>> extend(const Fragment& fragment, std::vector<uint32_t> offsets) {
    return extend_fragment_deletions(dataset_, fragment, offsets);
  }

  std::shared_ptr<CountingStore> counting_;
  FragmentDataset dataset_;
};

TEST_F(FragmentOpsTest, RecordedCountIsUsedOnlyWithAWriterVersion) {
  Fragment fragment = current_fragment();
  // Deliberately different from the 1000 rows in the file, so the result shows which source was
  // used.
  fragment.physical_rows = 7;
  // Drops the operations spent writing the file, so the zero below measures the count alone.
  counting_->reset();
  auto rows = count_fragment_physical_rows(dataset_, fragment);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(*rows, 7u);
  EXPECT_EQ(counting_->total(), 0u);

  // The fragment still records 7; only the manifest changes, and the count must now come from the
  // file.
  set_manifest(/*writer_version=*/false);
  rows = count_fragment_physical_rows(dataset_, fragment);
  ASSERT_TRUE(rows.has_value()) << rows.error();
  EXPECT_EQ(*rows, kFileRows);
  EXPECT_GT(reads(), 0u);
}

TEST_F(FragmentOpsTest, FilesOfBothLayoutsAreCountedOnceThroughTheCache) {
  // Both fragments are built before the first pass, so both writes are over by the time the
  // counter is first reset.
  for (Fragment fragment : {current_fragment(), legacy_fragment()}) {
    counting_->reset();
    auto rows = count_fragment_physical_rows(dataset_, fragment);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(*rows, kFileRows);
    EXPECT_GT(reads(), 0u);
    // Starts a second measurement for the same file: the metadata is now cached, so the count must
    // be right without a single read.
    counting_->reset();
    rows = count_fragment_physical_rows(dataset_, fragment);
    ASSERT_TRUE(rows.has_value()) << rows.error();
    EXPECT_EQ(*rows, kFileRows);
    EXPECT_EQ(reads(), 0u) << fragment.files[0].path;
  }
}

TEST_F(FragmentOpsTest, CountErrorsComeBeforeAnyIo) {
  Fragment empty{4, {}, {}, {}, {}};
  auto rows = count_fragment_physical_rows(dataset_, empty);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), QuarnErrorKind::IO);
  EXPECT_NE(rows.error().to_string().find("Fragment 4 does not contain any data"),
            std::string::npos);

  // Field ids 7 and 8 are not in the schema. The file does not exist either, so opening it would
  // give a different error.
  Fragment foreign{4, {DataFile{"f.quarn", {7, 8}, {0, 1}, 2, 0}}, {}, {}, {}};
  rows = count_fragment_physical_rows(dataset_, foreign);
  ASSERT_FALSE(rows.has_value());
  EXPECT_EQ(rows.error().kind(), QuarnErrorKind::Internal);
  EXPECT_EQ(rows.error().text(),
            "The data file f.quarn did not have any fields contained in the dataset schema");
  // Covers both failing calls. No reset is needed because this test writes no files.
  EXPECT_EQ(counting_->total(), 0u);
}

TEST_F(FragmentOpsTest, TheFormFollowsTheNumberOfDeletedRows) {
  struct Case {
    uint32_t deleted;
    DeletionFileType type;
  };
  // The two cases sit on either side of the switch: 4999 deleted rows are stored as an array, 5000
  // as a bitmap. Both stay below the 10000 rows, so neither drops the fragment.
  for (Case c :
       {Case{4999, DeletionFileType::ArrowArray}, Case{5000, DeletionFileType::RoaringBitmap}}) {
    auto updated = extend(recorded_fragment(10000), iota(0, c.deleted));
    ASSERT_TRUE(updated.has_value()) << updated.error();
    ASSERT_TRUE(updated->has_value());
    const DeletionFile& file = *(*updated)->deletion_file;
    EXPECT_EQ(file.file_type, c.type) << c.deleted;
    EXPECT_EQ(file.num_deleted_rows, c.deleted);
    EXPECT_EQ(file.read_version, 12u);
    // Only the deletion file may differ in the updated copy; the recorded row count has to
    // survive.
    EXPECT_EQ((*updated)->physical_rows, 10000u);
  }
}

TEST_F(FragmentOpsTest, GrowingASetPastTheLimitRewritesItAsABitmap) {
  auto first = extend(recorded_fragment(10000), iota(0, 4000));
  ASSERT_TRUE(first.has_value() && first->has_value());
  ASSERT_EQ((*first)->deletion_file->file_type, DeletionFileType::ArrowArray);
  const std::string first_name(
      deletion_file_path(dataset_.base_path, 5, *(*first)->deletion_file).filename());

  // Starts from the fragment returned by the first call, so the stored 4000 offsets are read back
  // and merged. The ranges overlap in 3000 to 3999, leaving 6000 distinct offsets, enough for a
  // bitmap.
  auto second = extend(**first, iota(3000, 6000));
  ASSERT_TRUE(second.has_value()) << second.error();
  ASSERT_TRUE(second->has_value());
  EXPECT_EQ((*second)->deletion_file->file_type, DeletionFileType::RoaringBitmap);
  EXPECT_EQ((*second)->deletion_file->num_deleted_rows, 6000u);
  auto read = read_deletion_file(dataset_.base_path, **second, *dataset_.store);
  ASSERT_TRUE(read.has_value() && read->has_value());
  EXPECT_EQ((*read)->sorted_offsets(), iota(0, 6000));
  // The earlier version's file is still there for the versions that name it.
  auto names = deletion_files();
  EXPECT_EQ(names.size(), 2u);
  EXPECT_NE(std::find(names.begin(), names.end(), first_name), names.end());
  // Reading through the first fragment must still give 4000 offsets, which shows the rewrite did
  // not alter the older file.
  auto old = read_deletion_file(dataset_.base_path, **first, *dataset_.store);
  ASSERT_TRUE(old.has_value() && old->has_value());
  EXPECT_EQ((*old)->len(), 4000u);
}

TEST_F(FragmentOpsTest, DeletingTheLastRowsDropsTheFragment) {
  auto partly = extend(recorded_fragment(10), {0, 1, 2, 5, 6, 7, 8, 9});
  ASSERT_TRUE(partly.has_value() && partly->has_value());
  ASSERT_EQ(deletion_files().size(), 1u);
  // Offsets 3 and 4 fill the gap left by the first eight, so all 10 rows are deleted and the
  // result is none. The file count stays at one because nothing is written.
  auto gone = extend(**partly, {3, 4});
  ASSERT_TRUE(gone.has_value()) << gone.error();
  EXPECT_FALSE(gone->has_value());
  EXPECT_EQ(deletion_files().size(), 1u);

  // No deletions at all and nothing new: the fragment keeps no deletion file.
  auto unchanged = extend(recorded_fragment(10), {});
  ASSERT_TRUE(unchanged.has_value() && unchanged->has_value());
  EXPECT_FALSE((*unchanged)->deletion_file.has_value());
}

TEST_F(FragmentOpsTest, DeletionsPastTheFragmentAreRefused) {
  struct Case {
    std::vector<uint32_t> offsets;
    std::string text;
  };
  // Offsets 1 to 10: as many as there are rows, so comparing lengths alone would wrongly take this
  // as full coverage.
  std::vector<uint32_t> shifted = iota(1, 11);
  for (const Case& c :
       {Case{shifted,
             "Deletion vector includes rows that aren't in the fragment. Num physical rows 10; "
             "Deletion vector length: 10; Examples: [10]"},
        // Fewer offsets than rows, one of them past the end.
        Case{{2, 12},
             "Deletion vector includes rows that aren't in the fragment. Num physical rows 10; "
             "Deletion vector length: 2; Examples: [12]"}}) {
    auto updated = extend(recorded_fragment(10), c.offsets);
    ASSERT_FALSE(updated.has_value());
    EXPECT_EQ(updated.error().kind(), QuarnErrorKind::Internal);
    EXPECT_EQ(updated.error().text(), c.text);
  }
  // The refusal has to come before the write, so neither case may leave a file.
  EXPECT_TRUE(deletion_files().empty());
}

// Checks coverage for both forms of the vector, one grown from offsets and one built from a
// bitmap.
TEST_F(FragmentOpsTest, CoverageNeedsEveryOffsetBelowTheCount) {
  DeletionVector set;
  set.extend(iota(0, 5));
  DeletionVector bitmap(quarn_core::Bitmap32::from_range(0, 6000));
  EXPECT_TRUE(deletion_vector_covers(set, 5));
  EXPECT_FALSE(deletion_vector_covers(set, 6));
  EXPECT_TRUE(deletion_vector_covers(bitmap, 6000));
  // Holds 6000 offsets, 1 to 6000, so the length matches but the largest lies one past the last
  // row.
  EXPECT_FALSE(
      deletion_vector_covers(DeletionVector(quarn_core::Bitmap32::from_range(1, 6001)), 6000));
  // Nothing deleted out of nothing counts as covered.
  EXPECT_TRUE(deletion_vector_covers(DeletionVector(), 0));
}

}  // namespace
}  // namespace quarn_table
