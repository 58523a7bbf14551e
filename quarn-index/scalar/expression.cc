#include "quarn-index/scalar/expression.h"

#include <fmt/format.h>

#include <utility>

#include "quarn-io/io_pool.h"

namespace quarn_index {

using quarn_core::QuarnError;
using quarn_core::RowIdMask;
using Kind = IndexExprResult::Kind;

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

ScalarIndexExpr ScalarIndexExpr::or_(ScalarIndexExpr left, ScalarIndexExpr right) {
  ScalarIndexExpr e = and_(std::move(left), std::move(right));
  e.kind_ = Kind::Or;
  return e;
}

ScalarIndexExpr ScalarIndexExpr::column_query(std::string column, IndexQueryRef query) {
  ScalarIndexExpr e;
  e.kind_ = Kind::ColumnQuery;
  e.column_ = std::move(column);
  e.query_ = std::move(query);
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
  return query_->to_filter_expr(column_);
}

std::vector<std::string> ScalarIndexExpr::columns() const {
  if (kind_ == Kind::ColumnQuery) return {column_};
  std::vector<std::string> out;
  for (const ScalarIndexExpr& operand : operands_) {
    for (std::string& name : operand.columns()) out.push_back(std::move(name));
  }
  return out;
}

namespace {

IndexExprResult combine_and(IndexExprResult left, IndexExprResult right) {
  if (left.kind == Kind::AtLeast && right.kind != Kind::AtLeast) {
    return IndexExprResult::at_most(std::move(right.mask));
  }
  if (right.kind == Kind::AtLeast && left.kind != Kind::AtLeast) {
    return IndexExprResult::at_most(std::move(left.mask));
  }
  const Kind kind = left.kind == Kind::Exact && right.kind == Kind::Exact ? Kind::Exact
                    : left.kind == Kind::AtLeast                          ? Kind::AtLeast
                                                                          : Kind::AtMost;
  return {kind, quarn_core::row_id_mask_and(std::move(left.mask), std::move(right.mask))};
}

IndexExprResult combine_or(IndexExprResult left, IndexExprResult right) {
  if (left.kind == Kind::AtMost && right.kind == Kind::AtLeast) return right;
  if (right.kind == Kind::AtMost && left.kind == Kind::AtLeast) return left;
  Kind kind = Kind::AtMost;
  if (left.kind == Kind::Exact && right.kind == Kind::Exact) {
    kind = Kind::Exact;
  } else if (left.kind == Kind::AtLeast || right.kind == Kind::AtLeast) {
    kind = Kind::AtLeast;
  }
  return {kind, quarn_core::row_id_mask_or(std::move(left.mask), std::move(right.mask))};
}

}  // namespace

Result<IndexExprResult> evaluate_scalar_index_expr(const ScalarIndexExpr& expr,
                                                   const ScalarIndexLoader& loader) {
  switch (expr.kind()) {
    case ScalarIndexExpr::Kind::ColumnQuery: {
      QUARN_ASSIGN_OR_RETURN(std::shared_ptr<const ScalarIndexOps> index,
                             loader.load_index(expr.column()));
      QUARN_ASSIGN_OR_RETURN(SearchOutcome found, index->search(*expr.query()));
      RowIdMask mask = RowIdMask::allow(std::move(found.row_ids));
      switch (found.kind) {
        case SearchOutcomeKind::Exact:
          return IndexExprResult::exact(std::move(mask));
        case SearchOutcomeKind::Superset:
          return IndexExprResult::at_most(std::move(mask));
        case SearchOutcomeKind::Subset:
          return IndexExprResult::at_least(std::move(mask));
      }
      return std::unexpected(QuarnError::internal("unknown search outcome"));
    }
    case ScalarIndexExpr::Kind::Not: {
      QUARN_ASSIGN_OR_RETURN(IndexExprResult inner,
                             evaluate_scalar_index_expr(expr.operands()[0], loader));
      std::swap(inner.mask.allow_list, inner.mask.block_list);
      if (inner.kind == Kind::AtMost) {
        inner.kind = Kind::AtLeast;
      } else if (inner.kind == Kind::AtLeast) {
        inner.kind = Kind::AtMost;
      }
      return inner;
    }
    case ScalarIndexExpr::Kind::And:
    case ScalarIndexExpr::Kind::Or:
      break;
  }
  // The left operand runs on the storage pool while this thread evaluates the right one;
  // a waiting pool thread runs queued work, so nested trees cannot starve the pool.
  const ScalarIndexExpr* left_expr = &expr.operands()[0];
  auto left = quarn_io::io_pool().blocking().spawn(
      [left_expr, &loader] { return evaluate_scalar_index_expr(*left_expr, loader); });
  Result<IndexExprResult> right = evaluate_scalar_index_expr(expr.operands()[1], loader);
  auto joined = left.get();
  if (!joined) {
    return std::unexpected(
        QuarnError::internal("index expression task failed: " + joined.error().to_string()));
  }
  if (!*joined) return std::unexpected(std::move(joined->error()));
  if (!right) return std::unexpected(std::move(right.error()));
  if (expr.kind() == ScalarIndexExpr::Kind::And) {
    return combine_and(std::move(**joined), std::move(*right));
  }
  return combine_or(std::move(**joined), std::move(*right));
}

}  // namespace quarn_index
