/*
 * Stores the keys of dictionary arrays as a plain page and joins such a page with already loaded
 * values on reading. Encoding first turns null slots into real keys, then passes all key arrays to
 * the plain encoder in one call. Decoding checks the type, lets the plain decoder select the keys
 * and builds a dictionary array over the shared values.
 */
#include "quarn-io/encodings/dictionary.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "platform/base/result.h"
#include "quarn-arrow/array.h"
#include "quarn-io/encodings/plain.h"

namespace quarn_io {

using columnar::ArrayRef;
using columnar::DataType;

namespace {

// The key a null slot is written as: the first null dictionary value, else 0.
uint64_t null_key_for(const columnar::DictionaryArray& array) {
  const ArrayRef& values = array.values();
  if (values->null_count() > 0)
    for (int64_t i = 0; i < values->length(); ++i)
      if (values->is_null(i)) return static_cast<uint64_t>(i);
  // Without a null among the values, the slot reads back as the first value.
  return 0;
}

// The keys of `array` with every null slot replaced by a valid key; the key array itself
// when it has no nulls.
Result<ArrayRef> keys_to_write(const columnar::DictionaryArray& array) {
  const ArrayRef& keys = array.keys();
  if (keys->null_count() == 0) return keys;
  const auto width = static_cast<size_t>(quarn_arrow::data_type_byte_width(keys->type()));
  const uint64_t substitute = null_key_for(array);
  const auto length = static_cast<size_t>(keys->length());
  std::vector<uint8_t> bytes(length * width);
  // A slice shares its parent's buffer, so the copy starts `offset` keys in. Working on a copy
  // leaves the caller's array untouched.
  std::memcpy(bytes.data(),
              keys->data().buffers.at(0).data() + static_cast<size_t>(keys->offset()) * width,
              bytes.size());
  // Copying the low `width` bytes serves any key width: index 1 becomes 01 for UInt8 and 01 00 for
  // Int16.
  for (size_t i = 0; i < length; ++i)
    if (keys->is_null(static_cast<int64_t>(i)))
      std::memcpy(bytes.data() + i * width, &substitute, width);  // little-endian
  columnar::ArrayData parts;
  parts.type = keys->type();
  parts.length = static_cast<int64_t>(length);
  // No validity bitmap is attached, since the slots now all hold real keys.
  parts.null_count = 0;
  parts.buffers.push_back(columnar::Buffer::from_vector(std::move(bytes)));
  auto data = columnar::ArrayData::make(std::move(parts));
  if (!data) return std::unexpected(quarn_core::arrow_error_to_quarn_error(data.error()));
  return columnar::make_array(std::move(*data));
}

}  // namespace

Result<uint64_t> LegacyDictionaryEncoder::encode(std::span<const ArrayRef> arrays) {
  // Checked before emptiness, so a bad key type is reported even when there are no arrays.
  if (!key_type_.is_dictionary_key_type())
    return std::unexpected(QuarnError::schema(
        fmt::format("DictionaryEncoder: unsupported key type: {}", key_type_.debug())));
  if (arrays.empty())
    return std::unexpected(QuarnError::internal("assertion failed: !arrs.is_empty()"));
  // Must precede the plain encoder's writes to be the page's start.
  QUARN_ASSIGN_OR_RETURN(uint64_t position, writer_.tell());
  std::vector<ArrayRef> keys;
  keys.reserve(arrays.size());
  // Arrays are all checked and converted before anything is written, so a mismatch in a later one
  // leaves the writer untouched.
  for (const ArrayRef& array : arrays) {
    const auto* dictionary = columnar::as<columnar::DictionaryArray>(*array);
    if (dictionary == nullptr || !(dictionary->key_type() == key_type_))
      return std::unexpected(QuarnError::schema(
          fmt::format("DictionaryEncoder: expected dictionary keys of {}, got {}",
                      key_type_.debug(), array->type().debug())));
    QUARN_ASSIGN_OR_RETURN(ArrayRef written, keys_to_write(*dictionary));
    keys.push_back(std::move(written));
  }
  LegacyPlainEncoder plain(writer_, arrays.front()->type());
  QUARN_TRY(plain.encode(keys));
  return position;
}

Result<ArrayRef> LegacyDictionaryDecoder::get(const quarn_core::ReadBatchParams& params) const {
  if (!data_type_.is_dictionary())
    return std::unexpected(
        QuarnError::arrow(fmt::format("Not a dictionary type: {}", data_type_.debug())));
  // Read only after the check above has established a dictionary type.
  const DataType& key_type = data_type_.dictionary_key();
  if (!key_type.is_dictionary_key_type())
    return std::unexpected(QuarnError::arrow(
        fmt::format("Dictionary encoding does not support index type: {}", key_type.debug())));
  // Row selection and bounds checks are left to the plain decoder, so its errors pass through
  // unchanged.
  LegacyPlainDecoder keys_decoder(reader_, key_type, position_, length_);
  QUARN_ASSIGN_OR_RETURN(ArrayRef keys, keys_decoder.get(params));
  // Keys are matched against the values here, after the read: key 3 with three values fails at
  // this point.
  auto dictionary = columnar::DictionaryArray::make(keys, values_);
  if (!dictionary)
    return std::unexpected(quarn_core::arrow_error_to_quarn_error(dictionary.error()));
  return ArrayRef(*dictionary);
}

}  // namespace quarn_io
