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
// `And` and `Or` are evaluated concurrently (the left one on the I/O pool) and both to
// completion, then the left operand's error wins over the right one's.
//
// `Not` is evaluated pushed down to the leaves (De Morgan holds in SQL's three-valued
// logic, where NOT turns true into false and back but keeps a null a null). A leaf's
// filter is true on the rows its index selects; what it is on the other rows is the leaf's
// `LeafNulls`, and decides what the negated leaf selects: the rows where the filter is
// false. A negated `SargableQuery` leaf whose filter is null where its column is null
// blocks its matches and those null rows; one whose filter is never null blocks only its
// matches; one whose filter is null on every other row selects nothing. A negated leaf of
// another query type swaps the allow and block lists; the planner never negates such
// leaves, because their null rows cannot be told apart.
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

class ScalarIndexExpr;
using IndexExpr = ScalarIndexExpr;

// What a leaf's filter is on the rows its index does not select.
enum class LeafNulls : uint8_t {
  // False, but null where the column is null: comparisons, ranges, IN lists (`x = 1`).
  ColumnNull,
  // False: the filter is never null (`x IS NULL`, `p IS TRUE`, `p IS FALSE`).
  Never,
  // Null: an IN list that holds a NULL (`x IN (1, NULL)` is null for every x but 1).
  Unmatched,
};

class ScalarIndexExpr {
 public:
  enum class Kind : uint8_t { Not, And, Or, ColumnQuery };

  static ScalarIndexExpr not_(ScalarIndexExpr operand);
  static ScalarIndexExpr and_(ScalarIndexExpr left, ScalarIndexExpr right);
  static ScalarIndexExpr or_(ScalarIndexExpr left, ScalarIndexExpr right);
  static ScalarIndexExpr column_query(std::string column, IndexQueryRef query,
                                      LeafNulls nulls = LeafNulls::ColumnNull);

  Kind kind() const { return kind_; }
  // One operand for `Not`, two for `And` and `Or`, none for a leaf.
  const std::vector<ScalarIndexExpr>& operands() const { return operands_; }
  // The leaf's column and query; empty and null for inner nodes.
  const std::string& column() const { return column_; }
  const IndexQueryRef& query() const { return query_; }
  // The leaf's filter on the rows its index does not select; `ColumnNull` for inner nodes.
  LeafNulls nulls() const { return nulls_; }

  std::string display() const;
  // "And(Query(\"a\", <query debug>), ...)".
  std::string debug() const;
  // True when any leaf's query is answered by a superset that must be filtered again.
  bool needs_recheck() const;
  // The filter expression equivalent to the tree, nulls included: a leaf that is never
  // null becomes `(<query>) IS TRUE`, one that is null where it does not match
  // `(<query>) OR NULL`.
  Result<query::LogicalExpr> to_expr() const;
  // Every leaf's column, left to right (repeats kept).
  std::vector<std::string> columns() const;

 private:
  Kind kind_ = Kind::ColumnQuery;
  std::vector<ScalarIndexExpr> operands_;
  std::string column_;
  IndexQueryRef query_;
  LeafNulls nulls_ = LeafNulls::ColumnNull;
};

// What an evaluation gives: the rows the mask passes are exactly the matches (`Exact`),
// include every match (`Superset`), or are all matches (`Subset`); the tags are those of
// `SearchOutcomeKind`.
struct MaskOutcome {
  enum class Kind : uint8_t { Exact = 0, Superset = 1, Subset = 2 };
  Kind kind = Kind::Exact;
  quarn_core::RowIdMask mask;

  static MaskOutcome exact(quarn_core::RowIdMask mask) { return {Kind::Exact, std::move(mask)}; }
  static MaskOutcome superset(quarn_core::RowIdMask mask) {
    return {Kind::Superset, std::move(mask)};
  }
  static MaskOutcome subset(quarn_core::RowIdMask mask) { return {Kind::Subset, std::move(mask)}; }
};

// Opens the scalar index of a column for an evaluation.
class ScalarIndexLoader {
 public:
  virtual ~ScalarIndexLoader() = default;
  virtual Result<std::shared_ptr<const ScalarIndexOps>> load_index(
      std::string_view column) const = 0;
};

// The result of `expr` against the indices `loader` opens, or the first error met.
// And: (left \ right)            Or:
//   E,E E L&R   E,S S L&R  E,B S L      E,E E L|R  E,S S L|R  E,B B L|R
//   S,E S L&R   S,S S L&R  S,B S L      S,E S L|R  S,S S L|R  S,B B R
//   B,E S R     B,S S R    B,B B L&R    B,E B L|R  B,S B L    B,B B L|R
// (E Exact, S Superset, B Subset; a side named alone keeps only that side's mask.)
Result<MaskOutcome> evaluate(const ScalarIndexExpr& expr, const ScalarIndexLoader& loader);

}  // namespace quarn_index
