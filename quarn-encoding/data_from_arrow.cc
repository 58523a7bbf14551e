/*
 * Builds one DataBlock from a run of arrays of the same type. block_from_arrays checks types and
 * lengths, gathers the validity, hands the arrays to convert for the layout their type calls for,
 * then computes statistics and wraps the result if there are nulls. Lists, structs and dictionary
 * values go back through that same entry point, so each child gets its own checks, validity and
 * statistics. Dictionaries differ in that they use the validity themselves and come back
 * unwrapped. The layout functions rely on the length check having been made, because they size
 * buffers and label blocks with num_values.
 */
#include "quarn-encoding/data_from_arrow.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>
#include <optional>
#include <vector>

#include "platform/columnar/bitmap.h"
#include "platform/columnar/compute/cast.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-arrow/array.h"

namespace quarn_encoding {

using columnar::Array;
using columnar::ArrayData;
using columnar::ArrayRef;
using columnar::DataType;
using columnar::TypeId;
using quarn_core::QuarnError;

namespace {

std::unique_ptr<DataBlock> boxed(DataBlock block) {
  return std::make_unique<DataBlock>(std::move(block));
}

QuarnError not_supported(std::string message) {
  return QuarnError::not_supported(
      quarn_core::make_boxed_error(quarn_core::MessageError(std::move(message))));
}

QuarnError arrow_error(const columnar::Error& error) {
  return quarn_core::arrow_error_to_quarn_error(error);
}

// The logical validity of all arrays as one bitmap, or none when no array has nulls.
struct Validity {
  // A set bit means the row is valid. It is filled in as soon as one array reports a mask.
  std::optional<columnar::Buffer> bitmap;
  // Summed over the arrays that have a mask, and compared with the row count to spot input that is
  // null throughout.
  uint64_t null_count = 0;
};

// Asks every array for its mask first, so that no bitmap is built when none has one. For two rows
// without a mask followed by three with a null in the middle, the bits are 1, 1, 1, 0, 1 and the
// count is 1.
Validity extract_validity(std::span<const ArrayRef> arrays, uint64_t num_values) {
  std::vector<std::optional<columnar::Bitmap>> masks;
  masks.reserve(arrays.size());
  bool any = false;
  for (const auto& array : arrays) {
    masks.push_back(array->logical_nulls());
    any = any || masks.back().has_value();
  }
  Validity out;
  if (!any) return out;
  columnar::BitmapBuilder builder(static_cast<int64_t>(num_values));
  for (size_t i = 0; i < arrays.size(); ++i) {
    if (masks[i]) {
      builder.append_bitmap(*masks[i]);
      out.null_count += static_cast<uint64_t>(masks[i]->null_count());
    } else {
      // An array without a mask still has to fill its rows with set bits, or the bits of later
      // arrays would move to the wrong rows.
      builder.append_n(arrays[i]->length(), true);
    }
  }
  out.bitmap = builder.finish();
  return out;
}

// The values of a fixed-width array: its slots' bytes, not the whole buffer a slice shares.
std::span<const uint8_t> value_bytes(const ArrayData& data, uint64_t width) {
  const auto& buffer = data.buffers[0];
  // Offset and length count values, so both are scaled: offset 1 and length 2 at width 8 select
  // bytes 8 to 23.
  return buffer.bytes().subspan(static_cast<size_t>(data.offset) * width,
                                static_cast<size_t>(data.length) * width);
}

DataBlock fixed_width_block(std::span<const ArrayRef> arrays, uint64_t num_values,
                            const DataType& type) {
  const auto width = static_cast<uint64_t>(quarn_arrow::data_type_byte_width(type));
  std::vector<uint8_t> bytes;
  bytes.reserve(static_cast<size_t>(num_values * width));
  for (const auto& array : arrays) {
    // Slots under nulls are copied like the rest, which keeps each value at row times width; the
    // bitmap tells which of them count.
    auto slots = value_bytes(array->data(), width);
    bytes.insert(bytes.end(), slots.begin(), slots.end());
  }
  return FixedWidthDataBlock{QuarnBuffer::owned(std::move(bytes)), 8 * width, num_values,
                             new_block_info()};
}

DataBlock boolean_block(std::span<const ArrayRef> arrays, uint64_t num_values) {
  columnar::BitmapBuilder bits(static_cast<int64_t>(num_values));
  for (const auto& array : arrays) {
    const auto& data = array->data();
    // The offset is in bits, because a slice may start inside a byte. Each array continues at the
    // next free bit, with no padding between arrays.
    bits.append_bits(data.buffers[0].data(), data.offset, data.length);
  }
  return FixedWidthDataBlock{QuarnBuffer::borrowed(bits.finish()), 1, num_values, new_block_info()};
}

// Offsets of every array rebased into one vector that starts at 0; value bytes borrowed for
// one array, concatenated for several. 32-bit offsets are stitched with a checked total.
template <class Offset>
Result<DataBlock> byte_array_block(std::span<const ArrayRef> arrays, uint64_t num_values) {
  std::vector<Offset> offsets;
  offsets.reserve(static_cast<size_t>(num_values) + 1);
  // The leading 0 makes num_values + 1 entries in the end and gives the first array a base to read
  // with back().
  offsets.push_back(0);
  std::vector<QuarnBuffer> slices;
  slices.reserve(arrays.size());
  for (const auto& array : arrays) {
    const auto& data = array->data();
    // An empty array may come without an offsets buffer, so not even one offset can be read from
    // it. It adds no offsets, but still an empty slice.
    if (data.length == 0 && data.buffers[0].empty()) {
      slices.push_back(QuarnBuffer::borrowed(columnar::Buffer()));
      continue;
    }
    // n values have n + 1 boundaries, and an array of length 0 that does have offsets still yields
    // one, so front and back are valid.
    const auto own = data.values<Offset>(0).first(static_cast<size_t>(data.length) + 1);
    const Offset first = own.front();
    const Offset last = own.back();
    const int64_t base = static_cast<int64_t>(offsets.back());
    // Compares with the room left instead of adding, so the check itself cannot overflow. With
    // 32-bit offsets and a base of 2147483637 there is room for 10 more bytes, and an array of 20
    // is refused.
    if (static_cast<int64_t>(last) - static_cast<int64_t>(first) >
        static_cast<int64_t>(std::numeric_limits<Offset>::max()) - base) {
      return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
          "the values of a page with {}-bit offsets would take more than {} bytes; use the 64-bit "
          "offset types for larger values",
          8 * sizeof(Offset), std::numeric_limits<Offset>::max())));
    }
    // Starts at 1 because the array's first boundary is the last offset already stored. With a
    // base of 3, the offsets 5, 7, 10 add 5 and 8.
    for (size_t i = 1; i < own.size(); ++i)
      offsets.push_back(static_cast<Offset>(base + (static_cast<int64_t>(own[i]) - first)));
    // Takes only the bytes between the first and last offset, which matches the rebased offsets
    // and leaves out what a slice does not cover.
    slices.push_back(QuarnBuffer::borrowed(
        data.buffers[1].slice(static_cast<int64_t>(first), static_cast<int64_t>(last - first))));
  }
  // Empty arrays count too, so a single array with values beside an empty one still goes through
  // concat.
  QuarnBuffer bytes = slices.size() == 1 ? std::move(slices.front()) : QuarnBuffer::concat(slices);
  return DataBlock(
      VariableWidthBlock{std::move(bytes), QuarnBuffer::buffer_from_vec(std::move(offsets)),
                         static_cast<uint8_t>(8 * sizeof(Offset)), num_values, new_block_info()});
}

