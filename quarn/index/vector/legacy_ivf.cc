#include "quarn/index/vector/legacy_ivf.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/columnar/compute/arithmetic.h"
#include "platform/columnar/compute/selection.h"
#include "platform/columnar/compute/sort.h"
#include "platform/runtime/buffered.h"
#include "quarn-core/compute_pool.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-io/io_pool.h"
#include "quarn-linalg/distance_batch.h"
#include "quarn/index/vector/index_cache.h"
#include "quarn/index/vector/pq_index.h"

namespace quarn {

namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_index::index_error;
using quarn_linalg::DistanceType;

std::unexpected<QuarnError> arrow_failure(
    const columnar::Error& error,
    quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  return std::unexpected(quarn_core::arrow_error_to_quarn_error(error, where));
}

Result<columnar::ArrayRef> normalized_key(const columnar::ArrayRef& key) {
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

std::size_t partition_count(const quarn_index::IvfModel& ivf) {
  return ivf.centroids ? static_cast<std::size_t>(ivf.centroids->length()) : ivf.offsets.size();
}

}  // namespace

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
  const SessionPtr session = session_.lock();
  if (!session) {
    return std::unexpected(
        QuarnError::internal("attempt to use index after dataset was destroyed"));
  }
  if (auto hit = cached_vector_partition(*session, key)) return hit;
  const std::size_t count = num_partitions();
  // Checked before any lock: there is no lock for such a partition.
  if (partition >= count || partition >= ivf_.offsets.size() || partition >= ivf_.lengths.size()) {
    return index_error(
        fmt::format("partition id {} is out of range of {} partitions", partition, count));
  }
  std::lock_guard lock(partition_locks_.get(static_cast<std::size_t>(partition)));
  // Another search may have loaded it while this one waited.
  if (auto hit = cached_vector_partition(*session, key)) return hit;
  const quarn_index::RowRange range =
      quarn_index::ivf_partition_range(ivf_, static_cast<std::size_t>(partition));
  QUARN_ASSIGN_OR_RETURN(quarn_index::BoxedVectorIndex loaded,
                         sub_index_->load_partition(reader_, ivf_.offsets[partition],
                                                    range.end - range.start, partition));
  quarn_index::VectorIndexPtr shared(std::move(loaded));
  if (write_cache) cache_vector_partition(*session, key, shared);
  return shared;
}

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
  input.ivf = &ivf_;
  QUARN_ASSIGN_OR_RETURN(nlohmann::json out, quarn_index::ivf_index_statistics(input));
  QUARN_ASSIGN_OR_RETURN(nlohmann::json sub_statistics, sub_index_->statistics());
  out["uri"] = reader_->path().as_str();
  out["sub_index"] = std::move(sub_statistics);
  return out;
}

quarn_index::EngineIndexType LegacyIVFIndex::index_type() const {
  if (sub_index_->as_any().is<PQIndex>()) return quarn_index::EngineIndexType::IvfPq;
  return quarn_index::EngineIndexType::Vector;
}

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
  if (!query.key) return index_error("find_partitions: the query has no key");
  const DistanceType distance =
      metric_type_ == DistanceType::Cosine ? DistanceType::L2 : metric_type_;
  const std::uint32_t nprobes = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(query.nprobes, std::numeric_limits<std::uint32_t>::max()));
  return quarn_index::find_partitions(ivf_, *query.key, nprobes, distance);
}

Result<RecordBatchRef> LegacyIVFIndex::search_in_partition(
    std::uint64_t partition, const quarn_index::Query& query,
    const quarn_index::PrefilterPtr& prefilter) const {
  QUARN_ASSIGN_OR_RETURN(quarn_index::VectorIndexPtr loaded, load_ivf_partition(partition, true));
  quarn_index::Query own = query;
  if (sub_index_->use_residual()) {
    std::optional<columnar::ArrayRef> centroid =
        quarn_index::ivf_model_centroid(ivf_, static_cast<std::size_t>(partition));
    if (!centroid) return index_error(fmt::format("partition {} has no centroid", partition));
    if (!own.key) return index_error("search_in_partition: the query has no key");
    auto residual = columnar::compute::subtract(*own.key, **centroid);
    if (!residual) return arrow_failure(residual.error());
    own.key = std::move(*residual);
  }
  return loaded->search(own, prefilter);
}

Result<RecordBatchRef> LegacyIVFIndex::search(const quarn_index::Query& query,
                                              const quarn_index::PrefilterPtr& prefilter) const {
  quarn_index::Query own = query;
  if (metric_type_ == DistanceType::Cosine) {
    QUARN_ASSIGN_OR_RETURN(own.key, normalized_key(own.key));
  }
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<const columnar::UInt32Array> partitions,
                         find_partitions(own));
  QUARN_ASSIGN_OR_RETURN(std::size_t threads, quarn_core::compute_thread_count());
  std::vector<std::uint32_t> ids(partitions->values().begin(), partitions->values().end());

  using PartitionStream = runtime::Stream<std::uint32_t, QuarnError>;
  auto searches = runtime::buffer_unordered(
      PartitionStream::from_values(std::move(ids)), std::max<std::size_t>(threads, 1),
      quarn_io::io_pool(),
      // Searches still running when an error ends this call finish on their own: they hold
      // the index, the query and the prefilter themselves.
      [self = std::static_pointer_cast<const LegacyIVFIndex>(as_index()), this, own,
       prefilter](std::uint32_t partition) -> Result<RecordBatchRef> {
        const LegacyIVFIndex& index = self ? *self : *this;
        return index.search_in_partition(partition, own, prefilter);
      },
      [](runtime::JoinError error) {
        return quarn_core::join_error_to_quarn_error(std::move(error));
      });
  std::vector<RecordBatchRef> batches;
  while (auto item = searches.next()) {
    if (!item->has_value()) return std::unexpected(std::move(item->error()));
    batches.push_back(std::move(**item));
  }
  if (batches.empty()) return columnar::RecordBatch::make_empty(pq_search_result_schema());

  const columnar::SchemaRef schema = batches.front()->schema();
  auto all = columnar::compute::concat_batches(schema, batches);
  if (!all) return arrow_failure(all.error());
  const columnar::ArrayRef distances = (*all)->column_by_name("_distance");
  if (!distances) {
    return std::unexpected(quarn_core::io_error_from_message(
        "_distance column does not exist in batch: " + schema->debug()));
  }
  auto order = columnar::compute::sort_to_indices(*distances, {}, search_limit(own));
  if (!order) return arrow_failure(order.error());
  auto taken = columnar::compute::take_record_batch(**all, **order);
  if (!taken) return arrow_failure(taken.error());
  return std::move(*taken);
}

Result<quarn_index::BoxedVectorIndex> LegacyIVFIndex::load(quarn_io::ReaderPtr, std::uint64_t,
                                                           std::uint64_t) const {
  return index_error("Flat index does not support load");
}

Result<quarn_index::BatchStream> LegacyIVFIndex::partition_reader(std::uint64_t partition,
                                                                  bool with_vector) const {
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

std::optional<quarn_index::ProductQuantizer> LegacyIVFIndex::legacy_product_quantizer() const {
  if (const auto* pq = dynamic_cast<const PQIndex*>(sub_index_.get())) return pq->pq();
  return std::nullopt;
}

}  // namespace quarn
