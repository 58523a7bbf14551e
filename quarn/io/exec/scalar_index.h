#pragma once

// Plan nodes that answer questions from the table's scalar indices instead of its data.
//
//   ScalarIndexExec       one batch: the mask of an index expression as a selection vector
//                         (column "result", Binary; row 0 the serialised allow list, row 1
//                         the block list, null when absent). Exact results only.
//   MaterializeIndexExec  the row ids (`_rowid`, UInt64) of a given list of fragments that
//                         an index expression matches, less deleted rows, in batches of at
//                         most 65,536. Exact and at-most results.
//   MapIndexExec          per input batch, the row ids of the rows of the fragments the
//                         index covers whose indexed column holds one of the batch's
//                         first-column values (nulls included), less deleted rows. Exact
//                         results only.
//
// Indices are opened through a `quarn_index::ScalarIndexLoader`; by default the dataset's
// own (`DatasetIndexLoader`): the first single-field index on the column, opened through
// the session's index cache. Every node does its work when its stream is first pulled;
// errors are the stream's items (the engine error's text in an execution error). The nodes
// are immutable and thread-safe; every execution builds an independent stream.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/query/execution_plan.h"
#include "quarn-index/scalar/expression.h"
#include "quarn/dataset.h"
#include "quarn/index/load.h"

namespace quarn {

using ScalarIndexLoaderPtr = std::shared_ptr<const quarn_index::ScalarIndexLoader>;

// Rows per output batch of `MaterializeIndexExec`.
inline constexpr uint64_t kMaterializeBatchRows = 65536;

// The opened scalar index of `column`: `load_scalar_index_for_column` (its error returned
// unchanged), Internal "Scanner created plan for index query on <column> but no index on
// dataset for that column" without one, else `load_index_cached` by the index's uuid.
Result<ScalarIndexPtr> load_index(const Dataset& dataset, std::string_view column);

class DatasetIndexLoader final : public quarn_index::ScalarIndexLoader {
 public:
  explicit DatasetIndexLoader(DatasetPtr dataset) : dataset_(std::move(dataset)) {}
  Result<std::shared_ptr<const quarn_index::ScalarIndexOps>> load_index(
      std::string_view column) const override {
    return quarn::load_index(*dataset_, column);
  }

 private:
  DatasetPtr dataset_;
};

// The row ids of `mask` over `fragments` (row addresses, or row-id sequences with stable
// row ids): every row of the list when there is no allow list, else the allow list
// restricted to the list's fragments; less the block list. Without stable row ids a
// fragment with no recorded physical row count is Internal "Fragment doesn't have physical
// rows recorded" wherever its rows must be listed.
Result<std::vector<uint64_t>> mask_row_ids(const Dataset& dataset,
                                           const std::vector<quarn_table::Fragment>& fragments,
                                           const quarn_core::RowIdMask& mask);

// The selection vector of `mask`: one Binary column "result" of two rows, offsets
// [0, a, a + b] for serialised lists of a and b bytes, a row null when its list is absent.
// `InvalidInput` when the lists exceed 32-bit offsets.
Result<columnar::RecordBatchRef> selection_vector_batch(const quarn_core::RowIdMask& mask);

class ScalarIndexExec final : public query::ExecutionPlan {
 public:
  static std::shared_ptr<const ScalarIndexExec> make(DatasetPtr dataset,
                                                     quarn_index::ScalarIndexExpr expr,
                                                     ScalarIndexLoaderPtr loader = nullptr);

  std::string name() const override { return "ScalarIndexExec"; }
  columnar::SchemaRef schema() const override;
  const query::PlanProperties& properties() const override { return properties_; }
  std::vector<query::PlanRef> children() const override { return {}; }
  // Itself for no children; Internal "ScalarIndexExec does not have children" otherwise.
  query::Result<query::PlanRef> with_new_children(
      std::vector<query::PlanRef> children) const override;
  // A non-exact result is "not yet implemented: Support for non-exact query results as
  // pre-filter for vector search".
  query::Result<query::RecordBatchStream> execute(
      int partition, std::shared_ptr<query::TaskContext> context) const override;
  // Exactly 2 rows, nothing else.
  query::Result<query::Statistics> statistics() const override;
  std::shared_ptr<const query::Metrics> metrics() const override { return metrics_; }
  // "ScalarIndexQuery: query=<expr>"
  std::string display() const override;
  std::string debug() const;
  const quarn_index::ScalarIndexExpr& expr() const { return expr_; }

