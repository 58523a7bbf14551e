/*
 * Pins down the plain page format and the reads the decoder makes for it. Encoder tests compare
 * exact bytes or read a page back; decoder tests serve pages from a counting store, so they can
 * state how many reads a request costs, including none for requests refused early. Two readers
 * written for these tests cover what that store does not show: one returns too few bytes, the
 * other records how many reads overlap.
 */
#include "quarn-io/encodings/plain.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "quarn-io/encodings/page_testing.h"

namespace quarn_io {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using quarn_core::ReadBatchParams;
using testing::PageStore;
using testing::StringWriter;

std::string hex(std::string_view bytes) {
  // Taking each byte as unsigned keeps values above 0x7f from being formatted as negative numbers.
  std::string out;
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

template <class A>
std::vector<typename A::CType> values_of(const ArrayRef& array) {
  const auto* typed = columnar::as<A>(*array);
  EXPECT_NE(typed, nullptr) << array->type().debug();
  // EXPECT_NE does not end the test, so a wrong type must leave here before the null pointer is
  // used.
  if (typed == nullptr) return {};
  auto v = typed->values();
  return {v.begin(), v.end()};
}

// Also checks that no row is null, since pages read back without nulls. Values are read through
// the array, so a nonzero bit offset is taken into account.
std::vector<bool> bools_of(const ArrayRef& array) {
  std::vector<bool> out;
  const auto* b = columnar::as<columnar::BooleanArray>(*array);
  for (int64_t i = 0; i < array->length(); ++i) {
    EXPECT_TRUE(array->is_valid(i));
    out.push_back(b->values().get(i));
  }
  return out;
}

TEST(LegacyPlainEncoder, Int32PageAtPosition100) {
  // With 100 bytes of filler in front, an encoder that reported positions from its own start would
  // return 0.
  StringWriter writer(100);
  std::vector<ArrayRef> arrays{columnar::Int32Array::from({1, 2, 3})};
  LegacyPlainEncoder encoder(writer, DataType::int32());
  ASSERT_EQ(encoder.encode(arrays).value(), 100u);
  EXPECT_EQ(hex(writer.bytes.substr(100)), "010000000200000003000000");
}

TEST(LegacyPlainEncoder, SlicesWriteOnlyTheirRows) {
  StringWriter writer;
  std::vector<int64_t> ten{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The slice covers rows 2 to 4 of the ten, so the page must hold 7, 2, 3, 4 and nothing of the
  // other rows.
  std::vector<ArrayRef> arrays{
      columnar::Int64Array::from({7}),
      columnar::Int64Array::from(std::span<const int64_t>(ten))->slice(2, 3)};
  ASSERT_EQ(write_plain_page(writer, arrays).value(), 0u);
  PageStore page(writer.bytes);
  LegacyPlainDecoder decoder(page.reader, DataType::int64(), 0, 4);
  EXPECT_EQ(values_of<columnar::Int64Array>(decoder.decode().value()),
            (std::vector<int64_t>{7, 2, 3, 4}));
}

TEST(LegacyPlainEncoder, BooleanBitmaps) {
  StringWriter one;
  bool six_raw[] = {true, false, true, true, false, true};
  std::vector<ArrayRef> first{columnar::BooleanArray::from(std::span<const bool>(six_raw))};
  ASSERT_EQ(write_plain_page(one, first).value(), 0u);
  // Bits 0, 2, 3 and 5 are set: 1 + 4 + 8 + 32 = 45, or 0x2d.
  EXPECT_EQ(hex(one.bytes), "2d");

  StringWriter two;
  std::optional<bool> with_null[] = {true, std::nullopt};
  bool rest[] = {false, true, true};
  // Two arrays share one byte: the second starts at bit 2 instead of a new byte. The null at bit 1
  // is written as false, and so reads back as a valid false below.
  std::vector<ArrayRef> second{
      columnar::BooleanArray::from(std::span<const std::optional<bool>>(with_null)),
      columnar::BooleanArray::from(std::span<const bool>(rest))};
  ASSERT_EQ(write_plain_page(two, second).value(), 0u);
  EXPECT_EQ(hex(two.bytes), "19");

  PageStore page(two.bytes);
  LegacyPlainDecoder decoder(page.reader, DataType::boolean(), 0, 5);
  EXPECT_EQ(bools_of(decoder.decode().value()),
            (std::vector<bool>{true, false, false, true, true}));
}

TEST(LegacyPlainEncoder, FixedSizeListFlattensAndRefusesOtherArrays) {
  StringWriter writer;
  auto items = columnar::Float32Array::from({1.0f, 2.0f, 3.0f, 4.0f});
  std::vector<ArrayRef> lists{*columnar::FixedSizeListArray::make(items, 2)};
  LegacyPlainEncoder encoder(writer, DataType::fixed_size_list(DataType::float32(), 2));
  ASSERT_EQ(encoder.encode(lists).value(), 0u);
  // The four floats stand back to back in little-endian order, with no trace of the list
  // boundaries.
  EXPECT_EQ(hex(writer.bytes), "0000803f000000400000404000008040");

  std::vector<ArrayRef> wrong{columnar::Int32Array::from({1})};
  auto refused = encoder.encode(wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), quarn_core::QuarnErrorKind::Schema);
  EXPECT_EQ(refused.error().text(), "Needed a FixedSizeListArray but got Int32");
  // The cast fails before the writer is touched, so only the first page's 16 bytes are there.
  EXPECT_EQ(writer.bytes.size(), 16u);

  // The starting size of 7 shows that an empty list returns the writer's present position, not 0.
  StringWriter empty(7);
  EXPECT_EQ(write_plain_page(empty, {}).value(), 7u);
  EXPECT_EQ(empty.bytes.size(), 7u);
}

// Row i holds the value i, so in the tests below the expected values equal the row numbers asked
// for.
std::string int32_page(int32_t n) {
  std::string bytes;
  for (int32_t i = 0; i < n; ++i) bytes.append(reinterpret_cast<const char*>(&i), 4);
  return bytes;
}

TEST(LegacyPlainDecoder, RangesAndTheirBounds) {
  PageStore page(int32_page(10));
  LegacyPlainDecoder decoder(page.reader, DataType::int32(), 0, 10);
  EXPECT_EQ(decoder.get_range(5, 3).value()->length(), 0);
  EXPECT_EQ(decoder.get(ReadBatchParams::range_from(12)).value()->length(), 0);
  // Both requests end up with a start at or past their end, [5, 3) and [12, 10), and are answered
  // without the store.
  EXPECT_EQ(page.reads(), 0u);
  // Each way of asking for 11 of 10 rows must fail on the bounds check, which the read count after
  // the loop shows to come before any fetch.
  for (auto params : {ReadBatchParams::range(0, 11), ReadBatchParams::range_to(11)}) {
    auto failed = decoder.get(params);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), quarn_core::QuarnErrorKind::IO);
    EXPECT_NE(
        failed.error().to_string().find("PlainDecoder: request([0..11]) out of range: [0..10]"),
        std::string::npos)
        << failed.error().to_string();
  }
  EXPECT_EQ(page.reads(), 0u);
  EXPECT_EQ(values_of<columnar::Int32Array>(decoder.get(ReadBatchParams::range(2, 5)).value()),
            (std::vector<int32_t>{2, 3, 4}));
  EXPECT_EQ(page.reads(), 1u);
}

