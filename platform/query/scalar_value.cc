/*
 * Builds typed constants on top of a columnar Scalar and defines how they hash and compare. The
 * factories fix the columnar type along with the value, and that type decides later whether two
 * constants are comparable. partial_compare checks types, then nulls, then picks a comparison by
 * type; sort_compare steps in for non-null floats and leaves the rest to it. Failures from the
 * columnar layer pass through arrow_error.
 */
#include "platform/query/scalar_value.h"

#include <functional>
#include <vector>

#include "platform/columnar/array_data.h"
#include "platform/columnar/buffer.h"
#include "platform/columnar/compute/order.h"

namespace query {

using columnar::DataType;
using columnar::Scalar;
using columnar::TypeId;

ScalarValue::ScalarValue() : scalar_(Scalar::null(DataType::null())) {}

ScalarValue ScalarValue::null(const DataType& type) {
  return ScalarValue(Scalar::null(type));
}
ScalarValue ScalarValue::boolean(bool v) {
  return ScalarValue(Scalar::boolean(v));
}
ScalarValue ScalarValue::int8(int8_t v) {
  return ScalarValue(Scalar::primitive<columnar::Int8Type>(v));
}
ScalarValue ScalarValue::int16(int16_t v) {
  return ScalarValue(Scalar::primitive<columnar::Int16Type>(v));
}
ScalarValue ScalarValue::int32(int32_t v) {
  return ScalarValue(Scalar::int32(v));
}
ScalarValue ScalarValue::int64(int64_t v) {
  return ScalarValue(Scalar::int64(v));
}
ScalarValue ScalarValue::uint8(uint8_t v) {
  return ScalarValue(Scalar::primitive<columnar::UInt8Type>(v));
}
ScalarValue ScalarValue::uint16(uint16_t v) {
  return ScalarValue(Scalar::primitive<columnar::UInt16Type>(v));
}
ScalarValue ScalarValue::uint32(uint32_t v) {
  return ScalarValue(Scalar::uint32(v));
}
ScalarValue ScalarValue::uint64(uint64_t v) {
  return ScalarValue(Scalar::uint64(v));
}
ScalarValue ScalarValue::float32(float v) {
  return ScalarValue(Scalar::float32(v));
}
ScalarValue ScalarValue::float64(double v) {
  return ScalarValue(Scalar::float64(v));
}
ScalarValue ScalarValue::utf8(std::string_view v) {
  return ScalarValue(Scalar::utf8(v));
}
ScalarValue ScalarValue::large_utf8(std::string_view v) {
  return ScalarValue(Scalar::large_utf8(v));
}
ScalarValue ScalarValue::binary(std::string_view v) {
  return ScalarValue(Scalar::binary(v));
}
ScalarValue ScalarValue::date32(int32_t days) {
  return ScalarValue(Scalar::primitive<columnar::Date32Type>(days, DataType::date32()));
}
ScalarValue ScalarValue::timestamp(int64_t value, columnar::TimeUnit unit,
                                   std::optional<std::string> timezone) {
  return ScalarValue(Scalar::primitive<columnar::TimestampType>(
      value, DataType::timestamp(unit, std::move(timezone))));
}

// Wraps the items as the child of a one-row list whose offsets mark where the row starts and ends:
// three items give {0, 3}. No items give {0, 0}, an empty list that is not a null.
Result<ScalarValue> ScalarValue::list(const columnar::ArrayRef& items) {
  columnar::ArrayData parts;
  parts.type = DataType::list(items->type());
  parts.length = 1;
  parts.null_count = 0;
  parts.buffers.push_back(columnar::Buffer::from_vector(
      std::vector<int32_t>{0, static_cast<int32_t>(items->length())}));
  parts.children.push_back(items->data());
  auto data = columnar::ArrayData::make(std::move(parts));
  if (!data) return std::unexpected(arrow_error(data.error()));
  return ScalarValue(Scalar(columnar::make_array(std::move(*data))));
}

// An index outside the array comes back as an error from the columnar layer, not as a null value.
Result<ScalarValue> ScalarValue::from_array(const columnar::ArrayRef& array, int64_t index) {
  auto scalar = Scalar::from_array(array, index);
  if (!scalar) return std::unexpected(arrow_error(scalar.error()));
  return ScalarValue(std::move(*scalar));
}

size_t ScalarValue::hash() const {
  // Equal scalars have equal types and equal display texts, so this agrees with ==.
  size_t h = std::hash<std::string>()(data_type().to_string());
  // A null hashes as empty text, so nulls of different types are told apart by the type's hash in
  // `h`. A collision is harmless, as a hash container still checks ==.
  size_t v = std::hash<std::string>()(is_null() ? std::string() : to_string());
  return h ^ (v + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2));
}

