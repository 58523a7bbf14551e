/*
 * Checks that a manifest survives the trip to storage and back, and that damaged or inconsistent
 * ones are refused with the right kind of error. The storage tests write through
 * store_manifest_file into a fresh in-memory store, then compare raw bytes, read counts and the
 * result of read_manifest. The record tests skip storage and call the protobuf conversions and
 * flag functions directly. Most cases start from one two-fragment manifest whose fragments differ
 * on purpose-relevant points: deletions, row ids and a gap in the ids. Writing also updates the
 * manifest passed in, so expected bytes are computed after the write.
 */
#include "quarn-table/manifest.h"

#include <gtest/gtest.h>

#include "platform/objstore/store_testing.h"
#include "quarn-file/reader.h"
#include "quarn-io/object_reader.h"
#include "quarn-io/store_ops.h"

namespace quarn_table {
namespace {

using quarn_core::QuarnErrorKind;
namespace pb = ::quarn::table;
using objstore::testing::CountingStore;
using objstore::testing::Operation;

// Ids 0 and 1 are the ones the data files in sample_manifest list, and 1 is the highest field id
// expected later.
quarn_core::Schema two_field_schema() {
  quarn_core::Schema schema;
  quarn_core::Field a;
  a.name = "a";
  a.id = 0;
  a.logical_type.text = "int32";
  quarn_core::Field b;
  b.name = "b";
  b.id = 1;
  b.logical_type.text = "string";
  schema.fields = {a, b};
  return schema;
}

class ManifestTest : public ::testing::Test {
 protected:
  // counting_ and store_.inner point to the same object, so the counts cover what is read through
  // store_.
  void SetUp() override {
    counting_ = std::make_shared<CountingStore>(quarn_io::new_memory_store());
    store_.inner = counting_;
    store_.scheme = "memory";
  }
  // A running total since SetUp, whichever of the two read operations was used. A test must take
  // the difference around the call it measures.
  size_t reads() const {
    return counting_->count(Operation::GetRange) + counting_->count(Operation::Get);
  }
  std::string raw(const quarn_io::Path& path) {
    auto bytes = quarn_io::read_one_all(store_, path);
    EXPECT_TRUE(bytes.has_value());
    return std::string(bytes->view());
  }

