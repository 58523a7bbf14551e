#include <cstddef>
#include <cstdint>

#include "quarn-table/rowids.h"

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
  }
  (void)quarn_table::row_id_sequence_to_pb(*sequence);
  return 0;
}
