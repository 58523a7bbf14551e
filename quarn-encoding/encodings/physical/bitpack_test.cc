/*
 * Checks the legacy bit-packed scheduler against pages that a plain bit-by-bit packer builds in
 * memory. The decoding tests pack known values, serve them through MemoryEncodingsIo, call
 * schedule_ranges, run the callable it returns to get a decoder, and compare the decoded rows with
 * the originals. The requests recorded by the I/O object show which bytes were asked for, so reads
 * are tested as well as values. The last test builds its scheduler from a protobuf description and
 * compares only the error or debug text.
 */
#include "quarn-encoding/encodings/physical/bitpack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/base/log.h"
#include "quarn-encoding/encodings/physical/fixed_values_testing.h"
#include "quarn-encoding/encodings/physical/physical.h"
#include "quarn-encoding/page_assembler.h"

namespace quarn_encoding {
namespace {

using ::testing::HasSubstr;

// The values laid end to end at `bits` bits each, least significant bit first, after
// `offset` bytes of filler.
std::string packed(const std::vector<uint64_t>& values, uint64_t bits, size_t offset) {
  // Rounds up to whole bytes: 20 values of 3 bits are 60 bits, so (60 + 7) / 8 = 8 bytes follow
  // the filler. The zero fill matters because the loop only sets bits.
  std::string out(offset + (values.size() * bits + 7) / 8, '\0');
  for (size_t i = 0; i < values.size(); ++i)
    for (uint64_t b = 0; b < bits; ++b)
      if ((values[i] >> b) & 1) {
        // Position of the bit in the whole stream. At 3 bits, value 2 covers bits 6..8 and so
        // straddles bytes 0 and 1.
        const uint64_t s = i * bits + b;
        out[offset + s / 8] = char(uint8_t(out[offset + s / 8]) | (1u << (s % 8)));
      }
  return out;
}

// Not zero, so that a reader ignoring the buffer offset would decode filler and fail.
constexpr uint64_t kOffset = 40;

TEST(LegacyBitpacked, ByteRangesFollowTheBits) {
  std::vector<uint64_t> rows;
  for (uint64_t i = 0; i < 20; ++i) rows.push_back(i % 8);
  MemoryEncodingsIo io(packed(rows, 3, kOffset));
  auto scheduler = make_legacy_bitpacked_scheduler(3, 8, kOffset, false);
  EXPECT_EQ(scheduler->debug(),
            "BitpackedScheduler { bits_per_value: 3, uncompressed_bits_per_value: 8, "
            "buffer_offset: 40, signed: false }");

  // Must exist before the scheduling call whose log line is checked below.
  base::LogCapture capture;
  auto decoder = scheduler->schedule_ranges({{3, 5}}, io, 9)();
  ASSERT_TRUE(decoder.has_value()) << decoder.error();
  // Rows 3 and 4 hold bits 9 to 14: 9 / 8 rounds down to 1 and 15 / 8 rounds up to 2, so one byte
  // is enough.
  EXPECT_EQ(io.requests().back().ranges, (std::vector<U64Range>{{kOffset + 1, kOffset + 2}}));
  EXPECT_EQ(io.requests().back().priority, 9u);
  EXPECT_TRUE(capture.contains("Scheduling I/O for 1 ranges spread across byte range 41..42"));
  // Decode positions count from the first scheduled row: 0 here is row 3, which starts at bit 1 of
  // the fetched byte.
  EXPECT_EQ(fixed_values<uint8_t>(*(*decoder)->decode(0, 2)), (std::vector<uint8_t>{3, 4}));

  // Eight values of three bits end exactly at the end of three bytes.
  decoder = scheduler->schedule_ranges({{0, 8}}, io, 0)();
  ASSERT_TRUE(decoder.has_value());
  EXPECT_EQ(io.requests().back().ranges, (std::vector<U64Range>{{kOffset, kOffset + 3}}));
  EXPECT_EQ(fixed_values<uint8_t>(*(*decoder)->decode(0, 8)),
            (std::vector<uint8_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(LegacyBitpacked, SignExtension) {
  struct Case {
    uint64_t bits, width;
    bool is_signed;
    uint64_t stored;
    uint64_t want;
  };
  // A signed value repeats its top stored bit upward: 0b10110 in 5 bits is 22 - 32 = -10, which is
  // 0xFFF6 in 16 bits; unsigned it stays 22. 0x7FF has bit 11 clear and is unchanged. With bits
  // equal to width there is nothing to extend.
  for (const Case& c : {Case{5, 16, true, 0b10110, 0xFFF6}, Case{5, 16, false, 0b10110, 22},
                        Case{12, 16, true, 0x800, 0xF800}, Case{12, 16, true, 0x7FF, 0x7FF},
                        Case{32, 32, true, 0xFFFFFFF6, 0xFFFFFFF6},
                        Case{33, 64, true, uint64_t(1) << 32, 0xFFFFFFFF00000000},
                        Case{64, 64, true, ~uint64_t(1), ~uint64_t(1)}}) {
    // Three values, so that the one tested starts mid-byte.
    MemoryEncodingsIo io(packed({1, c.stored, 1}, c.bits, 0));
    auto decoder = make_legacy_bitpacked_scheduler(c.bits, c.width, 0, c.is_signed)
                       ->schedule_ranges({{0, 3}}, io, 0)();
    ASSERT_TRUE(decoder.has_value());
    auto block = (*decoder)->decode(1, 1);
    ASSERT_TRUE(block.has_value());
    const auto& fixed = *block->get_if<FixedWidthDataBlock>();
    ASSERT_EQ(fixed.data.size(), c.width / 8);
    // Zeroed because the copy fills only width / 8 bytes. The expected values are therefore
    // written at their own width, not extended to 64 bits, and the comparison relies on a
    // little-endian host.
    uint64_t got = 0;
    std::memcpy(&got, fixed.data.data(), c.width / 8);
    EXPECT_EQ(got, c.want) << c.bits << " of " << c.width << (c.is_signed ? " signed" : "");
  }
}

TEST(LegacyBitpacked, SkipsPassOverWholeBuffers) {
  std::vector<uint64_t> rows;
  for (uint64_t i = 0; i < 20; ++i) rows.push_back(100 + i);
  MemoryEncodingsIo io(packed(rows, 8, kOffset));
  auto decoder = make_legacy_bitpacked_scheduler(8, 16, kOffset, false)
                     ->schedule_ranges({{0, 4}, {10, 14}}, io, 0)();
  ASSERT_TRUE(decoder.has_value());
  // Both ranges travel in a single request.
  EXPECT_EQ(io.requests().size(), 1u);
  struct Case {
    uint64_t skip, n;
    std::vector<uint16_t> want;
  };
  // The two ranges form one run of eight rows, 100..103 then 110..113. Skipping 3 leaves one row
  // of the first range, skipping 4 lands exactly on the second, and skipping all 8 to take none is
  // an empty success.
  for (const Case& c : {Case{3, 3, {103, 110, 111}}, Case{4, 2, {110, 111}},
                        Case{0, 8, {100, 101, 102, 103, 110, 111, 112, 113}}, Case{8, 0, {}}}) {
    auto block = (*decoder)->decode(c.skip, c.n);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(fixed_values<uint16_t>(*block), c.want) << c.skip << "+" << c.n;
  }
}

TEST(LegacyBitpacked, PagesThatCannotHoldTheRowsAreErrors) {
  // Rows past a truncated page: the bytes come back short, and the rows they lack are an
  // error rather than zeros.
  MemoryEncodingsIo io(packed({1, 2, 3, 4}, 7, kOffset));
  // Four 7-bit values fill 28 bits, or 4 bytes, while rows 4 and 5 need bits 28 to 41. Scheduling
  // still succeeds; the shortage shows only when those rows are decoded.
  auto decoder = make_legacy_bitpacked_scheduler(7, 8, kOffset, false)
                     ->schedule_ranges({{0, 4}, {4, 6}}, io, 0)();
  ASSERT_TRUE(decoder.has_value());
  EXPECT_EQ(fixed_values<uint8_t>(*(*decoder)->decode(0, 4)), (std::vector<uint8_t>{1, 2, 3, 4}));
  auto short_read = (*decoder)->decode(2, 4);
  ASSERT_FALSE(short_read.has_value());
  EXPECT_EQ(short_read.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);

  // Widths no page can have fail before any I/O.
  struct Case {
    uint64_t bits, width;
  };
  // In turn: no bits at all, more bits than the value has, a width of 12, a width of 0, and a
  // width above 64.
  for (const Case& c : {Case{0, 8}, Case{9, 8}, Case{3, 12}, Case{3, 0}, Case{65, 72}}) {
    io.clear_requests();
    auto refused = make_legacy_bitpacked_scheduler(c.bits, c.width, 0, true)
                       ->schedule_ranges({{0, 1}}, io, 0)();
    ASSERT_FALSE(refused.has_value()) << c.bits << " of " << c.width;
    EXPECT_THAT(refused.error().to_string(), HasSubstr("cannot be read"));
    EXPECT_TRUE(io.requests().empty());
  }
}

TEST(LegacyBitpacked, ChosenFromTheStoredDescription) {
  pb::ArrayEncoding encoding;
  auto* description = encoding.mutable_bitpacked();
  description->set_compressed_bits_per_value(5);
  description->set_uncompressed_bits_per_value(32);
  description->set_signed_(true);
  BufferLocations buffers;
  buffers.column_buffers = {{128, 10}};
  // The description names no buffer yet, so there is nothing to locate.
  auto none = decoder_from_array_encoding(encoding, buffers, columnar::DataType::int32());
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(none.error().to_string(), HasSubstr("the buffer of a Bitpacked is absent"));
  // Edits the same encoding through the pointer; the column buffer's position, 128, then becomes
  // the scheduler's buffer offset.
  description->mutable_buffer()->set_buffer_type(pb::Buffer::Column);
  auto scheduler = decoder_from_array_encoding(encoding, buffers, columnar::DataType::int32());
  ASSERT_TRUE(scheduler.has_value()) << scheduler.error();
  EXPECT_EQ((*scheduler)->debug(),
            "BitpackedScheduler { bits_per_value: 5, uncompressed_bits_per_value: 32, "
            "buffer_offset: 128, signed: true }");
}

}  // namespace
}  // namespace quarn_encoding
