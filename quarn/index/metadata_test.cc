/*
 * Tests the index section read, the conversion of stored records, and the mapping between details
 * messages and scalar kinds. The read tests use a store that counts requests or one held in
 * memory, which lets them check both the cost of a read and the way broken bytes fail. The decoder
 * tests pass protobuf messages and type URLs in directly. Error cases check the error's kind and,
 * where a text is given, a piece of the message.
 */
#include "quarn/index/metadata.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/base/uuid.h"
#include "quarn-core/roaring_bitmap.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/table/index_details.pb.h"

namespace quarn {
namespace {

namespace pb = ::quarn::table;
using objstore::testing::Operation;
using quarn_core::QuarnErrorKind;
using ::testing::HasSubstr;

// The stored form of a set of fragment ids. The string gets its full size first, because the
// bitmap is then written straight into its buffer.
std::string bitmap_bytes(std::vector<uint32_t> ids) {
  quarn_core::Bitmap32 bitmap = quarn_core::Bitmap32::of(ids);
  std::string bytes(bitmap.serialized_size(), '\0');
  bitmap.serialize_into(reinterpret_cast<uint8_t*>(bytes.data()));
  return bytes;
}

// A record with a fresh uuid on each call, so that records sharing a name can still be told apart.
IndexMetadata named_index(std::string name) {
  IndexMetadata index;
  index.uuid = base::Uuid::new_v4().bytes();
  index.name = std::move(name);
  index.fields = {0};
  index.dataset_version = 1;
  index.fragment_bitmap = bitmap_bytes({0, 7});
  index.index_details = index_details_for(ScalarIndexKind::BTree);
  return index;
}

TEST(IndexSectionRead, NoSectionReadsNothingALongOneTakesTwoRequests) {
  testing::FragmentFixture fixture;
  Dataset empty = fixture.committed({});
  // The requests of the commit must not count, only those of the read that follows.
  fixture.counting().reset();
  auto none = read_index_metadata_future(*fixture.store(), empty.manifest_file, *empty.manifest);
  ASSERT_TRUE(none.has_value()) << none.error();
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(fixture.counting().total(), 0u);

  // Far more than one 4096-byte block of names.
  std::vector<IndexMetadata> indices;
  // 60 names of 100 bytes make 6000 bytes, so the section cannot fit in its first block. The
  // letters repeat after 26 records: the last one (59 % 26 = 7) is named in "h" like records 7 and
  // 33, and it is the uuid check below that pins it.
  for (int i = 0; i < 60; ++i) indices.push_back(named_index(std::string(100, 'a' + i % 26)));
  testing::FragmentFixture long_fixture;
  Dataset dataset = long_fixture.committed({}, indices);
  long_fixture.counting().reset();
  auto read =
      read_index_metadata_future(*long_fixture.store(), dataset.manifest_file, *dataset.manifest);
  ASSERT_TRUE(read.has_value()) << read.error();
  // Ranged and whole-object reads are added up, so a switch from one to the other cannot hide an
  // extra request.
  EXPECT_EQ(long_fixture.counting().count(Operation::GetRange) +
                long_fixture.counting().count(Operation::Get),
            2u);
  ASSERT_EQ(read->size(), indices.size());
  EXPECT_EQ(read->back().name, indices.back().name);
  EXPECT_EQ(read->back().uuid, indices.back().uuid);
  EXPECT_EQ(read->back().fragment_bitmap, indices.back().fragment_bitmap);
  EXPECT_EQ(read->back().index_details->type_url, "/quarn.table.BTreeIndexDetails");
}

// Bytes at the section position that cannot be a whole framed section.
TEST(IndexSectionRead, BrokenFramesAreIoErrors) {
  struct Case {
    std::string bytes;
    uint64_t position;
    std::string text;
  };
  // The file of ten bytes ends before position 11, while position 8 is inside it but leaves just
  // bytes 8 and 9. The last case is a complete frame: its length of 2 matches the two bytes that
  // follow, but 0a 05 opens a field of five bytes with none left, so the failure comes from the
  // message and not from the frame.
  const Case cases[] = {
      {"0123456789", 11, "file size is too small"},
      {"0123456789", 8, "truncated"},           // two bytes where four are needed
      {"\xe8\x03\x00\x00xyz", 0, "truncated"},  // a length of 1000 over three bytes
      {std::string("\x02\x00\x00\x00\x0a\x05", 6), 0, "failed to decode"},
  };
  for (const Case& c : cases) {
    auto store = std::make_shared<quarn_io::ObjectStore>();
    store->inner = quarn_io::new_memory_store();
    store->scheme = "memory";
    const quarn_io::Path path = quarn_io::Path::from("m.manifest");
    ASSERT_TRUE(store->inner->put(path, objstore::Bytes(c.bytes)));
    quarn_table::Manifest manifest;
    manifest.index_section = c.position;
    auto read = read_index_metadata_future(*store, path, manifest);
    ASSERT_FALSE(read.has_value()) << c.text;
    EXPECT_EQ(read.error().kind(), QuarnErrorKind::IO) << c.text;
    EXPECT_THAT(read.error().to_string(), HasSubstr(c.text));
  }
}

// A stored record with fixed field id, name and version, which the conversion test looks for
// again. The uuid and the bitmap are left to the caller, as the failing cases vary these.
pb::IndexMetadata record(std::string uuid, std::string bitmap) {
  pb::IndexMetadata message;
  message.mutable_uuid()->set_uuid(std::move(uuid));
  message.add_fields(3);
  message.set_name("id_idx");
  message.set_dataset_version(9);
  message.set_fragment_bitmap(std::move(bitmap));
  return message;
}

TEST(DecodeIndexMetadata, RecordsConvertOrTheFirstFailureIsReturned) {
  // A UUID is sixteen bytes; the failing case below has fifteen.
  const std::string uuid(16, '\x01');
  google::protobuf::RepeatedPtrField<pb::IndexMetadata> good;
  *good.Add() = record(uuid, "");
  *good.Add() = record(uuid, bitmap_bytes({4}));
  good.Mutable(1)->mutable_index_details()->set_type_url("/quarn.table.BitmapIndexDetails");
  auto decoded = decode_index_metadata(good);
  ASSERT_TRUE(decoded.has_value()) << decoded.error();
  ASSERT_EQ(decoded->size(), 2u);
  EXPECT_FALSE((*decoded)[0].fragment_bitmap.has_value());  // empty: absent, not empty
  EXPECT_FALSE((*decoded)[0].index_details.has_value());
  EXPECT_EQ((*decoded)[0].fields, std::vector<int32_t>{3});
  EXPECT_EQ((*decoded)[0].dataset_version, 9u);
  EXPECT_EQ((*decoded)[1].fragment_bitmap, bitmap_bytes({4}));
  EXPECT_EQ((*decoded)[1].index_details->type_url, "/quarn.table.BitmapIndexDetails");

  // Starts from a valid record and removes one part, so the missing uuid is the one thing that can
  // fail.
  pb::IndexMetadata no_uuid = record(uuid, "");
  no_uuid.clear_uuid();
  struct Case {
    pb::IndexMetadata bad;
    std::string text;
  };
  const Case cases[] = {
      {record(std::string(15, '\x01'), ""), "Protobuf UUID is malformed"},
      {no_uuid, "uuid field does not exist in Index metadata"},
      {record(uuid, "\x3a\x30\x00"), ""},  // a bitmap header cut short
  };
  // A good record precedes the bad one in each list, which shows that the whole conversion fails
  // instead of returning the records converted so far.
  for (const Case& c : cases) {
    google::protobuf::RepeatedPtrField<pb::IndexMetadata> messages;
    *messages.Add() = record(uuid, "");
    *messages.Add() = c.bad;
    auto failed = decode_index_metadata(messages);
    ASSERT_FALSE(failed.has_value()) << c.text;
    EXPECT_EQ(failed.error().kind(), QuarnErrorKind::IO);
    EXPECT_THAT(failed.error().to_string(), HasSubstr(c.text));
  }
}

TEST(DecodeIndexDetails, TypeUrlsByNameAndPackage) {
  struct Case {
    std::string url;
    std::optional<ScalarIndexKind> kind;  // none: nothing
    bool error = false;
  };
  // Three outcomes are told apart. A known suffix under the right package gives a kind; a known
  // suffix with a wrong or absent full name is an error; a URL with no known suffix is a success
  // without a kind. One changed letter moves a URL between groups: "XBTreeIndexDetails" still ends
  // in a known name and fails, while "BTreeIndexDetailz" does not and is merely unknown.
  const Case cases[] = {
      {"/quarn.table.BTreeIndexDetails", ScalarIndexKind::BTree},
      {"type.example.com/x/quarn.table.BitmapIndexDetails", ScalarIndexKind::Bitmap},
      {"/quarn.table.LabelListIndexDetails", ScalarIndexKind::LabelList},
      {"/quarn.table.NGramIndexDetails", ScalarIndexKind::NGram},
      {"/quarn.table.InvertedIndexDetails", ScalarIndexKind::Inverted},
      {"/other.pkg.BitmapIndexDetails", std::nullopt, true},
      {"quarn.table.BitmapIndexDetails", std::nullopt, true},  // no "/": no name
      {"/.quarn.table.BTreeIndexDetails", std::nullopt, true},
      {"/quarn.table.XBTreeIndexDetails", std::nullopt, true},
      {"/quarn.table.VectorIndexDetails", std::nullopt},
      {"/quarn.table.BTreeIndexDetailz", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    auto kind = decode_index_details({c.url, ""});
    if (c.error) {
      ASSERT_FALSE(kind.has_value()) << c.url;
      EXPECT_EQ(kind.error().kind(), QuarnErrorKind::IO);
      EXPECT_THAT(kind.error().to_string(), HasSubstr("unexpected type URL")) << c.url;
      EXPECT_THAT(kind.error().to_string(), HasSubstr("type_url")) << c.url;
      continue;
    }
    ASSERT_TRUE(kind.has_value()) << c.url << ": " << kind.error();
    EXPECT_EQ(*kind, c.kind) << c.url;
  }
}

TEST(DecodeIndexDetails, ValuesAreFieldLessMessages) {
  // Unknown fields are skipped; bytes that are no message are refused.
  auto skipped = decode_index_details({"/quarn.table.NGramIndexDetails", "\x08\x01"});
  // The bytes 08 01 are field 1 holding the varint 1, which a message without fields passes over.
  // The bytes 0a 05 below announce five bytes for field 1 and then end, so the parse fails.
  ASSERT_TRUE(skipped.has_value()) << skipped.error();
  EXPECT_EQ(*skipped, ScalarIndexKind::NGram);
  auto malformed = decode_index_details({"/quarn.table.NGramIndexDetails", "\x0a\x05"});
  ASSERT_FALSE(malformed.has_value());
  EXPECT_EQ(malformed.error().kind(), QuarnErrorKind::IO);

  // What a build records reads back as its kind, and the URLs name the stored messages.
  const std::pair<ScalarIndexKind, std::string> kinds[] = {
      {ScalarIndexKind::BTree, pb::BTreeIndexDetails().GetTypeName()},
      {ScalarIndexKind::Bitmap, pb::BitmapIndexDetails().GetTypeName()},
      {ScalarIndexKind::LabelList, pb::LabelListIndexDetails().GetTypeName()},
      {ScalarIndexKind::NGram, pb::NGramIndexDetails().GetTypeName()},
      {ScalarIndexKind::Inverted, pb::InvertedIndexDetails().GetTypeName()},
  };
  // Ties the URL constants to the names of the generated messages: renaming a message or its
  // package in the schema breaks this loop before stored URLs stop matching.
  for (const auto& [kind, name] : kinds) {
    IndexMetadata::Details details = index_details_for(kind);
    EXPECT_EQ(details.type_url, "/" + name);
    EXPECT_EQ(details.value, "");
    EXPECT_EQ(*decode_index_details(details), kind) << name;
  }
  EXPECT_EQ(kVectorIndexDetailsUrl, "/" + pb::VectorIndexDetails().GetTypeName());
  // Pins the first and last numbers, because the kind is kept by value in caches and renumbering
  // would change the meaning of the bytes there.
  EXPECT_EQ(uint8_t(ScalarIndexKind::BTree), 0);
  EXPECT_EQ(uint8_t(ScalarIndexKind::Inverted), 4);
}

}  // namespace
}  // namespace quarn
