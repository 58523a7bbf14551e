/*
 * Compares syntax trees and prints them back as SQL or as debug text. `Printer` walks a tree and
 * appends to one string: `expr` picks the `print` overload for the node held, and that overload
 * calls `expr` again for its children, so recursion is as deep as the tree. Nested queries go
 * through `to_sql`, which runs a fresh `Printer` and hands back text to append. No parentheses are
 * added to keep precedence; grouping has to be in the tree as Nested nodes or parenthesised
 * queries. The debug forms wrap names around expressions that are still printed as SQL.
 */
#include "platform/query/ast.h"

#include <fmt/format.h>

namespace query {

// These comparisons are defined here because Expr, Query and SetExpr are only forward-declared
// where the header defines the structs. A field added to one of the structs must be added to its
// comparison by hand, or trees that differ only there compare equal.
bool InList::operator==(const InList& o) const {
  return expr == o.expr && list == o.list && negated == o.negated;
}
bool InSubquery::operator==(const InSubquery& o) const {
  return expr == o.expr && subquery == o.subquery && negated == o.negated;
}
bool FunctionArguments::operator==(const FunctionArguments& o) const {
  return kind == o.kind && subquery == o.subquery && distinct == o.distinct && args == o.args;
}
bool Case::operator==(const Case& o) const {
  return operand == o.operand && conditions == o.conditions && results == o.results &&
         else_result == o.else_result;
}
bool Exists::operator==(const Exists& o) const {
  return subquery == o.subquery && negated == o.negated;
}
bool Subquery::operator==(const Subquery& o) const {
  return query == o.query;
}
bool Tuple::operator==(const Tuple& o) const {
  return items == o.items;
}
// `named` takes part, so [a] and ARRAY[a] are different trees although their items match.
bool Array::operator==(const Array& o) const {
  return items == o.items && named == o.named;
}
// Entries compare by position: the same pairs written in another order make an unequal dictionary.
bool Dictionary::operator==(const Dictionary& o) const {
  return keys == o.keys && values == o.values;
}
bool TableFactor::operator==(const TableFactor& o) const {
  return kind == o.kind && name == o.name && subquery == o.subquery && alias == o.alias;
}
bool SetOperation::operator==(const SetOperation& o) const {
  return op == o.op && quantifier == o.quantifier && left == o.left && right == o.right;
}
// Variants holding different alternatives are unequal; for a set operation the comparison goes on
// into both sides.
bool SetExpr::operator==(const SetExpr& o) const {
  return node == o.node;
}

// Gives one spelling per operator, so text read as == prints as = and != prints as <>. The switch
// has no default; the empty string after it is reached only by a value outside the enumerators.
std::string_view to_sql(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Plus:
      return "+";
    case BinaryOperator::Minus:
      return "-";
    case BinaryOperator::Multiply:
      return "*";
    case BinaryOperator::Divide:
      return "/";
    case BinaryOperator::Modulo:
      return "%";
    case BinaryOperator::StringConcat:
      return "||";
    case BinaryOperator::Gt:
      return ">";
    case BinaryOperator::Lt:
      return "<";
    case BinaryOperator::GtEq:
      return ">=";
    case BinaryOperator::LtEq:
      return "<=";
    case BinaryOperator::Spaceship:
      return "<=>";
    case BinaryOperator::Eq:
      return "=";
    case BinaryOperator::NotEq:
      return "<>";
    case BinaryOperator::And:
      return "AND";
    case BinaryOperator::Or:
      return "OR";
    case BinaryOperator::Xor:
      return "XOR";
    case BinaryOperator::BitwiseOr:
      return "|";
    case BinaryOperator::BitwiseAnd:
      return "&";
    case BinaryOperator::BitwiseXor:
      return "^";
    case BinaryOperator::IntegerDivide:
      return "DIV";
    case BinaryOperator::ShiftLeft:
      return "<<";
    case BinaryOperator::ShiftRight:
      return ">>";
    case BinaryOperator::RegexMatch:
      return "~";
    case BinaryOperator::RegexIMatch:
      return "~*";
    case BinaryOperator::RegexNotMatch:
      return "!~";
    case BinaryOperator::RegexNotIMatch:
      return "!~*";
    case BinaryOperator::Arrow:
      return "->";
    case BinaryOperator::LongArrow:
      return "->>";
  }
  return "";
}

