#pragma once

// `RowIdIndex`: stable row id → row address (fragment id << 32 | physical offset) for one
// table version, one entry per segment. Immutable once built; safe to share between
// threads.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "quarn-table/rowids.h"

namespace quarn_table {

struct RowIdIndexEntry {
  uint64_t low = 0;
  uint64_t high = 0;  // inclusive
  U64Segment row_ids;
  uint64_t first_address = 0;  // address of the segment's first row
};

class RowIdIndex {
 public:
  // `NotSupported` "Overlapping ranges are not yet supported" when two segments' id ranges
  // share an id.
  static Result<RowIdIndex> build(const std::vector<std::pair<uint32_t, RowIdSequence>>& fragments);
  std::optional<uint64_t> get(uint64_t row_id) const;

 private:
  std::map<uint64_t, RowIdIndexEntry> entries_;  // by low
};

inline Result<RowIdIndex> row_id_index_build(
    const std::vector<std::pair<uint32_t, RowIdSequence>>& fragments) {
  return RowIdIndex::build(fragments);
}
inline std::optional<uint64_t> row_id_index_get(const RowIdIndex& index, uint64_t row_id) {
  return index.get(row_id);
}

}  // namespace quarn_table
