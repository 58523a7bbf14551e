#pragma once

// Physical optimiser rules. A rule rewrites a plan into an equivalent one; `schema_check`
// says whether the optimiser verifies that the rewritten plan keeps the schema (field
// names and types), failing with Internal otherwise.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/query/execution_plan.h"

namespace query {

class PhysicalOptimizerRule {
 public:
  virtual ~PhysicalOptimizerRule() = default;
  virtual Result<PlanRef> optimize(PlanRef plan, const SessionConfig& config) const = 0;
  virtual std::string name() const = 0;
  virtual bool schema_check() const { return true; }
};

// Rewrites top-down: `rewrite` sees a node before its children, then the children of
// what it returned are rewritten in turn. A node is rebuilt (with_new_children) only when
// one of its children changed; otherwise the same object is kept.
using PlanRewrite = std::function<Result<PlanRef>(PlanRef)>;
Result<PlanRef> transform_down(PlanRef plan, const PlanRewrite& rewrite);

// Runs the rules in order, checking the schema after each rule that asks for it.
Result<PlanRef> optimize_plan(PlanRef plan,
                              const std::vector<std::shared_ptr<PhysicalOptimizerRule>>& rules,
                              const SessionConfig& config);

}  // namespace query
