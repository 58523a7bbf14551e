#pragma once

// What the IVF indices of every layout share in a whole-index search: the normalised query
// of a cosine index, the choice of partitions, and the probe of the chosen partitions with
// at most `compute_thread_count` partition searches in flight, merged into the best rows.

#include <cstdint>
#include <memory>

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "quarn-core/compute_pool.h"
#include "quarn-core/error.h"
#include "quarn-index/vector/vector_index.h"

namespace quarn {

// The key divided by its L2 norm, same element type; `Arrow` "Normalize only supports
// float array, got: <type>" for other element types.
quarn_core::Result<columnar::ArrayRef> ivf_normalized_key(const columnar::ArrayRef& key);

// The whole-index search of an IVF index of any layout: a copy of the query (normalised for
// a cosine index), its `find_partitions`, then `search_in_partition` of each, nearest
// first, with at most `compute_thread_count` in flight; their batches are collected in
// completion order and the k × refine_factor smallest `_distance` rows kept, nearest first.
// The first error ends the search (searches still running finish on their own, holding the
// index); no partitions give an empty (`_distance`, `_rowid`) batch.
quarn_core::Result<columnar::RecordBatchRef> ivf_search(const quarn_index::VectorIndexOps& index,
                                                        const quarn_index::Query& query,
                                                        const quarn_index::PrefilterPtr& prefilter);

// True on a thread of the compute pool. The whole-index search runs its partition searches
// there, so a partition search that finds itself on one already is its blocking task.
bool ivf_on_compute_pool();

// The compute-pool blocking task of a partition search, awaited: `job` (returning
// `Result<T>`) runs inline when the caller already is such a task, which saves a second
// hand-over and a thread wake-up per partition; otherwise it is spawned on the pool.
template <class F>
auto ivf_run_partition_task(F job) -> std::invoke_result_t<F&> {
  if (ivf_on_compute_pool()) return job();
  return quarn_core::spawn_compute_task(std::move(job)).get();
}

// The `nprobes` partitions nearest to the key, by L2 for a cosine index and else by the
// index's distance; none for `nprobes` 0 or a model without partitions.
quarn_core::Result<std::shared_ptr<const columnar::UInt32Array>> ivf_find_partitions(
    const quarn_index::IvfModel& ivf, const quarn_index::Query& query,
    quarn_linalg::DistanceType distance_type);

}  // namespace quarn
