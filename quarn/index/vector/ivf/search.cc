/*
 * Searches an IVF index for a query's nearest rows and holds the helpers for cosine keys,
 * residuals and partition choice. `ivf_search` normalizes the key for cosine, asks the index for
 * the partitions to probe, and lets several threads claim them from one shared `Probe`. Each
 * thread keeps its own distance bound, fed by the partitions it has finished, and writes each
 * result to that partition's slot. After the helpers are dealt with, the slots are merged into one
 * batch, by a direct merge of plain distance and row id columns or else by concatenating and
 * sorting.
 */
#include "quarn/index/vector/ivf/search.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <limits>
#include <optional>
#include <utility>
#include <vector>

#include "platform/columnar/compute/arithmetic.h"
#include "platform/columnar/compute/selection.h"
#include "platform/columnar/compute/sort.h"
#include "quarn-core/compute_pool.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/nearest.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-linalg/distance_batch.h"
#include "quarn/index/vector/pq_index.h"

namespace quarn {

namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::Result;

// The default for `where` is evaluated at each call, so the converted error carries the place that
// called this helper and not the helper itself.
std::unexpected<QuarnError> arrow_failure(
    const columnar::Error& error,
    quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  return std::unexpected(quarn_core::arrow_error_to_quarn_error(error, where));
}

}  // namespace

// Scales the whole key as one vector, passing its length as the dimension. A null key or a
// non-float element type is an error, while an empty key comes back as it is.
Result<columnar::ArrayRef> ivf_normalized_key(const columnar::ArrayRef& key) {
  if (!key || !quarn_index::is_float_element(key->type())) {
    return std::unexpected(
        QuarnError::arrow(fmt::format("Normalize only supports float array, got: {}",
                                      key ? key->type().to_string() : std::string("null"))));
  }
  return quarn_index::dispatch_float_type(
      key->type().id(),
      [&]<class T>() -> Result<columnar::ArrayRef> {
        const auto values = quarn_index::primitive_values<T>(*key);
        if (values.empty()) return key;
        auto normalized = quarn_linalg::normalize_vectors(values, values.size());
        if (!normalized) {
          return std::unexpected(QuarnError::arrow(quarn_linalg::to_string(normalized.error())));
        }
        return quarn_index::array_from_values<T>(std::move(*normalized));
      },
      [&]() -> Result<columnar::ArrayRef> { return key; });
}

namespace {

// Set while this thread runs partition searches' CPU work itself (`IvfPartitionWorkHere`).
thread_local bool t_partition_work_here = false;

}  // namespace

// Saves the thread's flag and sets it, and the destructor puts the saved value back, so scopes can
// nest: an inner one saves true and restores true, and only the outermost returns the flag to
// false. As the flag is thread-local, an object must be destroyed on the thread that made it.
IvfPartitionWorkHere::IvfPartitionWorkHere() : outer_(std::exchange(t_partition_work_here, true)) {}
IvfPartitionWorkHere::~IvfPartitionWorkHere() {
  t_partition_work_here = outer_;
}

// False on a thread that belongs to no pool, and also when the compute pool can't be obtained:
// that error is swallowed here and not passed on.
bool ivf_on_compute_pool() {
  const std::optional<runtime::PoolHandle> current = runtime::PoolHandle::current();
  if (!current) return false;
  const Result<runtime::PoolHandle> compute = quarn_core::compute_runtime();
  return compute.has_value() && *current == *compute;
}

// The flag covers a caller outside the pools that takes a share in `run_share`; the pool check
// covers compute threads that never set it. The flag is tested first, which spares the pool
// lookup.
bool ivf_runs_partition_work_here() {
  return t_partition_work_here || ivf_on_compute_pool();
}

