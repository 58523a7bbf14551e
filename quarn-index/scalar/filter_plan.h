#pragma once

// The split of a scan's filter into what scalar indices answer (an `IndexExpr`) and a
// residual that the scan evaluates on the rows.
//
// A `ColumnIndexCatalog` tells which columns carry a usable index, of which Arrow type, and
// which `QueryParser` turns conditions on them into index queries. Translation is
// conservative: a shape it does not know, or one whose index answer could differ from
// SQL's three-valued result, stays residual. In particular:
// - comparisons, ranges and IN lists never hand a null literal to an index (SQL never
//   matches NULL), and NOT IN with a null literal stays residual;
// - only `SargableQuery` leaves are ever negated: the evaluation blocks their column's
//   null rows with their matches, which label-list and text indices cannot do.
//
// Planning is pure computation; parsers and catalogs are immutable and thread-safe.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/type.h"
#include "platform/query/function_registry.h"
#include "platform/query/logical_expr.h"
#include "platform/query/scalar_value.h"
#include "quarn-index/scalar/expression.h"
#include "quarn-sql/planner.h"

namespace quarn_index {

// The result of translating a (sub)expression; at least one of the two is set.
struct IndexedFilter {
  std::optional<query::LogicalExpr> residual;
  std::optional<IndexExpr> index_expr;

  static IndexedFilter index_only(IndexExpr expr) { return {std::nullopt, std::move(expr)}; }
  static IndexedFilter residual_only(query::LogicalExpr expr) {
    return {std::move(expr), std::nullopt};
  }
};

// Turns one recognised shape on one indexed column into an `IndexedFilter`, or declines.
// Values arrive already converted to the column's type. Stateless.
class QueryParser {
 public:
  virtual ~QueryParser() = default;
  // The bare type name ("SargableQueryParser").
  virtual std::string debug() const = 0;
  virtual std::optional<IndexedFilter> on_between(std::string_view column,
                                                  const query::ScalarValue& low,
                                                  const query::ScalarValue& high) const;
  virtual std::optional<IndexedFilter> on_in_list(
      std::string_view column, const std::vector<query::ScalarValue>& values) const;
  virtual std::optional<IndexedFilter> on_is_bool(std::string_view column, bool value) const;
  virtual std::optional<IndexedFilter> on_is_null(std::string_view column) const;
  // `column op value`, the column on the left; op is one of = != < <= > >= (for != the
  // caller negates the `=` query it gets).
  virtual std::optional<IndexedFilter> on_comparison(std::string_view column,
                                                     const query::ScalarValue& value,
                                                     query::Operator op) const;
  // `function(column, args...)`; `args` is the whole argument list, the column first.
  virtual std::optional<IndexedFilter> on_function_call(
      std::string_view column, const columnar::DataType& column_type,
      const query::ScalarUDF& function, const std::vector<query::LogicalExpr>& args) const;
};

// B-tree, bitmap and flat indices: ranges, IN lists, Boolean and null tests, comparisons.
class SargableQueryParser final : public QueryParser {
 public:
  std::string debug() const override { return "SargableQueryParser"; }
  std::optional<IndexedFilter> on_between(std::string_view column, const query::ScalarValue& low,
                                          const query::ScalarValue& high) const override;
  std::optional<IndexedFilter> on_in_list(
      std::string_view column, const std::vector<query::ScalarValue>& values) const override;
  std::optional<IndexedFilter> on_is_bool(std::string_view column, bool value) const override;
  std::optional<IndexedFilter> on_is_null(std::string_view column) const override;
  std::optional<IndexedFilter> on_comparison(std::string_view column,
                                             const query::ScalarValue& value,
                                             query::Operator op) const override;
};

// Label-list indices: "array_has_all" / "array_has_any"(column, list literal). The list
// literal must convert to the column's type as a List value; an empty label list is
// declined (its answer is not what SQL gives for empty or null lists).
class LabelListQueryParser final : public QueryParser {
 public:
  std::string debug() const override { return "LabelListQueryParser"; }
  std::optional<IndexedFilter> on_function_call(
      std::string_view column, const columnar::DataType& column_type,
      const query::ScalarUDF& function, const std::vector<query::LogicalExpr>& args) const override;
};

// N-gram indices: "contains"(column, non-null Utf8 literal). A text without any n-gram
// token ("--", "") is declined: the index would answer it with an empty superset and lose
// every matching row.
class TextQueryParser final : public QueryParser {
 public:
  std::string debug() const override { return "TextQueryParser"; }
  std::optional<IndexedFilter> on_function_call(
      std::string_view column, const columnar::DataType& column_type,
      const query::ScalarUDF& function, const std::vector<query::LogicalExpr>& args) const override;
};

// What the planner knows of a table's indexed columns. Only the bare column name is
// looked up.
class ColumnIndexCatalog {
 public:
  struct Entry {
    const columnar::DataType* type;  // the column's Arrow type
    const QueryParser* parser;
  };
  virtual ~ColumnIndexCatalog() = default;
  // Borrowed from the catalog; none for a column without a usable index.
  virtual std::optional<Entry> lookup(std::string_view column) const = 0;
};

// A filter split for a scan: `full_filter` the simplified filter, `index_expr` what the
// indices answer, `residual` what the rows are filtered with afterwards, and `no_recheck`
// true when the rows the indices select need no second look at the full filter.
struct FilterPlan {
  std::optional<query::LogicalExpr> residual;
  std::optional<query::LogicalExpr> full_filter;
  std::optional<IndexExpr> index_expr;
  bool no_recheck = true;
};

// Simplifies `filter` against the planner's schema (its error is returned), then, when
// `use_indices`, translates it against `catalog`. Any shape that cannot be indexed stays
// in the residual; planning never fails otherwise.
quarn_core::Result<FilterPlan> plan_filter(const query::LogicalExpr& filter,
                                           const quarn_sql::Planner& planner,
                                           const ColumnIndexCatalog& catalog, bool use_indices);

// The distinct columns the residual names (nested fields as dotted paths), ascending;
// empty without a residual.
std::vector<std::string> residual_columns(const FilterPlan& plan);

// The plan without its index part: `residual` a copy of `full_filter`.
FilterPlan without_index(const FilterPlan& plan);

}  // namespace quarn_index
