#pragma once

// Type coercion: rewrites an expression so that every operator and function sees the
// types it works on, by inserting casts. The rules:
//   - numbers widen to a common type (integers to the wider integer, a signed and an
//     unsigned integer to a signed one wide enough, integers and floats to Float64, or to
//     Float32 beside 8- and 16-bit integers);
//   - in comparisons, BETWEEN and IN, text meets a number as that number type and a date
//     or timestamp as that temporal type; Utf8 and LargeUtf8 meet as LargeUtf8; an
//     untyped null takes the other side's type;
//   - in comparisons, BETWEEN and IN a literal beside an expression of another type is
//     converted to that type when the conversion is exact (so a filter keeps comparing
//     the column as it is stored), except that a number is never turned into text: a
//     text column beside a number compares as that number type;
//   - in arithmetic a literal keeps its own type and the operands widen to the common
//     type (decimals compute exactly, each keeping its scale: see `arithmetic_operand_types`) (`i8
//     + 100` is Int64, `id / Float32(4.0)` Float64), so a result never changes with the literal's
//     type; only an integer literal beside a 64-bit integer that holds it takes that type (`u64 +
//     1` stays UInt64). Integer overflow is an error when the expression runs;
//   - a cast of a literal is folded into a literal; texts cast to dates and timestamps
//     read as literals do ("2024-01-31", "2024-01-31 10:00:00[.fraction]");
//   - AND, OR, NOT and CASE conditions need Booleans; LIKE needs texts; || casts non-text
//     operands to Utf8;
//   - function arguments follow the function's signature (Uniform and Exact casts,
//     UserDefined through its `coerce_types`).
// Failures are Plan errors naming the operand types, e.g. "Cannot infer common argument
// type for comparison operation Int64 = Boolean".

#include <optional>
#include <utility>

#include "platform/columnar/type.h"
#include "platform/query/expr_schema.h"
#include "platform/query/logical_expr.h"

namespace query {

Result<LogicalExpr> coerce_types(LogicalExpr expr, const PlanSchema& schema);

// The type two comparison operands meet as; none when they cannot be compared. Numbers
// meet as `numeric_coercion` has it, except that a UInt64 beside a signed integer meets it
// as Decimal128(20, 0), the one type that holds every value of both.
std::optional<columnar::DataType> comparison_coercion(const columnar::DataType& left,
                                                      const columnar::DataType& right);
// The type two arithmetic operands meet as; none when either is not a number.
std::optional<columnar::DataType> numeric_coercion(const columnar::DataType& left,
                                                   const columnar::DataType& right);

// The types the two operands of arithmetic convert to: both the one `numeric_coercion`
// gives, except beside a Decimal128 (and no float), where each side keeps its own scale:
// a decimal stays as it is and an integer becomes the decimal that holds it (Int32 as
// Decimal128(10, 0)), since decimal arithmetic computes exactly across scales. None when
// either is not a number.
std::optional<std::pair<columnar::DataType, columnar::DataType>> arithmetic_operand_types(
    const columnar::DataType& left, const columnar::DataType& right);
// The type of `left op right` (an arithmetic operator) once the operands have the types
// above: for two decimals the precision and scale of exact decimal arithmetic, else the
// operands' common type. None when they cannot meet.
std::optional<columnar::DataType> arithmetic_result_type(Operator op,
                                                         const columnar::DataType& left,
                                                         const columnar::DataType& right);

// `value` as a value of `type` when the conversion is exact (converting back gives the
// value again); texts convert to numbers, dates ("2024-01-31") and timestamps
// ("2024-01-31 10:00:00[.fraction]"). A null becomes the typed null. None otherwise.
std::optional<ScalarValue> convert_literal(const ScalarValue& value,
                                           const columnar::DataType& type);

}  // namespace query
