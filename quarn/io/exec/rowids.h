#pragma once

// Two small plan nodes around row columns.
//
// `AddRowAddrExec` adds `_rowaddr` to a stream that carries `_rowid`. Without stable row
// ids a row id is the row address, and the `_rowid` array itself (shared, not copied) is
// the new column. With them every id is translated through the version's row-id map, which
// the node loads once, in the background, when it is first executed; every partition and
// stream of the node waits for that one load. A rebuilt node loads its own.
//
// `ReplayExec` lets two parents read one input: the first execution runs the input and
// splits it in two readers that each see every batch in order (batches shared, not
// copied); the second hands out the saved reader, whatever partition it names; a third is
// refused with "ReplayExec can only be executed twice". `Capacity` bounds how far one
// reader may run ahead of the other.
//
// Both nodes are immutable to their callers and thread-safe.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "platform/query/execution_plan.h"
#include "quarn/dataset.h"
#include "quarn/dataset/rowids.h"
#include "quarn/dataset/shared_stream.h"
#include "quarn/utils/future.h"

namespace quarn {

// How the row-id map is loaded; `load_row_id_index` unless a caller supplies another.
using RowIdIndexLoader = std::function<Result<RowIdIndexPtr>(const Dataset&)>;

class AddRowAddrExec final : public query::ExecutionPlan {
 public:
  // Internal "rowid field not found in input schema" when the input has no `_rowid`.
  // `rowaddr_pos` is at most the number of input fields.
  static quarn_core::Result<std::shared_ptr<const AddRowAddrExec>> make(
      query::PlanRef input, DatasetPtr dataset, size_t rowaddr_pos,
      RowIdIndexLoader loader = nullptr);

  std::string name() const override { return "AddRowAddrExec"; }
  columnar::SchemaRef schema() const override { return output_schema_; }
  const query::PlanProperties& properties() const override { return properties_; }
  std::vector<query::PlanRef> children() const override { return {input_}; }
  // Exactly one child; Internal "AddRowAddrExec: invalid number of children" otherwise.
  query::Result<query::PlanRef> with_new_children(
      std::vector<query::PlanRef> children) const override;
  // Each batch waits for the map. A failed load fails every batch with `PrerequisiteFailed`
  // and the load's text (an external error); a `_rowid` that is no UInt64 column, or a row
  // id the map lacks ("AddRowAddrExec: rowid not found in index: <id>"), fails the batch.
  query::Result<query::RecordBatchStream> execute(
      int partition, std::shared_ptr<query::TaskContext> context) const override;
  // The input's, with an entry for `_rowaddr` (null and distinct counts of `_rowid`) and
  // its bytes added: max(8 n, 64) + 96, plus max(ceil(n / 8), 64) when `_rowid` is known
  // to hold nulls, at the precision of the row count.
  query::Result<query::Statistics> statistics() const override;
  std::shared_ptr<const query::Metrics> metrics() const override { return metrics_; }
  std::string display() const override { return "AddRowAddrExec"; }
  std::string debug() const;

  size_t rowid_pos() const { return rowid_pos_; }
  size_t rowaddr_pos() const { return rowaddr_pos_; }
  // The map's load, none before the first execution.
  SharedPrerequisitePtr<RowIdIndexPtr> row_id_index() const;

 private:
  AddRowAddrExec() = default;
  SharedPrerequisitePtr<RowIdIndexPtr> load_row_id_index_once() const;

  // Constant after construction.
  query::PlanRef input_;
  DatasetPtr dataset_;
  size_t rowid_pos_ = 0;
  size_t rowaddr_pos_ = 0;
  columnar::SchemaRef output_schema_;
  query::PlanProperties properties_;
  std::shared_ptr<query::Metrics> metrics_;
  RowIdIndexLoader loader_;

  mutable std::mutex mu_;
  mutable SharedPrerequisitePtr<RowIdIndexPtr> row_id_index_;  // guarded by mu_; set once
};

// "Unbounded", or "Bounded(n)".
std::string capacity_debug(const Capacity& capacity);

class ReplayExec final : public query::ExecutionPlan {
 public:
  static std::shared_ptr<const ReplayExec> make(Capacity capacity, query::PlanRef input);

  std::string name() const override { return "ReplayExec"; }
  columnar::SchemaRef schema() const override { return input_->schema(); }
  const query::PlanProperties& properties() const override { return input_->properties(); }
  std::vector<query::PlanRef> children() const override { return {input_}; }
  // Not offered: the node is built over its final input (Internal).
  query::Result<query::PlanRef> with_new_children(
      std::vector<query::PlanRef> children) const override;
  // Errors of the input reach each reader as an external error with the error's text.
  query::Result<query::RecordBatchStream> execute(
      int partition, std::shared_ptr<query::TaskContext> context) const override;
  query::Result<query::Statistics> statistics() const override {
    return query::Statistics::unknown(*schema());
  }
  // "Replay: capacity=Bounded(1)"
  std::string display() const override;
  std::string debug() const;

 private:
  ReplayExec() = default;

  Capacity capacity_;
  query::PlanRef input_;

  struct State {
    std::optional<SharedStream> saved;
    bool executed_twice = false;
  };
  mutable std::mutex mu_;
  mutable State state_;  // guarded by mu_
};

}  // namespace quarn
