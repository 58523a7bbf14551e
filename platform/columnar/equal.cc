// Logical equality of arrays, compared range by range so that nested children are
// checked in bulk rather than slot by slot where the layout allows.

#include <cstring>

#include "platform/columnar/array.h"

namespace columnar {

namespace {

// Decides whether two arrays hold the same logical values, whatever their offsets, dictionaries or
// bytes under null slots. `array_equal` rejects differing types, lengths and null counts, then
// `equal_range` matches validity and hands each run of valid slots to `valid_run_equal`, which
// picks a comparison by layout. Nested layouts call back into `equal_range` for their children.
// Positions passed around are relative to each array's view, and its `offset` is added only when a
// buffer or child is reached.
bool equal_range(const ArrayData& a, int64_t ai, const ArrayData& b, int64_t bi, int64_t len);

bool null_bits_equal(const ArrayData& a, int64_t ai, const ArrayData& b, int64_t bi, int64_t len) {
  bool a_has = a.nulls && a.null_count > 0;
  bool b_has = b.nulls && b.null_count > 0;
  if (!a_has && !b_has) return true;
  if (a_has && b_has) {
    return bit_util::bits_equal(a.nulls->data(), a.offset + ai, b.nulls->data(), b.offset + bi,
                                len);
  }
  // Only one side has nulls, and they may lie outside this range. With a null at slot 9 and a
  // range of slots 0 to 4, all 5 bits are set and the ranges still match.
  const ArrayData& with = a_has ? a : b;
  int64_t wi = a_has ? ai : bi;
  return bit_util::count_set_bits(with.nulls->data(), with.offset + wi, len) == len;
}

// Dictionary slots are as wide as their keys, not their values.
int64_t fixed_width(const ArrayData& d) {
  if (d.type.id() == TypeId::Dictionary) return *d.type.dictionary_key().primitive_width();
  auto w = d.type.primitive_width();
  return w ? *w : 0;
}

template <class O>
bool binary_run_equal(const ArrayData& a, int64_t ai, const ArrayData& b, int64_t bi, int64_t len) {
  // Offsets are compared as differences, since equal strings may sit at different places in the
  // two data buffers: offsets 0, 2, 5 and 10, 12, 15 both mean lengths 2 and 3.
  const O* ao = a.buffers[0].typed<O>().data() + a.offset + ai;
  const O* bo = b.buffers[0].typed<O>().data() + b.offset + bi;
  const uint8_t* ab = a.buffers[1].data();
  const uint8_t* bb = b.buffers[1].data();
  for (int64_t i = 0; i < len; ++i) {
    O al = ao[i + 1] - ao[i];
    if (al != bo[i + 1] - bo[i]) return false;
    if (al && std::memcmp(ab + ao[i], bb + bo[i], static_cast<size_t>(al)) != 0) return false;
  }
  return true;
}

template <class O>
bool list_run_equal(const ArrayData& a, int64_t ai, const ArrayData& b, int64_t bi, int64_t len) {
  const O* ao = a.buffers[0].typed<O>().data() + a.offset + ai;
  const O* bo = b.buffers[0].typed<O>().data() + b.offset + bi;
  // All lengths must match before the items are compared; otherwise [[1], [2, 3]] and [[1, 2],
  // [3]] would look equal, having the same items in a row.
  for (int64_t i = 0; i < len; ++i) {
    O al = ao[i + 1] - ao[i];
    if (al != bo[i + 1] - bo[i]) return false;
  }
  // Consecutive valid lists cover one contiguous item range.
  return equal_range(a.children[0], ao[0], b.children[0], bo[0], ao[len] - ao[0]);
}

// Widens the key at a view-relative slot to int64 so that it can serve as a position in the
// dictionary, whatever the key type.
int64_t dictionary_key(const ArrayData& d, int64_t slot) {
  int64_t i = d.offset + slot;
  const uint8_t* p = d.buffers[0].data();
  switch (d.type.dictionary_key().id()) {
    case TypeId::Int8:
      return reinterpret_cast<const int8_t*>(p)[i];
    case TypeId::Int16:
      return reinterpret_cast<const int16_t*>(p)[i];
    case TypeId::Int32:
      return reinterpret_cast<const int32_t*>(p)[i];
    case TypeId::Int64:
      return reinterpret_cast<const int64_t*>(p)[i];
    case TypeId::UInt8:
      return p[i];
    case TypeId::UInt16:
      return reinterpret_cast<const uint16_t*>(p)[i];
    case TypeId::UInt32:
      return reinterpret_cast<const uint32_t*>(p)[i];
    case TypeId::UInt64:
      return static_cast<int64_t>(reinterpret_cast<const uint64_t*>(p)[i]);
    default:
      return 0;
  }
}

// All slots of the run are valid in both arrays.
bool valid_run_equal(const ArrayData& a, int64_t ai, const ArrayData& b, int64_t bi, int64_t len) {
  // Only the type of `a` is examined, which relies on `array_equal` having matched the types
  // first.
  switch (a.type.id()) {
    case TypeId::Null:
      return true;
    case TypeId::Boolean:
      return bit_util::bits_equal(a.buffers[0].data(), a.offset + ai, b.buffers[0].data(),
                                  b.offset + bi, len);
    case TypeId::Binary:
    case TypeId::Utf8:
      return binary_run_equal<int32_t>(a, ai, b, bi, len);
    case TypeId::LargeBinary:
    case TypeId::LargeUtf8:
      return binary_run_equal<int64_t>(a, ai, b, bi, len);
    case TypeId::List:
      return list_run_equal<int32_t>(a, ai, b, bi, len);
    case TypeId::LargeList:
      return list_run_equal<int64_t>(a, ai, b, bi, len);
    case TypeId::FixedSizeList: {
      int64_t n = a.type.list_size();
      // One list slot spans n items, so both start and length scale: slot 2 with n = 3 begins at
      // item 6.
      return equal_range(a.children[0], (a.offset + ai) * n, b.children[0], (b.offset + bi) * n,
                         len * n);
    }
    case TypeId::Struct:
      for (size_t k = 0; k < a.children.size(); ++k) {
        // The parent's offset is part of the child position, and the child's own offset is added
        // on top when its buffers are read.
        if (!equal_range(a.children[k], a.offset + ai, b.children[k], b.offset + bi, len)) {
          return false;
        }
      }
      return true;
    case TypeId::Dictionary: {
      if (a.dictionary == b.dictionary) break;  // same values: compare keys bytes
      for (int64_t i = 0; i < len; ++i) {
        // Keys from different dictionaries cannot be compared directly: keys {0, 1} over {"z",
        // "a"} equal keys {1, 0} over {"a", "z"}. Going through `equal_range` also handles null
        // dictionary values.
        if (!equal_range(*a.dictionary, dictionary_key(a, ai + i), *b.dictionary,
                         dictionary_key(b, bi + i), 1)) {
          return false;
        }
      }
      return true;
    }
    default:
      break;
  }
  int64_t w = fixed_width(a);
  // Compares bits, not numbers: 0.0 and -0.0 differ here, while NaNs with the same bit pattern are
  // equal.
  return std::memcmp(a.buffers[0].data() + (a.offset + ai) * w,
                     b.buffers[0].data() + (b.offset + bi) * w, static_cast<size_t>(len * w)) == 0;
}

bool equal_range(const ArrayData& a, int64_t ai, const ArrayData& b, int64_t bi, int64_t len) {
  // Ends the recursion for empty child ranges before any buffer is touched.
  if (len == 0) return true;
  if (!null_bits_equal(a, ai, b, bi, len)) return false;
  bool has_nulls = a.type.id() != TypeId::Null && a.nulls && a.null_count > 0;
  if (!has_nulls) return valid_run_equal(a, ai, b, bi, len);
  const uint8_t* bits = a.nulls->data();
  int64_t i = 0;
  // Validity is already known to match, so runs found in the bitmap of `a` hold for `b` too. Bits
  // 1, 1, 0, 1 give the runs [0, 2) and [3, 4); values under the null are never compared.
  while (i < len) {
    while (i < len && !bit_util::get_bit(bits, a.offset + ai + i)) ++i;
    int64_t start = i;
    while (i < len && bit_util::get_bit(bits, a.offset + ai + i)) ++i;
    if (i > start && !valid_run_equal(a, ai + start, b, bi + start, i - start)) return false;
  }
  return true;
}

}  // namespace

bool array_equal(const Array& a, const Array& b) {
  if (&a == &b) return true;
  if (a.length() != b.length() || !(a.type() == b.type())) return false;
  // A cheap rejection before any bitmap is scanned; equal counts may still sit at different slots.
  if (a.null_count() != b.null_count()) return false;
  return equal_range(a.data(), 0, b.data(), 0, a.length());
}

}  // namespace columnar
