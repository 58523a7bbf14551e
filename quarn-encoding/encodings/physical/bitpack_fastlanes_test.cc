/*
 * Builds small blocks and arrays in memory, runs them through the bit-width scan, the page encoder
 * and reader, and the mini-block compressor, and compares sizes, descriptions and decoded values
 * with figures worked out by hand. Page tests take the packed buffer from the encoder, place it in
 * a `MemoryEncodingsIo` and read it back through a scheduler, whose schedule call returns a
 * function that yields the decoder or an error. The recorded I/O requests show which bytes were
 * asked for and when. Mini-block tests compute statistics first, compress, then walk the chunk
 * table to rebuild the values. Damaged or impossible input must come back as an error.
 */
#include "quarn-encoding/encodings/physical/bitpack_fastlanes.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "platform/base/log.h"
#include "quarn-encoding/bitpack_kernels.h"
#include "quarn-encoding/data_from_arrow.h"
#include "quarn-encoding/decode_stream.h"
#include "quarn-encoding/encodings/physical/fixed_values_testing.h"
#include "quarn-encoding/encodings/physical/physical.h"
#include "quarn-encoding/page_assembler.h"
#include "quarn-encoding/statistics.h"

namespace quarn_encoding {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using ::testing::HasSubstr;

// Copies the values into an owned buffer as raw bytes, so signed input reaches the encoder as
// plain bit patterns. No statistics are computed here; mini-block compression needs
// `block_with_stats` instead.
template <class T>
FixedWidthDataBlock fixed_block(const std::vector<T>& values) {
  FixedWidthDataBlock block;
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  // The data pointer of an empty vector may be null, and `memcpy` does not allow a null pointer
  // even for zero bytes. The encoder test with n = 0 takes this path.
  if (!bytes.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  block.data = QuarnBuffer::owned(std::move(bytes));
  block.bits_per_value = 8 * sizeof(T);
  block.num_values = values.size();
  return block;
}

std::string error_text(const quarn_core::QuarnError& error) {
  return error.to_string();
}

// `std::vector<bool>` has no contiguous array of `bool` to take a span over, so the bits are first
// copied into a plain array.
columnar::Bitmap bitmap(const std::vector<bool>& bits) {
  std::unique_ptr<bool[]> plain(new bool[bits.size()]);
  std::copy(bits.begin(), bits.end(), plain.get());
  return columnar::Bitmap::from_bools(std::span<const bool>(plain.get(), bits.size()));
}

// ---- the page bit width ----

TEST(NonNegBitWidth, TheWidthTable) {
  std::vector<uint16_t> small(1024);
  for (size_t i = 0; i < small.size(); ++i) small[i] = uint16_t(i);
  std::vector<uint16_t> more = small;
  more.push_back(1024);
  // Slot 2 is null but still holds 255 underneath. Reading it would give a width of 8; the largest
  // valid value is 3, so 2 bits are expected.
  auto with_nulls = columnar::UInt8Array::make(DataType::uint8(), {1, 2, 255, 3},
                                               bitmap({true, true, false, true}));
  ASSERT_TRUE(with_nulls.has_value());
  const std::vector<std::optional<uint8_t>> nothing(5);
  const ArrayRef all_null = columnar::UInt8Array::from(std::span(nothing));

  struct Case {
    const char* name;
    std::vector<ArrayRef> arrays;
    uint64_t width;
  };
  // The widths follow from the largest bit pattern: 1023 is 2^10 - 1 and fits in 10 bits, while
  // 1024 needs 11. The -1 sets all 32 bits, and the largest Int64 leaves only the sign bit clear,
  // hence 63. In the last case 100 is below 128, so 7 bits cover all the arrays; the array of
  // nulls adds nothing.
  const std::vector<Case> cases = {
      {"zeros", {columnar::UInt8Array::from({0, 0, 0})}, 1},
      {"all null and empty", {all_null, columnar::UInt8Array::from(std::vector<uint8_t>{})}, 1},
      {"0 to 1023", {columnar::UInt16Array::from(std::span<const uint16_t>(small))}, 10},
      {"and 1024", {columnar::UInt16Array::from(std::span<const uint16_t>(more))}, 11},
      {"a negative", {columnar::Int32Array::from({3, -1, 5})}, 32},
      {"largest Int64", {columnar::Int64Array::from({std::numeric_limits<int64_t>::max()})}, 63},
      {"largest UInt64", {columnar::UInt64Array::from({std::numeric_limits<uint64_t>::max()})}, 64},
      {"a null slot holding 255", {*with_nulls}, 2},
      {"the widest array",
       {columnar::Int16Array::from({7, 1}), columnar::Int16Array::from({100, 3}),
        columnar::Int16Array::from(std::vector<std::optional<int16_t>>(3))},
       7},
  };
  for (const Case& c : cases) EXPECT_EQ(non_neg_bit_width(c.arrays), c.width) << c.name;
}

TEST(NonNegBitWidth, ValidityIsReadInRunsAtAnyOffset) {
  // 200 slots whose null slots hold 0xFFFF; the valid ones stay below 2^5. Sliced at odd
  // offsets so that the runs of 64 straddle bitmap bytes.
  std::vector<uint16_t> values(200);
  std::vector<bool> valid(200);
  for (size_t i = 0; i < values.size(); ++i) {
    // Every third slot is null. The largest valid value is 31, so the answer is 5 bits, and a
    // single null slot taken as valid would raise it to 16.
    valid[i] = i % 3 != 0;
    values[i] = valid[i] ? uint16_t(i % 32) : 0xFFFF;
  }
  auto array = columnar::UInt16Array::make(DataType::uint16(), std::move(values), bitmap(valid));
  ASSERT_TRUE(array.has_value());
  const ArrayRef whole = *array;
  // The offsets cover a start on a byte boundary, starts inside a byte, and both sides of the
  // 64-slot run length. Even the shortest slice, 135 rows from offset 65, still holds a valid 31
  // (slot 95), so 5 bits is right for each of them.
  for (int64_t offset : {0, 1, 7, 63, 64, 65}) {
    const std::vector<ArrayRef> page = {whole->slice(offset, 200 - offset)};
    EXPECT_EQ(non_neg_bit_width(page), 5u) << offset;
  }
  // A valid slot past the last full run counts too.
  std::vector<uint16_t> tail_values(70, 1);
  // Slot 69 lies after the one full run of 64, among the six left over. 0x100 needs 9 bits while
  // the other values need 1, so skipping the remainder would show as a width of 1.
  tail_values[69] = 0x100;
  auto tail = columnar::UInt16Array::make(DataType::uint16(), std::move(tail_values),
                                          columnar::Bitmap::all(70, true));
  ASSERT_TRUE(tail.has_value());
  const std::vector<ArrayRef> page = {*tail};
  EXPECT_EQ(non_neg_bit_width(page), 9u);
}

// ---- the page encoder ----

TEST(BitpackedForNonNegEncoder, ByteCountsAndBufferIndices) {
  struct Case {
    uint64_t n, width, bytes;
  };
  // A full chunk at 3 bits takes 1024 x 3 / 8 = 384 bytes. One value more opens a second chunk of
  // the same size, giving 768, and no values give no chunk at all.
  for (const Case& c : {Case{0, 3, 0}, Case{1024, 3, 384}, Case{1025, 3, 768}}) {
    std::vector<uint32_t> values(c.n, 5);
    auto encoder = make_bitpacked_for_non_neg_encoder(c.width, DataType::uint32());
    uint32_t counter = 0;
    auto out = encoder->encode(DataBlock(fixed_block(values)), DataType::uint32(), counter);
    ASSERT_TRUE(out.has_value()) << out.error();
    // The packed page uses one buffer index, 0, and the counter moves on to the next free one.
    EXPECT_EQ(counter, 1u);
    const auto* packed = out->data.get_if<FixedWidthDataBlock>();
    ASSERT_NE(packed, nullptr);
    EXPECT_EQ(packed->data.size(), c.bytes) << c.n;
    EXPECT_EQ(packed->num_values, c.n);
    EXPECT_EQ(packed->bits_per_value, c.width);
    EXPECT_TRUE(packed->block_info.is_empty());
    const auto& d = out->encoding.bitpacked_for_non_neg();
    EXPECT_EQ(d.compressed_bits_per_value(), c.width);
    EXPECT_EQ(d.uncompressed_bits_per_value(), 32u);
    EXPECT_EQ(d.buffer().buffer_index(), 0u);
    EXPECT_EQ(d.buffer().buffer_type(), pb::Buffer::Page);
    if (c.n == 1025) {
      // The second chunk holds the last value followed by zeros.
      std::vector<uint32_t> words(96), unpacked(1024);
      // The second chunk starts at byte 384 and its 384 bytes make 96 words of 32 bits. Copying
      // them into a word vector gives the kernel aligned input.
      std::memcpy(words.data(), packed->data.data() + 384, 384);
      ASSERT_TRUE(fastlanes_unpack_u32(3, words, unpacked).has_value());
      EXPECT_EQ(unpacked[0], 5u);
      EXPECT_EQ(std::count(unpacked.begin(), unpacked.end(), 0u), 1023);
    }
  }

  // The values 0 to 1023 fill 10 bits exactly, so the chunk is 1024 x 10 / 8 = 1280 bytes.
  std::vector<uint16_t> small(1024);
  for (size_t i = 0; i < small.size(); ++i) small[i] = uint16_t(i);
  uint32_t counter = 0;
  auto out = make_bitpacked_for_non_neg_encoder(10, DataType::uint16())
                 ->encode(DataBlock(fixed_block(small)), DataType::uint16(), counter);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->data.get_if<FixedWidthDataBlock>()->data.size(), 1280u);
}

TEST(BitpackedForNonNegEncoder, NullableAllNullAndRefusedBlocks) {
  auto encoder = make_bitpacked_for_non_neg_encoder(3, DataType::int32());
  EXPECT_EQ(
      encoder->debug(),
      "BitpackedForNonNegArrayEncoder { compressed_bit_width: 3, original_data_type: Int32 }");

  NullableDataBlock nullable;
  nullable.data = std::make_unique<DataBlock>(fixed_block(std::vector<int32_t>{1, 2, 3}));
  // Bit 1 is clear, so the middle one of the three slots is null.
  nullable.nulls = QuarnBuffer::owned({0b101});
  // Starting at 5 rather than 0 shows that indices are taken from the caller's counter: validity
  // gets 5, the packed values get 6, and 7 is left for the next buffer.
  uint32_t counter = 5;
  auto out = encoder->encode(DataBlock(std::move(nullable)), DataType::int32(), counter);
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(counter, 7u);
  const auto& some = out->encoding.nullable().some_nulls();
  EXPECT_EQ(some.validity().flat().bits_per_value(), 1u);
  EXPECT_EQ(some.validity().flat().buffer().buffer_index(), 5u);
  EXPECT_FALSE(some.validity().flat().has_compression());
  EXPECT_EQ(some.values().bitpacked_for_non_neg().buffer().buffer_index(), 6u);
  const auto* block = out->data.get_if<NullableDataBlock>();
  ASSERT_NE(block, nullptr);
  EXPECT_EQ(block->nulls, QuarnBuffer::owned({0b101}));
  // Three values still occupy a whole chunk: 128 x 3 = 384 bytes.
  EXPECT_EQ(block->data->get_if<FixedWidthDataBlock>()->data.size(), 384u);

  // An all-null block has no buffer to write, so the counter must stay where it was.
  counter = 5;
  out = encoder->encode(DataBlock(AllNullDataBlock{9}), DataType::int32(), counter);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(counter, 5u);
  EXPECT_TRUE(out->encoding.nullable().has_all_nulls());
  EXPECT_EQ(out->data.get_if<AllNullDataBlock>()->num_values, 9u);

  const std::string refusal =
      "Bitpacking only supports fixed width data blocks or a nullable data block with fixed "
      "width data block inside or a all null data block";
  NullableDataBlock over_strings;
  over_strings.data = std::make_unique<DataBlock>(VariableWidthBlock{});
  counter = 5;
  out = encoder->encode(DataBlock(std::move(over_strings)), DataType::int32(), counter);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);
  EXPECT_THAT(error_text(out.error()), HasSubstr(refusal));
  // The validity buffer took index 5 before the inner block was refused, so a failed encode can
  // leave the counter advanced. The constant block below is refused before any index is taken, and
  // the counter stays at 6.
  EXPECT_EQ(counter, 6u);
  out = encoder->encode(DataBlock(ConstantDataBlock{}), DataType::int32(), counter);
  ASSERT_FALSE(out.has_value());
  EXPECT_THAT(error_text(out.error()), HasSubstr(refusal));
  EXPECT_EQ(counter, 6u);
}

