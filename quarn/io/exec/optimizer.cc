/*
 * Rewrites physical plans with two rules, each a per-node function that transform_down applies
 * from the root towards the leaves. A function returns the node it was given when it has nothing
 * to change, so a plan without a match passes through as it is. The take rule may put a projection
 * on top of the merged take, and the projection rule then sees that node too.
 */
#include "quarn/io/exec/optimizer.h"

#include <algorithm>
#include <utility>

#include "platform/query/operators.h"

namespace quarn {

namespace {

query::Result<query::PlanRef> coalesce_take_walk(query::PlanRef plan) {
  const auto* outer = plan->as<TakeExec>();
  if (outer == nullptr) return plan;
  const query::PlanRef& child = outer->input();
  if (const auto* inner = child->as<TakeExec>()) return merge_take_pair(*inner, *outer);
  // The coalescing node goes away together with the lower take, because the merged take reads
  // straight from the lower take's input.
  if (query::is_coalesce_batches(*child)) {
    std::vector<query::PlanRef> below = child->children();
    if (!below.empty()) {
      if (const auto* inner = below.front()->as<TakeExec>()) {
        return merge_take_pair(*inner, *outer);
      }
    }
  }
  return plan;
}

query::Result<query::PlanRef> simplify_projection_walk(query::PlanRef plan) {
  const auto* exprs = query::projection_exprs(*plan);
  if (exprs == nullptr) return plan;
  std::vector<query::PlanRef> children = plan->children();
  if (children.size() != 1) return plan;
  const columnar::SchemaRef in = children.front()->schema();
  const columnar::SchemaRef out = plan->schema();
  // The cheap pointer comparison comes first. Schema equality covers metadata as well, so a
  // projection that drops its input's metadata stays.
  if (in != out && !(*in == *out)) return plan;
  for (size_t i = 0; i < exprs->size(); ++i) {
    const auto& [expr, name] = (*exprs)[i];
    const auto* column = expr->as<query::ColumnExpr>();
    // Equal schemas don't prove equal data: `b@1 as a, a@0 as b` over two Int32 columns can match
    // the input schema, yet index 1 at position 0 shows the swap.
    if (column == nullptr || column->index() != int(i) || column->name() != name) return plan;
  }
  return children.front();
}

}  // namespace

query::PlanRef merge_take_pair(const TakeExec& inner, const TakeExec& outer) {
  // Needs `outer` to be owned by a shared pointer already; each bail-out below hands back this
  // same node.
  const query::PlanRef unchanged = outer.shared_from_this();
  const columnar::SchemaRef old_schema = outer.schema();
  query::Result<query::PlanRef> rebuilt = outer.with_new_children({inner.input()});
  if (!rebuilt) return unchanged;
  const columnar::SchemaRef new_schema = (*rebuilt)->schema();
  const size_t common = std::min(old_schema->fields().size(), new_schema->fields().size());
  bool same_order = true;
  for (size_t i = 0; i < common; ++i) {
    same_order =
        same_order && old_schema->field(int(i))->name() == new_schema->field(int(i))->name();
  }
  // Extra columns at the end are let through. Old order [a, _rowid, s, b] against new [a, _rowid,
  // b, s] differs at position 2, so a projection picks s@3, then b@2.
  if (same_order && old_schema->fields().size() <= new_schema->fields().size()) return *rebuilt;
  std::vector<std::pair<query::PhysicalExprRef, std::string>> exprs;
  for (const columnar::FieldRef& field : old_schema->fields()) {
    query::Result<query::PhysicalExprRef> column = query::column(field->name(), *new_schema);
    // A column the rebuilt take lost: merging would change the plan's output.
    if (!column) return unchanged;
    exprs.emplace_back(std::move(*column), field->name());
  }
  query::Result<query::PlanRef> projected = query::projection_exec(std::move(exprs), *rebuilt);
  if (!projected) return unchanged;
  return *projected;
}

query::Result<query::PlanRef> CoalesceTake::optimize(query::PlanRef plan,
                                                     const query::SessionConfig&) const {
  return query::transform_down(std::move(plan), coalesce_take_walk);
}

query::Result<query::PlanRef> SimplifyProjection::optimize(query::PlanRef plan,
                                                           const query::SessionConfig&) const {
  return query::transform_down(std::move(plan), simplify_projection_walk);
}

std::vector<std::shared_ptr<query::PhysicalOptimizerRule>> physical_optimizer_rules() {
  return {std::make_shared<CoalesceTake>(), std::make_shared<SimplifyProjection>()};
}

}  // namespace quarn
