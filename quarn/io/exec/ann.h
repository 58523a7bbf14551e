#pragma once

// The two execution nodes of an indexed nearest-vector search over IVF indices.
//
// `ANNIvfPartitionExec` picks, for every index ("delta") of one named index on the query
// column, the partitions whose centroids lie nearest the query: one batch per delta, one
// row each, `__ivf_part_id` (List<UInt32>, the ids in the index's order) and
// `__index_uuid` (Utf8). Every delta is probed at once; batches come in delta order. A
// single delta is probed when its batch is asked for, on the consumer's thread where it
// serves no pool or the compute pool.
//
// `ANNIvfSubIndexExec` takes that stream, builds one `DatasetPrefilter` per delta (its
// prefilter plan executed once per delta), opens the delta's index, and searches every
// chosen partition: one batch of at most k × (refine_factor or 1) rows of `_distance`,
// `_rowid` per (delta, partition), in delta order and then partition order. At most
// `compute_thread_count` searches are in flight over all deltas, and a finished search
// waits for the ones produced before it. The batches are neither merged nor sorted: the
// planner's sort above keeps the k × (refine_factor or 1) nearest, and so a search of a
// query without distance bounds leaves out of its batch, where its index can, the rows
// that the batches of the searches ended before it already beat that many times over
// (they could not be kept whatever the ties).
//
// A Cosine index gets the query key normalised to unit length, for the partition choice
// and, once per delta, for every partition search.
//
// Indices are opened by uuid through a `VectorIndexOpener` (`open_vector_index` unless
// the caller gives another), so that one opened object per uuid is shared.
//
// Both nodes are immutable after construction and shared; every execute builds an
// independent pipeline. Dropping a stream drops its searches in flight; prefilter loads
// already started run on in the background and their results are dropped.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/query/execution_plan.h"
#include "quarn-index/vector/vector_index.h"
#include "quarn-table/manifest.h"
#include "quarn/dataset.h"
#include "quarn/io/exec/prefilter_source.h"

namespace quarn {

inline constexpr std::string_view kIvfPartIdColumn = "__ivf_part_id";
inline constexpr std::string_view kIndexUuidColumn = "__index_uuid";

// Opens the vector index `uuid` (text form) over `column` of a dataset. Called from the
// nodes' streams, from any thread.
using VectorIndexOpener = std::function<Result<quarn_index::VectorIndexPtr>(
    const Dataset& dataset, std::string_view column, std::string_view uuid)>;

// `open_vector_index`.
VectorIndexOpener default_vector_index_opener();

// The query with its key normalised to unit length when `distance_type` is Cosine, else
// unchanged. `Arrow` with the kernel's text when the key cannot be normalised.
Result<quarn_index::Query> query_for_index(const quarn_index::Query& query,
                                           quarn_linalg::DistanceType distance_type);

class ANNIvfPartitionExec final : public query::ExecutionPlan {
 public:
  // `Execution` "ANNIVFPartitionExec node: no index found for query" for no uuid.
  static Result<std::shared_ptr<const ANNIvfPartitionExec>> make(
      DatasetPtr dataset, std::vector<std::string> index_uuids, quarn_index::Query query,
      VectorIndexOpener opener = default_vector_index_opener());

  std::string name() const override { return "ANNIVFPartitionExec"; }
  columnar::SchemaRef schema() const override;
  const query::PlanProperties& properties() const override { return properties_; }
  std::vector<query::PlanRef> children() const override { return {}; }
  // An empty list gives this very node; any other Internal "ANNIVFPartitionExec node does
  // not accept children".
  query::Result<query::PlanRef> with_new_children(
      std::vector<query::PlanRef> children) const override;
  // An open failure is the engine error's text; "Failed to find partitions: " + text for
  // a failed choice; both as execution errors, in their delta's turn.
  query::Result<query::RecordBatchStream> execute(
      int partition, std::shared_ptr<query::TaskContext> context) const override;
  // Exactly one row per index uuid; nothing else.
  query::Result<query::Statistics> statistics() const override;
  std::shared_ptr<const query::Metrics> metrics() const override { return metrics_; }
  // "ANNIvfPartition: uuid=<first uuid>, nprobes=20, deltas=1"
  std::string display() const override;
  std::string debug() const;

  const std::vector<std::string>& index_uuids() const { return index_uuids_; }
  const quarn_index::Query& query() const { return query_; }

 private:
  ANNIvfPartitionExec() = default;

  DatasetPtr dataset_;
  quarn_index::Query query_;
  std::vector<std::string> index_uuids_;
  VectorIndexOpener opener_;
  query::PlanProperties properties_;
  std::shared_ptr<query::Metrics> metrics_;
};

class ANNIvfSubIndexExec final : public query::ExecutionPlan {
 public:
  // `Execution` "ANNSubIndexExec node: no index found for query" for no index record;
  // `Index` "ANNSubIndexExec node: input schema does not have "__ivf_part_id" column" when
  // the input lacks the partition column. `indices` are the deltas' records, in the order
  // of the input's uuids.
  static Result<std::shared_ptr<const ANNIvfSubIndexExec>> make(
      query::PlanRef input, DatasetPtr dataset, std::vector<quarn_table::IndexMetadata> indices,
      quarn_index::Query query, PrefilterSource prefilter_source,
      VectorIndexOpener opener = default_vector_index_opener());

  std::string name() const override { return "ANNSubIndexExec"; }
  // `_distance` (Float32, nullable), `_rowid` (UInt64, nullable).
  columnar::SchemaRef schema() const override;
  const query::PlanProperties& properties() const override { return properties_; }
  // The input, then the prefilter source's plan when there is one.
  std::vector<query::PlanRef> children() const override;
  // One or two plans: the first is the new input; a second takes the place of the
  // prefilter plan in the same kind of source (a source without a plan stays without).
  // Internal "ANNSubIndexExec node must have exactly one or two (prefilter) child" for any
  // other count.
  query::Result<query::PlanRef> with_new_children(
      std::vector<query::PlanRef> children) const override;
  // "Failed to calculate KNN: " + text for a failed search; an input batch without the two
  // columns, or with a null list, a null uuid or a uuid of no delta, ends the stream with
  // an internal error.
  query::Result<query::RecordBatchStream> execute(
      int partition, std::shared_ptr<query::TaskContext> context) const override;
  // Inexact k × (refine_factor or 1) × the input's rows (1 when unknown): every partition
  // search returns at most k × (refine_factor or 1) rows, but may return fewer.
  query::Result<query::Statistics> statistics() const override;
  std::shared_ptr<const query::Metrics> metrics() const override { return metrics_; }
  // "ANNSubIndex: name=<first index's name>, k=<k × refine>, deltas=1"
  std::string display() const override;
  std::string debug() const;

  const query::PlanRef& input() const { return input_; }
  const std::vector<quarn_table::IndexMetadata>& indices() const { return indices_; }
  const quarn_index::Query& query() const { return query_; }
  const PrefilterSource& prefilter_source() const { return prefilter_source_; }

 private:
  ANNIvfSubIndexExec() = default;

  query::PlanRef input_;
  DatasetPtr dataset_;
  std::vector<quarn_table::IndexMetadata> indices_;
  quarn_index::Query query_;
  PrefilterSource prefilter_source_;
  VectorIndexOpener opener_;
  query::PlanProperties properties_;
  std::shared_ptr<query::Metrics> metrics_;
};

}  // namespace quarn
