#pragma once

// Array, type and buffer helpers: a cast that understands fixed-size lists, the fixed byte
// width of a data type, downcasts, and owned bytes as Arrow buffers without copying where
// their alignment allows.
//
// `data_type_byte_width`, `as_fixed_size_binary`, `string_array_iter` and
// `buffer_copy_padded` must be called with arguments that satisfy them; a violation is a
// program error and stops the process with the message quoted below.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/buffer.h"
#include "platform/columnar/compute/cast.h"
#include "platform/columnar/type.h"

namespace quarn_arrow {

// The columnar cast's options: with `safe` (the default) a value that does not convert
// becomes null, without it the cast fails.
using CastOptions = columnar::compute::CastOptions;

// A fixed-size list cast to a fixed-size list of the same size casts its values and keeps
// its nulls; everything else, other list sizes included, is the columnar cast
// (`columnar::compute::cast`) with the same options.
columnar::Result<columnar::ArrayRef> cast_array_with_options(const columnar::ArrayRef& array,
                                                             const columnar::DataType& target,
                                                             const CastOptions& options = {});

// The fixed width in bytes of one value, or none for types without one.
std::optional<int64_t> data_type_byte_width_opt(const columnar::DataType& type);
// Stops with "Expecting fixed stride data type, found <type>" for types without one.
int64_t data_type_byte_width(const columnar::DataType& type);

const columnar::FixedSizeBinaryArray& as_fixed_size_binary(const columnar::Array& array);
// The values of a Utf8 or LargeUtf8 array, null as none, viewing the array's bytes. Stops
// with "Expecting Utf8 or LargeUtf8, found <type>" for any other type.
std::vector<std::optional<std::string_view>> string_array_iter(const columnar::Array& array);

// The bytes as a buffer without a copy, unless `value_width` is a power of two and the
// first byte is not aligned to it (then a padded, 128-byte aligned copy).
columnar::Buffer buffer_from_bytes_aligned(columnar::Buffer bytes, int64_t value_width);
// A new buffer of `size` bytes, 128-byte aligned: the bytes, then zeros.
columnar::Buffer buffer_copy_padded(std::span<const uint8_t> bytes, int64_t size);

}  // namespace quarn_arrow
