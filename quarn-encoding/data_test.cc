/*
 * Checks data blocks from construction to Arrow output: what they report about themselves, how
 * they break into buffers, lose validity, share memory, flatten as fixed-size lists and convert to
 * arrays. Small builders turn literal values into owned buffers and nest them through unique
 * pointers, so each test can state exact byte counts and rows. Many operations are called on
 * rvalues and consume the block, which is why tests rebuild their input instead of reusing it.
 * Conversion tests go one step further and read values back through a typed array, so a wrong
 * layout shows up as a wrong row.
 */
#include "quarn-encoding/data.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "platform/columnar/array.h"

namespace quarn_encoding {
namespace {

using columnar::DataType;
using quarn_core::QuarnErrorKind;

// Composite blocks hold their child through a unique pointer, so the child is moved to the heap
// here and the parent becomes its only owner.
std::unique_ptr<DataBlock> boxed(DataBlock block) {
  return std::make_unique<DataBlock>(std::move(block));
}

// Copies the raw object bytes of the values into an owned buffer, so T must be trivially copyable.
// Three int32_t values give 12 bytes, in the byte order of the host.
template <class T>
QuarnBuffer owned_values(std::vector<T> values) {
  std::vector<uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return QuarnBuffer::owned(std::move(bytes));
}

FixedWidthDataBlock int32_block(std::vector<int32_t> values) {
  // The count is taken first because the vector is moved away while the block is being built.
  const auto n = values.size();
  return FixedWidthDataBlock{owned_values(std::move(values)), 32, n, new_block_info()};
}

// Offsets hold one entry more than there are strings, so they must not be empty: the unsigned
// subtraction would wrap. With "abc" and {0, 1, 3} there are two values, "a" and "bc".
VariableWidthBlock strings_block(std::string_view bytes, std::vector<uint32_t> offsets) {
  const auto n = offsets.size() - 1;
  return VariableWidthBlock{QuarnBuffer::owned(std::vector<uint8_t>(bytes.begin(), bytes.end())),
                            QuarnBuffer::buffer_from_vec(std::move(offsets)), 32, n,
                            new_block_info()};
}

// Three rows with 8-bit indices 0, 1, 0 into the two strings "a" and "b", so the rows read a, b,
// a. Row count and dictionary size differ on purpose, which lets tests tell them apart.
DataBlock dictionary_block() {
  return DictionaryDataBlock{
      FixedWidthDataBlock{owned_values<int8_t>({0, 1, 0}), 8, 3, new_block_info()},
      boxed(strings_block("ab", {0, 1, 2}))};
}

TEST(DataBlock, NamesAndSimpleQueries) {
  DataBlock empty;
  EXPECT_EQ(data_block_name(empty), "Empty");
  EXPECT_EQ(empty.num_values(), 0u);
  EXPECT_EQ(empty.data_size(), 0u);

  DataBlock nullable(NullableDataBlock{boxed(strings_block("abc", {0, 1, 3})),
                                       QuarnBuffer::owned({0b11}), new_block_info()});
  EXPECT_EQ(data_block_name(nullable), "Nullable");
  EXPECT_EQ(nullable.num_values(), 2u);
  // Three value bytes, three 4-byte offsets and one bitmap byte: the size covers the validity as
  // well as the child.
  EXPECT_EQ(nullable.data_size(), 3u + 12u + 1u);
  EXPECT_TRUE(nullable.is_variable());

  DataBlock list(FixedSizeListBlock{boxed(int32_block({1, 2, 3, 4, 5, 6})), 3});
  // Rows of the list, not items: 6 items at dimension 3 make 2 rows, while the size below counts
  // all 6 items of 4 bytes.
  EXPECT_EQ(list.num_values(), 2u);
  EXPECT_EQ(list.data_size(), 24u);
  EXPECT_FALSE(list.is_variable());

  EXPECT_EQ(DataBlock(AllNullDataBlock{7}).debug(), "AllNull(AllNullDataBlock { num_values: 7 })");
  EXPECT_EQ(data_block_name(dictionary_block()), "Dictionary");
  // The count follows the indices; the dictionary itself has only two entries.
  EXPECT_EQ(dictionary_block().num_values(), 3u);
}

TEST(DataBlock, BufferListOrder) {
  DataBlock nullable(NullableDataBlock{boxed(strings_block("abc", {0, 1, 3})),
                                       QuarnBuffer::owned({0b11}), new_block_info()});
  auto buffers = std::move(nullable).buffer_list();
  ASSERT_EQ(buffers.size(), 3u);
  EXPECT_EQ(buffers[0].size(), 1u);   // bitmap
  EXPECT_EQ(buffers[1].size(), 12u);  // offsets
  EXPECT_EQ(buffers[2].size(), 3u);   // data

  auto dictionary = dictionary_block().buffer_list();
  ASSERT_EQ(dictionary.size(), 3u);
  EXPECT_EQ(dictionary[0].size(), 3u);  // indices, then the dictionary's offsets and data
  EXPECT_EQ(dictionary[1].size(), 12u);
}

TEST(DataBlock, StripValidity) {
  // Stripping a dictionary leaves just its 8-bit indices; the string values are dropped.
  auto indices = dictionary_block().strip_validity();
  ASSERT_EQ(indices.kind(), DataBlockKind::FixedWidth);
  EXPECT_EQ(indices.get_if<FixedWidthDataBlock>()->bits_per_value, 8u);

  DataBlock nullable(
      NullableDataBlock{boxed(int32_block({1, 2})), QuarnBuffer::owned({0b01}), new_block_info()});
  std::vector<DataBlock> children;
  children.push_back(std::move(nullable));
  DataBlock fields(StructDataBlock{std::move(children), new_block_info()});
  // A struct has no bitmap of its own here, so the call has to reach into the children and unwrap
  // the nullable one.
  auto stripped = std::move(fields).strip_validity();
  EXPECT_EQ(stripped.get_if<StructDataBlock>()->children[0].kind(), DataBlockKind::FixedWidth);
}

// These misuses end the process instead of returning an error, so each statement runs in a death
// test that matches the message printed.
TEST(DataBlockDeathTest, ContractStops) {
  EXPECT_DEATH(DataBlock(AllNullDataBlock{3}).strip_validity(),
               "Cannot remove validity on all-null data");
  EXPECT_DEATH(DataBlock(OpaqueBlock{{}, 1, new_block_info()}).is_variable(),
               "Does not make sense to ask if an Opaque block is variable");
}

TEST(DataBlock, CloningSharesBuffersAndStatistics) {
  DataBlock block(NullableDataBlock{boxed(int32_block({1, 2, 3})), QuarnBuffer::owned({0b101}),
                                    new_block_info()});
  // Must come before shallow_clone: the buffers are still owned at this point, and try_clone
  // refuses those.
  auto refused = block.try_clone();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().text(), "try_clone called on an owned buffer");