// One block of 320 bytes is read as two different types. Byte i holds i modulo 256, so a value
// tells which offset it was read from.
TEST(LegacyPlainDecoder, ScaledReadsOfListsAndFixedBinary) {
  std::string bytes(20 * 16, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i);
  PageStore page(bytes);
  LegacyPlainDecoder binary(page.reader, DataType::fixed_size_binary(16), 0, 5);
  auto got = binary.get_range(1, 3).value();
  const auto& fsb = *columnar::as<columnar::FixedSizeBinaryArray>(*got);
  ASSERT_EQ(fsb.length(), 2);
  // Rows 1 and 2 of width 16 span bytes [16, 48), hence first byte 16 and last byte 47.
  EXPECT_EQ(static_cast<unsigned char>(fsb.value(0)[0]), 16);
  EXPECT_EQ(static_cast<unsigned char>(fsb.value(1)[15]), 47);

  LegacyPlainDecoder lists(page.reader, DataType::fixed_size_list(DataType::float32(), 4), 0, 20);
  auto two = lists.get_range(2, 4).value();
  EXPECT_EQ(two->length(), 2);
  EXPECT_EQ(
      values_of<columnar::Float32Array>(columnar::as<columnar::FixedSizeListArray>(*two)->values())
          .size(),
      8u);
  // The error counts child values: 21 lists of 4 ask for 84 where 20 lists hold 80.
  auto beyond = lists.get_range(0, 21);
  ASSERT_FALSE(beyond);
  EXPECT_NE(beyond.error().to_string().find("request([0..84]) out of range: [0..80]"),
            std::string::npos);

  LegacyPlainDecoder intervals(
      page.reader,
      DataType::fixed_size_list(DataType::interval(columnar::IntervalUnit::DayTime), 2), 0, 2);
  // The list itself has a fixed stride, so it is the check on the child type that has to refuse
  // it.
  auto refused = intervals.get_range(0, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), quarn_core::QuarnErrorKind::Schema);
}

