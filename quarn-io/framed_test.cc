/*
 * Checks framing, trailers, record conversions and the metadata cache by writing real objects and
 * reading them back. Most tests work on an in-memory store with 64-byte blocks that counts its
 * requests, so that small messages can be placed on either side of a block boundary and the number
 * of range reads compared. The round trip of records goes through a local folder instead. Writers
 * are shut down before their object is read, and the counters are reset after the reader is
 * opened, so that they cover the read alone. Two record types, one with a conversion that can fail
 * on writing, exercise both forms of to_message.
 */
#include "quarn-io/framed.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "platform/objstore/memory_store.h"
#include "platform/objstore/store_testing.h"
#include "quarn-io/object_reader.h"
#include "quarn-io/object_store.h"
#include "quarn-io/object_writer.h"
#include "quarn-io/store_ops.h"
#include "quarn/table/uuid.pb.h"

namespace quarn_io {
namespace {

using objstore::testing::CountingStore;
using objstore::testing::Operation;

// One object in its own counting store. The initializer of settings copies the store pointer, so
// store has to stay declared before it; both then refer to the same store, and a test can count
// requests or look at the stored bytes directly.
struct Object {
  std::shared_ptr<CountingStore> store =
      std::make_shared<CountingStore>(objstore::new_memory_store());
  ObjectStore settings = [&] {
    ObjectStore s;
    s.inner = store;
    s.scheme = "memory";
    s.block_size = 64;
    return s;
  }();
  Path path = Path::from("o");

  std::unique_ptr<ObjectWriter> writer() {
    return ObjectWriter::create_with(settings, path, UploadSettings{});
  }
  ReaderPtr reader() { return *open_object_reader(settings, path); }
};

// The encoded size is n + 2 only while n is below 128: the field tag and the length then take one
// byte each.
quarn::table::UUID message_of(size_t n) {
  quarn::table::UUID m;
  m.set_uuid(std::string(n, 'u'));
  return m;
}

// The body of a UUID message with n bytes is n + 2 bytes; framed, n + 6.
TEST(Framed, OneReadWhenTheMessageFitsTheBlockTwoOtherwise) {
  // Framed, 58 gives 64 bytes, exactly one block, and 59 gives 65, one byte more than the first
  // read brings.
  for (size_t n : {size_t(58), size_t(59)}) {
    Object o;
    auto w = o.writer();
    auto position = write_framed_message(*w, message_of(n));
    ASSERT_EQ(*position, 0u);
    // Bytes after the message make the object longer than a block, so the first read is limited by
    // the block size and not by the object's end. They also show that the body stops at its
    // length.
    ASSERT_TRUE(write_all(*w, std::string(100, 'z')).has_value());
    ASSERT_TRUE(w->shutdown().has_value());
    auto reader = o.reader();
    o.store->reset();
    auto read = read_framed_message<quarn::table::UUID>(*reader, 0);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->uuid(), std::string(n, 'u'));
    EXPECT_EQ(o.store->count(Operation::Get), n == 58 ? 1u : 2u) << n;
  }
}

TEST(Framed, EmptyMessageAndPositionAtTheEnd) {
  Object o;
  auto w = o.writer();
  ASSERT_EQ(*write_framed_message(*w, quarn::table::UUID()), 0u);
  ASSERT_TRUE(w->shutdown().has_value());
  // An empty message encodes to no bytes at all, so the object is just a prefix of zero.
  EXPECT_EQ(o.store->get(o.path)->bytes.to_string(), std::string(4, '\0'));
  auto reader = o.reader();
  EXPECT_TRUE(read_framed_message<quarn::table::UUID>(*reader, 0)->uuid().empty());
  // Position 4 equals the size and passes the first check, but no prefix is left to read there.
  // Position 5 is refused by that check itself, hence the message looked for below.
  EXPECT_FALSE(read_framed_message<quarn::table::UUID>(*reader, 4).has_value());
  auto past = read_framed_message<quarn::table::UUID>(*reader, 5);
  ASSERT_FALSE(past.has_value());
  EXPECT_NE(past.error().to_string().find("file size is too small"), std::string::npos);
}

TEST(Framed, LengthsRunningPastTheObjectAreErrors) {
  Object o;
  // The explicit length keeps the zero bytes of the literal. The prefix says 255, so 259 bytes are
  // needed and the object holds 7.
  std::string bytes = std::string("\xff\x00\x00\x00", 4) + "abc";
  (void)o.store->put(o.path, Bytes(bytes));
  auto reader = o.reader();
  auto read = read_framed_message<quarn::table::UUID>(*reader, 0);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), quarn_core::QuarnErrorKind::IO);
  EXPECT_FALSE(framed_body(std::string_view(bytes)).has_value());
  EXPECT_FALSE(framed_body("ab").has_value());
}

