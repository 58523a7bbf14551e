/*
 * Appends row ranges of small hand-built blocks to a DataBlockBuilder and compares the finished
 * block with values worked out by hand. A builder takes its layout from the first append it
 * accepts, gathers further rows, and gives up its block through finish on an rvalue. The cases
 * cover whole bytes, single bits, strings, structs and lists, then the appends that must be
 * refused. Those last ones matter most: a refusal has to leave the rows already gathered as they
 * were, so the tests go on to finish or append again afterwards.
 */
#include "quarn-encoding/data_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace quarn_encoding {
namespace {

using quarn_core::QuarnErrorKind;

// Copies the object bytes of the values, so the width follows from T: three int32_t values give 12
// bytes at 32 bits per value.
template <class T>
FixedWidthDataBlock fixed_block(std::vector<T> values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return FixedWidthDataBlock{QuarnBuffer::owned(std::move(bytes)), 8 * sizeof(T), values.size(),
                             new_block_info()};
}

// Needs at least one offset, since n values have n + 1 offsets and an empty vector would make the
// count wrap. The offsets are not compared with the bytes here, which lets the refusal tests build
// inconsistent blocks.
DataBlock strings_block(std::string_view bytes, std::vector<uint32_t> offsets) {
  // Read before the offsets are moved into the buffer below.
  const auto n = offsets.size() - 1;
  return VariableWidthBlock{QuarnBuffer::owned(std::vector<uint8_t>(bytes.begin(), bytes.end())),
                            QuarnBuffer::buffer_from_vec(std::move(offsets)), 32, n,
                            new_block_info()};
}

// Goes through memcpy so the buffer need not be aligned for T. Bytes left over after the last
// whole T are dropped.
template <class T>
std::vector<T> values_of(const QuarnBuffer& buffer) {
  std::vector<T> out(buffer.size() / sizeof(T));
  std::memcpy(out.data(), buffer.data(), out.size() * sizeof(T));
  return out;
}

TEST(DataBlockBuilder, FixedWidthRows) {
  std::vector<int32_t> ten = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  DataBlock block(fixed_block(ten));
  DataBlockBuilder builder(64);
  ASSERT_TRUE(builder.append(block, {2, 5}).has_value());
  // An empty range inside the block is accepted and adds nothing, so the totals below stay at 3
  // values and 12 bytes.
  ASSERT_TRUE(builder.append(block, {7, 7}).has_value());
  auto done = std::move(builder).finish();
  ASSERT_TRUE(done.has_value());
  const auto* fixed = done->get_if<FixedWidthDataBlock>();
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->data.size(), 12u);
  EXPECT_EQ(fixed->num_values, 3u);
  EXPECT_EQ(values_of<int32_t>(fixed->data), (std::vector<int32_t>{2, 3, 4}));
  EXPECT_TRUE(fixed->block_info.is_empty());

  // Zero rows still settle the layout: finish gives an empty fixed-width block here, while a
  // builder that never saw an append gives an error.
  DataBlockBuilder empty_rows(0);
  ASSERT_TRUE(empty_rows.append(block, {4, 4}).has_value());
  auto nothing = std::move(empty_rows).finish();
  ASSERT_TRUE(nothing.has_value());
  ASSERT_EQ(nothing->kind(), DataBlockKind::FixedWidth);
  EXPECT_EQ(nothing->num_values(), 0u);
}

// Bit ranges of any start and length land at any bit of the output, byte boundaries and
// 64-bit runs included; the bits past the last value stay clear.
TEST(DataBlockBuilder, BitRangesKeepTheirOrderAtAnyOffset) {
  std::vector<uint8_t> source(40);
  // Neighbouring bytes differ (11, 48, 85, ...), so a bit copied from the wrong place is likely to
  // show.
  for (size_t i = 0; i < source.size(); ++i) source[i] = uint8_t(i * 37 + 11);
  // Bits are numbered from the least significant end of each byte.
  auto bit = [&](uint64_t i) { return (source[i / 8] >> (i % 8)) & 1; };
  // The lengths are 1, 7, 71, 0, 189 and 8, so the ranges land at output bits 0, 1, 8, 79, 79 and
  // 268. That covers aligned and unaligned targets, an empty range and runs longer than 64 bits.
  const std::vector<RowRange> ranges = {{3, 4}, {0, 7}, {9, 80}, {100, 100}, {130, 319}, {5, 13}};
  DataBlock block(
      FixedWidthDataBlock{QuarnBuffer::owned(source), 1, 8 * source.size(), new_block_info()});
  DataBlockBuilder builder(8);
  std::vector<int> expected;
  for (const RowRange& r : ranges) {
    ASSERT_TRUE(builder.append(block, r).has_value());
    for (uint64_t i = r.start; i < r.end; ++i) expected.push_back(bit(i));
  }
  auto done = std::move(builder).finish();
  ASSERT_TRUE(done.has_value());
  const auto* fixed = done->get_if<FixedWidthDataBlock>();
  ASSERT_NE(fixed, nullptr);
  ASSERT_EQ(fixed->num_values, expected.size());
  ASSERT_EQ(fixed->data.size(), (expected.size() + 7) / 8);
  // Runs over whole bytes, not just values: 276 bits fill 35 bytes, and the last 4 bits must be 0.
  for (size_t i = 0; i < 8 * fixed->data.size(); ++i) {
    const int got = (fixed->data.data()[i / 8] >> (i % 8)) & 1;
    EXPECT_EQ(got, i < expected.size() ? expected[i] : 0) << "bit " << i;
  }
}