std::string_view debug_string(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Plus:
      return "Plus";
    case BinaryOperator::Minus:
      return "Minus";
    case BinaryOperator::Multiply:
      return "Multiply";
    case BinaryOperator::Divide:
      return "Divide";
    case BinaryOperator::Modulo:
      return "Modulo";
    case BinaryOperator::StringConcat:
      return "StringConcat";
    case BinaryOperator::Gt:
      return "Gt";
    case BinaryOperator::Lt:
      return "Lt";
    case BinaryOperator::GtEq:
      return "GtEq";
    case BinaryOperator::LtEq:
      return "LtEq";
    case BinaryOperator::Spaceship:
      return "Spaceship";
    case BinaryOperator::Eq:
      return "Eq";
    case BinaryOperator::NotEq:
      return "NotEq";
    case BinaryOperator::And:
      return "And";
    case BinaryOperator::Or:
      return "Or";
    case BinaryOperator::Xor:
      return "Xor";
    case BinaryOperator::BitwiseOr:
      return "BitwiseOr";
    case BinaryOperator::BitwiseAnd:
      return "BitwiseAnd";
    case BinaryOperator::BitwiseXor:
      return "BitwiseXor";
    case BinaryOperator::IntegerDivide:
      // The one name in this switch that differs from its enumerator; code matching on debug names
      // has to use this spelling.
      return "MyIntegerDivide";
    case BinaryOperator::ShiftLeft:
      return "ShiftLeft";
    case BinaryOperator::ShiftRight:
      return "ShiftRight";
    case BinaryOperator::RegexMatch:
      return "RegexMatch";
    case BinaryOperator::RegexIMatch:
      return "RegexIMatch";
    case BinaryOperator::RegexNotMatch:
      return "RegexNotMatch";
    case BinaryOperator::RegexNotIMatch:
      return "RegexNotIMatch";
    case BinaryOperator::Arrow:
      return "Arrow";
    case BinaryOperator::LongArrow:
      return "LongArrow";
  }
  return "";
}

// Returns the bare operator without a trailing space; `Printer` decides whether one is needed
// before the operand.
std::string_view to_sql(UnaryOperator op) {
  switch (op) {
    case UnaryOperator::Plus:
      return "+";
    case UnaryOperator::Minus:
      return "-";
    case UnaryOperator::Not:
      return "NOT";
    case UnaryOperator::BitwiseNot:
      return "~";
  }
  return "";
}

std::string_view debug_string(UnaryOperator op) {
  switch (op) {
    case UnaryOperator::Plus:
      return "Plus";
    case UnaryOperator::Minus:
      return "Minus";
    case UnaryOperator::Not:
      return "Not";
    case UnaryOperator::BitwiseNot:
      return "BitwiseNot";
  }
  return "";
}

namespace {

// Wraps `text` in `q` and doubles each `q` inside it, so that the content cannot end the literal
// early: it's becomes 'it''s' with single quotes, and empty text becomes ''.
std::string quote(std::string_view text, char q) {
  std::string out(1, q);
  for (char c : text) {
    out += c;
    if (c == q) out += c;
  }
  out += q;
  return out;
}

// Carries its own trailing space, so callers append it unconditionally: "x " then "NOT " then "IN
// (", or just "x " then "IN (".
std::string_view not_word(bool negated) {
  return negated ? "NOT " : "";
}

// Collects the text of one tree in `out`, appending from left to right. There must be a `print`
// overload for each alternative of Expr::Node: one added to the variant without an overload here
// stops `expr` from compiling.
class Printer {
 public:
  std::string out;

  // Dispatches on the alternative the node holds; the `print` overloads come back here for their
  // children.
  void expr(const Expr& e) {
    std::visit([this](const auto& node) { print(node); }, e.node);
  }
  void expr(const Box<Expr>& e) { expr(*e); }

  // Writes separators only between items, and no brackets. An empty list adds nothing, which
  // leaves the caller's brackets as "()" or "[]".
  void list(const std::vector<Expr>& items) {
    for (size_t i = 0; i < items.size(); ++i) {
      if (i > 0) out += ", ";
      expr(items[i]);
    }
  }