// ---- the page reader ----

// 3000 UInt32 rows i % 8 packed at 3 bits, the buffer at an odd file position so that every
// chunk is read from misaligned bytes.
struct PackedPage {
  static constexpr uint64_t kOffset = 101;
  std::shared_ptr<MemoryEncodingsIo> io;
  std::vector<uint32_t> rows;
};

// Encodes the rows at 3 bits, which is enough for 0 to 7, and puts the result behind 101 bytes of
// filler. The 3000 rows need three chunks, so the page is 3 x 384 = 1152 bytes long.
PackedPage packed_page() {
  PackedPage page;
  for (uint32_t i = 0; i < 3000; ++i) page.rows.push_back(i % 8);
  uint32_t counter = 0;
  auto out = make_bitpacked_for_non_neg_encoder(3, DataType::uint32())
                 ->encode(DataBlock(fixed_block(page.rows)), DataType::uint32(), counter);
  EXPECT_TRUE(out.has_value());
  const auto& packed = out->data.get_if<FixedWidthDataBlock>()->data;
  // The filler is not zero, so a reader that ignored the buffer offset would decode wrong values
  // instead of plausible zeros.
  std::string bytes(PackedPage::kOffset, '\xAA');
  bytes.append(reinterpret_cast<const char*>(packed.data()), packed.size());
  page.io = std::make_shared<MemoryEncodingsIo>(std::move(bytes));
  return page;
}

