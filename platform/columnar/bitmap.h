#pragma once

// Bitmaps: validity and Boolean values, least significant bit first (bit i of a bitmap is
// bit i % 8 of byte i / 8). A set bit means valid (or true).
//
// `Bitmap` is an immutable view of `length` bits starting at bit `offset` of a buffer;
// `BitmapBuilder` appends bits into a growing aligned buffer.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

#include "platform/columnar/buffer.h"

namespace columnar {

namespace bit_util {

inline bool get_bit(const uint8_t* bits, int64_t i) {
  return (bits[i >> 3] >> (i & 7)) & 1;
}
inline void set_bit(uint8_t* bits, int64_t i) {
  bits[i >> 3] |= uint8_t(1u << (i & 7));
}
inline void clear_bit(uint8_t* bits, int64_t i) {
  bits[i >> 3] &= uint8_t(~(1u << (i & 7)));
}
inline void set_bit_to(uint8_t* bits, int64_t i, bool value) {
  bits[i >> 3] = uint8_t((bits[i >> 3] & ~(1u << (i & 7))) | (uint8_t(value) << (i & 7)));
}
constexpr int64_t bytes_for_bits(int64_t bits) {
  return (bits + 7) >> 3;
}

// Number of set bits in [offset, offset + length).
int64_t count_set_bits(const uint8_t* bits, int64_t offset, int64_t length);
// Number of bits in [offset, offset + length) set in both `a` and `b`.
int64_t count_set_bits_and(const uint8_t* a, const uint8_t* b, int64_t offset, int64_t length);
// Copies `length` bits from `src` at bit `src_offset` to `dst` at bit `dst_offset`; other
// bits of `dst` are kept.
void copy_bits(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* dst,
               int64_t dst_offset);
// Bit-range equality of two bitmaps at their own offsets.
bool bits_equal(const uint8_t* a, int64_t a_offset, const uint8_t* b, int64_t b_offset,
                int64_t length);
// The 64 bits starting at bit `bit`; bytes at or past bit `end_bit` are not read (their
// bits read as zero), so callers ask for whole words only where 64 bits remain or mask.
uint64_t load_word(const uint8_t* bits, int64_t bit, int64_t end_bit);
// load_word where nine bytes from `bit`'s byte lie before `end_bit`'s (the common case, in
// a loop over words), inline; the word near the end goes through load_word.
inline uint64_t load_word_inline(const uint8_t* bits, int64_t bit, int64_t end_bit) {
  const int64_t byte = bit >> 3;
  if (bytes_for_bits(end_bit) - byte < 9) return load_word(bits, bit, end_bit);
  const int shift = static_cast<int>(bit & 7);
  uint64_t lo;
  std::memcpy(&lo, bits + byte, 8);
  uint64_t word = lo >> shift;
  if (shift) word |= uint64_t(bits[byte + 8]) << (64 - shift);
  return word;
}
// Sets or clears [offset, offset + length).
void set_bits(uint8_t* bits, int64_t offset, int64_t length, bool value);

}  // namespace bit_util

// Immutable view of bits [offset, offset + length) of a buffer.
class Bitmap {
 public:
  Bitmap(Buffer buffer, int64_t offset, int64_t length)
      : buffer_(std::move(buffer)), offset_(offset), length_(length) {}
  // `length` bits, all set or all clear.
  static Bitmap all(int64_t length, bool value);
  // Packs one bit per bool.
  static Bitmap from_bools(std::span<const bool> values);

  const Buffer& buffer() const { return buffer_; }
  int64_t offset() const { return offset_; }
  int64_t length() const { return length_; }
  const uint8_t* data() const { return buffer_.data(); }

  bool get(int64_t i) const { return bit_util::get_bit(buffer_.data(), offset_ + i); }
  bool is_valid(int64_t i) const { return get(i); }
  bool is_null(int64_t i) const { return !get(i); }
  int64_t count_set() const { return bit_util::count_set_bits(data(), offset_, length_); }
  int64_t null_count() const { return length_ - count_set(); }

  Bitmap slice(int64_t offset, int64_t length) const {
    return Bitmap(buffer_, offset_ + offset, length);
  }
  // A buffer whose bit 0 is this view's first bit (the same buffer when offset is 0).
  Buffer to_buffer_at_zero() const;
  // A buffer whose bits [bit_offset, bit_offset + length) hold this view's bits.
  Buffer to_buffer_at(int64_t bit_offset) const;

  // Bitwise equality of the viewed bits.
  bool operator==(const Bitmap& other) const;

  // a AND b, for combining null masks; either may be absent (all valid).
  static std::optional<Bitmap> intersect(const std::optional<Bitmap>& a,
                                         const std::optional<Bitmap>& b);

 private:
  Buffer buffer_;
  int64_t offset_;
  int64_t length_;
};

// Appends bits to an aligned, zero-padded buffer. Thread-compatible.
class BitmapBuilder {
 public:
  explicit BitmapBuilder(int64_t capacity_bits = 0);

  int64_t length() const { return length_; }
  bool empty() const { return length_ == 0; }
  void reserve(int64_t additional_bits);

  void append(bool value) {
    if ((length_ & 7) == 0) reserve(1);
    if (value) bit_util::set_bit(buffer_.data(), length_);
    ++length_;
  }
  void append_n(int64_t n, bool value);
  // Appends bits [offset, offset + length) of `bits`.
  void append_bits(const uint8_t* bits, int64_t offset, int64_t length);
  void append_bitmap(const Bitmap& bitmap) {
    append_bits(bitmap.data(), bitmap.offset(), bitmap.length());
  }
  void append_bools(std::span<const bool> values);

  bool get(int64_t i) const { return bit_util::get_bit(buffer_.data(), i); }
  void set(int64_t i, bool value) { bit_util::set_bit_to(buffer_.data(), i, value); }
  const uint8_t* data() const { return buffer_.data(); }
  // Number of set bits so far.
  int64_t count_set() const { return bit_util::count_set_bits(buffer_.data(), 0, length_); }

  // The bits as a buffer of bytes_for_bits(length) bytes; resets the builder.
  Buffer finish();
  Bitmap finish_bitmap() {
    int64_t n = length_;
    return Bitmap(finish(), 0, n);
  }

 private:
  MutableBuffer buffer_;
  int64_t length_ = 0;
};

}  // namespace columnar