  void print(const Ident& n) { out += to_sql(n); }
  void print(const CompoundIdentifier& n) {
    for (size_t i = 0; i < n.parts.size(); ++i) {
      if (i > 0) out += '.';
      out += to_sql(n.parts[i]);
    }
  }
  void print(const Value& n) { out += to_sql(n); }
  void print(const Wildcard&) { out += '*'; }
  void print(const QualifiedWildcard& n) { out += to_sql(n.qualifier) + ".*"; }
  void print(const IsCheck& n) {
    // Indexed by the enumerator's value, so the words must stay in the order of IsCheck::Kind. The
    // other kWords tables in this class depend on their enums in the same way.
    static constexpr std::string_view kWords[] = {"NULL", "TRUE", "FALSE", "UNKNOWN"};
    expr(n.expr);
    out += " IS ";
    out += not_word(n.negated);
    out += kWords[static_cast<int>(n.kind)];
  }
  void print(const IsDistinctFrom& n) {
    expr(n.left);
    out += " IS ";
    out += not_word(n.negated);
    out += "DISTINCT FROM ";
    expr(n.right);
  }
  void print(const InList& n) {
    expr(n.expr);
    out += ' ';
    out += not_word(n.negated);
    out += "IN (";
    list(n.list);
    out += ')';
  }
  void print(const InSubquery& n) {
    expr(n.expr);
    out += ' ';
    out += not_word(n.negated);
    // A printed query has no parentheses of its own, so they are added here.
    out += "IN (" + to_sql(*n.subquery) + ")";
  }
  void print(const InUnnest& n) {
    expr(n.expr);
    out += ' ';
    out += not_word(n.negated);
    out += "IN UNNEST(";
    expr(n.array);
    out += ')';
  }
  void print(const Between& n) {
    expr(n.expr);
    out += ' ';
    out += not_word(n.negated);
    out += "BETWEEN ";
    expr(n.low);
    out += " AND ";
    expr(n.high);
  }
  // Prints the operands bare. For (a + b) * c the left operand must be a Nested; a tree built by
  // hand without it prints a + b * c, which groups differently when read.
  void print(const BinaryOp& n) {
    expr(n.left);
    out += ' ';
    out += to_sql(n.op);
    out += ' ';
    expr(n.right);
  }
  void print(const Like& n) {
    static constexpr std::string_view kWords[] = {"LIKE ", "ILIKE ", "SIMILAR TO "};
    expr(n.expr);
    out += ' ';
    out += not_word(n.negated);
    out += kWords[static_cast<int>(n.kind)];
    expr(n.pattern);
    // Quoting doubles a quote used as the escape character, so that one prints as ''''.
    if (n.escape) out += " ESCAPE " + quote(*n.escape, '\'');
  }
  void print(const RLike& n) {
    expr(n.expr);
    out += ' ';
    out += not_word(n.negated);
    // Both words mean the same node; the flag only keeps the one that was written.
    out += n.regexp ? "REGEXP " : "RLIKE ";
    expr(n.pattern);
  }
  void print(const AnyAll& n) {
    static constexpr std::string_view kWords[] = {"ANY(", "ALL(", "SOME("};
    expr(n.left);
    out += ' ';
    out += to_sql(n.compare_op);
    out += ' ';
    out += kWords[static_cast<int>(n.kind)];
    // A Subquery node prints its own parentheses, which would give ANY((SELECT 1)). Printing the
    // query inside it directly gives ANY(SELECT 1).
    if (const auto* sub = n.right->as<Subquery>()) {
      out += to_sql(*sub->query);
    } else {
      expr(n.right);
    }
    out += ')';
  }
  void print(const UnaryOp& n) {
    out += to_sql(n.op);
    if (n.op == UnaryOperator::Not) out += ' ';
    // Remembers where the operand's text will start, so that its first character can be checked
    // once it is printed. For minus over minus x, `out` is "-" and then "--x"; the character at
    // the remembered position is '-', so a space goes in before it.
    size_t operand = out.size();
    expr(n.expr);
    // "- -x" must not print as the comment "--x", nor "~ *" as the operator "~*".
    if (operand < out.size() && (out[operand] == '-' || out[operand] == '*') &&
        n.op != UnaryOperator::Not) {
      // NOT is left out of this case because its space was already written above.
      out.insert(operand, 1, ' ');
    }
  }
  void print(const Cast& n) {
    // Must return before the table lookup: DoubleColon is the fourth kind and kWords has three
    // entries.
    if (n.kind == Cast::Kind::DoubleColon) {
      expr(n.expr);
      out += "::" + to_sql(*n.data_type);
      return;
    }
    static constexpr std::string_view kWords[] = {"CAST(", "TRY_CAST(", "SAFE_CAST("};
    out += kWords[static_cast<int>(n.kind)];
    expr(n.expr);
    out += " AS " + to_sql(*n.data_type);
    if (n.format) out += " FORMAT " + to_sql(*n.format);
    out += ')';
  }
  void print(const AtTimeZone& n) {
    expr(n.timestamp);
    out += " AT TIME ZONE ";
    expr(n.time_zone);
  }
  void print(const Extract& n) {
    // The field goes out exactly as stored, with no quoting or change of case, so a quoted field
    // has to hold its quotes.
    out += "EXTRACT(" + n.field + " FROM ";
    expr(n.expr);
    out += ')';
  }
  void print(const CeilFloor& n) {
    out += n.ceil ? "CEIL(" : "FLOOR(";
    expr(n.expr);
    if (n.field) out += " TO " + *n.field;
    out += ')';
  }
  void print(const Position& n) {
    out += "POSITION(";
    expr(n.expr);
    out += " IN ";
    expr(n.in);
    out += ')';
  }
  void print(const Substring& n) {
    out += "SUBSTRING(";
    expr(n.expr);
    // The start and the length are tested separately, so SUBSTRING(x FOR 3) prints without a FROM
    // part. `comma_form` changes only the separators, as in SUBSTRING(x, 1, 3).
    if (n.from) {
      out += n.comma_form ? ", " : " FROM ";
      // The first star opens the optional and the second the Box; the other optional children are
      // reached the same way.
      expr(**n.from);
    }
    if (n.length) {
      out += n.comma_form ? ", " : " FOR ";
      expr(**n.length);
    }
    out += ')';
  }
  void print(const Trim& n) {
    static constexpr std::string_view kWords[] = {"BOTH ", "LEADING ", "TRAILING "};
    out += "TRIM(";
    if (n.where) out += kWords[static_cast<int>(*n.where)];
    if (n.what) {
      expr(**n.what);
      out += ' ';
    }
    // FROM is needed as soon as anything stands before the operand: TRIM(x), but TRIM(BOTH FROM
    // x), TRIM('a' FROM x) and TRIM(LEADING 'a' FROM x).
    if (n.where || n.what) out += "FROM ";
    expr(n.expr);
    out += ')';
  }
  void print(const Overlay& n) {
    out += "OVERLAY(";
    expr(n.expr);
    out += " PLACING ";
    expr(n.what);
    out += " FROM ";
    expr(n.from);
    if (n.length) {
      out += " FOR ";
      expr(**n.length);
    }
    out += ')';
  }
  void print(const Convert& n) {
    out += "CONVERT(";
    expr(n.expr);
    // The two optionals stand for the two written forms, CONVERT(x USING charset) and CONVERT(x,
    // type); a node is meant to have one of them set.
    if (n.charset) out += " USING " + to_sql(*n.charset);
    if (n.data_type) out += ", " + to_sql(**n.data_type);
    out += ')';
  }
  void print(const Collate& n) {
    expr(n.expr);
    out += " COLLATE " + to_sql(n.collation);
  }
  // Keeps the parentheses of the source text. Since operators add none, dropping this node from a
  // tree can change how its printed text groups.
  void print(const Nested& n) {
    out += '(';
    expr(n.expr);
    out += ')';
  }
  void print(const IntroducedString& n) { out += n.introducer + " " + to_sql(n.value); }
  void print(const TypedString& n) { out += to_sql(*n.data_type) + " " + to_sql(n.value); }
  void print(const Function& n) {
    out += to_sql(n.name);
    switch (n.args.kind) {
      case FunctionArguments::Kind::None:
        // Returns before any parenthesis, so CURRENT_TIMESTAMP prints bare, while a List without
        // arguments prints as f().
        return;
      case FunctionArguments::Kind::Subquery:
        // One pair of parentheses serves both the call and the query: f(SELECT 1).
        out += "(" + to_sql(**n.args.subquery) + ")";
        return;
      case FunctionArguments::Kind::List:
        break;
    }
    out += '(';
    if (n.args.distinct) out += "DISTINCT ";
    for (size_t i = 0; i < n.args.args.size(); ++i) {
      if (i > 0) out += ", ";
      out += to_sql(n.args.args[i]);
    }
    out += ')';
  }
  void print(const Case& n) {
    out += "CASE";
    if (n.operand) {
      out += ' ';
      expr(**n.operand);
    }
    // `conditions` and `results` are parallel vectors: entry i of each forms one WHEN ... THEN
    // pair, so `results` must be at least as long as `conditions`.
    for (size_t i = 0; i < n.conditions.size(); ++i) {
      out += " WHEN ";
      expr(n.conditions[i]);
      out += " THEN ";
      expr(n.results[i]);
    }
    if (n.else_result) {
      out += " ELSE ";
      expr(**n.else_result);
    }
    out += " END";
  }
  void print(const Exists& n) {
    out += not_word(n.negated);
    out += "EXISTS (" + to_sql(*n.subquery) + ")";
  }
  // The parentheses belong to this node; callers that write their own print the inner query
  // instead, as the AnyAll overload does.
  void print(const Subquery& n) { out += "(" + to_sql(*n.query) + ")"; }
  void print(const Tuple& n) {
    out += '(';
    list(n.items);
    out += ')';
  }
  void print(const Array& n) {
    out += n.named ? "ARRAY[" : "[";
    list(n.items);
    out += ']';
  }
  void print(const Interval& n) {
    out += "INTERVAL ";
    expr(n.value);
    // The two units are independent optionals; with both set the text reads INTERVAL '1' YEAR TO
    // MONTH.
    if (n.leading_field) out += " " + *n.leading_field;
    if (n.last_field) out += " TO " + *n.last_field;
  }
  void print(const Subscript& n) {
    expr(n.expr);
    out += '[';
    // `index` is also the lower bound of a slice and may be missing there, so the forms include
    // x[1], x[1:2], x[:2] and x[1:2:3].
    if (n.index) expr(**n.index);
    if (n.slice) {
      out += ':';
      if (n.upper) expr(**n.upper);
      if (n.stride) {
        // Without an upper bound the two colons would read back as the cast operator "::".
        out += n.upper ? ":" : " :";
        expr(**n.stride);
      }
    }
    out += ']';
  }
  void print(const CompositeAccess& n) {
    // The parentheses in (x).k must come from a Nested base, since none are added here.
    expr(n.expr);
    out += "." + to_sql(n.key);
  }
  void print(const Dictionary& n) {
    out += '{';
    // Keys and values are parallel vectors, so `values` needs an entry for each key.
    for (size_t i = 0; i < n.keys.size(); ++i) {
      if (i > 0) out += ", ";
      out += to_sql(n.keys[i]) + ": ";
      expr(n.values[i]);
    }
    out += '}';
  }