TEST(BitpackedForNonNegReader, RangesGroupByChunk) {
  constexpr uint64_t O = PackedPage::kOffset;
  // Bytes per chunk at 3 bits: 128 x 3.
  constexpr uint64_t C = 384;
  struct Case {
    std::vector<U64Range> rows;
    std::vector<U64Range> bytes;
  };
  // Row ends are exclusive, so the last chunk is that of row end - 1: {0, 2048} ends in chunk 1
  // and reads two chunks, not three. Two row ranges merge only when the second starts in the chunk
  // where the first ends. {1000, 1024} ends in chunk 0 and {1024, 1025} starts in chunk 1, so they
  // stay apart although their bytes touch. {1000, 2500} and {2600, 2999} meet in chunk 2 and
  // become one range of three chunks.
  const std::vector<Case> cases = {
      {{{1000, 1050}}, {{O, O + 2 * C}}},
      {{{0, 10}, {20, 30}}, {{O, O + C}}},
      {{{0, 10}, {1024, 1030}}, {{O, O + C}, {O + C, O + 2 * C}}},
      {{{0, 2048}}, {{O, O + 2 * C}}},
      {{{5, 10}, {12, 20}, {1030, 1040}}, {{O, O + C}, {O + C, O + 2 * C}}},
      {{{1000, 1024}, {1024, 1025}}, {{O, O + C}, {O + C, O + 2 * C}}},
      {{{1000, 2500}, {2600, 2999}}, {{O, O + 3 * C}}},
  };
  PackedPage page = packed_page();
  auto scheduler = make_bitpacked_for_non_neg_scheduler(3, 32, O);
  for (const Case& c : cases) {
    page.io->clear_requests();
    auto load = scheduler->schedule_ranges(c.rows, *page.io, 77);
    // The requests are read before `load` is called, which pins down that the schedule call itself
    // submits the I/O.
    const auto requests = page.io->requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].ranges, c.bytes) << debug_ranges(c.rows);
    EXPECT_EQ(requests[0].priority, 77u);
    auto decoder = load();
    ASSERT_TRUE(decoder.has_value()) << decoder.error();
    // The decoder numbers rows within the selection, not within the page, so the expected rows are
    // the ranges joined end to end. For {0, 10} and {20, 30}, decoder row 10 is page row 20.
    std::vector<uint32_t> want;
    for (const U64Range& r : c.rows)
      want.insert(want.end(), page.rows.begin() + r.start, page.rows.begin() + r.end);
    auto all = (*decoder)->decode(0, want.size());
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(fixed_values<uint32_t>(*all), want) << debug_ranges(c.rows);
    // Consecutive batches slice the same rows.
    auto tail = (*decoder)->decode(want.size() / 2, want.size() - want.size() / 2);
    ASSERT_TRUE(tail.has_value());
    EXPECT_EQ(fixed_values<uint32_t>(*tail),
              std::vector<uint32_t>(want.begin() + want.size() / 2, want.end()));
    // Starting at 1 with the full count reaches one row past the selection, which must be an error
    // rather than a short block.
    EXPECT_FALSE((*decoder)->decode(1, want.size()).has_value());
  }
}

