#pragma once

// `QuarnBuffer`: the byte buffer of the encodings layer. Every buffer of a data block, of an
// encoded page and of a decoded page is one.
//
// A buffer is either borrowed (a shared, immutable columnar buffer: page bytes read from
// storage, buffers taken from Arrow arrays, finished vectors) or owned (a byte vector that
// an encoder or decoder has just filled and that nobody else sees). Bytes move between
// storage, Arrow arrays and encoders without copies; they are copied only where alignment
// or layout demands it, and each copy allocates once.
//
// An owned buffer becomes borrowed over the same memory (without a copy) when it is shared:
// `shallow_clone`, `quarn_buffer_into_arrow` and the aligned path of `borrow_to_typed_slice`
// make that change in place. Content and length never change.
//
// Fresh vectors come from the global allocator and are aligned for every value width up to
// 16 bytes, so typed views over them never copy.
//
// Thread-compatible: a borrowed buffer's bytes are immutable and its sharing count atomic,
// so clones may be read on any thread; the in-place conversions need exclusive access.
// Move-only: a copy is either shared (`try_clone`, `shallow_clone`) or explicit (`concat`).

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/columnar/buffer.h"
#include "platform/objstore/bytes.h"
#include "quarn-core/error.h"

namespace quarn_encoding {

using quarn_core::Result;

// A read-only typed view that keeps its bytes alive (the columnar buffer it views).
template <class T>
class ScalarBuffer {
 public:
  ScalarBuffer() = default;
  explicit ScalarBuffer(columnar::Buffer buffer) : buffer_(std::move(buffer)) {}

  std::span<const T> values() const {
    return {reinterpret_cast<const T*>(buffer_.data()),
            static_cast<size_t>(buffer_.size()) / sizeof(T)};
  }
  size_t size() const { return static_cast<size_t>(buffer_.size()) / sizeof(T); }
  const T& operator[](size_t i) const { return values()[i]; }
  const T* begin() const { return values().data(); }
  const T* end() const { return values().data() + size(); }
  const columnar::Buffer& buffer() const { return buffer_; }

 private:
  columnar::Buffer buffer_;
};

// The length contract of `borrow_to_typed_slice`.
[[noreturn]] void typed_length_stop(uint64_t value_size, uint64_t length);

class QuarnBuffer {
 public:
  // An empty owned buffer.
  QuarnBuffer() = default;
  QuarnBuffer(QuarnBuffer&&) noexcept = default;
  QuarnBuffer& operator=(QuarnBuffer&&) noexcept = default;
  QuarnBuffer(const QuarnBuffer&) = delete;
  QuarnBuffer& operator=(const QuarnBuffer&) = delete;

  static QuarnBuffer borrowed(columnar::Buffer buffer);
  static QuarnBuffer owned(std::vector<uint8_t> bytes);

  bool is_borrowed() const { return borrowed_; }
  bool is_owned() const { return !borrowed_; }
  uint64_t size() const { return borrowed_ ? uint64_t(arrow_.size()) : uint64_t(owned_.size()); }
  bool empty() const { return size() == 0; }
  const uint8_t* data() const { return borrowed_ ? arrow_.data() : owned_.data(); }
  std::span<const uint8_t> bytes() const { return {data(), static_cast<size_t>(size())}; }

  // The columnar buffer: a borrowed buffer's own, an owned vector handed over without copying.
  columnar::Buffer to_arrow_buffer() &&;
  // A borrowed buffer sharing the bytes; an owned buffer first becomes borrowed in place.
  QuarnBuffer shallow_clone();
  // `shallow_clone`, then `to_arrow_buffer`.
  columnar::Buffer quarn_buffer_into_arrow();
  // A borrowed copy sharing the bytes. `Internal` "try_clone called on an owned buffer" for
  // an owned buffer, which is left as it was.
  Result<QuarnBuffer> try_clone() const;

  // Page bytes from the storage layer holding values of `bytes_per_value` bytes (at least 1:
  // a contract). When that width is a power of two and the bytes are not aligned to it,
  // they are copied into an owned vector and released; otherwise the result borrows them
  // and keeps them alive.
  static QuarnBuffer from_bytes(const objstore::Bytes& bytes, uint64_t bytes_per_value);
  static QuarnBuffer from_bytes(columnar::Buffer bytes, uint64_t bytes_per_value);

  // A borrowed buffer over the vector's allocation, without a copy.
  template <class T>
  static QuarnBuffer buffer_from_vec(std::vector<T>&& values) {
    return borrowed(columnar::Buffer::from_vector(std::move(values)));
  }

  // The bytes as values of T (1, 2, 4, 8 or 16 bytes). The length must be a whole number of
  // values (a contract). Aligned bytes are shared (an owned buffer becomes borrowed);
  // misaligned bytes are copied into a fresh, aligned vector and the buffer is unchanged.
  template <class T>
  ScalarBuffer<T> borrow_to_typed_slice();

  // Bytes [offset, offset + length). The range must lie inside the buffer (a contract;
  // `try_slice_bytes` checks it instead). Borrowed: shared; owned: an owned copy.
  QuarnBuffer slice_bytes(uint64_t offset, uint64_t length) const;
  // `InvalidInput` when the range passes the end (for offsets read from stored bytes).
  Result<QuarnBuffer> try_slice_bytes(uint64_t offset, uint64_t length) const;

  // One owned vector holding every buffer's bytes in order.
  static QuarnBuffer concat(std::span<const QuarnBuffer> buffers);
  // The only buffer unchanged when there is exactly one, otherwise `concat`.
  static QuarnBuffer concat_or_keep(std::vector<QuarnBuffer> buffers);
  // Interleaves fixed-width columns row by row: row r of the result is row r of each buffer
  // in list order. Widths must be whole bytes (`InvalidInput` "QuarnBuffer::zip_into_one only
  // supports full-byte buffers currently and received a buffer with <n> bits per value"),
  // and each buffer must hold `num_values` values (`InvalidInput` otherwise).
  static Result<QuarnBuffer> zip_into_one(std::vector<std::pair<QuarnBuffer, uint64_t>> buffers,
                                          uint64_t num_values);
  // `n` zero bytes, owned.
  static QuarnBuffer zeroed_bytes(uint64_t n);

  // "QuarnBuffer::Owned(bytes=0x0102FF #bytes=3)": the first ten bytes in upper-case
  // hexadecimal, "..." when there are more.
  std::string debug() const;

  // Byte equality, whatever the variant.
  bool operator==(const QuarnBuffer& other) const;

 private:
  void make_borrowed();

  bool borrowed_ = false;
  columnar::Buffer arrow_;
  std::vector<uint8_t> owned_;
};

template <class T>
ScalarBuffer<T> QuarnBuffer::borrow_to_typed_slice() {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8 ||
                sizeof(T) == 16);
  constexpr uint64_t kSize = sizeof(T);
  if constexpr (kSize == 1) {
    return ScalarBuffer<T>(quarn_buffer_into_arrow());
  } else {
    if (size() % kSize != 0) typed_length_stop(kSize, size());
    if (reinterpret_cast<uintptr_t>(data()) % kSize == 0)
      return ScalarBuffer<T>(quarn_buffer_into_arrow());
    std::vector<T> copy(static_cast<size_t>(size() / kSize));
    std::memcpy(copy.data(), data(), static_cast<size_t>(size()));
    return ScalarBuffer<T>(columnar::Buffer::from_vector(std::move(copy)));
  }
}

}  // namespace quarn_encoding
