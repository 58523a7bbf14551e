#pragma once

// The syntax tree of the SQL the parser reads: expressions and query statements. Nodes
// are plain values (copyable, comparable with ==); children are owned through Box. A tree
// built by the parser is never deeper than the parser's depth limit, so recursive walks of
// it are bounded.
//
// `to_sql` prints a tree back as SQL text: keywords upper case, identifiers in their
// original quotes, parentheses only where the text had them (Nested) or the form needs
// them. Parsing the printed text gives the same tree.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "platform/query/box.h"
#include "platform/query/data_type.h"
#include "platform/query/ident.h"

namespace query {

struct Expr;
struct Query;

// A literal as written.
struct Value {
  enum class Kind {
    Number,              // text: digits as written; long_number: the L suffix
    SingleQuotedString,  // text: the unescaped content
    DoubleQuotedString,
    NationalString,      // N'...'
    HexString,           // X'...' or 0x...; text: the digits, unchecked
    DollarQuotedString,  // text: the content; tag: the tag
    Boolean,             // boolean
    Null,
    Placeholder,  // text: ?, ?1, $1, $name
  };
  Kind kind = Kind::Null;
  std::string text;
  bool long_number = false;
  bool boolean = false;
  std::string tag;

  bool operator==(const Value&) const = default;
};

enum class UnaryOperator { Plus, Minus, Not, BitwiseNot };

enum class BinaryOperator {
  Plus,
  Minus,
  Multiply,
  Divide,
  Modulo,
  StringConcat,
  Gt,
  Lt,
  GtEq,
  LtEq,
  Spaceship,  // <=>
  Eq,         // = and ==
  NotEq,      // <> and !=
  And,
  Or,
  Xor,
  BitwiseOr,
  BitwiseAnd,
  BitwiseXor,
  IntegerDivide,  // DIV
  ShiftLeft,
  ShiftRight,
  RegexMatch,      // ~
  RegexIMatch,     // ~*
  RegexNotMatch,   // !~
  RegexNotIMatch,  // !~*
  Arrow,           // ->
  LongArrow,       // ->>
};

// The operator as SQL ("+", "<>", "AND", "DIV", "~*").
std::string_view to_sql(BinaryOperator op);
// The operator's name in code ("Plus", "NotEq", "Spaceship").
std::string_view debug_string(BinaryOperator op);
std::string_view to_sql(UnaryOperator op);
std::string_view debug_string(UnaryOperator op);

// x IS [NOT] NULL / TRUE / FALSE / UNKNOWN
struct IsCheck {
  enum class Kind { Null, True, False, Unknown };
  Box<Expr> expr;
  Kind kind;
  bool negated = false;
  bool operator==(const IsCheck&) const = default;
};

// x IS [NOT] DISTINCT FROM y
struct IsDistinctFrom {
  Box<Expr> left;
  Box<Expr> right;
  bool negated = false;
  bool operator==(const IsDistinctFrom&) const = default;
};

// x [NOT] IN (a, b, ...)
struct InList {
  Box<Expr> expr;
  std::vector<Expr> list;
  bool negated = false;
  bool operator==(const InList&) const;
};

// x [NOT] IN (SELECT ...)
struct InSubquery {
  Box<Expr> expr;
  Box<Query> subquery;
  bool negated = false;
  bool operator==(const InSubquery&) const;
};

// x [NOT] IN UNNEST(array)
struct InUnnest {
  Box<Expr> expr;
  Box<Expr> array;
  bool negated = false;
  bool operator==(const InUnnest&) const = default;
};

// x [NOT] BETWEEN low AND high
struct Between {
  Box<Expr> expr;
  bool negated = false;
  Box<Expr> low;
  Box<Expr> high;
  bool operator==(const Between&) const = default;
};

struct BinaryOp {
  Box<Expr> left;
  BinaryOperator op;
  Box<Expr> right;
  bool operator==(const BinaryOp&) const = default;
};

// x [NOT] LIKE / ILIKE / SIMILAR TO pattern [ESCAPE 'c']
struct Like {
  enum class Kind { Like, ILike, SimilarTo };
  Kind kind = Kind::Like;
  bool negated = false;
  Box<Expr> expr;
  Box<Expr> pattern;
  std::optional<std::string> escape;
  bool operator==(const Like&) const = default;
};

// x [NOT] RLIKE / REGEXP pattern
struct RLike {
  bool negated = false;
  Box<Expr> expr;
  Box<Expr> pattern;
  bool regexp = false;  // written REGEXP
  bool operator==(const RLike&) const = default;
};

// x op ANY(y), x op ALL(y), x op SOME(y)
struct AnyAll {
  enum class Kind { Any, All, Some };
  Box<Expr> left;
  BinaryOperator compare_op;
  Box<Expr> right;
  Kind kind = Kind::Any;
  bool operator==(const AnyAll&) const = default;
};

struct UnaryOp {
  UnaryOperator op;
  Box<Expr> expr;
  bool operator==(const UnaryOp&) const = default;
};

// CAST(x AS t [FORMAT f]), TRY_CAST, SAFE_CAST, x::t
struct Cast {
  enum class Kind { Cast, TryCast, SafeCast, DoubleColon };
  Kind kind = Kind::Cast;
  Box<Expr> expr;
  Box<DataType> data_type;
  std::optional<Value> format;
  bool operator==(const Cast&) const = default;
};

struct AtTimeZone {
  Box<Expr> timestamp;
  Box<Expr> time_zone;
  bool operator==(const AtTimeZone&) const = default;
};

// EXTRACT(field FROM x); field as written (YEAR, epoch, 'day').
struct Extract {
  std::string field;
  Box<Expr> expr;
  bool operator==(const Extract&) const = default;
};

// CEIL(x [TO field]) and FLOOR(x [TO field])
struct CeilFloor {
  bool ceil = true;
  Box<Expr> expr;
  std::optional<std::string> field;
  bool operator==(const CeilFloor&) const = default;
};

// POSITION(x IN y)
struct Position {
  Box<Expr> expr;
  Box<Expr> in;
  bool operator==(const Position&) const = default;
};

// SUBSTRING(x FROM a FOR b) or SUBSTRING(x, a, b)
struct Substring {
  Box<Expr> expr;
  std::optional<Box<Expr>> from;
  std::optional<Box<Expr>> length;
  bool comma_form = false;
  bool operator==(const Substring&) const = default;
};

// TRIM([BOTH | LEADING | TRAILING] [what] FROM x), TRIM(x)
struct Trim {
  enum class Where { Both, Leading, Trailing };
  Box<Expr> expr;
  std::optional<Where> where;
  std::optional<Box<Expr>> what;
  bool operator==(const Trim&) const = default;
};

// OVERLAY(x PLACING what FROM start [FOR length])
struct Overlay {
  Box<Expr> expr;
  Box<Expr> what;
  Box<Expr> from;
  std::optional<Box<Expr>> length;
  bool operator==(const Overlay&) const = default;
};

// CONVERT(x, type) or CONVERT(x USING charset)
struct Convert {
  Box<Expr> expr;
  std::optional<Box<DataType>> data_type;
  std::optional<ObjectName> charset;
  bool operator==(const Convert&) const = default;
};

struct Collate {
  Box<Expr> expr;
  ObjectName collation;
  bool operator==(const Collate&) const = default;
};

// A parenthesised expression.
struct Nested {
  Box<Expr> expr;
  bool operator==(const Nested&) const = default;
};

// _charset'text'
struct IntroducedString {
  std::string introducer;
  Value value;
  bool operator==(const IntroducedString&) const = default;
};

// DATE '2024-01-31', TIMESTAMP '...'
struct TypedString {
  Box<DataType> data_type;
  Value value;
  bool operator==(const TypedString&) const = default;
};

struct FunctionArgExpr {
  enum class Kind { Expr, QualifiedWildcard, Wildcard };
  Kind kind = Kind::Expr;
  std::optional<Box<Expr>> expr;  // Kind::Expr
  ObjectName qualifier;           // Kind::QualifiedWildcard
  bool operator==(const FunctionArgExpr&) const = default;
};

enum class FunctionArgOperator { RightArrow, Assignment, Equals };  // => := =

struct FunctionArg {
  std::optional<Ident> name;  // a named argument
  FunctionArgOperator op = FunctionArgOperator::RightArrow;
  FunctionArgExpr value;
  bool operator==(const FunctionArg&) const = default;
};

struct FunctionArguments {
  enum class Kind {
    None,      // no parentheses (CURRENT_TIMESTAMP)
    Subquery,  // f(SELECT ...)
    List,
  };
  Kind kind = Kind::List;
  std::optional<Box<Query>> subquery;
  bool distinct = false;
  std::vector<FunctionArg> args;
  bool operator==(const FunctionArguments&) const;
};

struct Function {
  ObjectName name;
  FunctionArguments args;
  bool operator==(const Function&) const = default;
};

// CASE [operand] WHEN c THEN r ... [ELSE e] END
struct Case {
  std::optional<Box<Expr>> operand;
  std::vector<Expr> conditions;
  std::vector<Expr> results;
  std::optional<Box<Expr>> else_result;
  bool operator==(const Case&) const;
};

// [NOT] EXISTS (SELECT ...)
struct Exists {
  Box<Query> subquery;
  bool negated = false;
  bool operator==(const Exists&) const;
};

// (SELECT ...) used as a value
struct Subquery {
  Box<Query> query;
  bool operator==(const Subquery&) const;
};

// (a, b, ...)
struct Tuple {
  std::vector<Expr> items;
  bool operator==(const Tuple&) const;
};

// [a, b] or ARRAY[a, b]
struct Array {
  std::vector<Expr> items;
  bool named = false;
  bool operator==(const Array&) const;
};

// INTERVAL value [unit [TO unit]]
struct Interval {
  Box<Expr> value;
  std::optional<std::string> leading_field;
  std::optional<std::string> last_field;
  bool operator==(const Interval&) const = default;
};

// x[index] or x[lower:upper(:stride)]
struct Subscript {
  Box<Expr> expr;
  bool slice = false;
  std::optional<Box<Expr>> index;  // the index, or the slice's lower bound
  std::optional<Box<Expr>> upper;
  std::optional<Box<Expr>> stride;
  bool operator==(const Subscript&) const = default;
};

// (x).field, also after a call or a subscript
struct CompositeAccess {
  Box<Expr> expr;
  Ident key;
  bool operator==(const CompositeAccess&) const = default;
};

// {'k': v, ...}
struct Dictionary {
  std::vector<Ident> keys;
  std::vector<Expr> values;
  bool operator==(const Dictionary&) const;
};

// *
struct Wildcard {
  bool operator==(const Wildcard&) const = default;
};

// t.*
struct QualifiedWildcard {
  ObjectName qualifier;
  bool operator==(const QualifiedWildcard&) const = default;
};

// a.b.c
struct CompoundIdentifier {
  std::vector<Ident> parts;
  bool operator==(const CompoundIdentifier&) const = default;
};

struct Expr {
  using Node = std::variant<Ident, CompoundIdentifier, Value, Wildcard, QualifiedWildcard, IsCheck,
                            IsDistinctFrom, InList, InSubquery, InUnnest, Between, BinaryOp, Like,
                            RLike, AnyAll, UnaryOp, Cast, AtTimeZone, Extract, CeilFloor, Position,
                            Substring, Trim, Overlay, Convert, Collate, Nested, IntroducedString,
                            TypedString, Function, Case, Exists, Subquery, Tuple, Array, Interval,
                            Subscript, CompositeAccess, Dictionary>;

