#pragma once

// `ScalarValue`: one constant of the logical layer (a literal, a bound of a guarantee).
// It holds a columnar scalar, so every columnar type has one, typed nulls included, and
// the untyped null is the null of the Null type. One-row list values hold their items as
// an array. Immutable; cheap to copy (the value is shared); thread-safe to share.

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/columnar/array.h"
#include "platform/columnar/scalar.h"
#include "platform/columnar/type.h"
#include "platform/query/error.h"

namespace query {

class ScalarValue {
 public:
  // The untyped null.
  ScalarValue();
  explicit ScalarValue(columnar::Scalar scalar) : scalar_(std::move(scalar)) {}

  static ScalarValue null(const columnar::DataType& type);
  static ScalarValue boolean(bool value);
  static ScalarValue int8(int8_t value);
  static ScalarValue int16(int16_t value);
  static ScalarValue int32(int32_t value);
  static ScalarValue int64(int64_t value);
  static ScalarValue uint8(uint8_t value);
  static ScalarValue uint16(uint16_t value);
  static ScalarValue uint32(uint32_t value);
  static ScalarValue uint64(uint64_t value);
  static ScalarValue float32(float value);
  static ScalarValue float64(double value);
  static ScalarValue utf8(std::string_view value);
  static ScalarValue large_utf8(std::string_view value);
  static ScalarValue binary(std::string_view value);
  static ScalarValue date32(int32_t days);
  static ScalarValue timestamp(int64_t value, columnar::TimeUnit unit,
                               std::optional<std::string> timezone = std::nullopt);
  // A one-row List whose item field is a nullable "item" of the items' type, holding all
  // of `items` in order.
  static Result<ScalarValue> list(const columnar::ArrayRef& items);

  // Slot `index` of `array` (an Arrow error when out of range).
  static Result<ScalarValue> from_array(const columnar::ArrayRef& array, int64_t index);

  const columnar::DataType& data_type() const { return scalar_.type(); }
  bool is_null() const { return scalar_.is_null(); }
  const columnar::Scalar& scalar() const { return scalar_; }
  // The one-element array of the value.
  const columnar::ArrayRef& to_array() const { return scalar_.to_array(); }

  // Equal types (child field names included) and equal values; a null equals a null of
  // the same type; floats compare by bit pattern (NaN equals NaN).
  bool operator==(const ScalarValue& other) const { return scalar_ == other.scalar_; }
  // Consistent with ==.
  size_t hash() const;

  // Order of two values of the same type (child field names ignored): null before every
  // value, nulls equal; numbers, dates, times, timestamps, durations and decimals by
  // value; texts and binaries by bytes; Booleans false before true. None for different
  // types, for floats where either is NaN, and for the other types.
  std::optional<std::partial_ordering> partial_compare(const ScalarValue& other) const;
  // The order that sorting, merging and min/max use: as `partial_compare`, but floats in
  // a total order (every NaN equal to every other NaN and greater than any number, -0.0
  // equal to 0.0), the order of the sort kernels.
  std::optional<std::partial_ordering> sort_compare(const ScalarValue& other) const;

  // The value's display text ("null" for a null).
  std::string to_string() const { return scalar_.to_string(); }

 private:
  columnar::Scalar scalar_;
};

struct ScalarValueHash {
  size_t operator()(const ScalarValue& v) const { return v.hash(); }
};

// A columnar error becomes the engine's Arrow error; its display text is kept whole
// ("Arrow error: Invalid argument error: ...").
QueryError arrow_error(const columnar::Error& error,
                       QueryError::Location at = QueryError::Location::current());

}  // namespace query