Result<columnar::ArrayRef> ivf_residual(const columnar::ArrayRef& key,
                                        const columnar::ArrayRef& centroid) {
  const auto* q = columnar::as<columnar::Float32Array>(*key);
  const auto* c = columnar::as<columnar::Float32Array>(*centroid);
  // The direct loop needs two Float32 arrays of equal length without nulls, since it reads raw
  // values and would ignore null bits. Anything else goes to the general subtraction. For example,
  // key {1, 2} and centroid {0.5, 3} give {0.5, -1}.
  if (q != nullptr && c != nullptr && q->length() == c->length() && q->logical_null_count() == 0 &&
      c->logical_null_count() == 0) {
    const std::span<const float> a = q->values();
    const std::span<const float> b = c->values();
    std::vector<float> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] - b[i];
    return columnar::Float32Array::from(std::move(out));
  }
  auto residual = columnar::compute::subtract(*key, *centroid);
  if (!residual) return arrow_failure(residual.error());
  return std::move(*residual);
}

Result<columnar::ArrayRef> ivf_partition_residual(const columnar::ArrayRef& key,
                                                  const quarn_index::IvfModel& ivf,
                                                  std::size_t partition) {
  const columnar::FixedSizeListArray* centroids = ivf.centroids.get();
  const auto* q = key ? columnar::as<columnar::Float32Array>(*key) : nullptr;
  const auto* c =
      centroids != nullptr ? columnar::as<columnar::Float32Array>(*centroids->values()) : nullptr;
  // The partition range and the list size are checked before any pointer is formed, because the
  // loop below reads `list_size` floats from the centroid's start. The null count is that of the
  // whole centroid array, so one null in another partition also sends this one down the slower
  // path.
  if (q != nullptr && c != nullptr && partition < static_cast<std::size_t>(centroids->length()) &&
      q->length() == centroids->list_size() && q->logical_null_count() == 0 &&
      c->logical_null_count() == 0) {
    // Straight from the centroids' values: no slice of them is made per partition.
    const std::span<const float> a = q->values();
    // `value_offset` gives the position of the partition's first float: with lists of 4 values and
    // an unsliced array, partition 2 starts at value 8.
    const float* b =
        c->values().data() + centroids->value_offset(static_cast<std::int64_t>(partition));
    std::vector<float> out(a.size());
    for (std::size_t i = 0; i < a.size(); ++i) out[i] = a[i] - b[i];
    return columnar::Float32Array::from(std::move(out));
  }
  // Slower path for other element types, nulls or mismatched lengths. It is also where a partition
  // without a centroid turns into an error.
  std::optional<columnar::ArrayRef> centroid = quarn_index::ivf_model_centroid(ivf, partition);
  if (!centroid) {
    return quarn_index::index_error(fmt::format("partition centroid {} does not exist", partition));
  }
  return ivf_residual(key, *centroid);
}

Result<std::shared_ptr<const columnar::UInt32Array>> ivf_find_partitions(
    const quarn_index::IvfModel& ivf, const quarn_index::Query& query,
    quarn_linalg::DistanceType distance_type) {
  if (!query.key) return quarn_index::index_error("find_partitions: the query has no key");
  // Cosine is ranked as L2. Between unit vectors the squared L2 distance is 2 - 2cos, so both give
  // the same order. The key is not normalized here; `ivf_search` does that before it asks for
  // partitions.
  const quarn_linalg::DistanceType distance = distance_type == quarn_linalg::DistanceType::Cosine
                                                  ? quarn_linalg::DistanceType::L2
                                                  : distance_type;
  // Clamped before narrowing, as a plain cast would wrap: 5,000,000,000 probes would become
  // 705,032,704 instead of 4,294,967,295.
  const auto nprobes = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(query.nprobes, std::numeric_limits<std::uint32_t>::max()));
  // Without centroids, the partition count is taken from the offsets. Zero probes or zero
  // partitions give an empty list and no error, which `ivf_search` turns into an empty batch.
  const std::size_t partitions =
      ivf.centroids ? static_cast<std::size_t>(ivf.centroids->length()) : ivf.offsets.size();
  if (nprobes == 0 || partitions == 0) {
    return columnar::UInt32Array::from(std::vector<std::uint32_t>{});
  }
  return quarn_index::find_partitions(ivf, *query.key, nprobes, distance);
}

