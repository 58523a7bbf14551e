#include "quarn-io/framed.h"

#include <gtest/gtest.h>

#include "platform/objstore/memory_store.h"
#include "platform/objstore/store_testing.h"
#include "quarn-io/object_reader.h"
#include "quarn-io/object_writer.h"
#include "quarn/table/uuid.pb.h"

namespace quarn_io {
namespace {

using objstore::testing::CountingStore;
using objstore::testing::Operation;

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

quarn::table::UUID message_of(size_t n) {
  quarn::table::UUID m;
  m.set_uuid(std::string(n, 'u'));
  return m;
}

// The body of a UUID message with n bytes is n + 2 bytes; framed, n + 6.
TEST(Framed, OneReadWhenTheMessageFitsTheBlockTwoOtherwise) {
  for (size_t n : {size_t(58), size_t(59)}) {
    Object o;
    auto w = o.writer();
    auto position = write_framed_message(*w, message_of(n));
    ASSERT_EQ(*position, 0u);
    ASSERT_TRUE(write_all(*w, std::string(100, 'z')).has_value());
    ASSERT_TRUE(w->shutdown().has_value());
    auto reader = o.reader();
    o.store->reset();
    auto read = read_framed_message<quarn::table::UUID>(*reader, 0);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->uuid(), std::string(n, 'u'));
    EXPECT_EQ(o.store->count(Operation::GetRange), n == 58 ? 1u : 2u) << n;
  }
}

TEST(Framed, EmptyMessageAndPositionAtTheEnd) {
  Object o;
  auto w = o.writer();
  ASSERT_EQ(*write_framed_message(*w, quarn::table::UUID()), 0u);
  ASSERT_TRUE(w->shutdown().has_value());
  EXPECT_EQ(o.store->get(o.path)->bytes.to_string(), std::string(4, '\0'));
  auto reader = o.reader();
  EXPECT_TRUE(read_framed_message<quarn::table::UUID>(*reader, 0)->uuid().empty());
  EXPECT_FALSE(read_framed_message<quarn::table::UUID>(*reader, 4).has_value());
  auto past = read_framed_message<quarn::table::UUID>(*reader, 5);
  ASSERT_FALSE(past.has_value());
  EXPECT_NE(past.error().to_string().find("file size is too small"), std::string::npos);
}

TEST(Framed, LengthsRunningPastTheObjectAreErrors) {
  Object o;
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
    EXPECT_EQ(stored.substr(stored.size() - 8, 4), std::string("\x00\x00\x02\x00", 4));
    auto reader = o.reader();
    o.store->reset();
    auto read = read_tail_message<quarn::table::UUID>(*reader);
    ASSERT_TRUE(read.has_value()) << read.error().to_string();
    EXPECT_EQ(read->uuid(), std::string(10, 'u'));
    EXPECT_EQ(o.store->count(Operation::GetRange), c.expected_ranges);
  }
}

TEST(Framed, TrailerPositionAtOrPastTheSizeIsAnError) {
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
  auto short_buffer = read_metadata_offset(std::string("ab\n\"\\\x01", 6) + std::string(9, 'x'));
  ASSERT_FALSE(short_buffer.has_value());
  EXPECT_NE(short_buffer.error().to_string().find(
                "does not have sufficient data, len: 15, bytes: b\"ab\\n\\\"\\\\\\x01xxxxxxxxx\""),
            std::string::npos)
      << short_buffer.error().to_string();
  std::string trailer("\x07\x01\x00\x00\x00\x00\x00\x00\x00\x00\x01\x00QVRX", 16);
  EXPECT_EQ(*read_metadata_offset(trailer), 263u);
}

}  // namespace
}  // namespace quarn_io
