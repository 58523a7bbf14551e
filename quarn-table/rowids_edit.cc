#include "quarn-table/rowids_edit.h"

#include <algorithm>

namespace quarn_table {

namespace {

using Seg = U64Segment;

bool is_ascending_kind(const Seg& s) {
  return !std::holds_alternative<Seg::Array>(s.kind);
}

// An ascending segment holding exactly `kept`.
Seg ascending_segment(const std::vector<uint64_t>& kept) {
  if (kept.empty()) return Seg{Seg::Range{0, 0}};
  uint64_t first = kept.front();
  uint64_t last = kept.back();
  uint64_t count = kept.size();
  uint64_t span = last + 1 - first;
  if (span == count) return Seg{Seg::Range{first, last + 1}};
  uint64_t holes_size = (span - count) * 4 + 24;
  uint64_t bitmap_size = (span + 7) / 8 + 24;
  uint64_t sorted_size = count * 2 + 24;
  if (holes_size <= bitmap_size && holes_size <= sorted_size) {
    std::vector<uint64_t> holes;
    size_t k = 0;
    for (uint64_t v = first; v <= last; ++v) {
      if (k < kept.size() && kept[k] == v) {
        ++k;
      } else {
        holes.push_back(v);
      }
    }
    return Seg{Seg::RangeWithHoles{first, last + 1, encoded_u64_array_from_values(holes)}};
  }
  if (bitmap_size <= sorted_size) {
    std::vector<uint8_t> bitmap((span + 7) / 8, 0);
    for (uint64_t v : kept)
      bitmap[(v - first) / 8] |= static_cast<uint8_t>(1u << ((v - first) % 8));
    return Seg{Seg::RangeWithBitmap{first, last + 1, std::move(bitmap)}};
  }
  return Seg{Seg::SortedArray{encoded_u64_array_from_values(kept)}};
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
    if (next > from) {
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
  // Holes and bitmaps: the ids at those positions, rebuilt in the smallest ascending form.
  RowIdSegmentIter it(segment);
  it.skip(offset);
  std::vector<uint64_t> ids;
  ids.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    auto v = it.next();
    if (!v) break;
    ids.push_back(*v);
  }
  return ascending_segment(ids);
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

quarn_core::RowIdTreeMap row_id_tree_map_from_sequence(const RowIdSequence& sequence) {
  quarn_core::RowIdTreeMap map;
  for (const Seg& segment : sequence.segments) {
    if (const auto* r = std::get_if<Seg::Range>(&segment.kind)) {
      if (r->start < r->end) map.insert_range(r->start, r->end);
    } else {
      for (uint64_t v : row_id_segment_values(segment)) map.insert(v);
    }
  }
  return map;
}

}  // namespace quarn_table
