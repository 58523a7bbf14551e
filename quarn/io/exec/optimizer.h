#pragma once

// The rewrites run once over every plan the scanner assembles:
// - `CoalesceTake`: a take directly over another take (or over a coalescing node over
//   one) becomes one take over the lower take's input, reading the columns of both in one
//   take per batch; a projection restores the column order the plan above expects.
// - `SimplifyProjection`: a projection that passes its input through unchanged (every
//   column in place, under its own name, same schema) is removed.
//
// Both are stateless and shared.

#include <memory>
#include <string>
#include <vector>

#include "platform/query/optimizer.h"
#include "quarn/io/exec/take.h"

namespace quarn {

class CoalesceTake final : public query::PhysicalOptimizerRule {
 public:
  query::Result<query::PlanRef> optimize(query::PlanRef plan,
                                         const query::SessionConfig& config) const override;
  std::string name() const override { return "coalesce_take"; }
  bool schema_check() const override { return true; }
  std::string debug() const { return "CoalesceTake"; }
};

class SimplifyProjection final : public query::PhysicalOptimizerRule {
 public:
  query::Result<query::PlanRef> optimize(query::PlanRef plan,
                                         const query::SessionConfig& config) const override;
  std::string name() const override { return "simplify_projection"; }
  bool schema_check() const override { return true; }
  std::string debug() const { return "SimplifyProjection"; }
};

// `CoalesceTake` then `SimplifyProjection`.
std::vector<std::shared_ptr<query::PhysicalOptimizerRule>> physical_optimizer_rules();

// `outer` rebuilt over `inner`'s input, under a projection to `outer`'s column order when
// the rebuilt take orders them differently. When the rebuild fails, or loses a column of
// the old output, the pair is left as it was (`outer` itself is returned).
query::PlanRef merge_take_pair(const TakeExec& inner, const TakeExec& outer);

}  // namespace quarn
