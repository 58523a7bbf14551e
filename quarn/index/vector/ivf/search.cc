#include "quarn/index/vector/ivf/search.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include "platform/columnar/compute/selection.h"
#include "platform/columnar/compute/sort.h"
#include "platform/runtime/buffered.h"
#include "quarn-core/compute_pool.h"
#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/vector_values.h"
#include "quarn-linalg/distance_batch.h"
#include "quarn/index/vector/pq_index.h"

namespace quarn {

namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::Result;

std::unexpected<QuarnError> arrow_failure(
    const columnar::Error& error,
    quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  return std::unexpected(quarn_core::arrow_error_to_quarn_error(error, where));
}

}  // namespace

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

bool ivf_on_compute_pool() {
  const std::optional<runtime::PoolHandle> current = runtime::PoolHandle::current();
  if (!current) return false;
  const Result<runtime::PoolHandle> compute = quarn_core::compute_runtime();
  return compute.has_value() && *current == *compute;
}

Result<std::shared_ptr<const columnar::UInt32Array>> ivf_find_partitions(
    const quarn_index::IvfModel& ivf, const quarn_index::Query& query,
    quarn_linalg::DistanceType distance_type) {
  if (!query.key) return quarn_index::index_error("find_partitions: the query has no key");
  const quarn_linalg::DistanceType distance = distance_type == quarn_linalg::DistanceType::Cosine
                                                  ? quarn_linalg::DistanceType::L2
                                                  : distance_type;
  const auto nprobes = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(query.nprobes, std::numeric_limits<std::uint32_t>::max()));
  const std::size_t partitions =
      ivf.centroids ? static_cast<std::size_t>(ivf.centroids->length()) : ivf.offsets.size();
  if (nprobes == 0 || partitions == 0) {
    return columnar::UInt32Array::from(std::vector<std::uint32_t>{});
  }
  return quarn_index::find_partitions(ivf, *query.key, nprobes, distance);
}

Result<RecordBatchRef> ivf_search(const quarn_index::VectorIndexOps& index,
                                  const quarn_index::Query& query,
                                  const quarn_index::PrefilterPtr& prefilter) {
  quarn_index::Query own = query;
  if (index.metric_type() == quarn_linalg::DistanceType::Cosine) {
    QUARN_ASSIGN_OR_RETURN(own.key, ivf_normalized_key(own.key));
  }
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<const columnar::UInt32Array> partitions,
                         index.find_partitions(own));
  QUARN_ASSIGN_OR_RETURN(std::size_t threads, quarn_core::compute_thread_count());
  // Each partition search is driven from a blocking thread of the compute pool, where it
  // also runs its sub-index search (`ivf_run_partition_task`): one hand-over per partition
  // instead of a storage-pool task that only waits for a compute task.
  QUARN_ASSIGN_OR_RETURN(runtime::PoolHandle compute, quarn_core::compute_runtime());
  std::vector<std::uint32_t> ids(partitions->values().begin(), partitions->values().end());
  const std::int64_t limit = search_limit(own);
  // Searches still running when an error ends this call finish on their own: they hold the
  // index (when it is shared), the query and the prefilter themselves.
  auto self = std::dynamic_pointer_cast<const quarn_index::VectorIndexOps>(index.as_index());
  auto search_one = [self, raw = &index, own = std::move(own),
                     prefilter](std::uint32_t partition) -> Result<RecordBatchRef> {
    return (self ? *self : *raw).search_in_partition(partition, own, prefilter);
  };

  using PartitionStream = runtime::Stream<std::uint32_t, QuarnError>;
  auto searches = runtime::buffer_unordered(
      PartitionStream::from_values(std::move(ids)), std::max<std::size_t>(threads, 1),
      compute.blocking(), std::move(search_one), [](runtime::JoinError error) {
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
  auto order = columnar::compute::sort_to_indices(*distances, {}, limit);
  if (!order) return arrow_failure(order.error());
  auto taken = columnar::compute::take_record_batch(**all, **order);
  if (!taken) return arrow_failure(taken.error());
  return std::move(*taken);
}

}  // namespace quarn