TEST(Framed, TrailerAndTailPattern) {
  struct Case {
    size_t padding_after;  // bytes between the message and the trailer
    size_t expected_ranges;
  };
  // The framed message takes 16 bytes (4 + 12) from position 300. Without padding the object has
  // 332 bytes and its 64-byte tail starts at 268, so the message lies inside it. With 200 bytes of
  // padding the tail starts at 468, and a second read at 300 is needed.
  for (Case c : {Case{0, 1}, Case{200, 2}}) {
    Object o;
    auto w = o.writer();
    ASSERT_TRUE(write_all(*w, std::string(300, 'p')).has_value());
    auto position = write_framed_message(*w, message_of(10));
    ASSERT_TRUE(write_all(*w, std::string(c.padding_after, 'q')).has_value());
    ASSERT_TRUE(write_file_trailer(*w, *position, 0, 2).has_value());
    ASSERT_TRUE(w->shutdown().has_value());
    std::string stored = o.store->get(o.path)->bytes.to_string();
    EXPECT_EQ(stored.substr(stored.size() - 4), "QVRX");
    // Major 0 and minor 2, each as two little-endian bytes.
    EXPECT_EQ(stored.substr(stored.size() - 8, 4), std::string("\x00\x00\x02\x00", 4));
    auto reader = o.reader();
    o.store->reset();
    auto read = read_tail_message<quarn::table::UUID>(*reader);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->uuid(), std::string(10, 'u'));
    EXPECT_EQ(o.store->count(Operation::Get), c.expected_ranges);
  }
}

TEST(Framed, TrailerPositionAtOrPastTheSizeIsAnError) {
  // The object is a bare trailer of 16 bytes, so 16 is the first position that must be refused.
  for (uint64_t position : {uint64_t(16), uint64_t(1000)}) {
    Object o;
    auto w = o.writer();
    ASSERT_TRUE(write_file_trailer(*w, position, 0, 1).has_value());
    ASSERT_TRUE(w->shutdown().has_value());
    auto reader = o.reader();
    auto read = read_tail_message<quarn::table::UUID>(*reader);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().to_string().find("file size is too small"), std::string::npos);
  }
}

TEST(Framed, MetadataOffset) {
  // Fifteen bytes, one short of a trailer, with a newline, a quote, a backslash and a control byte
  // to take escape_bytes through its different forms.
  auto short_buffer = read_metadata_offset(std::string("ab\n\"\\\x01", 6) + std::string(9, 'x'));
  ASSERT_FALSE(short_buffer.has_value());
  EXPECT_NE(short_buffer.error().to_string().find(
                "does not have sufficient data, len: 15, bytes: b\"ab\\n\\\"\\\\\\x01xxxxxxxxx\""),
            std::string::npos)
      << short_buffer.error().to_string();
  // 0x07 + 0x01 * 256 = 263; the version and magic that follow must not leak into the number.
  std::string trailer("\x07\x01\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00QVRX", 16);
  EXPECT_EQ(*read_metadata_offset(trailer), 263u);
}

// A record kept as a `quarn.table.UUID`; its conversion refuses identifiers that are not
// 16 bytes long.
struct TableId {
  using Message = quarn::table::UUID;
  std::string id;

  static Result<TableId> from_message(const Message& message) {
    if (message.uuid().size() != 16) {
      return std::unexpected(quarn_core::invalid_input_error_owned(
          "an identifier has 16 bytes, not " + std::to_string(message.uuid().size())));
    }
    return TableId{message.uuid()};
  }
  Message to_message() const {
    Message message;
    message.set_uuid(id);
    return message;
  }
  // Counts the struct and the string's capacity, for metadata_cache_insert, which accepts only
  // DeepSized records.
  uint64_t deep_size() const { return sizeof(TableId) + id.capacity(); }
  bool operator==(const TableId&) const = default;
};

// The same record with a conversion into its message that can fail.
struct CheckedId : TableId {
  using Message = quarn::table::UUID;
  // The inherited from_message returns a Result<TableId>, which FramedRecord would not accept for
  // this type, so the checked base is wrapped here.
  static Result<CheckedId> from_message(const Message& message) {
    QUARN_ASSIGN_OR_RETURN(TableId id, TableId::from_message(message));
    return CheckedId{std::move(id)};
  }
  // Hides the base's version. Returning a Result makes framed_detail::message_of hand it on as it
  // is, error included.
  Result<Message> to_message() const {
    if (id.size() != 16) {
      return std::unexpected(quarn_core::invalid_input_error_owned("not written: " + id));
    }
    return TableId::to_message();
  }
};