// `shared_` is set only if the query has neither a lower nor an upper distance bound and the index
// also implements `IvfSharedPartitionSearch`. The cast is on a pointer, so an index without that
// interface yields null and is searched the ordinary way.
IvfPartitionSearcher::IvfPartitionSearcher(const quarn_index::VectorIndexOps& index,
                                           const quarn_index::Query& query)
    : index_(index),
      query_(query),
      shared_(!query.lower_bound && !query.upper_bound
                  ? dynamic_cast<const IvfSharedPartitionSearch*>(&index)
                  : nullptr) {}

// A fresh bound sized to the search limit, with a negative limit counted as 0 so that the cast to
// an unsigned size can't give a huge number.
quarn_index::NearestBound IvfPartitionSearcher::new_bound() const {
  return quarn_index::NearestBound(
      static_cast<std::size_t>(std::max<std::int64_t>(search_limit(query_), 0)));
}

// `bound` has an effect only through `shared_`; otherwise the partition is searched on its own,
// whatever earlier partitions gave.
Result<RecordBatchRef> IvfPartitionSearcher::search(std::uint64_t partition,
                                                    const quarn_index::PrefilterPtr& prefilter,
                                                    const quarn_index::NearestBound& bound) const {
  if (shared_ != nullptr) {
    return shared_->search_in_partition_within(partition, query_, prefilter, bound);
  }
  return index_.search_in_partition(partition, query_, prefilter);
}

// Call this after a successful `search` so that the thread's later searches get a tighter bound.
// It does nothing without `shared_`, as no search would read the bound then. A missing or
// non-Float32 `_distance` column leaves the bound as it was, and null distances are skipped.
void IvfPartitionSearcher::take_into(quarn_index::NearestBound& bound,
                                     const columnar::RecordBatch& batch) const {
  if (shared_ == nullptr) return;
  const columnar::ArrayRef column = batch.column_by_name("_distance");
  const auto* distances = column ? columnar::as<columnar::Float32Array>(*column) : nullptr;
  if (distances == nullptr) return;
  for (std::int64_t r = 0; r < distances->length(); ++r) {
    if (!distances->is_null(r)) bound.add(distances->value(r));
  }
}

namespace {

// The partitions of one whole-index search and what their searches gave, shared by the
// caller and the compute tasks that help it. Each partition is claimed once, through
// `next`; only its claimer writes its slot.
struct Probe {
  std::shared_ptr<const quarn_index::VectorIndexOps> self;
  // Used only when `self` is null. It owns nothing, so the caller's index has to outlive every
  // share that reads it.
  const quarn_index::VectorIndexOps* raw = nullptr;
  quarn_index::Query query;
  quarn_index::PrefilterPtr prefilter;
  std::vector<std::uint32_t> ids;
  // Sized before any share starts and not resized while they run, so threads can write different
  // slots without a lock. An empty slot means that its partition was never searched to an end.
  std::vector<std::optional<Result<RecordBatchRef>>> results;
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};

  // Claims and searches partitions, nearest first, until none is left or one failed.
  void run_share() {
    const IvfPartitionWorkHere here;
    const IvfPartitionSearcher searcher(self ? *self : *raw, query);
    // The bound belongs to this share alone and needs no synchronization. It knows just the
    // partitions this thread searched, so it may be looser than a common one.
    quarn_index::NearestBound bound = searcher.new_bound();
    while (!failed.load(std::memory_order_relaxed)) {
      // The counter may run past the end: with 3 partitions and 2 threads, the claims 3 and 4 find
      // nothing and end both shares. Relaxed order is enough, as the counter only hands out
      // distinct indexes and publishes no results.
      const std::size_t i = next.fetch_add(1, std::memory_order_relaxed);
      if (i >= ids.size()) return;
      Result<RecordBatchRef> batch = searcher.search(ids[i], prefilter, bound);
      if (!batch) {
        // Stops further claims in all shares; searches already under way still finish and fill
        // their slots.
        failed.store(true, std::memory_order_relaxed);
      } else {
        searcher.take_into(bound, **batch);
      }
      // Stored for failures too, since `ivf_search` takes the error from the slot. The move comes
      // last because `take_into` still reads the batch.
      results[i] = std::move(batch);
    }
  }
};

