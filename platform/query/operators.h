#pragma once

// The generic operators. Each factory checks its arguments against the input's schema
// and returns the node; nodes are immutable and may be executed once per partition per
// run, from any thread. Display forms are given beside each factory.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/query/execution_plan.h"
#include "platform/query/physical_expr.h"

namespace query {

// Batches held in memory, one list per partition; `projection` picks columns.
// "MemoryExec: partitions=2, partition_sizes=[1, 0]"
Result<PlanRef> memory_exec(SchemaRef schema, std::vector<std::vector<RecordBatchRef>> partitions,
                            std::optional<std::vector<int>> projection = std::nullopt);
// A stream handed over once: a second execute fails with Execution "OneShotExec has
// already been executed". Statistics are absent. "OneShotStream: columns=[a,b]", with
// "EXHAUSTED" before "columns" once taken.
PlanRef one_shot_exec(SchemaRef schema, RecordBatchStream stream);
// No rows, one partition. "EmptyExec"
PlanRef empty_exec(SchemaRef schema);

// Rows where `predicate` is true. "FilterExec: a@0 > Int64(1)"
Result<PlanRef> filter_exec(PhysicalExprRef predicate, PlanRef input);
// One output column per (expression, name). "ProjectionExec: expr=[a@0 as x, b@1 as b]"
Result<PlanRef> projection_exec(std::vector<std::pair<PhysicalExprRef, std::string>> exprs,
                                PlanRef input);
// The (expression, name) list of a node made by `projection_exec`; null for any other node.
// Plan rewrites inspect it.
const std::vector<std::pair<PhysicalExprRef, std::string>>* projection_exprs(
    const ExecutionPlan& plan);
// Skips `skip` rows, then gives at most `fetch` over all input partitions (one output
// partition). "GlobalLimitExec: skip=0, fetch=10" ("fetch=None" without a limit)
PlanRef global_limit_exec(PlanRef input, int64_t skip, std::optional<int64_t> fetch);
// At most `fetch` rows per partition. "LocalLimitExec: fetch=10"
PlanRef local_limit_exec(PlanRef input, int64_t fetch);
// The partitions of every input in turn (schemas must agree). "UnionExec"
Result<PlanRef> union_exec(std::vector<PlanRef> inputs);
// Concatenates small batches up to `target_rows`. "CoalesceBatchesExec: target_batch_size=8192"
PlanRef coalesce_batches_exec(PlanRef input, int64_t target_rows);
// True for a node made by `coalesce_batches_exec`.
bool is_coalesce_batches(const ExecutionPlan& plan);
// Every input partition into one, pulled concurrently. "CoalescePartitionsExec"
PlanRef coalesce_partitions_exec(PlanRef input);
// Every input partition into one in partition order: all of the first, then all of the
// next. Every input partition starts with the node, so later ones may read ahead.
// "ConcatPartitionsExec"
PlanRef concat_partitions_exec(PlanRef input);
// Every input partition into `n`, rows dealt batch by batch in turn, inputs pulled
// concurrently. "RepartitionExec: partitioning=RoundRobinBatch(1), input_partitions=2"
PlanRef round_robin_repartition_exec(PlanRef input, int n);

// Sorts every input partition into one output (or each partition separately with
// `preserve_partitioning`), keeping the first `fetch` rows if given. Buffered data is
// reserved in the memory pool as a spilling consumer; when the pool refuses, the sorted
// run is written to a spill file and the runs are merged at the end.
// "SortExec: TopK(fetch=10), expr=[a@0 DESC NULLS LAST]" / "SortExec: expr=[...]"
Result<PlanRef> sort_exec(std::vector<PhysicalSortExpr> keys, PlanRef input,
                          std::optional<int64_t> fetch = std::nullopt,
                          bool preserve_partitioning = false);
// Merges partitions already sorted by `keys` into one sorted partition.
// "SortPreservingMergeExec: [a@0 ASC NULLS FIRST]"
Result<PlanRef> sort_preserving_merge_exec(std::vector<PhysicalSortExpr> keys, PlanRef input,
                                           std::optional<int64_t> fetch = std::nullopt);

enum class AggregateFunction { Count, Sum, Min, Max };
struct AggregateExpr {
  AggregateFunction function;
  PhysicalExprRef arg;  // count(1) is a literal argument
  std::string name;
};
// Groups the rows of every input partition by `group_by` (none: one group, one row even
// for empty input) and computes `aggregates` per group (one output partition). Result
// types are the registry's (`count_udaf()` and the others): count is Int64 and never
// null; sum is Int64 / UInt64 / Float64 by the argument's kind, null for a group without
// values; min and max keep the input type.
// "AggregateExec: gby=[a@0 as a], aggr=[count(1)]"
Result<PlanRef> aggregate_exec(std::vector<std::pair<PhysicalExprRef, std::string>> group_by,
                               std::vector<AggregateExpr> aggregates, PlanRef input);

enum class JoinType { Inner, Left, Full };
// Joins on equal key pairs (left expression, right expression). The left input is the
// build side, collected from all its partitions under the memory pool; each right
// partition is probed, output partition i from right partition i. With
// `null_equals_null` null keys match each other; otherwise they match nothing. Left and
// Full joins give unmatched left rows with nulls on the right (once, after the last right
// partition ends); Full also unmatched right rows with nulls on the left. The output is
// the left columns then the right columns.
// "HashJoinExec: mode=CollectLeft, join_type=Inner, on=[(a@0, b@0)]"
Result<PlanRef> hash_join_exec(PlanRef left, PlanRef right,
                               std::vector<std::pair<PhysicalExprRef, PhysicalExprRef>> on,
                               JoinType type, bool null_equals_null = false);

}  // namespace query
