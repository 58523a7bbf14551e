/*
 * Checks the reading of index file versions, `Index` messages and the JSON metadata record, along
 * with the paths built for a table. The message tests go through `IndexFile`, which writes a
 * layout-0.1 file into a counting in-memory store, so that a test can check how many reads a
 * message costs as well as what it holds. Broken files and refused JSON are built by hand, and
 * their error kinds or texts are compared.
 */
#include "quarn-index/vector/index_files.h"

#include <gtest/gtest.h>

#include "platform/objstore/memory_store.h"
#include "platform/objstore/store_testing.h"
#include "quarn-index/vector/index_files_testing.h"
#include "quarn-io/object_reader.h"
#include "quarn-io/object_store.h"

namespace quarn_index {
namespace {

using objstore::testing::CountingStore;
using objstore::testing::Operation;
using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;

// An error that wraps another one is compared by the wrapped error's text, so that the tests state
// the bare message.
std::string message_of(const QuarnError& error) {
  return error.held_error() ? error.held_error()->display() : error.text();
}

std::string version_block(uint16_t major, uint16_t minor, std::string_view magic = "QVRX") {
  std::string out(4, '\0');
  out[0] = char(major & 0xff);
  out[1] = char(major >> 8);
  out[2] = char(minor & 0xff);
  out[3] = char(minor >> 8);
  return out + std::string(magic);
}

TEST(IndexVersion, LayoutTable) {
  struct Case {
    uint16_t major, minor;
    // No layout here means that `index_layout_of` must refuse the pair, though the version itself
    // still reads without error.
    std::optional<IndexLayout> layout;
  };
  const Case cases[] = {
      {0, 0, IndexLayout::Protobuf}, {0, 1, IndexLayout::Protobuf}, {0, 2, IndexLayout::Legacy},
      {0, 3, IndexLayout::Current},  {0, 4, std::nullopt},          {2, 1, std::nullopt},
      {1, 0, std::nullopt},
  };
  for (const Case& c : cases) {
    // Exactly 8 bytes are a version, whatever the magic says.
    auto version = read_index_version(version_block(c.major, c.minor, "XXXX"));
    ASSERT_TRUE(version.has_value());
    EXPECT_EQ(*version, (IndexVersion{c.major, c.minor}));
    auto layout = index_layout_of(*version);
    if (c.layout) {
      EXPECT_EQ(*layout, *c.layout) << c.major << "." << c.minor;
    } else {
      ASSERT_FALSE(layout.has_value()) << c.major << "." << c.minor;
      EXPECT_EQ(layout.error().kind(), QuarnErrorKind::Index);
      EXPECT_EQ(message_of(layout.error()),
                "unsupported index version (maybe need to upgrade your quarn version)");
    }
  }
  // The version is read from the end of a longer block.
  EXPECT_EQ(*read_index_version("prefix" + version_block(0, 3)), (IndexVersion{0, 3}));

  // Seven bytes are one fewer than a version needs, and the message lists them as decimal numbers.
  auto short_block = read_index_version(std::string_view("\x01\x02\x03\x04\x05\x06\x07", 7));
  ASSERT_FALSE(short_block.has_value());
  EXPECT_EQ(short_block.error().kind(), QuarnErrorKind::IO);
  EXPECT_EQ(message_of(short_block.error()),
            "does not have sufficient data, len: 7, bytes: [1, 2, 3, 4, 5, 6, 7]");
}

// One stored index file with the settings to reach it. The members are initialised in the order of
// declaration, and `settings` copies `store` into itself, so `store` has to stay above it.
struct IndexFile {
  std::shared_ptr<CountingStore> store =
      std::make_shared<CountingStore>(objstore::new_memory_store());
  quarn_io::ObjectStore settings = [&] {
    quarn_io::ObjectStore s;
    s.inner = store;
    s.scheme = "memory";
    s.block_size = 64;
    return s;
  }();
  objstore::Path path = vector_index_file(objstore::Path::from("t"), "u-1");

