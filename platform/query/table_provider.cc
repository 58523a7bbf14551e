/*
 * Supplies two kinds of table, one over record batches in memory and one over partition streams,
 * and the DataFrame methods that stack operators on a scan. A table's scan returns a plan; each
 * DataFrame transformation wraps the current plan in a further node and returns a new DataFrame
 * with the same task context, leaving the old one usable. Expressions are resolved against the
 * current schema at each call, so an error in one is returned by the call that introduced it. The
 * DataFrame methods run a plan only in execute_stream, which collect also goes through.
 */
#include "platform/query/table_provider.h"

#include <fmt/format.h>

#include "platform/base/result.h"
#include "platform/query/operator_base.h"

namespace query {
namespace {

class MemoryTable final : public TableProvider {
 public:
  MemoryTable(SchemaRef schema, std::vector<std::vector<RecordBatchRef>> parts)
      : schema_(std::move(schema)), parts_(std::move(parts)) {}
  SchemaRef schema() const override { return schema_; }
  // The filters are not applied, so a caller that passes some must still filter the output, and
  // the limit counts unfiltered rows. The projection goes straight into memory_exec.
  Result<PlanRef> scan(const std::shared_ptr<TaskContext>&,
                       const std::optional<std::vector<int>>& projection,
                       const std::vector<LogicalExpr>&,
                       std::optional<int64_t> limit) const override {
    QUARN_ASSIGN_OR_RETURN(PlanRef plan, memory_exec(schema_, parts_, projection));
    if (limit) plan = global_limit_exec(plan, 0, limit);
    return plan;
  }

 private:
  SchemaRef schema_;
  std::vector<std::vector<RecordBatchRef>> parts_;
};

// A leaf plan node with one output partition for each stream, where partition p runs stream p.
class StreamingTableExec final : public internal::Node {
 public:
  // The base is initialized before the members, so partitions.size() is read before the vector is
  // moved away. Moving it any earlier would make the node report the wrong partition count.
  StreamingTableExec(SchemaRef schema, std::vector<PartitionStreamRef> partitions)
      : Node(std::move(schema), internal::props_of(static_cast<int>(partitions.size()))),
        partitions_(std::move(partitions)) {}
  std::string name() const override { return "StreamingTableExec"; }
  std::vector<PlanRef> children() const override { return {}; }
  Result<PlanRef> with_new_children(std::vector<PlanRef> c) const override {
    // A leaf has no inputs to replace, so only an empty list is accepted and the node returns
    // itself instead of a copy.
    QUARN_TRY(check_children(*this, c, 0));
    return shared_from_this();
  }
  Result<RecordBatchStream> execute(int p, std::shared_ptr<TaskContext> ctx) const override {
    // Must come before the indexing below, which has no bounds check.
    QUARN_TRY(check_partition(*this, p));
    // ctx is passed on rather than moved, because meter needs it afterwards.
    QUARN_ASSIGN_OR_RETURN(RecordBatchStream s, partitions_[static_cast<size_t>(p)]->execute(ctx));
    return meter(std::move(s), ctx);
  }
  Result<Statistics> statistics() const override { return Statistics::unknown(*schema_); }
  std::string display() const override {
    return fmt::format("StreamingTableExec: partitions={}", partitions_.size());
  }

