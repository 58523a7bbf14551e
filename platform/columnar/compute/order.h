#pragma once

// The three-way order of slot values shared by comparisons, sorting, ranking and min/max:
// one compiled comparator per physical type, no virtual call per value.

#include <cmath>
#include <compare>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <type_traits>

#include "platform/base/half.h"
#include "platform/columnar/array.h"
#include "platform/columnar/array_data.h"
#include "platform/columnar/visit.h"

namespace columnar::compute::internal {

// Floats in a total order: NaNs equal and greatest, -0.0 equal to 0.0.
template <class F>
inline std::strong_ordering total_float_order(F a, F b) {
  bool an = std::isnan(a);
  bool bn = std::isnan(b);
  if (an || bn)
    return an == bn ? std::strong_ordering::equal
                    : (an ? std::strong_ordering::greater : std::strong_ordering::less);
  if (a < b) return std::strong_ordering::less;
  if (a > b) return std::strong_ordering::greater;
  return std::strong_ordering::equal;
}

// A value as an unsigned key in the same order: integers with the sign bit flipped, floats
// in the total order (-0.0 as 0.0, every NaN one key above all numbers). Keys of one type
// compare as the values do; descending order is the order of their complements.
template <class T>
inline uint64_t order_key(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    double x = static_cast<double>(v);
    if (std::isnan(x)) return ~uint64_t{0};
    if (x == 0) x = 0.0;
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v)) ^ (uint64_t{1} << 63);
  } else {
    return static_cast<uint64_t>(v);
  }
}

// Calls f.template operator()<C>() with the value type C of a type that has an
// `order_key` (the integers, Float32, Float64); false for other types.
template <class F>
bool dispatch_order_key(TypeId id, F&& f) {
  if (dispatch_integer(id, [&]<class T>() { f.template operator()<typename T::CType>(); }))
    return true;
  switch (id) {
    case TypeId::Float32:
      f.template operator()<float>();
      return true;
    case TypeId::Float64:
      f.template operator()<double>();
      return true;
    default:
      return false;
  }
}

inline std::strong_ordering int256_order(const Int256& a, const Int256& b) {
  if (a.is_negative() != b.is_negative()) {
    return a.is_negative() ? std::strong_ordering::less : std::strong_ordering::greater;
  }
  for (int i = 3; i >= 0; --i) {
    if (a.limbs[i] != b.limbs[i]) return a.limbs[i] <=> b.limbs[i];
  }
  return std::strong_ordering::equal;
}

// Reads slot values of one array (the view's offset applied).
template <class T>
struct PrimitiveReader {
  using CType = typename T::CType;
  const CType* values;
  explicit PrimitiveReader(const ArrayData& d)
      : values(d.buffers[0].typed<CType>().data() + d.offset) {}
  std::strong_ordering order(int64_t i, const PrimitiveReader& o, int64_t j) const {
    CType a = values[i];
    CType b = o.values[j];
    if constexpr (std::is_same_v<T, Float16Type>) {
      return total_float_order(base::half_bits_to_float(a), base::half_bits_to_float(b));
    } else if constexpr (std::is_floating_point_v<CType>) {
      return total_float_order(a, b);
    } else if constexpr (std::is_same_v<CType, Int256>) {
      return int256_order(a, b);
    } else {
      return a <=> b;
    }
  }
};

struct BooleanReader {
  const uint8_t* bits;
  int64_t offset;
  explicit BooleanReader(const ArrayData& d) : bits(d.buffers[0].data()), offset(d.offset) {}
  bool value(int64_t i) const { return bit_util::get_bit(bits, offset + i); }
  std::strong_ordering order(int64_t i, const BooleanReader& o, int64_t j) const {
    return value(i) <=> o.value(j);
  }
};

inline std::strong_ordering bytes_order(std::string_view a, std::string_view b) {
  int c = std::memcmp(a.data(), b.data(), std::min(a.size(), b.size()));
  if (c != 0) return c < 0 ? std::strong_ordering::less : std::strong_ordering::greater;
  return a.size() <=> b.size();
}

template <class O>
struct BinaryReader {
  const O* offsets;
  const char* bytes;
  explicit BinaryReader(const ArrayData& d)
      : offsets(d.buffers[0].empty() ? nullptr : d.buffers[0].typed<O>().data() + d.offset),
        bytes(reinterpret_cast<const char*>(d.buffers[1].data())) {}
  std::string_view value(int64_t i) const {
    return {bytes + offsets[i], static_cast<size_t>(offsets[i + 1] - offsets[i])};
  }
  std::strong_ordering order(int64_t i, const BinaryReader& o, int64_t j) const {
    return bytes_order(value(i), o.value(j));
  }
};

struct FixedBinaryReader {
  const char* bytes;
  int64_t width;
  explicit FixedBinaryReader(const ArrayData& d)
      : bytes(reinterpret_cast<const char*>(d.buffers[0].data()) +
              d.offset * d.type.byte_width_param()),
        width(d.type.byte_width_param()) {}
  std::string_view value(int64_t i) const {
    return {bytes + i * width, static_cast<size_t>(width)};
  }
  std::strong_ordering order(int64_t i, const FixedBinaryReader& o, int64_t j) const {
    return bytes_order(value(i), o.value(j));
  }
};

// Calls f.template operator()<Reader>() with the reader for the type; false when the type
// has no order.
template <class F>
bool dispatch_reader(const DataType& type, F&& f) {
  if (dispatch_primitive(type.id(),
                         [&]<class T>() { f.template operator()<PrimitiveReader<T>>(); })) {
    return true;
  }
  switch (type.id()) {
    case TypeId::Boolean:
      f.template operator()<BooleanReader>();
      return true;
    case TypeId::Binary:
    case TypeId::Utf8:
      f.template operator()<BinaryReader<int32_t>>();
      return true;
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
      f.template operator()<BinaryReader<int64_t>>();
      return true;
    case TypeId::FixedSizeBinary:
      f.template operator()<FixedBinaryReader>();
      return true;
    default:
      return false;
  }
}

// A dictionary array decoded to its values (other arrays unchanged).
Result<ArrayData> decode_dictionary(const ArrayData& data);

}  // namespace columnar::compute::internal
