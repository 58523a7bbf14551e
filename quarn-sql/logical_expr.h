#pragma once

// Aligning the constants of a converted filter with the column types: a constant compared
// with a column becomes a constant of the column's exact type, so scans and indices compare
// like with like and never cast the column side. A number the column's type cannot hold
// exactly is the exception: it keeps its type and the column is compared in the wider one.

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

// `value` as a value of `type` for a comparison or arithmetic beside an operand of that
// type: a number (integer, Float32, Float64) only when the type holds it exactly (0.1 is no
// Float32 value, 1.5 and 300 no Int8 one), so that SQL's comparison in the wider type is
// kept; any other value as `coerce_scalar_value` converts it. None otherwise.
std::optional<query::ScalarValue> align_scalar_value(const query::ScalarValue& value,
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
//   type (`align_scalar_value`); a number the type cannot hold exactly stays as written,
//   so the engine compares in the wider type and `g = 0.1` on a Float32 column or
//   `b = 1.5` on an integer one matches no row; any other literal that does not convert
//   is refused (InvalidInput "Received literal ...");
// - a literal inside an arithmetic subtree that holds a column follows the column beside
//   it in that subtree when the column's type holds the value (`x = y / 2` with Int64 `y`
//   stays an integer division); a value it cannot hold (2.5 beside Int64) is kept as
//   written, so the engine's arithmetic coercion widens the subtree: never an error;
// - an arithmetic subtree without columns takes the compared column's type throughout.
quarn_core::Result<query::LogicalExpr> resolve_expr(const query::LogicalExpr& expr,
                                                    const query::PlanSchema& schema);

}  // namespace quarn_sql
