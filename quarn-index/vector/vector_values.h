#pragma once

// Typed views of vector columns: the values of a fixed-size-list column's own rows as a
// span of the element type, and a dispatch over the three float element types. The spans
// view the arrays' buffers and live as long as the arrays.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/type.h"
#include "quarn-linalg/distance.h"

namespace quarn_index {

template <class T>
struct ColumnarArrayOf;
template <>
struct ColumnarArrayOf<quarn_linalg::Half> {
  using type = columnar::Float16Array;
};
template <>
struct ColumnarArrayOf<float> {
  using type = columnar::Float32Array;
};
template <>
struct ColumnarArrayOf<double> {
  using type = columnar::Float64Array;
};
template <>
struct ColumnarArrayOf<std::uint8_t> {
  using type = columnar::UInt8Array;
};

// The values of a primitive array of T's columnar type (its own slots). Requires that type.
template <class T>
std::span<const T> primitive_values(const columnar::Array& array) {
  const auto values = columnar::as<typename ColumnarArrayOf<T>::type>(array)->values();
  return {reinterpret_cast<const T*>(values.data()), values.size()};
}

// The values of the column's own rows, whole vectors only, back to back. Requires a child
// of T's columnar type.
template <class T>
std::span<const T> vector_values(const columnar::FixedSizeListArray& vectors) {
  const auto all = primitive_values<T>(*vectors.values());
  const auto size = static_cast<std::size_t>(vectors.list_size());
  const auto start = std::min(static_cast<std::size_t>(vectors.offset()) * size, all.size());
  const auto count =
      std::min(static_cast<std::size_t>(vectors.length()) * size, all.size() - start);
  return all.subspan(start, count);
}

// A primitive array of T's columnar type over `values` (taken over without a copy, except
// for half precision, whose bit patterns are copied).
template <class T>
std::shared_ptr<const typename ColumnarArrayOf<T>::type> array_from_values(
    std::vector<T>&& values) {
  if constexpr (std::is_same_v<T, quarn_linalg::Half>) {
    std::vector<std::uint16_t> bits(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) bits[i] = values[i].bits;
    return columnar::Float16Array::from(std::move(bits));
  } else {
    return ColumnarArrayOf<T>::type::from(std::move(values));
  }
}

// `f.template operator()<T>()` with T = Half, float or double for Float16, Float32 and
// Float64, `otherwise()` for any other type.
template <class F, class G>
auto dispatch_float_type(columnar::TypeId id, F&& f, G&& otherwise) {
  switch (id) {
    case columnar::TypeId::Float16:
      return std::forward<F>(f).template operator()<quarn_linalg::Half>();
    case columnar::TypeId::Float32:
      return std::forward<F>(f).template operator()<float>();
    case columnar::TypeId::Float64:
      return std::forward<F>(f).template operator()<double>();
    default:
      return std::forward<G>(otherwise)();
  }
}

inline bool is_float_element(const columnar::DataType& type) {
  const auto id = type.id();
  return id == columnar::TypeId::Float16 || id == columnar::TypeId::Float32 ||
         id == columnar::TypeId::Float64;
}

}  // namespace quarn_index
