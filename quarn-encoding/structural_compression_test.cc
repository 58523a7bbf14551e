#include "quarn-encoding/structural_compression.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quarn_encoding {
namespace {

DataBlock fixed(uint64_t bytes_per_value, uint64_t n) {
  FixedWidthDataBlock block;
  block.data = QuarnBuffer::owned(std::vector<uint8_t>(bytes_per_value * n, 7));
  block.bits_per_value = 8 * bytes_per_value;
  block.num_values = n;
  return DataBlock(std::move(block));
}

VariableWidthBlock variable(const std::vector<uint32_t>& offsets) {
  VariableWidthBlock block;
  std::vector<uint8_t> off(offsets.size() * 4);
  std::memcpy(off.data(), offsets.data(), off.size());
  std::vector<uint8_t> data(offsets.back());
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t('a' + i % 26);
  block.offsets = QuarnBuffer::owned(std::move(off));
  block.data = QuarnBuffer::owned(std::move(data));
  block.num_values = offsets.size() - 1;
  return block;
}

TEST(ValueChunks, ChunkSizesFollowTheValueWidth) {
  struct Case {
    uint64_t width, n;
    std::vector<ChunkEntry> chunks;
  };
  for (const Case& c :
       {Case{4, 3000, {{4096, 10}, {4096, 10}, {3808, 0}}},
        Case{4, 2048, {{4096, 10}, {4096, 10}, {0, 0}}}, Case{1, 2049, {{2048, 11}, {1, 0}}},
        Case{16, 257, {{4096, 8}, {16, 0}}}, Case{3, 2048, {{6144, 11}, {0, 0}}}}) {
    auto out = compress_value_mini_block(fixed(c.width, c.n));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->first.chunks, c.chunks) << c.width << " x " << c.n;
    EXPECT_EQ(out->second.flat().bits_per_value(), 8 * c.width);
  }
  EXPECT_FALSE(compress_value_mini_block(DataBlock(variable({0, 1}))).has_value());
}

TEST(BinaryChunks, Layout) {
  auto out = compress_binary_mini_block(DataBlock(variable({0, 2, 3, 3})));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->first.chunks, (std::vector<ChunkEntry>{{20, 0}}));
  const uint8_t* d = out->first.data.data();
  std::vector<uint8_t> want{16, 0, 0, 0, 18, 0, 0, 0, 19, 0, 0, 0, 19, 0, 0, 0, 'a', 'b', 'c', 0};
  EXPECT_EQ(std::vector<uint8_t>(d, d + out->first.data.size()), want);

  CoreDecompressorStrategy strategy;
  auto decompressor = strategy.for_mini_block(out->second);
  ASSERT_TRUE(decompressor.has_value());
  auto back = (*decompressor)->decompress(out->first.data.slice_bytes(0, 20), 3);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->get_if<VariableWidthBlock>()->data.size(), 3u);
  EXPECT_FALSE((*decompressor)->decompress(QuarnBuffer::owned({1, 2, 3}), 1).has_value());
  EXPECT_FALSE(
      (*decompressor)->decompress(QuarnBuffer::owned({99, 0, 0, 0, 4, 0, 0, 0}), 1).has_value());

  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i <= 1000; ++i) offsets.push_back(10 * i);
  out = compress_binary_mini_block(DataBlock(variable(offsets)));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->first.chunks.size(), 4u);
  EXPECT_EQ(out->first.chunks[0], (ChunkEntry{3588, 8}));
  EXPECT_EQ(out->first.chunks[2], (ChunkEntry{3588, 8}));
  EXPECT_EQ(out->first.chunks[3].log_values, 0);
  EXPECT_EQ(out->first.chunks[3].size_bytes, 233 * 4 + 2320);
}

TEST(BinaryBlock, RoundTrips) {
  VariableWidthBlock block = variable({0, 2, 5});
  auto bytes = compress_binary_block(block);
  ASSERT_TRUE(bytes.has_value());
  EXPECT_EQ(bytes->size(), 25u);
  pb::ArrayEncoding description;
  description.mutable_variable()->set_bits_per_offset(32);
  auto decompressor = CoreDecompressorStrategy().for_block(description);
  ASSERT_TRUE(decompressor.has_value());
  auto back = (*decompressor)->decompress(std::move(*bytes));
  ASSERT_TRUE(back.has_value()) << back.error();
  const auto* var = back->get_if<VariableWidthBlock>();
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(var->num_values, 2u);
  EXPECT_EQ(std::memcmp(var->data.data(), "abcde", 5), 0);
  EXPECT_FALSE(
      (*decompressor)->decompress(QuarnBuffer::owned({2, 0, 0, 0, 90, 0, 0, 0})).has_value());
}

TEST(DecompressorStrategy, ValuesAndRefusals) {
  pb::ArrayEncoding flat;
  flat.mutable_flat()->set_bits_per_value(32);
  auto value = CoreDecompressorStrategy().for_mini_block(flat);
  ASSERT_TRUE(value.has_value());
  auto block = (*value)->decompress(QuarnBuffer::owned(std::vector<uint8_t>(12, 1)), 3);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->num_values(), 3u);
  EXPECT_FALSE(
      (*value)->decompress(QuarnBuffer::owned(std::vector<uint8_t>(11, 1)), 3).has_value());
  flat.mutable_flat()->set_bits_per_value(12);
  EXPECT_FALSE(CoreDecompressorStrategy().for_mini_block(flat).has_value());

  // Bit-packed chunks have their own decompressor; a width no chunk has is refused.
  pb::ArrayEncoding bitpacked;
  bitpacked.mutable_bitpack2()->set_uncompressed_bits_per_value(32);
  EXPECT_TRUE(CoreDecompressorStrategy().for_mini_block(bitpacked).has_value());
  bitpacked.mutable_bitpack2()->set_uncompressed_bits_per_value(0);
  auto refused = CoreDecompressorStrategy().for_mini_block(bitpacked);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(quarn_core::quarn_error_kind_name(refused.error().kind()), "InvalidInput");

  // Descriptions this file does not know go to the hook.
  pb::ArrayEncoding fsst;
  fsst.mutable_fsst();
  auto unknown = CoreDecompressorStrategy().for_mini_block(fsst);
  ASSERT_FALSE(unknown.has_value());
  EXPECT_EQ(quarn_core::quarn_error_kind_name(unknown.error().kind()), "NotSupported");
}

}  // namespace
}  // namespace quarn_encoding
