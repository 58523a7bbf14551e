#pragma once

// `OrderableScalarValue`: a scalar value of the SQL engine with a total order, the key of the
// ordered maps inside the scalar indices (the B-tree's page lookup, the bitmap index's value
// map). Keys and query values carry the type of the indexed column; the order is defined
// within one type, within the text family (Utf8, LargeUtf8, Utf8View) and within the binary
// family (Binary, LargeBinary, BinaryView), and the untyped null meets every type of the
// order table: it equals a null of that type and sorts before its values.
//
// Order of two non-null values: Boolean false first; integers by value; floats as the
// comparisons order them (-inf, ..., -0 = +0, ..., +inf, then every NaN as one value);
// decimals by the unscaled integer when precision and scale agree; texts and binaries
// byte-wise (a proper prefix first); FixedSizeBinary byte-wise whatever the declared
// widths; dates, times, timestamps (the time zone takes no part), durations and intervals
// by their numbers (IntervalDayTime days then milliseconds, IntervalMonthDayNano months,
// days, then nanoseconds). A null sorts before every value of its type.
//
// Pairs outside that order (different types or units, decimals of different precision or
// scale, two values of a nested or dictionary type) are not comparable: `compare` gives
// none and `compare_keys` an `Internal` error. The map order (`operator<=>`) still has to
// be total, so it places such a pair by the type's display text and then the value's, which
// is deterministic but carries no meaning; indices only ever compare keys of one column.
// Immutable and thread-safe, like the value it wraps.

#include <compare>
#include <optional>

#include "platform/query/scalar_value.h"
#include "quarn-core/error.h"

namespace quarn_index {

class OrderableScalarValue {
 public:
  explicit OrderableScalarValue(query::ScalarValue value) : value_(std::move(value)) {}

  const query::ScalarValue& value() const { return value_; }

  friend std::weak_ordering operator<=>(const OrderableScalarValue& a,
                                        const OrderableScalarValue& b);
  friend bool operator==(const OrderableScalarValue& a, const OrderableScalarValue& b) {
    return (a <=> b) == std::weak_ordering::equivalent;
  }

 private:
  query::ScalarValue value_;
};

// The order of `a` against `b`; none for a pair the order does not cover.
std::optional<std::weak_ordering> compare(const OrderableScalarValue& a,
                                          const OrderableScalarValue& b);
// As `compare`, with `Internal` naming both types for a pair the order does not cover.
quarn_core::Result<std::weak_ordering> compare_keys(const OrderableScalarValue& a,
                                                    const OrderableScalarValue& b);

}  // namespace quarn_index
