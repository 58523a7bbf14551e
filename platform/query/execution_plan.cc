/*
 * Holds the shared helpers around plan nodes: running them, measuring their streams, summarising
 * batches and printing trees. collect drives a plan by calling collect_partition for one partition
 * after another, which executes the node and drains its stream. metered sits between a stream and
 * its consumer and records into shared metrics as batches are pulled. The two check functions turn
 * a bad partition index or child count into an Internal error.
 */
#include "platform/query/execution_plan.h"

#include <fmt/format.h>

#include "platform/base/result.h"

namespace query {

RecordBatchStream stream_of(std::vector<RecordBatchRef> batches) {
  return RecordBatchStream::from_values(std::move(batches));
}

Result<std::vector<RecordBatchRef>> collect_stream(RecordBatchStream stream) {
  return std::move(stream).collect();
}

// Sizes the column list to the schema, so callers can index it by field position even though each
// estimate is absent.
Statistics Statistics::unknown(const columnar::Schema& schema) {
  Statistics s;
  s.columns.resize(static_cast<size_t>(schema.num_fields()));
  return s;
}

Statistics Statistics::to_inexact() const {
  Statistics s{num_rows.to_inexact(), total_byte_size.to_inexact(), {}};
  for (const auto& c : columns) s.columns.push_back(c.to_inexact());
  return s;
}

// Only row, byte and null counts are filled in; min, max, sum and distinct count stay absent. An
// empty list gives exact zeros, which differs from unknown.
Statistics statistics_of_batches(const columnar::Schema& schema,
                                 const std::vector<RecordBatchRef>& batches) {
  Statistics s = Statistics::unknown(schema);
  int64_t rows = 0, bytes = 0;
  std::vector<int64_t> nulls(s.columns.size(), 0);
  for (const auto& b : batches) {
    rows += b->num_rows();
    bytes += b->array_memory_size();
    for (size_t i = 0; i < nulls.size(); ++i)
      nulls[i] += b->column(static_cast<int>(i))->null_count();
  }
  s.num_rows = Estimate<int64_t>::exact(rows);
  s.total_byte_size = Estimate<int64_t>::exact(bytes);
  for (size_t i = 0; i < nulls.size(); ++i)
    s.columns[i].null_count = Estimate<int64_t>::exact(nulls[i]);
  return s;
}

RecordBatchStream metered(RecordBatchStream input, std::shared_ptr<Metrics> metrics,
                          std::shared_ptr<const TaskContext> context) {
  return RecordBatchStream::from_fn([input = std::move(input), metrics = std::move(metrics),
                                     context = std::move(context)]() mutable -> RecordBatchItem {
    // Checked before the clock starts, so a cancelled pull adds no time and leaves the input
    // untouched.
    if (context && context->cancellation().is_cancelled()) {
      return RecordBatchItem(std::unexpected(TaskContext::cancelled_error()));
    }
    auto start = std::chrono::steady_clock::now();
    RecordBatchItem item = input.next();
    // Covers the whole pull, including work done in the streams below, so the times of nested
    // metered streams overlap and should not be added up.
    metrics->add_elapsed(std::chrono::steady_clock::now() - start);
    // An empty item is the end of the stream. An error item matches neither branch and passes
    // through uncounted.
    if (!item) {
      metrics->mark_end();
    } else if (item->has_value()) {
      metrics->add_output_rows((**item)->num_rows());
    }
    return item;
  });
}

namespace {
// Prints a node before its children, so a grandchild at depth 2 is indented by four spaces.
void display_into(const ExecutionPlan& plan, int depth, std::string& out) {
  out.append(static_cast<size_t>(depth) * 2, ' ');
  out += plan.display();
  out += '\n';
  for (const auto& child : plan.children()) display_into(*child, depth + 1, out);
}
}  // namespace

std::string display_plan(const ExecutionPlan& plan) {
  std::string out;
  display_into(plan, 0, out);
  return out;
}

Result<std::vector<RecordBatchRef>> collect_partition(const PlanRef& plan, int partition,
                                                      std::shared_ptr<TaskContext> context) {
  QUARN_ASSIGN_OR_RETURN(RecordBatchStream stream, plan->execute(partition, std::move(context)));
  return collect_stream(std::move(stream));
}

Result<std::vector<RecordBatchRef>> collect(const PlanRef& plan,
                                            std::shared_ptr<TaskContext> context) {
  std::vector<RecordBatchRef> all;
  for (int p = 0; p < plan->output_partitions(); ++p) {
    // The context is copied for each partition because later rounds still need it. The first error
    // returns at once and drops the batches gathered so far.
    QUARN_ASSIGN_OR_RETURN(auto batches, collect_partition(plan, p, context));
    all.insert(all.end(), batches.begin(), batches.end());
  }
  return all;
}

Result<void> check_partition(const ExecutionPlan& plan, int partition) {
  // With 4 partitions, 0 to 3 pass, while -1 and 4 are refused.
  if (partition < 0 || partition >= plan.output_partitions())
    return std::unexpected(QueryError::internal(fmt::format(
        "{} invalid partition {} (has {})", plan.name(), partition, plan.output_partitions())));
  return {};
}

Result<void> check_children(const ExecutionPlan& plan, const std::vector<PlanRef>& children,
                            size_t expected) {
  if (children.size() != expected)
    return std::unexpected(QueryError::internal(
        fmt::format("{} expects {} children, got {}", plan.name(), expected, children.size())));
  return {};
}

}  // namespace query
