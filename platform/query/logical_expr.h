#pragma once

// `LogicalExpr`: the engine's typed expression tree that planning works on (the parser's
// syntax tree converted; later coerced, simplified and made physical). Nodes are plain
// values with structural equality; children are owned through Box.
//
// Display forms: a column prints its name, a literal its type and value ("Int64(1)",
// "Utf8(\"a\")", "NULL" for the untyped null, "Int8(NULL)" for a typed one), operators
// infix with parentheses around an operand that binds less tightly, "NOT a", "a IS NULL",
// "(- a)", "a BETWEEN Int64(1) AND Int64(2)", "CAST(a AS Int32)", "a IN ([Int64(1)])",
// "CASE WHEN a THEN b ELSE c END", "a AS b", "a LIKE Utf8(\"x%\")".

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/columnar/type.h"
#include "platform/query/box.h"
#include "platform/query/scalar_value.h"

namespace query {

struct LogicalExpr;
class ScalarUDF;
class AggregateUDF;

enum class Operator {
  Eq,
  NotEq,
  Lt,
  LtEq,
  Gt,
  GtEq,
  Plus,
  Minus,
  Multiply,
  Divide,
  Modulo,
  And,
  Or,
  StringConcat,
};

// "=", "!=", "<", "<=", ">", ">=", "+", "-", "*", "/", "%", "AND", "OR", "||".
std::string_view to_string(Operator op);
// Binding strength, higher binds tighter: OR 5, AND 10, comparisons 20, + - 30,
// * / % || 40.
int precedence(Operator op);

struct Column {
  std::string name;
  bool operator==(const Column&) const = default;
};

struct Literal {
  ScalarValue value;
  bool operator==(const Literal&) const = default;
};

struct BinaryExpr {
  Box<LogicalExpr> left;
  Operator op;
  Box<LogicalExpr> right;
  bool operator==(const BinaryExpr&) const = default;
};

struct LikeExpr {
  bool negated = false;
  Box<LogicalExpr> expr;
  Box<LogicalExpr> pattern;
  std::optional<char> escape;
  bool case_insensitive = false;
  bool operator==(const LikeExpr&) const = default;
};

struct NotExpr {
  Box<LogicalExpr> expr;
  bool operator==(const NotExpr&) const = default;
};

// IS NULL, IS NOT NULL, IS TRUE, IS FALSE, IS NOT TRUE, IS NOT FALSE
struct IsExpr {
  enum class Kind { Null, NotNull, True, False, NotTrue, NotFalse };
  Kind kind;
  Box<LogicalExpr> expr;
  bool operator==(const IsExpr&) const = default;
};

// Arithmetic negation.
struct NegativeExpr {
  Box<LogicalExpr> expr;
  bool operator==(const NegativeExpr&) const = default;
};

struct BetweenExpr {
  Box<LogicalExpr> expr;
  bool negated = false;
  Box<LogicalExpr> low;
  Box<LogicalExpr> high;
  bool operator==(const BetweenExpr&) const = default;
};

// CAST, or TRY_CAST (a value that does not convert becomes null).
struct CastExpr {
  Box<LogicalExpr> expr;
  columnar::DataType type;
  bool try_cast = false;
  bool operator==(const CastExpr&) const = default;
};

struct InListExpr {
  Box<LogicalExpr> expr;
  std::vector<LogicalExpr> list;
  bool negated = false;
  bool operator==(const InListExpr&) const;
};

struct CaseExpr {
  std::optional<Box<LogicalExpr>> operand;
  std::vector<LogicalExpr> when;
  std::vector<LogicalExpr> then;
  std::optional<Box<LogicalExpr>> otherwise;
  bool operator==(const CaseExpr&) const;
};

struct AliasExpr {
  Box<LogicalExpr> expr;
  std::string name;
  bool operator==(const AliasExpr&) const = default;
};

// A call of a registered scalar function ("name(arg, ...)"). Functions compare by their
// own equality (function_registry.h), not by handle.
struct ScalarFunctionExpr {
  std::shared_ptr<const ScalarUDF> func;
  std::vector<LogicalExpr> args;
  bool operator==(const ScalarFunctionExpr&) const;
};

// A call of a registered aggregate function ("count(DISTINCT a)").
struct AggregateFunctionExpr {
  std::shared_ptr<const AggregateUDF> func;
  std::vector<LogicalExpr> args;
  bool distinct = false;
  bool operator==(const AggregateFunctionExpr&) const;
};

struct LogicalExpr {
  using Node = std::variant<Column, Literal, BinaryExpr, LikeExpr, NotExpr, IsExpr, NegativeExpr,
                            BetweenExpr, CastExpr, InListExpr, CaseExpr, AliasExpr,
                            ScalarFunctionExpr, AggregateFunctionExpr>;

  template <class T>
  requires IsAlternative<std::decay_t<T>, Node>::value LogicalExpr(T node)
      : node(std::move(node)) {}  // NOLINT: implicit from any node

  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&node);
  }
  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }

  bool operator==(const LogicalExpr& other) const { return node == other.node; }
  // Consistent with ==.
  size_t hash() const;
  std::string to_string() const;
  // Every node as its variant name around its record with the fields by name, e.g.
  // "BinaryExpr(BinaryExpr { left: Column(Column { name: \"a\" }), op: Gt, right:
  // Literal(Int64(1)) })"; "Not(...)", "IsNull(...)" and "Negative(...)" wrap their operand
  // directly; optional fields print as "None" or "Some(...)". For logs and messages.
  std::string debug_string() const;

  // The direct children in their natural order (operands left to right, low before high,
  // list items and function arguments in order, CASE operand, then WHEN/THEN pairs, then ELSE).
  std::vector<const LogicalExpr*> children() const;

  Node node;
};

// A sort key: an expression, its direction and where nulls go. Display "a ASC NULLS
// FIRST"; debug form "Sort { expr: <expr's debug form>, asc: true, nulls_first: true }".
// `create_physical_sort_expr` (physical_expr.h) plans it.
struct SortExpr {
  LogicalExpr expr;
  bool asc = true;
  bool nulls_first = true;

  bool operator==(const SortExpr&) const = default;
  std::string to_string() const;
  std::string debug_string() const;
};

struct LogicalExprHash {
  size_t operator()(const LogicalExpr& e) const { return e.hash(); }
};

// Shorthands.
LogicalExpr col(std::string name);
LogicalExpr lit(ScalarValue value);
LogicalExpr binary(LogicalExpr left, Operator op, LogicalExpr right);

// Visits `root` and its descendants in pre-order (a node before its children). `visit`
// returns false to skip the children of the node it was given. Walks without recursion,
// so any depth is safe.
void visit_pre_order(const LogicalExpr& root, const std::function<bool(const LogicalExpr&)>& visit);

// RecursionLimitExceeded ("recursion limit exceeded") when `expr` is deeper than
// kMaxExpressionDepth. Walks without recursion. Every entry point of planning (coercion,
// simplification, guarantees, physical planning) checks this first, so that their
// recursive walks are bounded whoever built the tree.
Result<void> check_depth(const LogicalExpr& expr);

// Rewrites bottom-up: every child is rewritten first (in natural order), then `rewrite`
// gets the node with its new children and returns its replacement (or the node itself).
// The first error stops the rewrite and is returned. Recursive, after `check_depth`.
using Rewrite = std::function<Result<LogicalExpr>(LogicalExpr)>;
Result<LogicalExpr> transform_up(LogicalExpr expr, const Rewrite& rewrite);

}  // namespace query
