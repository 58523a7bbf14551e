/*
 * Searches an IVF index whose partitions stay in the index file until something needs them. The
 * per-partition searches, the partition reader and the fragment scan all reach a partition through
 * `load_ivf_partition`, which goes from session cache to range check to partition lock to cache
 * again, and only then to the file. A search then replaces the query key by its residual if the
 * sub-index works on residuals, and lets the loaded partition do the rest. The session owns the
 * cache and is held weakly, so each load has to lock it first. Operations this kind of index does
 * not offer return an error.
 */
#include "quarn/index/vector/legacy_ivf.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/columnar/compute/selection.h"
#include "platform/columnar/compute/sort.h"
#include "platform/runtime/buffered.h"
#include "quarn-core/compute_pool.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-io/io_pool.h"
#include "quarn-linalg/distance_batch.h"
#include "quarn/index/vector/hnsw/legacy_hnsw.h"
#include "quarn/index/vector/index_cache.h"
#include "quarn/index/vector/ivf/search.h"
#include "quarn/index/vector/pq_index.h"

namespace quarn {

namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_index::index_error;
using quarn_linalg::DistanceType;

// Centroids decide the count when the model has them; a model without centroids still has one
// offset per partition.
std::size_t partition_count(const quarn_index::IvfModel& ivf) {
  return ivf.centroids ? static_cast<std::size_t>(ivf.centroids->length()) : ivf.offsets.size();
}

}  // namespace

PartitionLoadLock::PartitionLoadLock(std::size_t partitions) {
  locks_.reserve(partitions);
  // One permit per semaphore makes it a mutex: a second acquirer waits until the first permit is
  // destroyed.
  for (std::size_t p = 0; p < partitions; ++p) locks_.emplace_back(1);
}

// Indexes `locks_` without a bounds check, which is why `load_ivf_partition` tests the range
// first. The caller must keep the returned permit in a named variable, since dropping it releases
// the lock at once.
Result<runtime::SemaphorePermit> PartitionLoadLock::lock(std::size_t partition) const {
  auto permit = locks_[partition].acquire();
  if (!permit) return std::unexpected(QuarnError::internal("a partition load lock was closed"));
  return std::move(*permit);
}

// `partition_locks_` is sized from the member `ivf_`, not from the parameter, which has been moved
// from by then. This relies on `ivf_` being declared before `partition_locks_` in the class,
// because members are initialised in declaration order.
LegacyIVFIndex::LegacyIVFIndex(std::string uuid, quarn_index::IvfModel ivf,
                               quarn_io::ReaderPtr reader, quarn_index::VectorIndexPtr sub_index,
                               DistanceType metric_type, std::weak_ptr<Session> session)
    : uuid_(std::move(uuid)),
      ivf_(std::move(ivf)),
      reader_(std::move(reader)),
      sub_index_(std::move(sub_index)),
      partition_locks_(partition_count(ivf_)),
      metric_type_(metric_type),
      session_(std::move(session)) {}

// The one check made here is on the sub-index, which must be non-null. It serves as a template
// whose `load_partition` produces the real partitions, so one that cannot load would fail on every
// probe. An IVF index reports itself as not loadable, hence IVF inside IVF is refused.
Result<std::shared_ptr<const LegacyIVFIndex>> legacy_ivf_new(
    const SessionPtr& session, std::string uuid, quarn_index::IvfModel ivf,
    quarn_io::ReaderPtr reader, quarn_index::VectorIndexPtr sub_index, DistanceType metric_type) {
  if (!sub_index->is_loadable()) {
    return index_error("IVF sub index must be loadable, got: " + sub_index->text());
  }
  return std::make_shared<const LegacyIVFIndex>(std::move(uuid), std::move(ivf), std::move(reader),
                                                std::move(sub_index), metric_type, session);
}

Result<quarn_index::VectorIndexPtr> legacy_ivf_load_partition(const LegacyIVFIndex& index,
                                                              std::uint64_t partition,
                                                              bool write_cache) {
  return index.load_ivf_partition(partition, write_cache);
}

