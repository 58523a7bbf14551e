/*
 * Renders scalar index queries in three forms: a debug text, a readable description naming the
 * column, and a logical filter expression over that column. `SargableQuery` picks the form by
 * visiting the alternative held in `kind_`, with helpers for bounds and ranges. `LabelListQuery`
 * and `TextQuery` build a function call as their filter and take their description from it,
 * falling back to the debug text if the filter cannot be built. Nothing here searches an index or
 * changes a query. `same_as` compares queries through the common interface, so it first checks the
 * concrete type.
 */
#include "quarn-index/scalar/scalar_index.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "platform/base/overloaded.h"
#include "platform/columnar/compute/selection.h"
#include "platform/query/function_registry.h"

namespace quarn_index {
namespace {

using query::LogicalExpr;
using query::Operator;
using query::ScalarValue;

// The character that makes the next pattern character literal in the full-text LIKE.
constexpr char kLikeEscape = '\\';

// Values are separated by a comma without a space, and an empty vector gives an empty string, so
// `debug_values` shows it as "[]".
std::string join_values(const std::vector<ScalarValue>& values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out += ',';
    out += values[i].to_string();
  }
  return out;
}

std::string debug_values(const std::vector<ScalarValue>& values) {
  return "[" + join_values(values) + "]";
}

// The value of an unbounded side is not read; that case leaves the switch and reaches the final
// return.
std::string debug_bound(const Bound& bound) {
  switch (bound.kind) {
    case Bound::Kind::Included:
      return fmt::format("Included({})", bound.value.to_string());
    case Bound::Kind::Excluded:
      return fmt::format("Excluded({})", bound.value.to_string());
    case Bound::Kind::Unbounded:
      break;
  }
  return "Unbounded";
}

// " >= " or " > " for a lower bound, " <= " or " < " for an upper one.
std::string_view bound_operator_text(const Bound& bound, bool lower) {
  // Any kind other than Included counts as exclusive here, so callers must rule out an unbounded
  // side first, as `describe_range` does.
  const bool included = bound.kind == Bound::Kind::Included;
  if (lower) return included ? " >= " : " > ";
  return included ? " <= " : " < ";
}

// Has the same precondition as `bound_operator_text` and must agree with it, so that a range's
// description and its filter show the same comparison.
Operator bound_operator(const Bound& bound, bool lower) {
  const bool included = bound.kind == Bound::Kind::Included;
  if (lower) return included ? Operator::GtEq : Operator::Gt;
  return included ? Operator::LtEq : Operator::Lt;
}

// With column x, an included 3 and an excluded 7 give "x >= 3 && x < 7". One bound gives one
// comparison, and no bounds give "true".
std::string describe_range(const SargableQuery::Range& range, std::string_view column) {
  const bool has_lower = !range.lower.is_unbounded();
  const bool has_upper = !range.upper.is_unbounded();
  std::string lower = has_lower
                          ? fmt::format("{}{}{}", column, bound_operator_text(range.lower, true),
                                        range.lower.value.to_string())
                          : std::string();
  std::string upper = has_upper
                          ? fmt::format("{}{}{}", column, bound_operator_text(range.upper, false),
                                        range.upper.value.to_string())
                          : std::string();
  if (has_lower && has_upper) return lower + " && " + upper;
  if (has_lower) return lower;
  if (has_upper) return upper;
  return "true";
}

LogicalExpr range_filter(const SargableQuery::Range& range, std::string_view column) {
  const bool has_lower = !range.lower.is_unbounded();
  const bool has_upper = !range.upper.is_unbounded();
  // Builds a new column expression on each call, as a range with two separate comparisons needs
  // one for each side.
  auto column_ref = [&] { return query::col(std::string(column)); };
  // BETWEEN includes both ends, so it fits only when both bounds are included. From 3 included to
  // 7 excluded has to become x >= 3 AND x < 7 instead, or the rows equal to 7 would be added.
  if (has_lower && has_upper && range.lower.kind == Bound::Kind::Included &&
      range.upper.kind == Bound::Kind::Included) {
    return query::BetweenExpr{column_ref(), false, query::lit(range.lower.value),
                              query::lit(range.upper.value)};
  }
  auto side = [&](const Bound& bound, bool lower) {
    return query::binary(column_ref(), bound_operator(bound, lower), query::lit(bound.value));
  };
  if (has_lower && has_upper) {
    return query::binary(side(range.lower, true), Operator::And, side(range.upper, false));
  }
  if (has_lower) return side(range.lower, true);
  if (has_upper) return side(range.upper, false);
  // With no bound there is nothing to test, so the filter is the constant true, in line with the
  // "true" of `describe_range`.
  return query::lit(ScalarValue::boolean(true));
}

// The user's text as a LIKE pattern that matches it literally: the wildcards and the
// escape character itself are escaped, so "50%" finds "50%" and not "500".
std::string literal_like_pattern(std::string_view text) {
  std::string out;
  // Only a starting size: each escaped character adds one more byte and the string grows as
  // needed.
  out.reserve(text.size());
  for (char c : text) {
    // The escape goes in front of the character, so `a_b\c` becomes `a\_b\\c`. Leaving out the
    // escape character itself would let a backslash in the text change the meaning of what follows
    // it.
    if (c == '%' || c == '_' || c == kLikeEscape) out += kLikeEscape;
    out += c;
  }
  return out;
}

// A one-row list literal of `labels` whose item field is a non-nullable "item" of the
// labels' type (Null for no labels).
Result<ScalarValue> label_list_literal(const std::vector<ScalarValue>& labels) {
  columnar::ArrayRef items;
  // Without labels there is no array to join or to take an item type from, so this case is handled
  // apart from `concat`.
  if (labels.empty()) {
    items = columnar::new_empty_array(columnar::DataType::null());
  } else {
    std::vector<columnar::ArrayRef> parts;
    parts.reserve(labels.size());
    for (const auto& label : labels) parts.push_back(label.to_array());
    auto joined = columnar::compute::concat(parts);
    if (!joined) return std::unexpected(quarn_core::arrow_error_to_quarn_error(joined.error()));
    items = std::move(*joined);
  }
  auto item = columnar::Field::make("item", items->type(), false);
  // The two offsets delimit the single row: three labels give {0, 3}, and no labels give {0, 0},
  // which is one empty list and not a missing row. The item count must fit in 32 bits.
  auto list = columnar::ListArray::make({0, int32_t(items->length())}, items, std::nullopt, item);
  if (!list) return std::unexpected(quarn_core::arrow_error_to_quarn_error(list.error()));
  return ScalarValue(columnar::Scalar(*list));
}

LogicalExpr function_call(query::ScalarUDFRef function, std::vector<LogicalExpr> args) {
  return query::ScalarFunctionExpr{std::move(function), std::move(args)};
}

}  // namespace

