/*
 * Stores row-id sequences as protobuf, reads them back, and answers length, position and search
 * queries on their segments. Reading runs from the message through `segment_from_pb`, which checks
 * ranges, holes and sorted arrays before a segment is built. The length arithmetic and the walks
 * depend on those rules and do not test them again. `RowIdSegmentIter` takes its count from
 * `row_id_segment_len`, and access by position in holes and bitmaps goes through that same
 * iterator, so the two must agree on which ids a segment holds.
 */
#include "quarn-table/rowids.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <limits>

#include "platform/base/overloaded.h"
#include "quarn-core/protobuf.h"
#include "quarn/table/rowids.pb.h"

namespace quarn_table {

namespace pb = ::quarn::table;

namespace {

using base::Overloaded;

// Byte b of value i lands at i * sizeof(T) + b, lowest byte first, so the u16 0x1234 becomes 34
// 12. Shifting instead of copying memory gives the same bytes whatever the host's byte order.
template <class T>
std::string le_bytes(const std::vector<T>& values) {
  std::string out(values.size() * sizeof(T), '\0');
  for (size_t i = 0; i < values.size(); ++i) {
    T v = values[i];
    for (size_t b = 0; b < sizeof(T); ++b) out[i * sizeof(T) + b] = static_cast<char>(v >> (8 * b));
  }
  return out;
}

template <class T>
Result<std::vector<T>> from_le_bytes(const std::string& bytes, const char* message) {
  // A length that is no multiple of the element width would leave a cut-off last value, so it is
  // refused with the caller's message. No bytes at all give an empty list.
  if (bytes.size() % sizeof(T) != 0)
    return std::unexpected(quarn_core::invalid_input_error(message));
  std::vector<T> out(bytes.size() / sizeof(T));
  for (size_t i = 0; i < out.size(); ++i) {
    T v = 0;
    // The cast to uint8_t stops a byte of 0x80 or more from being sign-extended. The cast to T
    // comes before the shift because a u64 needs shifts of up to 56 bits, which an int cannot
    // take.
    for (size_t b = 0; b < sizeof(T); ++b)
      v |=
          static_cast<T>(static_cast<T>(static_cast<uint8_t>(bytes[i * sizeof(T) + b])) << (8 * b));
    out[i] = v;
  }
  return out;
}

// Set bits among the first `bits` bits that the bytes hold.
uint64_t count_set_bits(const std::vector<uint8_t>& bitmap, uint64_t bits) {
  // Clamped to the stored bytes, since a range may be wider than its bitmap: 100 bits over 2 bytes
  // gives 2 full bytes, and the rest count as clear.
  uint64_t full = std::min<uint64_t>(bits / 8, bitmap.size());
  uint64_t count = 0;
  for (uint64_t i = 0; i < full; ++i) count += std::popcount(bitmap[i]);
  // The last, partly used byte counts only if it is stored. For 12 bits over 2 bytes, byte 1 is
  // masked with 0x0F, so set bits past the end of the range are not counted.
  if (bits % 8 != 0 && full < bitmap.size() && full == bits / 8) {
    count += std::popcount(static_cast<uint8_t>(bitmap[full] & ((1u << (bits % 8)) - 1)));
  }
  return count;
}

// Keeps the width the array already has instead of choosing the narrowest again, so an array read
// back has the same form and compares equal.
pb::EncodedU64Array array_to_pb(const EncodedU64Array& array) {
  pb::EncodedU64Array out;
  std::visit(Overloaded{
                 [&](const EncodedU64Array::U16Array& a) {
                   auto* m = out.mutable_u16_array();
                   m->set_base(a.base);
                   m->set_offsets(le_bytes(a.offsets));
                 },
                 [&](const EncodedU64Array::U32Array& a) {
                   auto* m = out.mutable_u32_array();
                   m->set_base(a.base);
                   m->set_offsets(le_bytes(a.offsets));
                 },
                 [&](const EncodedU64Array::U64Array& a) {
                   // Calling the mutable accessor selects this case even when the list is empty.
                   // Without it an empty array would read back as a missing array type.
                   out.mutable_u64_array()->set_values(le_bytes(a.values));
                 },
             },
             array.array);
  return out;
}

Result<EncodedU64Array> array_from_pb(const pb::EncodedU64Array& array) {
  switch (array.array_case()) {
    case pb::EncodedU64Array::kU16Array: {
      QUARN_ASSIGN_OR_RETURN(
          auto offsets,
          from_le_bytes<uint16_t>(array.u16_array().offsets(),
                                  "Must have even number of bytes to store u16 array"));
      return EncodedU64Array{
          EncodedU64Array::U16Array{array.u16_array().base(), std::move(offsets)}};
    }
    case pb::EncodedU64Array::kU32Array: {
      QUARN_ASSIGN_OR_RETURN(
          auto offsets,
          from_le_bytes<uint32_t>(array.u32_array().offsets(),
                                  "Must have even number of bytes to store u32 array"));
      return EncodedU64Array{
          EncodedU64Array::U32Array{array.u32_array().base(), std::move(offsets)}};
    }
    case pb::EncodedU64Array::kU64Array: {
      QUARN_ASSIGN_OR_RETURN(auto values, from_le_bytes<uint64_t>(
                                              array.u64_array().values(),
                                              "Must have even number of bytes to store u64 array"));
      return EncodedU64Array{EncodedU64Array::U64Array{std::move(values)}};
    }
    // A message in which no array was set ends here, as does a case this switch does not know.
    default:
      return std::unexpected(quarn_core::invalid_input_error("missing array type"));
  }
}

// Lengths are computed as end - start in unsigned arithmetic, where a start past the end would
// wrap to a huge count. Equal bounds pass and describe an empty segment.
Result<void> check_range(uint64_t start, uint64_t end) {
  if (start > end) {
    return std::unexpected(quarn_core::invalid_input_error(
        fmt::format("row-id range starts at {} after its end {}", start, end)));
  }
  return {};
}

// Lengths and walks rely on the holes being ascending, unique and inside the range.
Result<void> check_holes(uint64_t start, uint64_t end, const EncodedU64Array& holes) {
  std::vector<uint64_t> values = holes.values();
  for (size_t i = 0; i < values.size(); ++i) {
    // In the range 10 to 20 the holes 12, 15 pass, while 12, 12 or a hole at 20 fail. Because the
    // holes are distinct and inside, there can be no more of them than the range has values, and
    // the subtraction in `row_id_segment_len` cannot go below zero.
    if (values[i] < start || values[i] >= end || (i > 0 && values[i] <= values[i - 1])) {
      return std::unexpected(quarn_core::invalid_input_error(
          "row-id holes must be ascending, unique and inside their range"));
    }
  }
  return {};
}

// Searches, masks and the row-id index take a sorted array's first and last values for its
// bounds.
Result<void> check_sorted(const EncodedU64Array& array) {
  // Compares decoded neighbours starting from the second value, so empty and single-value arrays
  // pass.
  for (size_t i = 1; i < array.size(); ++i) {
    if (array.get(i) <= array.get(i - 1)) {
      return std::unexpected(quarn_core::invalid_input_error(
          "row-id sorted array values must be ascending and unique"));
    }
  }
  return {};
}

Result<U64Segment> segment_from_pb(const pb::U64Segment& segment) {
  switch (segment.segment_case()) {
    case pb::U64Segment::kRange: {
      const auto& r = segment.range();
      QUARN_TRY(check_range(r.start(), r.end()));
      return U64Segment{U64Segment::Range{r.start(), r.end()}};
    }
    case pb::U64Segment::kRangeWithHoles: {
      const auto& r = segment.range_with_holes();
      // Tested for presence first, so that a range without its holes message gets its own error. A
      // present but empty holes array is accepted.
      if (!r.has_holes()) return std::unexpected(quarn_core::invalid_input_error("missing hole"));
      QUARN_TRY(check_range(r.start(), r.end()));
      QUARN_ASSIGN_OR_RETURN(EncodedU64Array holes, array_from_pb(r.holes()));
      QUARN_TRY(check_holes(r.start(), r.end(), holes));
      return U64Segment{U64Segment::RangeWithHoles{r.start(), r.end(), std::move(holes)}};
    }
    case pb::U64Segment::kRangeWithBitmap: {
      const auto& r = segment.range_with_bitmap();
      QUARN_TRY(check_range(r.start(), r.end()));
      // The bitmap's size is not compared with the range. `count_set_bits` and the iterator both
      // stop at the stored bits, so a short bitmap is valid and merely holds fewer ids.
      std::vector<uint8_t> bitmap(r.bitmap().begin(), r.bitmap().end());
      return U64Segment{U64Segment::RangeWithBitmap{r.start(), r.end(), std::move(bitmap)}};
    }
    case pb::U64Segment::kSortedArray: {
      QUARN_ASSIGN_OR_RETURN(EncodedU64Array array, array_from_pb(segment.sorted_array()));
      QUARN_TRY(check_sorted(array));
      return U64Segment{U64Segment::SortedArray{std::move(array)}};
    }
    case pb::U64Segment::kArray: {
      QUARN_ASSIGN_OR_RETURN(EncodedU64Array array, array_from_pb(segment.array()));
      // Taken in the stored order with no check, since this kind promises neither order nor
      // uniqueness.
      return U64Segment{U64Segment::Array{std::move(array)}};
    }
    default:
      return std::unexpected(quarn_core::invalid_input_error("missing segment type"));
  }
}

}  // namespace

size_t EncodedU64Array::size() const {
  return std::visit(Overloaded{
                        [](const U64Array& a) { return a.values.size(); },
                        [](const auto& a) { return a.offsets.size(); },
                    },
                    array);
}

uint64_t EncodedU64Array::get(size_t i) const {
  return std::visit(Overloaded{
                        [&](const U64Array& a) { return a.values[i]; },
                        [&](const auto& a) { return a.base + static_cast<uint64_t>(a.offsets[i]); },
                    },
                    array);
}

std::vector<uint64_t> EncodedU64Array::values() const {
  std::vector<uint64_t> out(size());
  for (size_t i = 0; i < out.size(); ++i) out[i] = get(i);
  return out;
}

size_t EncodedU64Array::heap_size() const {
  return std::visit(Overloaded{
                        [](const U64Array& a) { return a.values.capacity() * 8; },
                        [](const auto& a) {
                          // `decltype` of a member access gives the member's declared type, a
                          // plain vector, so `value_type` can be named without stripping a const
                          // or a reference from `a`.
                          return a.offsets.capacity() *
                                 sizeof(typename decltype(a.offsets)::value_type);
                        },
                    },
                    array);
}

bool operator==(const EncodedU64Array& a, const EncodedU64Array& b) {
  // Equality is about the encoding, not just the values: the same numbers held with 16-bit offsets
  // and as plain values differ. Matching indexes also make the `std::get` calls below valid.
  if (a.array.index() != b.array.index()) return false;
  return std::visit(Overloaded{
                        [&](const EncodedU64Array::U64Array& x) {
                          return x.values == std::get<EncodedU64Array::U64Array>(b.array).values;
                        },
                        [&](const auto& x) {
                          const auto& y = std::get<std::remove_cvref_t<decltype(x)>>(b.array);
                          return x.base == y.base && x.offsets == y.offsets;
                        },
                    },
                    a.array);
}

EncodedU64Array encoded_u64_array_from_values(std::span<const uint64_t> values) {
  // Handled first because `std::minmax_element` returns the end iterator for an empty list, which
  // must not be dereferenced.
  if (values.empty()) return EncodedU64Array{EncodedU64Array::U64Array{}};
  auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  uint64_t min = *lo;
  // The gap between smallest and largest decides the width, not the size of the values. 1,000 and
  // 66,535 are 65,535 apart and fit 16-bit offsets; 1,000 and 66,536 need 32 bits.
  uint64_t span = *hi - min;
  if (span <= std::numeric_limits<uint16_t>::max()) {
    EncodedU64Array::U16Array a{min, {}};
    a.offsets.reserve(values.size());
    for (uint64_t v : values) a.offsets.push_back(static_cast<uint16_t>(v - min));
    return EncodedU64Array{std::move(a)};
  }
  if (span <= std::numeric_limits<uint32_t>::max()) {
    EncodedU64Array::U32Array a{min, {}};
    a.offsets.reserve(values.size());
    for (uint64_t v : values) a.offsets.push_back(static_cast<uint32_t>(v - min));
    return EncodedU64Array{std::move(a)};
  }
  return EncodedU64Array{EncodedU64Array::U64Array{{values.begin(), values.end()}}};
}

ArraySearch encoded_u64_array_search(const EncodedU64Array& array, uint64_t value) {
  auto search = [](const auto& items, auto needle) {
    auto it = std::lower_bound(items.begin(), items.end(), needle);
    size_t position = static_cast<size_t>(it - items.begin());
    return ArraySearch{it != items.end() && *it == needle, position};
  };
  return std::visit(Overloaded{
                        [&](const EncodedU64Array::U64Array& a) { return search(a.values, value); },
                        [&](const auto& a) {
                          using T = typename decltype(a.offsets)::value_type;
                          // Below the base there is nothing to find, and the subtraction that
                          // follows would wrap.
                          if (value < a.base) return ArraySearch{false, 0};
                          uint64_t delta = value - a.base;
                          // Such a distance lies past whatever the offsets can hold, so the
                          // insertion point is the end. Narrowing it without this test could give
                          // a false match: with base 100 and 16-bit offsets, 65,636 is 65,536
                          // away, which would be cut to 0 and match an offset of 0.
                          if (delta > std::numeric_limits<T>::max()) {
                            return ArraySearch{false, a.offsets.size()};
                          }
                          return search(a.offsets, static_cast<T>(delta));
                        },
                    },
                    array.array);
}

EncodedU64Array encoded_u64_array_slice(const EncodedU64Array& array, size_t first, size_t count) {
  // Plain values are copied directly and stay plain, even if the slice alone would fit narrower
  // offsets.
  if (const auto* a = std::get_if<EncodedU64Array::U64Array>(&array.array)) {
    return EncodedU64Array{
        EncodedU64Array::U64Array{{a->values.begin() + first, a->values.begin() + first + count}}};
  }
  // Decoded and encoded again because the part may have another minimum and a smaller span. Taking
  // the last two of 0, 100,000, 100,005 turns 32-bit offsets into 16-bit ones with base 100,000.
  std::vector<uint64_t> values(count);
  for (size_t i = 0; i < count; ++i) values[i] = array.get(first + i);
  return encoded_u64_array_from_values(values);
}

// Ranges, holes and arrays answer from stored sizes, for example 10 to 20 with 2 holes gives 8. A
// bitmap has its bits counted again on each call, so keep the result when it is needed repeatedly.
uint64_t row_id_segment_len(const U64Segment& segment) {
  return std::visit(
      Overloaded{
          [](const U64Segment::Range& r) { return r.end - r.start; },
          [](const U64Segment::RangeWithHoles& r) { return (r.end - r.start) - r.holes.size(); },
          [](const U64Segment::RangeWithBitmap& r) {
            return count_set_bits(r.bitmap, r.end - r.start);
          },
          [](const auto& a) { return static_cast<uint64_t>(a.array.size()); },
      },
      segment.kind);
}

uint64_t row_id_sequence_len(const RowIdSequence& sequence) {
  uint64_t total = 0;
  for (const U64Segment& s : sequence.segments) total += row_id_segment_len(s);
  return total;
}

std::optional<uint64_t> row_id_segment_get(const U64Segment& segment, uint64_t position) {
  return std::visit(Overloaded{
                        [&](const U64Segment::Range& r) -> std::optional<uint64_t> {
    // Testing the position against the width before adding means the sum stays below `end` and
    // cannot overflow.
    if (position >= r.end - r.start) return std::nullopt;
    return r.start + position;
                        },
                        [&](const auto& a) -> std::optional<uint64_t>
                          requires requires { a.array;
}
{
  if (position >= a.array.size()) return std::nullopt;
  return a.array.get(position);
}
, [&](const auto& r) -> std::optional<uint64_t> {
  // This only rules out positions beyond the range's width. A position may pass it and still
  // exceed the number of ids: in 5 to 10 with 2 holes, position 4 passes, `skip` stops after the 3
  // ids, and `next` returns none.
  if (position >= r.end - r.start) return std::nullopt;
  RowIdSegmentIter it(segment);
  it.skip(position);
  return it.next();
},
}  // namespace quarn_table
,
                    segment.kind);
}

size_t row_id_segment_heap_size(const U64Segment& segment) {
  return std::visit(Overloaded{
                        [](const U64Segment::Range&) -> size_t { return 0; },
                        [](const U64Segment::RangeWithHoles& r) { return r.holes.heap_size(); },
                        [](const U64Segment::RangeWithBitmap& r) { return r.bitmap.capacity(); },
                        [](const auto& a) { return a.array.heap_size(); },
                    },
                    segment.kind);
}

size_t row_id_sequence_heap_size(const RowIdSequence& sequence) {
  // Uses the capacity, so spare slots count too. Each slot's inline part is included here, and the
  // loop adds only the buffers the segments own, so nothing is counted twice.
  size_t total = sizeof(RowIdSequence) + sequence.segments.capacity() * sizeof(U64Segment);
  for (const U64Segment& s : sequence.segments) total += row_id_segment_heap_size(s);
  return total;
}

// The cursors hold ids for the range-based kinds and positions for the arrays. `remaining_` is
// shared by both ends and alone decides when the walk is over, so it must match what lies between
// `front_` and `back_`.
RowIdSegmentIter::RowIdSegmentIter(const U64Segment& segment)
    : segment_(&segment), remaining_(row_id_segment_len(segment)) {
  std::visit(Overloaded{
                 [&](const U64Segment::RangeWithHoles& r) {
    front_ = r.start;
    back_ = r.end;
    hole_back_ = r.holes.size();
                 },
                 // No id lies past the stored bits, however far the range claims to reach.
                 [&](const U64Segment::RangeWithBitmap& r) {
    front_ = r.start;
    // A range of 0 to 1000 with 2 stored bytes gets `back_` 16, so a walk from the back starts at
    // the last stored bit instead of stepping through clear ones.
    back_ = r.start + std::min<uint64_t>(r.end - r.start, uint64_t{8} * r.bitmap.size());
                 },
                 [&](const auto& r)
                   requires requires { r.start;
}
{
  front_ = r.start;
  back_ = r.end;
}
, [&](const auto& a) {
  front_ = 0;
  back_ = a.array.size();
},
},
             segment.kind);
}

std::optional<uint64_t> RowIdSegmentIter::next() {
  if (remaining_ == 0) return std::nullopt;
  --remaining_;
  return std::visit(Overloaded{
                        [&](const U64Segment::Range&) -> uint64_t { return front_++; },
                        [&](const U64Segment::RangeWithHoles& r) -> uint64_t {
                          // A loop, because holes can be adjacent: in 10 to 14 with holes 11 and
                          // 12, the call after 10 passes both and returns 13. The index test comes
                          // first because `get` needs a valid position.
                          while (hole_front_ < hole_back_ && r.holes.get(hole_front_) == front_) {
                            ++hole_front_;
                            ++front_;
                          }
                          return front_++;
                        },
                        [&](const U64Segment::RangeWithBitmap& r) -> uint64_t {
                          while (!r.bit(front_ - r.start)) ++front_;
                          // The search above has no bound of its own. It ends because `remaining_`
                          // was above zero, which means a set bit still lies ahead of `back_`.
                          return front_++;
                        },
                        [&](const auto& a) -> uint64_t { return a.array.get(front_++); },
                    },
                    segment_->kind);
}

// Mirrors `next` and draws on the same count, so calls from both ends can be mixed and meet
// without giving a position twice.
std::optional<uint64_t> RowIdSegmentIter::next_back() {
  if (remaining_ == 0) return std::nullopt;
  --remaining_;
  return std::visit(
      Overloaded{
          [&](const U64Segment::Range&) -> uint64_t { return --back_; },
          [&](const U64Segment::RangeWithHoles& r) -> uint64_t {
            // `back_` is one past the candidate, hence the comparison with back_ - 1. In 10 to 14
            // with holes 12 and 13, both are dropped and 11 is returned.
            while (hole_back_ > hole_front_ && r.holes.get(hole_back_ - 1) == back_ - 1) {
              --hole_back_;
              --back_;
            }
            return --back_;
          },
          [&](const U64Segment::RangeWithBitmap& r) -> uint64_t {
            while (!r.bit(back_ - 1 - r.start)) --back_;
            return --back_;
          },
          [&](const auto& a) -> uint64_t { return a.array.get(--back_); },
      },
      segment_->kind);
}

void RowIdSegmentIter::skip(uint64_t n) {
  // Clamping keeps `front_` from passing `back_`. The bitmap loop below also relies on it, since
  // it runs until it has met `n` set bits.
  n = std::min(n, remaining_);
  remaining_ -= n;
  // Ranges and arrays move by position; holes shift the target once per hole passed, and
  // bitmaps count whole bytes: the cost follows the stored bytes, not the ids.
  std::visit(Overloaded{
                 [&](const U64Segment::RangeWithHoles& r) {
                   uint64_t target = front_ + n;
                   // From 10 with holes 12 and 15, skipping 4 aims at 14, hole 12 moves that to
                   // 15, and the walk stops there. A hole equal to the target is left for `next`,
                   // which steps over it and returns 16.
                   while (hole_front_ < hole_back_ && r.holes.get(hole_front_) < target) {
                     ++hole_front_;
                     ++target;
                   }
                   front_ = target;
                 },
                 [&](const U64Segment::RangeWithBitmap& r) {
                   uint64_t i = front_ - r.start;
                   const uint64_t bits = back_ - r.start;
                   while (n > 0) {
                     // A byte may be counted whole only when the cursor is at its start and its 8
                     // bits all lie before `back_`. Otherwise the count could include ids already
                     // passed, taken from the back or outside the range.
                     if (i % 8 == 0 && i + 8 <= bits) {
                       const auto count = static_cast<uint64_t>(std::popcount(r.bitmap[i / 8]));
                       // Only a byte with fewer ids than are left to skip is passed whole; the
                       // byte where the skip ends is walked bit by bit. For 0b01001010 and n = 2,
                       // the cursor stops at bit 4, and `next` finds bit 6.
                       if (count < n) {
                         n -= count;
                         i += 8;
                         continue;
                       }
                     }
                     if (r.bit(i)) --n;
                     ++i;
                   }
                   front_ = r.start + i;
                 },
                 [&](const auto&) { front_ += n; },
             },
             segment_->kind);
}

RowIdSegmentIter row_id_segment_iter(const U64Segment& segment) {
  return RowIdSegmentIter(segment);
}

std::vector<uint64_t> row_id_segment_values(const U64Segment& segment) {
  RowIdSegmentIter it(segment);
  std::vector<uint64_t> out;
  // The count is exact before the walk starts, so the list is allocated once.
  out.reserve(it.remaining());
  while (auto v = it.next()) out.push_back(*v);
  return out;
}

// Writes the segments as they stand and in their order. The rules on ranges, holes and sorted
// values are checked on reading, not here, so the segments passed in must already keep them.
std::string row_id_sequence_to_pb(const RowIdSequence& sequence) {
  pb::RowIdSequence message;
  for (const U64Segment& segment : sequence.segments) {
    pb::U64Segment* out = message.add_segments();
    std::visit(
        Overloaded{
            [&](const U64Segment::Range& r) {
              // Selects the range case even if both bounds are 0, so an empty range is read back
              // as a range and not as a missing segment type.
              out->mutable_range()->set_start(r.start);
              out->mutable_range()->set_end(r.end);
            },
            [&](const U64Segment::RangeWithHoles& r) {
              auto* m = out->mutable_range_with_holes();
              m->set_start(r.start);
              m->set_end(r.end);
              *m->mutable_holes() = array_to_pb(r.holes);
            },
            [&](const U64Segment::RangeWithBitmap& r) {
              auto* m = out->mutable_range_with_bitmap();
              m->set_start(r.start);
              m->set_end(r.end);
              m->set_bitmap(std::string(r.bitmap.begin(), r.bitmap.end()));
            },
            [&](const U64Segment::SortedArray& a) {
              *out->mutable_sorted_array() = array_to_pb(a.array);
            },
            [&](const U64Segment::Array& a) { *out->mutable_array() = array_to_pb(a.array); },
        },
        segment.kind);
  }
  return message.SerializeAsString();
}

Result<RowIdSequence> row_id_sequence_from_pb(std::span<const uint8_t> bytes) {
  QUARN_ASSIGN_OR_RETURN(pb::RowIdSequence message,
                         quarn_core::decode_protobuf<pb::RowIdSequence>(bytes));
  RowIdSequence sequence;
  sequence.segments.reserve(message.segments_size());
  for (const pb::U64Segment& segment : message.segments()) {
    // The first segment that breaks a rule ends the read with its error; a partly converted
    // sequence is not returned.
    QUARN_ASSIGN_OR_RETURN(U64Segment converted, segment_from_pb(segment));
    sequence.segments.push_back(std::move(converted));
  }
  return sequence;
}

}  // namespace quarn_table