Result<quarn_index::VectorIndexPtr> LegacyIVFIndex::load_ivf_partition(std::uint64_t partition,
                                                                       bool write_cache) const {
  const std::string key = IndexCache::partition_key(uuid_, partition);
  // The strong reference lives to the end of the function, so the cache cannot vanish between the
  // lookup and the insertion, even if the dataset is dropped during the read.
  const SessionPtr session = session_.lock();
  if (!session) {
    return std::unexpected(
        QuarnError::internal("attempt to use index after dataset was destroyed"));
  }
  // A hit costs neither the lock nor the range check, so searches of cached partitions never wait
  // for each other here.
  if (auto hit = cached_vector_partition(*session, key)) return hit;
  const std::size_t count = num_partitions();
  // Checked before any lock: there is no lock for such a partition.
  if (partition >= count || partition >= ivf_.offsets.size() || partition >= ivf_.lengths.size()) {
    return index_error(
        fmt::format("partition id {} is out of range of {} partitions", partition, count));
  }
  // Held until return, so the insertion below happens before the next waiter looks in the cache.
  // With `write_cache` false nothing is inserted, and a waiter that still misses reads the
  // partition again.
  QUARN_ASSIGN_OR_RETURN(runtime::SemaphorePermit lock,
                         partition_locks_.lock(static_cast<std::size_t>(partition)));
  // Another search may have loaded it while this one waited.
  if (auto hit = cached_vector_partition(*session, key)) return hit;
  const quarn_index::RowRange range =
      quarn_index::ivf_partition_range(ivf_, static_cast<std::size_t>(partition));
  // The template is given the partition's offset and its length as end minus start: a range from
  // 100 to 250 asks for 150 rows.
  QUARN_ASSIGN_OR_RETURN(quarn_index::BoxedVectorIndex loaded,
                         sub_index_->load_partition(reader_, ivf_.offsets[partition],
                                                    range.end - range.start, partition));
  quarn_index::VectorIndexPtr shared(std::move(loaded));
  if (write_cache) cache_vector_partition(*session, key, shared);
  return shared;
}

// `first_visit` is true once per object and context, so a reader or sub-index shared with another
// index measured in the same context is counted a single time.
uint64_t LegacyIVFIndex::deep_size_of_children(quarn_index::DeepSizeContext& context) const {
  uint64_t total = uuid_.capacity();
  if (context.first_visit(reader_.get())) {
    total += reader_->memory_size() + reader_->children_memory_size();
  }
  if (context.first_visit(sub_index_.get())) total += sub_index_->deep_size_of_children(context);
  return total;
}

Result<nlohmann::json> LegacyIVFIndex::statistics() const {
  const auto [sub_kind, quantizer] = sub_index_type();
  quarn_index::IvfStatisticsInput input;
  input.uuid = uuid_;
  input.sub_index = sub_kind;
  input.quantizer = quantizer;
  input.distance_type = metric_type_;
  // Borrowed, not copied: `ivf_` outlives the call that reads it.
  input.ivf = &ivf_;
  QUARN_ASSIGN_OR_RETURN(nlohmann::json out, quarn_index::ivf_index_statistics(input));
  QUARN_ASSIGN_OR_RETURN(nlohmann::json sub_statistics, sub_index_->statistics());
  out["uri"] = reader_->path().as_str();
  // Assignment replaces whatever the IVF statistics put under this key with the sub-index's full
  // statistics object.
  out["sub_index"] = std::move(sub_statistics);
  return out;
}

// Decided by the concrete type of the template, so no partition has to be loaded. A graph with any
// other quantization leaves the switch and ends as `Vector`.
quarn_index::EngineIndexType LegacyIVFIndex::index_type() const {
  if (sub_index_->as_any().is<PQIndex>()) return quarn_index::EngineIndexType::IvfPq;
  if (const auto* graph = sub_index_->as_any().as<LegacyHNSWIndex>()) {
    switch (graph->sub_index_type().second) {
      case quarn_index::QuantizationType::Scalar:
        return quarn_index::EngineIndexType::IvfHnswSq;
      case quarn_index::QuantizationType::Product:
        return quarn_index::EngineIndexType::IvfHnswPq;
      default:
        break;
    }
  }
  return quarn_index::EngineIndexType::Vector;
}

// Visits the partitions one after another and unions their bitmaps. The first load or partition
// that fails ends the scan with its error, so a partial set is never returned.
Result<quarn_core::Bitmap32> LegacyIVFIndex::calculate_included_frags() const {
  quarn_core::Bitmap32 fragments;
  for (std::size_t p = 0; p < num_partitions(); ++p) {
    QUARN_ASSIGN_OR_RETURN(quarn_index::VectorIndexPtr partition, load_ivf_partition(p, false));
    QUARN_ASSIGN_OR_RETURN(quarn_core::Bitmap32 part, partition->calculate_included_frags());
    fragments |= part;
  }
  return fragments;
}

std::string LegacyIVFIndex::text() const {
  return fmt::format("Ivf({}) -> {}", quarn_linalg::to_string(metric_type_), sub_index_->text());
}

Result<std::shared_ptr<const columnar::UInt32Array>> LegacyIVFIndex::find_partitions(
    const quarn_index::Query& query) const {
  return ivf_find_partitions(ivf_, query, metric_type_);
}