std::string SargableQuery::debug() const {
  // There is no catch-all branch, so an alternative added to the variant will not compile until it
  // is handled here and in the other two visits.
  return std::visit(
      base::Overloaded{
          [](const Range& r) {
            return fmt::format("Range({}, {})", debug_bound(r.lower), debug_bound(r.upper));
          },
          [](const IsIn& q) { return fmt::format("IsIn({})", debug_values(q.values)); },
          [](const Equals& q) { return fmt::format("Equals({})", q.value.to_string()); },
          [](const FullTextSearch& q) {
            // Doubled braces are how the format library writes a literal brace. Columns a and b
            // with the text hi print as `FullTextSearchQuery { columns: [a, b], query: "hi" }`
            // inside the outer parentheses.
            return fmt::format(
                "FullTextSearch(FullTextSearchQuery {{ columns: [{}], query: \"{}\" }})",
                fmt::join(q.query.columns, ", "), q.query.query);
          },
          [](const IsNull&) { return std::string("IsNull"); },
      },
      kind_);
}

// The text is meant for reading: the full-text form shows only the search text, without the
// column, and a range without bounds shows only "true".
std::string SargableQuery::describe(std::string_view column) const {
  return std::visit(
      base::Overloaded{
          [&](const Range& r) { return describe_range(r, column); },
          [&](const IsIn& q) { return fmt::format("{} IN [{}]", column, join_values(q.values)); },
          [&](const Equals& q) { return fmt::format("{} = {}", column, q.value.to_string()); },
          [&](const FullTextSearch& q) { return fmt::format("fts({})", q.query.query); },
          [&](const IsNull&) { return fmt::format("{} IS NULL", column); },
      },
      kind_);
}