TEST(DataBlockBuilder, VariableWidthRowsAreRebased) {
  DataBlock block = strings_block("abcdefghi", {0, 2, 5, 9});
  DataBlockBuilder builder(16);
  // Rows 1 and 2 are "cde" and "fghi"; row 0, "ab", follows them in the output although it comes
  // first in the source.
  ASSERT_TRUE(builder.append(block, {1, 3}).has_value());
  ASSERT_TRUE(builder.append(block, {0, 1}).has_value());
  auto done = std::move(builder).finish();
  ASSERT_TRUE(done.has_value());
  const auto* variable = done->get_if<VariableWidthBlock>();
  ASSERT_NE(variable, nullptr);
  EXPECT_EQ(
      std::string(reinterpret_cast<const char*>(variable->data.data()), variable->data.size()),
      "cdefghiab");
  // The lengths 3, 4 and 2 add up from 0, whatever the offsets were in the source block.
  EXPECT_EQ(values_of<uint32_t>(variable->offsets), (std::vector<uint32_t>{0, 3, 7, 9}));
  EXPECT_EQ(variable->num_values, 3u);

  // Decoded blocks may start at any offset.
  DataBlock shifted = strings_block("xxabc", {2, 3, 5});
  DataBlockBuilder again(0);
  // The values are "a" and "bc"; the leading "xx" belongs to no value, so the first offset, 2, is
  // taken off each one.
  ASSERT_TRUE(again.append(shifted, {0, 2}).has_value());
  auto rebased = std::move(again).finish();
  EXPECT_EQ(values_of<uint32_t>(rebased->get_if<VariableWidthBlock>()->offsets),
            (std::vector<uint32_t>{0, 1, 3}));
}

