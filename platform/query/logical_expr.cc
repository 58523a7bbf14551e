/*
 * Gives expression trees their equality, two text forms, hash, traversal and rewriting. The
 * printers pick an overload by node type and recurse through the operands, and the display text
 * also feeds the hash. One child walker defines the direct children of a node and their order;
 * child listing, the depth check, the pre-order visit and the bottom-up rewrite all rest on it.
 * The depth check and the visit keep a stack of their own, while the rewrite recurses and
 * therefore checks the depth first.
 */
#include "platform/query/logical_expr.h"

#include <fmt/format.h>

#include <type_traits>

#include "platform/query/function_registry.h"

namespace query {

bool InListExpr::operator==(const InListExpr& o) const {
  return expr == o.expr && list == o.list && negated == o.negated;
}
bool ScalarFunctionExpr::operator==(const ScalarFunctionExpr& o) const {
  // Asks the functions themselves, so two separate handles to equal functions still compare equal.
  return func->equals(*o.func) && args == o.args;
}
bool AggregateFunctionExpr::operator==(const AggregateFunctionExpr& o) const {
  // Aggregates count as the same function when their names match; their signatures are not
  // compared.
  return func->name() == o.func->name() && args == o.args && distinct == o.distinct;
}
bool CaseExpr::operator==(const CaseExpr& o) const {
  return operand == o.operand && when == o.when && then == o.then && otherwise == o.otherwise;
}

std::string_view to_string(Operator op) {
  switch (op) {
    case Operator::Eq:
      return "=";
    case Operator::NotEq:
      return "!=";
    case Operator::Lt:
      return "<";
    case Operator::LtEq:
      return "<=";
    case Operator::Gt:
      return ">";
    case Operator::GtEq:
      return ">=";
    case Operator::Plus:
      return "+";
    case Operator::Minus:
      return "-";
    case Operator::Multiply:
      return "*";
    case Operator::Divide:
      return "/";
    case Operator::Modulo:
      return "%";
    case Operator::And:
      return "AND";
    case Operator::Or:
      return "OR";
    case Operator::StringConcat:
      return "||";
  }
  return "";
}

// A larger number binds tighter. Only the order matters, but neighbouring levels must stay more
// than one apart, because the printer passes `p + 1` for a right operand and that must not reach
// the next level.
int precedence(Operator op) {
  switch (op) {
    case Operator::Or:
      return 5;
    case Operator::And:
      return 10;
    case Operator::Eq:
    case Operator::NotEq:
    case Operator::Lt:
    case Operator::LtEq:
    case Operator::Gt:
    case Operator::GtEq:
      return 20;
    case Operator::Plus:
    case Operator::Minus:
      return 30;
    case Operator::Multiply:
    case Operator::Divide:
    case Operator::Modulo:
    case Operator::StringConcat:
      return 40;
  }
  return 0;
}

namespace {

// Wraps the value in its type: the string abc gives Utf8("abc") and a null string gives
// Utf8(NULL), while a null without a type is just NULL.
std::string literal_text(const ScalarValue& v) {
  const columnar::DataType& type = v.data_type();
  if (type.id() == columnar::TypeId::Null) return "NULL";
  std::string value = v.is_null() ? std::string("NULL") : v.to_string();
  if (!v.is_null() && type.is_string()) value = "\"" + value + "\"";
  return type.to_string() + "(" + value + ")";
}

class Printer {
 public:
  std::string out;

  void expr(const LogicalExpr& e) {
    std::visit([this](const auto& n) { print(n); }, e.node);
  }
  void expr(const Box<LogicalExpr>& e) { expr(*e); }

  // An operand of a binary expression, in parentheses when it binds less tightly.
  void operand(const LogicalExpr& e, int parent) {
    const auto* b = e.as<BinaryExpr>();
    // With AND as the parent (10), an OR operand (5) is wrapped, giving (a OR b) AND c. With OR as
    // the parent, an AND operand is not. Nodes that are not binary are never wrapped here.
    bool wrap = b && precedence(b->op) < parent;
    if (wrap) out += '(';
    expr(e);
    if (wrap) out += ')';
  }