Result<DataBlock> fixed_size_list_block(std::span<const ArrayRef> arrays, uint64_t num_values,
                                        const DataType& type) {
  const auto dimension = static_cast<uint64_t>(type.list_size());
  // With no items the child would be asked for 0 values and come back as an empty AllNull block,
  // and the number of lists would be lost.
  if (dimension == 0)
    return std::unexpected(not_supported("Fixed-size lists of 0 items have no block form"));
  std::vector<ArrayRef> items;
  items.reserve(arrays.size());
  for (const auto& array : arrays) {
    const auto& list = static_cast<const columnar::FixedSizeListArray&>(*array);
    // The items are cut to the lists this array covers: a slice holding lists 2 and 3 of 3 items
    // each takes items 6 to 11.
    items.push_back(list.values()->slice(list.value_offset(0), list.length() * list.list_size()));
  }
  // Nulls among the items end up in the child block, while nulls of whole lists are left to the
  // caller's wrapper.
  QUARN_ASSIGN_OR_RETURN(auto child, block_from_arrays(items, num_values * dimension));
  return DataBlock(FixedSizeListBlock{boxed(std::move(child)), dimension});
}

Result<DataBlock> struct_block(std::span<const ArrayRef> arrays, uint64_t num_values,
                               const DataType& type) {
  std::vector<DataBlock> children;
  children.reserve(static_cast<size_t>(type.num_fields()));
  // Gathers the same field from every array and builds it as one column. Nulls of a field stay
  // with that child; nulls of the struct itself are added around the whole block by the caller.
  for (int field = 0; field < type.num_fields(); ++field) {
    std::vector<ArrayRef> columns;
    columns.reserve(arrays.size());
    for (const auto& array : arrays)
      columns.push_back(static_cast<const columnar::StructArray&>(*array).field(field));
    QUARN_ASSIGN_OR_RETURN(auto child, block_from_arrays(columns, num_values));
    children.push_back(std::move(child));
  }
  return DataBlock(StructDataBlock{std::move(children), new_block_info()});
}

