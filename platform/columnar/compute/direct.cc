#include "platform/columnar/compute/direct.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <limits>

#include "platform/columnar/compute/gather.h"
#include "platform/columnar/compute/util.h"

namespace columnar::compute::internal {

namespace {

// Packs bits into a fresh validity or Boolean buffer, 64 at a time.
class BitWriter {
 public:
  explicit BitWriter(int64_t length) : out_(allocate_output(bit_util::bytes_for_bits(length))) {}

  void push(bool bit) {
    word_ |= uint64_t{bit} << bits_;
    if (++bits_ == 64) flush();
  }
  // Bits [offset, offset + length) of `bits`.
  void push_bits(const uint8_t* bits, int64_t offset, int64_t length) {
    for (int64_t i = 0; i < length; ++i) push(bit_util::get_bit(bits, offset + i));
  }
  Buffer finish() {
    if (bits_ > 0) flush();
    return std::move(out_.buffer);
  }

 private:
  // Whole words fit: the allocation is padded to 64 bytes and the bits past the length
  // are zero.
  void flush() {
    std::memcpy(out_.data + written_, &word_, sizeof(word_));
    written_ += 8;
    word_ = 0;
    bits_ = 0;
  }

  Output out_;
  uint64_t word_ = 0;
  int bits_ = 0;
  int64_t written_ = 0;
};

// Fixed-width slots: the first slot's bytes and the width of one. Fixed-size lists of
// fixed-width items without nulls are one slot per list.
struct Fixed {
  const uint8_t* bytes;
  int64_t width;
};

std::optional<Fixed> fixed_layout(const ArrayData& v) {
  if (v.type.id() == TypeId::FixedSizeList) {
    const ArrayData& child = v.children[0];
    auto item = child.type.primitive_width();
    if (!item || has_nulls(child)) return std::nullopt;
    int64_t size = v.type.list_size();
    return Fixed{child.buffers[0].data() + (child.offset + v.offset * size) * *item, *item * size};
  }
  auto width = v.type.primitive_width();
  if (!width) return std::nullopt;
  return Fixed{v.buffers[0].data() + v.offset * *width, *width};
}

ArrayData fixed_result(const ArrayData& values, int64_t length, Buffer bytes,
                       std::optional<Buffer> nulls) {
  if (values.type.id() != TypeId::FixedSizeList) {
    return primitive_data(values.type, length, std::move(bytes), std::move(nulls));
  }
  const ArrayData& child = values.children[0];
  ArrayData out;
  out.type = values.type;
  out.length = length;
  out.nulls = std::move(nulls);
  out.children.push_back(
      primitive_data(child.type, length * values.type.list_size(), std::move(bytes), {}));
  return ArrayData::make_unchecked(std::move(out));
}

// ---- take ----

template <class C>
bool out_of_range(C v, int64_t length) {
  return static_cast<uint64_t>(v) >= static_cast<uint64_t>(length);
}

template <class C>
std::unexpected<Error> index_error(C v, int64_t length) {
  return compute_error(fmt::format(
      "Array index out of bounds, cannot get item at index {} from {} entries", v, length));
}

// How many slots ahead a gather asks for the memory of the slot it will read: scattered
// indices (the order of a sort) miss the caches on every slot, and misses asked for early
// overlap instead of coming one after another.
constexpr int64_t kPrefetchAhead = 16;

// Asks for the cache line at `base + k * size` without reading it; `k` may be anything
// (an index the caller has not checked yet), as a prefetch never faults.
inline void prefetch_slot(const void* base, uint64_t k, size_t size) {
  __builtin_prefetch(reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(base) + k * size));
}

// Copies slot idx[i] to slot i for every valid index; null indices leave zero bytes. `W` is
// the width when fixed at compile time (0: `width`).
template <int64_t W, bool kNullIndices, class C>
Status take_fixed_values(const Fixed& src, int64_t source_length, const ArrayData& indices,
                         const C* idx, uint8_t* dst) {
  const int64_t width = W > 0 ? W : src.width;
  for (int64_t i = 0; i < indices.length; ++i) {
    if (i + kPrefetchAhead < indices.length)
      prefetch_slot(src.bytes, static_cast<uint64_t>(idx[i + kPrefetchAhead]), size_t(width));
    if constexpr (kNullIndices) {
      if (indices.is_null(i)) {
        std::memset(dst + i * width, 0, static_cast<size_t>(width));
        continue;
      }
    }
    C v = idx[i];
    if (out_of_range(v, source_length)) [[unlikely]]
      return index_error(v, source_length);
    std::memcpy(dst + i * width, src.bytes + static_cast<int64_t>(v) * width,
                static_cast<size_t>(width));
  }
  return {};
}

template <bool kNullIndices, class C>
Status take_fixed_dispatch(const Fixed& src, int64_t source_length, const ArrayData& indices,
                           const C* idx, uint8_t* dst) {
  switch (src.width) {
    case 1:
      return take_fixed_values<1, kNullIndices>(src, source_length, indices, idx, dst);
    case 2:
      return take_fixed_values<2, kNullIndices>(src, source_length, indices, idx, dst);
    case 4:
      return take_fixed_values<4, kNullIndices>(src, source_length, indices, idx, dst);
    case 8:
      return take_fixed_values<8, kNullIndices>(src, source_length, indices, idx, dst);
    case 16:
      return take_fixed_values<16, kNullIndices>(src, source_length, indices, idx, dst);
    default:
      return take_fixed_values<0, kNullIndices>(src, source_length, indices, idx, dst);
  }
}

// Validity of a take: the index is valid and so is the slot it names. Indices are known
// to be in range.
template <class C>
std::optional<Buffer> take_validity(const ArrayData& values, const ArrayData& indices,
                                    const C* idx) {
  bool value_nulls = has_nulls(values);
  bool index_nulls = has_nulls(indices);
  if (!value_nulls && !index_nulls) return std::nullopt;
  BitWriter out(indices.length);
  for (int64_t i = 0; i < indices.length; ++i) {
    bool valid = !index_nulls || indices.is_valid(i);
    if (valid && value_nulls) valid = values.is_valid(static_cast<int64_t>(idx[i]));
    out.push(valid);
  }
  return out.finish();
}

template <class C>
Result<ArrayData> take_fixed(const ArrayData& values, const Fixed& src, const ArrayData& indices,
                             const C* idx) {
  Output out = allocate_output(indices.length * src.width);
  if (has_nulls(indices)) {
    QUARN_TRY(take_fixed_dispatch<true>(src, values.length, indices, idx, out.data));
  } else {
    QUARN_TRY(take_fixed_dispatch<false>(src, values.length, indices, idx, out.data));
  }
  return fixed_result(values, indices.length, std::move(out.buffer),
                      take_validity(values, indices, idx));
}

template <class C>
Result<ArrayData> take_boolean(const ArrayData& values, const ArrayData& indices, const C* idx) {
  const uint8_t* bits = values.buffers[0].data();
  bool index_nulls = has_nulls(indices);
  BitWriter out(indices.length);
  for (int64_t i = 0; i < indices.length; ++i) {
    if (index_nulls && indices.is_null(i)) {
      out.push(false);
      continue;
    }
    C v = idx[i];
    if (out_of_range(v, values.length)) [[unlikely]]
      return index_error(v, values.length);
    out.push(bit_util::get_bit(bits, values.offset + static_cast<int64_t>(v)));
  }
  return primitive_data(values.type, indices.length, out.finish(),
                        take_validity(values, indices, idx));
}

// Strings and binaries: offsets in one pass over the indices, bytes in a second.
template <class O, class C>
Result<ArrayData> take_binary(const ArrayData& values, const ArrayData& indices, const C* idx) {
  const O* offsets = values.buffers[0].typed<O>().data() + values.offset;
  const uint8_t* bytes = values.buffers[1].data();
  const int64_t byte_size = values.buffers[1].size();
  bool index_nulls = has_nulls(indices);
  auto out_offsets = allocate_typed<O>(indices.length + 1);
  int64_t total = 0;
  out_offsets.data[0] = 0;
  for (int64_t i = 0; i < indices.length; ++i) {
    if (i + kPrefetchAhead < indices.length)
      prefetch_slot(offsets, static_cast<uint64_t>(idx[i + kPrefetchAhead]), sizeof(O));
    if (!index_nulls || indices.is_valid(i)) {
      C v = idx[i];
      if (out_of_range(v, values.length)) [[unlikely]]
        return index_error(v, values.length);
      auto k = static_cast<int64_t>(v);
      // The offsets may come from stored bytes made into an array without validation.
      const auto first = static_cast<int64_t>(offsets[k]),
                 last = static_cast<int64_t>(offsets[k + 1]);
      if (first < 0 || first > last || last > byte_size) [[unlikely]]
        return invalid_argument(
            fmt::format("Offset invariant failure: slot {} spans offsets {} to {} of {}", k, first,
                        last, byte_size));
      total += last - first;
      if (total > static_cast<int64_t>(std::numeric_limits<O>::max())) [[unlikely]]
        return make_error(ErrorKind::ArithmeticOverflow, "offset overflow");
    }
    out_offsets.data[i + 1] = static_cast<O>(total);
  }
  Output out_bytes = allocate_output(total);
  for (int64_t i = 0; i < indices.length; ++i) {
    // The slot ahead was checked by the first pass unless the index there is null.
    if (const int64_t j = i + kPrefetchAhead; j < indices.length) {
      const uint64_t k = static_cast<uint64_t>(idx[j]);
      if (k < static_cast<uint64_t>(values.length))
        prefetch_slot(bytes, static_cast<uint64_t>(offsets[k]), 1);
    }
    O at = out_offsets.data[i];
    O length = out_offsets.data[i + 1] - at;
    if (length == 0) continue;
    std::memcpy(out_bytes.data + at, bytes + offsets[static_cast<int64_t>(idx[i])],
                static_cast<size_t>(length));
  }
  ArrayData out;
  out.type = values.type;
  out.length = indices.length;
  out.nulls = take_validity(values, indices, idx);
  out.buffers = {std::move(out_offsets.buffer), std::move(out_bytes.buffer)};
  return ArrayData::make_unchecked(std::move(out));
}

template <class C>
std::optional<Result<ArrayData>> take_typed(const ArrayData& values, const ArrayData& indices) {
  const C* idx = indices.buffers[0].typed<C>().data() + indices.offset;
  switch (values.type.id()) {
    case TypeId::Boolean:
      return take_boolean(values, indices, idx);
    case TypeId::Utf8:
    case TypeId::Binary:
      return take_binary<int32_t>(values, indices, idx);
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
      return take_binary<int64_t>(values, indices, idx);
    default:
      break;
  }
  if (auto fixed = fixed_layout(values)) return take_fixed(values, *fixed, indices, idx);
  return std::nullopt;
}

// ---- filter ----

// Copies the selected runs of fixed-width slots, for widths without a per-slot form below.
void filter_fixed_runs(const ArrayData& mask, const Fixed& src, uint8_t* dst) {
  const int64_t width = src.width;
  int64_t at = 0;
  for_each_set_run(mask, [&](int64_t start, int64_t length) {
    std::memcpy(dst + at, src.bytes + start * width, static_cast<size_t>(length * width));
    at += length * width;
  });
}

// Copies the selected slots of width W, `total` of them, one mask word at a time: a word
// that keeps every slot is one copy, a word that keeps a few copies those, and any other
// word writes each of its slots at the output position, which then advances by the slot's
// bit. A scattered mask mispredicts every branch on its bits, so the last form has none;
// it writes one slot past the kept ones, and so serves only where the output has room.
template <int64_t W>
void filter_fixed_slots(const ArrayData& mask, const Fixed& src, uint8_t* dst, int64_t total) {
  constexpr int kFew = 4;
  const uint8_t* from = src.bytes;
  int64_t at = 0;  // slots written
  for_each_mask_word(mask, [&](int64_t i, uint64_t w) {
    if (w == 0) return;
    if (w == ~uint64_t{0}) {
      std::memcpy(dst + at * W, from + i * W, 64 * W);
      at += 64;
      return;
    }
    const int kept = std::popcount(w);
    if (kept <= kFew || at + kept == total) {
      for (; w != 0; w &= w - 1)
        std::memcpy(dst + (at++) * W, from + (i + std::countr_zero(w)) * W, W);
      return;
    }
    // Not the last kept slot of the mask, so the slot past this word's kept ones is inside
    // the output. The word's slots are inside the mask, and so inside the values.
    const int64_t m = std::min<int64_t>(64, mask.length - i);
    const uint8_t* s = from + i * W;
    uint8_t* d = dst + at * W;
    int64_t k = 0;
    for (int64_t j = 0; j < m; ++j) {
      std::memcpy(d + k * W, s + j * W, W);
      k += static_cast<int64_t>((w >> j) & 1);
    }
    at += k;
  });
}

int64_t selected(const ArrayData& mask) {
  if (!has_nulls(mask))
    return bit_util::count_set_bits(mask.buffers[0].data(), mask.offset, mask.length);
  int64_t count = 0;
  for_each_mask_word(mask, [&](int64_t, uint64_t w) { count += std::popcount(w); });
  return count;
}

std::optional<Buffer> filter_validity(const ArrayData& values, const ArrayData& mask,
                                      int64_t length) {
  if (!has_nulls(values)) return std::nullopt;
  BitWriter out(length);
  const uint8_t* bits = values.nulls->data();
  for_each_set_run(
      mask, [&](int64_t start, int64_t run) { out.push_bits(bits, values.offset + start, run); });
  return out.finish();
}

Result<ArrayData> filter_fixed(const ArrayData& values, const Fixed& src, const ArrayData& mask) {
  int64_t n = selected(mask);
  Output out = allocate_output(n * src.width);
  switch (src.width) {
    case 1:
      filter_fixed_slots<1>(mask, src, out.data, n);
      break;
    case 2:
      filter_fixed_slots<2>(mask, src, out.data, n);
      break;
    case 4:
      filter_fixed_slots<4>(mask, src, out.data, n);
      break;
    case 8:
      filter_fixed_slots<8>(mask, src, out.data, n);
      break;
    case 16:
      filter_fixed_slots<16>(mask, src, out.data, n);
      break;
    default:
      filter_fixed_runs(mask, src, out.data);
      break;
  }
  return fixed_result(values, n, std::move(out.buffer), filter_validity(values, mask, n));
}

Result<ArrayData> filter_boolean(const ArrayData& values, const ArrayData& mask) {
  int64_t n = selected(mask);
  BitWriter out(n);
  const uint8_t* bits = values.buffers[0].data();
  for_each_set_run(
      mask, [&](int64_t start, int64_t run) { out.push_bits(bits, values.offset + start, run); });
  return primitive_data(values.type, n, out.finish(), filter_validity(values, mask, n));
}

// Bytes of a short selected run are copied as two 16-byte words (no call) where both
// sides have room for them: the source while the words end inside its buffer, the output
// through `kCopySlack` spare bytes cut off (and zeroed) once it is filled.
constexpr int64_t kShortCopy = 32;
constexpr int64_t kCopySlack = kShortCopy;

inline void copy_short_or_long(uint8_t* dst, const uint8_t* src, int64_t length,
                               bool src_has_room) {
  if (length <= kShortCopy && src_has_room) {
    std::memcpy(dst, src, 16);
    std::memcpy(dst + 16, src + 16, 16);
  } else {
    std::memcpy(dst, src, static_cast<size_t>(length));
  }
}

// Strings and binaries in one pass over the mask. The byte buffer starts at the selected
// share of the source's bytes (an eighth more) and doubles when a value would pass its
// end, so a scattered mask is not walked twice to learn the exact total.
template <class O>
Result<ArrayData> filter_binary(const ArrayData& values, const ArrayData& mask) {
  // The copies below trust every offset: one pass over them first, as the mask's is.
  QUARN_TRY(values.validate_structure());
  const O* offsets = values.buffers[0].typed<O>().data() + values.offset;
  const uint8_t* bytes = values.buffers[1].data();
  const int64_t byte_size = values.buffers[1].size();
  const int64_t n = selected(mask);
  const int64_t span =
      values.length == 0 ? 0 : static_cast<int64_t>(offsets[values.length] - offsets[0]);
  const int64_t share =
      values.length == 0 ? 0 : span / values.length * n + span % values.length * n / values.length;
  MutableBuffer out_bytes = MutableBuffer::for_overwrite(share + share / 8 + kCopySlack);
  uint8_t* dst = out_bytes.data();
  int64_t room = out_bytes.size();
  // Makes room for `length` more bytes past `at` and the slack of a short copy.
  auto reserve = [&](int64_t at, int64_t length) {
    if (at + length + kCopySlack <= room) [[likely]]
      return;
    out_bytes.resize_for_overwrite(std::max(room * 2, at + length + kCopySlack));
    dst = out_bytes.data();
    room = out_bytes.size();
  };
  auto out_offsets = allocate_typed<O>(n + 1);
  O* out_off = out_offsets.data;
  int64_t row = 0;
  int64_t at = 0;
  out_off[0] = 0;
  for_each_mask_word(mask, [&](int64_t i, uint64_t w) {
    if (w == 0) return;
    const int64_t word_first = static_cast<int64_t>(offsets[i]);
    if (w == ~uint64_t{0}) {
      const int64_t length = static_cast<int64_t>(offsets[i + 64]) - word_first;
      reserve(at, length);
      std::memcpy(dst + at, bytes + word_first, static_cast<size_t>(length));
      const int64_t shift = at - word_first;
      for (int64_t k = 1; k <= 64; ++k)
        out_off[row + k] = static_cast<O>(static_cast<int64_t>(offsets[i + k]) + shift);
      row += 64;
      at += length;
      return;
    }
    // The word's whole span bounds what its selected values add, so room is made once
    // for the word, and the rows below keep their state in registers.
    const int64_t word_end = static_cast<int64_t>(offsets[std::min(i + 64, values.length)]);
    reserve(at, word_end - word_first);
    const bool src_has_room = word_end + kShortCopy <= byte_size;
    uint8_t* const out = dst;
    O* out_row = out_off + row;
    int64_t pos = at;
    for (; w != 0; w &= w - 1) {
      const int64_t k = i + std::countr_zero(w);
      const int64_t first = static_cast<int64_t>(offsets[k]);
      const int64_t length = static_cast<int64_t>(offsets[k + 1]) - first;
      copy_short_or_long(out + pos, bytes + first, length, src_has_room);
      pos += length;
      *++out_row = static_cast<O>(pos);
    }
    row = out_row - out_off;
    at = pos;
  });
  // Selected values never hold more bytes than the source, so the offsets cannot
  // overflow.
  out_bytes.resize(at);
  ArrayData out;
  out.type = values.type;
  out.length = n;
  out.nulls = filter_validity(values, mask, n);
  out.buffers = {std::move(out_offsets.buffer), out_bytes.freeze()};
  return ArrayData::make_unchecked(std::move(out));
}

}  // namespace

