/*
 * Checks which compressor each block shape and size leads to, and which error comes back for
 * blocks that have none. Two helpers build blocks whose statistics are known: fixed_block runs the
 * real compute_stat, while strings writes two statistics by hand. The table tests then pass each
 * block to the kind function, and the first of them goes on to build the encoder and compress the
 * smaller blocks.
 */
#include "quarn-encoding/compression_strategy.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "quarn-encoding/statistics.h"

namespace quarn_encoding {
namespace {

// Uses the display of the held error where there is one, so that the tests compare its message
// alone; otherwise falls back to the error's own text.
std::string message_of(const quarn_core::QuarnError& error) {
  return error.held_error() ? error.held_error()->display() : error.text();
}

// `n` values of `bits` bits; the first `zeros` values are 0, the rest 1.
DataBlock fixed_block(uint64_t bits, uint64_t n, uint64_t zeros) {
  FixedWidthDataBlock block;
  // Needs a whole number of bytes per value: 24 bits and 100 values give 3 * 100 = 300 bytes.
  std::vector<uint8_t> bytes(bits / 8 * n, 0);
  // Writing 1 to the first byte of a value makes it the little-endian number 1; for 24 bits, value
  // 2 starts at byte 2 * 24 / 8 = 6.
  for (uint64_t i = zeros; i < n; ++i) bytes[i * bits / 8] = 1;
  block.data = QuarnBuffer::owned(std::move(bytes));
  block.bits_per_value = bits;
  block.num_values = n;
  DataBlock out(std::move(block));
  compute_stat(out);
  return out;
}

// `n` strings of `length` bytes, with offsets of `offset_bits` bits. Only the statistics
// the choice reads are set, which keeps megabyte blocks cheap.
DataBlock strings(uint64_t n, uint64_t length, uint8_t offset_bits = 32) {
  VariableWidthBlock block;
  std::vector<uint8_t> offsets;
  // One offset more than there are strings, since the last marks the end: 3 strings of 2 bytes
  // give 0, 2, 4, 6.
  for (uint64_t i = 0; i <= n; ++i) {
    uint64_t o = i * length;
    // Low byte first, four or eight bytes per offset depending on offset_bits.
    for (int b = 0; b < offset_bits / 8; ++b) offsets.push_back(uint8_t(o >> (8 * b)));
  }
  std::vector<uint8_t> data(n * length);
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t('a' + i % 26);
  block.offsets = QuarnBuffer::owned(std::move(offsets));
  block.data = QuarnBuffer::owned(std::move(data));
  block.bits_per_offset = offset_bits;
  block.num_values = n;
  // compute_stat is not called on this block, so without these entries wants_fsst would answer
  // 32-bit blocks with an Internal error.
  block.block_info.insert_all({{Stat::DataSize, make_stat_value({n * length})},
                               {Stat::MaxLength, make_stat_value({length})}});
  return DataBlock(std::move(block));
}

TEST(MiniBlockChoice, FollowsTheBlockAndItsStatistics) {
  using C = MiniBlockCompressor;
  struct Case {
    const char* what;
    DataBlock block;
    C want;
  };
  std::vector<Case> cases;
  // A run of 1024 zeros gives that run a bit width of 0.
  cases.push_back({"UInt32 with a zero-width run", fixed_block(32, 3000, 1024), C::Value});
  // With 1000 zeros the first run of 1024 still holds 24 ones, so no run has width 0.
  cases.push_back({"UInt32, every run non-zero", fixed_block(32, 3000, 1000), C::Bitpack});
  cases.push_back({"24-bit values", fixed_block(24, 100, 0), C::Value});
  // Reaches the size bound exactly but stays one byte under the length bound of 5.
  cases.push_back({"4 MiB of 4-byte strings", strings(1024 * 1024, 4), C::Binary});
  cases.push_back({"4 MiB of 8-byte strings", strings(512 * 1024, 8), C::Fsst});
  cases.push_back({"small strings", strings(10, 8), C::Binary});
  FixedSizeListBlock list;
  list.dimension = 2;
  list.child = std::make_unique<DataBlock>(fixed_block(32, 10, 0));
  cases.push_back({"fixed-size list", DataBlock(std::move(list)), C::Value});
  StructDataBlock st;
  st.children.push_back(fixed_block(32, 10, 0));
  st.children.push_back(fixed_block(16, 10, 0));
  cases.push_back({"packed struct", DataBlock(std::move(st)), C::PackedStruct});
  for (Case& c : cases) {
    auto kind = mini_block_compressor_kind(c.block);
    ASSERT_TRUE(kind.has_value()) << c.what << ": " << kind.error();
    EXPECT_EQ(*kind, c.want) << c.what;
    auto encoder = choose_mini_block_compressor(c.block);
    ASSERT_TRUE(encoder.has_value()) << c.what;
    // Every choice compresses its block (the megabyte blocks only test the bounds).
    if (c.block.data_size() < 1024 * 1024) {
      // The block is moved into compress, which is why the loop takes its cases by non-const
      // reference and this step comes last.
      EXPECT_TRUE((*encoder)->compress(std::move(c.block)).has_value()) << c.what;
    }
  }
}

TEST(MiniBlockChoice, RefusalsCarryTheirTexts) {
  FixedSizeListBlock list;
  list.dimension = 2;
  list.child = std::make_unique<DataBlock>(strings(4, 3));
  StructDataBlock st;
  st.children.push_back(fixed_block(32, 4, 0));
  st.children.push_back(strings(4, 3));
  NullableDataBlock nullable;
  nullable.data = std::make_unique<DataBlock>(fixed_block(32, 4, 0));
  // The low four bits are set, one for each of the four values, so no value is null.
  nullable.nulls = QuarnBuffer::owned({0x0F});
  struct Case {
    DataBlock block;
    std::string text;
  };
  std::vector<Case> cases;
  cases.push_back(
      {strings(4, 3, 64),
       "not yet implemented: Implement MiniBlockCompression for VariableWidth DataBlock "
       "with 64 bits offsets."});
  cases.push_back({DataBlock(std::move(list)),
                   "not yet implemented: Implement MiniBlockCompression for variable width FSL"});
  cases.push_back({DataBlock(std::move(st)),
                   "packed struct encoding currently only supports fixed-width fields."});
  cases.push_back({DataBlock(std::move(nullable)),
                   "Mini-block compression not yet supported for block type Nullable"});
  for (const Case& c : cases) {
    auto kind = mini_block_compressor_kind(c.block);
    ASSERT_FALSE(kind.has_value()) << c.text;
    EXPECT_EQ(quarn_core::quarn_error_kind_name(kind.error().kind()), "NotSupported");
    EXPECT_EQ(message_of(kind.error()), c.text);
  }
}

TEST(PerValueAndBlockChoice, ValuesOrOffsetsAndBytes) {
  EXPECT_EQ(*per_value_compressor_kind(fixed_block(32, 10, 0)), PerValueCompressor::Value);
  EXPECT_EQ(*per_value_compressor_kind(strings(10, 8)), PerValueCompressor::Variable);
  EXPECT_EQ(*per_value_compressor_kind(strings(512 * 1024, 8)), PerValueCompressor::Fsst);
  // Refused on the offset width, before size or length matter.
  EXPECT_FALSE(per_value_compressor_kind(strings(4, 3, 64)).has_value());
  // AllNull has no case in the per-value switch and ends in its default branch.
  EXPECT_FALSE(per_value_compressor_kind(DataBlock(AllNullDataBlock{3})).has_value());

  auto fixed = choose_block_compressor(fixed_block(16, 10, 0));
  ASSERT_TRUE(fixed.has_value());
  EXPECT_EQ(fixed->encoder->debug(), "ValueEncoder");
  EXPECT_EQ(fixed->description.flat().bits_per_value(), 16u);
  EXPECT_EQ(fixed->description.flat().buffer().buffer_type(), pb::Buffer::Page);
  auto var = choose_block_compressor(strings(3, 2));
  ASSERT_TRUE(var.has_value());
  EXPECT_EQ(var->encoder->debug(), "VariableEncoder");
  EXPECT_EQ(var->description.variable().bits_per_offset(), 32u);
  auto refused = choose_block_compressor(DataBlock(AllNullDataBlock{3}));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(quarn_core::quarn_error_kind_name(refused.error().kind()), "Internal");
}

}  // namespace
}  // namespace quarn_encoding
