/*
 * Replaces the parts of an expression that known column ranges and null facts decide. The general
 * pass works bottom-up and keeps the result of each row, null included. The filter pass runs after
 * it, goes down from the root through AND and OR alone, and may also count null as false. Both
 * decide a comparison by ordering a literal against the column's two bounds, and leave it in place
 * when either bound cannot be ordered against it.
 */
#include "platform/query/guarantees.h"

#include <compare>
#include <optional>

namespace query {

Guarantee Guarantee::not_null(LogicalExpr expr, ScalarValue min, ScalarValue max) {
  return Guarantee{std::move(expr), Kind::NotNull, std::move(min), std::move(max)};
}
Guarantee Guarantee::maybe_null(LogicalExpr expr, ScalarValue min, ScalarValue max) {
  return Guarantee{std::move(expr), Kind::MaybeNull, std::move(min), std::move(max)};
}
Guarantee Guarantee::all_null(LogicalExpr expr, columnar::DataType type) {
  // The null keeps the column's type, so the literal that later replaces the column has that type
  // too.
  ScalarValue none = ScalarValue::null(type);
  return Guarantee{std::move(expr), Kind::AllNull, none, none};
}

namespace {

// Matches whole expression trees, so a guarantee about a get_field path applies only to that same
// path. The result points into `gs`, or is null when nothing matches.
const Guarantee* find(const LogicalExpr& e, const std::vector<Guarantee>& gs) {
  for (const Guarantee& g : gs) {
    if (g.expr == e) return &g;
  }
  return nullptr;
}

// Ordering of a non-null literal against a bound; none when they cannot be compared.
// Floats order as the comparison kernels order them (NaN equal to NaN and above every
// number), so what the range settles is what a comparison of the rows would give.
std::optional<std::partial_ordering> order(const ScalarValue& a, const ScalarValue& b) {
  if (a.is_null() || b.is_null()) return std::nullopt;
  auto o = a.sort_compare(b);
  if (!o || *o == std::partial_ordering::unordered) return std::nullopt;
  return o;
}

// Whether `col op v` holds for every value in [min, max] (true), for none (false), or
// depends (none).
std::optional<bool> settle(Operator op, const ScalarValue& min, const ScalarValue& max,
                           const ScalarValue& v) {
  // Take the range [3, 7]. For v = 2 both bounds are greater, so `>` is true and `<` is false. For
  // v = 7 the upper bound is equal, so `>` is false and `<=` is true, but `>=` depends on the row.
  // For v = 5 the bounds lie on either side and no operator is settled.
  auto lo = order(min, v), hi = order(max, v);
  if (!lo || !hi) return std::nullopt;
  using O = std::partial_ordering;
  switch (op) {
    case Operator::Gt:
      if (*lo == O::greater) return true;
      if (*hi != O::greater) return false;
      return std::nullopt;
    case Operator::GtEq:
      if (*lo != O::less) return true;
      if (*hi == O::less) return false;
      return std::nullopt;
    case Operator::Lt:
      if (*hi == O::less) return true;
      if (*lo != O::less) return false;
      return std::nullopt;
    case Operator::LtEq:
      if (*hi != O::greater) return true;
      if (*lo == O::greater) return false;
      return std::nullopt;
    case Operator::Eq:
      if (*lo == O::greater || *hi == O::less) return false;
      // Equality holds for every value only when both bounds equal the literal, which leaves a
      // single possible value.
      if (*lo == O::equivalent && *hi == O::equivalent) return true;
      return std::nullopt;
    case Operator::NotEq:
      if (*lo == O::greater || *hi == O::less) return true;
      if (*lo == O::equivalent && *hi == O::equivalent) return false;
      return std::nullopt;
    default:
      return std::nullopt;
  }
}

// Mirrors a comparison whose operands trade places: 5 < x is handled as x > 5. Symmetric operators
// come back unchanged, and so do the non-comparisons, which `settle` answers with none.
Operator flip(Operator op) {
  switch (op) {
    case Operator::Lt:
      return Operator::Gt;
    case Operator::LtEq:
      return Operator::GtEq;
    case Operator::Gt:
      return Operator::Lt;
    case Operator::GtEq:
      return Operator::LtEq;
    default:
      return op;
  }
}

LogicalExpr boolean(bool v) {
  return lit(ScalarValue::boolean(v));
}

// Gives the replacement for one node, whose children are already rewritten, or none to keep it.
// The caller goes on using `e` after none, so nothing may be moved out of it before a replacement
// is certain.
std::optional<LogicalExpr> rewrite(LogicalExpr& e, const std::vector<Guarantee>& gs) {
  if (const Guarantee* g = find(e, gs)) {
    if (g->kind == Guarantee::Kind::AllNull) return lit(g->min);
    // The null test keeps a not-null column from being replaced by a null when its bounds are
    // null.
    if (g->kind == Guarantee::Kind::NotNull && !g->min.is_null() && g->min == g->max) {
      return lit(g->min);
    }
    return std::nullopt;
  }
  if (auto* is = e.as<IsExpr>()) {
    const Guarantee* g = find(*is->expr, gs);
    if (!g || g->kind != Guarantee::Kind::NotNull) return std::nullopt;
    if (is->kind == IsExpr::Kind::Null) return boolean(false);
    if (is->kind == IsExpr::Kind::NotNull) return boolean(true);
    // The other kinds, such as IS TRUE, depend on the value and not only on its being present.
    return std::nullopt;
  }
  if (auto* b = e.as<BinaryExpr>()) {
    Operator op = b->op;
    const Guarantee* g = find(*b->left, gs);
    const Literal* v = b->right->as<Literal>();
    if (!g) {
      g = find(*b->right, gs);
      v = b->left->as<Literal>();
      op = flip(op);
    }
    if (!g || !v || g->kind != Guarantee::Kind::NotNull) return std::nullopt;
    if (auto r = settle(op, g->min, g->max, v->value)) return boolean(*r);
    return std::nullopt;
  }
  if (auto* in = e.as<InListExpr>()) {
    const Guarantee* g = find(*in->expr, gs);
    if (!g || g->kind == Guarantee::Kind::AllNull) return std::nullopt;
    std::vector<LogicalExpr> kept;
    for (LogicalExpr& item : in->list) {
      const auto* l = item.as<Literal>();
      // Only a definite false drops an item, because an empty optional does not equal false. With
      // the range [3, 7], x IN (1, 5, 9) becomes x IN (5), while null literals and non-literal
      // items stay.
      if (l && settle(Operator::Eq, g->min, g->max, l->value) == false) continue;
      // Copied and not moved, since the returns below may still leave the original list in use.
      kept.push_back(item);
    }
    if (kept.size() == in->list.size()) return std::nullopt;
    if (kept.empty()) {
      if (g->kind != Guarantee::Kind::NotNull) return std::nullopt;
      return boolean(in->negated);
    }
    return InListExpr{std::move(in->expr), std::move(kept), in->negated};
  }
  return std::nullopt;
}

// A comparison of a possibly-null guaranteed column with a literal, settled for the
// non-null rows.
std::optional<LogicalExpr> settle_maybe_null(const BinaryExpr& b,
                                             const std::vector<Guarantee>& gs) {
  Operator op = b.op;
  const LogicalExpr* column = b.left.get();
  const Literal* v = b.right->as<Literal>();
  const Guarantee* g = find(*column, gs);
  if (!g) {
    column = b.right.get();
    v = b.left->as<Literal>();
    g = find(*column, gs);
    op = flip(op);
  }
  if (!g || !v || g->kind != Guarantee::Kind::MaybeNull) return std::nullopt;
  auto r = settle(op, g->min, g->max, v->value);
  if (!r) return std::nullopt;
  // Null rows count as false in a filter, so false is right for them too. With the range [3, 7], x
  // > 7 ends here, while x > 2 becomes x IS NOT NULL.
  if (!*r) return boolean(false);
  return IsExpr{IsExpr::Kind::NotNull, Box<LogicalExpr>(*column)};
}

// The walk must not go below nodes such as NOT: a null turned into false there would be negated to
// true and keep a row that has to be dropped.
LogicalExpr filter_pass(LogicalExpr e, const std::vector<Guarantee>& gs) {
  if (auto* b = e.as<BinaryExpr>()) {
    if (b->op == Operator::And || b->op == Operator::Or) {
      return binary(filter_pass(std::move(*b->left), gs), b->op,
                    filter_pass(std::move(*b->right), gs));
    }
    if (auto r = settle_maybe_null(*b, gs)) return std::move(*r);
    return e;
  }
  if (const auto* l = e.as<Literal>(); l && l->value.is_null()) {
    auto id = l->value.data_type().id();
    if (id == columnar::TypeId::Boolean || id == columnar::TypeId::Null) return boolean(false);
  }
  return e;
}

}  // namespace

LogicalExpr apply_filter_guarantees(LogicalExpr expr, const std::vector<Guarantee>& guarantees) {
  if (!check_depth(expr)) return expr;  // too deep to walk: left as it is, still correct
  // The general pass has to come first because it can create the nulls that the filter pass
  // removes: an all-null Boolean column becomes a Boolean null, and then false.
  return filter_pass(apply_guarantees(std::move(expr), guarantees), guarantees);
}

LogicalExpr apply_guarantees(LogicalExpr expr, const std::vector<Guarantee>& guarantees) {
  // With the depth checked here and a callback that always returns a value, `transform_up` has no
  // way left to fail, so the result can be used unchecked.
  if (guarantees.empty() || !check_depth(expr)) return expr;
  auto out = transform_up(std::move(expr), [&](LogicalExpr e) -> Result<LogicalExpr> {
    if (auto r = rewrite(e, guarantees)) return std::move(*r);
    return e;
  });
  return std::move(*out);  // the rewrite never fails
}

}  // namespace query