namespace {

// The direct loops index the buffers of `values` as its layout says they are: checked once
// (buffer count and sizes, not each value), as arrays made from stored bytes may be
// handed over without validation.
std::optional<Error> layout_error(const ArrayData& values) {
  if (values.type.id() == TypeId::Dictionary) return std::nullopt;  // not taken here
  if (auto checked = values.validate_layout(); !checked) return std::move(checked.error());
  return std::nullopt;
}

}  // namespace

std::optional<Result<ArrayData>> take_direct(const ArrayData& values, const ArrayData& indices) {
  if (auto error = layout_error(values))
    return Result<ArrayData>(std::unexpected(std::move(*error)));
  std::optional<Result<ArrayData>> out;
  dispatch_integer(indices.type.id(),
                   [&]<class K>() { out = take_typed<typename K::CType>(values, indices); });
  return out;
}

std::optional<Result<ArrayData>> filter_direct(const ArrayData& values, const ArrayData& mask) {
  if (auto error = layout_error(values))
    return Result<ArrayData>(std::unexpected(std::move(*error)));
  switch (values.type.id()) {
    case TypeId::Boolean:
      return filter_boolean(values, mask);
    case TypeId::Utf8:
    case TypeId::Binary:
      return filter_binary<int32_t>(values, mask);
    case TypeId::LargeUtf8:
    case TypeId::LargeBinary:
      return filter_binary<int64_t>(values, mask);
    default:
      break;
  }
  if (auto fixed = fixed_layout(values)) return filter_fixed(values, *fixed, mask);
  return std::nullopt;
}

}  // namespace columnar::compute::internal
