#pragma once

// `Scalar`: one value of any type, null included, held as a one-element array of that
// type (so every type, nested ones included, has a scalar, and kernels can treat a scalar
// as an array of length one). Immutable; thread-safe to share.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/columnar/array.h"
#include "platform/columnar/builder.h"
#include "platform/columnar/error.h"
#include "platform/columnar/type.h"

namespace columnar {

class Scalar {
 public:
  // `array` must have length 1 (aborts otherwise: a program error); `from_array` checks.
  explicit Scalar(ArrayRef array);

  // Slot `index` of an array (InvalidArgument when out of range).
  static Result<Scalar> from_array(const ArrayRef& array, int64_t index);
  static Scalar null(const DataType& type);
  static Scalar boolean(bool value);
  // Primitive values; the type defaults to T's parameterless type (pass it for
  // timestamps, decimals and the like).
  template <class T>
  static Scalar primitive(typename T::CType value, std::optional<DataType> type = std::nullopt);
  static Scalar int32(int32_t value);
  static Scalar int64(int64_t value);
  static Scalar uint32(uint32_t value);
  static Scalar uint64(uint64_t value);
  static Scalar float32(float value);
  static Scalar float64(double value);
  static Scalar utf8(std::string_view value);
  static Scalar large_utf8(std::string_view value);
  static Scalar binary(std::string_view value);

  const DataType& type() const { return array_->type(); }
  bool is_null() const { return array_->is_null(0); }
  bool is_valid() const { return !is_null(); }
  // The one-element array.
  const ArrayRef& to_array() const { return array_; }

  // The value when the scalar is of that class and not null.
  template <class T>
  std::optional<typename T::CType> value() const {
    auto* typed = as<PrimitiveArray<T>>(*array_);
    if (!typed || typed->is_null(0)) return std::nullopt;
    return typed->value(0);
  }
  std::optional<bool> bool_value() const;
  // Binary, LargeBinary, Utf8, LargeUtf8 and FixedSizeBinary values; the view lives as
  // long as the scalar.
  std::optional<std::string_view> bytes_value() const;
  // Integer values (any width, unsigned values that fit) widened to int64.
  std::optional<int64_t> as_int64() const;
  // Integer and floating values as double.
  std::optional<double> as_double() const;

  bool operator==(const Scalar& other) const { return array_equal(*array_, *other.array_); }

  // The value's display text ("null" for a null).
  std::string to_string() const;

 private:
  ArrayRef array_;
};

template <class T>
Scalar Scalar::primitive(typename T::CType value, std::optional<DataType> type) {
  PrimitiveBuilder<T> b(type ? *type : default_data_type<T>(), 1);
  b.append(value);
  return Scalar(b.finish());
}

}  // namespace columnar
