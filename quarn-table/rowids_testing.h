#pragma once

// Helpers for the row-id tests.

#include <utility>
#include <vector>

#include "quarn-table/rowids.h"

namespace quarn_table::testing {

// A sequence of `Range` segments [a, b).
inline RowIdSequence ranges(std::vector<std::pair<uint64_t, uint64_t>> rs) {
  RowIdSequence s;
  for (auto [a, b] : rs) s.segments.push_back(U64Segment{U64Segment::Range{a, b}});
  return s;
}

}  // namespace quarn_table::testing
