/*
 * Turns a fixed-size-list array into a two-dimensional protobuf tensor and back. Writing picks the
 * tensor type from the array's field, copies the raw bytes of its rows and records [length, list
 * size]. Reading checks the number of dimensions, the type, the byte count and the width, in that
 * order, then copies the bytes into typed values and wraps them in a list. The two type switches
 * and element_size must agree on the supported types.
 */
#include "quarn-index/vector/tensor.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

namespace quarn_index {
namespace {

using columnar::FixedSizeListArray;
using columnar::TypeId;
using quarn::index::pb::Tensor;
using quarn::index::pb::TensorDataType;
using quarn_core::QuarnError;
using quarn_core::Result;

// The raw bytes of the array's own rows.
template <class A>
std::string row_bytes(const FixedSizeListArray& array) {
  const auto* child = columnar::as<A>(*array.values());
  if (child == nullptr) return {};
  const auto all = child->values();
  const auto size = static_cast<std::size_t>(array.list_size());
  // The child holds the elements of the unsliced parent, so a slice has to apply its own offset.
  // Offset 1, length 2 and list size 2 give start 2 and count 4: for Float32, 16 bytes beginning
  // at byte 8. The two minimums keep the range inside the child's values.
  const auto start = std::min(static_cast<std::size_t>(array.offset()) * size, all.size());
  const auto count = std::min(static_cast<std::size_t>(array.length()) * size, all.size() - start);
  return std::string(reinterpret_cast<const char*>(all.data() + start),
                     count * sizeof(typename A::CType));
}

// The caller must have checked that data holds count elements of this type. Copying with memcpy
// avoids reading the string's bytes through a C pointer they may not be aligned for, and leaves
// the array independent of the message.
template <class A>
Result<columnar::ArrayRef> read_values(const std::string& data, std::uint64_t count) {
  using C = typename A::CType;
  std::vector<C> values(count);
  // An empty vector may have a null data(), which memcpy does not accept even for zero bytes.
  if (count > 0) std::memcpy(values.data(), data.data(), count * sizeof(C));
  return columnar::PrimitiveArray<typename A::TypeClass>::from(std::move(values));
}

std::size_t element_size(TensorDataType type) {
  switch (type) {
    case quarn::index::pb::Float16:
    case quarn::index::pb::Uint16:
      return 2;
    case quarn::index::pb::Float32:
    case quarn::index::pb::Uint32:
      return 4;
    case quarn::index::pb::Float64:
    case quarn::index::pb::Uint64:
      return 8;
    // The caller has already limited the type to the supported range, which leaves Uint8 for this
    // branch.
    default:
      return 1;
  }
}

}  // namespace

Result<Tensor> tensor_from_fixed_size_list(const FixedSizeListArray& array) {
  const auto& element = array.value_field()->type();
  Tensor tensor;
  std::string bytes;
  switch (element.id()) {
    case TypeId::Float16:
      tensor.set_data_type(quarn::index::pb::Float16);
      bytes = row_bytes<columnar::Float16Array>(array);
      break;
    case TypeId::Float32:
      tensor.set_data_type(quarn::index::pb::Float32);
      bytes = row_bytes<columnar::Float32Array>(array);
      break;
    case TypeId::Float64:
      tensor.set_data_type(quarn::index::pb::Float64);
      bytes = row_bytes<columnar::Float64Array>(array);
      break;
    case TypeId::UInt8:
      tensor.set_data_type(quarn::index::pb::Uint8);
      bytes = row_bytes<columnar::UInt8Array>(array);
      break;
    case TypeId::UInt16:
      tensor.set_data_type(quarn::index::pb::Uint16);
      bytes = row_bytes<columnar::UInt16Array>(array);
      break;
    case TypeId::UInt32:
      tensor.set_data_type(quarn::index::pb::Uint32);
      bytes = row_bytes<columnar::UInt32Array>(array);
      break;
    case TypeId::UInt64:
      tensor.set_data_type(quarn::index::pb::Uint64);
      bytes = row_bytes<columnar::UInt64Array>(array);
      break;
    default:
      return std::unexpected(
          QuarnError::index(fmt::format("pb tensor type not supported: {}", element.to_string())));
  }
  // Shape entries are 32-bit, so a longer array would be stored with a wrapped row count that no
  // longer matches its data.
  if (array.length() > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(QuarnError::index(
        fmt::format("pb tensor of {} rows does not fit its shape", array.length())));
  }
  tensor.add_shape(static_cast<std::uint32_t>(array.length()));
  tensor.add_shape(static_cast<std::uint32_t>(array.list_size()));
  tensor.set_data(std::move(bytes));
  return tensor;
}

Result<std::shared_ptr<const FixedSizeListArray>> tensor_to_fixed_size_list(const Tensor& tensor) {
  const std::vector<std::uint32_t> shape(tensor.shape().begin(), tensor.shape().end());
  if (shape.size() != 2) {
    return std::unexpected(QuarnError::index(
        fmt::format("only accept 2-D tensor shape, got: [{}]", fmt::join(shape, ", "))));
  }
  const int raw_type = tensor.data_type();
  // A message can carry a number the enumeration does not name, so the range is tested on the
  // plain int before the cast. The test relies on the enumerators from Float16 to Uint64 being the
  // supported ones, with Bfloat16 outside them.
  if (raw_type < quarn::index::pb::Float16 || raw_type > quarn::index::pb::Uint64) {
    const std::string name =
        raw_type == quarn::index::pb::Bfloat16 ? "Bfloat16" : fmt::format("{}", raw_type);
    return std::unexpected(
        QuarnError::index(fmt::format("pb tensor type not supported: {}", name)));
  }
  const auto type = static_cast<TensorDataType>(raw_type);
  const std::uint64_t rows = shape[0];
  const std::uint64_t width = shape[1];
  const std::size_t size = element_size(type);
  // The division rounds down, so the remainder is tested as well: 47 bytes of Float64 give count 5
  // with 7 bytes left over. Both sides of the shape are below 2^32, so rows * width fits in 64
  // bits and cannot wrap round to a matching count.
  const std::uint64_t count = tensor.data().size() / size;
  if (tensor.data().size() % size != 0 || count != rows * width) {
    return std::unexpected(QuarnError::index(fmt::format(
        "Tensor shape [{}] does not match to data len: {}", fmt::join(shape, ", "), count)));
  }
  // A width of 0 would lose the row count; one past the list size's range cannot be held.
  if ((width == 0 && rows != 0) ||
      width > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) {
    return std::unexpected(
        QuarnError::index(fmt::format("Tensor rows of {} elements are not supported", width)));
  }
  Result<columnar::ArrayRef> values;
  switch (type) {
    case quarn::index::pb::Float16:
      values = read_values<columnar::Float16Array>(tensor.data(), count);
      break;
    case quarn::index::pb::Float32:
      values = read_values<columnar::Float32Array>(tensor.data(), count);
      break;
    case quarn::index::pb::Float64:
      values = read_values<columnar::Float64Array>(tensor.data(), count);
      break;
    case quarn::index::pb::Uint8:
      values = read_values<columnar::UInt8Array>(tensor.data(), count);
      break;
    case quarn::index::pb::Uint16:
      values = read_values<columnar::UInt16Array>(tensor.data(), count);
      break;
    case quarn::index::pb::Uint32:
      values = read_values<columnar::UInt32Array>(tensor.data(), count);
      break;
    // After the range check and the cases above, only Uint64 is left.
    default:
      values = read_values<columnar::UInt64Array>(tensor.data(), count);
      break;
  }
  if (!values) return std::unexpected(std::move(values.error()));
  // The width check above makes the narrowing to int32 lossless. An empty tensor of shape [0, 768]
  // passes the checks too and keeps its width here.
  auto list = FixedSizeListArray::make(std::move(*values), static_cast<std::int32_t>(width));
  if (!list) return std::unexpected(quarn_core::arrow_error_to_quarn_error(list.error()));
  return std::move(*list);
}

}  // namespace quarn_index
