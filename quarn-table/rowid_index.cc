/*
 * Finds the address of a row from its stable id. Building takes every segment of every fragment,
 * notes its lowest and highest id and the address of its first row, and refuses ranges that
 * overlap. A lookup can therefore settle on a single candidate segment by its lowest id, and then
 * adds the id's position there to the segment's first address. Entries hold copies of the
 * segments, so the sequences need not outlive the index.
 */
#include "quarn-table/rowid_index.h"

#include <algorithm>
#include <bit>

namespace quarn_table {

namespace {

using Seg = U64Segment;

// The inclusive id range of a segment; none for a segment without ids.
std::optional<std::pair<uint64_t, uint64_t>> id_range(const Seg& segment) {
  // The branches below need at least one id: they read a first element, dereference a minimum or
  // compute `end - 1`.
  if (row_id_segment_len(segment) == 0) return std::nullopt;
  return std::visit(
      [](const auto& s) -> std::optional<std::pair<uint64_t, uint64_t>> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Seg::SortedArray>) {
          return std::pair{s.array.get(0), s.array.get(s.array.size() - 1)};
        } else if constexpr (std::is_same_v<T, Seg::Array>) {
          // This kind is not sorted, so its bounds need a scan of all values.
          std::vector<uint64_t> v = s.array.values();
          auto [lo, hi] = std::minmax_element(v.begin(), v.end());
          return std::pair{*lo, *hi};
        } else {
          // These bounds may include ids that the segment lacks; `position_of` sorts those out at
          // lookup.
          return std::pair{s.start, s.end - 1};
        }
      },
      segment.kind);
}

// The position of `id` inside the segment.
std::optional<uint64_t> position_of(const Seg& segment, uint64_t id) {
  return std::visit(
      [&](const auto& s) -> std::optional<uint64_t> {
        using T = std::decay_t<decltype(s)>;
        if constexpr (std::is_same_v<T, Seg::Range>) {
          if (id < s.start || id >= s.end) return std::nullopt;
          return id - s.start;
        } else if constexpr (std::is_same_v<T, Seg::RangeWithHoles>) {
          if (id < s.start || id >= s.end) return std::nullopt;
          ArraySearch found = encoded_u64_array_search(s.holes, id);
          if (found.found) return std::nullopt;
          // Subtracts the holes below `id`. For 300 .. 305 with holes 301 and 303, id 304 is at
          // 304 - 300 - 2 = 2.
          return id - s.start - found.position;
        } else if constexpr (std::is_same_v<T, Seg::RangeWithBitmap>) {
          if (id < s.start || id >= s.end || !s.bit(id - s.start)) return std::nullopt;
          // The position is the number of set bits before the id's own: for bit 10, all of byte 0
          // plus the low two bits of byte 1 (mask 3).
          uint64_t bits = id - s.start;
          uint64_t count = 0;
          for (uint64_t i = 0; i < bits / 8 && i < s.bitmap.size(); ++i)
            count += std::popcount(s.bitmap[i]);
          if (bits % 8 != 0) {
            count +=
                std::popcount(static_cast<uint8_t>(s.bitmap[bits / 8] & ((1u << (bits % 8)) - 1)));
          }
          return count;
        } else if constexpr (std::is_same_v<T, Seg::SortedArray>) {
          ArraySearch found = encoded_u64_array_search(s.array, id);
          if (!found.found) return std::nullopt;
          return found.position;
        } else {
          for (size_t i = 0; i < s.array.size(); ++i) {
            if (s.array.get(i) == id) return i;
          }
          return std::nullopt;
        }
      },
      segment.kind);
}

}  // namespace

Result<RowIdIndex> RowIdIndex::build(
    const std::vector<std::pair<uint32_t, RowIdSequence>>& fragments) {
  std::vector<RowIdIndexEntry> entries;
  for (const auto& [fragment, sequence] : fragments) {
    uint64_t address = static_cast<uint64_t>(fragment) << 32;
    for (const Seg& segment : sequence.segments) {
      uint64_t n = row_id_segment_len(segment);
      if (auto range = id_range(segment)) {
        entries.push_back(RowIdIndexEntry{range->first, range->second, segment, address});
      }
      // Moves on by the ids actually held, not by the width of the id range, since offsets count
      // rows.
      address += n;
    }
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.low < b.low; });
  for (size_t i = 1; i < entries.size(); ++i) {
    // Sorted by `low`, neighbours are enough to compare. Whole ranges count: an array of 1 and 5
    // clashes with a segment holding just 3.
    if (entries[i - 1].high >= entries[i].low) {
      return std::unexpected(quarn_core::QuarnError::not_supported(quarn_core::make_boxed_error(
          quarn_core::MessageError("Overlapping ranges are not yet supported"))));
    }
  }
  RowIdIndex index;
  for (RowIdIndexEntry& e : entries) {
    uint64_t low = e.low;
    index.entries_.emplace(low, std::move(e));
  }
  return index;
}

std::optional<uint64_t> RowIdIndex::get(uint64_t row_id) const {
  // Finds the first entry that starts above the id; the one before it is the candidate. With lows
  // 100 and 200, id 150 leads to the entry at 100. No earlier entry means the id is below all
  // ranges or the index is empty.
  auto it = entries_.upper_bound(row_id);
  if (it == entries_.begin()) return std::nullopt;
  --it;
  const RowIdIndexEntry& entry = it->second;
  // The id falls in a gap between two segments' ranges.
  if (row_id > entry.high) return std::nullopt;
  std::optional<uint64_t> position = position_of(entry.row_ids, row_id);
  if (!position) return std::nullopt;
  return entry.first_address + *position;
}

}  // namespace quarn_table
