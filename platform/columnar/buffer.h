#pragma once

// Byte buffers of the columnar format.
//
// `Buffer` is an immutable view of bytes kept alive by a shared owner: a library
// allocation (64-byte aligned, length rounded up to a multiple of 64 and zero-padded), a
// vector taken over without copying, or foreign bytes (an I/O result) whose owner the
// caller hands over. Copies and slices share the bytes; a `Buffer` is a small value
// (pointer, length, owner) and thread-safe to share.
//
// `MutableBuffer` is the growable, uniquely owned allocation that builders write into;
// `freeze()` turns it into a `Buffer` without copying.
//
// Typed views (`typed<T>()`) require the data to be aligned for T: `aligned(alignof(T))`
// returns the buffer itself when it is, and an aligned copy otherwise. `ArrayData` applies
// it to every buffer it is given, so arrays never hold misaligned values.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

namespace columnar {

// The default alignment of allocations, in bytes; `kLargeAlignment` where a caller asks.
inline constexpr int64_t kAlignment = 64;
inline constexpr int64_t kLargeAlignment = 128;

// Rounds up to a multiple of 64 (the padding of every allocation).
constexpr int64_t round_up_to_64(int64_t n) {
  return (n + 63) & ~int64_t{63};
}

class Buffer {
 public:
  // An empty buffer (no bytes, never null data pointer).
  Buffer();

  // A zero-padded aligned copy of the bytes.
  static Buffer copy_of(std::span<const uint8_t> bytes, int64_t alignment = kAlignment);
  static Buffer copy_of(const void* data, int64_t size, int64_t alignment = kAlignment);
  // An aligned allocation of `size` zero bytes.
  static Buffer zeroed(int64_t size, int64_t alignment = kAlignment);
  // A view of `size` zero bytes (zero-padded, page-aligned) in one read-only zero region that
  // the process shares, so that it costs neither an allocation nor a write: for the buffers
  // of null arrays, whose values are never looked at. Its capacity is `size`, as if it were
  // its own allocation.
  static Buffer zeros(int64_t size);
  // Takes over a vector of trivially copyable values without copying; the vector's
  // allocation becomes the owner.
  template <class T>
  static Buffer from_vector(std::vector<T>&& values);
  // Wraps foreign bytes; `owner` keeps them alive for as long as any view exists.
  static Buffer wrap(const void* data, int64_t size, std::shared_ptr<const void> owner);
  // Wraps bytes that outlive every use (constants, test fixtures).
  static Buffer wrap_static(const void* data, int64_t size);

  const uint8_t* data() const { return data_; }
  int64_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  std::span<const uint8_t> bytes() const { return {data_, static_cast<size_t>(size_)}; }
  std::string_view as_string_view() const {
    return {reinterpret_cast<const char*>(data_), static_cast<size_t>(size_)};
  }
  // The size of the allocation this buffer views (what it keeps alive), for memory
  // accounting. Slices report their owner's capacity.
  int64_t capacity() const { return capacity_; }
  const std::shared_ptr<const void>& owner() const { return owner_; }

  // Zero-copy view of bytes [offset, offset + length). Requires the range to lie inside
  // the buffer (aborts otherwise: a program error).
  Buffer slice(int64_t offset, int64_t length) const;
  Buffer slice(int64_t offset) const { return slice(offset, size_ - offset); }

  bool is_aligned(int64_t alignment) const {
    return reinterpret_cast<uintptr_t>(data_) % static_cast<uintptr_t>(alignment) == 0;
  }
  // This buffer when its data is aligned, otherwise an aligned copy.
  Buffer aligned(int64_t alignment) const;

  // The bytes as values of T. Requires alignment for T (aborts otherwise); the trailing
  // bytes that do not make a whole value are not part of the view.
  template <class T>
  std::span<const T> typed() const;

  // Byte equality.
  bool operator==(const Buffer& other) const;
  // True when both view the same bytes (same pointer and length).
  bool same_as(const Buffer& other) const { return data_ == other.data_ && size_ == other.size_; }

 private:
  Buffer(const uint8_t* data, int64_t size, int64_t capacity, std::shared_ptr<const void> owner)
      : data_(data), size_(size), capacity_(capacity), owner_(std::move(owner)) {}
  friend class MutableBuffer;