// ---- dictionaries ----

// The largest key of each key type, as an index into the dictionary; none for types that
// are no key type.
std::optional<uint64_t> largest_index(const DataType& key) {
  if (!key.is_integer()) return std::nullopt;
  // A signed key gives up one bit to the sign: int8 has 7 bits and reaches 127, uint8 has 8 and
  // reaches 255.
  const int bits = 8 * *key.primitive_width() - (key.is_signed_integer() ? 1 : 0);
  // 64 bits are handled apart because shifting a 64-bit value by 64 is undefined.
  return bits == 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
}

QuarnError too_many_entries() {
  return not_supported("Dictionary arrays with more than 2^32 unique values are not supported");
}

// All arrays as one dictionary array, widening the keys to 32 bits when the merged
// dictionary outgrows the key type.
Result<std::shared_ptr<const columnar::DictionaryArray>> merge_dictionaries(
    std::span<const ArrayRef> arrays) {
  // Tried with the key type as it is, so keys grow only when the merge reports an overflow. Any
  // other error skips the retry and is returned at the end.
  auto merged = columnar::compute::concat(arrays);
  if (!merged && merged.error().kind() == columnar::ErrorKind::DictionaryKeyOverflow) {
    const auto& type = arrays.front()->type();
    const auto wide = DataType::dictionary(DataType::uint32(), type.dictionary_value());
    std::vector<ArrayRef> cast;
    cast.reserve(arrays.size());
    for (const auto& array : arrays) {
      // Every array is cast, not just the one that overflowed, because the arrays to be merged
      // must share one type.
      auto one = columnar::compute::cast(*array, wide);
      if (!one) {
        if (one.error().kind() == columnar::ErrorKind::DictionaryKeyOverflow)
          return std::unexpected(too_many_entries());
        return std::unexpected(arrow_error(one.error()));
      }
      cast.push_back(std::move(*one));
    }
    merged = columnar::compute::concat(cast);
    if (!merged && merged.error().kind() == columnar::ErrorKind::DictionaryKeyOverflow)
      return std::unexpected(too_many_entries());
  }
  if (!merged) return std::unexpected(arrow_error(merged.error()));
  return columnar::downcast<columnar::DictionaryArray>(*merged);
}

