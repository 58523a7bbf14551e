#pragma once

// `TakeExec`: late materialisation. A narrow stream (a scan, a filter, a search) carries
// `_rowid` and only the columns needed so far; this node fetches the remaining requested
// columns of exactly those rows by row id, one `take_rows` per input batch, and appends
// them after the input's columns (a struct the input carries in part gains its missing
// children in place).
//
// Execution runs one background task per partition on the storage pool's blocking side.
// It keeps up to `batch_readahead` takes in flight (0 counts as 1) and sends the results,
// in input order, into a channel of 4; a slow consumer therefore stalls the task rather
// than growing memory. Dropping the output stream closes the channel: the task stops at
// its next send, silently.
//
// A node made `taking_in_turn` (a refine over a top-k's few candidates) runs no task: each
// input batch is taken when the consumer asks for the next, on the consumer's own thread, or
// on the storage pool's blocking side when the consumer is a pool thread. For an input of one
// small batch the task, the take in flight and the channel cost three thread hand-offs for
// one cheap take.
//
// The node is immutable and shared; any number of executions may run at once.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "platform/query/execution_plan.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn/dataset.h"

namespace quarn {

inline constexpr std::string_view kTakeLogTarget = "quarn::io::exec::take";
inline constexpr size_t kTakeChannelCapacity = 4;

class TakeExec final : public query::ExecutionPlan {
 public:
  std::string name() const override { return "TakeExec"; }
  columnar::SchemaRef schema() const override;
  const query::PlanProperties& properties() const override { return properties_; }
  std::vector<query::PlanRef> children() const override { return {input_}; }
  // A take over the one new child from `original_projection`: the child itself when it
  // already carries every wanted column. Internal "TakeExec wrong number of children"
  // for any other count.
  query::Result<query::PlanRef> with_new_children(
      std::vector<query::PlanRef> children) const override;
  query::Result<query::RecordBatchStream> execute(
      int partition, std::shared_ptr<query::TaskContext> context) const override;
  // The input's row count as the input reports it; nothing else.
  query::Result<query::Statistics> statistics() const override;
  std::shared_ptr<const query::Metrics> metrics() const override { return metrics_; }
  // Take: columns="_rowid, a, (s), b": the output's top-level columns, those read here in
  // parentheses.
  std::string display() const override;
  std::string debug() const;

  const DatasetPtr& dataset() const { return dataset_; }
  const std::shared_ptr<const quarn_core::Schema>& original_projection() const {
    return original_projection_;
  }
  const std::shared_ptr<const quarn_core::Schema>& schema_to_take() const {
    return schema_to_take_;
  }
  const query::PlanRef& input() const { return input_; }
  const std::shared_ptr<const quarn_core::Schema>& output_schema() const { return output_schema_; }
  uint64_t batch_readahead() const { return batch_readahead_; }
  bool in_turn() const { return in_turn_; }
  // The same node with its takes run in the consumer's turn.
  std::shared_ptr<const TakeExec> taking_in_turn() const;

 private:
  friend quarn_core::Result<std::shared_ptr<const TakeExec>> new_take_exec(
      DatasetPtr dataset, query::PlanRef input, quarn_core::Projection projection,
      uint64_t batch_readahead);
  TakeExec() = default;

  DatasetPtr dataset_;
  std::shared_ptr<const quarn_core::Schema> original_projection_;
  std::shared_ptr<const quarn_core::Schema> schema_to_take_;
  query::PlanRef input_;
  std::shared_ptr<const quarn_core::Schema> output_schema_;
  // `output_schema_` in the engine's form, converted once: planning, the optimizer's passes
  // and every execution ask for it.
  columnar::SchemaRef arrow_schema_;
  uint64_t batch_readahead_ = 1;
  bool in_turn_ = false;
  query::PlanProperties properties_;
  std::shared_ptr<query::Metrics> metrics_;
};

// A take of what `projection` asks for and `input` lacks; null when nothing is left. An
// input without "_rowid" is a planning error, as is a projection that still asks for
// `_rowid` or `_rowaddr` (the node never makes them).
quarn_core::Result<std::shared_ptr<const TakeExec>> new_take_exec(DatasetPtr dataset,
                                                                  query::PlanRef input,
                                                                  quarn_core::Projection projection,
                                                                  uint64_t batch_readahead);

// The input's columns unchanged (structs widened by what `projection` selects of them),
// then the projection's other top-level fields in dataset order; the dataset's metadata.
quarn_core::Result<quarn_core::Schema> take_output_schema(const quarn_core::Schema& dataset_schema,
                                                          const columnar::Schema& input,
                                                          const quarn_core::Projection& projection);

// An empty projection over `schema`.
quarn_core::Projection empty_projection(const quarn_core::Schema& schema);
// `projection` with every field of `fields` (and its subtree) added by id; negative ids
// named "_rowid" or "_rowaddr" set the flags instead.
quarn_core::Projection projection_with_schema(quarn_core::Projection projection,
                                              const std::vector<quarn_core::Field>& fields);

}  // namespace quarn
