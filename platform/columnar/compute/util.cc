/*
 * Builds the buffers that kernels hand back: raw output memory, validity bitmaps shifted to start
 * at bit 0, and the finished primitive array. An absent validity means that all slots are valid,
 * which spares the bitmap in the common case.
 */
#include "platform/columnar/compute/util.h"

#include <cstdlib>
#include <new>

namespace columnar::compute::internal {

Output allocate_output(int64_t size) {
  MutableBuffer out = MutableBuffer::for_overwrite(size);
  // Taken while the buffer is still mutable; the caller fills the frozen buffer through this
  // pointer.
  uint8_t* data = out.data();
  return {data, out.freeze()};
}

std::optional<Buffer> validity_at_zero(const ArrayData& data) {
  if (data.type.id() == TypeId::Null) return Bitmap::all(data.length, false).buffer();
  if (!has_nulls(data)) return std::nullopt;
  return Bitmap(*data.nulls, data.offset, data.length).to_buffer_at_zero();
}

std::optional<Buffer> and_validity(const ArrayData& a, const ArrayData& b) {
  bool an = has_nulls(a);
  bool bn = has_nulls(b);
  if (!an && !bn) return std::nullopt;
  if (!bn) return validity_at_zero(a);
  if (!an) return validity_at_zero(b);
  // Must precede the bitmap reads below, since a Null-typed array counts as having nulls even
  // without a bitmap.
  if (a.type.id() == TypeId::Null || b.type.id() == TypeId::Null) {
    return Bitmap::all(a.length, false).buffer();
  }
  // The length comes from `a` alone, so `b` must have as many slots.
  int64_t n = a.length;
  Output out = allocate_output(bit_util::bytes_for_bits(n));
  const uint8_t* pa = a.nulls->data();
  const uint8_t* pb = b.nulls->data();
  for (int64_t i = 0; i < n; i += 64) {
    uint64_t w = bit_util::load_word(pa, a.offset + i, a.offset + n) &
                 bit_util::load_word(pb, b.offset + i, b.offset + n);
    // The last word may be partial: with n = 70 the second pass has 6 bits left and writes one
    // byte, staying inside the 9-byte output.
    int64_t bytes = std::min<int64_t>(8, bit_util::bytes_for_bits(n - i));
    std::memcpy(out.data + i / 8, &w, static_cast<size_t>(bytes));
  }
  return out.buffer;
}

ArrayData primitive_data(DataType type, int64_t length, Buffer values,
                         std::optional<Buffer> nulls) {
  ArrayData d;
  d.type = std::move(type);
  d.length = length;
  d.nulls = std::move(nulls);
  d.buffers.push_back(std::move(values));
  return ArrayData::make_unchecked(std::move(d));
}

}  // namespace columnar::compute::internal