  // Changes the source block too: its buffers become shareable, which is why the same try_clone
  // call succeeds on the next line.
  auto shallow = block.shallow_clone();
  auto clone = block.try_clone();
  ASSERT_TRUE(clone.has_value());
  const auto& original = *block.get_if<NullableDataBlock>();
  const auto& copy = *clone->get_if<NullableDataBlock>();
  // Equal addresses prove that the bytes are shared, which comparing contents could not show.
  EXPECT_EQ(copy.nulls.data(), original.nulls.data());
  const auto& inner = *original.data->get_if<FixedWidthDataBlock>();
  const auto& inner_copy = *copy.data->get_if<FixedWidthDataBlock>();
  EXPECT_EQ(inner_copy.data.data(), inner.data.data());
  EXPECT_TRUE(inner_copy.block_info.shares_map_with(inner.block_info));
  EXPECT_TRUE(shallow.get_if<NullableDataBlock>()->block_info.shares_map_with(original.block_info));
}

TEST(DataBlock, FlattenAndUnflattenFixedSizeLists) {
  std::vector<int32_t> items(30);
  for (int i = 0; i < 30; ++i) items[i] = i;
  FixedSizeListBlock list{boxed(int32_block(items)), 3};
  auto flat = std::move(list).try_flatten_list();
  ASSERT_TRUE(flat.has_value());
  // Each list becomes one wide value: 3 items of 32 bits give 96 bits, and 30 items give 10
  // values.
  EXPECT_EQ(flat->bits_per_value, 96u);
  EXPECT_EQ(flat->num_values, 10u);

  // Nested lists flatten through both levels.
  FixedSizeListBlock nested{boxed(FixedSizeListBlock{boxed(int32_block(items)), 3}), 2};
  auto twice = std::move(nested).try_flatten_list();
  ASSERT_TRUE(twice.has_value());
  // Dimensions multiply: 2 x 3 x 32 bits is 192, and 30 / 6 leaves 5 values.
  EXPECT_EQ(twice->bits_per_value, 192u);
  EXPECT_EQ(twice->num_values, 5u);

  // Item-level nulls have no place in a single wide value, so flattening must refuse. Four bitmap
  // bytes give 32 bits, enough for the 30 items.
  FixedSizeListBlock with_nulls{
      boxed(NullableDataBlock{boxed(int32_block(items)), QuarnBuffer::zeroed_bytes(4),
                              new_block_info()}),
      3};
  EXPECT_FALSE(std::move(with_nulls).try_flatten_list().has_value());

  // Reverses the flattening from the type alone: 96 / 3 gives 32 bits per item and 10 x 3 gives 30
  // items.
  auto unflat = unflatten_list(std::move(*flat), DataType::fixed_size_list(DataType::int32(), 3));
  ASSERT_EQ(unflat.kind(), DataBlockKind::FixedSizeList);
  const auto& back = *unflat.get_if<FixedSizeListBlock>();
  EXPECT_EQ(back.dimension, 3u);
  const auto& child = *back.child->get_if<FixedWidthDataBlock>();
  EXPECT_EQ(child.bits_per_value, 32u);
  EXPECT_EQ(child.num_values, 30u);

  // A type that is not a fixed-size list leaves the block as it was.
  EXPECT_EQ(unflatten_list(int32_block({1}), DataType::int32()).kind(), DataBlockKind::FixedWidth);

  FixedSizeListBlock again{boxed(int32_block(items)), 3};
  // The list stays usable after this call, but its child buffer has turned from owned to borrowed,
  // as the last check shows.
  auto innermost = again.innermost_fixed();
  EXPECT_EQ(innermost.num_values, 30u);
  EXPECT_TRUE(again.child->get_if<FixedWidthDataBlock>()->data.is_borrowed());
}

TEST(DataBlockIntoArrow, NullableBitmapRows) {
  DataBlock block(NullableDataBlock{boxed(int32_block({10, 11, 12, 13, 14})),
                                    QuarnBuffer::owned({0b00010110}), new_block_info()});
  auto data = data_block_into_arrow(std::move(block), DataType::int32(), true);
  ASSERT_TRUE(data.has_value()) << data.error();
  auto array = columnar::make_array(*data);
  // Bits are read from the lowest up: 0b00010110 has bits 1, 2 and 4 set, so rows 0 and 3 are
  // null.
  const std::vector<bool> valid = {false, true, true, false, true};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(array->is_valid(i), valid[i]) << i;
  EXPECT_EQ(array->null_count(), 2);
  EXPECT_EQ(columnar::as<columnar::Int32Array>(*array)->value(4), 14);
}

TEST(DataBlockIntoArrow, EveryVariant) {
  auto empty = data_block_into_arrow(DataBlock(), DataType::utf8(), true);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->length, 0);
  EXPECT_EQ(empty->type, DataType::utf8());