  // The two expression kinds dereference `expr`, so it must be set for them. AS is written for an
  // alias even if the source left it out.
  void select_item(const SelectItem& item) {
    switch (item.kind) {
      case SelectItem::Kind::UnnamedExpr:
        expr(*item.expr);
        break;
      case SelectItem::Kind::ExprWithAlias:
        expr(*item.expr);
        out += " AS " + to_sql(item.alias);
        break;
      case SelectItem::Kind::QualifiedWildcard:
        out += to_sql(item.qualifier) + ".*";
        break;
      case SelectItem::Kind::Wildcard:
        out += '*';
        break;
    }
  }

  void table(const TableFactor& t) {
    if (t.kind == TableFactor::Kind::Table) {
      out += to_sql(t.name);
    } else {
      // A derived table must have `subquery` set; it is dereferenced without a check.
      out += "(" + to_sql(**t.subquery) + ")";
    }
    if (t.alias) out += " AS " + to_sql(*t.alias);
  }

  // Prints clauses in the order SQL requires and leaves out the empty ones, so a select with no
  // tables is just SELECT 1. ORDER BY, LIMIT and OFFSET belong to the enclosing Query and are
  // written by `query`.
  void select(const Select& s) {
    out += "SELECT ";
    if (s.distinct) out += "DISTINCT ";
    for (size_t i = 0; i < s.projection.size(); ++i) {
      if (i > 0) out += ", ";
      select_item(s.projection[i]);
    }
    if (!s.from.empty()) {
      out += " FROM ";
      for (size_t i = 0; i < s.from.size(); ++i) {
        if (i > 0) out += ", ";
        table(s.from[i]);
      }
    }
    if (s.selection) {
      out += " WHERE ";
      expr(*s.selection);
    }
    if (!s.group_by.empty()) {
      out += " GROUP BY ";
      list(s.group_by);
    }
    if (s.having) {
      out += " HAVING ";
      expr(*s.having);
    }
  }