 private:
  std::vector<PartitionStreamRef> partitions_;
};

// Scans through StreamingTableExec, which emits full rows, so column selection and limit are added
// as separate nodes above it.
class StreamingTable final : public TableProvider {
 public:
  StreamingTable(SchemaRef schema, std::vector<PartitionStreamRef> partitions)
      : schema_(std::move(schema)), partitions_(std::move(partitions)) {}
  SchemaRef schema() const override { return schema_; }
  Result<PlanRef> scan(const std::shared_ptr<TaskContext>&,
                       const std::optional<std::vector<int>>& projection,
                       const std::vector<LogicalExpr>&,
                       std::optional<int64_t> limit) const override {
    // The node gets its own list of references to the same streams, so the table keeps its list
    // for later scans.
    PlanRef plan = std::make_shared<StreamingTableExec>(schema_, partitions_);
    if (projection) {
      std::vector<std::pair<PhysicalExprRef, std::string>> exprs;
      // Entries are positions in the table schema, checked before field(i) is read. Output follows
      // the list, so {2, 0} gives column 2 and then column 0.
      for (int i : *projection) {
        if (i < 0 || i >= schema_->num_fields())
          return std::unexpected(
              QueryError::plan(fmt::format("projection index {} is out of bounds", i)));
        exprs.emplace_back(column(schema_->field(i)->name(), i), schema_->field(i)->name());
      }
      QUARN_ASSIGN_OR_RETURN(plan, projection_exec(std::move(exprs), std::move(plan)));
    }
    // Placed above the projection, so the two parts of the plan stay independent; as no filter is
    // applied here, the limit counts raw rows.
    if (limit) plan = global_limit_exec(std::move(plan), 0, limit);
    return plan;
  }

