#pragma once

// What is known about the values of one column expression over a set of rows (a page, a
// batch), from statistics: not null with every value in [min, max], possibly null with
// every non-null value in [min, max], or null in every row. `apply_guarantees` replaces
// the parts of an expression that such knowledge settles, so that a filter which cannot
// match becomes the literal false and the rows need not be read.

#include <vector>

#include "platform/columnar/type.h"
#include "platform/query/logical_expr.h"
#include "platform/query/scalar_value.h"

namespace query {

struct Guarantee {
  enum class Kind { NotNull, MaybeNull, AllNull };

  // `expr` is the column (or field path through get_field) the knowledge is about. The
  // bounds are inclusive and of the column's type; an all-null guarantee has only a type.
  static Guarantee not_null(LogicalExpr expr, ScalarValue min, ScalarValue max);
  static Guarantee maybe_null(LogicalExpr expr, ScalarValue min, ScalarValue max);
  static Guarantee all_null(LogicalExpr expr, columnar::DataType type);

  LogicalExpr expr;
  Kind kind;
  ScalarValue min;
  ScalarValue max;
};

// Rewrites `expr` bottom-up under the guarantees (the first guarantee for an expression
// counts):
//   - an all-null column becomes the typed null; a not-null column whose min equals its
//     max becomes that value;
//   - IS NULL / IS NOT NULL of a not-null column become false / true;
//   - a comparison of a not-null column with a literal of its type becomes true or false
//     where the range settles it; a possibly-null column's comparison is never made
//     constant (its null rows would answer null, not false);
//   - IN list items outside the range are dropped (a not-null column with nothing left
//     gives false, or true for NOT IN).
// Nothing else changes; run the simplifier afterwards to fold what this leaves.
LogicalExpr apply_guarantees(LogicalExpr expr, const std::vector<Guarantee>& guarantees);

// For an expression used as a filter, where a row is kept only when the result is true
// and null therefore counts as false. At the positions reached from the root through AND
// and OR only (where that equivalence holds), a null Boolean literal becomes false, and a
// possibly-null column's comparison that the range settles becomes false, or IS NOT NULL
// of the column when it holds for every value.
LogicalExpr apply_filter_guarantees(LogicalExpr expr, const std::vector<Guarantee>& guarantees);

}  // namespace query
