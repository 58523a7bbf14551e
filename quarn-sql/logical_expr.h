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

// Rewrites the literals next to columns in comparisons, arithmetic, BETWEEN and IN lists.
// A literal inside an arithmetic subtree is coerced toward the column of that subtree (so
// `x = y / 2` with Int64 y stays an integer division) and only a subtree without columns
// takes the compared column's type.
quarn_core::Result<query::LogicalExpr> resolve_expr(const query::LogicalExpr& expr,
                                                    const query::PlanSchema& schema);

}  // namespace quarn_sql
