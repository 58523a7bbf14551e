/*
 * Holds the checks and conversions that page decoding leans on: which types have a fixed stride,
 * how a short read is reported, whether take indices ascend, and how fetched bytes become a
 * columnar buffer.
 */
#include "quarn-io/encodings/page_util.h"

#include <fmt/format.h>

#include <memory>

namespace quarn_io {

using columnar::TypeId;

bool is_fixed_stride_type(const columnar::DataType& type) {
  switch (type.id()) {
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Timestamp:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
    case TypeId::FixedSizeBinary:
    case TypeId::FixedSizeList:
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return true;
    // Interval lands here along with the variable-length types.
    default:
      return false;
  }
}

quarn_core::QuarnError short_read_error(uint64_t expected, uint64_t got,
                                        quarn_core::SourceLocation where) {
  return quarn_core::io_error_from_message(
      fmt::format("short read of a legacy page: expected {} bytes, read {}", expected, got), where);
}

quarn_core::Result<void> check_ascending(std::span<const uint32_t> indices) {
  // Starting at 1 lets empty and single-element lists pass. Equal neighbours such as {3, 3} pass
  // too, while {5, 2} fails with "2 follows 5".
  for (size_t i = 1; i < indices.size(); ++i)
    if (indices[i] < indices[i - 1])
      return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
          "take indices must be ascending: {} follows {}", indices[i], indices[i - 1])));
  return {};
}

columnar::Buffer as_buffer(const objstore::Bytes& bytes) {
  if (bytes.empty()) return columnar::Buffer();
  auto holder = std::make_shared<const objstore::Bytes>(bytes);
  // Pointer and size come from the holder's own `Bytes`, which the buffer keeps, and are taken
  // before the holder is moved away.
  const char* data = holder->data();
  const auto size = static_cast<int64_t>(holder->size());
  return columnar::Buffer::wrap(data, size, std::move(holder));
}

}  // namespace quarn_io
