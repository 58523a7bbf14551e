#include "quarn-table/rowids_edit.h"

#include <algorithm>
#include <iterator>

#include "platform/base/overloaded.h"

namespace quarn_table {

namespace {

using base::Overloaded;
using Seg = U64Segment;

bool is_ascending_kind(const Seg& s) {
  return !std::holds_alternative<Seg::Array>(s.kind);
}

enum class Form { Holes, Bitmap, Sorted };

// The smallest of the three forms for `count` ids spread over `span` values by fixed
// estimates; on equal sizes holes win over a bitmap and a bitmap over a sorted list.
Form smallest_form(uint64_t span, uint64_t count) {
  const uint64_t holes = (span - count) * 4 + 24;
  const uint64_t bitmap = (span + 7) / 8 + 24;
  const uint64_t sorted = count * 2 + 24;
  if (holes <= bitmap && holes <= sorted) return Form::Holes;
  if (bitmap <= sorted) return Form::Bitmap;
  return Form::Sorted;
}

// The ids first..last without `gaps` (ascending, inside, span - count of them) in `form`.
// Each form is built only where it is the smallest, so its size is bounded by the gaps.
Seg segment_without_gaps(Form form, uint64_t first, uint64_t last,
                         const std::vector<uint64_t>& gaps) {
  const uint64_t span = last + 1 - first;
  if (gaps.empty()) return Seg{Seg::Range{first, last + 1}};
  switch (form) {
    case Form::Holes:
      return Seg{Seg::RangeWithHoles{first, last + 1, encoded_u64_array_from_values(gaps)}};
    case Form::Bitmap: {
      std::vector<uint8_t> bitmap((span + 7) / 8, 0xFF);
      if (span % 8 != 0) bitmap.back() = static_cast<uint8_t>((1u << (span % 8)) - 1);
      for (uint64_t v : gaps)
        bitmap[(v - first) / 8] &= static_cast<uint8_t>(~(1u << ((v - first) % 8)));
      return Seg{Seg::RangeWithBitmap{first, last + 1, std::move(bitmap)}};
    }
    case Form::Sorted: {
      std::vector<uint64_t> kept;
      kept.reserve(span - gaps.size());
      size_t g = 0;
      for (uint64_t v = first; v <= last; ++v) {
        if (g < gaps.size() && gaps[g] == v) {
          ++g;
        } else {
          kept.push_back(v);
        }
      }
      return Seg{Seg::SortedArray{encoded_u64_array_from_values(kept)}};
    }
  }
  return Seg{Seg::Range{0, 0}};
}

// An ascending segment holding exactly `kept` (ascending, unique).
Seg ascending_segment(const std::vector<uint64_t>& kept) {
  if (kept.empty()) return Seg{Seg::Range{0, 0}};
  const uint64_t first = kept.front();
  const uint64_t last = kept.back();
  // No range reaches past the largest id; a list holding it stays a list.
  if (last == UINT64_MAX) return Seg{Seg::SortedArray{encoded_u64_array_from_values(kept)}};
  const uint64_t span = last + 1 - first;
  const Form form = smallest_form(span, kept.size());
  if (span != kept.size() && form == Form::Sorted) {
    return Seg{Seg::SortedArray{encoded_u64_array_from_values(kept)}};
  }
  std::vector<uint64_t> gaps;
  for (size_t i = 1; i < kept.size(); ++i) {
    for (uint64_t v = kept[i - 1] + 1; v < kept[i]; ++v) gaps.push_back(v);
  }
  return segment_without_gaps(form, first, last, gaps);
}

// The values first..last that a range-based segment does not hold: its holes or clear bits
// there, ascending. Costs at most the stored holes or bytes.
std::vector<uint64_t> absent_values(const Seg& segment, uint64_t first, uint64_t last) {
  std::vector<uint64_t> out;
  if (const auto* r = std::get_if<Seg::RangeWithHoles>(&segment.kind)) {
    for (size_t i = encoded_u64_array_search(r->holes, first).position; i < r->holes.size(); ++i) {
      const uint64_t hole = r->holes.get(i);
      if (hole > last) break;
      out.push_back(hole);
    }
  } else if (const auto* b = std::get_if<Seg::RangeWithBitmap>(&segment.kind)) {
    // first and last are set bits, so every bit between them is stored.
    for (uint64_t i = first - b->start; i <= last - b->start; ++i) {
      if (!b->bit(i)) out.push_back(b->start + i);
    }
  }
  return out;
}

// `segment` (a range, holes or a bitmap) without the ids at `positions` (ascending, unique,
// inside it), built from its stored bytes and the positions alone.
Seg range_segment_without(const Seg& segment, std::span<const uint32_t> positions,
                          uint64_t offset) {
  const uint64_t len = row_id_segment_len(segment);
  std::vector<uint64_t> removed;
  removed.reserve(positions.size());
  RowIdSegmentIter it(segment);
  uint64_t at = 0;
  for (uint32_t p : positions) {
    it.skip(p - offset - at);
    removed.push_back(*it.next());
    at = p - offset + 1;
  }
  const uint64_t count = len - removed.size();
  if (count == 0) return Seg{Seg::Range{0, 0}};
  // The first and last kept positions lie next to runs of removed ones at the ends.
  uint64_t low = 0;
  for (size_t i = 0; i < positions.size() && positions[i] - offset == low; ++i) ++low;
  uint64_t high = len - 1;
  for (size_t i = positions.size(); i > 0 && positions[i - 1] - offset == high; --i) --high;
  const uint64_t first = *row_id_segment_get(segment, low);
  const uint64_t last = *row_id_segment_get(segment, high);
  std::vector<uint64_t> absent = absent_values(segment, first, last);
  std::vector<uint64_t> gaps;
  gaps.reserve(absent.size() + removed.size());
  std::merge(absent.begin(), absent.end(), std::lower_bound(removed.begin(), removed.end(), first),
             std::upper_bound(removed.begin(), removed.end(), last), std::back_inserter(gaps));
  return segment_without_gaps(smallest_form(last + 1 - first, count), first, last, gaps);
}

// The ids of a bitmap, from its stored bytes alone (bits past them are clear): runs of full
// bytes as ranges, the other set bits gathered per fragment key and added in batches.
void insert_bitmap_ids(quarn_core::RowIdTreeMap& map, const Seg::RangeWithBitmap& r) {
  constexpr size_t kBatch = size_t{1} << 16;
  const uint64_t bits = std::min<uint64_t>(r.end - r.start, uint64_t{8} * r.bitmap.size());
  std::vector<uint32_t> pending;
  uint32_t pending_key = 0;
  auto flush = [&] {
    if (pending.empty()) return;
    quarn_core::RowIdTreeMap part;
    part.insert_bitmap(pending_key, quarn_core::Bitmap32::of(pending));
    map.union_in_place(std::move(part));
    pending.clear();
  };
  uint64_t i = 0;
  while (i < bits) {
    const uint8_t byte = r.bitmap[i / 8];
    if (i % 8 == 0 && i + 8 <= bits && (byte == 0 || byte == 0xFF)) {
      uint64_t j = i + 8;
      while (j + 8 <= bits && r.bitmap[j / 8] == byte) j += 8;
      if (byte == 0xFF) map.insert_range(r.start + i, r.start + j);
      i = j;
      continue;
    }
    if (r.bit(i)) {
      const uint64_t id = r.start + i;
      const uint32_t key = quarn_core::row_address_fragment(id);
      if (key != pending_key || pending.size() == kBatch) {
        flush();
        pending_key = key;
      }
      pending.push_back(quarn_core::row_address_offset(id));
    }
    ++i;
  }
  flush();
}

bool is_range_based(const Seg& s) {
  return std::holds_alternative<Seg::Range>(s.kind) ||
         std::holds_alternative<Seg::RangeWithHoles>(s.kind) ||
         std::holds_alternative<Seg::RangeWithBitmap>(s.kind);
}

}  // namespace

void mask_row_id_sequence(RowIdSequence& sequence, std::span<const uint32_t> positions) {
  uint64_t start = 0;
  size_t next = 0;
  for (Seg& segment : sequence.segments) {
    uint64_t len = row_id_segment_len(segment);
    uint64_t end = start + len;
    while (next < positions.size() && positions[next] < start) ++next;
    size_t from = next;
    while (next < positions.size() && positions[next] < end) ++next;
    if (next > from && is_range_based(segment)) {
      segment = range_segment_without(segment, positions.subspan(from, next - from), start);
    } else if (next > from) {
      // Arrays hold their values in the stored bytes already.
      std::vector<uint64_t> values = row_id_segment_values(segment);
      std::vector<uint64_t> kept;
      kept.reserve(values.size() - (next - from));
      size_t p = from;
      for (uint64_t i = 0; i < values.size(); ++i) {
        if (p < next && positions[p] - start == i) {
          ++p;
        } else {
          kept.push_back(values[i]);
        }
      }
      if (kept.empty()) {
        segment = Seg{Seg::Range{0, 0}};
      } else if (!is_ascending_kind(segment)) {
        segment = Seg{Seg::Array{encoded_u64_array_from_values(kept)}};
      } else {
        segment = ascending_segment(kept);
      }
    }
    start = end;
  }
  std::erase_if(sequence.segments, [](const Seg& s) { return row_id_segment_len(s) == 0; });
}

void row_id_sequence_extend(RowIdSequence& sequence, RowIdSequence other) {
  auto it = other.segments.begin();
  if (!sequence.segments.empty() && it != other.segments.end()) {
    auto* last = std::get_if<Seg::Range>(&sequence.segments.back().kind);
    auto* first = std::get_if<Seg::Range>(&it->kind);
    if (last && first && last->end == first->start) {
      last->end = first->end;
      ++it;
    }
  }
  for (; it != other.segments.end(); ++it) sequence.segments.push_back(std::move(*it));
}

U64Segment row_id_segment_slice(const U64Segment& segment, uint64_t offset, uint64_t count) {
  if (const auto* r = std::get_if<Seg::Range>(&segment.kind)) {
    return Seg{Seg::Range{r->start + offset, r->start + offset + count}};
  }
  if (const auto* a = std::get_if<Seg::SortedArray>(&segment.kind)) {
    return Seg{Seg::SortedArray{encoded_u64_array_slice(a->array, offset, count)}};
  }
  if (const auto* a = std::get_if<Seg::Array>(&segment.kind)) {
    return Seg{Seg::Array{encoded_u64_array_slice(a->array, offset, count)}};
  }
  // Holes and bitmaps: the ids at those positions, rebuilt in the smallest ascending form
  // from the holes or clear bits between the first and the last.
  if (count == 0) return Seg{Seg::Range{0, 0}};
  const uint64_t first = *row_id_segment_get(segment, offset);
  const uint64_t last = *row_id_segment_get(segment, offset + count - 1);
  return segment_without_gaps(smallest_form(last + 1 - first, count), first, last,
                              absent_values(segment, first, last));
}

Result<std::vector<RowIdSequence>> rechunk_row_id_sequences(std::vector<RowIdSequence> sequences,
                                                            std::span<const uint64_t> lengths) {
  std::vector<const Seg*> stream;
  for (const RowIdSequence& s : sequences) {
    for (const Seg& seg : s.segments) stream.push_back(&seg);
  }
  size_t index = 0;
  uint64_t offset = 0;
  std::vector<RowIdSequence> out;
  out.reserve(lengths.size());
  for (uint64_t length : lengths) {
    RowIdSequence chunk;
    uint64_t need = length;
    while (need > 0) {
      if (index >= stream.size()) {
        return std::unexpected(quarn_core::invalid_input_error(
            "Got too many segments for the provided chunk lengths"));
      }
      const Seg& segment = *stream[index];
      uint64_t rest = row_id_segment_len(segment) - offset;
      if (need < rest) {
        row_id_sequence_extend(chunk, RowIdSequence{{row_id_segment_slice(segment, offset, need)}});
        offset += need;
        need = 0;
      } else {
        // Empty segments are passed over without ending the chunk.
        if (rest > 0) {
          row_id_sequence_extend(chunk,
                                 RowIdSequence{{row_id_segment_slice(segment, offset, rest)}});
        }
        ++index;
        offset = 0;
        need -= rest;
      }
    }
    out.push_back(std::move(chunk));
  }
  while (index < stream.size() && offset == 0 && row_id_segment_len(*stream[index]) == 0) ++index;
  if (index < stream.size()) {
    return std::unexpected(
        quarn_core::invalid_input_error("Got too few segments for the provided chunk lengths"));
  }
  return out;
}

std::vector<uint64_t> row_id_sequence_slice(const RowIdSequence& sequence, uint64_t first,
                                            uint64_t count) {
  std::vector<uint64_t> out;
  out.reserve(count);
  for (const Seg& segment : sequence.segments) {
    if (out.size() == count) break;
    uint64_t len = row_id_segment_len(segment);
    if (first >= len) {
      first -= len;
      continue;
    }
    RowIdSegmentIter it(segment);
    it.skip(first);
    first = 0;
    while (out.size() < count) {
      auto v = it.next();
      if (!v) break;
      out.push_back(*v);
    }
  }
  return out;
}

quarn_core::RowIdTreeMap row_id_tree_map_from_segment(const U64Segment& segment) {
  quarn_core::RowIdTreeMap map;
  std::visit(Overloaded{
                 [&](const Seg::Range& r) { map.insert_range(r.start, r.end); },
                 [&](const Seg::RangeWithHoles& r) {
                   map.insert_range(r.start, r.end);
                   quarn_core::RowIdTreeMap holes;
                   for (size_t i = 0; i < r.holes.size(); ++i) holes.insert(r.holes.get(i));
                   map.subtract_in_place(holes);
                 },
                 [&](const Seg::RangeWithBitmap& r) { insert_bitmap_ids(map, r); },
                 [&](const auto& a) {
                   for (size_t i = 0; i < a.array.size(); ++i) map.insert(a.array.get(i));
                 },
             },
             segment.kind);
  return map;
}

quarn_core::RowIdTreeMap row_id_tree_map_from_sequence(const RowIdSequence& sequence) {
  quarn_core::RowIdTreeMap map;
  for (const Seg& segment : sequence.segments) {
    if (const auto* r = std::get_if<Seg::Range>(&segment.kind)) {
      map.insert_range(r->start, r->end);
    } else {
      map.union_in_place(row_id_tree_map_from_segment(segment));
    }
  }
  return map;
}

}  // namespace quarn_table
