/*
 * Tests writing and reading a fragment's deletion file against an in-memory store: file names, the
 * Arrow and roaring forms, refusal of malformed bytes, and what a clash or a failed write leaves
 * in the store. The fixture stacks a counting store over a fault-injecting one over memory, so a
 * test can count requests or make one fail. Tests of valid data mostly go through
 * write_deletion_file and read the result back, while tests of malformed data put handmade bytes
 * at the expected path and then call read_deletion_file.
 */
#include "quarn-table/deletion.h"

#include <gtest/gtest.h>

#include <numeric>

#include "platform/base/random.h"
#include "platform/columnar/ipc/ipc.h"
#include "platform/objstore/store_testing.h"
#include "quarn-io/store_ops.h"

namespace quarn_table {
namespace {

using objstore::testing::CountingStore;
using objstore::testing::FaultInjectingStore;
using objstore::testing::Operation;
using quarn_core::Bitmap32;
using quarn_core::QuarnErrorKind;

// Half-open range: iota(10, 15) gives 10, 11, 12, 13, 14. The caller keeps end at or above start,
// because the unsigned difference would otherwise wrap to a huge size.
std::vector<uint32_t> iota(uint32_t start, uint32_t end) {
  std::vector<uint32_t> values(end - start);
  std::iota(values.begin(), values.end(), start);
  return values;
}

// Builds through extend on a default vector, so the vector itself settles on its in-memory form,
// which the round-trip test then observes through the file type.
DeletionVector vector_of(std::span<const uint32_t> offsets) {
  DeletionVector vector;
  vector.extend(offsets);
  return vector;
}

// Serializes the batches as given, including none or several, which lets tests build files that
// break the one-batch rule. The copy takes its length from the view, so zero bytes inside the file
// survive.
std::string arrow_file(columnar::SchemaRef schema, std::vector<columnar::RecordBatchRef> batches) {
  auto bytes = columnar::ipc::write_file(schema, batches);
  EXPECT_TRUE(bytes.has_value());
  return std::string(bytes->as_string_view());
}

columnar::RecordBatchRef row_id_batch(columnar::SchemaRef schema, columnar::ArrayRef column) {
  auto batch = columnar::RecordBatch::make(std::move(schema), {std::move(column)});
  EXPECT_TRUE(batch.has_value());
  return *batch;
}

class DeletionFileTest : public ::testing::Test {
 protected:
  // Requests pass through counting_ first, then faults_, then memory. The fixture keeps typed
  // pointers to the two wrappers so that tests can reach them behind store_.inner.
  void SetUp() override {
    faults_ = std::make_shared<FaultInjectingStore>(quarn_io::new_memory_store());
    counting_ = std::make_shared<CountingStore>(faults_);
    store_.inner = counting_;
    store_.scheme = "memory";
  }
  // The id 3 has to match the fragment id used when writing, since the file's path is formed from
  // it.
  Fragment fragment_with(DeletionFile file) const {
    Fragment fragment;
    fragment.id = 3;
    fragment.deletion_file = file;
    return fragment;
  }
  // Stores `bytes` as fragment 3's deletion file of `type` and reads it back.
  Result<std::optional<DeletionVector>> read_stored(DeletionFileType type, std::string bytes) {
    // Read version 7 and id 42 give the name 3-7-42 that the corruption test expects. The row
    // count of 1 is a fixed filler: the run container test stores five offsets under it and still
    // expects a successful read.
    Fragment fragment = fragment_with(DeletionFile{7, 42, type, 1});
    EXPECT_TRUE(
        quarn_io::put(store_, deletion_file_path(base_, 3, *fragment.deletion_file), bytes));
    return read_deletion_file(base_, fragment, store_);
  }
  // Returns bare file names, without the directory, so that results compare directly with
  // Path::filename().
  std::vector<std::string> listed() {
    auto objects = quarn_io::read_dir_all(store_, base_.child(kDeletionsDir));
    EXPECT_TRUE(objects.has_value());
    std::vector<std::string> names;
    for (const auto& object : *objects) names.emplace_back(object.location.filename());
    return names;
  }