// The `limit` nearest rows of partition results of (`_distance` Float32, `_rowid` UInt64)
// without nulls, in the order the engine's sort gives the concatenated batches (ties in
// batch order): nullopt for any other batches, which take the general path.
std::optional<RecordBatchRef> merge_nearest(const columnar::SchemaRef& schema,
                                            const std::vector<RecordBatchRef>& batches,
                                            std::int64_t limit) {
  std::vector<const columnar::Float32Array*> distances;
  std::vector<const columnar::UInt64Array*> ids;
  std::size_t total = 0;
  for (const RecordBatchRef& batch : batches) {
    if (batch->num_columns() != 2 ||
        (batch->schema() != schema && !(*batch->schema() == *schema))) {
      return std::nullopt;
    }
    const auto* d = columnar::as<columnar::Float32Array>(*batch->column(0));
    const auto* r = columnar::as<columnar::UInt64Array>(*batch->column(1));
    if (d == nullptr || r == nullptr || d->logical_null_count() != 0 ||
        r->logical_null_count() != 0 || d->length() != r->length()) {
      return std::nullopt;
    }
    distances.push_back(d);
    ids.push_back(r);
    total += static_cast<std::size_t>(d->length());
  }
  // Row positions must fit in 32 bits, as they are read back from the low half of the `keyed`
  // entries below.
  if (schema->num_fields() != 2 || schema->field(0)->name() != "_distance" ||
      total > std::numeric_limits<std::uint32_t>::max()) {
    return std::nullopt;
  }
  // Row `at` of the batches taken one after the other is row at − starts[b] of batch b.
  std::vector<std::size_t> starts(batches.size() + 1, 0);
  for (std::size_t b = 0; b < batches.size(); ++b) {
    starts[b + 1] = starts[b] + static_cast<std::size_t>(distances[b]->length());
  }
  // The keys of every row in one run: few rows (each partition gave at most `limit`).
  std::vector<std::uint32_t> keys;
  keys.reserve(total);
  for (const columnar::Float32Array* d : distances) {
    // Keys are appended in batch order, so a key's index is the row's position across all batches,
    // the same numbering that `starts` uses.
    for (const float value : d->values())
      keys.push_back(quarn_index::ascending_distance_key(value));
  }
  std::vector<std::uint64_t> keyed;
  quarn_index::keep_smallest_of(
      total, static_cast<std::size_t>(std::max<std::int64_t>(limit, 0)),
      [&keys](std::size_t at) { return keys[at]; }, keyed);
  std::vector<float> nearest(keyed.size());
  std::vector<std::uint64_t> nearest_ids(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    const std::size_t at = static_cast<std::size_t>(keyed[i] & 0xFFFFFFFFu);
    // Finds the last batch starting at or before `at`, which also steps over empty batches. With
    // lengths 3, 0 and 2, `starts` is {0, 3, 3, 5}; position 3 gives batch 2, row 0.
    const std::size_t in = static_cast<std::size_t>(
        std::upper_bound(starts.begin(), starts.end(), at) - starts.begin() - 1);
    const auto row = static_cast<std::int64_t>(at - starts[in]);
    nearest[i] = distances[in]->value(row);
    nearest_ids[i] = ids[in]->value(row);
  }
  const auto rows = static_cast<std::int64_t>(keyed.size());
  return columnar::RecordBatch::make_unchecked(
      schema,
      {columnar::Float32Array::from(std::move(nearest)),
       columnar::UInt64Array::from(std::move(nearest_ids))},
      rows);
}

}  // namespace

