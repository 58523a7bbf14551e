#pragma once

// `RowIdSequence`: the stable row ids of one fragment, one per physical row in physical
// order, held as a list of segments; its compact integer arrays, its stored protobuf form,
// and the read-only operations on a segment (length, walking, access by position, search).
//
// Sequences are plain values: copy one to keep a changed version. All functions are
// thread-compatible; const values may be shared between threads.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "quarn-core/error.h"

namespace quarn_table {

using quarn_core::Result;

// A list of u64 values kept as a base and narrow offsets where they lie close together.
// The order of the values is kept; nothing here implies they are sorted.
struct EncodedU64Array {
  struct U16Array {
    uint64_t base = 0;
    std::vector<uint16_t> offsets;
  };
  struct U32Array {
    uint64_t base = 0;
    std::vector<uint32_t> offsets;
  };
  struct U64Array {
    std::vector<uint64_t> values;
  };
  std::variant<U16Array, U32Array, U64Array> array = U64Array{};

  size_t size() const;
  // Requires i < size().
  uint64_t get(size_t i) const;
  std::vector<uint64_t> values() const;
  // Bytes held by the offsets or values list (its capacity times the element width).
  size_t heap_size() const;
  friend bool operator==(const EncodedU64Array&, const EncodedU64Array&);
};

// The narrowest array whose offsets from the minimum fit: 16 bits up to a span of 65,535,
// 32 bits up to 2^32 - 1, else the plain values. An empty list is an empty `U64Array`.
EncodedU64Array encoded_u64_array_from_values(std::span<const uint64_t> values);

// Search result on an ascending array: found at `position`, or not found with `position`
// the insertion point.
struct ArraySearch {
  bool found = false;
  size_t position = 0;
  friend bool operator==(const ArraySearch&, const ArraySearch&) = default;
};
ArraySearch encoded_u64_array_search(const EncodedU64Array& array, uint64_t value);

// Positions [first, first + count), which must exist; narrow arrays are re-encoded.
EncodedU64Array encoded_u64_array_slice(const EncodedU64Array& array, size_t first, size_t count);

struct U64Segment {
  // start, start + 1, ..., end - 1.
  struct Range {
    uint64_t start = 0;
    uint64_t end = 0;
    friend bool operator==(const Range&, const Range&) = default;
  };
  // The range without the `holes` (ascending, unique, inside the range).
  struct RangeWithHoles {
    uint64_t start = 0;
    uint64_t end = 0;
    EncodedU64Array holes;
    friend bool operator==(const RangeWithHoles&, const RangeWithHoles&) = default;
  };
  // start + i for every set bit i (bit i mod 8 of byte i / 8) among the first end - start
  // bits. Bits the bytes do not hold count as clear.
  struct RangeWithBitmap {
    uint64_t start = 0;
    uint64_t end = 0;
    std::vector<uint8_t> bitmap;
    bool bit(uint64_t i) const {
      return i / 8 < bitmap.size() && ((bitmap[i / 8] >> (i % 8)) & 1) != 0;
    }
    friend bool operator==(const RangeWithBitmap&, const RangeWithBitmap&) = default;
  };
  // Ascending values, each once.
  struct SortedArray {
    EncodedU64Array array;
    friend bool operator==(const SortedArray&, const SortedArray&) = default;
  };
  // Values in any order.
  struct Array {
    EncodedU64Array array;
    friend bool operator==(const Array&, const Array&) = default;
  };

  std::variant<Range, RangeWithHoles, RangeWithBitmap, SortedArray, Array> kind;
  friend bool operator==(const U64Segment&, const U64Segment&) = default;
};

struct RowIdSequence {
  std::vector<U64Segment> segments;
  friend bool operator==(const RowIdSequence&, const RowIdSequence&) = default;
};

uint64_t row_id_segment_len(const U64Segment& segment);
uint64_t row_id_sequence_len(const RowIdSequence& sequence);
// The id at `position`, none past the end. Holes cost one step per hole before it, bitmaps
// one per stored byte before it.
std::optional<uint64_t> row_id_segment_get(const U64Segment& segment, uint64_t position);
size_t row_id_segment_heap_size(const U64Segment& segment);
// Bytes held by a cached sequence: its record, its segment slots and their buffers.
size_t row_id_sequence_heap_size(const RowIdSequence& sequence);

// Walks one segment's ids from the front, the back, or both. Refers to the segment, which
// must outlive it. A walk or skip over holes or a bitmap costs at most their stored size,
// whatever range the segment claims.
class RowIdSegmentIter {
 public:
  explicit RowIdSegmentIter(const U64Segment& segment);
  std::optional<uint64_t> next();
  std::optional<uint64_t> next_back();
  uint64_t remaining() const { return remaining_; }
  // Passes over up to `n` ids from the front.
  void skip(uint64_t n);

 private:
  const U64Segment* segment_;
  uint64_t remaining_;
  uint64_t front_;  // next position (arrays) or value (ranges) from the front
  uint64_t back_;   // one past the next from the back
  size_t hole_front_ = 0;
  size_t hole_back_ = 0;  // one past
};
RowIdSegmentIter row_id_segment_iter(const U64Segment& segment);
// Every id of the segment, in order.
std::vector<uint64_t> row_id_segment_values(const U64Segment& segment);

// The bare `RowIdSequence` message; an empty sequence is zero bytes.
std::string row_id_sequence_to_pb(const RowIdSequence& sequence);
// `IO` for bytes that are not a message; `InvalidInput` for a message that is not a sound
// sequence.
Result<RowIdSequence> row_id_sequence_from_pb(std::span<const uint8_t> bytes);

}  // namespace quarn_table
