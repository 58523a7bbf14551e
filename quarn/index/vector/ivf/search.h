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
#include "quarn-index/vector/nearest.h"
#include "quarn-index/vector/vector_index.h"

namespace quarn {

// The key divided by its L2 norm, same element type; `Arrow` "Normalize only supports
// float array, got: <type>" for other element types.
quarn_core::Result<columnar::ArrayRef> ivf_normalized_key(const columnar::ArrayRef& key);

// The whole-index search of an IVF index of any layout: a copy of the query (normalised for
// a cosine index), its `find_partitions`, then `search_in_partition` of each, nearest
// first, with at most `compute_thread_count` in flight: the caller and up to that many
// compute-pool tasks less one claim the partitions one by one (a caller on a thread of
// another pool than the compute pool claims none, and the tasks are that many). The
// batches are taken in partition order and the k × refine_factor smallest `_distance` rows
// kept, nearest first. The first error ends the search: no partition is claimed after it,
// and it is returned once the claimed searches are over; no partitions give an empty
// (`_distance`, `_rowid`) batch.
quarn_core::Result<columnar::RecordBatchRef> ivf_search(const quarn_index::VectorIndexOps& index,
                                                        const quarn_index::Query& query,
                                                        const quarn_index::PrefilterPtr& prefilter);

// The partition search of an IVF index that a share of its whole-index search runs,
// given the rows the share took from its earlier partitions (`NearestBound`): a partition
// searched without bounds on the distance may leave out the rows the bound does not admit,
// which can no longer be among the search's nearest. Its result is then that of
// `search_in_partition` less some rows that the merge would not keep.
class IvfSharedPartitionSearch {
 public:
  virtual ~IvfSharedPartitionSearch() = default;
  virtual quarn_core::Result<columnar::RecordBatchRef> search_in_partition_within(
      std::uint64_t partition, const quarn_index::Query& query,
      const quarn_index::PrefilterPtr& prefilter, const quarn_index::NearestBound& bound) const = 0;
};

// The partition searches of one query over one IVF index, as a share of a whole-index
// search and the scanner's sub-index node run them, one after the other: each partition is
// given the rows that the same search took from its earlier partitions (`bound`), and an
// index that shares its partition searches (`IvfSharedPartitionSearch`) leaves out the rows
// that can no longer be among the search's `search_limit` nearest, for a query without
// bounds on the distance; any other index searches the whole partition. `query` is used
// as given (a cosine index's key already normalised). Holds `index` and `query` by
// reference: both must outlive it. Immutable; `search` may run on several threads at once,
// each with its own bound.
class IvfPartitionSearcher {
 public:
  IvfPartitionSearcher(const quarn_index::VectorIndexOps& index, const quarn_index::Query& query);

  // An empty bound of the search's limit.
  quarn_index::NearestBound new_bound() const;
  // `search_in_partition` of the partition, less rows that `bound` does not admit.
  quarn_core::Result<columnar::RecordBatchRef> search(std::uint64_t partition,
                                                      const quarn_index::PrefilterPtr& prefilter,
                                                      const quarn_index::NearestBound& bound) const;
  // The distances of a batch this searcher returned into `bound`, when its searches use
  // one (a row without a distance sorts first in the merge and so only comes before the
  // rows the bound leaves out).
  void take_into(quarn_index::NearestBound& bound, const columnar::RecordBatch& batch) const;

 private:
  const quarn_index::VectorIndexOps& index_;
  const quarn_index::Query& query_;
  const IvfSharedPartitionSearch* shared_;
};

// True on a thread of the compute pool.
bool ivf_on_compute_pool();

// While it lives, partition searches on this thread run their CPU work here: for a caller
// that runs partition searches one after the other itself, as a whole-index search's share
// does.
class IvfPartitionWorkHere {
 public:
  IvfPartitionWorkHere();
  ~IvfPartitionWorkHere();
  IvfPartitionWorkHere(const IvfPartitionWorkHere&) = delete;
  IvfPartitionWorkHere& operator=(const IvfPartitionWorkHere&) = delete;

 private:
  bool outer_;
};

// True where a partition search runs its CPU work itself: on a thread of the compute pool,
// and on a thread that takes its share of a whole-index search (`ivf_search`).
bool ivf_runs_partition_work_here();

// The CPU work of a partition search, awaited: `job` (returning `Result<T>`) runs inline
// where `ivf_runs_partition_work_here`, which saves a hand-over and a thread wake-up per
// partition; otherwise it is spawned on the compute pool's blocking side.
template <class F>
auto ivf_run_partition_task(F job) -> std::invoke_result_t<F&> {
  if (ivf_runs_partition_work_here()) return job();
  return quarn_core::spawn_compute_task(std::move(job)).get();
}

// key − centroid, element by element: the query a residual-coded partition is searched
// with. Single-precision vectors without nulls are subtracted here, the others through the
// engine's arithmetic, with the same values; its errors pass unchanged.
quarn_core::Result<columnar::ArrayRef> ivf_residual(const columnar::ArrayRef& key,
                                                    const columnar::ArrayRef& centroid);

// `ivf_residual` of the key and the centroid of `partition`: "partition centroid N does not
// exist" for a partition the model has no centroid for.
quarn_core::Result<columnar::ArrayRef> ivf_partition_residual(const columnar::ArrayRef& key,
                                                              const quarn_index::IvfModel& ivf,
                                                              std::size_t partition);

// The `nprobes` partitions nearest to the key, by L2 for a cosine index and else by the
// index's distance; none for `nprobes` 0 or a model without partitions.
quarn_core::Result<std::shared_ptr<const columnar::UInt32Array>> ivf_find_partitions(
    const quarn_index::IvfModel& ivf, const quarn_index::Query& query,
    quarn_linalg::DistanceType distance_type);

}  // namespace quarn