namespace {

// The partition's own search, with the query's residual when the sub-index asks for it; a
// PQ partition given `bound` leaves out the rows it does not admit. `ivf` is the index's
// model.
Result<RecordBatchRef> search_loaded_partition(const LegacyIVFIndex& index,
                                               const quarn_index::IvfModel& ivf,
                                               std::uint64_t partition,
                                               const quarn_index::Query& query,
                                               const quarn_index::PrefilterPtr& prefilter,
                                               const quarn_index::NearestBound* bound) {
  QUARN_ASSIGN_OR_RETURN(quarn_index::VectorIndexPtr loaded,
                         index.load_ivf_partition(partition, true));
  // The query is copied only where its key is replaced by the residual.
  std::optional<quarn_index::Query> residual;
  // The sub-index was trained on differences from the centroid, so the key must be shifted
  // likewise: key (5, 1) with centroid (4, 3) becomes (1, -2).
  if (index.sub_index()->use_residual()) {
    // Loading can succeed for a model without centroids, as partitions are then counted from the
    // offsets, but there would be nothing to subtract.
    if (!ivf.centroids || partition >= static_cast<std::uint64_t>(ivf.centroids->length())) {
      return index_error(fmt::format("partition {} has no centroid", partition));
    }
    if (!query.key) return index_error("search_in_partition: the query has no key");
    QUARN_ASSIGN_OR_RETURN(
        columnar::ArrayRef key,
        ivf_partition_residual(query.key, ivf, static_cast<std::size_t>(partition)));
    residual.emplace(query);
    residual->key = std::move(key);
  }
  // Refers either to the local copy or to the caller's query, so `residual` has to stay alive
  // until the search returns.
  const quarn_index::Query& own = residual ? *residual : query;
  // Other kinds of partition ignore the bound and may return rows beyond it, so a caller cannot
  // take the bound as a filter already applied.
  if (const auto* pq = loaded->as_any().as<PQIndex>(); pq != nullptr && bound != nullptr) {
    return pq->search_within(own, prefilter, bound);
  }
  return loaded->search(own, prefilter);
}

}  // namespace

Result<RecordBatchRef> LegacyIVFIndex::search_in_partition(
    std::uint64_t partition, const quarn_index::Query& query,
    const quarn_index::PrefilterPtr& prefilter) const {
  // A null bound selects the plain search, even for a PQ partition.
  return search_loaded_partition(*this, ivf_, partition, query, prefilter, nullptr);
}

Result<RecordBatchRef> LegacyIVFIndex::search_in_partition_within(
    std::uint64_t partition, const quarn_index::Query& query,
    const quarn_index::PrefilterPtr& prefilter, const quarn_index::NearestBound& bound) const {
  return search_loaded_partition(*this, ivf_, partition, query, prefilter, &bound);
}

Result<RecordBatchRef> LegacyIVFIndex::search(const quarn_index::Query& query,
                                              const quarn_index::PrefilterPtr& prefilter) const {
  return ivf_search(*this, query, prefilter);
}

// Agrees with `is_loadable()` returning false: this index is never the template of another.
Result<quarn_index::BoxedVectorIndex> LegacyIVFIndex::load(quarn_io::ReaderPtr, std::uint64_t,
                                                           std::uint64_t) const {
  return index_error("Flat index does not support load");
}

Result<quarn_index::BatchStream> LegacyIVFIndex::partition_reader(std::uint64_t partition,
                                                                  bool with_vector) const {
  // Passing false only prevents insertion; a partition that a search has already cached is still
  // reused.
  QUARN_ASSIGN_OR_RETURN(quarn_index::VectorIndexPtr loaded, load_ivf_partition(partition, false));
  return loaded->to_batch_stream(with_vector);
}

Result<quarn_index::BatchStream> LegacyIVFIndex::to_batch_stream(bool) const {
  return std::unexpected(quarn_index::sub_index_only_error());
}

Result<std::vector<std::uint64_t>> LegacyIVFIndex::row_ids() const {
  return std::unexpected(quarn_index::hnsw_only_error());
}

Result<void> LegacyIVFIndex::remap(const quarn_index::RowIdMapping&) {
  return index_error("Remapping IVF in this way not supported");
}

Result<void> LegacyIVFIndex::remap_to(const quarn_index::VectorIndexPtr&,
                                      const quarn_io::ObjectStore&,
                                      const quarn_index::RowIdMapping&, const std::string&,
                                      const objstore::Path&) const {
  return std::unexpected(not_offered("not implemented: only for v3 index"));
}

// Empty for any sub-index other than a `PQIndex`, including a graph over product codes, for which
// `index_type` still reports `IvfHnswPq`.
std::optional<quarn_index::ProductQuantizer> LegacyIVFIndex::legacy_product_quantizer() const {
  if (const auto* pq = dynamic_cast<const PQIndex*>(sub_index_.get())) return pq->pq();
  return std::nullopt;
}

}  // namespace quarn