 private:
  ScalarIndexExec() = default;
  DatasetPtr dataset_;
  quarn_index::ScalarIndexExpr expr_;
  ScalarIndexLoaderPtr loader_;
  query::PlanProperties properties_;
  std::shared_ptr<query::Metrics> metrics_;
};

class MaterializeIndexExec final : public query::ExecutionPlan {
 public:
  static std::shared_ptr<const MaterializeIndexExec> make(
      DatasetPtr dataset, quarn_index::ScalarIndexExpr expr,
      std::shared_ptr<const std::vector<quarn_table::Fragment>> fragments,
      ScalarIndexLoaderPtr loader = nullptr);

  std::string name() const override { return "MaterializeIndexExec"; }
  columnar::SchemaRef schema() const override;
  const query::PlanProperties& properties() const override { return properties_; }
  std::vector<query::PlanRef> children() const override { return {}; }
  // Itself for no children; Internal "MaterializeIndexExec does not have children".
  query::Result<query::PlanRef> with_new_children(
      std::vector<query::PlanRef> children) const override;
  // The evaluation and the deletion mask of the fragments are awaited together. An
  // at-least result is "not yet implemented: Support AtLeast in MaterializeIndexExec".
  query::Result<query::RecordBatchStream> execute(
      int partition, std::shared_ptr<query::TaskContext> context) const override;
  std::shared_ptr<const query::Metrics> metrics() const override { return metrics_; }
  // "MaterializeIndex: query=<expr>"
  std::string display() const override;
  std::string debug() const;
  const quarn_index::ScalarIndexExpr& expr() const { return expr_; }
  const std::vector<quarn_table::Fragment>& fragments() const { return *fragments_; }

 private:
  MaterializeIndexExec() = default;
  DatasetPtr dataset_;
  quarn_index::ScalarIndexExpr expr_;
  std::shared_ptr<const std::vector<quarn_table::Fragment>> fragments_;
  ScalarIndexLoaderPtr loader_;
  query::PlanProperties properties_;
  std::shared_ptr<query::Metrics> metrics_;
};

class MapIndexExec final : public query::ExecutionPlan {
 public:
  // `with_keys`: each output row carries, before its `_rowid`, the key it was found by
  // (the input's column 0, under its name and type), read from the index, which must then
  // be a B-tree (another kind is Internal "Keys can only be looked up with their rows in
  // a B-tree index").
  static std::shared_ptr<const MapIndexExec> make(DatasetPtr dataset, std::string column_name,
                                                  query::PlanRef input,
                                                  ScalarIndexLoaderPtr loader = nullptr,
                                                  bool with_keys = false);

  std::string name() const override { return "MapIndexExec"; }
  columnar::SchemaRef schema() const override;
  const query::PlanProperties& properties() const override { return properties_; }
  std::vector<query::PlanRef> children() const override { return {input_}; }
  // Exactly one child; Internal "MapIndexExec requires exactly one child" otherwise.
  query::Result<query::PlanRef> with_new_children(
      std::vector<query::PlanRef> children) const override;
  // The index's metadata, its covered fragments and their deletion mask are loaded once,
  // before the first output batch. Matches are listed as `mask_row_ids` lists them over the
  // covered fragments: a fragment the index no longer covers is scanned by the caller, so
  // the index's old entries for it are left out. A non-exact result is "not yet
  // implemented: Support for non-exact query results as input for merge_insert"; a mask
  // without an allow list the internal error "IndexedLookupExec: row addresses didn't have
  // an allow list". An empty match is an empty batch.
  query::Result<query::RecordBatchStream> execute(
      int partition, std::shared_ptr<query::TaskContext> context) const override;
  // "IndexedLookup"
  std::string display() const override { return "IndexedLookup"; }
  std::string debug() const;

 private:
  MapIndexExec() = default;
  DatasetPtr dataset_;
  std::string column_name_;
  query::PlanRef input_;
  ScalarIndexLoaderPtr loader_;
  bool with_keys_ = false;
  query::PlanProperties properties_;
  std::shared_ptr<query::Metrics> metrics_;
};

}  // namespace quarn