TEST(FramedRecord, RoundTripThroughALocalStore) {
  // The process id keeps test processes running at the same time out of each other's folder.
  auto folder =
      std::filesystem::temp_directory_path() / ("quarn-io-framed-" + std::to_string(::getpid()));
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  ObjectStoreRegistry registry;
  auto resolved = store_from_uri(registry, folder.string());
  ASSERT_TRUE(resolved.has_value()) << resolved.error().to_string();
  const ObjectStore& store = *resolved->store;
  Path path = resolved->path.child("meta.bin");

  TableId first{"0123456789abcdef"};
  // The inner braces initialize the TableId base.
  CheckedId second{{"fedcba9876543210"}};
  auto writer = *create_object_writer(store, path);
  ASSERT_TRUE(write_all(*writer, std::string(5000, 'd')).has_value());
  auto p1 = write_framed_record(*writer, first);
  ASSERT_TRUE(p1.has_value()) << p1.error().to_string();
  EXPECT_EQ(*p1, 5000u);
  auto p2 = write_framed_record(*writer, second);
  ASSERT_TRUE(p2.has_value()) << p2.error().to_string();
  // Only the second record is reachable from the trailer; the first is read through p1. Each takes
  // 22 bytes framed (4 + 2 + 16), so the second starts at 5022.
  ASSERT_TRUE(write_file_trailer(*writer, *p2, 0, 2).has_value());
  ASSERT_TRUE(writer->shutdown().has_value());
  EXPECT_TRUE(std::filesystem::exists(folder / "meta.bin"));

  auto reader = *open_object_reader(store, path);
  auto read = read_framed_record<TableId>(*reader, *p1);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, first);

  // The tail pattern: the trailer's message lies in the last block and is decoded there.
  auto tail = *read_tail_block(*reader);
  uint64_t position = *read_metadata_offset(tail.view());
  // The trailer holds a position in the object, while the tail is indexed from its own start, so
  // the difference is needed to find the message.
  uint64_t tail_start = *reader->size() - tail.size();
  auto decoded = decode_framed_record<CheckedId>(tail.view().substr(position - tail_start));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
  EXPECT_EQ(decoded->id, second.id);
  // A buffer cut inside the message is an error, not a read past it.
  auto cut = decode_framed_record<TableId>(tail.view().substr(position - tail_start, 10));
  // The prefix says 18 bytes, so 22 are needed and the cut buffer holds 10.
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(cut.error().kind(), quarn_core::QuarnErrorKind::IO);
  std::filesystem::remove_all(folder);
}

TEST(FramedRecord, ConversionErrorsAreReturnedUnchanged) {
  Object o;
  auto w = o.writer();
  // The conversion runs before write_framed_message is called, which is why the writer's position
  // is still 0 below.
  auto refused = write_framed_record(*w, CheckedId{{"short"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);
  EXPECT_NE(refused.error().to_string().find("not written: short"), std::string::npos);
  EXPECT_EQ(*w->tell(), 0u);  // nothing of the refused record was written

  // Written as a plain message, past the record's own check: the wire data is valid, and only
  // from_message refuses its 3 bytes. The kind is therefore InvalidInput and not IO.
  ASSERT_EQ(*write_framed_message(*w, message_of(3)), 0u);
  ASSERT_TRUE(w->shutdown().has_value());
  auto reader = o.reader();
  auto read = read_framed_record<TableId>(*reader, 0);
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);
  EXPECT_NE(read.error().to_string().find("an identifier has 16 bytes, not 3"), std::string::npos)
      << read.error().to_string();
  auto bytes = *reader->get_all();
  auto decoded = decode_framed_record<TableId>(bytes.view());
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);
}

TEST(FramedRecord, MetadataCacheInsertAndLookup) {
  using quarn_core::MetadataCacheKey;
  auto record = std::make_shared<const TableId>(TableId{"0123456789abcdef"});
  Path path = Path::from("data/f1.bin");
  struct Case {
    std::optional<std::string> base_path;
    std::string key_path;
  };
  // No base path and an empty one must lead to the same key.
  for (const Case& c : {Case{std::nullopt, "data/f1.bin"},
                        Case{"tables/t1", "tables/t1/data/f1.bin"}, Case{"", "data/f1.bin"}}) {
    quarn_core::FileMetadataCache cache{quarn_core::new_sized_cache<MetadataCacheKey>(8),
                                        c.base_path};
    metadata_cache_insert(cache, path, record);
    auto found = cache.cache->get(MetadataCacheKey{c.key_path, typeid(TableId)});
    ASSERT_TRUE(found.has_value()) << c.key_path;
    // Compares the pointers, not the contents: the cache has to hand back the very record it was
    // given.
    EXPECT_EQ(found->get<TableId>(), record);
    // Another record type under the same path is another entry.
    EXPECT_FALSE(cache.cache->get(MetadataCacheKey{c.key_path, typeid(CheckedId)}).has_value());
    EXPECT_GT(cache.size_bytes(), 0u);

    // Not const, unlike the first record, yet it lands under the same key because the insert
    // strips const from the type. It must therefore replace the earlier entry.
    auto newer = std::make_shared<TableId>(TableId{"fedcba9876543210"});
    metadata_cache_insert(cache, path, newer);
    EXPECT_EQ(cache.cache->get(MetadataCacheKey{c.key_path, typeid(TableId)})->get<TableId>(),
              newer);
  }
  // A session without a file-metadata cache only drops the record.
  metadata_cache_insert(quarn_core::FileMetadataCache{}, path, record);
  // The caches of the loop are gone by now, so a count above 1 would mean that the last insert had
  // kept its copy of the pointer.
  EXPECT_EQ(record.use_count(), 1);
}

}  // namespace
}  // namespace quarn_io
