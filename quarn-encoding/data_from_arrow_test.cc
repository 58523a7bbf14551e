/*
 * Builds small Arrow arrays, turns them into blocks and checks the layout, the buffers and the
 * null handling against values worked out by hand. Most tests go through the local convert helper,
 * which supplies the matching row count; the refusal tests call the library directly because they
 * need the error. Several tests also check whether a buffer is borrowed or owned, since avoiding a
 * copy is part of the expected result. The last test converts blocks back to Arrow and compares
 * them with their source arrays.
 */
#include "quarn-encoding/data_from_arrow.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/columnar/builder.h"

namespace quarn_encoding {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using quarn_core::QuarnErrorKind;

using Opt = std::optional<int32_t>;

// Adds up the lengths so the row count matches. A failure is recorded and an empty block returned,
// so the error is never dereferenced and the caller's own checks fail instead.
DataBlock convert(std::vector<ArrayRef> arrays) {
  uint64_t total = 0;
  for (const auto& array : arrays) total += static_cast<uint64_t>(array->length());
  auto block = block_from_arrays(arrays, total);
  EXPECT_TRUE(block.has_value()) << block.error();
  return block ? std::move(*block) : DataBlock();
}

// Copies the bytes out, so the buffer's alignment does not matter. T must match the width stored
// in the block, or the values come out regrouped.
template <class T>
std::vector<T> values_of(const QuarnBuffer& buffer) {
  std::vector<T> out(buffer.size() / sizeof(T));
  std::memcpy(out.data(), buffer.data(), out.size() * sizeof(T));
  return out;
}

std::string text_of(const QuarnBuffer& buffer) {
  return std::string(reinterpret_cast<const char*>(buffer.data()), buffer.size());
}

ArrayRef booleans(std::initializer_list<bool> values) {
  // std::vector<bool> packs its elements and has no array of bool to make a span from, so the
  // values are held as one char each.
  const std::vector<char> bytes(values.begin(), values.end());
  return columnar::BooleanArray::from(
      std::span<const bool>(reinterpret_cast<const bool*>(bytes.data()), bytes.size()));
}

ArrayRef dictionary(ArrayRef keys, ArrayRef values) {
  return columnar::DictionaryArray::make(std::move(keys), std::move(values)).value();
}

TEST(BlockFromArrays, NothingOrOnlyNullsIsAllNull) {
  auto none = block_from_arrays({}, 0);
  ASSERT_TRUE(none.has_value());
  ASSERT_EQ(none->kind(), DataBlockKind::AllNull);
  EXPECT_EQ(none->num_values(), 0u);

  const auto struct_type = DataType::struct_({columnar::Field::make("a", DataType::int32())});
  const auto dict_type = DataType::dictionary(DataType::int8(), DataType::utf8());
  // Nested and dictionary types are included because null input must give AllNull before any
  // layout is chosen by type.
  for (const auto& type : {DataType::int32(), struct_type, dict_type, DataType::null()}) {
    auto block = convert({columnar::new_null_array(type, 2), columnar::new_null_array(type, 3)});
    ASSERT_EQ(block.kind(), DataBlockKind::AllNull) << type.to_string();
    EXPECT_EQ(block.num_values(), 5u);
  }
}

TEST(BlockFromArrays, BooleansBecomeOneBitmap) {
  auto block = convert({booleans({true, false, true}), booleans({false, true})});
  const auto* fixed = block.get_if<FixedWidthDataBlock>();
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->bits_per_value, 1u);
  EXPECT_EQ(fixed->num_values, 5u);
  // The rows 1, 0, 1 and 0, 1 fill bits 0 to 4, which reads as binary 10101. The second array
  // carries on at bit 3 instead of starting a new byte.
  EXPECT_EQ(fixed->data.data()[0], 0x15);
  EXPECT_TRUE(fixed->data.is_borrowed());
}

TEST(BlockFromArrays, StringOffsetsAreStitched) {
  auto block =
      convert({columnar::StringArray::from({"ab", "c"}), columnar::StringArray::from({"", "def"})});
  const auto* variable = block.get_if<VariableWidthBlock>();
  ASSERT_NE(variable, nullptr);
  EXPECT_EQ(variable->bits_per_offset, 32);
  // The first array ends at 3, so the second one's offsets 0, 0, 3 add 3 and 6; the repeated 3 is
  // the empty string.
  EXPECT_EQ(values_of<uint32_t>(variable->offsets), (std::vector<uint32_t>{0, 2, 3, 3, 6}));
  EXPECT_EQ(text_of(variable->data), "abcdef");
  // Two arrays have separate value buffers, so their bytes must be joined in a new one.
  EXPECT_TRUE(variable->data.is_owned());
  // The longest string is "def". Finding the figure here shows that statistics were computed
  // during the conversion.
  EXPECT_EQ(require_single_stat(block, Stat::MaxLength), 3u);
}