  const uint8_t* data_;
  int64_t size_;
  int64_t capacity_;
  std::shared_ptr<const void> owner_;
};

// A growable aligned allocation; capacity is a multiple of 64 and bytes beyond `size()`
// are zero. Thread-compatible; move-only.
class MutableBuffer {
 public:
  explicit MutableBuffer(int64_t capacity = 0, int64_t alignment = kAlignment);
  // A buffer of `size` bytes whose contents are unspecified, for a caller that writes every
  // one of them; only the padding past `size` is zeroed, so no page is touched twice.
  static MutableBuffer for_overwrite(int64_t size, int64_t alignment = kAlignment);
  MutableBuffer(MutableBuffer&& other) noexcept;
  MutableBuffer& operator=(MutableBuffer&& other) noexcept;
  MutableBuffer(const MutableBuffer&) = delete;
  MutableBuffer& operator=(const MutableBuffer&) = delete;
  ~MutableBuffer();

  uint8_t* data() { return data_; }
  const uint8_t* data() const { return data_; }
  int64_t size() const { return size_; }
  int64_t capacity() const { return capacity_; }

  // Makes room for `additional` more bytes (capacity at least doubles when it grows).
  void reserve(int64_t additional);
  // Grows with zero bytes or shrinks (the dropped bytes are zeroed again).
  void resize(int64_t new_size);
  // Like resize, but bytes that growing adds beyond the current capacity are unspecified
  // (the caller overwrites them); the capacity grows to fit exactly.
  void resize_for_overwrite(int64_t new_size);
  void append(const void* data, int64_t size);
  template <class T>
  void append_value(const T& value) {
    static_assert(std::is_trivially_copyable_v<T>);
    constexpr auto n = static_cast<int64_t>(sizeof(T));
    if (size_ + n > capacity_) [[unlikely]]
      grow_to(size_ + n);
    std::memcpy(data_ + size_, &value, sizeof(T));
    size_ += n;
  }
  template <class T>
  void append_values(std::span<const T> values) {
    append(values.data(), static_cast<int64_t>(values.size_bytes()));
  }
  void append_zeros(int64_t size);
  void clear() { resize(0); }

  template <class T>
  T* typed_data() {
    return reinterpret_cast<T*>(data_);
  }
  template <class T>
  const T* typed_data() const {
    return reinterpret_cast<const T*>(data_);
  }

  // The bytes written so far as an immutable buffer, without copying; leaves this buffer
  // empty.
  Buffer freeze();

 private:
  void grow_to(int64_t min_capacity);
  // Moves the bytes to a new allocation of `capacity`, zeroed from byte `zero_from` on.
  void reallocate(int64_t capacity, int64_t zero_from);

  uint8_t* data_;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
  int64_t alignment_;
};

// Bytes of library buffer allocations held now, and the most held at once since the last
// reset (process-wide, for memory accounting and tests).
int64_t allocated_bytes();
int64_t peak_allocated_bytes();
void reset_peak_allocated_bytes();

// ---- template definitions ----

namespace detail {
[[noreturn]] void buffer_abort(const char* what);
}

template <class T>
Buffer Buffer::from_vector(std::vector<T>&& values) {
  static_assert(std::is_trivially_copyable_v<T>);
  if (values.empty()) return Buffer();
  auto holder = std::make_shared<std::vector<T>>(std::move(values));
  const auto* data = reinterpret_cast<const uint8_t*>(holder->data());
  auto size = static_cast<int64_t>(holder->size() * sizeof(T));
  auto capacity = static_cast<int64_t>(holder->capacity() * sizeof(T));
  return Buffer(data, size, capacity, std::shared_ptr<const void>(std::move(holder)));
}

template <class T>
std::span<const T> Buffer::typed() const {
  static_assert(std::is_trivially_copyable_v<T>);
  if (!is_aligned(alignof(T))) detail::buffer_abort("typed view of a misaligned buffer");
  return {reinterpret_cast<const T*>(data_), static_cast<size_t>(size_) / sizeof(T)};
}

}  // namespace columnar
