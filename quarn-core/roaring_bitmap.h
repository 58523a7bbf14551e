#pragma once

// A set of 32-bit values as a Roaring bitmap, and its portable serialised form.
//
// Stored form (the Roaring portable format; integers little-endian):
//   cookie u32 = 12346 (no run containers), container count u32 (at most 65536),
//   per container (u16 key, u16 cardinality - 1), per container a u32 byte offset,
//   then each container's data: more than 4096 values as 1024 u64 words (8192 bytes),
//   otherwise the u16 values ascending.
// Or, with run containers: cookie u16 12347 with the container count - 1 in the high 16
// bits, a bitset naming the run containers, the (key, cardinality - 1) pairs, the offsets
// only when there are at least 4 containers, then the data; a run container is a u16 run
// count followed by (u16 start, u16 length - 1) pairs.
// This library always writes the first form and reads both. Containers are copied whole in
// both directions; on reading, every header is checked and every container is checked
// word-wise before the bitmap library relies on it, so malformed input is an error, never
// undefined behaviour.
//
// Value semantics: copies are deep. Thread-compatible.

#include <roaring/roaring.h>

#include <cstddef>
#include <cstdint>
#include <source_location>
#include <span>
#include <utility>
#include <vector>

#include "quarn-core/error.h"

namespace quarn_core {

// Stored constants of the portable format.
inline constexpr uint32_t kRoaringCookieNoRuns = 12346;
inline constexpr uint32_t kRoaringCookieRuns = 12347;
inline constexpr uint32_t kRoaringMaxContainers = 65536;
inline constexpr uint32_t kRoaringArrayMaxValues = 4096;
inline constexpr size_t kRoaringBitsetBytes = 8192;
inline constexpr uint32_t kRoaringRunsNoOffsetThreshold = 4;

class Bitmap32 {
 public:
  Bitmap32();
  // Every value of [start, end); `end` is at most 2^32.
  static Bitmap32 from_range(uint64_t start, uint64_t end);
  // Every 32-bit value.
  static Bitmap32 full() { return from_range(0, uint64_t{1} << 32); }
  static Bitmap32 of(std::span<const uint32_t> values);

  Bitmap32(const Bitmap32& other);
  Bitmap32& operator=(const Bitmap32& other);
  Bitmap32(Bitmap32&& other) noexcept;
  Bitmap32& operator=(Bitmap32&& other) noexcept;
  ~Bitmap32();

  bool contains(uint32_t value) const { return roaring_bitmap_contains(raw_, value); }
  void add(uint32_t value) { roaring_bitmap_add(raw_, value); }
  void add_many(std::span<const uint32_t> values);
  // Adds [start, end) with `end` at most 2^32.
  void add_range(uint64_t start, uint64_t end);
  void remove(uint32_t value) { roaring_bitmap_remove(raw_, value); }
  uint64_t cardinality() const { return roaring_bitmap_get_cardinality(raw_); }
  bool empty() const { return roaring_bitmap_is_empty(raw_); }

  Bitmap32& operator|=(const Bitmap32& other);
  Bitmap32& operator&=(const Bitmap32& other);
  // Removes every value of `other`.
  Bitmap32& subtract(const Bitmap32& other);
  friend bool operator==(const Bitmap32& a, const Bitmap32& b) {
    return roaring_bitmap_equals(a.raw_, b.raw_);
  }

  // Values in ascending order.
  std::vector<uint32_t> to_vector() const;
  template <class F>
  void for_each(F&& visit) const {
    roaring_uint32_iterator_t it;
    roaring_init_iterator(raw_, &it);
    while (it.has_value) {
      visit(it.current_value);
      roaring_advance_uint32_iterator(&it);
    }
  }
  // Visits values ascending while `visit` returns true.
  template <class F>
  void for_each_while(F&& visit) const {
    roaring_uint32_iterator_t it;
    roaring_init_iterator(raw_, &it);
    while (it.has_value && visit(it.current_value)) roaring_advance_uint32_iterator(&it);
  }

  // Memory held by this bitmap: the handle, the container index and every container.
  uint64_t deep_size() const;

  // Exact length of the serialised form without run containers.
  size_t serialized_size() const;
  // Writes exactly `serialized_size()` bytes to `out` (cookie 12346).
  void serialize_into(uint8_t* out) const;
  // Reads one bitmap from the front of `bytes`; bytes after it are ignored. Malformed input
  // is an `IO` error naming what is wrong.
  static Result<Bitmap32> deserialize(std::span<const uint8_t> bytes);
  // The same, with the number of bytes the bitmap took, for bitmaps stored back to back.
  static Result<std::pair<Bitmap32, size_t>> deserialize_prefix(std::span<const uint8_t> bytes);

  const roaring_bitmap_t* raw() const { return raw_; }

 private:
  explicit Bitmap32(roaring_bitmap_t* raw) : raw_(raw) {}

  roaring_bitmap_t* raw_;  // never null
};

}  // namespace quarn_core