 private:
  SchemaRef schema_;
  std::vector<PartitionStreamRef> partitions_;
};

}  // namespace

// Compares schemas by value and refuses the table at the first mismatch, so a scan can announce
// one schema for all partitions. An empty partition list passes; a null entry must not be given,
// as each one is dereferenced.
Result<std::shared_ptr<TableProvider>> streaming_table(SchemaRef schema,
                                                       std::vector<PartitionStreamRef> partitions) {
  for (const auto& p : partitions) {
    if (!(*p->schema() == *schema))
      return std::unexpected(QueryError::plan("Mismatch between schema and batches"));
  }
  return std::make_shared<StreamingTable>(std::move(schema), std::move(partitions));
}

// Does not compare the batches with the schema; a problem that memory_exec reports appears at
// scan.
std::shared_ptr<TableProvider> memory_table(SchemaRef schema,
                                            std::vector<std::vector<RecordBatchRef>> partitions) {
  return std::make_shared<MemoryTable>(std::move(schema), std::move(partitions));
}

// Asks for the whole table, without projection, filters or limit. Later calls add those as plan
// nodes.
Result<DataFrame> DataFrame::from_table(const TableProvider& table,
                                        std::shared_ptr<TaskContext> ctx) {
  QUARN_ASSIGN_OR_RETURN(PlanRef plan, table.scan(ctx, std::nullopt, {}, std::nullopt));
  return DataFrame(std::move(plan), std::move(ctx));
}

// The common path for projections, used by select_columns and with_column too. The output holds
// just the listed expressions, in list order, and input columns not listed are gone.
Result<DataFrame> DataFrame::select(const std::vector<LogicalExpr>& exprs) const {
  std::vector<std::pair<PhysicalExprRef, std::string>> out;
  for (const auto& e : exprs) {
    QUARN_ASSIGN_OR_RETURN(PhysicalExprRef p, create_physical_expr(e, *schema()));
    out.emplace_back(std::move(p), output_name(e));
  }
  QUARN_ASSIGN_OR_RETURN(PlanRef plan, projection_exec(std::move(out), plan_));
  return DataFrame(std::move(plan), ctx_);
}

Result<DataFrame> DataFrame::select_columns(const std::vector<std::string>& names) const {
  std::vector<LogicalExpr> exprs;
  for (const auto& n : names) exprs.push_back(col(n));
  return select(exprs);
}

Result<DataFrame> DataFrame::filter(const LogicalExpr& predicate) const {
  QUARN_ASSIGN_OR_RETURN(PhysicalExprRef p, create_physical_expr(predicate, *schema()));
  QUARN_ASSIGN_OR_RETURN(PlanRef plan, filter_exec(std::move(p), plan_));
  return DataFrame(std::move(plan), ctx_);
}

// Replaces a column in its place or appends a new one. With columns a and b, naming a gives (expr
// AS a, b), and naming c gives (a, b, expr AS c). The expression is resolved against the old
// schema, so a new a may be computed from the old a.
Result<DataFrame> DataFrame::with_column(const std::string& name, const LogicalExpr& expr) const {
  std::vector<LogicalExpr> exprs;
  bool replaced = false;
  for (const auto& f : schema()->fields()) {
    if (f->name() == name) {
      exprs.push_back(LogicalExpr(AliasExpr{Box<LogicalExpr>(expr), name}));
      replaced = true;
    } else {
      exprs.push_back(col(f->name()));
    }
  }
  if (!replaced) exprs.push_back(LogicalExpr(AliasExpr{Box<LogicalExpr>(expr), name}));
  return select(exprs);
}

Result<DataFrame> DataFrame::sort(const std::vector<SortKey>& keys,
                                  std::optional<int64_t> fetch) const {
  std::vector<PhysicalSortExpr> sort_keys;
  for (const auto& k : keys) {
    QUARN_ASSIGN_OR_RETURN(PhysicalExprRef p, create_physical_expr(k.expr, *schema()));
    // The physical key stores descending rather than ascending, hence the inversion.
    sort_keys.push_back({std::move(p), !k.ascending, k.nulls_first});
  }
  QUARN_ASSIGN_OR_RETURN(PlanRef plan, sort_exec(std::move(sort_keys), plan_, fetch));
  return DataFrame(std::move(plan), ctx_);
}

Result<DataFrame> DataFrame::limit(int64_t skip, std::optional<int64_t> fetch) const {
  return DataFrame(global_limit_exec(plan_, skip, fetch), ctx_);
}

// Each pair names the left column first and the right column second, and each name is looked up
// only in its own side's schema. Swapping them fails or picks another column.
Result<DataFrame> DataFrame::join(const DataFrame& right, JoinType type,
                                  const std::vector<std::pair<std::string, std::string>>& on,
                                  bool null_equals_null) const {
  std::vector<std::pair<PhysicalExprRef, PhysicalExprRef>> keys;
  for (const auto& [l, r] : on) {
    QUARN_ASSIGN_OR_RETURN(PhysicalExprRef lp, column(l, *schema()));
    QUARN_ASSIGN_OR_RETURN(PhysicalExprRef rp, column(r, *right.schema()));
    keys.emplace_back(std::move(lp), std::move(rp));
  }
  QUARN_ASSIGN_OR_RETURN(
      PlanRef plan, hash_join_exec(plan_, right.plan_, std::move(keys), type, null_equals_null));
  return DataFrame(std::move(plan), ctx_);
}

// Group keys are planned here, but the aggregates arrive ready-made and pass through unresolved,
// so they must already fit this input.
Result<DataFrame> DataFrame::aggregate(const std::vector<LogicalExpr>& group_by,
                                       std::vector<AggregateExpr> aggregates) const {
  std::vector<std::pair<PhysicalExprRef, std::string>> groups;
  for (const auto& g : group_by) {
    QUARN_ASSIGN_OR_RETURN(PhysicalExprRef p, create_physical_expr(g, *schema()));
    groups.emplace_back(std::move(p), output_name(g));
  }
  QUARN_ASSIGN_OR_RETURN(PlanRef plan,
                         aggregate_exec(std::move(groups), std::move(aggregates), plan_));
  return DataFrame(std::move(plan), ctx_);
}

Result<RecordBatchStream> DataFrame::execute_stream() const {
  // Only partition 0 is executed below, so a plan with several partitions has to be merged first
  // or the rows of the others would be missing. A plan with no partitions takes the merging path
  // too.
  PlanRef plan = plan_->output_partitions() == 1 ? plan_ : coalesce_partitions_exec(plan_);
  return plan->execute(0, ctx_);
}

// Holds the full result in memory, and each call executes the plan anew.
Result<std::vector<RecordBatchRef>> DataFrame::collect() const {
  QUARN_ASSIGN_OR_RETURN(RecordBatchStream s, execute_stream());
  return collect_stream(std::move(s));
}

}  // namespace query
