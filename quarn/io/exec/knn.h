#pragma once

// The execution nodes of flat vector search, and the vector-column checks they share with
// the planner and the database layer.
//
// A vector column is a FixedSizeList of UInt8, Float16, Float32 or Float64 (one vector per
// row), or a List of such a FixedSizeList (a multivector column: several vectors per row).
//
// `KNNVectorDistanceExec` passes every row of its input on with one more column,
// `_distance` (Float32, nullable): the distance of the row's vector to the query under a
// `DistanceType`. It neither sorts nor drops rows; the planner puts a sort with a fetch
// limit and a not-null filter above it. A row whose vector is null, or whose `_rowid` is
// null (a deleted row that the scan keeps as nulls), gets a null distance, for single and
// multivector columns alike, so that the not-null filter removes it.
//
// `MultivectorScoringExec` merges the per-query-vector searches of a multivector query
// into one score per row id and emits one batch when every input has ended.
//
// Both nodes are immutable after construction and shared; every execute builds an
// independent stream.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/query/execution_plan.h"
#include "platform/runtime/thread_pool.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-index/vector/vector_index.h"
#include "quarn-linalg/distance_type.h"

namespace quarn {

// ---- vector-column checks ---------------------------------------------------------------

// The column's Arrow type (the FixedSizeList, or the List holding it) and its element type.
struct VectorColumnType {
  columnar::DataType vector_type;
  columnar::DataType element_type;
};

// `Index` "column <c> does not exist in schema <schema>" when no field has the dotted path;
// `Index` "vector element is not expected type (Float16/Float32/Float64 or UInt8): <type>"
// for a FixedSizeList of another element; `Index` "Data type is not a vector
// (FixedSizeListArray or List<FixedSizeListArray>), but <type>" for anything else (the
// type examined: the field's, or a List field's child type). One List level only.
quarn_core::Result<VectorColumnType> check_vector_column(const quarn_core::Schema& schema,
                                                         std::string_view column);

// The list size of a FixedSizeList type, or of the FixedSizeList inside one List level,
// whatever its element type; the "Data type is not a vector" error otherwise.
quarn_core::Result<int64_t> get_vector_dim(const columnar::DataType& type);

// `get_vector_dim` of the column's type; `Index` "Column <c> does not exist in schema
// <schema>" when the dotted path names no field.
quarn_core::Result<int64_t> vector_column_dim(const quarn_core::Schema& schema,
                                              std::string_view column);

// ---- flat distance node -------------------------------------------------------------------

class KNNVectorDistanceExec final : public query::ExecutionPlan {
 public:
  // Fails when the input schema does not convert to an engine schema or `column` is no
  // vector column of it (the errors of `check_vector_column`).
  static quarn_core::Result<std::shared_ptr<const KNNVectorDistanceExec>> make(
      query::PlanRef input, std::string column, columnar::ArrayRef query,
      quarn_linalg::DistanceType distance_type);

  std::string name() const override { return "KNNVectorDistanceExec"; }
  // The input's fields less any `_distance`, then `_distance` (Float32, nullable).
  columnar::SchemaRef schema() const override { return output_schema_; }
  const query::PlanProperties& properties() const override { return properties_; }
  std::vector<query::PlanRef> children() const override { return {input_}; }
  // Internal "KNNVectorDistanceExec node must have exactly one child" unless one child.
  query::Result<query::PlanRef> with_new_children(
      std::vector<query::PlanRef> children) const override;
  // Batches in the order their computations finish, at most the compute thread count in
  // flight on the storage pool's blocking side; empty input batches give no output batch.
  query::Result<query::RecordBatchStream> execute(
      int partition, std::shared_ptr<query::TaskContext> context) const override;
  // The input's row count; the input's column entries less `_distance`, then `_distance`
  // with the null count of the vector column.
  query::Result<query::Statistics> statistics() const override;
  std::shared_ptr<const query::Metrics> metrics() const override { return metrics_; }
  // "KNNVectorDistance: metric=l2"
  std::string display() const override;
  std::string debug() const;

  const query::PlanRef& input() const { return input_; }
  const columnar::ArrayRef& query() const { return query_; }
  const std::string& column() const { return column_; }
  quarn_linalg::DistanceType distance_type() const { return distance_type_; }
  bool in_turn() const { return in_turn_; }
  // The same node computing each batch's distances when the consumer asks for it, on the
  // consumer's thread: for the few rows of a refine, a task on the pool per batch costs two
  // thread hand-offs for microseconds of work.
  std::shared_ptr<const KNNVectorDistanceExec> computing_in_turn() const;

 private:
  KNNVectorDistanceExec() = default;

  query::PlanRef input_;
  columnar::ArrayRef query_;
  std::string column_;
  quarn_linalg::DistanceType distance_type_ = quarn_linalg::DistanceType::L2;
  bool in_turn_ = false;
  columnar::SchemaRef output_schema_;
  query::PlanProperties properties_;
  std::shared_ptr<query::Metrics> metrics_;
};

// One batch with its `_distance` (any earlier one removed). `Schema` "column <c> does not
// exist in dataset" when the batch lacks the column by exact name; kernel failures are
// `Arrow`; `Execution` "Failed to adding distance column: ..." when the batch cannot be
// assembled.
quarn_core::Result<columnar::RecordBatchRef> compute_distance_batch(
    const columnar::RecordBatchRef& batch, const std::string& column, const columnar::Array& query,
    quarn_linalg::DistanceType distance_type, const columnar::SchemaRef& output_schema);

using BatchComputation =
    std::function<quarn_core::Result<columnar::RecordBatchRef>(columnar::RecordBatchRef)>;

// The node's stream: `compute` of every non-empty input batch on `executor`, at most
// `in_flight` at once (0 counts as 1), results in completion order; input errors pass on as
// error items; a computation's error becomes an execution error with its text.
query::RecordBatchStream completion_order_stream(query::RecordBatchStream input, size_t in_flight,
                                                 runtime::Executor executor,
                                                 BatchComputation compute);

// ---- multivector scoring node -------------------------------------------------------------

class MultivectorScoringExec final : public query::ExecutionPlan {
 public:
  // Cannot fail: the output schema is the fixed `_distance`, `_rowid` pair.
  static std::shared_ptr<const MultivectorScoringExec> make(std::vector<query::PlanRef> inputs,
                                                            quarn_index::Query query);

  std::string name() const override { return "MultivectorScoringExec"; }
  columnar::SchemaRef schema() const override { return schema_; }
  const query::PlanProperties& properties() const override { return properties_; }
  std::vector<query::PlanRef> children() const override { return inputs_; }
  // Any number of children.
  query::Result<query::PlanRef> with_new_children(
      std::vector<query::PlanRef> children) const override;
  // One item after every input has ended: the scores as one batch, or the first error.
  query::Result<query::RecordBatchStream> execute(
      int partition, std::shared_ptr<query::TaskContext> context) const override;
  // Rows inexact k × (refine_factor or 1); nothing else.
  query::Result<query::Statistics> statistics() const override;
  // "MultivectorScoring: k=10"
  std::string display() const override;

  const std::vector<query::PlanRef>& inputs() const { return inputs_; }
  const quarn_index::Query& query() const { return query_; }

 private:
  MultivectorScoringExec() = default;

  std::vector<query::PlanRef> inputs_;
  quarn_index::Query query_;
  columnar::SchemaRef schema_;
  query::PlanProperties properties_;
};

// `_distance` (Float32, nullable) then `_rowid` (UInt64, nullable).
columnar::SchemaRef distance_row_id_schema();

}  // namespace quarn