// Expects the validity of these same arrays in the same order, since its bits are matched with the
// merged keys by row. Without nulls the keys are borrowed; with nulls they are copied and
// rewritten, so the indices themselves mark the null rows.
Result<DataBlock> dictionary_block(std::span<const ArrayRef> arrays, const Validity& validity) {
  QUARN_ASSIGN_OR_RETURN(auto merged, merge_dictionaries(arrays));
  ArrayRef keys = merged->keys();
  ArrayRef values = merged->values();
  const auto num_values = static_cast<uint64_t>(keys->length());
  auto key_width = static_cast<uint64_t>(*keys->type().primitive_width());

  if (!validity.bitmap) {
    // The key buffer may hold more than this array's rows, so the slice starts at the offset and
    // both bounds are scaled to bytes.
    auto key_bytes =
        keys->data().buffers[0].slice(keys->offset() * static_cast<int64_t>(key_width),
                                      keys->length() * static_cast<int64_t>(key_width));
    FixedWidthDataBlock indices{QuarnBuffer::borrowed(key_bytes), 8 * key_width, num_values,
                                new_block_info()};
    QUARN_ASSIGN_OR_RETURN(auto dictionary, block_from_array(values));
    return DataBlock(DictionaryDataBlock{std::move(indices), boxed(std::move(dictionary))});
  }

  // A null key must point at a null value: the first one the dictionary has, or one
  // appended to it.
  std::optional<uint64_t> null_index;
  if (auto value_nulls = values->nulls(); value_nulls && value_nulls->null_count() > 0) {
    // The search stops at the lowest null entry, so all null rows share a single index.
    for (int64_t i = 0; i < values->length(); ++i) {
      if (value_nulls->is_null(i)) {
        null_index = static_cast<uint64_t>(i);
        break;
      }
    }
  }
  if (!null_index) {
    const ArrayRef parts[] = {values, columnar::new_null_array(values->type(), 1)};
    auto extended = columnar::compute::concat(parts);
    if (!extended) return std::unexpected(arrow_error(extended.error()));
    values = std::move(*extended);
    // Read after values has been replaced, so this is the appended entry: a dictionary of 128
    // values gets its null at index 128.
    null_index = static_cast<uint64_t>(values->length()) - 1;
    const auto largest = largest_index(keys->type());
    if (!largest) return std::unexpected(not_supported("Invalid dictionary index type"));
    // int8 keys stop at 127, so a null at 128 forces wider keys, while one at 127 would still fit.
    if (*null_index > *largest) {
      // Widening goes no further than uint32, so it cannot help keys that already reach 2^32 - 1
      // or more.
      if (*largest >= (uint64_t{1} << 32) - 1)
        return std::unexpected(not_supported(
            "Dictionary arrays with 2^32 unique value (or more) and a null are not supported"));
      auto widened = columnar::compute::cast(*keys, DataType::uint32());
      if (!widened) return std::unexpected(arrow_error(widened.error()));
      keys = std::move(*widened);
      // Has to change together with keys, as the start pointer, the copied size and the bits per
      // value below are all worked out from it.
      key_width = 4;
    }
  }

  // Keys copied, each null position overwritten with the null value's index.
  const auto* first =
      keys->data().buffers[0].data() + keys->offset() * static_cast<int64_t>(key_width);
  std::vector<uint8_t> bytes(first, first + num_values * key_width);
  const uint64_t index = *null_index;  // little-endian: its low key-width bytes are the key
  const columnar::Bitmap bitmap(*validity.bitmap, 0, static_cast<int64_t>(num_values));
  // Goes by the logical validity, so a key that pointed at some other null entry is also moved to
  // the chosen one. Keys 0, null, 1 over "a", "b" become 0, 2, 1.
  for (uint64_t i = 0; i < num_values; ++i)
    if (bitmap.is_null(static_cast<int64_t>(i)))
      std::memcpy(bytes.data() + i * key_width, &index, key_width);
  FixedWidthDataBlock indices{QuarnBuffer::owned(std::move(bytes)), 8 * key_width, num_values,
                              new_block_info()};
  QUARN_ASSIGN_OR_RETURN(auto dictionary, block_from_array(values));
  return DataBlock(DictionaryDataBlock{std::move(indices), boxed(std::move(dictionary))});
}

