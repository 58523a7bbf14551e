/*
 * Checks the exact key bytes the dictionary encoder writes and what the decoder makes of such
 * bytes. The encoder tests compare a string writer's contents, including the keys that stand in
 * for nulls. The decoder tests mostly start from handwritten key bytes in a `PageStore`, so they
 * do not depend on the encoder, and use its read counter to show that unsuitable types are refused
 * before any I/O.
 */
#include "quarn-io/encodings/dictionary.h"

#include <gtest/gtest.h>

#include "quarn-io/encodings/page_testing.h"

namespace quarn_io {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using quarn_core::QuarnErrorKind;
using quarn_core::ReadBatchParams;
using testing::PageStore;
using testing::StringWriter;

// Three values, so the valid keys are 0, 1 and 2.
ArrayRef letters() {
  std::string_view abc[] = {"a", "b", "c"};
  return columnar::StringArray::from(std::span<const std::string_view>(abc));
}

// `Keys` is the key array class and so sets the key width. The result of `make` is dereferenced
// unchecked, so pass only keys that lie within `values`.
template <class Keys>
ArrayRef dictionary_of(std::initializer_list<typename Keys::CType> keys, ArrayRef values) {
  return ArrayRef(*columnar::DictionaryArray::make(Keys::from(keys), std::move(values)));
}

TEST(LegacyDictionaryEncoder, KeyPages) {
  StringWriter wide(9);
  std::vector<ArrayRef> int32_keys{dictionary_of<columnar::Int32Array>({0, 1}, letters()),
                                   dictionary_of<columnar::Int32Array>({1, 0, 2}, letters())};
  ASSERT_EQ(LegacyDictionaryEncoder(wide, DataType::int32()).encode(int32_keys).value(), 9u);
  // Five Int32 keys of 4 bytes follow the 9 bytes already there; the page adds no header or table.
  EXPECT_EQ(wide.bytes.size(), 9u + 20u);

  StringWriter narrow;
  std::vector<ArrayRef> uint8_keys{dictionary_of<columnar::UInt8Array>({0, 1}, letters()),
                                   dictionary_of<columnar::UInt8Array>({1, 0, 2}, letters())};
  ASSERT_EQ(LegacyDictionaryEncoder(narrow, DataType::uint8()).encode(uint8_keys).value(), 0u);
  // The second array's keys follow the first's with no padding. The explicit length 5 is needed
  // because the literal contains zero bytes.
  EXPECT_EQ(narrow.bytes, std::string("\x00\x01\x01\x00\x02", 5));

  StringWriter refused;
  // The array list is empty too, but the key type is checked first, giving a Schema error rather
  // than the internal one for empty input.
  auto failed = LegacyDictionaryEncoder(refused, DataType::float32()).encode({});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), QuarnErrorKind::Schema);
  EXPECT_EQ(failed.error().text(), "DictionaryEncoder: unsupported key type: Float32");
  EXPECT_TRUE(refused.bytes.empty());
}

TEST(LegacyDictionaryEncoder, NullKeysAreWrittenAsValidKeys) {
  // The null slot holds key 200, far outside the three values.
  bool valid[] = {true, false, true};
  // `make` accepts 200 because the validity bitmap marks that slot as null, so its stored byte is
  // arbitrary.
  auto made = columnar::UInt8Array::make(DataType::uint8(), std::vector<uint8_t>{1, 200, 2},
                                         columnar::Bitmap::from_bools(valid));
  ASSERT_TRUE(made);
  ArrayRef keys = *made;
  std::vector<ArrayRef> arrays{ArrayRef(*columnar::DictionaryArray::make(keys, letters()))};
  StringWriter writer;
  ASSERT_TRUE(LegacyDictionaryEncoder(writer, DataType::uint8()).encode(arrays));
  // The letters contain no null, so the slot is written as 0; copying 200 would make the page
  // unreadable against three values.
  EXPECT_EQ(writer.bytes, std::string("\x01\x00\x02", 3));

  // With a null among the values the slot points at it and reads back null.
  std::optional<std::string_view> with_null[] = {"a", std::nullopt, "c"};
  auto values =
      columnar::StringArray::from(std::span<const std::optional<std::string_view>>(with_null));
  // The slice keeps just the null slot, at offset 1 of the key array, so this also covers null
  // lookup relative to a slice. The byte written is 1, the index of the null value.
  std::vector<ArrayRef> nullable{(*columnar::DictionaryArray::make(keys, values))->slice(1, 1)};
  StringWriter second;
  ASSERT_TRUE(LegacyDictionaryEncoder(second, DataType::uint8()).encode(nullable));
  EXPECT_EQ(second.bytes, std::string("\x01", 1));
  PageStore page(second.bytes);
  LegacyDictionaryDecoder decoder(
      page.reader, DataType::dictionary(DataType::uint8(), DataType::utf8()), values, 0, 1);
  auto read = decoder.get(ReadBatchParams::range_full()).value();
  // The key page itself holds no nulls. The null is logical: key 1 points at a null value.
  EXPECT_EQ(read->logical_null_count(), 1);
}