  std::shared_ptr<CountingStore> counting_;
  quarn_io::ObjectStore store_;
};

// Fragment 0 has 10 rows, no deletions and no row ids. Fragment 7 has 5 physical rows of which 2
// are deleted, so 3 are live, and it does have row ids. Tests below depend on these differences,
// so changing a number here changes their expected offsets and flags.
Manifest sample_manifest() {
  Fragment f0{0, {DataFile{"a.quarn", {0, 1}, {0, 1}, 2, 0}}, std::nullopt, std::nullopt, 10};
  Fragment f1{7,
              {DataFile{"b.quarn", {0, 1}, {0, 1}, 2, 0}},
              DeletionFile{3, 99, DeletionFileType::RoaringBitmap, 2},
              RowIdMeta{std::string("\x0A\x00", 2)},
              5};
  return new_manifest(two_field_schema(),
                      std::make_shared<std::vector<Fragment>>(std::vector{f0, f1}),
                      data_storage_format_new(QuarnFileVersion::Stable));
}

TEST_F(ManifestTest, WritesPrefixMessageFooterAndReadsBack) {
  Manifest m = sample_manifest();
  m.tag = "t";
  // One and a half seconds in nanoseconds, so that both parts of the protobuf timestamp are
  // non-zero: 1 second and 500,000,000 nanoseconds.
  m.timestamp_nanos = 1'500'000'000;
  m.config = {{"k", "v"}};
  quarn_io::Path path = quarn_io::Path::from("t/_versions/1.manifest");
  auto written = store_manifest_file(store_, m, nullptr, path);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  std::string bytes = raw(path);
  ASSERT_EQ(*written, bytes.size());
  // Serialized after the write, because store_manifest_file may set fields in m that are part of
  // the stored message.
  std::string body = manifest_to_pb(m).SerializeAsString();
  // The file is a 4-byte length, the message and a 16-byte footer; there is no index section
  // because null was passed for the indices.
  EXPECT_EQ(bytes.size(), 4 + body.size() + 16);
  EXPECT_EQ(bytes.substr(4, body.size()), body);
  // The footer starts with the manifest's position, 0 here because its length prefix is the first
  // thing in the file, and ends with the magic. The explicit length 16 keeps the zero bytes, at
  // which a plain C string would stop.
  EXPECT_EQ(bytes.substr(bytes.size() - 16), std::string("\0\0\0\0\0\0\0\0\0\0\x01\0QVRX", 16));
  EXPECT_FALSE(m.index_section.has_value());

  auto back = read_manifest(store_, path);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(*back->fragments, *m.fragments);
  // Offsets count live rows: 0, then 0 + 10 = 10, then 10 + (5 - 2) = 13. The last entry is the
  // total.
  EXPECT_EQ(back->fragment_offsets, (std::vector<uint64_t>{0, 10, 13}));
  EXPECT_EQ(back->data_storage_format, (DataStorageFormat{"quarn", "2.0"}));
  EXPECT_EQ(back->tag, "t");
  EXPECT_EQ(back->timestamp_nanos, 1'500'000'000u);
  EXPECT_EQ(back->writer_version, default_writer_version());
  EXPECT_EQ(back->schema.fields.size(), 2u);
  EXPECT_FALSE(back->transaction_file.has_value());
  EXPECT_FALSE(back->blob_dataset_version.has_value());
  PbManifest pb = manifest_to_pb(m);
  EXPECT_EQ(pb.timestamp().seconds(), 1);
  EXPECT_EQ(pb.timestamp().nanos(), 500'000'000);
  // A zero timestamp is left out of the message rather than written as an empty one.
  m.timestamp_nanos = 0;
  EXPECT_FALSE(manifest_to_pb(m).has_timestamp());
}

TEST_F(ManifestTest, IndexSectionLiesBeforeTheManifest) {
  Manifest m = sample_manifest();
  IndexMetadata index;
  index.uuid[0] = 1;
  index.name = "idx";
  index.fields = {0};
  index.index_details = IndexMetadata::Details{"/quarn.table.BTreeIndexDetails", ""};
  std::vector<IndexMetadata> indices{index};
  quarn_io::Path path = quarn_io::Path::from("t/_versions/2.manifest");
  ASSERT_TRUE(store_manifest_file(store_, m, &indices, path).has_value());
  // The writer stores the section's position in the caller's manifest. It must be 0 here, as the
  // raw bytes below are parsed from the start of the file.
  ASSERT_EQ(m.index_section, 0u);
  auto back = read_manifest(store_, path);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->index_section, 0u);
  std::string bytes = raw(path);
  pb::IndexSection section;
  // Reads just the two low bytes of the little-endian prefix, enough for a section under 65,536
  // bytes. The casts keep a byte of 0x80 or more from turning negative where char is signed.
  uint32_t len = static_cast<uint8_t>(bytes[0]) | (static_cast<uint8_t>(bytes[1]) << 8);
  ASSERT_TRUE(section.ParseFromString(bytes.substr(4, len)));
  ASSERT_EQ(section.indices_size(), 1);
  EXPECT_EQ(section.indices(0).name(), "idx");
  EXPECT_EQ(section.indices(0).uuid().uuid().size(), 16u);
  EXPECT_EQ(section.indices(0).index_details().type_url(), "/quarn.table.BTreeIndexDetails");
}

// The message sizes around the 64 KiB prefetch: 65,516 fits one tail read, one byte more
// needs a second read for the front.
TEST_F(ManifestTest, SizeBoundaryOfTheTailRead) {
  // With the 4-byte prefix and 16-byte footer, 65,516 gives a file of exactly 65,536 bytes, and
  // 65,517 gives 65,537.
  for (size_t message_size : {size_t{65516}, size_t{65517}}) {
    Manifest m = sample_manifest();
    size_t base = manifest_to_pb(m).ByteSizeLong();
    // The 4 bytes subtracted are the tag field's own overhead: one key byte and a three-byte
    // length, which holds for lengths from 16,384 to 2,097,151. The assertion below catches a base
    // message that grows enough to break this.
    m.tag = std::string(message_size - base - 4, 'x');
    ASSERT_EQ(manifest_to_pb(m).ByteSizeLong(), message_size);
    quarn_io::Path path = quarn_io::Path::from("t/_versions/" + std::to_string(message_size));
    ASSERT_TRUE(store_manifest_file(store_, m, nullptr, path).has_value());
    size_t before = reads();
    // The exact file size is passed as the known size, so the count below is for reading the
    // content alone.
    auto back = read_manifest(store_, path, message_size + 20);
    ASSERT_TRUE(back.has_value()) << back.error().to_string();
    EXPECT_EQ(reads() - before, message_size == 65516 ? 1u : 2u);
    // The tag fills nearly the whole message, so comparing it also shows that the two reads were
    // joined without a lost or repeated byte.
    EXPECT_EQ(back->tag, m.tag);
  }
}

TEST_F(ManifestTest, StaleKnownSizeIsRetriedAndBadTailsFail) {
  Manifest m = sample_manifest();
  quarn_io::Path path = quarn_io::Path::from("t/_versions/3.manifest");
  auto written = store_manifest_file(store_, m, nullptr, path);
  ASSERT_TRUE(written.has_value());
  // A known size 3 bytes short makes the presumed footer end before the real one. The read must
  // still succeed.
  auto back = read_manifest(store_, path, *written - 3);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  EXPECT_EQ(back->version, 1u);

  struct Case {
    std::string bytes;
    std::string text;
  };
  std::string good = raw(path);
  std::string shorter_prefix = good;
  // The prefix now claims a length that differs from the one implied by the footer's position and
  // the end of the message.
  shorter_prefix[0] = static_cast<char>(shorter_prefix[0] - 1);
  std::string far_position = good;
  // Ten bytes from the end is byte 6 of the 8-byte little-endian position, so the position becomes
  // at least 0x7F shifted left by 48 bits, far past the end of the file.
  far_position[good.size() - 10] = 0x7F;
  // The cases reach successive checks: 15 bytes cannot hold a footer, 40 bytes can but lack the
  // magic, then position and length disagree with the file. The last has a consistent frame, with
  // length 2 and position 0, but its body FF FF is an unfinished varint and so no protobuf
  // message.
  std::vector<Case> cases = {
      {std::string(15, 'Q'), "Invalid format: file size is smaller than 16 bytes"},
      {std::string(40, 'Q'), "Invalid format: magic number does not match"},
      {far_position, "Invalid format: manifest position"},
      {shorter_prefix, "Invalid format: manifest length does not match. Expected"},
      {std::string("\x02\0\0\0\xFF\xFF", 6) + std::string(8, '\0') +
           std::string("\0\0\x01\0QVRX", 8),
       "failed to decode"},
  };
  for (const Case& c : cases) {
    quarn_io::Path bad = quarn_io::Path::from("t/_versions/bad");
    ASSERT_TRUE(quarn_io::put(store_, bad, c.bytes).has_value());
    auto r = read_manifest(store_, bad);
    ASSERT_FALSE(r.has_value()) << c.text;
    // Damage to the frame or the encoding is an IO error, unlike a message that decodes and then
    // breaks the manifest's rules.
    EXPECT_EQ(r.error().kind(), QuarnErrorKind::IO);
    EXPECT_NE(r.error().to_string().find(c.text), std::string::npos) << r.error().to_string();
  }
}

// A manifest whose bytes decode but whose own rules fail (a flipped flag bit that asks
// row ids of fragments without them) is a damaged file where it is read from storage; the
// conversion alone keeps its own kind.
TEST_F(ManifestTest, AStoredManifestThatBreaksItsRulesIsCorrupt) {
  PbManifest message;
  message.set_reader_feature_flags(kFlagStableRowIds);
  message.add_fragments();
  const std::string body = message.SerializeAsString();
  std::string bytes(4, '\0');
  // Writes the length low byte first; a body of 300 bytes, 0x12C, would give 2C 01 00 00.
  for (int i = 0; i < 4; ++i) bytes[size_t(i)] = char(body.size() >> (8 * i));
  bytes += body + std::string(10, '\0') + std::string("\x01\0QVRX", 6);
  quarn_io::Path path = quarn_io::Path::from("t/_versions/4.manifest");
  ASSERT_TRUE(quarn_io::put(store_, path, bytes).has_value());
  auto r = read_manifest(store_, path);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind(), QuarnErrorKind::CorruptFile);
  EXPECT_EQ(r.error().text(), "t/_versions/4.manifest");
  // The outer error names the file, and the conversion's own message is kept as its cause.
  EXPECT_EQ(r.error().cause()->display(), "All fragments must have row ids");
  EXPECT_EQ(manifest_from_pb(message).error().kind(), QuarnErrorKind::Internal);
}

TEST(ManifestRecords, ConversionRules) {
  // Zeros read as absent and are written back as zeros.
  PbDataFragment f;
  f.set_id(4);
  f.mutable_deletion_file()->set_file_type(pb::DeletionFile::BITMAP);
  auto fragment = fragment_from_pb(f);
  ASSERT_TRUE(fragment.has_value());
  EXPECT_FALSE(fragment->physical_rows.has_value());
  EXPECT_FALSE(fragment->deletion_file->num_deleted_rows.has_value());
  // Comparing serialized bytes shows that absent counts do not add fields to the message on the
  // way back.
  EXPECT_EQ(fragment_to_pb(*fragment).SerializeAsString(), f.SerializeAsString());
  f.mutable_deletion_file()->set_file_type(static_cast<pb::DeletionFile::DeletionFileType>(5));
  auto unknown = fragment_from_pb(f);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(unknown.error().kind(), QuarnErrorKind::NotSupported);
  EXPECT_NE(unknown.error().to_string().find("Unknown deletion file type"), std::string::npos);

  // The result has one more entry than there are fragments, so even an empty list yields the
  // leading 0.
  EXPECT_EQ(compute_fragment_offsets({}), (std::vector<uint64_t>{0}));

  // Without a data format and without data files: flag 4 picks 2.0.
  PbManifest empty;
  auto legacy = manifest_from_pb(empty);
  ASSERT_TRUE(legacy.has_value());
  EXPECT_EQ(legacy->data_storage_format.version, "0.1");
  empty.set_writer_feature_flags(kFlagUseV2FormatDeprecated);
  EXPECT_EQ(manifest_from_pb(empty)->data_storage_format.version, "2.0");

  PbManifest mixed;
  // The minor version stays unset and reads as 0, so this file is 2.0 while the one in the second
  // fragment is 2.1. The check therefore spans fragments, not just the files of one.
  auto* a = mixed.add_fragments()->add_files();
  a->set_file_major_version(2);
  auto* b = mixed.add_fragments()->add_files();
  b->set_file_major_version(2);
  b->set_file_minor_version(1);
  auto r = manifest_from_pb(mixed);
  ASSERT_FALSE(r.has_value());
  EXPECT_NE(r.error().to_string().find(
                "All data files must have the same version.  Detected both 2.0 and 2.1"),
            std::string::npos);

  PbManifest row_ids;
  row_ids.set_reader_feature_flags(kFlagStableRowIds);
  row_ids.add_fragments();
  auto missing = manifest_from_pb(row_ids);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), QuarnErrorKind::Internal);

  EXPECT_FALSE(uuid_from_pb("short").has_value());
  EXPECT_TRUE(uuid_from_pb(std::string(16, 'u')).has_value());
}