namespace {

// Gives integers, Booleans and byte strings, whose <=> yields a strong ordering, the same result
// type as floats.
template <class T>
std::partial_ordering order(const T& a, const T& b) {
  return a <=> b;
}

// An absent value on either side gives nullopt, so callers see one "no order" result for that and
// for NaN.
template <class T>
std::optional<std::partial_ordering> compare_primitive(const Scalar& a, const Scalar& b) {
  auto x = a.value<T>();
  auto y = b.value<T>();
  if (!x || !y) return std::nullopt;
  std::partial_ordering r = order(*x, *y);
  if (r == std::partial_ordering::unordered) return std::nullopt;  // NaN
  return r;
}

}  // namespace

std::optional<std::partial_ordering> ScalarValue::partial_compare(const ScalarValue& o) const {
  if (!data_type().equals_ignoring_fields(o.data_type())) return std::nullopt;
  if (is_null() || o.is_null()) {
    // Maps null to 0 and a value to 1: null against -5 compares 0 with 1 and is less, and two
    // nulls are equivalent. Returning here also lets the cases below dereference their values.
    return order(static_cast<int>(!is_null()), static_cast<int>(!o.is_null()));
  }
  const Scalar& a = scalar_;
  const Scalar& b = o.scalar_;
  switch (data_type().id()) {
    case TypeId::Boolean:
      return order(*a.bool_value(), *b.bool_value());
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
      // Integers up to 32 bits unsigned and 64 bits signed fit in int64_t. UInt64 has its own case
      // because UINT64_MAX does not.
      return order(*a.as_int64(), *b.as_int64());
    case TypeId::UInt64:
      return compare_primitive<columnar::UInt64Type>(a, b);
    case TypeId::Float32:
      return compare_primitive<columnar::Float32Type>(a, b);
    case TypeId::Float64:
      return compare_primitive<columnar::Float64Type>(a, b);
    case TypeId::Decimal128:
      return compare_primitive<columnar::Decimal128Type>(a, b);
    case TypeId::Date32:
      return compare_primitive<columnar::Date32Type>(a, b);
    case TypeId::Date64:
      return compare_primitive<columnar::Date64Type>(a, b);
    case TypeId::Time32:
      return compare_primitive<columnar::Time32Type>(a, b);
    case TypeId::Time64:
      return compare_primitive<columnar::Time64Type>(a, b);
    case TypeId::Timestamp:
      // The raw counts can be compared directly: timestamps of different units have already failed
      // the type check above.
      return compare_primitive<columnar::TimestampType>(a, b);
    case TypeId::Duration:
      return compare_primitive<columnar::DurationType>(a, b);
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::FixedSizeBinary:
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      return order(*a.bytes_value(), *b.bytes_value());
    default:
      // Float16 ends up here and has no partial order, though sort_compare can still order it.
      // Non-null lists have none either.
      return std::nullopt;
  }
}

// `at` defaults to the call site, so the error records where the columnar call failed instead of
// this helper.
QueryError arrow_error(const columnar::Error& error, QueryError::Location at) {
  return QueryError::arrow(error.to_string(), at);
}

std::optional<std::partial_ordering> ScalarValue::sort_compare(const ScalarValue& o) const {
  const columnar::DataType& t = data_type();
  bool floating =
      t.id() == TypeId::Float16 || t.id() == TypeId::Float32 || t.id() == TypeId::Float64;
  // Nulls and mismatched types keep the rules of partial_compare; two non-null floats go on to the
  // total order. NaN against 1.0 is therefore nullopt there but greater here. Widening to double
  // is exact for Float16 and Float32, so it cannot change their order.
  if (!floating || is_null() || o.is_null() || !t.equals_ignoring_fields(o.data_type()))
    return partial_compare(o);
  auto a = scalar_.as_double(), b = o.scalar_.as_double();
  if (!a || !b) return std::nullopt;
  return columnar::compute::internal::total_float_order(*a, *b);
}

}  // namespace query