  void set_expr(const SetExpr& s) {
    if (const auto* select_node = std::get_if<Select>(&s.node)) {
      select(*select_node);
    } else if (const auto* query = std::get_if<Box<Query>>(&s.node)) {
      // A parenthesised query is how the tree keeps grouping between set operations. In a UNION (b
      // EXCEPT c) the right side must be such a query, because a bare SetOperation there prints
      // without parentheses.
      out += "(" + to_sql(**query) + ")";
    } else if (const auto* op = std::get_if<SetOperation>(&s.node)) {
      static constexpr std::string_view kOps[] = {" UNION", " EXCEPT", " INTERSECT"};
      // The entries bring the spaces on both sides, so even an absent quantifier leaves one space
      // between the operator and the right side.
      static constexpr std::string_view kQuantifiers[] = {" ", " ALL ", " DISTINCT "};
      set_expr(*op->left);
      out += kOps[static_cast<int>(op->op)];
      out += kQuantifiers[static_cast<int>(op->quantifier)];
      set_expr(*op->right);
    } else if (const auto* values = std::get_if<Values>(&s.node)) {
      out += "VALUES ";
      for (size_t i = 0; i < values->rows.size(); ++i) {
        if (i > 0) out += ", ";
        out += '(';
        // Each row gets its own parentheses: VALUES (1, 2), (3, 4).
        list(values->rows[i]);
        out += ')';
      }
    }
  }

