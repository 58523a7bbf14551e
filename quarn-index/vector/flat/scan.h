#pragma once

// The flat sub-index's scan as one share of a whole-index search runs it: given the rows
// the share took from its earlier partitions.

#include "quarn-index/vector/flat/index.h"
#include "quarn-index/vector/nearest.h"

namespace quarn_index {

// `flat_sub_index_scan`; with `bound`, an unbounded search without a prefilter leaves out
// the rows that `bound` does not admit in the scan's total order (they can no longer be
// among the whole search's nearest).
quarn_core::Result<columnar::RecordBatchRef> flat_sub_index_scan(const PartitionQuery& query,
                                                                 const Prefilter& prefilter,
                                                                 const PartitionStorage& storage,
                                                                 const NearestBound* bound);

}  // namespace quarn_index