TEST(BitpackedForNonNegReader, FullWidthSignedValuesComeBackBitForBit) {
  std::vector<int64_t> rows;
  // Odd rows are negative, so their top bit is set and the page needs all 64 bits.
  for (int64_t i = 0; i < 1500; ++i) rows.push_back(i % 2 ? -i * 1000003 : i);
  uint32_t counter = 0;
  auto out = make_bitpacked_for_non_neg_encoder(64, DataType::int64())
                 ->encode(DataBlock(fixed_block(rows)), DataType::int64(), counter);
  ASSERT_TRUE(out.has_value());
  const auto& packed = out->data.get_if<FixedWidthDataBlock>()->data;
  // 1500 rows take two chunks, each 128 x 64 = 8192 bytes.
  ASSERT_EQ(packed.size(), 2u * 8192);
  MemoryEncodingsIo io(std::string(reinterpret_cast<const char*>(packed.data()), packed.size()));
  // The scheduler is a temporary that is gone after this statement, while the decoder is used
  // below. A decoder must therefore not refer back to its scheduler.
  auto decoder =
      make_bitpacked_for_non_neg_scheduler(64, 64, 0)->schedule_ranges({{0, 1500}}, io, 0)();
  ASSERT_TRUE(decoder.has_value());
  auto block = (*decoder)->decode(0, 1500);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(fixed_values<int64_t>(*block), rows);

  // An Int8 page holding -1 is stored at 8 bits and reads back as -1.
  std::vector<int8_t> bytes = {-1, 3, 0};
  const std::vector<ArrayRef> arrays = {columnar::Int8Array::from({-1, 3, 0})};
  const uint64_t width = non_neg_bit_width(arrays);
  EXPECT_EQ(width, 8u);
  out = make_bitpacked_for_non_neg_encoder(width, DataType::int8())
            ->encode(DataBlock(fixed_block(bytes)), DataType::int8(), counter);
  ASSERT_TRUE(out.has_value());
  const auto& small = out->data.get_if<FixedWidthDataBlock>()->data;
  MemoryEncodingsIo small_io(
      std::string(reinterpret_cast<const char*>(small.data()), small.size()));
  decoder = make_bitpacked_for_non_neg_scheduler(8, 8, 0)->schedule_ranges({{0, 3}}, small_io, 0)();
  ASSERT_TRUE(decoder.has_value());
  EXPECT_EQ(fixed_values<int8_t>(*(*decoder)->decode(0, 3)), bytes);
}

