/*
 * Builds single values as one-element arrays and reads them back. The factories end in the
 * constructor, which enforces the length of 1 that lets the readers use slot 0 without a bounds
 * check. The value readers test for null first, then select the array class from the type id, and
 * give an empty optional when the type does not suit the request.
 */
#include "platform/columnar/scalar.h"

#include <cstdio>

#include "platform/base/half.h"
#include "platform/columnar/builder.h"
#include "platform/columnar/pretty.h"
#include "platform/columnar/visit.h"

namespace columnar {

Scalar::Scalar(ArrayRef array) : array_(std::move(array)) {
  // The pointer is tested first, so the length is not read through a null array.
  if (!array_ || array_->length() != 1) {
    std::fprintf(stderr, "columnar: a Scalar needs an array of length 1\n");
    std::abort();
  }
}

Result<Scalar> Scalar::from_array(const ArrayRef& array, int64_t index) {
  // An index equal to the length is refused too: an array of length 2 accepts 0 and 1.
  if (index < 0 || index >= array->length()) {
    return invalid_argument(fmt::format("Scalar index {} is out of range for an array of length {}",
                                        index, array->length()));
  }
  return Scalar(array->slice(index, 1));
}

Scalar Scalar::null(const DataType& type) {
  return Scalar(new_null_array(type, 1));
}

Scalar Scalar::boolean(bool value) {
  bool v[1] = {value};
  return Scalar(BooleanArray::from(std::span<const bool>(v)));
}

Scalar Scalar::int32(int32_t value) {
  return primitive<Int32Type>(value);
}
Scalar Scalar::int64(int64_t value) {
  return primitive<Int64Type>(value);
}
Scalar Scalar::uint32(uint32_t value) {
  return primitive<UInt32Type>(value);
}
Scalar Scalar::uint64(uint64_t value) {
  return primitive<UInt64Type>(value);
}
Scalar Scalar::float32(float value) {
  return primitive<Float32Type>(value);
}
Scalar Scalar::float64(double value) {
  return primitive<Float64Type>(value);
}

namespace {
template <class Builder>
Scalar bytes_scalar(std::string_view value) {
  // The builder is given one value and its exact byte count as sizes.
  Builder b(1, static_cast<int64_t>(value.size()));
  b.append(value);
  return Scalar(b.finish());
}
}  // namespace

Scalar Scalar::utf8(std::string_view value) {
  return bytes_scalar<StringBuilder>(value);
}
Scalar Scalar::large_utf8(std::string_view value) {
  return bytes_scalar<LargeStringBuilder>(value);
}
Scalar Scalar::binary(std::string_view value) {
  return bytes_scalar<BinaryBuilder>(value);
}

std::optional<bool> Scalar::bool_value() const {
  // `as` yields null for an array of another class, so a non-boolean scalar gives an empty result.
  auto* b = as<BooleanArray>(*array_);
  if (!b || b->is_null(0)) return std::nullopt;
  return b->value(0);
}

std::optional<std::string_view> Scalar::bytes_value() const {
  if (is_null()) return std::nullopt;
  // The unchecked casts below are valid only because the id names the concrete array class.
  switch (type().id()) {
    case TypeId::Binary:
      return static_cast<const BinaryArray&>(*array_).value(0);
    case TypeId::LargeBinary:
      return static_cast<const LargeBinaryArray&>(*array_).value(0);
    case TypeId::Utf8:
      return static_cast<const StringArray&>(*array_).value(0);
    case TypeId::LargeUtf8:
      return static_cast<const LargeStringArray&>(*array_).value(0);
    case TypeId::FixedSizeBinary:
      return static_cast<const FixedSizeBinaryArray&>(*array_).value_view(0);
    default:
      return std::nullopt;
  }
}

std::optional<int64_t> Scalar::as_int64() const {
  if (is_null()) return std::nullopt;
  std::optional<int64_t> out;
  dispatch_integer(type().id(), [&]<class T>() {
    auto v = static_cast<const PrimitiveArray<T>&>(*array_).value(0);
    // Only uint64 can exceed the int64 range: UINT64_MAX gives an empty result, while the largest
    // uint32 widens unchanged.
    if constexpr (std::is_same_v<typename T::CType, uint64_t>) {
      if (v <= static_cast<uint64_t>(INT64_MAX)) out = static_cast<int64_t>(v);
    } else {
      out = static_cast<int64_t>(v);
    }
  });
  return out;
}

std::optional<double> Scalar::as_double() const {
  if (is_null()) return std::nullopt;
  switch (type().id()) {
    case TypeId::Float16:
      // A Float16 slot holds raw bits and must be converted. Dereferencing `value` is allowed here
      // because null was ruled out and the id matches the class.
      return base::half_bits_to_float(*value<Float16Type>());
    case TypeId::Float32:
      return *value<Float32Type>();
    case TypeId::Float64:
      return *value<Float64Type>();
    default:
      break;
  }
  std::optional<double> out;
  dispatch_integer(type().id(), [&]<class T>() {
    // Integers beyond 2^53 may round: 9007199254740993 becomes 9007199254740992.
    out = static_cast<double>(static_cast<const PrimitiveArray<T>&>(*array_).value(0));
  });
  return out;
}

std::string Scalar::to_string() const {
  return value_to_string(*array_, 0);
}

}  // namespace columnar