// Widens keys of any integer type to int64 so that one comparison fits all. The array must be a
// dictionary array, as the cast is dereferenced unchecked.
std::vector<int64_t> keys_of(const ArrayRef& array) {
  const auto& dictionary = *columnar::as<columnar::DictionaryArray>(*array);
  std::vector<int64_t> out;
  for (int64_t i = 0; i < array->length(); ++i) out.push_back(dictionary.key(i));
  return out;
}

TEST(LegacyDictionaryDecoder, ReadsSelectionsSharingTheValues) {
  PageStore page(std::string("\x00\x02\x01\x02\x00", 5));
  ArrayRef values = letters();
  LegacyDictionaryDecoder decoder(
      page.reader, DataType::dictionary(DataType::uint8(), DataType::utf8()), values, 0, 5);
  auto all = decoder.get(ReadBatchParams::range_full()).value();
  EXPECT_EQ(keys_of(all), (std::vector<int64_t>{0, 2, 1, 2, 0}));
  // Equal buffer addresses, not just equal contents, show that the values were shared rather than
  // copied.
  EXPECT_EQ(columnar::as<columnar::DictionaryArray>(*all)->values()->data().buffers[1].data(),
            values->data().buffers[1].data());
  EXPECT_EQ(keys_of(decoder.get(ReadBatchParams::range(1, 3)).value()),
            (std::vector<int64_t>{2, 1}));
  // Rows 0 and 4 both hold key 0; the indices pick rows, not dictionary values.
  EXPECT_EQ(
      keys_of(decoder.get(ReadBatchParams::indices(columnar::UInt32Array::from({0, 4}))).value()),
      (std::vector<int64_t>{0, 0}));
  // Six rows are asked of a five-row page, so the key read itself fails, with IO rather than the
  // Arrow error of a bad key.
  auto beyond = decoder.get(ReadBatchParams::range(0, 6));
  ASSERT_FALSE(beyond);
  EXPECT_EQ(beyond.error().kind(), QuarnErrorKind::IO);
}

TEST(LegacyDictionaryDecoder, RefusesBadKeysAndTypes) {
  // Key 3 is one past the last of the three letters. The bytes read well as UInt8, and the failure
  // comes when keys and values are joined.
  PageStore page(std::string("\x00\x03", 2));
  LegacyDictionaryDecoder out_of_range(
      page.reader, DataType::dictionary(DataType::uint8(), DataType::utf8()), letters(), 0, 2);
  auto failed = out_of_range.get(ReadBatchParams::range_full());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), QuarnErrorKind::Arrow);

  size_t before = page.reads();
  // Construction accepts the Int32 type; the refusal comes from `get`.
  LegacyDictionaryDecoder not_dictionary(page.reader, DataType::int32(), letters(), 0, 2);
  auto a = not_dictionary.get(ReadBatchParams::range_full());
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(), "Not a dictionary type: Int32");
  LegacyDictionaryDecoder float_keys(
      page.reader, DataType::dictionary(DataType::float32(), DataType::utf8()), letters(), 0, 2);
  auto b = float_keys.get(ReadBatchParams::range_full());
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text(), "Dictionary encoding does not support index type: Float32");
  // Neither refused type caused a read, although the page bytes were available.
  EXPECT_EQ(page.reads(), before);
}

}  // namespace
}  // namespace quarn_io