TEST(BitpackedForNonNegReader, StoredWidthsAndShortPagesAreErrors) {
  PackedPage page = packed_page();
  struct Case {
    uint64_t width, value_width;
    const char* text;
  };
  // The first two cases lie just outside the allowed widths 1 to 32. The third has a plausible
  // packed width but a value width of 12, which no integer type has.
  for (const Case& c :
       {Case{0, 32, "stored at width 0"}, Case{33, 32, "stored at width 33"},
        Case{3, 12,
             "BitpackedForNonNegPageDecoder should only has uncompressed_bits_per_value of 8, 16, "
             "32, or 64"}}) {
    page.io->clear_requests();
    // Building the scheduler and scheduling both succeed even with a bad width; the error is held
    // back until `load` is called. By then the temporary scheduler has been destroyed, so the
    // returned function must own all it needs.
    auto load = make_bitpacked_for_non_neg_scheduler(c.width, c.value_width, 0)
                    ->schedule_ranges({{0, 10}}, *page.io, 0);
    EXPECT_TRUE(page.io->requests().empty());
    auto decoder = load();
    ASSERT_FALSE(decoder.has_value());
    EXPECT_EQ(decoder.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);
    EXPECT_THAT(error_text(decoder.error()), HasSubstr(c.text));
  }
  // The page holds three chunks; rows of a fourth come back short.
  auto decoder = make_bitpacked_for_non_neg_scheduler(3, 32, PackedPage::kOffset)
                     ->schedule_ranges({{2990, 3100}}, *page.io, 0)();
  ASSERT_FALSE(decoder.has_value());
  EXPECT_THAT(error_text(decoder.error()), HasSubstr("where 768 were asked for"));
  // Rows past any file position are refused before any I/O.
  page.io->clear_requests();
  // Row 2^62 is in chunk 2^52, and at 8192 = 2^13 bytes per chunk its offset would be 2^65, beyond
  // 64 bits. Unchecked arithmetic would wrap round to a small offset and read the wrong bytes.
  decoder = make_bitpacked_for_non_neg_scheduler(64, 64, 0)->schedule_ranges(
      {{uint64_t(1) << 62, (uint64_t(1) << 62) + 1}}, *page.io, 0)();
  ASSERT_FALSE(decoder.has_value());
  EXPECT_TRUE(page.io->requests().empty());
}

TEST(BitpackedForNonNegReader, LogsTheByteSpanAtTrace) {
  PackedPage page = packed_page();
  // The capture has to exist before the schedule call, whose message it is meant to collect.
  base::LogCapture capture;
  auto scheduler = make_bitpacked_for_non_neg_scheduler(3, 32, PackedPage::kOffset);
  EXPECT_EQ(scheduler->debug(),
            "BitpackedForNonNegScheduler { compressed_bit_width: 3, uncompressed_bits_per_value: "
            "32, buffer_offset: 101 }");
  (void)scheduler->schedule_ranges({{0, 10}, {1024, 1030}}, *page.io, 0)();
  // The two byte ranges are 101 to 485 and 485 to 869; the message gives the span from the first
  // start to the last end.
  EXPECT_TRUE(capture.contains("Scheduling I/O for 2 ranges spread across byte range 101..869"));
}