  void print(const Column& n) { out += n.name; }
  void print(const Literal& n) { out += literal_text(n.value); }
  void print(const BinaryExpr& n) {
    int p = precedence(n.op);
    // Equal strength on the left needs no parentheses, since (a - b) - c is how a - b - c is read.
    operand(*n.left, p);
    out += fmt::format(" {} ", to_string(n.op));
    // Equal strength on the right needs parentheses: a - (b - c).
    operand(*n.right, p + 1);
  }
  void print(const LikeExpr& n) {
    expr(n.expr);
    out += n.negated ? " NOT" : "";
    out += n.case_insensitive ? " ILIKE " : " LIKE ";
    expr(n.pattern);
    if (n.escape) out += fmt::format(" ESCAPE '{}'", *n.escape);
  }
  void print(const NotExpr& n) {
    out += "NOT ";
    expr(n.expr);
  }
  void print(const IsExpr& n) {
    // Indexed by the numeric value of the kind, so the entries must keep the order in which the
    // kinds are declared.
    static constexpr std::string_view kWords[] = {" IS NULL",  " IS NOT NULL", " IS TRUE",
                                                  " IS FALSE", " IS NOT TRUE", " IS NOT FALSE"};
    expr(n.expr);
    out += kWords[static_cast<int>(n.kind)];
  }
  void print(const NegativeExpr& n) {
    out += "(- ";
    expr(n.expr);
    out += ')';
  }
  void print(const BetweenExpr& n) {
    expr(n.expr);
    out += n.negated ? " NOT BETWEEN " : " BETWEEN ";
    expr(n.low);
    out += " AND ";
    expr(n.high);
  }
  void print(const CastExpr& n) {
    out += n.try_cast ? "TRY_CAST(" : "CAST(";
    expr(n.expr);
    out += " AS " + n.type.to_string() + ")";
  }
  void print(const InListExpr& n) {
    expr(n.expr);
    out += n.negated ? " NOT IN ([" : " IN ([";
    for (size_t i = 0; i < n.list.size(); ++i) {
      if (i > 0) out += ", ";
      expr(n.list[i]);
    }
    out += "])";
  }
  void print(const CaseExpr& n) {
    out += "CASE ";
    if (n.operand) {
      // The first star opens the optional and the second the box inside it.
      expr(**n.operand);
      out += ' ';
    }
    // `when` and `then` run in parallel, so `then` needs at least as many entries as `when`.
    for (size_t i = 0; i < n.when.size(); ++i) {
      out += "WHEN ";
      expr(n.when[i]);
      out += " THEN ";
      expr(n.then[i]);
      out += ' ';
    }
    if (n.otherwise) {
      out += "ELSE ";
      expr(**n.otherwise);
      out += ' ';
    }
    out += "END";
  }
  // The function writes its own call text, so one that overrides `display` changes what is printed
  // here and, through it, the hash.
  void print(const ScalarFunctionExpr& n) { out += n.func->display(n.args); }
  void print(const AggregateFunctionExpr& n) {
    out += std::string(n.func->name()) + (n.distinct ? "(DISTINCT " : "(");
    for (size_t i = 0; i < n.args.size(); ++i) {
      if (i > 0) out += ", ";
      expr(n.args[i]);
    }
    out += ')';
  }
  void print(const AliasExpr& n) {
    expr(n.expr);
    out += " AS " + n.name;
  }
};

}  // namespace

std::string LogicalExpr::to_string() const {
  Printer p;
  p.expr(*this);
  return std::move(p.out);
}

namespace {

std::string_view operator_name(Operator op) {
  // Indexed by the operator's numeric value. An operator added to the enum needs its name at the
  // same position here, besides its cases in `to_string` and `precedence`.
  static constexpr std::string_view kNames[] = {"Eq",     "NotEq", "Lt",    "LtEq",        "Gt",
                                                "GtEq",   "Plus",  "Minus", "Multiply",    "Divide",
                                                "Modulo", "And",   "Or",    "StringConcat"};
  return kNames[static_cast<int>(op)];
}

std::string quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // The backslash is escaped along with the quote so that the two cannot be confused: a"b
    // becomes "a\"b", and a\b becomes "a\\b".
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

// The debug form: each node as its variant name around its record, the record's fields by
// name in declaration order ("BinaryExpr(BinaryExpr { left: ..., op: Eq, right: ... })").
class DebugPrinter {
 public:
  std::string out;

  void expr(const LogicalExpr& e) {
    std::visit([this](const auto& n) { print(n); }, e.node);
  }
  void field(std::string_view name, const LogicalExpr& e) {
    out += fmt::format("{}: ", name);
    expr(e);
  }
  // Writes an absent operand as None and a present one inside Some(...), so the field shows up in
  // either case.
  void optional(std::string_view name, const std::optional<Box<LogicalExpr>>& e) {
    out += fmt::format("{}: ", name);
    if (!e) {
      out += "None";
      return;
    }
    out += "Some(";
    expr(**e);
    out += ')';
  }
  void list(std::string_view name, const std::vector<LogicalExpr>& items) {
    out += fmt::format("{}: [", name);
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      expr(items[i]);
    }
    out += ']';
  }