Result<LogicalExpr> SargableQuery::to_filter_expr(std::string_view column) const {
  auto column_ref = [&] { return query::col(std::string(column)); };
  // The branches build different expression types, so each lambda states `LogicalExpr` as its
  // return type; a visit needs one common type. None of these branches produces an error.
  return std::visit(base::Overloaded{
                        [&](const Range& r) -> LogicalExpr { return range_filter(r, column); },
                        [&](const IsIn& q) -> LogicalExpr {
                          // One literal per value, in the given order and with duplicates kept; no
                          // values give an empty list.
                          std::vector<LogicalExpr> list;
                          list.reserve(q.values.size());
                          for (const auto& v : q.values) list.push_back(query::lit(v));
                          return query::InListExpr{column_ref(), std::move(list), false};
                        },
                        [&](const Equals& q) -> LogicalExpr {
                          return query::binary(column_ref(), Operator::Eq, query::lit(q.value));
                        },
                        [&](const FullTextSearch& q) -> LogicalExpr {
                          // The escape character passed here must be the one
                          // `literal_like_pattern` inserts, or the added backslashes would be
                          // matched as part of the text.
                          return query::LikeExpr{
                              false, column_ref(),
                              query::lit(ScalarValue::utf8(literal_like_pattern(q.query.query))),
                              kLikeEscape, false};
                        },
                        [&](const IsNull&) -> LogicalExpr {
                          // A comparison with null by `=` is never true in SQL, so null rows need
                          // this separate test.
                          return query::IsExpr{query::IsExpr::Kind::Null, column_ref()};
                        },
                    },
                    kind_);
}

bool SargableQuery::same_as(const IndexQuery& other) const {
  // The cast gives null for another kind of query, so the null check must come before the
  // comparison. Queries of different classes are then simply unequal.
  const auto* same = other.as_any().as<SargableQuery>();
  return same != nullptr && *same == *this;
}

std::string LabelListQuery::debug() const {
  return fmt::format("{}({})", kind_ == Kind::HasAllLabels ? "HasAllLabels" : "HasAnyLabel",
                     debug_values(labels_));
}

std::string LabelListQuery::describe(std::string_view column) const {
  // Describing the filter expression itself keeps the text in step with what is evaluated. `debug`
  // needs no list literal, so it still works when building one fails.
  auto expr = to_filter_expr(column);
  if (!expr)
    return fmt::format("{} (labels cannot form a list: {})", debug(), expr.error().to_string());
  return expr->to_string();
}

Result<LogicalExpr> LabelListQuery::to_filter_expr(std::string_view column) const {
  // Returns early with the error if the labels cannot be joined into one list.
  QUARN_ASSIGN_OR_RETURN(ScalarValue list, label_list_literal(labels_));
  // For labels a and b, a row holding a and c passes the any form but not the all form.
  auto function =
      kind_ == Kind::HasAllLabels ? query::array_has_all_udf() : query::array_has_any_udf();
  return function_call(std::move(function),
                       {query::col(std::string(column)), query::lit(std::move(list))});
}

bool LabelListQuery::same_as(const IndexQuery& other) const {
  const auto* same = other.as_any().as<LabelListQuery>();
  return same != nullptr && *same == *this;
}

std::string TextQuery::debug() const {
  return fmt::format("StringContains(\"{}\")", text_);
}

std::string TextQuery::describe(std::string_view column) const {
  // The description follows the filter, and the debug text stands in if the result holds an error.
  auto expr = to_filter_expr(column);
  return expr ? expr->to_string() : debug();
}

Result<LogicalExpr> TextQuery::to_filter_expr(std::string_view column) const {
  // The text is passed as it is, with no escaping, because this is a function argument and not a
  // LIKE pattern as in the full-text branch of `SargableQuery`.
  return function_call(query::contains_udf(),
                       {query::col(std::string(column)), query::lit(ScalarValue::utf8(text_))});
}

bool TextQuery::same_as(const IndexQuery& other) const {
  const auto* same = other.as_any().as<TextQuery>();
  // Two text queries are the same when their texts are equal; the null check guards the access for
  // other query classes.
  return same != nullptr && same->text_ == text_;
}

}  // namespace quarn_index
