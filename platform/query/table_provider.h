#pragma once

// Tables the engine can scan, and a thin data-frame facade over plans.
//
// `TableProvider::scan` returns a plan giving the table's rows, with only the projected
// columns (in the given order) and, where the provider can, only rows passing the filters
// and at most `limit` rows. `supports_filters` says per filter whether the scan applies it
// exactly (the caller may drop it), inexactly (the caller must filter again) or not at
// all. The data frame always filters again unless the provider reported Exact.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/query/execution_plan.h"
#include "platform/query/logical_expr.h"
#include "platform/query/operators.h"

namespace query {

enum class FilterSupport { Unsupported, Inexact, Exact };

class TableProvider {
 public:
  virtual ~TableProvider() = default;
  virtual SchemaRef schema() const = 0;
  virtual Result<PlanRef> scan(const std::shared_ptr<TaskContext>& ctx,
                               const std::optional<std::vector<int>>& projection,
                               const std::vector<LogicalExpr>& filters,
                               std::optional<int64_t> limit) const = 0;
  virtual std::vector<FilterSupport> supports_filters(
      const std::vector<LogicalExpr>& filters) const {
    return std::vector<FilterSupport>(filters.size(), FilterSupport::Unsupported);
  }
};

// Batches in memory as a table; filters are not applied by the scan.
std::shared_ptr<TableProvider> memory_table(SchemaRef schema,
                                            std::vector<std::vector<RecordBatchRef>> partitions);

// One partition of a streaming table: a source that hands out a stream of its rows each
// time the partition is executed. Implementations are shared by every plan scanned from
// the table and must be thread-safe; whether a second execution yields rows again is the
// source's own rule.
class PartitionStream {
 public:
  virtual ~PartitionStream() = default;
  virtual const SchemaRef& schema() const = 0;
  virtual Result<RecordBatchStream> execute(const std::shared_ptr<TaskContext>& ctx) = 0;
};
using PartitionStreamRef = std::shared_ptr<PartitionStream>;

// A table whose scan has one output partition per stream, executing stream i for partition
// i; projection and limit are applied over the streams, filters are not. Every stream's
// schema must equal `schema` (Plan "Mismatch between schema and batches" otherwise).
// The scan's node displays as "StreamingTableExec: partitions=1".
Result<std::shared_ptr<TableProvider>> streaming_table(SchemaRef schema,
                                                       std::vector<PartitionStreamRef> partitions);

struct SortKey {
  LogicalExpr expr;
  bool ascending = true;
  bool nulls_first = true;
};

// An immutable handle on a plan; every call returns a new frame. Column names resolve
// against the current schema.
class DataFrame {
 public:
  DataFrame(PlanRef plan, std::shared_ptr<TaskContext> ctx)
      : plan_(std::move(plan)), ctx_(std::move(ctx)) {}
  static Result<DataFrame> from_table(const TableProvider& table, std::shared_ptr<TaskContext> ctx);

  const PlanRef& plan() const { return plan_; }
  SchemaRef schema() const { return plan_->schema(); }

  Result<DataFrame> select(const std::vector<LogicalExpr>& exprs) const;
  Result<DataFrame> select_columns(const std::vector<std::string>& names) const;
  Result<DataFrame> filter(const LogicalExpr& predicate) const;
  // Adds `expr` as a column named `name`, replacing a column of that name in place.
  Result<DataFrame> with_column(const std::string& name, const LogicalExpr& expr) const;
  Result<DataFrame> sort(const std::vector<SortKey>& keys,
                         std::optional<int64_t> fetch = std::nullopt) const;
  Result<DataFrame> limit(int64_t skip, std::optional<int64_t> fetch) const;
  // Joins on pairs of (left column, right column) names.
  Result<DataFrame> join(const DataFrame& right, JoinType type,
                         const std::vector<std::pair<std::string, std::string>>& on,
                         bool null_equals_null = false) const;
  Result<DataFrame> aggregate(const std::vector<LogicalExpr>& group_by,
                              std::vector<AggregateExpr> aggregates) const;

  // One stream over all partitions.
  Result<RecordBatchStream> execute_stream() const;
  Result<std::vector<RecordBatchRef>> collect() const;

 private:
  PlanRef plan_;
  std::shared_ptr<TaskContext> ctx_;
};

}  // namespace query
