#include "quarn-index/scalar/orderable_scalar.h"

#include <fmt/format.h>

#include <cstring>
#include <span>

#include "platform/base/half.h"
#include "platform/columnar/compute/order.h"

namespace quarn_index {
namespace {

using columnar::DataType;
using columnar::IntervalUnit;
using columnar::TypeId;

bool is_text(TypeId id) {
  return id == TypeId::Utf8 || id == TypeId::LargeUtf8 || id == TypeId::Utf8View;
}
bool is_binary(TypeId id) {
  return id == TypeId::Binary || id == TypeId::LargeBinary || id == TypeId::BinaryView;
}

// Types whose values have an order (the table of the header): in the type enumeration every
// type from Boolean to LargeUtf8 has one (numbers, decimals, dates, times, intervals, the
// binary and text types), and so do the two view types.
bool is_ordered_type(TypeId id) {
  return (id >= TypeId::Boolean && id <= TypeId::LargeUtf8) || id == TypeId::BinaryView ||
         id == TypeId::Utf8View;
}

// Whether two typed values fall under rule "same type" of the order: the families count as
// one type, a timestamp's zone and a fixed-size binary's width are not compared.
bool same_order_type(const DataType& a, const DataType& b) {
  if (is_text(a.id()) && is_text(b.id())) return true;
  if (is_binary(a.id()) && is_binary(b.id())) return true;
  if (a.id() != b.id()) return false;
  switch (a.id()) {
    case TypeId::Timestamp:
      return a.time_unit() == b.time_unit();
    case TypeId::FixedSizeBinary:
      return true;
    default:
      return a == b;
  }
}

// The bytes of the one fixed-width value of a scalar's array.
std::span<const uint8_t> fixed_value_bytes(const query::ScalarValue& value, size_t width) {
  const auto& data = value.scalar().to_array()->data();
  const auto& buffer = data.buffers.at(0);
  return buffer.bytes().subspan(size_t(data.offset) * width, width);
}

template <class T>
T load(std::span<const uint8_t> bytes, size_t at = 0) {
  T out;
  std::memcpy(&out, bytes.data() + at, sizeof(T));
  return out;
}

template <class T>
std::weak_ordering order_of(T a, T b) {
  return a < b ? std::weak_ordering::less
               : (b < a ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

// Floats in the order the comparisons use, so that a key finds the rows that compare equal
// to it: -0 equals +0, and every NaN, whatever its sign and payload, is one value above
// +inf. Keyed by bit pattern instead, -0.0 would be a value of its own and a NaN with the
// sign bit set would sort below every number.
template <class F>
std::weak_ordering float_order(F a, F b) {
  return columnar::compute::internal::total_float_order(a, b);
}

// Two's complement integers of `width` bytes, little-endian.
std::weak_ordering wide_signed_order(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  const size_t top = a.size() - 1;
  if (a[top] != b[top]) return order_of(int8_t(a[top]), int8_t(b[top]));
  for (size_t i = top; i-- > 0;) {
    if (a[i] != b[i]) return order_of(a[i], b[i]);
  }
  return std::weak_ordering::equivalent;
}

std::weak_ordering bytes_order(std::string_view a, std::string_view b) {
  const int c = a.compare(b);
  return c < 0 ? std::weak_ordering::less
               : (c > 0 ? std::weak_ordering::greater : std::weak_ordering::equivalent);
}

// Two non-null values of one order type; none for nested types and mismatched decimals.
std::optional<std::weak_ordering> compare_values(const query::ScalarValue& a,
                                                 const query::ScalarValue& b) {
  const DataType& type = a.data_type();
  const TypeId id = type.id();
  if (is_text(id) || is_binary(id) || id == TypeId::FixedSizeBinary) {
    auto x = a.scalar().bytes_value();
    auto y = b.scalar().bytes_value();
    if (!x || !y) return std::nullopt;
    return bytes_order(*x, *y);
  }
  if (id == TypeId::Boolean) {
    return order_of(*a.scalar().bool_value(), *b.scalar().bool_value());
  }
  if (!is_ordered_type(id)) return std::nullopt;
  const auto width = type.primitive_width();
  if (!width) return std::nullopt;
  const auto x = fixed_value_bytes(a, size_t(*width));
  const auto y = fixed_value_bytes(b, size_t(*width));
  switch (id) {
    case TypeId::UInt8:
      return order_of(load<uint8_t>(x), load<uint8_t>(y));
    case TypeId::UInt16:
      return order_of(load<uint16_t>(x), load<uint16_t>(y));
    case TypeId::UInt32:
      return order_of(load<uint32_t>(x), load<uint32_t>(y));
    case TypeId::UInt64:
      return order_of(load<uint64_t>(x), load<uint64_t>(y));
    case TypeId::Float16:
      return float_order(base::half_bits_to_float(load<uint16_t>(x)),
                         base::half_bits_to_float(load<uint16_t>(y)));
    case TypeId::Float32:
      return float_order(load<float>(x), load<float>(y));
    case TypeId::Float64:
      return float_order(load<double>(x), load<double>(y));
    case TypeId::Interval:
      switch (type.interval_unit()) {
        case IntervalUnit::YearMonth:
          return order_of(load<int32_t>(x), load<int32_t>(y));
        case IntervalUnit::DayTime: {
          auto days = order_of(load<int32_t>(x, 0), load<int32_t>(y, 0));
          if (days != 0) return days;
          return order_of(load<int32_t>(x, 4), load<int32_t>(y, 4));
        }
        case IntervalUnit::MonthDayNano: {
          auto months = order_of(load<int32_t>(x, 0), load<int32_t>(y, 0));
          if (months != 0) return months;
          auto days = order_of(load<int32_t>(x, 4), load<int32_t>(y, 4));
          if (days != 0) return days;
          return order_of(load<int64_t>(x, 8), load<int64_t>(y, 8));
        }
      }
      return std::nullopt;
    default:
      // Signed integers, decimals (same precision and scale: the types are equal), dates,
      // times, timestamps and durations.
      return wide_signed_order(x, y);
  }
}

}  // namespace

std::optional<std::weak_ordering> compare(const OrderableScalarValue& left,
                                          const OrderableScalarValue& right) {
  const auto& a = left.value();
  const auto& b = right.value();
  const TypeId ida = a.data_type().id();
  const TypeId idb = b.data_type().id();
  if (same_order_type(a.data_type(), b.data_type())) {
    if (a.is_null() && b.is_null()) return std::weak_ordering::equivalent;
    if (a.is_null()) return std::weak_ordering::less;
    if (b.is_null()) return std::weak_ordering::greater;
    return compare_values(a, b);
  }
  // The untyped null meets the ordered types, on either side.
  if (idb == TypeId::Null && is_ordered_type(ida)) {
    return a.is_null() ? std::weak_ordering::equivalent : std::weak_ordering::greater;
  }
  if (ida == TypeId::Null && is_ordered_type(idb)) {
    return b.is_null() ? std::weak_ordering::equivalent : std::weak_ordering::less;
  }
  return std::nullopt;
}

quarn_core::Result<std::weak_ordering> compare_keys(const OrderableScalarValue& a,
                                                    const OrderableScalarValue& b) {
  if (auto order = compare(a, b)) return *order;
  return std::unexpected(quarn_core::QuarnError::internal(
      fmt::format("scalar index keys of types {} and {} have no order",
                  a.value().data_type().to_string(), b.value().data_type().to_string())));
}

std::weak_ordering operator<=>(const OrderableScalarValue& a, const OrderableScalarValue& b) {
  if (auto order = compare(a, b)) return *order;
  auto by_type = bytes_order(a.value().data_type().to_string(), b.value().data_type().to_string());
  if (by_type != 0) return by_type;
  return bytes_order(a.value().to_string(), b.value().to_string());
}

}  // namespace quarn_index
