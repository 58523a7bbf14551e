#include "quarn-arrow/array.h"

#include <fmt/format.h>

#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <type_traits>

#include "platform/columnar/half.h"
#include "platform/columnar/visit.h"

namespace quarn_arrow {

namespace {

using columnar::DataType;
using columnar::IntervalUnit;
using columnar::TypeId;

[[noreturn]] void program_error(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::abort();
}

constexpr bool is_number_id(TypeId id) {
  return id >= TypeId::Int8 && id <= TypeId::Float64;
}

bool is_castable_number(const DataType& type) {
  return type.is_integer() || type.is_floating();
}

template <class T>
double to_double(typename T::CType value) {
  if constexpr (T::id == TypeId::Float16) {
    return columnar::half_to_float(value);
  } else {
    return static_cast<double>(value);
  }
}

// Whether `value` fits the target exactly enough for a safe cast: integers must be in
// range and integral; floats take any value (overflow becomes infinity).
template <class T>
bool fits(double value) {
  using C = typename T::CType;
  if constexpr (T::id == TypeId::Float16 || std::is_floating_point_v<C>) {
    return true;
  } else {
    return std::isfinite(value) && value == std::trunc(value) &&
           value >= static_cast<double>(std::numeric_limits<C>::min()) &&
           value <= static_cast<double>(std::numeric_limits<C>::max());
  }
}

template <class T>
typename T::CType from_double(double value) {
  using C = typename T::CType;
  if constexpr (T::id == TypeId::Float16) {
    return columnar::float_to_half(static_cast<float>(value));
  } else if constexpr (std::is_floating_point_v<C>) {
    return static_cast<C>(value);
  } else {
    if (!std::isfinite(value)) return 0;
    if (value <= static_cast<double>(std::numeric_limits<C>::min()))
      return std::numeric_limits<C>::min();
    if (value >= static_cast<double>(std::numeric_limits<C>::max()))
      return std::numeric_limits<C>::max();
    return static_cast<C>(value);
  }
}

// Integer to integer keeps every value exact (through double only 53 bits would be).
template <class From, class To>
columnar::Result<columnar::ArrayRef> cast_numbers(const columnar::Array& array,
                                                  const DataType& target,
                                                  const CastOptions& options) {
  const auto& input = static_cast<const columnar::PrimitiveArray<From>&>(array);
  using FromC = typename From::CType;
  using ToC = typename To::CType;
  constexpr bool kIntegers = std::is_integral_v<FromC> && std::is_integral_v<ToC> &&
                             From::id != TypeId::Float16 && To::id != TypeId::Float16;
  std::vector<ToC> out(static_cast<size_t>(input.length()));
  for (int64_t i = 0; i < input.length(); ++i) {
    FromC v = input.value(i);
    bool ok;
    if constexpr (kIntegers) {
      ok = std::in_range<ToC>(v);
      out[static_cast<size_t>(i)] = static_cast<ToC>(v);
    } else {
      double d = to_double<From>(v);
      ok = fits<To>(d);
      out[static_cast<size_t>(i)] = from_double<To>(d);
    }
    if (!ok && options.safe && input.is_valid(i)) {
      return columnar::make_error(
          columnar::ErrorKind::Cast,
          fmt::format("Can't cast value {} to type {}", to_double<From>(v), target.to_string()));
    }
  }
  QUARN_ASSIGN_OR_RETURN(auto result,
                         columnar::PrimitiveArray<To>::make(target, std::move(out), input.nulls()));
  return columnar::ArrayRef(std::move(result));
}

columnar::Result<columnar::ArrayRef> general_cast(const columnar::ArrayRef& array,
                                                  const DataType& target,
                                                  const CastOptions& options) {
  if (array->type() == target) return array;
  if (!is_castable_number(array->type()) || !is_castable_number(target)) {
    return columnar::not_implemented(
        fmt::format("Cast from {} to {}", array->type().to_string(), target.to_string()));
  }
  columnar::Result<columnar::ArrayRef> result = columnar::not_implemented("cast");
  columnar::dispatch_primitive(array->type().id(), [&]<class From>() {
    columnar::dispatch_primitive(target.id(), [&]<class To>() {
      if constexpr (is_number_id(From::id) && is_number_id(To::id)) {
        result = cast_numbers<From, To>(*array, target, options);
      }
    });
  });
  return result;
}

}  // namespace

columnar::Result<columnar::ArrayRef> cast_array_with_options(const columnar::ArrayRef& array,
                                                             const DataType& target,
                                                             const CastOptions& options) {
  const DataType& source = array->type();
  if (source.id() == TypeId::FixedSizeList && target.id() == TypeId::FixedSizeList &&
      source.list_size() == target.list_size()) {
    auto list = columnar::downcast<columnar::FixedSizeListArray>(array);
    int64_t size = list->list_size();
    auto values = list->values()->slice(list->value_offset(0), list->length() * size);
    QUARN_ASSIGN_OR_RETURN(auto cast_values,
                           cast_array_with_options(values, target.value_field()->type(), options));
    QUARN_ASSIGN_OR_RETURN(auto result,
                           columnar::FixedSizeListArray::make(cast_values, list->list_size(),
                                                              list->nulls(), target.value_field()));
    return columnar::ArrayRef(std::move(result));
  }
  return general_cast(array, target, options);
}

std::optional<int64_t> data_type_byte_width_opt(const DataType& type) {
  switch (type.id()) {
    case TypeId::Int8:
    case TypeId::UInt8:
      return 1;
    case TypeId::Int16:
    case TypeId::UInt16:
    case TypeId::Float16:
      return 2;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Date32:
    case TypeId::Time32:
      return 4;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Timestamp:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Duration:
      return 8;
    case TypeId::Interval:
      switch (type.interval_unit()) {
        case IntervalUnit::YearMonth:
          return 4;
        case IntervalUnit::DayTime:
          return 8;
        case IntervalUnit::MonthDayNano:
          return 16;
      }
      return std::nullopt;
    case TypeId::FixedSizeBinary:
      return type.byte_width_param();
    case TypeId::FixedSizeList: {
      auto child = data_type_byte_width_opt(type.value_field()->type());
      if (!child) return std::nullopt;
      return *child * type.list_size();
    }
    case TypeId::Decimal128:
      return 16;
    case TypeId::Decimal256:
      return 32;
    default:
      return std::nullopt;
  }
}

int64_t data_type_byte_width(const DataType& type) {
  auto width = data_type_byte_width_opt(type);
  if (!width)
    program_error(fmt::format("Expecting fixed stride data type, found {}", type.debug()));
  return *width;
}

const columnar::FixedSizeBinaryArray& as_fixed_size_binary(const columnar::Array& array) {
  const auto* typed = columnar::as<columnar::FixedSizeBinaryArray>(array);
  if (typed == nullptr)
    program_error(fmt::format("Expecting FixedSizeBinary, found {}", array.type().to_string()));
  return *typed;
}

std::vector<std::optional<std::string_view>> string_array_iter(const columnar::Array& array) {
  std::vector<std::optional<std::string_view>> out;
  auto collect = [&](const auto& strings) {
    out.reserve(static_cast<size_t>(strings.length()));
    for (int64_t i = 0; i < strings.length(); ++i) out.push_back(strings.get(i));
  };
  if (const auto* small = columnar::as<columnar::StringArray>(array)) {
    collect(*small);
  } else if (const auto* large = columnar::as<columnar::LargeStringArray>(array)) {
    collect(*large);
  } else {
    program_error(fmt::format("Expecting Utf8 or LargeUtf8, found {}", array.type().to_string()));
  }
  return out;
}

columnar::Buffer buffer_from_bytes_aligned(columnar::Buffer bytes, int64_t value_width) {
  auto width = static_cast<uint64_t>(std::max<int64_t>(value_width, 1));
  if (std::has_single_bit(width) && reinterpret_cast<uintptr_t>(bytes.data()) % width != 0) {
    return buffer_copy_padded(bytes.bytes(), bytes.size());
  }
  return bytes;
}

columnar::Buffer buffer_copy_padded(std::span<const uint8_t> bytes, int64_t size) {
  if (size < static_cast<int64_t>(bytes.size()))
    program_error("assertion failed: size_bytes >= bytes.len()");
  columnar::MutableBuffer out(size, columnar::kLargeAlignment);
  out.append(bytes.data(), static_cast<int64_t>(bytes.size()));
  out.append_zeros(size - static_cast<int64_t>(bytes.size()));
  return out.freeze();
}

}  // namespace quarn_arrow