Result<RecordBatchRef> ivf_search(const quarn_index::VectorIndexOps& index,
                                  const quarn_index::Query& query,
                                  const quarn_index::PrefilterPtr& prefilter) {
  auto probe = std::make_shared<Probe>();
  probe->query = query;
  if (index.metric_type() == quarn_linalg::DistanceType::Cosine) {
    // Replaces the key in the probe's own copy; the caller's query stays untouched.
    QUARN_ASSIGN_OR_RETURN(probe->query.key, ivf_normalized_key(probe->query.key));
  }
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<const columnar::UInt32Array> partitions,
                         index.find_partitions(probe->query));
  QUARN_ASSIGN_OR_RETURN(std::size_t threads, quarn_core::compute_thread_count());
  // Everything that can return early comes before the first spawn, so no helper is left running
  // behind an error.
  QUARN_ASSIGN_OR_RETURN(runtime::PoolHandle compute, quarn_core::compute_runtime());
  probe->ids.assign(partitions->values().begin(), partitions->values().end());
  probe->results.resize(probe->ids.size());
  probe->prefilter = prefilter;
  // Helpers still queued when the search ends are cancelled; the running ones hold the
  // index (when it is shared), the query and the prefilter themselves.
  probe->self = std::dynamic_pointer_cast<const quarn_index::VectorIndexOps>(index.as_index());
  probe->raw = &index;
  const std::int64_t limit = search_limit(probe->query);

  // The partition searches are shared out: each thread claims the next partition, nearest
  // first, so that at most `compute_thread_count` run at once and a search costs one
  // hand-over per helping thread instead of one per partition. A caller that serves no
  // other pool takes a share itself (a thread of the I/O pool leaves the CPU work to the
  // compute pool).
  const std::optional<runtime::PoolHandle> current = runtime::PoolHandle::current();
  const bool caller_helps = !current || *current == compute;
  // No more shares than partitions: 8 threads and 3 partitions make 3 shares, which is the caller
  // and 2 helpers, or 3 helpers if the caller stays out.
  const std::size_t shares = std::min(std::max<std::size_t>(threads, 1), probe->ids.size());
  std::vector<runtime::Future<bool>> helpers;
  for (std::size_t s = caller_helps ? 1 : 0; s < shares; ++s) {
    helpers.push_back(compute.spawn_blocking([probe] {
      probe->run_share();
      return true;
    }));
  }
  // Every partition is claimed once the caller's share, or else the first helper's, has
  // ended; a helper that has not started by then would find nothing left: it need not run.
  if (caller_helps) probe->run_share();
  for (std::size_t h = 0; h < helpers.size(); ++h) {
    // When the caller took no share, the first helper must not be cancelled: if none of them had
    // started, no partition would be searched.
    if (caller_helps || h > 0) helpers[h].cancel();
    (void)helpers[h].get();
  }
  std::vector<RecordBatchRef> batches;
  batches.reserve(probe->results.size());
  for (std::optional<Result<RecordBatchRef>>& result : probe->results) {
    // After a failure the unclaimed partitions have empty slots, which are passed over to reach
    // the error. If several failed, the one nearest the front of the probe order is returned, not
    // the first in time.
    if (!result) continue;
    if (!result->has_value()) return std::unexpected(std::move(result->error()));
    batches.push_back(std::move(**result));
  }
  // With no error found, a missing slot would mean a result that silently lacks rows, so it is
  // reported instead.
  if (batches.size() != probe->ids.size()) {
    return std::unexpected(QuarnError::internal("a partition search of the probe was lost"));
  }
  if (batches.empty()) return columnar::RecordBatch::make_empty(pq_search_result_schema());

  const columnar::SchemaRef schema = batches.front()->schema();
  // The direct merge declines batches with other columns, types or nulls; these are concatenated,
  // sorted by `_distance` up to `limit`, and their rows gathered in that order.
  if (auto merged = merge_nearest(schema, batches, limit)) return std::move(*merged);
  auto all = columnar::compute::concat_batches(schema, batches);
  if (!all) return arrow_failure(all.error());
  const columnar::ArrayRef distances = (*all)->column_by_name("_distance");
  if (!distances) {
    return std::unexpected(quarn_core::io_error_from_message(
        "_distance column does not exist in batch: " + schema->debug()));
  }
  auto order = columnar::compute::sort_to_indices(*distances, {}, limit);
  if (!order) return arrow_failure(order.error());
  auto taken = columnar::compute::take_record_batch(**all, **order);
  if (!taken) return arrow_failure(taken.error());
  return std::move(*taken);
}

}  // namespace quarn