  void print(const Column& n) {
    // Doubled braces stand for literal ones in a format string. The pieces appended as plain
    // strings, such as " })", must therefore keep single braces.
    out += fmt::format("Column(Column {{ name: {} }})", quoted(n.name));
  }
  void print(const Literal& n) { out += "Literal(" + literal_text(n.value) + ")"; }
  void print(const BinaryExpr& n) {
    out += "BinaryExpr(BinaryExpr { ";
    field("left", *n.left);
    out += fmt::format(", op: {}, ", operator_name(n.op));
    field("right", *n.right);
    out += " })";
  }
  void print(const LikeExpr& n) {
    out += fmt::format("Like(Like {{ negated: {}, ", n.negated);
    field("expr", *n.expr);
    out += ", ";
    field("pattern", *n.pattern);
    out += n.escape ? fmt::format(", escape_char: Some('{}')", *n.escape) : ", escape_char: None";
    out += fmt::format(", case_insensitive: {} }})", n.case_insensitive);
  }
  void print(const NotExpr& n) { unary("Not", *n.expr); }
  void print(const IsExpr& n) {
    static constexpr std::string_view kNames[] = {"IsNull",  "IsNotNull", "IsTrue",
                                                  "IsFalse", "IsNotTrue", "IsNotFalse"};
    unary(kNames[static_cast<int>(n.kind)], *n.expr);
  }
  void print(const NegativeExpr& n) { unary("Negative", *n.expr); }
  void print(const BetweenExpr& n) {
    out += "Between(Between { ";
    field("expr", *n.expr);
    out += fmt::format(", negated: {}, ", n.negated);
    field("low", *n.low);
    out += ", ";
    field("high", *n.high);
    out += " })";
  }
  void print(const CastExpr& n) {
    // The name is printed twice, once for the variant and once for the record, and so tells the
    // two kinds of cast apart without a separate flag.
    std::string_view name = n.try_cast ? "TryCast" : "Cast";
    out += fmt::format("{}({} {{ ", name, name);
    field("expr", *n.expr);
    out += fmt::format(", data_type: {} }})", n.type.to_string());
  }
  void print(const InListExpr& n) {
    out += "InList(InList { ";
    field("expr", *n.expr);
    out += ", ";
    list("list", n.list);
    out += fmt::format(", negated: {} }})", n.negated);
  }
  void print(const CaseExpr& n) {
    out += "Case(Case { ";
    optional("expr", n.operand);
    out += ", when_then_expr: [";
    // Each branch prints as one (when, then) pair, although the two halves are stored in separate
    // vectors.
    for (size_t i = 0; i < n.when.size(); ++i) {
      if (i > 0) out += ", ";
      out += '(';
      expr(n.when[i]);
      out += ", ";
      expr(n.then[i]);
      out += ')';
    }
    out += "], ";
    optional("else_expr", n.otherwise);
    out += " })";
  }
  void print(const AliasExpr& n) {
    out += "Alias(Alias { ";
    field("expr", *n.expr);
    out += fmt::format(", name: {} }})", quoted(n.name));
  }
  void print(const ScalarFunctionExpr& n) {
    // Only the function's name is printed, so functions that differ just in their settings look
    // the same in this form.
    out += fmt::format("ScalarFunction(ScalarFunction {{ func: {}, ", quoted(n.func->name()));
    list("args", n.args);
    out += " })";
  }
  void print(const AggregateFunctionExpr& n) {
    out += fmt::format("AggregateFunction(AggregateFunction {{ func: {}, ", quoted(n.func->name()));
    list("args", n.args);
    out += fmt::format(", distinct: {} }})", n.distinct);
  }

 private:
  void unary(std::string_view name, const LogicalExpr& e) {
    out += std::string(name) + "(";
    expr(e);
    out += ')';
  }
};

}  // namespace

std::string LogicalExpr::debug_string() const {
  DebugPrinter p;
  p.expr(*this);
  return std::move(p.out);
}

// Direction and null placement are both spelled out, as in "a ASC NULLS LAST", so neither depends
// on a default.
std::string SortExpr::to_string() const {
  return fmt::format("{} {} {}", expr.to_string(), asc ? "ASC" : "DESC",
                     nulls_first ? "NULLS FIRST" : "NULLS LAST");
}

std::string SortExpr::debug_string() const {
  return fmt::format("Sort {{ expr: {}, asc: {}, nulls_first: {} }}", expr.debug_string(), asc,
                     nulls_first);
}

// Mixing in the variant index separates nodes of different types that print the same, such as a
// column named NULL and the untyped null literal. Each call prints the whole tree, so the cost
// grows with its size.
size_t LogicalExpr::hash() const {
  // Structurally equal trees print alike, so hashing the display agrees with ==.
  return std::hash<std::string>()(to_string()) ^ node.index();
}

