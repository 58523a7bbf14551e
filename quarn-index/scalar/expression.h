#pragma once

// The tree of scalar-index queries a filter becomes where indices answer it, and its
// evaluation into a row-id mask.
//
// `ScalarIndexExpr` is `Not`, `And`, `Or` or the leaf `ColumnQuery` (a column and the
// shared, immutable query its index answers). Copies are deep for the tree and shared for
// the query objects. Display texts: "NOT(x)", "AND(a,b)", "OR(a,b)" (no blank after the
// comma) and a leaf's query as its object renders it for the column.
//
// Evaluation opens each leaf's index through a `ScalarIndexLoader`; the two operands of
// `And` and `Or` are evaluated concurrently (the left one on the I/O pool), and the first
// error ends the evaluation.
//
// Values; thread-compatible. Evaluation is thread-safe when the loader is.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/query/logical_expr.h"
#include "quarn-core/mask.h"
#include "quarn-index/scalar/scalar_index.h"

namespace quarn_index {

using IndexQueryRef = std::shared_ptr<const IndexQuery>;

class ScalarIndexExpr {
 public:
  enum class Kind : uint8_t { Not, And, Or, ColumnQuery };

  static ScalarIndexExpr not_(ScalarIndexExpr operand);
  static ScalarIndexExpr and_(ScalarIndexExpr left, ScalarIndexExpr right);
  static ScalarIndexExpr or_(ScalarIndexExpr left, ScalarIndexExpr right);
  static ScalarIndexExpr column_query(std::string column, IndexQueryRef query);

  Kind kind() const { return kind_; }
  // One operand for `Not`, two for `And` and `Or`, none for a leaf.
  const std::vector<ScalarIndexExpr>& operands() const { return operands_; }
  // The leaf's column and query; empty and null for inner nodes.
  const std::string& column() const { return column_; }
  const IndexQueryRef& query() const { return query_; }

  std::string display() const;
  // "And(Query(\"a\", <query debug>), ...)".
  std::string debug() const;
  // True when any leaf's query is answered by a superset that must be filtered again.
  bool needs_recheck() const;
  // The filter expression equivalent to the tree.
  Result<query::LogicalExpr> to_expr() const;
  // Every leaf's column, left to right (repeats kept).
  std::vector<std::string> columns() const;

 private:
  Kind kind_ = Kind::ColumnQuery;
  std::vector<ScalarIndexExpr> operands_;
  std::string column_;
  IndexQueryRef query_;
};

// What an evaluation gives: the rows the mask passes are exactly the matches (`Exact`),
// include every match (`AtMost`), or are all matches (`AtLeast`).
struct IndexExprResult {
  enum class Kind : uint8_t { Exact, AtMost, AtLeast };
  Kind kind = Kind::Exact;
  quarn_core::RowIdMask mask;

  static IndexExprResult exact(quarn_core::RowIdMask mask) {
    return {Kind::Exact, std::move(mask)};
  }
  static IndexExprResult at_most(quarn_core::RowIdMask mask) {
    return {Kind::AtMost, std::move(mask)};
  }
  static IndexExprResult at_least(quarn_core::RowIdMask mask) {
    return {Kind::AtLeast, std::move(mask)};
  }
};

// Opens the scalar index of a column for an evaluation.
class ScalarIndexLoader {
 public:
  virtual ~ScalarIndexLoader() = default;
  virtual Result<std::shared_ptr<const ScalarIndexOps>> load_index(
      std::string_view column) const = 0;
};

// The result of `expr` against the indices `loader` opens, or the first error met.
Result<IndexExprResult> evaluate_scalar_index_expr(const ScalarIndexExpr& expr,
                                                   const ScalarIndexLoader& loader);

}  // namespace quarn_index
