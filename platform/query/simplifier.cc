/*
 * Rewrites a logical expression into a simpler one in repeated passes, each of which applies
 * guarantees and then walks the tree from the leaves to the root. Every non-literal node is first
 * tried for folding to a literal and only then handed to the Boolean and canonical rewrites.
 * Because children come first, a value folded low in the tree is already a literal operand when
 * its parent is reached. In the folding helpers an empty optional means "leave the node for the
 * run", while an SQL null is a present value, so the two must not be confused.
 */
#include "platform/query/simplifier.h"

#include "platform/base/result.h"
#include "platform/columnar/compute/arithmetic.h"
#include "platform/columnar/compute/compare.h"
#include "platform/query/cast.h"
#include "platform/query/function_registry.h"
#include "platform/query/type_coercion.h"

namespace query {

using columnar::DataType;
using columnar::TypeId;

namespace {

// Reads row 0 of a kernel result, which is the whole answer when the operands were single values.
// A kernel error, such as an Int64 overflow, turns into nullopt, so the caller keeps the node
// unfolded.
std::optional<ScalarValue> first_value(const columnar::Result<columnar::ArrayRef>& out) {
  if (!out) return std::nullopt;
  auto v = ScalarValue::from_array(*out, 0);
  if (!v) return std::nullopt;
  return *v;
}

ScalarValue null_boolean() {
  return ScalarValue::null(DataType::boolean());
}

// Kleene logic on Boolean values (a typed or untyped null is unknown).
std::optional<bool> truth(const ScalarValue& v) {
  if (v.is_null()) return std::nullopt;
  return v.scalar().bool_value();
}
// The untyped null is admitted beside Boolean because truth reads any null as unknown, whatever
// its type.
bool is_boolish(const ScalarValue& v) {
  return v.data_type().id() == TypeId::Boolean || v.data_type().id() == TypeId::Null;
}

std::optional<ScalarValue> compare_values(Operator op, const ScalarValue& l, const ScalarValue& r) {
  // Nulls are answered before the types are compared, so an untyped null against an Int64 still
  // gives a Boolean null.
  if (l.is_null() || r.is_null()) return null_boolean();
  if (!l.data_type().equals_ignoring_fields(r.data_type())) return std::nullopt;
  auto o = l.partial_compare(r);
  // A pair without an order stays unfolded rather than being answered false.
  if (!o || *o == std::partial_ordering::unordered) return std::nullopt;
  bool v = false;
  switch (op) {
    case Operator::Eq:
      v = *o == 0;
      break;
    case Operator::NotEq:
      v = *o != 0;
      break;
    case Operator::Lt:
      v = *o < 0;
      break;
    case Operator::LtEq:
      v = *o <= 0;
      break;
    case Operator::Gt:
      v = *o > 0;
      break;
    case Operator::GtEq:
      v = *o >= 0;
      break;
    default:
      return std::nullopt;
  }
  return ScalarValue::boolean(v);
}

std::optional<ScalarValue> fold_binary(Operator op, const ScalarValue& l, const ScalarValue& r) {
  using columnar::compute::ArithmeticOp;
  switch (op) {
    case Operator::And:
    case Operator::Or: {
      if (!is_boolish(l) || !is_boolish(r)) return std::nullopt;
      auto a = truth(l), b = truth(r);
      bool is_and = op == Operator::And;
      // One known operand holding the absorbing value decides the result alone: for null AND
      // false, is_and is true, b is false, and !is_and gives false. Past this point a known
      // operand equals is_and, so two known ones give is_and and a remaining unknown gives null.
      if ((a && *a != is_and) || (b && *b != is_and)) return ScalarValue::boolean(!is_and);
      if (a && b) return ScalarValue::boolean(is_and);
      return null_boolean();
    }
    case Operator::Plus:
    case Operator::Minus:
    case Operator::Multiply:
    case Operator::Divide:
    case Operator::Modulo: {
      // Mixed numeric types stay as written, so folding picks no result type of its own.
      if (!(l.data_type() == r.data_type()) || !l.data_type().is_numeric()) return std::nullopt;
      // Indexed by the distance from Operator::Plus, so the five operators must be consecutive in
      // the enum and in this order. Modulo, four past Plus, then picks Remainder.
      static constexpr ArithmeticOp kOps[] = {ArithmeticOp::Add, ArithmeticOp::Subtract,
                                              ArithmeticOp::Multiply, ArithmeticOp::Divide,
                                              ArithmeticOp::Remainder};
      auto k = kOps[static_cast<int>(op) - static_cast<int>(Operator::Plus)];
      return first_value(columnar::compute::arithmetic(*l.to_array(), *r.to_array(), k));
    }
    case Operator::StringConcat: {
      // Checked before the string test, so an untyped null operand also yields a Utf8 null.
      if (l.is_null() || r.is_null()) return ScalarValue::null(DataType::utf8());
      if (!l.data_type().is_string() || !r.data_type().is_string()) return std::nullopt;
      return ScalarValue::utf8(std::string(*l.scalar().bytes_value()) +
                               std::string(*r.scalar().bytes_value()));
    }
    default:
      return compare_values(op, l, r);
  }
}

std::optional<ScalarValue> value_of(const LogicalExpr& e) {
  if (const auto* l = e.as<Literal>()) return l->value;
  return std::nullopt;
}

// Folds a single node whose direct operands are already literals. It does not recurse, so nested
// constants fold only when it is run from the leaves up, as both transform_up callers do.
std::optional<ScalarValue> fold(const LogicalExpr& e) {
  if (const auto* b = e.as<BinaryExpr>()) {
    auto l = value_of(*b->left), r = value_of(*b->right);
    if (l && r) return fold_binary(b->op, *l, *r);
  } else if (const auto* n = e.as<NotExpr>()) {
    if (auto v = value_of(*n->expr); v && is_boolish(*v)) {
      auto t = truth(*v);
      return t ? ScalarValue::boolean(!*t) : null_boolean();
    }
  } else if (const auto* is = e.as<IsExpr>()) {
    auto v = value_of(*is->expr);
    if (!v) return std::nullopt;
    auto t = truth(*v);
    switch (is->kind) {
      case IsExpr::Kind::Null:
        return ScalarValue::boolean(v->is_null());
      case IsExpr::Kind::NotNull:
        return ScalarValue::boolean(!v->is_null());
      default:
        if (!is_boolish(*v)) return std::nullopt;
        // The remaining kinds reduce to a wanted value and a negation, and never give null. For
        // null IS NOT TRUE, want is true, t is empty so hit is false, negated is true, and the
        // result is true; null IS TRUE gives false.
        bool want = is->kind == IsExpr::Kind::True || is->kind == IsExpr::Kind::NotTrue;
        bool hit = t && *t == want;
        bool negated = is->kind == IsExpr::Kind::NotTrue || is->kind == IsExpr::Kind::NotFalse;
        return ScalarValue::boolean(hit != negated);
    }
  } else if (const auto* neg = e.as<NegativeExpr>()) {
    if (auto v = value_of(*neg->expr); v && v->data_type().is_numeric()) {
      return first_value(columnar::compute::negate(*v->to_array()));
    }
  } else if (const auto* c = e.as<CastExpr>()) {
    if (auto v = value_of(*c->expr)) {
      // A null needs no conversion, only the target type, so the cast is not run.
      if (v->is_null()) return ScalarValue::null(c->type);
      // A plain cast that fails is left for the run, which reports it.
      auto out = cast_array(v->to_array(), c->type, c->try_cast);
      if (!out) return std::nullopt;
      auto value = ScalarValue::from_array(*out, 0);
      if (!value) return std::nullopt;
      return *value;
    }
  } else if (const auto* f = e.as<ScalarFunctionExpr>()) {
    // A function that is not immutable could answer differently when the plan runs, so its value
    // must not be frozen here.
    if (f->func->signature().volatility != Volatility::Immutable) return std::nullopt;
    std::vector<ColumnarValue> args;
    for (const auto& a : f->args) {
      auto v = value_of(a);
      if (!v) return std::nullopt;
      args.emplace_back(*v);
    }
    // One row is enough because each argument is a scalar. An error or an array result leaves the
    // call in place.
    auto out = f->func->invoke(args, 1);
    if (!out || !out->is_scalar()) return std::nullopt;
    return *out->scalar();
  }
  return std::nullopt;
}

// The operator to use once the two sides are swapped: 1 < x becomes x > 1. This is not negation,
// and Eq and NotEq map to themselves.
Operator mirror(Operator op) {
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

// A null operand makes both a comparison and its opposite null, which is why NOT can be absorbed
// into the operator. The empty result for other operators is also what is_comparison tests.
std::optional<Operator> negation(Operator op) {
  switch (op) {
    case Operator::Eq:
      return Operator::NotEq;
    case Operator::NotEq:
      return Operator::Eq;
    case Operator::Lt:
      return Operator::GtEq;
    case Operator::LtEq:
      return Operator::Gt;
    case Operator::Gt:
      return Operator::LtEq;
    case Operator::GtEq:
      return Operator::Lt;
    default:
      return std::nullopt;
  }
}

bool is_comparison(Operator op) {
  return negation(op).has_value();
}

// Empty for a null as well as for a non-literal, so callers may act only on a known true or false.
std::optional<bool> literal_truth(const LogicalExpr& e) {
  const auto* l = e.as<Literal>();
  if (!l || l->value.data_type().id() != TypeId::Boolean) return std::nullopt;
  return truth(l->value);
}

// Rewrites one node whose children are already done. It keeps a reference to the schema, which
// must outlive it; one_cycle builds one per pass.
class Rules {
 public:
  Rules(const PlanSchema& schema, bool canonicalize)
      : schema_(schema), canonicalize_(canonicalize) {}

  LogicalExpr apply(LogicalExpr e) const {
    if (!e.is<Literal>()) {
      if (auto v = fold(e)) return lit(std::move(*v));
    }
    if (e.is<BinaryExpr>()) return binary_rules(std::move(e));
    if (auto* n = e.as<NotExpr>()) {
      if (auto* inner = n->expr->as<NotExpr>()) return std::move(*inner->expr);
      if (auto* cmp = n->expr->as<BinaryExpr>()) {
        if (auto op = negation(cmp->op)) {
          return binary(std::move(*cmp->left), *op, std::move(*cmp->right));
        }
      }
      return e;
    }
    if (auto* is = e.as<IsExpr>()) {
      // Only a definite "not nullable" settles the test; with any other answer the node stays.
      if ((is->kind == IsExpr::Kind::Null || is->kind == IsExpr::Kind::NotNull) &&
          nullable(*is->expr, schema_) == false) {
        return lit(ScalarValue::boolean(is->kind == IsExpr::Kind::NotNull));
      }
      return e;
    }
    if (!canonicalize_) return e;
    if (auto* bt = e.as<BetweenExpr>()) {
      // Both halves need x, so it is taken out once and passed to each by name, while low and high
      // are used once and can be moved.
      LogicalExpr x = std::move(*bt->expr);
      if (bt->negated) {
        return binary(binary(x, Operator::Lt, std::move(*bt->low)), Operator::Or,
                      binary(x, Operator::Gt, std::move(*bt->high)));
      }
      return binary(binary(x, Operator::GtEq, std::move(*bt->low)), Operator::And,
                    binary(x, Operator::LtEq, std::move(*bt->high)));
    }
    if (auto* in = e.as<InListExpr>(); in && in->list.size() == 1) {
      return binary(std::move(*in->expr), in->negated ? Operator::NotEq : Operator::Eq,
                    std::move(in->list[0]));
    }
    return e;
  }

 private:
  LogicalExpr binary_rules(LogicalExpr original) const {
    // b points into original, so original must stay alive and unmoved while b is in use.
    BinaryExpr& b = *original.as<BinaryExpr>();
    if (b.op == Operator::And || b.op == Operator::Or) {
      bool is_and = b.op == Operator::And;
      auto l = literal_truth(*b.left), r = literal_truth(*b.right);
      // The absorbing value wins whatever the other side is, null included.
      if ((l && *l != is_and) || (r && *r != is_and)) return lit(ScalarValue::boolean(!is_and));
      // The identity value drops out: in true AND x, l equals is_and and x remains; in false OR x
      // likewise.
      if (l && *l == is_and) return std::move(*b.right);
      if (r && *r == is_and) return std::move(*b.left);
      if (*b.left == *b.right) return std::move(*b.left);
      return original;
    }
    // Two literals are excluded because a pair that could not fold, such as Int64(1) < Int32(2),
    // would swap sides in every cycle and never settle.
    if (canonicalize_ && is_comparison(b.op) && b.left->is<Literal>() && !b.right->is<Literal>()) {
      return binary(std::move(*b.right), mirror(b.op), std::move(*b.left));
    }
    return original;
  }

  const PlanSchema& schema_;
  bool canonicalize_;
};

}  // namespace

// Uses folding alone, without the Boolean rewrites, so false AND b over a column b has no value
// here although the simplifier reduces it to false.
std::optional<ScalarValue> evaluate_constant(const LogicalExpr& expr) {
  if (const auto* l = expr.as<Literal>()) return l->value;
  auto out = transform_up(expr, [](LogicalExpr e) -> Result<LogicalExpr> {
    if (auto v = fold(e)) return lit(std::move(*v));
    return e;
  });
  if (!out) return std::nullopt;
  return value_of(*out);
}

Result<LogicalExpr> ExprSimplifier::one_cycle(LogicalExpr expr) const {
  if (filter_) {
    expr = apply_filter_guarantees(std::move(expr), guarantees_);
  } else if (!guarantees_.empty()) {
    expr = apply_guarantees(std::move(expr), guarantees_);
  }
  Rules rules(schema_, canonicalize_);
  QUARN_ASSIGN_OR_RETURN(expr,
                         transform_up(std::move(expr), [&](LogicalExpr e) -> Result<LogicalExpr> {
                           return rules.apply(std::move(e));
                         }));
  // Folding may have made a null the filter can drop.
  if (filter_) expr = apply_filter_guarantees(std::move(expr), {});
  return expr;
}

Result<LogicalExpr> ExprSimplifier::simplify(LogicalExpr expr) const {
  // Checked once, before any pass walks the tree.
  QUARN_TRY(check_depth(expr));
  for (int i = 0; i < max_cycles_; ++i) {
    // The pass works on a copy because the input is needed afterwards to detect that nothing
    // changed. A stable expression therefore costs one confirming pass, and a limit of zero or
    // less returns the input untouched.
    QUARN_ASSIGN_OR_RETURN(LogicalExpr next, one_cycle(expr));
    bool done = next == expr;
    expr = std::move(next);
    if (done) break;
  }
  return expr;
}

}  // namespace query