  auto nulls = data_block_into_arrow(DataBlock(AllNullDataBlock{4}), DataType::float64(), true);
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ(nulls->length, 4);
  EXPECT_EQ(columnar::make_array(*nulls)->null_count(), 4);

  auto strings =
      data_block_into_arrow(DataBlock(strings_block("abc", {0, 1, 3})), DataType::utf8(), true);
  ASSERT_TRUE(strings.has_value());
  EXPECT_EQ(columnar::as<columnar::StringArray>(*columnar::make_array(*strings))->value(1), "bc");

  const auto list_type = DataType::fixed_size_list(DataType::int32(), 2);
  auto list = data_block_into_arrow(
      DataBlock(FixedSizeListBlock{boxed(int32_block({1, 2, 3, 4})), 2}), list_type, true);
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->length, 2);

  // With no children there is no length to take over, so the result has zero rows.
  auto no_fields = data_block_into_arrow(DataBlock(StructDataBlock{{}, new_block_info()}),
                                         DataType::struct_({}), true);
  ASSERT_TRUE(no_fields.has_value());
  EXPECT_EQ(no_fields->length, 0);

  const auto dict_type = DataType::dictionary(DataType::int8(), DataType::utf8());
  auto dictionary = data_block_into_arrow(dictionary_block(), dict_type, true);
  ASSERT_TRUE(dictionary.has_value()) << dictionary.error();
  auto dict_array = columnar::make_array(*dictionary);
  EXPECT_EQ(dict_array->length(), 3);
  // A raw pointer into dict_array, which therefore has to stay alive while it is used.
  const auto* typed = columnar::as<columnar::DictionaryArray>(*dict_array);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->values()->length(), 2);
  EXPECT_EQ(typed->key(1), 1);

  // The bytes of one int32 value, lowest byte first; conversion repeats them for all 3 rows.
  std::vector<uint8_t> seven = {7, 0, 0, 0};
  auto constant = data_block_into_arrow(DataBlock(ConstantDataBlock{QuarnBuffer::owned(seven), 3}),
                                        DataType::int32(), true);
  ASSERT_TRUE(constant.has_value());
  auto seven_array = columnar::make_array(*constant);
  auto sevens = columnar::as<columnar::Int32Array>(*seven_array);
  ASSERT_EQ(sevens->length(), 3);
  EXPECT_EQ(sevens->value(2), 7);
}