  quarn_io::Path base_ = quarn_io::Path::from("tables/t");
  std::shared_ptr<FaultInjectingStore> faults_;
  std::shared_ptr<CountingStore> counting_;
  quarn_io::ObjectStore store_;
};

// The name joins fragment id, read version and file id in that order, and the file type picks the
// extension. Changing this would make files already stored impossible to find.
TEST_F(DeletionFileTest, NamesCarryFragmentReadVersionAndId) {
  EXPECT_EQ(deletion_file_path(base_, 3, DeletionFile{7, 42, DeletionFileType::RoaringBitmap, 1})
                .as_str(),
            "tables/t/_deletions/3-7-42.bin");
  EXPECT_EQ(
      deletion_file_path(base_, 3, DeletionFile{7, 42, DeletionFileType::ArrowArray, 1}).as_str(),
      "tables/t/_deletions/3-7-42.arrow");
}

// Writes one small and one large vector, checks which form each gets, and compares the offsets
// after reading. Both sides are sorted first because a vector may hold its offsets in another
// order, as the unsorted 9, 0, 4, 123456 shows.
TEST_F(DeletionFileTest, BothFormsRoundTrip) {
  struct Case {
    std::vector<uint32_t> offsets;
    DeletionFileType type;
  };
  // 6000 consecutive offsets plus one far away make 6001, enough for the bitmap form. The value
  // 4,000,000,000 is above 2,147,483,647, so passing it through a signed 32-bit integer would
  // show, and it lands in a different roaring container from the rest (high half 61035, low half
  // 10240).
  std::vector<uint32_t> large = iota(0, 6000);
  large.push_back(4'000'000'000u);
  for (const Case& c : {Case{{9, 0, 4, 123456}, DeletionFileType::ArrowArray},
                        Case{large, DeletionFileType::RoaringBitmap}}) {
    DeletionVector vector = vector_of(c.offsets);
    auto file = write_deletion_file(base_, 3, 7, vector, store_);
    ASSERT_TRUE(file.has_value()) << file.error();
    ASSERT_TRUE(file->has_value());
    EXPECT_EQ((*file)->file_type, c.type);
    EXPECT_EQ((*file)->read_version, 7u);
    EXPECT_EQ((*file)->num_deleted_rows, c.offsets.size());

    Fragment fragment = fragment_with(**file);
    auto read = read_deletion_file(base_, fragment, store_);
    ASSERT_TRUE(read.has_value()) << read.error();
    ASSERT_TRUE(read->has_value());
    // The form survives the round trip: an Arrow file comes back as a set, a roaring file as a
    // bitmap.
    EXPECT_EQ((*read)->is_set(), c.type == DeletionFileType::ArrowArray);
    EXPECT_EQ((*read)->sorted_offsets(), vector.sorted_offsets());
  }
}

// Looks at the raw bytes instead of reading them back through the same code, since a matching
// mistake in writer and reader would pass a round trip. Other readers of the format depend on
// these bytes.
TEST_F(DeletionFileTest, StoredBytesHaveTheDocumentedForms) {
  std::vector<uint32_t> offsets{5, 1, 3};
  auto file = write_deletion_file(base_, 3, 7, vector_of(offsets), store_);
  ASSERT_TRUE(file.has_value() && file->has_value());
  auto bytes = quarn_io::read_one_all(store_, deletion_file_path(base_, 3, **file));
  ASSERT_TRUE(bytes.has_value());
  EXPECT_TRUE(bytes->view().starts_with("ARROW1"));
  EXPECT_TRUE(bytes->view().ends_with("ARROW1"));
  auto reader = columnar::ipc::FileReader::open(columnar::Buffer::copy_of(
      reinterpret_cast<const uint8_t*>(bytes->data()), int64_t(bytes->size())));
  ASSERT_TRUE(reader.has_value());
  EXPECT_EQ(*(*reader)->schema(), *deletion_file_arrow_schema());
  EXPECT_EQ((*reader)->num_batches(), 1);

  // The offsets 0 to 4999 form one unbroken run, the case where a run container would be tempting.
  // The expected first bytes are 0x303A in little-endian order, the cookie 12346, which marks a
  // bitmap without run containers; with them it would be 12347.
  std::vector<uint32_t> many = iota(0, 5000);
  file = write_deletion_file(base_, 3, 7, vector_of(many), store_);
  ASSERT_TRUE(file.has_value() && file->has_value());
  bytes = quarn_io::read_one_all(store_, deletion_file_path(base_, 3, **file));
  ASSERT_TRUE(bytes.has_value());
  // Portable roaring without run containers.
  EXPECT_EQ(bytes->view().substr(0, 4), std::string_view("\x3A\x30\x00\x00", 4));
}

// Covers a fragment that has no deletion file, a default vector, and a vector explicitly in set
// form but empty. Each yields success with an empty optional rather than an error.
TEST_F(DeletionFileTest, NothingIsReadOrWrittenWithoutDeletions) {
  Fragment fragment;
  fragment.id = 3;
  auto read = read_deletion_file(base_, fragment, store_);
  ASSERT_TRUE(read.has_value());
  EXPECT_FALSE(read->has_value());

  auto none = write_deletion_file(base_, 3, 7, DeletionVector(), store_);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  auto empty_set = write_deletion_file(base_, 3, 7, DeletionVector(DeletionVector::Set{}), store_);
  ASSERT_TRUE(empty_set.has_value());
  EXPECT_FALSE(empty_set->has_value());
  // The total covers reads and writes alike, so even a probing request to the store would fail
  // this.
  EXPECT_EQ(counting_->total(), 0u);
}

// Each case stores one malformed file and expects a particular error kind and message. Keeping the
// kinds apart matters: bytes that are not an IPC file at all give Arrow, while a readable file
// that breaks the deletion file rules gives CorruptFile.
TEST_F(DeletionFileTest, CorruptFilesAreRefusedWithTheirReasons) {
  auto schema = deletion_file_arrow_schema();
  // Same field name and type as the real schema, differing just in the nullable flag, which shows
  // that the schema comparison includes nullability.
  auto nullable = columnar::Schema::make(
      {columnar::Field::make("row_id", columnar::DataType::uint32(), /*nullable=*/true)});
  auto ids = columnar::UInt32Array::from({1u, 2u});
  std::vector<std::optional<uint32_t>> with_null{1u, std::nullopt};
  auto null_ids = columnar::UInt32Array::from(std::span<const std::optional<uint32_t>>(with_null));
  const std::string expected_schema = schema->to_string();

  struct Case {
    std::string name;
    DeletionFileType type;
    std::string bytes;
    QuarnErrorKind kind;
    std::string text;  // contained in the display text
  };
  // In the last case the container count after the cookie is 0x00FFFFFF, or 16,777,215, while
  // 32-bit offsets have just 65,536 possible high halves. The reader must refuse the count itself,
  // as no container data follows. Lengths are passed explicitly for the binary strings because
  // they may contain zero bytes.
  std::vector<Case> cases{
      {"two batches", DeletionFileType::ArrowArray,
       arrow_file(schema, {row_id_batch(schema, ids), row_id_batch(schema, ids)}),
       QuarnErrorKind::CorruptFile, "Expected exactly one batch in deletion file, got 2"},
      {"no batch", DeletionFileType::ArrowArray, arrow_file(schema, {}),
       QuarnErrorKind::CorruptFile, "Expected exactly one batch in deletion file, got 0"},
      {"nullable field", DeletionFileType::ArrowArray,
       arrow_file(nullable, {row_id_batch(nullable, ids)}), QuarnErrorKind::CorruptFile,
       fmt::format("Expected schema {} in deletion file, got {}", expected_schema,
                   nullable->to_string())},
      {"null value", DeletionFileType::ArrowArray,
       arrow_file(nullable, {row_id_batch(nullable, null_ids)}), QuarnErrorKind::CorruptFile,
       "Expected schema"},
      {"not an IPC file", DeletionFileType::ArrowArray, "not arrow", QuarnErrorKind::Arrow, ""},
      {"unknown cookie", DeletionFileType::RoaringBitmap, std::string("\x01\x02\x03\x04", 4),
       QuarnErrorKind::CorruptFile, "unknown cookie value"},
      {"too many containers", DeletionFileType::RoaringBitmap,
       std::string("\x3A\x30\x00\x00\xFF\xFF\xFF\x00", 8), QuarnErrorKind::CorruptFile,
       "size is greater than supported"},
  };
  for (const Case& c : cases) {
    auto read = read_stored(c.type, c.bytes);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error().kind(), c.kind) << c.name << ": " << read.error();
    EXPECT_NE(read.error().to_string().find(c.text), std::string::npos)
        << c.name << ": " << read.error();
    // For CorruptFile, text() carries the path of the offending object, so the extension has to
    // follow the case's form.
    if (c.kind == QuarnErrorKind::CorruptFile) {
      EXPECT_EQ(read.error().text(),
                "tables/t/_deletions/3-7-42." + std::string(c.type == DeletionFileType::ArrowArray
                                                                ? kDeletionArrowExtension
                                                                : kDeletionBitmapExtension))
          << c.name;
    }
  }
}

TEST_F(DeletionFileTest, NullValuesAreRefused) {
  // A non-nullable field whose column still carries a null.
  auto schema = deletion_file_arrow_schema();
  std::vector<std::optional<uint32_t>> with_null{1u, std::nullopt, 3u};
  auto column = columnar::UInt32Array::from(std::span<const std::optional<uint32_t>>(with_null));
  // make_unchecked lets the batch pair a non-nullable field with a column holding a null in its
  // second of three rows.
  auto batch = columnar::RecordBatch::make_unchecked(schema, {column}, 3);
  auto bytes = columnar::ipc::write_file(schema, {&batch, 1});
  if (!bytes) GTEST_SKIP() << "the IPC writer refuses nulls in a non-nullable field";
  auto read = read_stored(DeletionFileType::ArrowArray, std::string(bytes->as_string_view()));
  ASSERT_FALSE(read.has_value());
  // The IPC reader already refuses the batch, before the values are looked at.
  EXPECT_EQ(read.error().kind(), QuarnErrorKind::CorruptFile) << read.error();
}

// The writer is expected to produce no run containers, but files from elsewhere may have them. The
// explicit length is 4 + 1 + 4 + 2 + 4 = 15 bytes; without it the string would end at the first
// zero byte, after two bytes.
TEST_F(DeletionFileTest, BitmapWithRunContainersIsRead) {
  // Cookie 12347 with one run container: key 0, the run 10..14.
  std::string bytes(
      "\x3B\x30\x00\x00"   // cookie, container count - 1 = 0
      "\x01"               // container 0 is a run container
      "\x00\x00\x04\x00"   // key 0, cardinality - 1 = 4
      "\x01\x00"           // one run
      "\x0A\x00\x04\x00",  // start 10, length - 1 = 4
      15);
  auto read = read_stored(DeletionFileType::RoaringBitmap, bytes);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ((*read)->sorted_offsets(), iota(10, 15));
}

// Forces an id clash: the object that the writer's first random id would name already exists. The
// write must then succeed under another id and leave the existing content alone.
TEST_F(DeletionFileTest, WritesNeverReplaceAnExistingObject) {
  base::set_random_seed(99);
  const uint64_t first_id = base::random_u64();
  // Seeding again with 99 replays the sequence, so the writer's first draw equals first_id.
  base::set_random_seed(99);
  DeletionFile taken{7, first_id, DeletionFileType::ArrowArray, 2};
  const quarn_io::Path taken_path = deletion_file_path(base_, 3, taken);
  ASSERT_TRUE(quarn_io::put(store_, taken_path, "committed"));

  auto file = write_deletion_file(base_, 3, 7, vector_of(std::vector<uint32_t>{1, 2}), store_);
  // Restored before the assertions, because a failing ASSERT returns at once and would leave the
  // fixed seed to later tests.
  base::set_random_seed(std::nullopt);
  ASSERT_TRUE(file.has_value()) << file.error();
  EXPECT_NE((*file)->id, first_id);
  EXPECT_EQ(quarn_io::read_one_all(store_, taken_path)->view(), "committed");
  auto read = read_deletion_file(base_, fragment_with(**file), store_);
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ((*read)->sorted_offsets(), (std::vector<uint32_t>{1, 2}));
}

// A good file is written first, so the final listing proves two things: the failed write added
// nothing, and it did not remove its neighbour.
TEST_F(DeletionFileTest, FailedWriteLeavesNothingBehind) {
  std::vector<uint32_t> offsets{1, 2};
  auto kept = write_deletion_file(base_, 3, 7, vector_of(offsets), store_);
  ASSERT_TRUE(kept.has_value() && kept->has_value());
  // Armed after the first write, so the fault hits the put of the second one.
  faults_->fail_next(Operation::Put, 1, objstore::testing::connection_reset_error());
  auto failed = write_deletion_file(base_, 3, 8, vector_of(offsets), store_);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), QuarnErrorKind::IO);
  EXPECT_EQ(listed(),
            std::vector<std::string>{std::string(deletion_file_path(base_, 3, **kept).filename())});
}

}  // namespace
}  // namespace quarn_table