  // The body comes first, and the clauses after it apply to the whole of it: for a set operation,
  // ORDER BY and LIMIT follow the last operand.
  void query(const Query& q) {
    set_expr(*q.body);
    if (!q.order_by.empty()) {
      out += " ORDER BY ";
      for (size_t i = 0; i < q.order_by.size(); ++i) {
        if (i > 0) out += ", ";
        const OrderByExpr& o = q.order_by[i];
        expr(o.expr);
        // An unset optional prints nothing, so a direction left out by the source stays apart from
        // a written ASC; the same holds for the placement of nulls.
        if (o.asc) out += *o.asc ? " ASC" : " DESC";
        if (o.nulls_first) out += *o.nulls_first ? " NULLS FIRST" : " NULLS LAST";
      }
    }
    if (q.limit) {
      out += " LIMIT ";
      expr(*q.limit);
    }
    if (q.offset) {
      out += " OFFSET ";
      expr(*q.offset);
    }
  }
};

// The SQL spelling of the operator between an argument's name and value; `arg_operator_name` gives
// the word used in debug text.
std::string_view arg_operator(FunctionArgOperator op) {
  switch (op) {
    case FunctionArgOperator::RightArrow:
      return "=>";
    case FunctionArgOperator::Assignment:
      return ":=";
    case FunctionArgOperator::Equals:
      return "=";
  }
  return "";
}

std::string_view arg_operator_name(FunctionArgOperator op) {
  switch (op) {
    case FunctionArgOperator::RightArrow:
      return "RightArrow";
    case FunctionArgOperator::Assignment:
      return "Assignment";
    case FunctionArgOperator::Equals:
      return "Equals";
  }
  return "";
}

// Prints the value without its argument name. For Kind::Expr the optional expression must be set,
// as it is dereferenced unchecked.
std::string arg_value_sql(const FunctionArgExpr& v) {
  switch (v.kind) {
    case FunctionArgExpr::Kind::Expr:
      return to_sql(**v.expr);
    case FunctionArgExpr::Kind::QualifiedWildcard:
      return to_sql(v.qualifier) + ".*";
    case FunctionArgExpr::Kind::Wildcard:
      return "*";
  }
  return "";
}

}  // namespace