// Picks the layout by type. Only the dictionary branch reads the validity; for the other types the
// caller adds the nulls afterwards.
Result<DataBlock> convert(std::span<const ArrayRef> arrays, uint64_t num_values,
                          const DataType& type, const Validity& validity) {
  switch (type.id()) {
    case TypeId::Null:
      return DataBlock(AllNullDataBlock{num_values});
    case TypeId::Boolean:
      return boolean_block(arrays, num_values);
    case TypeId::Binary:
    case TypeId::Utf8:
      return byte_array_block<int32_t>(arrays, num_values);
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
      return byte_array_block<int64_t>(arrays, num_values);
    case TypeId::FixedSizeList:
      return fixed_size_list_block(arrays, num_values, type);
    case TypeId::Struct:
      return struct_block(arrays, num_values, type);
    case TypeId::Dictionary:
      return dictionary_block(arrays, validity);
    default:
      // Types without a byte width are turned away here because fixed_width_block multiplies by
      // that width without checking that there is one.
      if (type.is_nested() || !quarn_arrow::data_type_byte_width_opt(type) || !type.is_supported())
        return std::unexpected(not_supported(fmt::format(
            "Field with data type {} cannot be converted to data block", type.to_string())));
      return fixed_width_block(arrays, num_values, type);
  }
}

}  // namespace

Result<DataBlock> block_from_arrays(std::span<const ArrayRef> arrays, uint64_t num_values) {
  // Comes before front() is used, which needs at least one array.
  if (arrays.empty() || num_values == 0) return DataBlock(AllNullDataBlock{0});
  const DataType& type = arrays.front()->type();
  uint64_t total = 0;
  for (const auto& array : arrays) {
    if (!(array->type() == type))
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("the arrays of one data block must share a data type: {} and {}",
                      type.to_string(), array->type().to_string())));
    total += static_cast<uint64_t>(array->length());
  }
  // From here on num_values can be trusted as the sum of the lengths, which the reserved sizes,
  // the bitmap and the block's own count all depend on.
  if (total != num_values)
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "the arrays hold {} values, not the {} the data block was asked for", total, num_values)));

  Validity validity = extract_validity(arrays, num_values);
  // Decided before convert runs, so arrays that are null throughout give AllNull even for a type
  // that convert would refuse.
  if (validity.bitmap && validity.null_count == num_values)
    return DataBlock(AllNullDataBlock{num_values});

  QUARN_ASSIGN_OR_RETURN(auto block, convert(arrays, num_values, type, validity));
  // A fixed-size list's child got its statistics when it was built; computing them again
  // would be refused for variable-width items.
  if (type.id() != TypeId::FixedSizeList) compute_stat(block);
  // Dictionary indices already point at a null entry for each null row, so a wrapper would record
  // the same nulls twice. For other types the statistics were computed above on the inner block,
  // before it is wrapped.
  if (type.id() == TypeId::Dictionary || !validity.bitmap) return block;
  return DataBlock(NullableDataBlock{boxed(std::move(block)),
                                     QuarnBuffer::borrowed(*validity.bitmap), new_block_info()});
}

Result<DataBlock> block_from_array(const ArrayRef& array) {
  const ArrayRef arrays[] = {array};
  return block_from_arrays(arrays, static_cast<uint64_t>(array->length()));
}

}  // namespace quarn_encoding