  // Writes an index whose message grows with `name_bytes` behind `data_bytes` of partition data,
  // then opens it through the counting store. The checks are `EXPECT` ones because gtest's
  // `ASSERT` macros can't be used in a function that returns a value.
  quarn_io::ReaderPtr write(size_t data_bytes, size_t name_bytes) {
    quarn::index::pb::Index index;
    index.set_name(std::string(name_bytes, 'n'));
    index.add_columns("vec");
    index.set_dataset_version(7);
    index.mutable_vector_index()->set_dimension(8);
    EXPECT_TRUE(testing::write_layout01_index(settings, path, std::string(data_bytes, 'd'), index));
    auto reader = quarn_io::open_object_reader(settings, path);
    EXPECT_TRUE(reader.has_value());
    return *reader;
  }
};

TEST(IndexMessage, ReadsWhereTheMessageLies) {
  // The framed message is name + 14 bytes here, and the trailer 16: with a 64-byte block, a
  // name of 10 bytes lies in the last block, one of 40 starts before it, one of 200 is
  // longer than a block.
  struct Case {
    // `gets` is the number of reads expected: one when the last block has the message, two when it
    // has to be fetched, three when it is also longer than a block.
    size_t data, name, gets;
  };
  // The first case has no partition data, so the whole file is shorter than a block and the
  // message starts at position 0.
  for (const Case c : {Case{0, 10, 1}, Case{100, 10, 1}, Case{100, 40, 2}, Case{100, 200, 3}}) {
    IndexFile file;
    auto reader = file.write(c.data, c.name);
    // Clears what writing and opening the file have counted, so that the figure below covers
    // `read_index_message` alone.
    file.store->reset();
    auto index = read_index_message(*reader);
    ASSERT_TRUE(index.has_value()) << index.error().to_string();
    EXPECT_EQ(index->name(), std::string(c.name, 'n'));
    EXPECT_EQ(index->columns(0), "vec");
    EXPECT_EQ(index->dataset_version(), 7u);
    EXPECT_EQ(index->vector_index().dimension(), 8u);
    // Whole-object and ranged reads are added up, since the test is about the number of requests
    // and not their form.
    EXPECT_EQ(file.store->count(Operation::GetRange) + file.store->count(Operation::Get), c.gets)
        << c.data << " " << c.name;
  }
}

TEST(IndexMessage, BrokenFilesAreErrors) {
  IndexFile file;
  // Every call replaces the object at the same path and opens a new reader, so the cases don't see
  // each other's bytes.
  auto put = [&](std::string bytes) {
    EXPECT_TRUE(file.store->put(file.path, objstore::Bytes(std::move(bytes))).has_value());
    return *quarn_io::open_object_reader(file.settings, file.path);
  };
  // The 16 bytes that end a layout-0.1 file: the message position as 8 little-endian bytes, then
  // version 0.1 with its magic.
  auto trailer = [](uint64_t position) {
    std::string out(8, '\0');
    for (int i = 0; i < 8; ++i) out[i] = char(position >> (8 * i));
    return out + version_block(0, 1);
  };
  // The file has 100 + 16 = 116 bytes, so position 1000 lies past its end.
  auto past = read_index_message(*put(std::string(100, 'x') + trailer(1000)));
  ASSERT_FALSE(past.has_value());
  EXPECT_EQ(message_of(past.error()), "file size is too small");

  // A length prefix that runs past the file, inside and before the last block.
  for (size_t data : {size_t(0), size_t(200)}) {
    std::string bytes(data, 'x');
    // The prefix is the little-endian length 65535, while only 3 bytes and the trailer follow it.
    bytes += std::string("\xff\xff\x00\x00", 4) + "abc";
    auto running = read_index_message(*put(bytes + trailer(data)));
    ASSERT_FALSE(running.has_value());
    EXPECT_EQ(running.error().kind(), QuarnErrorKind::IO);
  }
  // Fifteen bytes are enough for a version but one short of the 16-byte trailer, so the position
  // can't be read.
  auto tiny = read_index_message(*put(std::string(15, 'x')));
  ASSERT_FALSE(tiny.has_value());
  EXPECT_NE(message_of(tiny.error()).find("does not have sufficient data, len: 15"),
            std::string::npos);

  // The framing is valid here, a length of 3 followed by 3 bytes, but those bytes are a protobuf
  // tag that never ends, so the failure comes from decoding.
  auto garbage =
      read_index_message(*put(std::string("\x03\x00\x00\x00\xff\xff\xff", 7) + trailer(0)));
  ASSERT_FALSE(garbage.has_value());
  EXPECT_EQ(garbage.error().kind(), QuarnErrorKind::IO);
}

// Writing has one fixed form, while reading takes members in any order, skips unknown ones and
// accepts an array of the two values.
TEST(IndexMetadataJson, WrittenInRecordOrderAndReadInEveryAcceptedShape) {
  EXPECT_EQ(index_metadata_to_json({"IVF_PQ", DistanceType::L2}),
            R"({"type":"IVF_PQ","distance_type":"l2"})");
  EXPECT_EQ(index_metadata_to_json({"IVF_HNSW_SQ", DistanceType::Cosine}),
            R"({"type":"IVF_HNSW_SQ","distance_type":"cosine"})");

  struct Case {
    std::string_view text;
    IndexMetadata expected;
  };
  // The nested `type` inside `extra` must not be taken for the record's own member or counted as a
  // repeat. Distance names are read without regard to case, and "Euclidean" is another name for
  // L2.
  const Case accepted[] = {
      {R"({"type":"IVF_PQ","distance_type":"l2"})", {"IVF_PQ", DistanceType::L2}},
      {R"({"distance_type":"l2","type":"IVF_PQ"})", {"IVF_PQ", DistanceType::L2}},
      {R"({"type":"IVF_PQ","extra":{"a":[1,{"type":2}]},"distance_type":"dot"})",
       {"IVF_PQ", DistanceType::Dot}},
      {R"(["IVF_FLAT","hamming"])", {"IVF_FLAT", DistanceType::Hamming}},
      {R"({"type":"IVF_PQ","distance_type":"L2"})", {"IVF_PQ", DistanceType::L2}},
      {R"({"type":"IVF_PQ","distance_type":"Euclidean"})", {"IVF_PQ", DistanceType::L2}},
      {R"({"type":"IVF_PQ","distance_type":"COSINE"})", {"IVF_PQ", DistanceType::Cosine}},
  };
  for (const Case& c : accepted) {
    auto read = parse_index_metadata(c.text);
    ASSERT_TRUE(read.has_value()) << c.text << ": " << read.error().to_string();
    EXPECT_EQ(*read, c.expected) << c.text;
  }

  struct Refused {
    std::string_view text, message;
  };
  // An array is matched by position: one value leaves `distance_type` missing, and three are
  // refused by their length.
  const Refused refused[] = {
      {R"({"type":"IVF_PQ"})", "missing field `distance_type` of IndexMetadata"},
      {R"({"type":"IVF_PQ","type":"IVF_FLAT","distance_type":"l2"})",
       "duplicate field `type` of IndexMetadata"},
      {R"({"type":3,"distance_type":"l2"})", "invalid type: a number"},
      {R"({"type":["IVF_PQ"],"distance_type":"l2"})", "invalid type: a nested value"},
      {R"(["IVF_PQ"])", "missing field `distance_type` of IndexMetadata"},
      {R"(["IVF_PQ","l2","x"])", "invalid length 3"},
      {R"("IVF_PQ")", "missing field `type` of IndexMetadata"},
      {R"({"type":"IVF_PQ","distance_type":"manhattan"})",
       "Metric type 'manhattan' is not supported"},
      {R"({"type":"IVF_PQ",)", "parse error"},
  };
  for (const Refused& r : refused) {
    auto read = parse_index_metadata(r.text);
    ASSERT_FALSE(read.has_value()) << r.text;
    EXPECT_EQ(read.error().kind(), QuarnErrorKind::Arrow) << r.text;
    // The expected text is only searched for within the error, because the reader's message can
    // have other text around it.
    EXPECT_NE(read.error().to_string().find(r.message), std::string::npos)
        << r.text << ": " << read.error().to_string();
  }
}

// The base path keeps its own folders, and the index folder is added below them.
TEST(IndexFilePaths, UnderTheIndicesFolder) {
  const objstore::Path base = objstore::Path::from("data/t.quarn");
  EXPECT_EQ(vector_index_folder(base, "abc").as_str(), "data/t.quarn/_indices/abc");
  EXPECT_EQ(vector_index_file(base, "abc").as_str(), "data/t.quarn/_indices/abc/index.idx");
  EXPECT_EQ(vector_auxiliary_file(base, "abc").as_str(), "data/t.quarn/_indices/abc/auxiliary.idx");
}

}  // namespace
}  // namespace quarn_index