  template <class T>
  requires IsAlternative<std::decay_t<T>, Node>::value Expr(T node)
      : node(std::move(node)) {}  // NOLINT: implicit from any node

  template <class T>
  bool is() const {
    return std::holds_alternative<T>(node);
  }
  template <class T>
  const T* as() const {
    return std::get_if<T>(&node);
  }
  template <class T>
  T* as() {
    return std::get_if<T>(&node);
  }

  bool operator==(const Expr& other) const { return node == other.node; }

  Node node;
};

// ---- Statements ----

struct OrderByExpr {
  Expr expr;
  std::optional<bool> asc;          // ASC / DESC as written
  std::optional<bool> nulls_first;  // NULLS FIRST / LAST as written
  bool operator==(const OrderByExpr&) const = default;
};

struct SelectItem {
  enum class Kind {
    UnnamedExpr,        // expr
    ExprWithAlias,      // expr [AS] alias
    QualifiedWildcard,  // t.*
    Wildcard,           // *
  };
  Kind kind = Kind::UnnamedExpr;
  std::optional<Expr> expr;
  Ident alias;           // ExprWithAlias
  ObjectName qualifier;  // QualifiedWildcard
  bool operator==(const SelectItem&) const = default;
};

struct TableFactor {
  enum class Kind { Table, Derived };
  Kind kind = Kind::Table;
  ObjectName name;                     // Table
  std::optional<Box<Query>> subquery;  // Derived
  std::optional<Ident> alias;
  bool operator==(const TableFactor&) const;
};

struct Select {
  bool distinct = false;
  std::vector<SelectItem> projection;
  std::vector<TableFactor> from;
  std::optional<Expr> selection;  // WHERE
  std::vector<Expr> group_by;
  std::optional<Expr> having;
  bool operator==(const Select&) const = default;
};

struct SetExpr;

struct SetOperation {
  enum class Op { Union, Except, Intersect };
  enum class Quantifier { None, All, Distinct };
  Op op = Op::Union;
  Quantifier quantifier = Quantifier::None;
  Box<SetExpr> left;
  Box<SetExpr> right;
  bool operator==(const SetOperation&) const;
};

struct Values {
  std::vector<std::vector<Expr>> rows;
  bool operator==(const Values&) const = default;
};

struct SetExpr {
  // A plain SELECT, a parenthesised query, a set operation, or VALUES.
  std::variant<Select, Box<Query>, SetOperation, Values> node;
  bool operator==(const SetExpr&) const;
};

struct Query {
  Box<SetExpr> body;
  std::vector<OrderByExpr> order_by;
  std::optional<Expr> limit;
  std::optional<Expr> offset;
  bool operator==(const Query&) const = default;

  // The body's SELECT when the body is a plain SELECT (not a set operation, VALUES or a
  // parenthesised query); null otherwise.
  const Select* plain_select() const { return std::get_if<Select>(&body->node); }
};

// One parsed statement. Only queries are statements of this engine.
struct Statement {
  Query query;
  bool operator==(const Statement&) const = default;
};

std::string to_sql(const Value& value);
std::string to_sql(const Expr& expr);
std::string to_sql(const FunctionArg& arg);
std::string to_sql(const Query& query);
std::string to_sql(const Statement& statement);

// Debug forms of the argument shapes the planner reports: FunctionArguments prints as
// "None", "Subquery(<sql>)" or "List([<args>])", an argument as "Unnamed(Expr(<sql>))",
// "Unnamed(Wildcard)", "Unnamed(QualifiedWildcard(<name>))" or
// "Named { name: <ident>, arg: ..., operator: RightArrow }".
std::string debug_string(const FunctionArguments& args);
std::string debug_string(const FunctionArg& arg);
std::string debug_string(const FunctionArgExpr& arg);

}  // namespace query