namespace {

// Calls `f` on each direct child of `e` (const or not) in their natural order.
template <class E, class F>
void each_child(E& e, F&& f) {
  // A node type without a branch of its own falls through to the last one, which visits only
  // `expr`. A new type with more operands needs its own branch, or the depth check, the visit and
  // the rewrite would all miss its other children.
  std::visit(
      [&](auto& n) {
        using N = std::decay_t<decltype(n)>;
        if constexpr (std::is_same_v<N, BinaryExpr>) {
          f(*n.left);
          f(*n.right);
        } else if constexpr (std::is_same_v<N, LikeExpr>) {
          f(*n.expr);
          f(*n.pattern);
        } else if constexpr (std::is_same_v<N, BetweenExpr>) {
          f(*n.expr);
          f(*n.low);
          f(*n.high);
        } else if constexpr (std::is_same_v<N, InListExpr>) {
          f(*n.expr);
          for (auto& item : n.list) f(item);
        } else if constexpr (std::is_same_v<N, CaseExpr>) {
          if (n.operand) f(**n.operand);
          // Each condition is followed by its result, which matches the order in the printed text.
          for (size_t i = 0; i < n.when.size(); ++i) {
            f(n.when[i]);
            f(n.then[i]);
          }
          if (n.otherwise) f(**n.otherwise);
        } else if constexpr (std::is_same_v<N, ScalarFunctionExpr> ||
                             std::is_same_v<N, AggregateFunctionExpr>) {
          for (auto& arg : n.args) f(arg);
        } else if constexpr (std::is_same_v<N, Column> || std::is_same_v<N, Literal>) {
          // leaves
        } else {
          f(*n.expr);  // the one-operand nodes
        }
      },
      e.node);
}

}  // namespace

// The pointers lead into this tree and hold only as long as it lives and its nodes are not
// replaced.
std::vector<const LogicalExpr*> LogicalExpr::children() const {
  std::vector<const LogicalExpr*> out;
  each_child(*this, [&](const LogicalExpr& c) { out.push_back(&c); });
  return out;
}

Result<void> check_depth(const LogicalExpr& expr) {
  // An explicit stack keeps the check itself from overflowing the call stack on the deep trees it
  // has to reject. The root counts as depth 1, so a tree of exactly `kMaxExpressionDepth` levels
  // still passes.
  std::vector<std::pair<const LogicalExpr*, size_t>> stack{{&expr, 1}};
  while (!stack.empty()) {
    auto [e, depth] = stack.back();
    stack.pop_back();
    if (depth > kMaxExpressionDepth)
      return std::unexpected(QueryError::sql(ParserError::recursion_limit(Location{})));
    for (const LogicalExpr* child : e->children()) stack.emplace_back(child, depth + 1);
  }
  return {};
}

namespace {

// Rewrites the children in place and then hands the node to `rewrite`, which therefore sees
// finished children. It uses one level of recursion per tree level and relies on the caller having
// checked the depth.
Result<LogicalExpr> transform_up_checked(LogicalExpr expr, const Rewrite& rewrite) {
  std::optional<QueryError> failure;
  each_child(expr, [&](LogicalExpr& child) {
    // The walker cannot be stopped early, so after the first failure the remaining children are
    // passed over and that first error is the one returned.
    if (failure) return;
    auto rewritten = transform_up_checked(std::move(child), rewrite);
    if (!rewritten) {
      failure = std::move(rewritten).error();
      return;
    }
    // Refills the child that was moved out above. On failure it stays moved-from, which does no
    // harm because the whole tree is then dropped.
    child = std::move(*rewritten);
  });
  if (failure) return std::unexpected(std::move(*failure));
  return rewrite(std::move(expr));
}

}  // namespace

Result<LogicalExpr> transform_up(LogicalExpr expr, const Rewrite& rewrite) {
  // This has to run before the recursion starts; a tree that is too deep returns an error here
  // with no node rewritten.
  QUARN_TRY(check_depth(expr));
  return transform_up_checked(std::move(expr), rewrite);
}

LogicalExpr col(std::string name) {
  return Column{std::move(name)};
}
LogicalExpr lit(ScalarValue value) {
  return Literal{std::move(value)};
}
// Takes both operands by value and moves them into boxes, so the new node owns its whole subtree.
LogicalExpr binary(LogicalExpr left, Operator op, LogicalExpr right) {
  return BinaryExpr{Box<LogicalExpr>(std::move(left)), op, Box<LogicalExpr>(std::move(right))};
}

void visit_pre_order(const LogicalExpr& root,
                     const std::function<bool(const LogicalExpr&)>& visit) {
  std::vector<const LogicalExpr*> stack{&root};
  while (!stack.empty()) {
    const LogicalExpr* e = stack.back();
    stack.pop_back();
    // A false answer skips only the nodes below this one; the walk goes on with whatever is left
    // on the stack.
    if (!visit(*e)) continue;
    auto children = e->children();
    // Pushed last to first, so that the first child is popped next: for a + b the order of visits
    // is the sum, then a, then b.
    for (auto it = children.rbegin(); it != children.rend(); ++it) stack.push_back(*it);
  }
}

}  // namespace query