TEST(BlockFromArrays, SlicedStringsBorrowTheirBytes) {
  auto strings = columnar::StringArray::from({"hello", "ab", "cde"});
  auto sliced = strings->slice(1, 2);  // its offsets start at 5
  auto block = convert({sliced});
  const auto* variable = block.get_if<VariableWidthBlock>();
  ASSERT_NE(variable, nullptr);
  // The source offsets 5, 7, 10 have 5 taken off each.
  EXPECT_EQ(values_of<uint32_t>(variable->offsets), (std::vector<uint32_t>{0, 2, 5}));
  EXPECT_TRUE(variable->data.is_borrowed());
  const auto& source = columnar::as<columnar::StringArray>(*strings)->value_data();
  // Comparing addresses proves that the bytes were not copied: the block points 5 bytes into the
  // original buffer, just past "hello".
  EXPECT_EQ(variable->data.data(), source.data() + 5);
  EXPECT_EQ(text_of(variable->data), "abcde");

  auto large = convert({columnar::LargeStringArray::from({"x", "yz"})});
  const auto* wide = large.get_if<VariableWidthBlock>();
  ASSERT_NE(wide, nullptr);
  EXPECT_EQ(wide->bits_per_offset, 64);
  EXPECT_EQ(values_of<uint64_t>(wide->offsets), (std::vector<uint64_t>{0, 1, 3}));
}

TEST(BlockFromArrays, ThirtyTwoBitOffsetsNeverWrap) {
  // The first array claims almost 2^31 value bytes; its bytes are never read, because the
  // second array's offsets are refused before anything is copied.
  static uint64_t anchor = 0;
  // This is 2147483637, which leaves room for 10 more bytes below the 32-bit limit. The 20 bytes
  // of the second array go past it.
  const int32_t huge = std::numeric_limits<int32_t>::max() - 10;
  // Put together by hand because the value buffer claims far more bytes than the eight that really
  // lie behind it.
  columnar::ArrayData parts;
  parts.type = DataType::utf8();
  parts.length = 1;
  parts.null_count = 0;
  parts.buffers = {columnar::Buffer::from_vector(std::vector<int32_t>{0, huge}),
                   columnar::Buffer::wrap_static(&anchor, huge)};
  auto first = columnar::make_array(columnar::ArrayData::make_unchecked(std::move(parts)));
  auto second = columnar::StringArray::from({"twenty bytes of text"});
  const ArrayRef arrays[] = {first, second};
  auto block = block_from_arrays(arrays, 2);
  ASSERT_FALSE(block.has_value());
  EXPECT_EQ(block.error().kind(), QuarnErrorKind::InvalidInput);
  // The message has to point the caller to the types that can hold such a page.
  EXPECT_NE(block.error().to_string().find("64-bit offset types"), std::string::npos);
}

TEST(BlockFromArrays, FixedWidthValuesWithNulls) {
  auto block = convert({columnar::Int32Array::from(std::vector<Opt>{1, std::nullopt, 3})});
  const auto* nullable = block.get_if<NullableDataBlock>();
  ASSERT_NE(nullable, nullptr);
  // Only the low three bits belong to rows, so the rest are masked off. Binary 101 marks the
  // middle row as null.
  EXPECT_EQ(nullable->nulls.data()[0] & 0b111, 0b101);
  const auto* fixed = nullable->data->get_if<FixedWidthDataBlock>();
  ASSERT_NE(fixed, nullptr);
  EXPECT_EQ(fixed->bits_per_value, 32u);
  EXPECT_EQ(fixed->num_values, 3u);
  const auto values = values_of<int32_t>(fixed->data);
  // Slot 1 is not checked, because the value under a null carries no meaning.
  EXPECT_EQ(values[0], 1);
  EXPECT_EQ(values[2], 3);
}

TEST(BlockFromArrays, SlicedFixedWidthArraysGiveOnlyTheirSlots) {
  auto ints = columnar::Int64Array::from({1, 2, 3, 4, 5});
  auto block = convert({ints->slice(1, 2), ints->slice(4, 1)});
  const auto* fixed = block.get_if<FixedWidthDataBlock>();
  ASSERT_NE(fixed, nullptr);
  // The slices cover slots 1 to 2 and slot 4; copying the shared buffer whole would have brought
  // in 1 and 4 as well.
  EXPECT_EQ(values_of<int64_t>(fixed->data), (std::vector<int64_t>{2, 3, 5}));
}