TEST(LegacyPlainDecoder, BooleanRangesStartAtTheirBit) {
  // Built from a list of characters because a plain string literal would end at the zero byte.
  std::string bytes{'\x19', '\x05', '\x00'};
  PageStore page(bytes);
  LegacyPlainDecoder decoder(page.reader, DataType::boolean(), 0, 24);
  auto got = decoder.get_range(3, 13).value();
  // The read starts at byte 0, and the three bits before row 3 are skipped through the array's
  // offset instead of being shifted out.
  EXPECT_EQ(got->offset(), 3);
  EXPECT_EQ(bools_of(got),
            (std::vector<bool>{true, true, false, false, false, true, false, true, false, false}));
  // Row 8 is the first bit of the second byte, 0x05, so this range needs no bit offset.
  EXPECT_EQ(bools_of(decoder.get_range(8, 16).value()),
            (std::vector<bool>{true, false, true, false, false, false, false, false}));
}

// `reads` is the number of store requests the indices should cost.
struct TakeCase {
  std::vector<uint32_t> indices;
  size_t reads;
};

TEST(LegacyPlainDecoder, TakeChunksByBlock) {
  PageStore page(int32_page(12000));
  LegacyPlainDecoder decoder(page.reader, DataType::int32(), 0, 12000);
  std::vector<uint32_t> run(10000);
  for (uint32_t i = 0; i < run.size(); ++i) run[i] = i;
  // With 4-byte values and 4096-byte blocks, row 5000 lies too far from row 0 and needs its own
  // read, while row 1024 sits exactly at the limit and shares one. The run of 10000 rows spans
  // several blocks but stays whole, repeats share a read, and no indices cost none.
  for (const TakeCase& c : {TakeCase{{0, 1, 2, 5000}, 2}, TakeCase{{0, 1000, 1024, 1025}, 1},
                            TakeCase{run, 1}, TakeCase{{3, 3}, 1}, TakeCase{{}, 0}}) {
    // The store is shared by all cases and its count only grows, so each case measures the
    // difference.
    size_t before = page.reads();
    auto got = decoder.take(*columnar::UInt32Array::from(std::vector<uint32_t>(c.indices)));
    ASSERT_TRUE(got) << got.error().to_string();
    EXPECT_EQ(page.reads() - before, c.reads) << c.indices.size();
    std::vector<int32_t> expected(c.indices.begin(), c.indices.end());
    EXPECT_EQ(values_of<columnar::Int32Array>(*got), expected);
  }
}

TEST(LegacyPlainDecoder, BooleanTakeChunksByBitmapBlock) {
  // Every byte has only its lowest bit set, so a row is true just when its number is a multiple of
  // 8.
  PageStore page(std::string(8192, '\x01'));
  LegacyPlainDecoder decoder(page.reader, DataType::boolean(), 0, 65536);
  // A 4096-byte block holds 32768 bits, so rows 32767 and 32768 are neighbours in different blocks
  // and cost two reads.
  auto got = decoder.take(*columnar::UInt32Array::from({0, 32767, 32768}));
  ASSERT_TRUE(got);
  EXPECT_EQ(page.reads(), 2u);
  EXPECT_EQ(bools_of(*got), (std::vector<bool>{true, false, true}));
}

TEST(LegacyPlainDecoder, TakeBeyondThePageFails) {
  PageStore page(int32_page(10));
  LegacyPlainDecoder decoder(page.reader, DataType::int32(), 0, 10);
  // Both indices fall into one chunk, so the valid row 2 is lost with row 15: the request is [2,
  // 16) as a whole.
  auto got = decoder.take(*columnar::UInt32Array::from({2, 15}));
  ASSERT_FALSE(got);
  EXPECT_NE(got.error().to_string().find("request([2..16]) out of range: [0..10]"),
            std::string::npos);
  auto unordered = decoder.take(*columnar::UInt32Array::from({5, 2}));
  ASSERT_FALSE(unordered);
  // The wrong order is reported as such, although both rows exist in the page.
  EXPECT_EQ(unordered.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);
}