TEST(BitpackedForNonNegReader, PagesReadThroughTheDecodeStream) {
  // Nullable Int32 pages (negatives among them) written by the encoder and read back as
  // batches, the reader chosen from the stored description.
  constexpr int64_t kRows = 2100;
  // Slots left untouched stay null, here every row with i % 7 equal to 3. Rows below 1500 hold 0
  // to 99 and later rows are negative, so the two pages differ in width: 7 bits and 32 bits.
  std::vector<std::optional<int32_t>> values(kRows);
  for (int64_t i = 0; i < kRows; ++i)
    if (i % 7 != 3) values[size_t(i)] = int32_t(i < 1500 ? i % 100 : -i);
  const ArrayRef column = columnar::Int32Array::from(values);
  PageAssembler assembler;
  auto pages = std::make_shared<std::vector<PageInfo>>();
  for (int64_t start : {0, 1500}) {
    const int64_t length = start == 0 ? 1500 : kRows - 1500;
    const std::vector<ArrayRef> arrays = {column->slice(start, length)};
    auto block = block_from_arrays(arrays, uint64_t(length));
    ASSERT_TRUE(block.has_value()) << block.error();
    // The counter restarts for each page, since buffer indices number the buffers within one page.
    uint32_t counter = 0;
    auto page = make_bitpacked_for_non_neg_encoder(non_neg_bit_width(arrays), DataType::int32())
                    ->encode(std::move(*block), DataType::int32(), counter);
    ASSERT_TRUE(page.has_value()) << page.error();
    pages->push_back(assembler.add_page(std::move(*page)));
  }
  // The largest value of the first page is 99, below 128, hence 7 bits.
  EXPECT_EQ(pages->front()
                .encoding.as_legacy()
                .value()
                ->nullable()
                .some_nulls()
                .values()
                .bitpacked_for_non_neg()
                .compressed_bits_per_value(),
            7u);
  ColumnInfo info;
  info.page_infos = pages;
  info.encoding.mutable_values();
  auto schema = std::make_shared<columnar::Schema>(
      columnar::Fields{columnar::Field::make("n", DataType::int32())});
  RowSelection selection;
  // The second range crosses the page boundary at row 1500, so the read has to go from a 7-bit
  // page to a 32-bit one in the middle of a range.
  selection.ranges = {{10, 1200}, {1400, 2050}};
  auto stream = open_decode_stream({info}, selection, "", {0}, schema,
                                   {std::make_shared<MemoryEncodingsIo>(assembler.bytes()), 512});
  ASSERT_TRUE(stream.has_value()) << stream.error();
  // Holds row numbers of the source column, not values. Comparing slices of the column checks the
  // nulls as well as the integers.
  std::vector<int64_t> want;
  for (const U64Range& r : selection.ranges)
    for (uint64_t i = r.start; i < r.end; ++i) want.push_back(int64_t(i));
  // Runs on across batches, so the check does not depend on where the stream cuts them.
  size_t next = 0;
  while (auto item = (*stream)->next()) {
    auto batch = item->task();
    ASSERT_TRUE(batch.has_value()) << batch.error();
    for (int64_t i = 0; i < (*batch)->num_rows(); ++i, ++next)
      ASSERT_TRUE(
          columnar::array_equal(*(*batch)->column(0)->slice(i, 1), *column->slice(want[next], 1)))
          << "row " << want[next];
  }
  // A stream that ended early would simply leave the loop with every comparison passed; only this
  // total, 1190 + 650 = 1840 rows, exposes it.
  EXPECT_EQ(next, want.size());
}

TEST(BitpackedForNonNegReader, ChosenFromTheStoredDescription) {
  pb::ArrayEncoding encoding;
  auto* packed = encoding.mutable_bitpacked_for_non_neg();
  packed->set_compressed_bits_per_value(5);
  packed->set_uncompressed_bits_per_value(16);
  BufferLocations buffers;
  // Each entry is a position and a size. 640 bytes is one chunk at 5 bits, and the distinct
  // positions show which buffer the description picked.
  buffers.page_buffers = {{64, 640}, {4096, 640}};
  // An unset buffer message must be told apart from index 0, otherwise the reader would silently
  // use the first buffer.
  auto none = decoder_from_array_encoding(encoding, buffers, DataType::uint16());
  ASSERT_FALSE(none.has_value());
  EXPECT_THAT(error_text(none.error()), HasSubstr("the buffer of a BitpackedForNonNeg is absent"));
  packed->mutable_buffer()->set_buffer_index(1);
  auto scheduler = decoder_from_array_encoding(encoding, buffers, DataType::uint16());
  ASSERT_TRUE(scheduler.has_value()) << scheduler.error();
  EXPECT_EQ((*scheduler)->debug(),
            "BitpackedForNonNegScheduler { compressed_bit_width: 5, uncompressed_bits_per_value: "
            "16, buffer_offset: 4096 }");
  // Only indices 0 and 1 exist, so 2 is one past the end and must be refused.
  packed->mutable_buffer()->set_buffer_index(2);
  EXPECT_FALSE(decoder_from_array_encoding(encoding, buffers, DataType::uint16()).has_value());
}