TEST(BlockFromArrays, DictionaryNullsFoldIntoTheKeys) {
  auto block = convert(
      {dictionary(columnar::Int8Array::from(std::vector<std::optional<int8_t>>{0, std::nullopt, 1}),
                  columnar::StringArray::from({"a", "b"}))});
  const auto* dict = block.get_if<DictionaryDataBlock>();
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(dict->indices.bits_per_value, 8u);
  EXPECT_TRUE(dict->indices.data.is_owned());
  // Neither "a" nor "b" is null, so a null is appended as entry 2 and the null key is set to it.
  EXPECT_EQ(values_of<int8_t>(dict->indices.data), (std::vector<int8_t>{0, 2, 1}));
  const auto* values = dict->dictionary->get_if<NullableDataBlock>();
  ASSERT_NE(values, nullptr);
  // The two strings are valid and the appended third entry is not.
  EXPECT_EQ(values->nulls.data()[0] & 0b111, 0b011);
  ASSERT_EQ(values->data->kind(), DataBlockKind::VariableWidth);
  EXPECT_EQ(values->data->num_values(), 3u);

  // Without nulls the keys are borrowed as they are.
  auto plain = convert(
      {dictionary(columnar::Int16Array::from({1, 0, 1}), columnar::StringArray::from({"a", "b"}))});
  const auto* keys = plain.get_if<DictionaryDataBlock>();
  ASSERT_NE(keys, nullptr);
  // With no null to write in, the keys need no copy.
  EXPECT_TRUE(keys->indices.data.is_borrowed());
  EXPECT_EQ(values_of<int16_t>(keys->indices.data), (std::vector<int16_t>{1, 0, 1}));
  EXPECT_EQ(keys->dictionary->kind(), DataBlockKind::VariableWidth);
}

TEST(BlockFromArrays, DictionaryKeysWidenWhenTheNullDoesNotFit) {
  std::vector<std::string> words;
  std::vector<std::string_view> views;
  // With 128 words the last index, 127, is the largest an int8 key can hold, so the null appended
  // at 128 is the first that does not fit.
  for (int i = 0; i < 128; ++i) words.push_back("w" + std::to_string(i));
  // The views are taken only after words has stopped growing, since a reallocation would move the
  // strings and leave earlier views dangling.
  for (const auto& word : words) views.push_back(word);
  auto keys = columnar::Int8Array::from(std::vector<std::optional<int8_t>>{127, std::nullopt, 0});
  auto block = convert({dictionary(keys, columnar::StringArray::from(views))});
  const auto* dict = block.get_if<DictionaryDataBlock>();
  ASSERT_NE(dict, nullptr);
  EXPECT_EQ(dict->indices.bits_per_value, 32u);
  // All keys move to 32 bits, not just the null one, and the valid keys keep their values.
  EXPECT_EQ(values_of<uint32_t>(dict->indices.data), (std::vector<uint32_t>{127, 128, 0}));
  EXPECT_EQ(dict->dictionary->num_values(), 129u);
}

TEST(BlockFromArrays, DictionaryWithANullValueReusesIt) {
  auto values = columnar::StringArray::from(
      std::vector<std::optional<std::string_view>>{"a", "b", "c", "d", std::nullopt, "f"});
  auto keys = columnar::UInt8Array::from(
      std::vector<std::optional<uint8_t>>{std::nullopt, 1, std::nullopt, 5});
  auto block = convert({dictionary(keys, values)});
  const auto* dict = block.get_if<DictionaryDataBlock>();
  ASSERT_NE(dict, nullptr);
  // The dictionary's own null sits at index 4, so both null keys become 4 while 1 and 5 stay.
  EXPECT_EQ(values_of<uint8_t>(dict->indices.data), (std::vector<uint8_t>{4, 1, 4, 5}));
  // Still the original six entries, so no second null was appended.
  EXPECT_EQ(dict->dictionary->num_values(), 6u);
}

