#pragma once

// The last step of building an IVF index of the current layout: the builder's part files
// (`storage_part<p>`, `index_part<p>`) joined in partition order into the index folder's
// `index.idx` (sub-index rows, the model with centroids, "quarn:index", "quarn:ivf" and the
// per-partition sub-index metadata under "quarn:flat" or "quarn:hnsw") and `auxiliary.idx`
// (stored rows, its own model, "distance_type", "quarn:ivf", "storage_metadata"). Both are
// data files of format 2.0 whatever the table's own format. Each part file is read whole and
// released before the next is opened; the part files are left as they are.
//
// Log target: "quarn::index::vector::builder".

#include "quarn/index/vector/builder.h"

namespace quarn {

// `InvalidInput` "IVF not set before merge partitions", "quantizer not set before merge
// partitions", "no partition to merge", checked in this order before anything is created;
// the builder's partition size list is taken out once the first two pass. A model without
// centroids, or a part file with a recorded row count that yields no batch, is `Index`. When
// every stored row count is 0 `auxiliary.idx` is still written, with the quantizer's storage
// columns and no rows. Read, write and finish errors are returned unchanged; on any error
// neither file is finished.
Result<void> ivf_index_merge_partitions(IvfIndexBuilder& builder);

}  // namespace quarn