// ---- mini-block chunks ----

template <class T>
DataBlock block_with_stats(const std::vector<T>& values) {
  DataBlock block(fixed_block(values));
  // The compressor takes each chunk's width from this statistic, so it has to be computed before
  // the block is handed over.
  compute_stat(block);
  return block;
}

// Rebuilds the values as a reader would: it picks the decompressor from the stored description,
// then steps through the buffer by the chunk sizes, since chunks of different widths have no fixed
// stride.
template <class T>
std::vector<T> decompress_all(const std::pair<MiniBlockOutput, pb::ArrayEncoding>& out) {
  auto decompressor = CoreDecompressorStrategy().for_mini_block(out.second);
  EXPECT_TRUE(decompressor.has_value());
  std::vector<T> values;
  uint64_t at = 0;
  uint64_t left = out.first.num_values;
  for (const ChunkEntry& chunk : out.first.chunks) {
    // A flag of 0 means "whatever is left", and 10 means 2^10 = 1024 values. For 3000 values the
    // chunks give 1024, 1024 and then 952.
    const uint64_t n = chunk.log_values == 0 ? left : uint64_t(1) << chunk.log_values;
    auto block = (*decompressor)->decompress(out.first.data.slice_bytes(at, chunk.size_bytes), n);
    EXPECT_TRUE(block.has_value()) << block.error();
    // `EXPECT_TRUE` does not stop the function, and the `ASSERT` macros cannot be used where a
    // value is returned, so a failed chunk needs this explicit exit before `*block` is read.
    if (!block) return values;
    auto part = fixed_values<T>(*block);
    values.insert(values.end(), part.begin(), part.end());
    at += chunk.size_bytes;
    left -= n;
  }
  // Together the chunk sizes must cover the whole buffer, with no bytes left between or after
  // them.
  EXPECT_EQ(at, out.first.data.size());
  return values;
}

TEST(BitpackMiniBlock, ChunkLayouts) {
  // 1000 bytes from 0 to 7: one chunk of 1 + 128 x 3 bytes whose first byte is 3.
  std::vector<uint8_t> bytes(1000);
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(i % 8);
  auto out = compress_bitpack_mini_block(block_with_stats(bytes));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->first.chunks, (std::vector<ChunkEntry>{{385, 0}}));
  EXPECT_EQ(out->first.num_values, 1000u);
  EXPECT_EQ(out->first.data.size(), 385u);
  EXPECT_EQ(out->first.data.data()[0], 3);
  EXPECT_EQ(out->second.bitpack2().uncompressed_bits_per_value(), 8u);
  EXPECT_EQ(decompress_all<uint8_t>(*out), bytes);

  // 3000 32-bit values whose chunks need 5, 32 and 1 bits.
  std::vector<uint32_t> words(3000);
  for (size_t i = 0; i < words.size(); ++i)
    words[i] = i < 1024 ? uint32_t(i % 32) : i < 2048 ? uint32_t(0x80000000u | i) : uint32_t(i % 2);
  out = compress_bitpack_mini_block(block_with_stats(words));
  ASSERT_TRUE(out.has_value());
  // Each size is a 4-byte width word plus 128 bytes per bit: 4 + 640, 4 + 4096 and 4 + 128. The
  // last chunk holds 952 values but is padded to a full packed chunk.
  EXPECT_EQ(out->first.chunks, (std::vector<ChunkEntry>{{644, 10}, {4100, 10}, {132, 0}}));
  EXPECT_EQ(decompress_all<uint32_t>(*out), words);

  // Exactly 2048 values: the second, full chunk is flagged 0.
  std::vector<uint16_t> halves(2048, 9);
  out = compress_bitpack_mini_block(block_with_stats(halves));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->first.chunks.size(), 2u);
  EXPECT_EQ(out->first.chunks[0].log_values, 10);
  // A reader finds the count by subtraction: 2048 - 1024 = 1024.
  EXPECT_EQ(out->first.chunks[1].log_values, 0);
  // 16-bit chunks start with their width as two bytes.
  halves.assign(1500, 0x1FF);
  out = compress_bitpack_mini_block(block_with_stats(halves));
  ASSERT_TRUE(out.has_value());
  // 0x1FF needs 9 bits, and the width word is little-endian, so the 9 comes first and the zero
  // byte after it.
  EXPECT_EQ(out->first.data.data()[0], 9);
  EXPECT_EQ(out->first.data.data()[1], 0);
  EXPECT_EQ(out->first.chunks[0].size_bytes, 2 + 128 * 9);
  EXPECT_EQ(decompress_all<uint16_t>(*out), halves);

  // Full 64-bit values: an 8-byte header holding 64, then 8192 packed bytes.
  std::vector<uint64_t> longs = {~uint64_t(0), 1, 2};
  out = compress_bitpack_mini_block(block_with_stats(longs));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->first.chunks, (std::vector<ChunkEntry>{{8200, 0}}));
  uint64_t header;
  std::memcpy(&header, out->first.data.data(), 8);
  EXPECT_EQ(header, 64u);
  // The chunk was written with three values but only one is asked for. The chunk does not record
  // its count, so the caller's number decides how many values come back.
  auto one = (*make_bitpack_mini_block_decompressor(64))
                 ->decompress(out->first.data.slice_bytes(0, 8200), 1);
  ASSERT_TRUE(one.has_value());
  EXPECT_EQ(fixed_values<uint64_t>(*one), std::vector<uint64_t>{~uint64_t(0)});

  // Negative 32-bit values take the full width and come back bit for bit.
  std::vector<int32_t> negatives = {-1, -200, 7, std::numeric_limits<int32_t>::min()};
  out = compress_bitpack_mini_block(block_with_stats(negatives));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->first.chunks[0].size_bytes, 4 + 128 * 32);
  EXPECT_EQ(decompress_all<int32_t>(*out), negatives);
}