TEST(DataBlockBuilder, StructsAndListsOfFixedWidthChildren) {
  std::vector<DataBlock> children;
  children.push_back(fixed_block<uint32_t>({1, 2, 3}));
  children.push_back(fixed_block<uint64_t>({10, 20, 30}));
  DataBlock fields(StructDataBlock{std::move(children), new_block_info()});
  // The size estimate is shared out by value width: 4 of the 12 bytes in a row give 400 of 1200,
  // and the other 8 give 800.
  auto appender = new_appender(fields, 1200);
  ASSERT_TRUE(appender.has_value());
  const auto text = (*appender)->debug();
  EXPECT_NE(text.find("bits_per_value: 32, bytes_per_value: 4, values: 0 bytes of 400 reserved"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("bits_per_value: 64, bytes_per_value: 8, values: 0 bytes of 800 reserved"),
            std::string::npos)
      << text;
  ASSERT_TRUE((*appender)->append(fields, {1, 3}).has_value());
  auto rows = (*appender)->finish();
  const auto& out = *rows.get_if<StructDataBlock>();
  EXPECT_EQ(values_of<uint64_t>(out.children[1].get_if<FixedWidthDataBlock>()->data),
            (std::vector<uint64_t>{20, 30}));

  std::vector<int16_t> items(12);
  for (int i = 0; i < 12; ++i) items[i] = static_cast<int16_t>(i);
  DataBlock lists(FixedSizeListBlock{std::make_unique<DataBlock>(fixed_block(items)), 4});
  DataBlockBuilder builder(0);
  // A list row covers dimension items, so row 1 of 4-item lists is items 4 to 7.
  ASSERT_TRUE(builder.append(lists, {1, 2}).has_value());
  auto one = std::move(builder).finish();
  ASSERT_TRUE(one.has_value());
  const auto& list = *one->get_if<FixedSizeListBlock>();
  EXPECT_EQ(list.dimension, 4u);
  EXPECT_EQ(values_of<int16_t>(list.child->get_if<FixedWidthDataBlock>()->data),
            (std::vector<int16_t>{4, 5, 6, 7}));
}

TEST(DataBlockBuilder, RefusedAppendsLeaveTheBuilderUnchanged) {
  DataBlock ints(fixed_block<int32_t>({1, 2, 3}));
  DataBlockBuilder builder(0);
  ASSERT_TRUE(builder.append(ints, {0, 1}).has_value());

  struct Case {
    std::string name;
    DataBlock block;
    RowRange rows;
  };
  std::vector<Case> cases;
  // The block has 3 rows, so an end of 4 is refused even though row 2 exists.
  cases.push_back({"past the end", DataBlock(fixed_block<int32_t>({1, 2, 3})), {2, 4}});
  cases.push_back({"reversed", DataBlock(fixed_block<int32_t>({1, 2, 3})), {2, 1}});
  cases.push_back({"other width", DataBlock(fixed_block<int64_t>({1})), {0, 1}});
  cases.push_back({"other variant", strings_block("a", {0, 1}), {0, 1}});
  for (auto& c : cases) {
    auto refused = builder.append(c.block, c.rows);
    ASSERT_FALSE(refused.has_value()) << c.name;
    EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput) << c.name;
  }
  auto done = std::move(builder).finish();
  // Just the one row accepted before the refusals is left.
  EXPECT_EQ(done->num_values(), 1u);

  DataBlockBuilder strings(0);
  // The third offset falls from 2 to 1, which would give the second value a negative length.
  auto bad_offsets = strings_block("abc", {0, 2, 1, 3});
  EXPECT_FALSE(strings.append(bad_offsets, {0, 3}).has_value());
  auto past_bytes = strings_block("abc", {0, 9});
  EXPECT_FALSE(strings.append(past_bytes, {0, 1}).has_value());
  // A block refused at its second offset leaves neither offsets nor bytes behind.
  ASSERT_TRUE(strings.append(strings_block("xyz", {0, 1, 3}), {0, 2}).has_value());
  // The offsets 0, 1, 3 are in order and the fault comes at 2, so a builder that wrote as it
  // checked would already hold part of this block.
  EXPECT_FALSE(strings.append(strings_block("abcd", {0, 1, 3, 2, 4}), {0, 4}).has_value());
  ASSERT_TRUE(strings.append(strings_block("q", {0, 1}), {0, 1}).has_value());
  auto kept = std::move(strings).finish();
  ASSERT_TRUE(kept.has_value());
  const auto& text = *kept->get_if<VariableWidthBlock>();
  EXPECT_EQ(text.num_values, 3u);
  // "q" starts at 3, right after "xyz", which shows that nothing of "abcd" was kept.
  EXPECT_EQ(values_of<uint32_t>(text.offsets), (std::vector<uint32_t>{0, 1, 3, 4}));
  EXPECT_EQ(std::string(text.data.bytes().begin(), text.data.bytes().end()), "xyzq");

  auto never = std::move(DataBlockBuilder(0)).finish();
  ASSERT_FALSE(never.has_value());
  EXPECT_EQ(never.error().text(), "DataBlockBuilder didn't see any data");

  DataBlockBuilder nullable(0);
  auto unsupported = nullable.append(DataBlock(AllNullDataBlock{2}), {0, 1});
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().kind(), QuarnErrorKind::NotSupported);
}

TEST(DataBlockBuilder, ThirtyTwoBitOffsetsNeverWrap) {
  DataBlockBuilder builder(0);
  ASSERT_TRUE(builder.append(strings_block("0123456789", {0, 10}), {0, 1}).has_value());
  // A block whose one value claims almost 2^32 bytes; they are never read, because the
  // append is refused before anything is copied.
  static uint64_t anchor = 0;
  // This is 4294967290, which fits in 32 bits by itself. After the 10 bytes already held the end
  // would be 4294967300, past the largest offset, 4294967295.
  const uint32_t huge = std::numeric_limits<uint32_t>::max() - 5;
  // The buffer claims as many bytes as the offset needs, so the value lies within its own block
  // and the running total is what must be refused.
  DataBlock claimed(VariableWidthBlock{
      QuarnBuffer::borrowed(columnar::Buffer::wrap_static(&anchor, huge)),
      QuarnBuffer::buffer_from_vec(std::vector<uint32_t>{0, huge}), 32, 1, new_block_info()});
  auto refused = builder.append(claimed, {0, 1});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput);
  auto done = std::move(builder).finish();
  EXPECT_EQ(done->num_values(), 1u);
}

}  // namespace
}  // namespace quarn_encoding