// A reader whose ranges come back one byte short.
class ShortReader final : public Reader {
 public:
  explicit ShortReader(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string debug() const override { return "short"; }
  size_t memory_size() const override { return 0; }
  const objstore::Path& path() const override { return path_; }
  uint64_t block_size() const override { return 4096; }
  size_t io_parallelism() const override { return 8; }
  objstore::Result<uint64_t> size() override { return bytes_.size(); }
  objstore::Result<objstore::Bytes> get_range(objstore::Range range) override {
    // Needs a range of at least one byte, or the subtraction would wrap.
    return objstore::Bytes(bytes_.substr(range.start, range.size() - 1));
  }
  objstore::Result<objstore::Bytes> get_all() override { return objstore::Bytes(bytes_); }

 private:
  std::string bytes_;
  objstore::Path path_ = objstore::Path::from("short");
};

TEST(LegacyPlainDecoder, ShortReadIsAnError) {
  auto reader = std::make_shared<ShortReader>(int32_page(10));
  // One type per size rule: 10 integers need 40 bytes, while 10 Booleans need (10 + 7) / 8 = 2.
  for (DataType type : {DataType::int32(), DataType::boolean()}) {
    LegacyPlainDecoder decoder(reader, type, 0, 10);
    auto got = decoder.get_range(0, 10);
    ASSERT_FALSE(got) << type.debug();
    EXPECT_EQ(got.error().kind(), quarn_core::QuarnErrorKind::IO);
    std::string text = got.error().to_string();
    EXPECT_NE(text.find(type == DataType::int32() ? "expected 40 bytes, read 39"
                                                  : "expected 2 bytes, read 1"),
              std::string::npos)
        << text;
  }
}

}  // namespace
}  // namespace quarn_io

namespace quarn_io {
namespace {

// A reader over a string that records how many of its reads overlap.
class OverlapReader final : public Reader {
 public:
  explicit OverlapReader(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string debug() const override { return "overlap"; }
  size_t memory_size() const override { return 0; }
  const objstore::Path& path() const override { return path_; }
  // A small block keeps distant indices from being merged into one read.
  uint64_t block_size() const override { return 16; }
  size_t io_parallelism() const override { return 2; }
  objstore::Result<uint64_t> size() override { return bytes_.size(); }
  objstore::Result<objstore::Bytes> get_range(objstore::Range range) override {
    int now = ++in_flight_;
    int seen = max_.load();
    // Raises the maximum without a lock. A failed exchange reloads `seen`, so the loop ends once
    // this thread's count is stored or another thread has stored one at least as high.
    while (now > seen && !max_.compare_exchange_weak(seen, now)) {
    }
    // Holding the read open for a moment gives other reads a chance to overlap with it.
    std::this_thread::sleep_for(std::chrono::milliseconds(3));
    --in_flight_;
    return objstore::Bytes(bytes_.substr(range.start, range.size()));
  }
  objstore::Result<objstore::Bytes> get_all() override { return objstore::Bytes(bytes_); }
  int max_in_flight() const { return max_.load(); }

 private:
  std::string bytes_;
  objstore::Path path_ = objstore::Path::from("overlap");
  std::atomic<int> in_flight_{0};
  std::atomic<int> max_{0};
};

TEST(LegacyPlainDecoder, TakeKeepsToTheReadersParallelism) {
  auto reader = std::make_shared<OverlapReader>(int32_page(1000));
  LegacyPlainDecoder decoder(reader, DataType::int32(), 0, 1000);
  // The rows lie 400 bytes apart against a block of 16, so each of the eight becomes its own read.
  std::vector<uint32_t> far{0, 100, 200, 300, 400, 500, 600, 700};
  auto got = decoder.take(*columnar::UInt32Array::from(std::vector<uint32_t>(far)));
  ASSERT_TRUE(got);
  EXPECT_EQ(values_of<columnar::Int32Array>(*got), std::vector<int32_t>(far.begin(), far.end()));
  // The upper bound is the reader's declared parallelism. The lower bound is only 1 because real
  // overlap depends on thread scheduling.
  EXPECT_LE(reader->max_in_flight(), 2);
  EXPECT_GE(reader->max_in_flight(), 1);
}

}  // namespace
}  // namespace quarn_io
