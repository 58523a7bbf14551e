/*
 * Checks the structural encoders and the decompressors that CoreDecompressorStrategy builds from
 * their descriptions. Each encoder returns data together with a pb::ArrayEncoding, or bytes alone
 * for the block forms, and the tests compare the exact chunk sizes and bytes before handing them
 * back to a decompressor. The helpers at the top build small blocks with predictable contents, so
 * the expected values can be worked out by hand. Refusals are tested next to the successes: wrong
 * kinds of block, descriptions of another family and truncated buffers must come back as errors in
 * the Result.
 */
#include "quarn-encoding/structural_compression.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace quarn_encoding {
namespace {

// Builds n values of a whole number of bytes, with every byte set to 7. It suits tests that look
// only at sizes and counts, since swapped or shifted values would look the same.
DataBlock fixed(uint64_t bytes_per_value, uint64_t n) {
  FixedWidthDataBlock block;
  block.data = QuarnBuffer::owned(std::vector<uint8_t>(bytes_per_value * n, 7));
  block.bits_per_value = 8 * bytes_per_value;
  block.num_values = n;
  return DataBlock(std::move(block));
}

// Builds a variable-width block whose data length is the last offset, so the offsets must be
// non-empty and ascending. One offset more than there are values is expected: {0, 2, 5} gives two
// values, "ab" and "cde".
VariableWidthBlock variable(const std::vector<uint32_t>& offsets) {
  VariableWidthBlock block;
  std::vector<uint8_t> off(offsets.size() * 4);
  std::memcpy(off.data(), offsets.data(), off.size());
  std::vector<uint8_t> data(offsets.back());
  // The bytes run through the alphabet from the start of the data, which lets a test name the
  // expected contents, such as "abcde" for five bytes.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t('a' + i % 26);
  block.offsets = QuarnBuffer::owned(std::move(off));
  block.data = QuarnBuffer::owned(std::move(data));
  block.num_values = offsets.size() - 1;
  return block;
}

// Each entry pairs a byte size with the base-2 logarithm of its value count. The last entry
// carries 0 instead, so its count has to come from the total number of values.
TEST(ValueChunks, ChunkSizesFollowTheValueWidth) {
  struct Case {
    uint64_t width, n;
    std::vector<ChunkEntry> chunks;
  };
  // For 3000 four-byte values, two chunks of 1024 values take 4096 bytes each and the remaining
  // 952 take 3808. When the count divides evenly, as with 2048 values, an empty {0, 0} entry still
  // closes the list. Three-byte values fit 2048 to a chunk at 6144 bytes, while four-byte values
  // stop at 1024.
  for (const Case& c :
       {Case{4, 3000, {{4096, 10}, {4096, 10}, {3808, 0}}},
        Case{4, 2048, {{4096, 10}, {4096, 10}, {0, 0}}}, Case{1, 2049, {{2048, 11}, {1, 0}}},
        Case{16, 257, {{4096, 8}, {16, 0}}}, Case{3, 2048, {{6144, 11}, {0, 0}}}}) {
    auto out = compress_value_mini_block(fixed(c.width, c.n));
    ASSERT_TRUE(out.has_value()) << out.error();
    EXPECT_EQ(out->first.chunks, c.chunks) << c.width << " x " << c.n;
    EXPECT_EQ(out->second.flat().bits_per_value(), 8 * c.width);
  }
  // Value chunks need one fixed width, so a variable-width block must give an error.
  EXPECT_FALSE(compress_value_mini_block(DataBlock(variable({0, 1}))).has_value());
}

// Pins the chunk bytes first, then the refusals of the matching decompressor, and last how a
// larger block is split.
TEST(BinaryChunks, Layout) {
  auto out = compress_binary_mini_block(DataBlock(variable({0, 2, 3, 3})));
  ASSERT_TRUE(out.has_value()) << out.error();
  EXPECT_EQ(out->first.chunks, (std::vector<ChunkEntry>{{20, 0}}));
  const uint8_t* d = out->first.data.data();
  // Offsets are stored relative to the start of the chunk. Four offsets take 16 bytes, so 0, 2, 3,
  // 3 become 16, 18, 19, 19. The three data bytes end at 19 and one zero pads the chunk to 20, a
  // multiple of four.
  std::vector<uint8_t> want{16, 0, 0, 0, 18, 0, 0, 0, 19, 0, 0, 0, 19, 0, 0, 0, 'a', 'b', 'c', 0};
  EXPECT_EQ(std::vector<uint8_t>(d, d + out->first.data.size()), want);

  CoreDecompressorStrategy strategy;
  auto decompressor = strategy.for_mini_block(out->second);
  ASSERT_TRUE(decompressor.has_value());
  // The count of 3 is passed in because the only chunk has a logarithm of 0 and does not tell it.
  auto back = (*decompressor)->decompress(out->first.data.slice_bytes(0, 20), 3);
  ASSERT_TRUE(back.has_value()) << back.error();
  // The padding byte must not come back as data: three bytes, not four.
  EXPECT_EQ(back->get_if<VariableWidthBlock>()->data.size(), 3u);
  // One value needs two four-byte offsets, so three bytes are too few.
  EXPECT_FALSE((*decompressor)->decompress(QuarnBuffer::owned({1, 2, 3}), 1).has_value());
  // Here both offsets are present, but the first points to byte 99 of an eight-byte buffer and the
  // second is smaller than the first.
  EXPECT_FALSE(
      (*decompressor)->decompress(QuarnBuffer::owned({99, 0, 0, 0, 4, 0, 0, 0}), 1).has_value());

  std::vector<uint32_t> offsets;
  // A thousand values of ten bytes each, enough to need several chunks.
  for (uint32_t i = 0; i <= 1000; ++i) offsets.push_back(10 * i);
  out = compress_binary_mini_block(DataBlock(variable(offsets)));
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(out->first.chunks.size(), 4u);
  // A full chunk holds 256 values: 257 offsets take 1028 bytes and the data 2560, together 3588,
  // which needs no padding.
  EXPECT_EQ(out->first.chunks[0], (ChunkEntry{3588, 8}));
  EXPECT_EQ(out->first.chunks[2], (ChunkEntry{3588, 8}));
  EXPECT_EQ(out->first.chunks[3].log_values, 0);
  // Three full chunks cover 768 values and leave 232, which need 233 offsets and 2320 bytes of
  // data. The sum, 3252, is already a multiple of four.
  EXPECT_EQ(out->first.chunks[3].size_bytes, 233 * 4 + 2320);
}

TEST(BinaryBlock, RoundTrips) {
  VariableWidthBlock block = variable({0, 2, 5});
  auto bytes = compress_binary_block(block);
  ASSERT_TRUE(bytes.has_value());
  // Three offsets take 12 bytes and the data 5, so the block form adds 8 bytes of its own.
  EXPECT_EQ(bytes->size(), 25u);
  pb::ArrayEncoding description;
  // The block form returns no description, so the test writes the one that the strategy needs.
  description.mutable_variable()->set_bits_per_offset(32);
  auto decompressor = CoreDecompressorStrategy().for_block(description);
  ASSERT_TRUE(decompressor.has_value());
  auto back = (*decompressor)->decompress(std::move(*bytes));
  ASSERT_TRUE(back.has_value()) << back.error();
  const auto* var = back->get_if<VariableWidthBlock>();
  ASSERT_NE(var, nullptr);
  EXPECT_EQ(var->num_values, 2u);
  EXPECT_EQ(std::memcmp(var->data.data(), "abcde", 5), 0);
  // Eight bytes cannot hold a block of two values, whose three offsets alone take twelve.
  EXPECT_FALSE(
      (*decompressor)->decompress(QuarnBuffer::owned({2, 0, 0, 0, 90, 0, 0, 0})).has_value());
}

// Shows which descriptions the strategy itself turns down and which buffers are turned down only
// later, by the decompressor it built.
TEST(DecompressorStrategy, ValuesAndRefusals) {
  pb::ArrayEncoding flat;
  flat.mutable_flat()->set_bits_per_value(32);
  auto value = CoreDecompressorStrategy().for_mini_block(flat);
  ASSERT_TRUE(value.has_value());
  auto block = (*value)->decompress(QuarnBuffer::owned(std::vector<uint8_t>(12, 1)), 3);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(block->num_values(), 3u);
  // Three four-byte values need 12 bytes; one byte fewer is an error, not a shorter result.
  EXPECT_FALSE(
      (*value)->decompress(QuarnBuffer::owned(std::vector<uint8_t>(11, 1)), 3).has_value());
  // Twelve bits are not a whole number of bytes, so the refusal comes when the decompressor is
  // built, before any data is seen.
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

  // FSST chunks are built here too; a table of the wrong size is refused when built.
  pb::ArrayEncoding fsst;
  fsst.mutable_fsst();
  auto no_table = CoreDecompressorStrategy().for_mini_block(fsst);
  ASSERT_FALSE(no_table.has_value());
  EXPECT_EQ(quarn_core::quarn_error_kind_name(no_table.error().kind()), "InvalidInput");
}

// Takes the raw bytes and derives the count from them: 12 bytes at 32 bits give 3 values. The
// count must be computed before the bytes are moved into the buffer, and bits must not be zero.
DataBlock fixed_values(uint64_t bits, std::vector<uint8_t> bytes) {
  FixedWidthDataBlock block;
  block.num_values = bytes.size() * 8 / bits;
  block.data = QuarnBuffer::owned(std::move(bytes));
  block.bits_per_value = bits;
  return DataBlock(std::move(block));
}

std::vector<uint8_t> bytes_of(const QuarnBuffer& buffer) {
  return std::vector<uint8_t>(buffer.data(), buffer.data() + buffer.size());
}

TEST(PackedStructChunks, RowsInterleaveTheFieldsAndSplitBack) {
  // An Int32 and an Int16 child over 3 rows: 6-byte rows.
  StructDataBlock st;
  st.children.push_back(fixed_values(32, {1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
  st.children.push_back(fixed_values(16, {10, 0, 20, 0, 30, 0}));
  auto encoder = packed_struct_mini_block_encoder();
  EXPECT_EQ(encoder->debug(), "PackedStructFixedWidthMiniBlockEncoder");
  auto out = encoder->compress(DataBlock(std::move(st)));
  ASSERT_TRUE(out.has_value()) << out.error();
  const auto& packed = out->second.packed_struct_fixed_width_mini_block();
  // A row is the sum of its fields, 32 + 16 = 48 bits. The separate widths are kept beside it
  // because the sum alone could not be split back.
  EXPECT_EQ(packed.flat().flat().bits_per_value(), 48u);
  EXPECT_EQ(std::vector<uint32_t>(packed.bits_per_values().begin(), packed.bits_per_values().end()),
            (std::vector<uint32_t>{32, 16}));
  // Each row holds four bytes of the first child and then two of the second, with no padding
  // between fields or rows.
  EXPECT_EQ(bytes_of(out->first.data),
            (std::vector<uint8_t>{1, 0, 0, 0, 10, 0, 2, 0, 0, 0, 20, 0, 3, 0, 0, 0, 30, 0}));

  auto decompressor = CoreDecompressorStrategy().for_mini_block(out->second);
  ASSERT_TRUE(decompressor.has_value()) << decompressor.error();
  EXPECT_EQ((*decompressor)->debug(),
            "PackedStructFixedWidthMiniBlockDecompressor { bits_per_values: [32, 16], "
            "array_encoding: ValueDecompressor { bytes_per_value: 6 } }");
  auto back = (*decompressor)->decompress(std::move(out->first.data), 3);
  ASSERT_TRUE(back.has_value()) << back.error();
  const auto* fields = back->get_if<StructDataBlock>();
  ASSERT_NE(fields, nullptr);
  ASSERT_EQ(fields->children.size(), 2u);
  EXPECT_EQ(bytes_of(fields->children[0].get_if<FixedWidthDataBlock>()->data),
            (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
  EXPECT_EQ(bytes_of(fields->children[1].get_if<FixedWidthDataBlock>()->data),
            (std::vector<uint8_t>{10, 0, 20, 0, 30, 0}));

  // A struct with a string field, a non-struct block, a description without its flat rows.
  StructDataBlock mixed;
  mixed.children.push_back(DataBlock(variable({0, 1})));
  auto refused = encoder->compress(DataBlock(std::move(mixed)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().held_error()->display(),
            "packed struct encoding currently only supports fixed-width fields.");
  EXPECT_FALSE(encoder->compress(fixed(4, 2)).has_value());
  pb::ArrayEncoding no_flat;
  // Field widths are given but the inner flat encoding is not set, so there is no row encoding to
  // build from.
  no_flat.mutable_packed_struct_fixed_width_mini_block()->add_bits_per_values(32);
  EXPECT_FALSE(CoreDecompressorStrategy().for_mini_block(no_flat).has_value());
}

TEST(FixedSizeListChunks, ItemsAreChunkedAndDecompressBackToItems) {
  // Two lists of three 2-byte items.
  FixedSizeListBlock list;
  list.dimension = 3;
  list.child = std::make_unique<DataBlock>(fixed_values(16, {1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6, 0}));
  auto out = value_mini_block_encoder()->compress(DataBlock(std::move(list)));
  ASSERT_TRUE(out.has_value()) << out.error();
  // Chunks count items, not lists: two lists of three give 6 values.
  EXPECT_EQ(out->first.num_values, 6u);
  EXPECT_EQ(out->second.fixed_size_list().dimension(), 3u);
  EXPECT_EQ(out->second.fixed_size_list().items().flat().bits_per_value(), 16u);
  auto decompressor = CoreDecompressorStrategy().for_mini_block(out->second);
  ASSERT_TRUE(decompressor.has_value()) << decompressor.error();
  EXPECT_EQ((*decompressor)->debug(),
            "FixedSizeListMiniBlockDecompressor { dimension: 3, items: ValueDecompressor { "
            "bytes_per_value: 2 } }");
  // Eight bytes hold four two-byte items, which is one list and a third of the next. Decompression
  // works on items, so a cut inside a list is allowed.
  auto back = (*decompressor)->decompress(out->first.data.slice_bytes(0, 8), 4);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(back->get_if<FixedWidthDataBlock>()->num_values, 4u);

  pb::ArrayEncoding zero;
  // The items are copied from a description that was accepted above, which leaves the zero
  // dimension as the reason for the refusal.
  zero.mutable_fixed_size_list()->set_dimension(0);
  *zero.mutable_fixed_size_list()->mutable_items() = out->second.fixed_size_list().items();
  EXPECT_FALSE(CoreDecompressorStrategy().for_mini_block(zero).has_value());
}

TEST(PerValueAndBlockForms, ValuesPassThroughUnchanged) {
  auto fixed_out = value_per_value_encoder()->compress(fixed(4, 3));
  ASSERT_TRUE(fixed_out.has_value());
  // Alternative 0 holds a fixed-width block and alternative 1 a variable-width one; std::get
  // throws if the wrong one is asked for.
  ASSERT_EQ(fixed_out->first.value.index(), 0u);
  EXPECT_EQ(std::get<0>(fixed_out->first.value).num_values, 3u);
  EXPECT_EQ(fixed_out->second.flat().bits_per_value(), 32u);
  auto fixed_decompressor = CoreDecompressorStrategy().for_fixed_width_values(fixed_out->second);
  ASSERT_TRUE(fixed_decompressor.has_value());
  EXPECT_EQ((*fixed_decompressor)->bits_per_value(), 32u);

  auto var_out = variable_per_value_encoder()->compress(DataBlock(variable({0, 2, 5})));
  ASSERT_TRUE(var_out.has_value());
  EXPECT_EQ(var_out->second.variable().bits_per_offset(), 32u);
  auto var_decompressor = CoreDecompressorStrategy().for_variable_width_values(var_out->second);
  ASSERT_TRUE(var_decompressor.has_value());
  EXPECT_EQ((*var_decompressor)->debug(), "VariableDecoder");
  auto back = (*var_decompressor)->decompress(std::get<1>(std::move(var_out->first.value)));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->num_values(), 2u);

  auto block = value_block_encoder()->compress(fixed(2, 5));
  ASSERT_TRUE(block.has_value());
  // Five two-byte values come out as exactly 10 bytes, with no header, unlike the variable form
  // below.
  EXPECT_EQ(block->size(), 10u);
  auto binary = variable_block_encoder()->compress(DataBlock(variable({0, 2, 5})));
  ASSERT_TRUE(binary.has_value());
  EXPECT_EQ(binary->size(), 25u);

  // Each form refuses the other kind of block rather than stopping.
  EXPECT_FALSE(value_per_value_encoder()->compress(DataBlock(variable({0, 1}))).has_value());
  EXPECT_FALSE(variable_per_value_encoder()->compress(fixed(4, 1)).has_value());
  EXPECT_FALSE(value_block_encoder()->compress(DataBlock(variable({0, 1}))).has_value());
  EXPECT_FALSE(variable_block_encoder()->compress(fixed(4, 1)).has_value());
  // Descriptions of another family.
  pb::ArrayEncoding empty;
  // The two valid descriptions are swapped, so each reaches the lookup meant for the other family.
  EXPECT_FALSE(CoreDecompressorStrategy().for_fixed_width_values(var_out->second).has_value());
  EXPECT_FALSE(CoreDecompressorStrategy().for_variable_width_values(fixed_out->second).has_value());
  EXPECT_FALSE(CoreDecompressorStrategy().for_mini_block(empty).has_value());
  EXPECT_FALSE(CoreDecompressorStrategy().for_block(empty).has_value());
  pb::ArrayEncoding wide;
  wide.mutable_variable()->set_bits_per_offset(255);
  EXPECT_FALSE(CoreDecompressorStrategy().for_variable_width_values(wide).has_value());
}

// The two hooks replace the built-in handling of FSST descriptions, and the counters show when
// they are called. The counters are captured by reference, so they must outlive the strategy.
TEST(DecompressorStrategy, HooksBuildFsstDecompressors) {
  int mini_calls = 0, per_value_calls = 0;
  CoreDecompressorStrategy strategy(
      [&](const pb::ArrayEncoding&) -> Result<std::unique_ptr<MiniBlockDecompressor>> {
        ++mini_calls;
        pb::ArrayEncoding flat;
        flat.mutable_flat()->set_bits_per_value(32);
        // A fresh strategy without hooks does the building, and the stand-alone flat description
        // keeps the result independent of the FSST one passed in.
        return CoreDecompressorStrategy().for_mini_block(flat);
      },
      [&](const pb::ArrayEncoding&) -> Result<std::unique_ptr<PerValueDecompressor>> {
        ++per_value_calls;
        pb::ArrayEncoding variable;
        variable.mutable_variable()->set_bits_per_offset(32);
        return CoreDecompressorStrategy().for_variable_width_values(variable);
      });
  EXPECT_EQ(strategy.debug(), "CoreDecompressorStrategy");
  // Bit-packed chunks are built here, so the hook never sees them.
  pb::ArrayEncoding bitpacked;
  bitpacked.mutable_bitpack2()->set_uncompressed_bits_per_value(32);
  EXPECT_TRUE(strategy.for_mini_block(bitpacked).has_value());
  EXPECT_EQ(mini_calls, 0);
  pb::ArrayEncoding fsst;
  fsst.mutable_fsst();
  // This description has no symbol table, which the strategy without hooks refuses; success here
  // means the hook was asked instead.
  EXPECT_TRUE(strategy.for_mini_block(fsst).has_value());
  EXPECT_TRUE(strategy.for_variable_width_values(fsst).has_value());
  EXPECT_EQ(mini_calls, 1);
  EXPECT_EQ(per_value_calls, 1);
}

}  // namespace
}  // namespace quarn_encoding
