/*
 * Runs rules over a physical plan one after another, each rule getting the plan the last one
 * returned, and stops at the first error. transform_down is the tree walk, which hands errors from
 * the callback straight up.
 */
#include "platform/query/optimizer.h"

#include <fmt/format.h>

#include "platform/base/result.h"

namespace query {

Result<PlanRef> transform_down(PlanRef plan, const PlanRewrite& rewrite) {
  QUARN_ASSIGN_OR_RETURN(PlanRef node, rewrite(std::move(plan)));
  std::vector<PlanRef> children = node->children();
  bool changed = false;
  for (auto& child : children) {
    QUARN_ASSIGN_OR_RETURN(PlanRef next, transform_down(child, rewrite));
    // One changed child is enough to rebuild the node. The comparison has to come before the move
    // below overwrites child.
    changed = changed || next != child;
    child = std::move(next);
  }
  if (!changed) return node;
  return node->with_new_children(std::move(children));
}

namespace {
bool same_schema(const columnar::Schema& a, const columnar::Schema& b) {
  if (a.num_fields() != b.num_fields()) return false;
  for (int i = 0; i < a.num_fields(); ++i)
    if (a.field(i)->name() != b.field(i)->name() || a.field(i)->type() != b.field(i)->type())
      return false;
  return true;
}
}  // namespace

Result<PlanRef> optimize_plan(PlanRef plan,
                              const std::vector<std::shared_ptr<PhysicalOptimizerRule>>& rules,
                              const SessionConfig& config) {
  for (const auto& rule : rules) {
    // Fetched before plan is overwritten, since the check needs the schema as it stood before this
    // rule.
    SchemaRef before = plan->schema();
    QUARN_ASSIGN_OR_RETURN(plan, rule->optimize(plan, config));
    if (rule->schema_check() && !same_schema(*before, *plan->schema()))
      return std::unexpected(QueryError::internal(fmt::format(
          "PhysicalOptimizer rule '{}' failed, due to generate a different schema", rule->name())));
  }
  return plan;
}

}  // namespace query
