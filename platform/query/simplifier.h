#pragma once

// `ExprSimplifier`: rewrites a logical expression into a simpler equivalent one, in
// cycles until nothing changes (at most `max_cycles`, 3 by default):
//   - guarantees first, when given (guarantees.h);
//   - constant folding: an operator, cast, IS test, BETWEEN, IN list or immutable
//     function whose operands are all literals becomes its value (a step that would fail,
//     such as an overflow or a cast of text that does not parse, is left as it is, so the
//     error surfaces when the expression runs);
//   - Boolean rules under three-valued logic: x AND true = x, x AND false = false,
//     x OR false = x, x OR true = true, x AND x = x, NOT NOT x = x, NOT of a comparison is
//     the opposite comparison, IS NULL / IS NOT NULL of a never-null expression is
//     false / true;
//   - canonical forms (on by default): a literal moves to the right of a comparison (the
//     operator mirrored), BETWEEN becomes x >= low AND x <= high (NOT BETWEEN: x < low OR
//     x > high), and an IN list of one item becomes x = item (x != item).
// Thread-compatible; the schema is only read.

#include <vector>

#include "platform/query/expr_schema.h"
#include "platform/query/guarantees.h"
#include "platform/query/logical_expr.h"

namespace query {

class ExprSimplifier {
 public:
  explicit ExprSimplifier(PlanSchema schema) : schema_(std::move(schema)) {}

  ExprSimplifier& with_guarantees(std::vector<Guarantee> guarantees) {
    guarantees_ = std::move(guarantees);
    return *this;
  }
  // The expression is a filter: null counts as false where that is sound (see
  // apply_filter_guarantees), so possibly-null guarantees settle comparisons too.
  ExprSimplifier& as_filter(bool on) {
    filter_ = on;
    return *this;
  }
  ExprSimplifier& with_canonicalize(bool on) {
    canonicalize_ = on;
    return *this;
  }
  ExprSimplifier& with_max_cycles(int cycles) {
    max_cycles_ = cycles;
    return *this;
  }

  Result<LogicalExpr> simplify(LogicalExpr expr) const;

 private:
  Result<LogicalExpr> one_cycle(LogicalExpr expr) const;

  PlanSchema schema_;
  std::vector<Guarantee> guarantees_;
  bool canonicalize_ = true;
  bool filter_ = false;
  int max_cycles_ = 3;
};

// The value of an expression without columns, when it can be worked out here; none
// otherwise (columns, failing steps, volatile functions).
std::optional<ScalarValue> evaluate_constant(const LogicalExpr& expr);

}  // namespace query
