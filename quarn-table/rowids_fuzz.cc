#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "quarn-table/rowids.h"
#include "quarn-table/rowids_edit.h"

// Seed inputs in rowids_fuzz_seeds/: stored ranges up to 2^62 ids with one hole or a
// one-byte bitmap, whose walks, masks and windows must cost their stored bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto sequence = quarn_table::row_id_sequence_from_pb({data, size});
  if (!sequence) return 0;
  for (const auto& segment : sequence->segments) {
    // Walk at most a bounded prefix from each end: ranges may be huge.
    quarn_table::RowIdSegmentIter it(segment);
    for (int i = 0; i < 64 && it.next(); ++i) {
    }
    for (int i = 0; i < 64 && it.next_back(); ++i) {
    }
    (void)quarn_table::row_id_segment_get(segment, 3);
    const uint64_t len = quarn_table::row_id_segment_len(segment);
    if (len > 0) {
      (void)quarn_table::row_id_segment_get(segment, len - 1);
      (void)quarn_table::row_id_segment_slice(segment, len / 3, len - len / 3);
    }
    // A set costs what its range reaches, which a loaded sequence bounds by its fragment's
    // rows; a bitmap's costs only its stored bytes.
    if (len <= (uint64_t{1} << 20) ||
        std::holds_alternative<quarn_table::U64Segment::RangeWithBitmap>(segment.kind)) {
      (void)quarn_table::row_id_tree_map_from_segment(segment);
    }
  }
  // Masks rebuild ranges, holes and bitmaps from their stored bytes.
  quarn_table::RowIdSequence masked = *sequence;
  const uint64_t total = quarn_table::row_id_sequence_len(masked);
  std::vector<uint32_t> positions;
  for (uint64_t p : {uint64_t{0}, uint64_t{1}, total / 2, uint64_t{4000000000u}}) {
    if (p < total && p <= UINT32_MAX && (positions.empty() || p > positions.back()))
      positions.push_back(static_cast<uint32_t>(p));
  }
  quarn_table::mask_row_id_sequence(masked, positions);
  (void)quarn_table::row_id_sequence_to_pb(*sequence);
  return 0;
}
