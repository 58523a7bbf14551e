/*
 * Counts, copies, compares and sets ranges of bits that may begin and end inside a byte, and
 * builds the bitmap view and the appending builder on top of that. The range functions share one
 * plan: work through the bulk in words or bytes, and treat the ragged ends bit by bit or with a
 * mask so that neighbouring bits neither count nor change. The builder depends on its bytes being
 * zero beyond the current length, because appending a clear bit writes nothing. Words are moved
 * with memcpy, which allows any alignment but assumes little-endian byte order.
 */
#include "platform/columnar/bitmap.h"

#include <bit>
#include <cstring>

namespace columnar {

namespace bit_util {

uint64_t load_word(const uint8_t* bits, int64_t bit, int64_t end_bit) {
  int64_t byte = bit >> 3;
  int shift = static_cast<int>(bit & 7);
  // bit must not lie in a byte past the end, or this count would go negative and turn into a huge
  // size below.
  int64_t avail_bytes = bytes_for_bits(end_bit) - byte;
  uint64_t word = 0;
  // Sixty-four bits that start inside a byte touch nine bytes. With bit 3 as the start, eight
  // bytes give 61 bits and the ninth gives the last 3. Bytes beyond the end stay zero in tmp, but
  // stored bits after end_bit within its last byte do come through, so callers mask them.
  size_t n = static_cast<size_t>(avail_bytes >= 9 ? 9 : avail_bytes);
  uint8_t tmp[9] = {};
  std::memcpy(tmp, bits + byte, n);
  uint64_t lo;
  std::memcpy(&lo, tmp, 8);
  word = lo >> shift;
  // The test is needed because with shift 0 this would shift by 64, which is undefined.
  if (shift) word |= uint64_t(tmp[8]) << (64 - shift);
  return word;
}

namespace {

// The ones of `n` whole words. The build targets processors without a population-count
// instruction, where each word costs a library call; those that have one use it.
int64_t count_words_portable(const uint8_t* p, int64_t n) {
  int64_t count = 0;
  for (int64_t k = 0; k < n; ++k) {
    uint64_t w;
    std::memcpy(&w, p + 8 * k, 8);
    count += std::popcount(w);
  }
  return count;
}

#if defined(__x86_64__) && defined(__GNUC__)
// Only this function is compiled to use the popcnt instruction, so it may run only on a processor
// that has been found to support it.
__attribute__((target("popcnt"))) int64_t count_words_popcnt(const uint8_t* p, int64_t n) {
  int64_t count = 0;
  for (int64_t k = 0; k < n; ++k) {
    uint64_t w;
    std::memcpy(&w, p + 8 * k, 8);
    count += __builtin_popcountll(w);
  }
  return count;
}

using CountWords = int64_t (*)(const uint8_t*, int64_t);
CountWords pick_count_words() {
  // The processor data must be set up before the query, as this can run ahead of the library's own
  // start-up code.
  __builtin_cpu_init();
  return __builtin_cpu_supports("popcnt") ? count_words_popcnt : count_words_portable;
}
// Picked on first use, so that counts made while other files initialise find it set.
int64_t count_words(const uint8_t* p, int64_t n) {
  // A local static is initialised once, even when several threads arrive together.
  static const CountWords pick = pick_count_words();
  return pick(p, n);
}
#else
int64_t count_words(const uint8_t* p, int64_t n) {
  return count_words_portable(p, n);
}
#endif

}  // namespace

int64_t count_set_bits(const uint8_t* bits, int64_t offset, int64_t length) {
  if (length <= 0) return 0;
  int64_t count = 0;
  // For offset 3 and length 150, five single bits reach bit 8, two words reach 136, two bytes
  // reach 152, and one last bit ends the range at 153.
  int64_t i = offset;
  int64_t end = offset + length;
  // Leading bits up to a byte boundary.
  while (i < end && (i & 7)) count += get_bit(bits, i++);
  // Whole words.
  const uint8_t* p = bits + (i >> 3);
  const int64_t words = (end - i) / 64;
  count += count_words(p, words);
  p += 8 * words;
  i += 64 * words;
  while (end - i >= 8) {
    count += std::popcount(static_cast<unsigned>(*p++));
    i += 8;
  }
  while (i < end) count += get_bit(bits, i++);
  return count;
}

int64_t count_set_bits_and(const uint8_t* a, const uint8_t* b, int64_t offset, int64_t length) {
  int64_t count = 0;
  const int64_t end = offset + length;
  for (int64_t i = 0; i < length; i += 64) {
    uint64_t w = load_word_inline(a, offset + i, end) & load_word_inline(b, offset + i, end);
    // The last word may carry bits from beyond the range. With length 70 the second pass keeps 6
    // bits, using the mask 63. The condition also keeps the shift below 64.
    if (length - i < 64) w &= (uint64_t{1} << (length - i)) - 1;
    count += std::popcount(w);
  }
  return count;
}

void copy_bits(const uint8_t* src, int64_t src_offset, int64_t length, uint8_t* dst,
               int64_t dst_offset) {
  if (length <= 0) return;
  if ((src_offset & 7) == 0 && (dst_offset & 7) == 0) {
    int64_t whole = length >> 3;
    std::memcpy(dst + (dst_offset >> 3), src + (src_offset >> 3), static_cast<size_t>(whole));
    // The last bits go one at a time so that the rest of the final destination byte is kept. The
    // two ranges must not overlap, since memcpy is used.
    for (int64_t i = whole * 8; i < length; ++i) {
      set_bit_to(dst, dst_offset + i, get_bit(src, src_offset + i));
    }
    return;
  }
  int64_t i = 0;
  // Bring the destination to a byte boundary, then write whole bytes.
  while (i < length && ((dst_offset + i) & 7)) {
    set_bit_to(dst, dst_offset + i, get_bit(src, src_offset + i));
    ++i;
  }
  int64_t src_end = src_offset + length;
  while (length - i >= 64) {
    uint64_t w = load_word(src, src_offset + i, src_end);
    // The destination is on a byte boundary by now and each step adds 64 bits, so a whole word can
    // be stored without touching its neighbours. The source may start at any bit, as load_word
    // does the shifting.
    std::memcpy(dst + ((dst_offset + i) >> 3), &w, 8);
    i += 64;
  }
  while (i < length) {
    set_bit_to(dst, dst_offset + i, get_bit(src, src_offset + i));
    ++i;
  }
}

bool bits_equal(const uint8_t* a, int64_t a_offset, const uint8_t* b, int64_t b_offset,
                int64_t length) {
  int64_t i = 0;
  while (length - i >= 64) {
    // At least 64 bits remain on both sides, so no mask is needed. The tail is compared bit by bit
    // because what follows the range may differ.
    if (load_word(a, a_offset + i, a_offset + length) !=
        load_word(b, b_offset + i, b_offset + length)) {
      return false;
    }
    i += 64;
  }
  for (; i < length; ++i) {
    if (get_bit(a, a_offset + i) != get_bit(b, b_offset + i)) return false;
  }
  return true;
}

void set_bits(uint8_t* bits, int64_t offset, int64_t length, bool value) {
  int64_t i = offset;
  int64_t end = offset + length;
  while (i < end && (i & 7)) set_bit_to(bits, i++, value);
  // For offset 6 and length 12, bits 6 and 7 are set singly, byte 1 is filled whole, and bits 16
  // and 17 are set singly.
  int64_t whole = (end - i) >> 3;
  if (whole > 0) {
    std::memset(bits + (i >> 3), value ? 0xff : 0, static_cast<size_t>(whole));
    i += whole * 8;
  }
  while (i < end) set_bit_to(bits, i++, value);
}

}  // namespace bit_util

Bitmap Bitmap::all(int64_t length, bool value) {
  BitmapBuilder b(length);
  b.append_n(length, value);
  return b.finish_bitmap();
}

Bitmap Bitmap::from_bools(std::span<const bool> values) {
  BitmapBuilder b(static_cast<int64_t>(values.size()));
  b.append_bools(values);
  return b.finish_bitmap();
}

Buffer Bitmap::to_buffer_at_zero() const {
  if (offset_ == 0) return buffer_.slice(0, bit_util::bytes_for_bits(length_));
  // A view that starts on a byte boundary needs no shifting: offset 16 with length 10 is just
  // bytes 2 and 3. Bits after the view in the last byte are left as they are. Other offsets need a
  // shifted copy.
  if ((offset_ & 7) == 0) {
    return buffer_.slice(offset_ >> 3, bit_util::bytes_for_bits(length_));
  }
  return to_buffer_at(0);
}

Buffer Bitmap::to_buffer_at(int64_t bit_offset) const {
  MutableBuffer out(bit_util::bytes_for_bits(bit_offset + length_));
  out.resize(bit_util::bytes_for_bits(bit_offset + length_));
  // The bits in front of bit_offset are not written by the copy, so they keep what resize left
  // there.
  bit_util::copy_bits(data(), offset_, length_, out.data(), bit_offset);
  return out.freeze();
}

bool Bitmap::operator==(const Bitmap& other) const {
  return length_ == other.length_ &&
         bit_util::bits_equal(data(), offset_, other.data(), other.offset_, length_);
}

std::optional<Bitmap> Bitmap::intersect(const std::optional<Bitmap>& a,
                                        const std::optional<Bitmap>& b) {
  // An absent mask means all valid, so the other one is the answer unchanged. When both are absent
  // the result is absent too.
  if (!a) return b;
  if (!b) return a;
  // The length comes from a alone, so b must cover at least as many bits.
  int64_t n = a->length();
  MutableBuffer out(bit_util::bytes_for_bits(n));
  out.resize(bit_util::bytes_for_bits(n));
  uint8_t* dst = out.data();
  int64_t i = 0;
  for (; i + 64 <= n; i += 64) {
    uint64_t w = bit_util::load_word(a->data(), a->offset() + i, a->offset() + n) &
                 bit_util::load_word(b->data(), b->offset() + i, b->offset() + n);
    std::memcpy(dst + (i >> 3), &w, 8);
  }
  for (; i < n; ++i) bit_util::set_bit_to(dst, i, a->get(i) && b->get(i));
  return Bitmap(out.freeze(), 0, n);
}

// ---- BitmapBuilder ----

BitmapBuilder::BitmapBuilder(int64_t capacity_bits)
    : buffer_(bit_util::bytes_for_bits(capacity_bits)) {}

void BitmapBuilder::reserve(int64_t additional_bits) {
  int64_t needed = bit_util::bytes_for_bits(length_ + additional_bits);
  if (needed > buffer_.size()) {
    buffer_.reserve(needed - buffer_.size());
    // The size grows along with the capacity, so that appends can write bits directly. The buffer
    // may therefore be longer than length_ needs until finish trims it.
    buffer_.resize(needed);
  }
}

void BitmapBuilder::append_n(int64_t n, bool value) {
  if (n <= 0) return;
  reserve(n);
  // Clear bits need no write, as bits at and past length_ are already zero.
  if (value) bit_util::set_bits(buffer_.data(), length_, n, true);
  length_ += n;
}

void BitmapBuilder::append_bits(const uint8_t* bits, int64_t offset, int64_t length) {
  if (length <= 0) return;
  reserve(length);
  bit_util::copy_bits(bits, offset, length, buffer_.data(), length_);
  length_ += length;
}

void BitmapBuilder::append_bools(std::span<const bool> values) {
  reserve(static_cast<int64_t>(values.size()));
  // The pointer is taken after reserve, which may move the storage.
  uint8_t* p = buffer_.data();
  for (bool v : values) {
    if (v) bit_util::set_bit(p, length_);
    ++length_;
  }
}

Buffer BitmapBuilder::finish() {
  // The trim must come before length_ is reset, since the byte count is worked out from it.
  buffer_.resize(bit_util::bytes_for_bits(length_));
  length_ = 0;
  return buffer_.freeze();
}

}  // namespace columnar