TEST(BitpackMiniBlock, RefusedBlocksAndChunks) {
  NullableDataBlock nullable;
  // No statistics are needed for this block, because it is refused for its kind alone.
  nullable.data = std::make_unique<DataBlock>(fixed_block(std::vector<uint32_t>{1}));
  auto refused = compress_bitpack_mini_block(DataBlock(std::move(nullable)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);
  EXPECT_THAT(
      error_text(refused.error()),
      HasSubstr("Cannot compress a data block of type Nullable with BitpackMiniBlockEncoder"));

  // A good 16-bit chunk of width 3, then damaged copies of it.
  std::vector<uint16_t> values(1024, 5);
  auto out = compress_bitpack_mini_block(block_with_stats(values));
  ASSERT_TRUE(out.has_value());
  // The value 5 needs 3 bits, so the chunk is the 2-byte width word followed by 128 x 3 = 384
  // packed bytes.
  std::vector<uint8_t> chunk(out->first.data.data(), out->first.data.data() + 2 + 384);
  auto decompressor = *make_bitpack_mini_block_decompressor(16);
  // Each change is applied to a fresh copy, so the damage of one case does not carry over into the
  // next.
  auto with = [&](auto change) {
    std::vector<uint8_t> copy = chunk;
    change(copy);
    return QuarnBuffer::owned(std::move(copy));
  };
  struct Case {
    const char* name;
    QuarnBuffer bytes;
    uint64_t n;
  };
  // Each case breaks the chunk at a boundary: one byte where the width word needs two, width 0,
  // width 17 for 16-bit values, 383 packed bytes in place of 384, and an intact chunk asked for
  // 1025 values. Changing `c[0]` is enough to set the width, because the high byte is already 0.
  std::vector<Case> cases;
  cases.push_back({"shorter than the width word", QuarnBuffer::owned({3}), 1});
  cases.push_back({"width 0", with([](auto& c) { c[0] = 0; }), 1024});
  cases.push_back({"width above T", with([](auto& c) { c[0] = 17; }), 1024});
  cases.push_back({"a short packed part", with([](auto& c) { c.pop_back(); }), 1024});
  cases.push_back({"too many values", with([](auto&) {}), 1025});
  for (Case& c : cases) {
    auto block = decompressor->decompress(std::move(c.bytes), c.n);
    ASSERT_FALSE(block.has_value()) << c.name;
    EXPECT_EQ(block.error().kind(), quarn_core::QuarnErrorKind::InvalidInput) << c.name;
  }

  // Misaligned chunk bytes are copied before unpacking.
  std::vector<uint8_t> shifted(chunk.size() + 1);
  std::memcpy(shifted.data() + 1, chunk.data(), chunk.size());
  auto buffer = columnar::Buffer::from_vector(std::move(shifted));
  auto block =
      decompressor->decompress(QuarnBuffer::borrowed(buffer.slice(1, int64_t(chunk.size()))), 1000);
  ASSERT_TRUE(block.has_value()) << block.error();
  EXPECT_EQ(fixed_values<uint16_t>(*block), std::vector<uint16_t>(1000, 5));

  // 12 lies between two supported widths, and 128 is a power of two but above the largest, so a
  // test for powers of two alone would not be enough.
  for (uint64_t width : {0, 12, 128})
    EXPECT_FALSE(make_bitpack_mini_block_decompressor(width).has_value()) << width;
}

}  // namespace
}  // namespace quarn_encoding
