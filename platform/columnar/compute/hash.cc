/*
 * Turns each slot of an array into a 64-bit hash and folds those hashes, column by column, into
 * one hash per row. hash_arrays seeds the row hashes and hands them to hash_array for each column,
 * which gets slot hashes from slot_hashes and combines them in. slot_hashes reads values by type
 * and calls itself for decoded dictionaries and nested items, while per_slot gives every null the
 * same hash. Folding depends on order, so row hashes compare only when the columns come in the
 * same order.
 */
#include "platform/columnar/compute/hash.h"

#include <cmath>
#include <cstring>

#include "platform/base/half.h"
#include "platform/columnar/compute/order.h"
#include "platform/columnar/compute/util.h"

namespace columnar::compute {

namespace {

using internal::has_nulls;

constexpr uint64_t kNullHash = 0x6a09e667f3bcc908ull;

inline uint64_t mix(uint64_t x) {
  x ^= x >> 33;
  x *= 0xff51afd7ed558ccdull;
  x ^= x >> 33;
  x *= 0xc4ceb9fe1a85ec53ull;
  x ^= x >> 33;
  return x;
}

inline uint64_t combine(uint64_t h, uint64_t v) {
  return mix(h ^ (v + 0x9e3779b97f4a7c15ull + (h << 6) + (h >> 2)));
}

// The length goes into the starting hash because the tail is padded with zeros: without it "a" and
// "a" followed by a zero byte would hash alike. Eleven bytes are read as one 8-byte word and a
// 3-byte tail.
uint64_t hash_bytes(const uint8_t* p, size_t n) {
  uint64_t h = mix(n ^ 0x243f6a8885a308d3ull);
  while (n >= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    h = combine(h, w);
    p += 8;
    n -= 8;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, p, n);
  return combine(h, tail);
}

// Widening to double lets 1.5 hash the same from a float or a double. NaN and zero return early
// because values that count as equal there can have different bits.
template <class F>
uint64_t float_bits(F v) {
  if (std::isnan(v)) return 0x7ff8000000000000ull;
  if (v == 0) return 0;
  double d = static_cast<double>(v);
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  return bits;
}

// Hash of each slot of `d`, nulls as kNullHash.
Result<std::vector<uint64_t>> slot_hashes(const ArrayData& d);

// value(i) is called only for slots that are not null, so bytes lying under a null never affect
// the hash.
template <class Value>
std::vector<uint64_t> per_slot(const ArrayData& d, Value&& value) {
  std::vector<uint64_t> out(static_cast<size_t>(d.length));
  bool nulls = has_nulls(d);
  for (int64_t i = 0; i < d.length; ++i) {
    out[static_cast<size_t>(i)] = nulls && d.is_null(i) ? kNullHash : value(i);
  }
  return out;
}

template <class O>
Result<std::vector<uint64_t>> list_hashes(const ArrayData& d, const O* offsets) {
  // Only the child items that the view covers are hashed, so reads are rebased by first: offsets
  // 2, 4, 5 hash child items 2 to 4, and child item 4 is found at items[2].
  int64_t first = offsets ? static_cast<int64_t>(offsets[0]) : 0;
  int64_t last = offsets ? static_cast<int64_t>(offsets[d.length]) : 0;
  QUARN_ASSIGN_OR_RETURN(auto items, slot_hashes(d.children[0].slice(first, last - first)));
  return per_slot(d, [&](int64_t i) {
    uint64_t h = mix(static_cast<uint64_t>(offsets[i + 1] - offsets[i]));
    for (auto j = offsets[i]; j < offsets[i + 1]; ++j)
      h = combine(h, items[static_cast<size_t>(j - first)]);
    return h;
  });
}

Result<std::vector<uint64_t>> slot_hashes(const ArrayData& d) {
  const DataType& t = d.type;
  if (t.id() == TypeId::Null)
    return std::vector<uint64_t>(static_cast<size_t>(d.length), kNullHash);
  if (t.is_dictionary()) {
    QUARN_ASSIGN_OR_RETURN(ArrayData decoded, internal::decode_dictionary(d));
    return slot_hashes(decoded);
  }
  switch (t.id()) {
    case TypeId::Float16: {
      const uint16_t* v = d.buffers[0].typed<uint16_t>().data() + d.offset;
      return per_slot(d,
                      [&](int64_t i) { return mix(float_bits(base::half_bits_to_float(v[i]))); });
    }
    case TypeId::Float32: {
      const float* v = d.buffers[0].typed<float>().data() + d.offset;
      return per_slot(d, [&](int64_t i) { return mix(float_bits(v[i])); });
    }
    case TypeId::Float64: {
      const double* v = d.buffers[0].typed<double>().data() + d.offset;
      return per_slot(d, [&](int64_t i) { return mix(float_bits(v[i])); });
    }
    case TypeId::Boolean: {
      internal::BooleanReader r(d);
      return per_slot(d, [&](int64_t i) { return mix(r.value(i) ? 1 : 2); });
    }
    case TypeId::Binary:
    case TypeId::Utf8: {
      internal::BinaryReader<int32_t> r(d);
      return per_slot(d, [&](int64_t i) {
        auto v = r.value(i);
        return hash_bytes(reinterpret_cast<const uint8_t*>(v.data()), v.size());
      });
    }
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8: {
      internal::BinaryReader<int64_t> r(d);
      return per_slot(d, [&](int64_t i) {
        auto v = r.value(i);
        return hash_bytes(reinterpret_cast<const uint8_t*>(v.data()), v.size());
      });
    }
    case TypeId::List:
      return list_hashes<int32_t>(
          d, d.buffers[0].empty() ? nullptr : d.buffers[0].typed<int32_t>().data() + d.offset);
    case TypeId::LargeList:
      return list_hashes<int64_t>(
          d, d.buffers[0].empty() ? nullptr : d.buffers[0].typed<int64_t>().data() + d.offset);
    case TypeId::FixedSizeList: {
      int64_t n = t.list_size();
      // The child does not carry the parent's offset: with n = 3, offset 2 and length 4 the slice
      // starts at item 6 and holds 12 items.
      QUARN_ASSIGN_OR_RETURN(auto items,
                             slot_hashes(d.children[0].slice(d.offset * n, d.length * n)));
      return per_slot(d, [&](int64_t i) {
        uint64_t h = mix(static_cast<uint64_t>(n));
        for (int64_t j = 0; j < n; ++j) h = combine(h, items[static_cast<size_t>(i * n + j)]);
        return h;
      });
    }
    case TypeId::Struct: {
      // Rows build up child by child; per_slot then replaces the hash of a null struct, whatever
      // its children hold.
      std::vector<uint64_t> rows(static_cast<size_t>(d.length), mix(0x51));
      for (const ArrayData& child : d.children) {
        QUARN_ASSIGN_OR_RETURN(auto ch, slot_hashes(child.slice(d.offset, d.length)));
        for (size_t i = 0; i < rows.size(); ++i) rows[i] = combine(rows[i], ch[i]);
      }
      return per_slot(d, [&](int64_t i) { return rows[static_cast<size_t>(i)]; });
    }
    default:
      break;
  }
  auto width = t.primitive_width();
  if (!width || !t.is_supported()) {
    return not_implemented(fmt::format("Hashing arrays of type {}", t.to_string()));
  }
  int64_t w = *width;
  const uint8_t* base = d.buffers[0].data() + d.offset * w;
  if (w <= 8) {
    return per_slot(d, [&](int64_t i) {
      // Starting from zero defines the bytes above a narrow value. The width in the top byte then
      // keeps a 4-byte 7 apart from an 8-byte 7.
      uint64_t v = 0;
      std::memcpy(&v, base + i * w, static_cast<size_t>(w));
      return mix(v ^ static_cast<uint64_t>(w) << 56);
    });
  }
  return per_slot(d, [&](int64_t i) { return hash_bytes(base + i * w, static_cast<size_t>(w)); });
}

}  // namespace

Status hash_array(const Array& array, std::span<uint64_t> hashes) {
  if (static_cast<int64_t>(hashes.size()) != array.length()) {
    return invalid_argument(
        fmt::format("Cannot hash {} slots into {} hashes", array.length(), hashes.size()));
  }
  // The slot hashes are complete before the loop writes, so an error leaves the caller's hashes as
  // they were.
  QUARN_ASSIGN_OR_RETURN(auto h, slot_hashes(array.data()));
  for (size_t i = 0; i < hashes.size(); ++i) hashes[i] = combine(hashes[i], h[i]);
  return {};
}

// The row count comes from the first column, so no columns give no hashes; a later column of
// another length fails in hash_array.
Result<std::vector<uint64_t>> hash_arrays(std::span<const ArrayRef> columns, uint64_t seed) {
  if (columns.empty()) return std::vector<uint64_t>();
  std::vector<uint64_t> hashes(static_cast<size_t>(columns[0]->length()), mix(seed));
  for (const ArrayRef& c : columns) QUARN_TRY(hash_array(*c, hashes));
  return hashes;
}

}  // namespace columnar::compute