std::string to_sql(const Value& v) {
  switch (v.kind) {
    case Value::Kind::Number:
      // The suffix is not part of `text`: digits 10 with the flag set print as 10L.
      return v.long_number ? v.text + "L" : v.text;
    case Value::Kind::SingleQuotedString:
      return quote(v.text, '\'');
    case Value::Kind::DoubleQuotedString:
      return quote(v.text, '"');
    case Value::Kind::NationalString:
      return "N" + quote(v.text, '\'');
    case Value::Kind::HexString:
      // Both hex notations share this kind, so a literal written as 0x1F prints as X'1F'.
      return "X" + quote(v.text, '\'');
    case Value::Kind::DollarQuotedString:
      // The content goes out unchanged, with no doubling of quotes; an empty tag gives $$text$$.
      return "$" + v.tag + "$" + v.text + "$" + v.tag + "$";
    case Value::Kind::Boolean:
      return v.boolean ? "TRUE" : "FALSE";
    case Value::Kind::Null:
      return "NULL";
    case Value::Kind::Placeholder:
      // The text already includes the leading ? or $, so nothing is added.
      return v.text;
  }
  return "";
}

std::string to_sql(const Expr& e) {
  Printer p;
  p.expr(e);
  // The explicit move is needed because `out` is a member of a local object, which a plain return
  // would copy.
  return std::move(p.out);
}

std::string to_sql(const FunctionArg& arg) {
  std::string value = arg_value_sql(arg.value);
  // An unnamed argument is only its value; a named one prints as a => 1, with a space on both
  // sides of the operator.
  if (!arg.name) return value;
  return to_sql(*arg.name) + " " + std::string(arg_operator(arg.op)) + " " + value;
}

std::string to_sql(const Query& q) {
  Printer p;
  p.query(q);
  return std::move(p.out);
}

std::string to_sql(const Statement& s) {
  return to_sql(s.query);
}

// The kind is spelled as a name, but the expression inside is SQL: the argument a + 1 gives Expr(a
// + 1).
std::string debug_string(const FunctionArgExpr& v) {
  switch (v.kind) {
    case FunctionArgExpr::Kind::Expr:
      return "Expr(" + to_sql(**v.expr) + ")";
    case FunctionArgExpr::Kind::QualifiedWildcard:
      return "QualifiedWildcard(" + debug_string(v.qualifier) + ")";
    case FunctionArgExpr::Kind::Wildcard:
      return "Wildcard";
  }
  return "";
}

std::string debug_string(const FunctionArg& arg) {
  if (!arg.name) return "Unnamed(" + debug_string(arg.value) + ")";
  // Doubled braces are how fmt writes literal ones, so the text starts with "Named { name: " and
  // ends, for example, with "operator: RightArrow }".
  return fmt::format("Named {{ name: {}, arg: {}, operator: {} }}", debug_string(*arg.name),
                     debug_string(arg.value), arg_operator_name(arg.op));
}

// The List form shows the arguments alone, so an empty list gives "List([])", distinct from "None"
// for a call written without parentheses.
std::string debug_string(const FunctionArguments& args) {
  switch (args.kind) {
    case FunctionArguments::Kind::None:
      return "None";
    case FunctionArguments::Kind::Subquery:
      return "Subquery(" + to_sql(**args.subquery) + ")";
    case FunctionArguments::Kind::List:
      break;
  }
  std::string out = "List([";
  for (size_t i = 0; i < args.args.size(); ++i) {
    if (i > 0) out += ", ";
    out += debug_string(args.args[i]);
  }
  return out + "])";
}

}  // namespace query
