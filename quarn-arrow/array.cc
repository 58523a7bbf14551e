/*
 * Casts arrays, works out the byte width of types, and gives bytes back as suitably aligned
 * buffers. Failures take two routes: a cast that can't be done returns an error the caller can
 * handle, while a broken precondition ends in `program_error` and stops the process. The cast and
 * the width lookup both recurse through fixed-size lists, so nested lists are handled down to
 * their innermost values.
 */
#include "quarn-arrow/array.h"

#include <fmt/format.h>

#include <bit>
#include <cstdio>
#include <cstdlib>

#include "platform/columnar/compute/cast.h"

namespace quarn_arrow {

namespace {

using columnar::DataType;
using columnar::IntervalUnit;
using columnar::TypeId;

[[noreturn]] void program_error(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

}  // namespace

columnar::Result<columnar::ArrayRef> cast_array_with_options(const columnar::ArrayRef& array,
                                                             const DataType& target,
                                                             const CastOptions& options) {
  const DataType& source = array->type();
  if (source.id() == TypeId::FixedSizeList && target.id() == TypeId::FixedSizeList &&
      source.list_size() == target.list_size()) {
    auto list = columnar::downcast<columnar::FixedSizeListArray>(array);
    int64_t size = list->list_size();
    // Takes just the values this list covers, so that value 0 belongs to row 0 of the rebuilt
    // list, which is given no offset. With size 2, 4 rows and a first offset of 6, values 6 to 13
    // are taken.
    auto values = list->values()->slice(list->value_offset(0), list->length() * size);
    // Recursing, instead of calling the columnar cast directly, lets a list of lists take this
    // branch again at each level.
    QUARN_ASSIGN_OR_RETURN(auto cast_values,
                           cast_array_with_options(values, target.value_field()->type(), options));
    // The child field comes from the target, not from the source, while the nulls are the source
    // list's own.
    QUARN_ASSIGN_OR_RETURN(auto result,
                           columnar::FixedSizeListArray::make(cast_values, list->list_size(),
                                                              list->nulls(), target.value_field()));
    return columnar::ArrayRef(std::move(result));
  }
  return columnar::compute::cast(*array, target, options);
}

std::optional<int64_t> data_type_byte_width_opt(const DataType& type) {
  switch (type.id()) {
    case TypeId::FixedSizeBinary:
      return type.byte_width_param();
    case TypeId::FixedSizeList: {
      // Widths multiply through nesting: a list of 3 lists of 4 Float32 values is 3 * 4 * 4 = 48
      // bytes. A child without a fixed width leaves the whole type without one.
      auto child = data_type_byte_width_opt(type.value_field()->type());
      if (!child) return std::nullopt;
      return *child * type.list_size();
    }
    default:
      if (auto width = type.primitive_width()) return *width;
      return std::nullopt;
  }
}

int64_t data_type_byte_width(const DataType& type) {
  auto width = data_type_byte_width_opt(type);
  if (!width)
    program_error(fmt::format("Expecting fixed stride data type, found {}", type.debug()));
  return *width;
}

// The result is the argument seen as its concrete type, so it must not outlive `array`.
const columnar::FixedSizeBinaryArray& as_fixed_size_binary(const columnar::Array& array) {
  const auto* typed = columnar::as<columnar::FixedSizeBinaryArray>(array);
  if (typed == nullptr)
    program_error(fmt::format("Expecting FixedSizeBinary, found {}", array.type().to_string()));
  return *typed;
}

std::vector<std::optional<std::string_view>> string_array_iter(const columnar::Array& array) {
  std::vector<std::optional<std::string_view>> out;
  // Generic because the two accepted string arrays are separate types that offer the same `length`
  // and `get`.
  auto collect = [&](const auto& strings) {
    out.reserve(static_cast<size_t>(strings.length()));
    for (int64_t i = 0; i < strings.length(); ++i) out.push_back(strings.get(i));
  };
  if (const auto* small = columnar::as<columnar::StringArray>(array)) {
    collect(*small);
  } else if (const auto* large = columnar::as<columnar::LargeStringArray>(array)) {
    collect(*large);
  } else {
    program_error(fmt::format("Expecting Utf8 or LargeUtf8, found {}", array.type().to_string()));
  }
  return out;
}

columnar::Buffer buffer_from_bytes_aligned(columnar::Buffer bytes, int64_t value_width) {
  // A width of zero or less becomes 1, which divides every address, so such buffers come back
  // uncopied.
  auto width = static_cast<uint64_t>(std::max<int64_t>(value_width, 1));
  // A width such as 12 is no valid alignment, so it skips the address test.
  if (std::has_single_bit(width) && reinterpret_cast<uintptr_t>(bytes.data()) % width != 0) {
    return buffer_copy_padded(bytes.bytes(), bytes.size());
  }
  return bytes;
}

columnar::Buffer buffer_copy_padded(std::span<const uint8_t> bytes, int64_t size) {
  // Checked first because a smaller size would make the count of zeros below negative.
  if (size < static_cast<int64_t>(bytes.size()))
    program_error("assertion failed: size_bytes >= bytes.len()");
  columnar::MutableBuffer out(size, columnar::kLargeAlignment);
  out.append(bytes.data(), static_cast<int64_t>(bytes.size()));
  out.append_zeros(size - static_cast<int64_t>(bytes.size()));
  return out.freeze();
}

}  // namespace quarn_arrow
