#pragma once

// Aligning the constants of a converted filter with the column types: a constant compared
// with a column becomes a constant of the column's exact type, so scans and indices compare
// like with like and never cast the column side.

#include <optional>

#include "platform/columnar/type.h"
#include "platform/query/expr_schema.h"
#include "platform/query/logical_expr.h"
#include "platform/query/scalar_value.h"
#include "quarn-core/error.h"

namespace quarn_sql {

// `value` as a value of `type` when the conversion is allowed: integers within the
// target's range, integers to floats, floats to wider or narrower floats, Utf8 to and from
// LargeUtf8, lists cast item by item, dates, times and timestamps between units. Floats
// never become integers and text never becomes a number or a date. None otherwise.
std::optional<query::ScalarValue> coerce_scalar_value(const query::ScalarValue& value,
                                                      const columnar::DataType& type);

// The type of the column (or nested field path through get_field) that `expr` denotes.
std::optional<columnar::DataType> resolve_column_type(const query::LogicalExpr& expr,
                                                      const query::PlanSchema& schema);

// The literal `expr` coerced to `type`; InvalidInput when it is no literal or does not
// convert.
quarn_core::Result<query::LogicalExpr> resolve_literal(const query::LogicalExpr& expr,
                                                       const columnar::DataType& type);

// Rewrites the literals next to columns in comparisons, BETWEEN and IN lists, by one rule:
// - a literal compared with a column (or nested field) becomes a literal of its exact
//   type, or the filter is refused (InvalidInput "Received literal ...");
// - a literal inside an arithmetic subtree that holds a column follows the column beside
//   it in that subtree when the column's type holds the value (`x = y / 2` with Int64 `y`
//   stays an integer division); a value it cannot hold (2.5 beside Int64) is kept as
//   written, so the engine's arithmetic coercion widens the subtree: never an error;
// - an arithmetic subtree without columns takes the compared column's type throughout.
quarn_core::Result<query::LogicalExpr> resolve_expr(const query::LogicalExpr& expr,
                                                    const query::PlanSchema& schema);

}  // namespace quarn_sql