TEST(BlockFromArrays, FixedSizeListsAndStructs) {
  std::vector<float> items(12);
  for (int i = 0; i < 12; ++i) items[i] = float(i);
  auto lists = columnar::FixedSizeListArray::make(columnar::Float32Array::from(items), 3).value();
  auto block = convert({lists});
  const auto* list = block.get_if<FixedSizeListBlock>();
  ASSERT_NE(list, nullptr);
  EXPECT_EQ(list->dimension, 3u);
  const auto* child = list->child->get_if<FixedWidthDataBlock>();
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->bits_per_value, 32u);
  // Four lists of three items give a child of 12 values; the child counts items, not lists.
  EXPECT_EQ(child->num_values, 12u);

  // A slice of lists gives only its own items.
  auto sliced = convert({lists->slice(2, 2)});
  // Lists 2 and 3 start at item 6, so the first six floats must not appear.
  EXPECT_EQ(values_of<float>(
                sliced.get_if<FixedSizeListBlock>()->child->get_if<FixedWidthDataBlock>()->data),
            (std::vector<float>{6, 7, 8, 9, 10, 11}));

  // Lists of strings keep the statistics their items got.
  auto words =
      columnar::FixedSizeListArray::make(columnar::StringArray::from({"a", "bb", "c", "d"}), 2)
          .value();
  auto word_block = convert({words});
  // The longest item has 2 bytes and each list has 2 items, which gives 4. It is an upper bound,
  // as the longer list, "a" and "bb", has only 3 bytes.
  EXPECT_EQ(require_single_stat(word_block, Stat::MaxLength), 4u);

  auto ints = columnar::Int32Array::from(std::vector<Opt>{1, std::nullopt, 3});
  auto strings = columnar::StringArray::from({"x", "y", "z"});
  auto fields = columnar::StructArray::make({columnar::Field::make("i", DataType::int32()),
                                             columnar::Field::make("s", DataType::utf8())},
                                            {ints, strings},
                                            [] {
                                              // Makes the third struct null while its string field
                                              // still holds "z", so the null exists only at the
                                              // struct level.
                                              const bool valid[] = {true, true, false};
                                              return columnar::Bitmap::from_bools(valid);
                                            }())
                    .value();
  auto rows = convert({fields});
  const auto* nullable = rows.get_if<NullableDataBlock>();
  ASSERT_NE(nullable, nullptr);
  EXPECT_EQ(nullable->nulls.data()[0] & 0b111, 0b011);
  const auto* children = nullable->data->get_if<StructDataBlock>();
  ASSERT_NE(children, nullptr);
  ASSERT_EQ(children->children.size(), 2u);
  // The integer field has a null of its own at row 1 and is wrapped for it.
  EXPECT_EQ(children->children[0].kind(), DataBlockKind::Nullable);
  // The null struct at row 2 is not passed down, so the string field, which has no nulls itself,
  // stays unwrapped.
  EXPECT_EQ(children->children[1].kind(), DataBlockKind::VariableWidth);
}

TEST(BlockFromArrays, RefusedInputs) {
  auto list = columnar::ListArray::make({0, 1}, columnar::Int32Array::from({1})).value();
  auto refused = block_from_array(list);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::NotSupported);
  EXPECT_NE(refused.error().to_string().find("cannot be converted to data block"),
            std::string::npos);

  const ArrayRef arrays[] = {columnar::Int32Array::from({1, 2})};
  // The array has 2 rows and 3 are asked for.
  auto miscounted = block_from_arrays(arrays, 3);
  ASSERT_FALSE(miscounted.has_value());
  EXPECT_EQ(miscounted.error().kind(), QuarnErrorKind::InvalidInput);

  // The lengths do add up to 2, so the differing types are the only reason left to refuse.
  const ArrayRef mixed[] = {columnar::Int32Array::from({1}), columnar::Int64Array::from({2})};
  EXPECT_FALSE(block_from_arrays(mixed, 2).has_value());
}

TEST(BlockFromArrays, RoundTripsThroughArrow) {
  struct Case {
    ArrayRef array;
  };
  auto ints = columnar::Int32Array::from(std::vector<Opt>{1, std::nullopt, 3});
  auto strings = columnar::StringArray::from(
      std::vector<std::optional<std::string_view>>{"a", std::nullopt, "ccc"});
  auto flags = booleans({true, false, true, true});
  auto lists =
      columnar::FixedSizeListArray::make(columnar::Float32Array::from({1, 2, 3, 4}), 2).value();
  // Each array is turned into an ArrayRef so that the braced list has a single element type. The
  // set covers nulls in fixed-width and string values, packed bits and a nested type.
  for (const auto& array : {ArrayRef(ints), ArrayRef(strings), ArrayRef(flags), ArrayRef(lists)}) {
    auto block = block_from_array(array);
    ASSERT_TRUE(block.has_value());
    // The block is moved in, so the result is compared with the source array and the block is not
    // used again.
    auto data = data_block_into_arrow(std::move(*block), array->type(), true);
    ASSERT_TRUE(data.has_value()) << data.error();
    EXPECT_TRUE(columnar::array_equal(*columnar::make_array(*data), *array)) << array->to_string();
  }
}

}  // namespace
}  // namespace quarn_encoding
