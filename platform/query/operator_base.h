#pragma once

// Shared plumbing of the operators in this folder: a node base that holds the schema,
// properties and metrics, and helpers that stop a stream at its first error.

#include <memory>
#include <string>
#include <vector>

#include "platform/query/execution_plan.h"

namespace query::internal {

class Node : public ExecutionPlan {
 public:
  Node(SchemaRef schema, PlanProperties props)
      : schema_(std::move(schema)),
        props_(std::move(props)),
        metrics_(std::make_shared<Metrics>()) {}
  SchemaRef schema() const override { return schema_; }
  const PlanProperties& properties() const override { return props_; }
  std::shared_ptr<const Metrics> metrics() const override { return metrics_; }

 protected:
  // The node's output stream: metered, and stopped at the next batch once the run's
  // cancellation token is cancelled.
  RecordBatchStream meter(RecordBatchStream s, std::shared_ptr<const TaskContext> ctx) const {
    return metered(std::move(s), metrics_, std::move(ctx));
  }

  SchemaRef schema_;
  PlanProperties props_;
  std::shared_ptr<Metrics> metrics_;
};

inline PlanProperties props_of(int partitions, EmissionType e = EmissionType::Incremental) {
  PlanProperties p;
  p.partitioning = Partitioning::unknown(partitions);
  p.emission = e;
  return p;
}

// Every batch of every partition of `plan`, pulled in partition order.
Result<std::vector<RecordBatchRef>> collect_all(const PlanRef& plan,
                                                const std::shared_ptr<TaskContext>& ctx);
// Concatenates batches of `schema` into one (an empty batch for none).
Result<RecordBatchRef> concat_all(const SchemaRef& schema,
                                  const std::vector<RecordBatchRef>& batches);

}  // namespace query::internal