TEST(ManifestRecords, FlagsAndMaxFragmentId) {
  Manifest m = sample_manifest();
  // The highest id in use is 7, but a larger recorded maximum is kept. The update can raise the
  // value and must not lower it, as the next case with 1 raised to 7 shows.
  m.max_fragment_id = 20;
  ASSERT_TRUE(update_max_fragment_id(m).has_value());
  EXPECT_EQ(m.max_fragment_id, 20u);
  m.max_fragment_id = 1;
  ASSERT_TRUE(update_max_fragment_id(m).has_value());
  EXPECT_EQ(m.max_fragment_id, 7u);
  auto too_big = m;
  // The id 4,294,967,296 is one more than an unsigned 32-bit integer can hold.
  too_big.fragments = std::make_shared<std::vector<Fragment>>(
      std::vector{Fragment{uint64_t{1} << 32, {}, {}, {}, {}}});
  EXPECT_FALSE(update_max_fragment_id(too_big).has_value());

  // Fragment 0 has no row ids while fragment 7 has.
  auto refused = set_manifest_feature_flags(m, false);
  ASSERT_FALSE(refused.has_value());
  // After the refusal the reader flags hold the deletion-file bit, which fragment 7 calls for, but
  // not the row-id bit.
  EXPECT_EQ(m.reader_feature_flags, kFlagDeletionFiles);
  Manifest plain = sample_manifest();
  // Edits a copy and installs it under a new pointer, so a holder of the old vector would not see
  // the change.
  auto frags = *plain.fragments;
  frags[0].row_id_meta = RowIdMeta{std::string()};
  plain.fragments = std::make_shared<std::vector<Fragment>>(frags);
  plain.config = {{"a", "b"}};
  ASSERT_TRUE(set_manifest_feature_flags(plain, false).has_value());
  EXPECT_EQ(plain.reader_feature_flags, kFlagDeletionFiles | kFlagStableRowIds);
  // The non-empty config adds a flag for writers alone; readers need only the other two.
  EXPECT_EQ(plain.writer_feature_flags, kFlagDeletionFiles | kFlagStableRowIds | kFlagTableConfig);
  EXPECT_EQ(manifest_max_field_id(plain), 1);

  plain.writer_feature_flags = 16;
  auto unwritable = check_writer_feature_flags(plain);
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_NE(unwritable.error().to_string().find(
                "This dataset cannot be written by this version of Quarn. Please upgrade Quarn to "
                "write to this dataset.\n Flags: 16"),
            std::string::npos);
  // The reader check looks at the reader flags, so a writer flag that blocks writing does not
  // block reading.
  EXPECT_TRUE(check_reader_feature_flags(plain).has_value());
}

}  // namespace
}  // namespace quarn_table