TEST(DataBlockIntoArrow, RefusedConversions) {
  struct Case {
    DataBlock block;
    DataType type;
    std::string message;
  };
  std::vector<Case> cases;
  cases.push_back({dictionary_block(), DataType::int32(), "Expected Dictionary, got Int32"});
  cases.push_back({DataBlock(StructDataBlock{{}, new_block_info()}), DataType::utf8(),
                   "Expected Struct, got Utf8"});
  cases.push_back({DataBlock(OpaqueBlock{{}, 0, new_block_info()}), DataType::int32(),
                   "Cannot convert OpaqueBlock to Arrow"});
  cases.push_back({DataBlock(FixedSizeListBlock{boxed(int32_block({1, 2})), 2}), DataType::int64(),
                   "Expected FixedSizeList data type and got Int64"});
  // Bound by mutable reference because the block is moved out; the type and message stay intact
  // for the checks.
  for (auto& c : cases) {
    auto result = data_block_into_arrow(std::move(c.block), c.type, true);
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().kind(), QuarnErrorKind::Internal);
    EXPECT_EQ(result.error().text(), c.message);
  }

  // Validation catches offsets that pass the value bytes.
  auto bad =
      data_block_into_arrow(DataBlock(strings_block("ab", {0, 1, 5})), DataType::utf8(), true);
  ASSERT_FALSE(bad.has_value());
  // The last offset, 5, lies beyond the 2 value bytes. The error comes from array validation, so
  // its kind differs from the Internal one of the type mismatches above.
  EXPECT_EQ(bad.error().kind(), QuarnErrorKind::Arrow);
}

}  // namespace
}  // namespace quarn_encoding
