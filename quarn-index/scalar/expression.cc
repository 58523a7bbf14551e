/*
 * Builds trees of scalar-index queries, renders them as text or as a filter expression, and
 * evaluates them into a row-id mask tagged with how it relates to the true matches. The factories
 * fix the operand order that rendering and evaluation index into. Evaluation carries a negation
 * flag down the tree instead of complementing masks on the way up, so only leaves read an index.
 * On the way back `combine_and` or `combine_or` merges each pair of outcomes, chosen after the
 * flag has swapped the operators. For some pairs of tags the merge must drop one side's mask, or
 * the tag would no longer be true.
 */
#include "quarn-index/scalar/expression.h"

#include <fmt/format.h>

#include <utility>

#include "quarn-io/io_pool.h"

namespace quarn_index {

using quarn_core::QuarnError;
using quarn_core::RowIdMask;
using Kind = MaskOutcome::Kind;

ScalarIndexExpr ScalarIndexExpr::not_(ScalarIndexExpr operand) {
  ScalarIndexExpr e;
  e.kind_ = Kind::Not;
  e.operands_.push_back(std::move(operand));
  return e;
}

ScalarIndexExpr ScalarIndexExpr::and_(ScalarIndexExpr left, ScalarIndexExpr right) {
  ScalarIndexExpr e;
  e.kind_ = Kind::And;
  e.operands_.push_back(std::move(left));
  e.operands_.push_back(std::move(right));
  return e;
}

// Shares the layout of `and_`, left at 0 and right at 1, and only changes the tag.
ScalarIndexExpr ScalarIndexExpr::or_(ScalarIndexExpr left, ScalarIndexExpr right) {
  ScalarIndexExpr e = and_(std::move(left), std::move(right));
  e.kind_ = Kind::Or;
  return e;
}

// `query` must not be null: rendering, `needs_recheck`, `to_expr` and evaluation dereference a
// leaf's query unchecked.
ScalarIndexExpr ScalarIndexExpr::column_query(std::string column, IndexQueryRef query,
                                              LeafNulls nulls) {
  ScalarIndexExpr e;
  e.kind_ = Kind::ColumnQuery;
  e.column_ = std::move(column);
  e.query_ = std::move(query);
  e.nulls_ = nulls;
  return e;
}

std::string ScalarIndexExpr::display() const {
  switch (kind_) {
    case Kind::Not:
      return "NOT(" + operands_[0].display() + ")";
    case Kind::And:
      return "AND(" + operands_[0].display() + "," + operands_[1].display() + ")";
    case Kind::Or:
      return "OR(" + operands_[0].display() + "," + operands_[1].display() + ")";
    case Kind::ColumnQuery:
      break;
  }
  return query_->describe(column_);
}

std::string ScalarIndexExpr::debug() const {
  switch (kind_) {
    case Kind::Not:
      return "Not(" + operands_[0].debug() + ")";
    case Kind::And:
      return "And(" + operands_[0].debug() + ", " + operands_[1].debug() + ")";
    case Kind::Or:
      return "Or(" + operands_[0].debug() + ", " + operands_[1].debug() + ")";
    case Kind::ColumnQuery:
      break;
  }
  return fmt::format("Query(\"{}\", {})", column_, query_->debug());
}

// No operator clears the flag: one inexact leaf under any `Not`, `And` or `Or` marks the whole
// tree.
bool ScalarIndexExpr::needs_recheck() const {
  if (kind_ == Kind::ColumnQuery) return query_->needs_recheck();
  for (const ScalarIndexExpr& operand : operands_) {
    if (operand.needs_recheck()) return true;
  }
  return false;
}

Result<query::LogicalExpr> ScalarIndexExpr::to_expr() const {
  switch (kind_) {
    case Kind::Not: {
      QUARN_ASSIGN_OR_RETURN(query::LogicalExpr inner, operands_[0].to_expr());
      return query::LogicalExpr(query::NotExpr{query::Box<query::LogicalExpr>(std::move(inner))});
    }
    case Kind::And:
    case Kind::Or: {
      QUARN_ASSIGN_OR_RETURN(query::LogicalExpr left, operands_[0].to_expr());
      QUARN_ASSIGN_OR_RETURN(query::LogicalExpr right, operands_[1].to_expr());
      return query::binary(std::move(left),
                           kind_ == Kind::And ? query::Operator::And : query::Operator::Or,
                           std::move(right));
    }
    case Kind::ColumnQuery:
      break;
  }
  QUARN_ASSIGN_OR_RETURN(query::LogicalExpr leaf, query_->to_filter_expr(column_));
  switch (nulls_) {
    case LeafNulls::ColumnNull:
      break;
    case LeafNulls::Never:
      // An IS test is never null already.
      if (leaf.is<query::IsExpr>()) break;
      // IS TRUE turns a null into false, so a `Not` above gives true there. For `NOT (p IS TRUE)`
      // on a null `p`, a bare `NOT (p = true)` would be null and lose the row.
      return query::LogicalExpr(query::IsExpr{query::IsExpr::Kind::True, std::move(leaf)});
    // OR NULL keeps true as true and turns false into null: for `x IN (1, NULL)` and x = 3 the
    // list test gives false, and false OR NULL is null, so a `Not` above stays null too.
    case LeafNulls::Unmatched:
      return query::binary(std::move(leaf), query::Operator::Or,
                           query::lit(query::ScalarValue::null(columnar::DataType::boolean())));
  }
  return leaf;
}

std::vector<std::string> ScalarIndexExpr::columns() const {
  if (kind_ == Kind::ColumnQuery) return {column_};
  std::vector<std::string> out;
  for (const ScalarIndexExpr& operand : operands_) {
    // The call returns a fresh vector that lives as long as the loop, so its names can be moved
    // out.
    for (std::string& name : operand.columns()) out.push_back(std::move(name));
  }
  return out;
}

namespace {

// A Subset mask may lack matches, so intersecting it with an Exact or Superset mask could drop
// true rows. The other side's mask already covers every match of the conjunction and is kept
// alone, as a Superset.
MaskOutcome combine_and(MaskOutcome left, MaskOutcome right) {
  if (left.kind == Kind::Subset && right.kind != Kind::Subset) {
    return MaskOutcome::superset(std::move(right.mask));
  }
  if (right.kind == Kind::Subset && left.kind != Kind::Subset) {
    return MaskOutcome::superset(std::move(left.mask));
  }
  // Here either both sides are Subset or neither is, so testing the left one is enough.
  const Kind kind = left.kind == Kind::Exact && right.kind == Kind::Exact ? Kind::Exact
                    : left.kind == Kind::Subset                           ? Kind::Subset
                                                                          : Kind::Superset;
  return {kind, quarn_core::row_id_mask_and(std::move(left.mask), std::move(right.mask))};
}

// The union of a Superset and a Subset would be neither: it may hold false rows and miss true
// ones. Keeping the Subset side alone leaves only rows known to match.
MaskOutcome combine_or(MaskOutcome left, MaskOutcome right) {
  if (left.kind == Kind::Superset && right.kind == Kind::Subset) return right;
  if (right.kind == Kind::Superset && left.kind == Kind::Subset) return left;
  Kind kind = Kind::Superset;
  if (left.kind == Kind::Exact && right.kind == Kind::Exact) {
    kind = Kind::Exact;
  } else if (left.kind == Kind::Subset || right.kind == Kind::Subset) {
    kind = Kind::Subset;
  }
  return {kind, quarn_core::row_id_mask_or(std::move(left.mask), std::move(right.mask))};
}

// Complementing reverses inclusion: if the found rows include every match, the rows outside them
// include no match. `Kind` in these free functions is the outcome's kind, while inside the
// `ScalarIndexExpr` members the same name is the node's kind.
Kind negated_kind(Kind kind) {
  switch (kind) {
    case Kind::Superset:
      return Kind::Subset;
    case Kind::Subset:
      return Kind::Superset;
    case Kind::Exact:
      break;
  }
  return Kind::Exact;
}

Kind outcome_kind(SearchOutcomeKind kind) {
  switch (kind) {
    case SearchOutcomeKind::Superset:
      return Kind::Superset;
    case SearchOutcomeKind::Subset:
      return Kind::Subset;
    case SearchOutcomeKind::Exact:
      break;
  }
  return Kind::Exact;
}

Result<MaskOutcome> evaluate_leaf(const ScalarIndexExpr& leaf, const ScalarIndexLoader& loader,
                                  bool negated) {
  // The index is opened before the case that needs no search, so a failing load is reported there
  // too.
  QUARN_ASSIGN_OR_RETURN(std::shared_ptr<const ScalarIndexOps> index,
                         loader.load_index(leaf.column()));
  if (negated && leaf.nulls() == LeafNulls::Unmatched) {
    // The negated leaf selects the rows where the leaf's filter is false, and this one is
    // true or null everywhere.
    return MaskOutcome::exact(RowIdMask::allow(quarn_core::RowIdTreeMap()));
  }
  QUARN_ASSIGN_OR_RETURN(SearchOutcome found, index->search(*leaf.query()));
  if (!negated) {
    return MaskOutcome{outcome_kind(found.kind), RowIdMask::allow(std::move(found.row_ids))};
  }
  const Kind kind = negated_kind(outcome_kind(found.kind));
  if (leaf.nulls() == LeafNulls::ColumnNull && leaf.query()->as_any().is<SargableQuery>()) {
    // NOT of a comparison is null, never true, where the column is null: those rows are
    // blocked with the matches.
    QUARN_ASSIGN_OR_RETURN(SearchOutcome nulls, index->search(SargableQuery::is_null()));
    // With x = 1, null, 3, 5, null, 2 in rows 0 to 5, `NOT (x = 1)` finds row 0, adds the null
    // rows 1 and 4, and so passes 2, 3 and 5.
    found.row_ids.union_in_place(std::move(nulls.row_ids));
  }
  return MaskOutcome{kind, RowIdMask::block(std::move(found.row_ids))};
}

Result<MaskOutcome> evaluate_negated(const ScalarIndexExpr& expr, const ScalarIndexLoader& loader,
                                     bool negated) {
  switch (expr.kind()) {
    case ScalarIndexExpr::Kind::ColumnQuery:
      return evaluate_leaf(expr, loader, negated);
    case ScalarIndexExpr::Kind::Not:
      // Two nested `Not` nodes cancel here, so the leaf is read as if neither were there and its
      // tag is never inverted.
      return evaluate_negated(expr.operands()[0], loader, !negated);
    case ScalarIndexExpr::Kind::And:
    case ScalarIndexExpr::Kind::Or:
      break;
  }
  // The left operand runs on the storage pool while this thread evaluates the right one;
  // a waiting pool thread runs queued work, so nested trees cannot starve the pool.
  const ScalarIndexExpr* left_expr = &expr.operands()[0];
  auto left = quarn_io::io_pool().blocking().spawn(
      [left_expr, &loader, negated] { return evaluate_negated(*left_expr, loader, negated); });
  // A failure on the right is held, not returned at once: the task still uses `expr` and `loader`
  // by reference, so `left.get()` must come before any return.
  Result<MaskOutcome> right = evaluate_negated(expr.operands()[1], loader, negated);
  auto joined = left.get();
  // The joined value has two layers: the outer error means the task itself failed, the inner one
  // that the left operand's evaluation did.
  if (!joined) {
    return std::unexpected(
        QuarnError::internal("index expression task failed: " + joined.error().to_string()));
  }
  if (!*joined) return std::unexpected(std::move(joined->error()));
  if (!right) return std::unexpected(std::move(right.error()));
  // NOT (a AND b) is NOT a OR NOT b, and the other way round.
  const bool conjunction = (expr.kind() == ScalarIndexExpr::Kind::And) != negated;
  // For an `Or` under a negation, false != true makes `conjunction` true, so its two negated
  // operands are intersected.
  if (conjunction) return combine_and(std::move(**joined), std::move(*right));
  return combine_or(std::move(**joined), std::move(*right));
}

}  // namespace

Result<MaskOutcome> evaluate(const ScalarIndexExpr& expr, const ScalarIndexLoader& loader) {
  return evaluate_negated(expr, loader, /*negated=*/false);
}

}  // namespace quarn_index