namespace quarn_table {
namespace {

TEST_F(ManifestTest, DictionaryValuesAreStoredBeforeTheMessagesAndReadBack) {
  // A top-level dictionary field and one inside a struct.
  using columnar::DataType;
  const DataType dict = DataType::dictionary(DataType::int8(), DataType::utf8());
  auto arrow = columnar::Schema::make(
      {columnar::Field::make("id", DataType::int32()), columnar::Field::make("d", dict),
       columnar::Field::make("s", DataType::struct_({columnar::Field::make("e", dict)}))});
  quarn_core::Schema schema = quarn_core::schema_from_arrow(*arrow).value();
  auto values = columnar::StringArray::from({"red", "green", "blue"});
  auto inner_values = columnar::StringArray::from({"x", "yy"});
  // Position and length start at 0, and the writer fills them in once it has stored the values.
  schema.fields[1].dictionary = quarn_core::Dictionary{0, 0, values};
  schema.fields[2].children[0].dictionary = quarn_core::Dictionary{0, 0, inner_values};

  Manifest m = new_manifest(schema, nullptr, data_storage_format_new(QuarnFileVersion::Stable));
  quarn_io::Path path = quarn_io::Path::from("t/_versions/1.manifest");
  auto written = store_manifest_file(store_, m, nullptr, path);
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  // The writer set the positions in the caller's schema: both pages lie before the message.
  const auto& d = *m.schema.fields[1].dictionary;
  const auto& e = *m.schema.fields[2].children[0].dictionary;
  // The length counts values, not bytes: three colours here and two strings in the nested field.
  EXPECT_EQ(d.length, 3u);
  EXPECT_EQ(e.length, 2u);
  // Values are stored in schema order, parents' earlier siblings first, so d comes before e inside
  // s.
  EXPECT_LT(d.offset, e.offset);

  auto back = read_manifest(store_, path);
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  ASSERT_TRUE(back->schema.fields[1].dictionary.has_value());
  EXPECT_EQ(back->schema.fields[1].dictionary->offset, d.offset);
  EXPECT_EQ(back->schema.fields[1].dictionary->length, 3u);
  EXPECT_EQ(back->schema.fields[2].children[0].dictionary->offset, e.offset);
  // read_manifest restores just the position and length; the values stay null until
  // populate_schema_dictionary loads them.
  EXPECT_FALSE(back->schema.fields[1].dictionary->values);

  // Loading them through the file gives the values that were written.
  auto reader = quarn_io::open_object_reader(store_, path);
  ASSERT_TRUE(reader.has_value());
  // Must follow read_manifest, because it uses the positions found there, and the reader must be
  // open on the same file since they are offsets into it.
  ASSERT_TRUE(quarn_file::populate_schema_dictionary(back->schema, *reader).has_value());
  EXPECT_TRUE(*back->schema.fields[1].dictionary->values == *values);
  EXPECT_TRUE(*back->schema.fields[2].children[0].dictionary->values == *inner_values);

  // A dictionary field without values cannot be written, and nothing is stored.
  quarn_core::Schema missing = quarn_core::schema_from_arrow(*arrow).value();
  // The dictionary is present but its values pointer is null, which is the state the writer has to
  // refuse.
  missing.fields[1].dictionary = quarn_core::Dictionary{};
  Manifest bad = new_manifest(missing, nullptr, data_storage_format_new(QuarnFileVersion::Stable));
  quarn_io::Path bad_path = quarn_io::Path::from("t/_versions/2.manifest");
  auto refused = store_manifest_file(store_, bad, nullptr, bad_path);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find(
                "Quarn field d is dictionary type, but misses the dictionary value array"),
            std::string::npos)
      << refused.error().to_string();
}

}  // namespace
}  // namespace quarn_table
