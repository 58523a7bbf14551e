/*
 * Turns a token list into a syntax tree by recursive descent, with precedence climbing for
 * expressions and set operations. The methods share one cursor, index_, into tokens_: peeks look
 * ahead without moving it, consume and expect step over a matching token, and a failure is
 * reported at the token the cursor stands on. The cursor only moves forward; choices are made by
 * looking ahead, so nothing is undone after an error. Queries call expressions and expressions
 * call queries for their subqueries, and DepthGuard counts the depth across both.
 */
#include "platform/query/parser.h"

#include <fmt/format.h>

#include <array>
#include <charconv>

#include "platform/base/immortal.h"
#include "platform/base/result.h"

namespace query {
namespace {

// Binding strengths of the infix operators; a higher number binds tighter.
constexpr int kOr = 5;
constexpr int kAnd = 10;
// Looser than the comparisons and tighter than AND. NOT a = b reads its operand at 15, takes the =
// at 20 and gives NOT (a = b), while NOT a AND b stops before the AND at 10.
constexpr int kUnaryNot = 15;
// Shared by shifts, regex matches and the arrows. At 16 it lies below the comparisons, so the
// right side of a << b = c takes the = at 20 and the result is a << (b = c).
constexpr int kPgOther = 16;
constexpr int kIs = 17;
constexpr int kLike = 19;
constexpr int kBetween = 20;
// Equal to kBetween, so comparisons, BETWEEN and IN group from the left when mixed: a = b IN (c)
// is read as (a = b) IN (c).
constexpr int kEq = 20;
constexpr int kPipe = 21;
constexpr int kCaret = 22;
constexpr int kAmpersand = 23;
// Above the comparisons, unlike AND and OR: a = b XOR c is read as a = (b XOR c).
constexpr int kXor = 24;
constexpr int kPlusMinus = 30;
constexpr int kMulDivMod = 40;
// Just above kMulDivMod, so in a * b AT TIME ZONE c the zone applies to b alone.
constexpr int kAtTimeZone = 41;
// Above the 40 at which a unary minus reads its operand, so -a::INT negates the result of the
// cast.
constexpr int kDoubleColon = 50;
constexpr int kPeriod = 100;

// Words that end an expression rather than start one.
constexpr std::array<std::string_view, 24> kNotAnExpression{
    "SELECT", "FROM",      "WHERE",  "GROUP",   "ORDER", "LIMIT", "OFFSET", "UNION",
    "EXCEPT", "INTERSECT", "HAVING", "AND",     "OR",    "THEN",  "ELSE",   "END",
    "WHEN",   "IS",        "IN",     "BETWEEN", "LIKE",  "ILIKE", "AS",     "BY"};

// Words that cannot be an alias written without AS.
constexpr std::array<std::string_view, 30> kNotAnAlias{
    "SELECT", "FROM",      "WHERE",  "GROUP", "ORDER",   "LIMIT",  "OFFSET",  "UNION",
    "EXCEPT", "INTERSECT", "HAVING", "WITH",  "INTO",    "END",    "FETCH",   "WINDOW",
    "JOIN",   "INNER",     "LEFT",   "RIGHT", "FULL",    "CROSS",  "NATURAL", "OUTER",
    "ON",     "USING",     "VALUES", "SORT",  "LATERAL", "QUALIFY"};

// Consulted only by parse_interval, to tell whether the word after the value is a unit. In SELECT
// INTERVAL '1' x the word x is not listed, so it stays free to be the alias.
constexpr std::array<std::string_view, 26> kDateTimeFields{
    "YEAR",       "YEARS",       "MONTH",       "MONTHS",       "WEEK",        "WEEKS",
    "DAY",        "DAYS",        "HOUR",        "HOURS",        "MINUTE",      "MINUTES",
    "SECOND",     "SECONDS",     "MILLISECOND", "MILLISECONDS", "MICROSECOND", "MICROSECONDS",
    "NANOSECOND", "NANOSECONDS", "QUARTER",     "DECADE",       "CENTURY",     "MILLENNIUM",
    "EPOCH",      "DOW"};

template <size_t N>
bool is_one_of(const Token& t, const std::array<std::string_view, N>& words) {
  for (std::string_view w : words) {
    if (t.is_keyword(w)) return true;
  }
  return false;
}

// Folds ASCII letters only and leaves other bytes as they are, so the result does not depend on
// the locale. It serves the lookup of type names and gives interval units one spelling.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_string(const Token& t) {
  return t.kind == TokenKind::SingleQuotedString || t.kind == TokenKind::DoubleQuotedString;
}

// Copies the token's text and leaves the token as it was. Kinds without a case become Placeholder,
// so callers must check the kind first: parse_prefix does so by its case list, the others with
// is_string.
Value value_of(const Token& t) {
  Value v;
  v.text = t.text;
  switch (t.kind) {
    case TokenKind::Number:
      v.kind = Value::Kind::Number;
      v.long_number = t.long_number;
      break;
    case TokenKind::SingleQuotedString:
      v.kind = Value::Kind::SingleQuotedString;
      break;
    case TokenKind::DoubleQuotedString:
      v.kind = Value::Kind::DoubleQuotedString;
      break;
    case TokenKind::NationalString:
      v.kind = Value::Kind::NationalString;
      break;
    case TokenKind::HexString:
      v.kind = Value::Kind::HexString;
      break;
    case TokenKind::DollarQuotedString:
      v.kind = Value::Kind::DollarQuotedString;
      v.tag = t.tag;
      break;
    default:
      v.kind = Value::Kind::Placeholder;
      break;
  }
  return v;
}

// Maps a token to an operator that takes plain left and right operands. Each operator listed here
// also needs a strength in next_precedence: with 0 there, parse_subexpr would stop before it and
// parse_infix would never see it. IS, IN, LIKE and '::' give nullopt and are handled further down
// in parse_infix.
std::optional<BinaryOperator> binary_operator(const Token& t) {
  switch (t.kind) {
    case TokenKind::Plus:
      return BinaryOperator::Plus;
    case TokenKind::Minus:
      return BinaryOperator::Minus;
    case TokenKind::Mul:
      return BinaryOperator::Multiply;
    case TokenKind::Div:
      return BinaryOperator::Divide;
    case TokenKind::Mod:
      return BinaryOperator::Modulo;
    case TokenKind::StringConcat:
      return BinaryOperator::StringConcat;
    case TokenKind::Gt:
      return BinaryOperator::Gt;
    case TokenKind::Lt:
      return BinaryOperator::Lt;
    case TokenKind::GtEq:
      return BinaryOperator::GtEq;
    case TokenKind::LtEq:
      return BinaryOperator::LtEq;
    case TokenKind::Spaceship:
      return BinaryOperator::Spaceship;
    // Both tokens give the same operator, so the tree does not record which one was written.
    case TokenKind::Eq:
    case TokenKind::DoubleEq:
      return BinaryOperator::Eq;
    case TokenKind::Neq:
      return BinaryOperator::NotEq;
    case TokenKind::Pipe:
      return BinaryOperator::BitwiseOr;
    case TokenKind::Ampersand:
      return BinaryOperator::BitwiseAnd;
    case TokenKind::Caret:
      return BinaryOperator::BitwiseXor;
    case TokenKind::ShiftLeft:
      return BinaryOperator::ShiftLeft;
    case TokenKind::ShiftRight:
      return BinaryOperator::ShiftRight;
    case TokenKind::Tilde:
      return BinaryOperator::RegexMatch;
    case TokenKind::TildeAsterisk:
      return BinaryOperator::RegexIMatch;
    case TokenKind::ExclamationMarkTilde:
      return BinaryOperator::RegexNotMatch;
    case TokenKind::ExclamationMarkTildeAsterisk:
      return BinaryOperator::RegexNotIMatch;
    case TokenKind::Arrow:
      return BinaryOperator::Arrow;
    case TokenKind::LongArrow:
      return BinaryOperator::LongArrow;
    default:
      break;
  }
  if (t.is_keyword("AND")) return BinaryOperator::And;
  if (t.is_keyword("OR")) return BinaryOperator::Or;
  if (t.is_keyword("XOR")) return BinaryOperator::Xor;
  if (t.is_keyword("DIV")) return BinaryOperator::IntegerDivide;
  return std::nullopt;
}

// Decides after which operators parse_infix looks for ANY, ALL or SOME. After other operators such
// a word begins an ordinary right operand.
bool is_comparison(BinaryOperator op) {
  switch (op) {
    case BinaryOperator::Eq:
    case BinaryOperator::NotEq:
    case BinaryOperator::Lt:
    case BinaryOperator::Gt:
    case BinaryOperator::LtEq:
    case BinaryOperator::GtEq:
      return true;
    default:
      return false;
  }
}

// One shared default-built token stands for the positions past the end. It lets the peek methods
// return a reference, and spares their callers a bounds check before each lookahead.
const TokenWithSpan& eof_token() {
  static const base::Immortal<TokenWithSpan> eof;
  return *eof;
}

}  // namespace

// Counts, for as long as it lives, the tree depth it adds and the recursive descents of
// the parser it stands for.
class Parser::DepthGuard {
 public:
  explicit DepthGuard(Parser& parser) : parser_(parser) {}
  // A copy would subtract the same counts a second time when destroyed.
  DepthGuard(const DepthGuard&) = delete;
  DepthGuard& operator=(const DepthGuard&) = delete;
  // Gives back exactly what this guard added, on error returns as well, so the counters measure
  // the path being parsed now and not the whole text.
  ~DepthGuard() {
    parser_.depth_ -= depth_;
    parser_.nesting_ -= nesting_;
  }

  // One more level of recursion (and of tree depth).
  ParseResult<void> descend() {
    ++parser_.nesting_;
    ++nesting_;
    return link();
  }
  // One more link of an operator chain: the tree deepens, the parser's stack does not.
  ParseResult<void> link() {
    // Counted before the test, so that a step that fails is also taken back by the destructor. In
    // a OR b OR c the outer guard starts at depth 1 and reaches 3 with its two links; each right
    // operand adds 1 while it is parsed, so depth peaks at 4 but nesting at 2.
    ++parser_.depth_;
    ++depth_;
    if (parser_.depth_ > parser_.options_.max_depth ||
        parser_.nesting_ > parser_.options_.max_nesting) {
      return std::unexpected(ParserError::recursion_limit(parser_.location()));
    }
    return {};
  }

 private:
  Parser& parser_;
  size_t depth_ = 0;
  size_t nesting_ = 0;
};

Parser::Parser(std::vector<TokenWithSpan> tokens, ParserOptions options)
    : tokens_(std::move(tokens)), options_(options) {}

// The tokenizer runs over the whole text before any parsing, so an unterminated string near the
// end is reported even if an earlier part would not have parsed.
ParseResult<Parser> Parser::from_sql(const Dialect& dialect, std::string_view sql,
                                     ParserOptions options) {
  QUARN_ASSIGN_OR_RETURN(auto tokens, tokenize(dialect, sql));
  return Parser(std::move(tokens), options);
}

const TokenWithSpan& Parser::peek_token() const {
  return index_ < tokens_.size() ? tokens_[index_] : eof_token();
}

const Token& Parser::peek(size_t ahead) const {
  size_t i = index_ + ahead;
  return i < tokens_.size() ? tokens_[i].token : eof_token().token;
}

Location Parser::location(size_t ahead) const {
  size_t i = index_ + ahead;
  return i < tokens_.size() ? tokens_[i].span.start : Location{};
}

bool Parser::peek_keyword(std::string_view keyword, size_t ahead) const {
  return peek(ahead).is_keyword(keyword);
}

bool Parser::consume(TokenKind kind) {
  if (peek().kind != kind) return false;
  advance();
  return true;
}

bool Parser::consume_keyword(std::string_view keyword) {
  if (!peek_keyword(keyword)) return false;
  advance();
  return true;
}

// Builds the error from the token under the cursor and moves nothing. When it is called therefore
// matters: before advancing it names the current token, after stepping over a good one it names
// the next.
std::unexpected<ParserError> Parser::expected(std::string_view what) const {
  return std::unexpected(ParserError::parser(
      fmt::format("Expected: {}, found: {}", what, peek().to_string()), location()));
}

ParseResult<void> Parser::expect(TokenKind kind, std::string_view what) {
  if (!consume(kind)) return expected(what);
  return {};
}

ParseResult<void> Parser::expect_keyword(std::string_view keyword) {
  if (!consume_keyword(keyword)) return expected(keyword);
  return {};
}

// For ARRAY<ARRAY<INT>> the inner call turns the '>>' token into '>' in place without advancing,
// and the outer call then consumes that '>'. So tokens_ is edited during parsing, and a second
// pass over the same list would not see the same tokens.
ParseResult<void> Parser::expect_gt() {
  if (peek().kind == TokenKind::ShiftRight) {
    // ">>" closes two angle brackets: leave the second one for the outer type.
    tokens_[index_].token.kind = TokenKind::Gt;
    return {};
  }
  return expect(TokenKind::Gt, ">");
}

// ---- Statements ----

ParseResult<Statement> Parser::parse_statement() {
  const Token& t = peek();
  // A parenthesis can start a query too, as in (SELECT 1) UNION (SELECT 2). Tokens after the query
  // are left unread; whether more may follow is for the caller to decide.
  if (t.is_keyword("SELECT") || t.is_keyword("VALUES") || t.kind == TokenKind::LParen) {
    QUARN_ASSIGN_OR_RETURN(Query query, parse_query());
    return Statement{std::move(query)};
  }
  return expected("an SQL statement");
}

// Reads the set expression first and then the clauses that apply to its whole result: in SELECT a
// FROM t UNION SELECT a FROM u ORDER BY a, the sort covers the union. A side that needs its own
// ORDER BY or LIMIT must stand in parentheses, which parse_set_term sends back here.
ParseResult<Query> Parser::parse_query() {
  DepthGuard guard(*this);
  QUARN_TRY(guard.descend());
  QUARN_ASSIGN_OR_RETURN(SetExpr body, parse_set_expr(0));
  Query query{Box<SetExpr>(std::move(body)), {}, std::nullopt, std::nullopt};
  if (consume_keyword("ORDER")) {
    QUARN_TRY(expect_keyword("BY"));
    do {
      QUARN_ASSIGN_OR_RETURN(Expr e, parse_expr());
      // asc and nulls_first stay empty unless written, which keeps a default apart from an
      // explicit choice.
      OrderByExpr item{std::move(e), std::nullopt, std::nullopt};
      if (consume_keyword("ASC")) {
        item.asc = true;
      } else if (consume_keyword("DESC")) {
        item.asc = false;
      }
      if (consume_keyword("NULLS")) {
        if (consume_keyword("FIRST")) {
          item.nulls_first = true;
        } else if (consume_keyword("LAST")) {
          item.nulls_first = false;
        } else {
          return expected("FIRST or LAST after NULLS");
        }
      }
      query.order_by.push_back(std::move(item));
    } while (consume(TokenKind::Comma));
  }
  // Two rounds accept LIMIT and OFFSET in either order. A field already filled is not read again,
  // so LIMIT 1 LIMIT 2 ends before the second LIMIT.
  for (int clause = 0; clause < 2; ++clause) {
    if (!query.limit && consume_keyword("LIMIT")) {
      // LIMIT ALL leaves the field empty, the same as writing no LIMIT.
      if (!consume_keyword("ALL")) {
        QUARN_ASSIGN_OR_RETURN(Expr e, parse_expr());
        query.limit = std::move(e);
      }
    } else if (!query.offset && consume_keyword("OFFSET")) {
      QUARN_ASSIGN_OR_RETURN(Expr e, parse_expr());
      query.offset = std::move(e);
      // The word after the count is optional and is not recorded.
      if (!consume_keyword("ROWS")) consume_keyword("ROW");
    }
  }
  return query;
}

// Climbs over set operations, where UNION and EXCEPT have 10 and INTERSECT has 20. For a UNION b
// INTERSECT c the right side is read with a floor of 10, which 20 exceeds, giving a UNION (b
// INTERSECT c). For a EXCEPT b UNION c the right side stops at the second 10, giving (a EXCEPT b)
// UNION c.
ParseResult<SetExpr> Parser::parse_set_expr(int precedence) {
  // The guard is here for the links of a chain. The method calls itself only with 10 or 20, and no
  // operator exceeds 20, so at most three of these calls stack up for one query; deeper nesting
  // passes through parse_query, which calls descend().
  DepthGuard guard(*this);
  QUARN_ASSIGN_OR_RETURN(SetExpr left, parse_set_term());
  while (true) {
    const Token& t = peek();
    SetOperation::Op op;
    int op_precedence;
    if (t.is_keyword("UNION")) {
      op = SetOperation::Op::Union;
      op_precedence = 10;
    } else if (t.is_keyword("EXCEPT")) {
      op = SetOperation::Op::Except;
      op_precedence = 10;
    } else if (t.is_keyword("INTERSECT")) {
      op = SetOperation::Op::Intersect;
      op_precedence = 20;
    } else {
      break;
    }
    if (precedence >= op_precedence) break;
    QUARN_TRY(guard.link());
    advance();
    auto quantifier = SetOperation::Quantifier::None;
    if (consume_keyword("ALL")) {
      quantifier = SetOperation::Quantifier::All;
    } else if (consume_keyword("DISTINCT")) {
      quantifier = SetOperation::Quantifier::Distinct;
    }
    QUARN_ASSIGN_OR_RETURN(SetExpr right, parse_set_expr(op_precedence));
    left = SetExpr{SetOperation{op, quantifier, Box<SetExpr>(std::move(left)),
                                Box<SetExpr>(std::move(right))}};
  }
  return left;
}

ParseResult<SetExpr> Parser::parse_set_term() {
  if (peek_keyword("SELECT")) {
    QUARN_ASSIGN_OR_RETURN(Select select, parse_select());
    return SetExpr{std::move(select)};
  }
  if (consume(TokenKind::LParen)) {
    QUARN_ASSIGN_OR_RETURN(Query query, parse_query());
    QUARN_TRY(expect(TokenKind::RParen, ")"));
    return SetExpr{Box<Query>(std::move(query))};
  }
  if (consume_keyword("VALUES")) {
    Values values;
    do {
      // parse_expr_list reads the closing parenthesis itself and needs at least one expression, so
      // an empty row fails. Row lengths are not compared here.
      QUARN_TRY(expect(TokenKind::LParen, "("));
      QUARN_ASSIGN_OR_RETURN(auto row, parse_expr_list(TokenKind::RParen));
      values.rows.push_back(std::move(row));
    } while (consume(TokenKind::Comma));
    return SetExpr{std::move(values)};
  }
  return expected("SELECT, VALUES, or a subquery in the query body");
}

// Reads the clauses in one fixed order, each at most once. After the projection all of them are
// optional, FROM included, and a clause out of order is left unread for the caller.
ParseResult<Select> Parser::parse_select() {
  QUARN_TRY(expect_keyword("SELECT"));
  Select select;
  if (consume_keyword("DISTINCT")) {
    select.distinct = true;
  } else {
    // ALL is what happens without DISTINCT anyway, so it is accepted and not recorded.
    consume_keyword("ALL");
  }
  do {
    QUARN_ASSIGN_OR_RETURN(SelectItem item, parse_select_item());
    select.projection.push_back(std::move(item));
  } while (consume(TokenKind::Comma));
  if (consume_keyword("FROM")) {
    do {
      QUARN_ASSIGN_OR_RETURN(TableFactor table, parse_table_factor());
      select.from.push_back(std::move(table));
    } while (consume(TokenKind::Comma));
  }
  if (consume_keyword("WHERE")) {
    QUARN_ASSIGN_OR_RETURN(Expr e, parse_expr());
    select.selection = std::move(e);
  }
  if (consume_keyword("GROUP")) {
    QUARN_TRY(expect_keyword("BY"));
    do {
      QUARN_ASSIGN_OR_RETURN(Expr e, parse_expr());
      select.group_by.push_back(std::move(e));
    } while (consume(TokenKind::Comma));
  }
  if (consume_keyword("HAVING")) {
    QUARN_ASSIGN_OR_RETURN(Expr e, parse_expr());
    select.having = std::move(e);
  }
  return select;
}

// A wildcard arrives as an ordinary expression from parse_prefix or parse_identifier_expr and
// becomes its own item kind here. Both wildcard forms return before the alias is looked for, so a
// word after the star is left unread.
ParseResult<SelectItem> Parser::parse_select_item() {
  QUARN_ASSIGN_OR_RETURN(Expr e, parse_expr());
  SelectItem item;
  if (e.is<Wildcard>()) {
    item.kind = SelectItem::Kind::Wildcard;
    return item;
  }
  if (const auto* q = e.as<QualifiedWildcard>()) {
    item.kind = SelectItem::Kind::QualifiedWildcard;
    item.qualifier = q->qualifier;
    return item;
  }
  QUARN_ASSIGN_OR_RETURN(auto alias, parse_optional_alias(false));
  item.expr = std::move(e);
  if (alias) {
    item.kind = SelectItem::Kind::ExprWithAlias;
    item.alias = std::move(*alias);
  }
  return item;
}

ParseResult<TableFactor> Parser::parse_table_factor() {
  TableFactor table;
  if (consume(TokenKind::LParen)) {
    table.kind = TableFactor::Kind::Derived;
    QUARN_ASSIGN_OR_RETURN(Query query, parse_query());
    QUARN_TRY(expect(TokenKind::RParen, ")"));
    table.subquery = Box<Query>(std::move(query));
  } else {
    QUARN_ASSIGN_OR_RETURN(table.name, parse_object_name());
  }
  // The alias is read the same way for a named table and a subquery, and neither needs one.
  QUARN_ASSIGN_OR_RETURN(table.alias, parse_optional_alias(true));
  return table;
}

// After AS any word will do, even a keyword. Without AS an unquoted word from kNotAnAlias means
// there is no alias, so in SELECT a FROM t the FROM does not become the name of a. A quoted word
// such as "from" is taken whatever it spells.
ParseResult<std::optional<Ident>> Parser::parse_optional_alias(bool table) {
  if (consume_keyword("AS")) {
    QUARN_ASSIGN_OR_RETURN(Ident alias, parse_identifier());
    return alias;
  }
  const Token& t = peek();
  if (t.kind != TokenKind::Word) return std::nullopt;
  if (!t.quote_style) {
    if (is_one_of(t, kNotAnAlias)) return std::nullopt;
    if (table && (t.is_keyword("LIMIT") || t.is_keyword("OFFSET"))) return std::nullopt;
  }
  QUARN_ASSIGN_OR_RETURN(Ident alias, parse_identifier());
  return alias;
}

// Accepts any word token, keywords included, so a caller that must refuse certain words has to
// test for them first.
ParseResult<Ident> Parser::parse_identifier() {
  const Token& t = peek();
  if (t.kind != TokenKind::Word) return expected("identifier");
  Ident ident{t.text, t.quote_style};
  advance();
  return ident;
}

ParseResult<ObjectName> Parser::parse_object_name() {
  ObjectName name;
  do {
    QUARN_ASSIGN_OR_RETURN(Ident part, parse_identifier());
    name.parts.push_back(std::move(part));
  } while (consume(TokenKind::Period));
  return name;
}

// ---- Expressions ----

ParseResult<Expr> Parser::parse_expr() {
  return parse_subexpr(0);
}

// Reads one operand, then folds in operators as long as they bind tighter than the given
// precedence. Equal strength stops the loop, which makes chains group from the left. In 1 - 2 - 3
// the right side of the first minus is read at 30, meets the second minus at 30 and returns 2; the
// outer loop, running at 0, then builds (1 - 2) - 3.
ParseResult<Expr> Parser::parse_subexpr(int precedence) {
  DepthGuard guard(*this);
  QUARN_TRY(guard.descend());
  QUARN_ASSIGN_OR_RETURN(Expr expr, parse_prefix());
  // Read straight after the operand and before the loop, so it binds tighter than the infix
  // operators: in a || b COLLATE c it applies to b only.
  if (consume_keyword("COLLATE")) {
    QUARN_ASSIGN_OR_RETURN(ObjectName collation, parse_object_name());
    expr = Collate{Box<Expr>(std::move(expr)), std::move(collation)};
  }
  while (true) {
    int next = next_precedence();
    if (precedence >= next) break;
    // Each link of an operator chain deepens the tree by one.
    QUARN_TRY(guard.link());
    QUARN_ASSIGN_OR_RETURN(expr, parse_infix(std::move(expr), next));
  }
  return expr;
}

// Gives the strength of the operator at the cursor without moving it, or 0 when none starts there.
// No caller passes parse_subexpr less than 0, so 0 ends the expression at any level. This is how
// FROM, THEN, a comma or a closing parenthesis stops it.
int Parser::next_precedence() const {
  const Token& t = peek();
  switch (t.kind) {
    case TokenKind::Eq:
    case TokenKind::DoubleEq:
    case TokenKind::Neq:
    case TokenKind::Lt:
    case TokenKind::Gt:
    case TokenKind::LtEq:
    case TokenKind::GtEq:
    case TokenKind::Spaceship:
      return kEq;
    case TokenKind::Pipe:
      return kPipe;
    case TokenKind::Caret:
      return kCaret;
    case TokenKind::Ampersand:
      return kAmpersand;
    case TokenKind::Plus:
    case TokenKind::Minus:
      return kPlusMinus;
    case TokenKind::Mul:
    case TokenKind::Div:
    case TokenKind::Mod:
    case TokenKind::StringConcat:
      return kMulDivMod;
    case TokenKind::DoubleColon:
    case TokenKind::LBracket:
      return kDoubleColon;
    case TokenKind::Period:
      return kPeriod;
    case TokenKind::ShiftLeft:
    case TokenKind::ShiftRight:
    case TokenKind::Tilde:
    case TokenKind::TildeAsterisk:
    case TokenKind::ExclamationMarkTilde:
    case TokenKind::ExclamationMarkTildeAsterisk:
    case TokenKind::Arrow:
    case TokenKind::LongArrow:
      return kPgOther;
    case TokenKind::Word:
      break;
    default:
      return 0;
  }
  if (t.is_keyword("OR")) return kOr;
  if (t.is_keyword("AND")) return kAnd;
  if (t.is_keyword("XOR")) return kXor;
  if (t.is_keyword("DIV")) return kMulDivMod;
  // All three words are checked, so a lone AT does not count as an operator and can still be an
  // alias, as in SELECT x at. parse_infix relies on this when it skips two tokens without looking.
  if (t.is_keyword("AT") && peek_keyword("TIME", 1) && peek_keyword("ZONE", 2)) {
    return kAtTimeZone;
  }
  if (t.is_keyword("IS")) return kIs;
  // NOT counts as an infix operator only together with the word after it: a NOT IN (1) gets 20,
  // whereas a NOT b gets 0 and the expression ends before the NOT.
  size_t at = t.is_keyword("NOT") ? 1 : 0;
  const Token& word = peek(at);
  if (word.is_keyword("IN") || word.is_keyword("BETWEEN")) return kBetween;
  if (word.is_keyword("LIKE") || word.is_keyword("ILIKE") || word.is_keyword("SIMILAR") ||
      word.is_keyword("REGEXP") || word.is_keyword("RLIKE")) {
    return kLike;
  }
  return 0;
}

ParseResult<Expr> Parser::parse_prefix() {
  const Token& t = peek();
  switch (t.kind) {
    case TokenKind::Word:
      return parse_prefix_word();
    case TokenKind::Number:
    case TokenKind::SingleQuotedString:
    case TokenKind::DoubleQuotedString:
    case TokenKind::NationalString:
    case TokenKind::HexString:
    case TokenKind::DollarQuotedString:
    case TokenKind::Placeholder: {
      Value v = value_of(t);
      advance();
      return Expr(std::move(v));
    }
    case TokenKind::Minus:
    case TokenKind::Plus:
    case TokenKind::Tilde: {
      UnaryOperator op = t.kind == TokenKind::Minus  ? UnaryOperator::Minus
                         : t.kind == TokenKind::Plus ? UnaryOperator::Plus
                                                     : UnaryOperator::BitwiseNot;
      advance();
      // With a floor of 40 the operand takes only what binds tighter than multiplication, so -a *
      // b is read as (-a) * b.
      QUARN_ASSIGN_OR_RETURN(Expr operand, parse_subexpr(kMulDivMod));
      return Expr(UnaryOp{op, Box<Expr>(std::move(operand))});
    }
    case TokenKind::LParen:
      return parse_parenthesised();
    case TokenKind::LBracket:
      return parse_array(false);
    case TokenKind::LBrace:
      return parse_dictionary();
    // A star where an operand is due is a wildcard, not a multiplication. parse_select_item and
    // parse_function_arg turn it into their own wildcard kinds.
    case TokenKind::Mul:
      advance();
      return Expr(Wildcard{});
    default:
      return expected("an expression");
  }
}

// The order of the tests matters. A quoted word is a name whatever it spells. CAST, TRIM and the
// like are special only when '(' follows directly, so a column called position stays a plain name.
// Words that cannot start an expression are refused after that, and typed strings and names take
// what is left.
ParseResult<Expr> Parser::parse_prefix_word() {
  const Token& t = peek();
  if (t.quote_style) return parse_identifier_expr();
  bool call = peek(1).kind == TokenKind::LParen;
  if (t.is_keyword("TRUE") || t.is_keyword("FALSE")) {
    Value v;
    v.kind = Value::Kind::Boolean;
    v.boolean = t.is_keyword("TRUE");
    advance();
    return Expr(std::move(v));
  }
  if (t.is_keyword("NULL")) {
    advance();
    // A default-built Value stands for NULL.
    return Expr(Value{});
  }
  if (t.is_keyword("NOT")) {
    advance();
    // NOT EXISTS (...) becomes a single Exists node with its negated flag set, and no separate NOT
    // is put around it.
    if (peek_keyword("EXISTS") && peek(1).kind == TokenKind::LParen) return parse_exists(true);
    QUARN_ASSIGN_OR_RETURN(Expr operand, parse_subexpr(kUnaryNot));
    return Expr(UnaryOp{UnaryOperator::Not, Box<Expr>(std::move(operand))});
  }
  if (t.is_keyword("CASE")) return parse_case();
  if (t.is_keyword("INTERVAL")) return parse_interval();
  if (t.is_keyword("ARRAY") && peek(1).kind == TokenKind::LBracket) {
    // Steps over ARRAY, because parse_array expects the cursor on '['.
    advance();
    return parse_array(true);
  }
  if (call) {
    if (t.is_keyword("CAST")) return parse_cast(Cast::Kind::Cast);
    if (t.is_keyword("TRY_CAST")) return parse_cast(Cast::Kind::TryCast);
    if (t.is_keyword("SAFE_CAST")) return parse_cast(Cast::Kind::SafeCast);
    if (t.is_keyword("EXISTS")) return parse_exists(false);
    if (t.is_keyword("EXTRACT")) return parse_extract();
    if (t.is_keyword("CEIL")) return parse_ceil_floor(true);
    if (t.is_keyword("FLOOR")) return parse_ceil_floor(false);
    if (t.is_keyword("POSITION")) return parse_position();
    if (t.is_keyword("SUBSTRING")) return parse_substring();
    if (t.is_keyword("TRIM")) return parse_trim();
    if (t.is_keyword("OVERLAY")) return parse_overlay();
    if (t.is_keyword("CONVERT")) return parse_convert();
  }
  // Catches a missing operand: in SELECT FROM t the FROM would otherwise be read as a column name.
  if (is_one_of(t, kNotAnExpression)) return expected("an expression");
  if (is_string(peek(1))) {
    // A word directly before a string: an introduced string (_charset'text') or a typed
    // string (DATE '2024-01-31').
    std::string word = t.text;
    advance();
    Value value = value_of(peek());
    advance();
    if (word.starts_with('_')) return Expr(IntroducedString{std::move(word), std::move(value)});
    DataType type;
    auto kind = data_type_kind_from_name(upper(word));
    // STRUCT is kept as a custom type name here, since there is no field list to read before the
    // string.
    if (kind && *kind != DataTypeKind::Struct) {
      type.kind = *kind;
      if (type.kind == DataTypeKind::Array) type.array_style = ArrayStyle::Bare;
    } else {
      type.custom_name.parts.push_back(Ident{std::move(word), std::nullopt});
    }
    return Expr(TypedString{Box<DataType>(std::move(type)), std::move(value)});
  }
  return parse_identifier_expr();
}

// Collects a dotted name and then decides by what follows: '(' makes it a function call, a single
// part gives a plain identifier and several give a compound one. t.* ends at once as a qualified
// wildcard. Because the loop takes the periods that follow a name, the period case in parse_infix
// is left with other operands, such as (x).f.
ParseResult<Expr> Parser::parse_identifier_expr() {
  std::vector<Ident> parts;
  parts.push_back(Ident{peek().text, peek().quote_style});
  advance();
  while (peek().kind == TokenKind::Period) {
    const Token& next = peek(1);
    if (next.kind == TokenKind::Mul) {
      index_ += 2;
      return Expr(QualifiedWildcard{ObjectName{std::move(parts)}});
    }
    if (next.kind != TokenKind::Word) {
      // Steps over the period so that the error names the token after it.
      advance();
      return expected("an identifier or '*' after '.'");
    }
    parts.push_back(Ident{next.text, next.quote_style});
    index_ += 2;
  }
  if (peek().kind == TokenKind::LParen) return parse_function(ObjectName{std::move(parts)});
  if (parts.size() == 1) return Expr(std::move(parts[0]));
  return Expr(CompoundIdentifier{std::move(parts)});
}

ParseResult<Expr> Parser::parse_function(ObjectName name) {
  QUARN_TRY(expect(TokenKind::LParen, "("));
  Function f{std::move(name), {}};
  // A query may be the whole argument list without parentheses of its own, as in f(SELECT 1).
  if (peek_keyword("SELECT")) {
    QUARN_ASSIGN_OR_RETURN(Query query, parse_query());
    QUARN_TRY(expect(TokenKind::RParen, ")"));
    f.args.kind = FunctionArguments::Kind::Subquery;
    f.args.subquery = Box<Query>(std::move(query));
    return Expr(std::move(f));
  }
  if (consume_keyword("DISTINCT")) {
    f.args.distinct = true;
  } else {
    consume_keyword("ALL");
  }
  // Tested before the loop because parse_function_arg insists on an expression; a call such as
  // now() returns here.
  if (consume(TokenKind::RParen)) return Expr(std::move(f));
  do {
    QUARN_ASSIGN_OR_RETURN(FunctionArg arg, parse_function_arg());
    f.args.args.push_back(std::move(arg));
  } while (consume(TokenKind::Comma));
  QUARN_TRY(expect(TokenKind::RParen, ")"));
  return Expr(std::move(f));
}

ParseResult<FunctionArg> Parser::parse_function_arg() {
  FunctionArg arg;
  // Two tokens are needed to recognise a named argument, since a word alone may just as well begin
  // a positional expression such as a + 1.
  if (peek().kind == TokenKind::Word &&
      (peek(1).kind == TokenKind::RArrow || peek(1).kind == TokenKind::Assignment)) {
    arg.name = Ident{peek().text, peek().quote_style};
    arg.op = peek(1).kind == TokenKind::RArrow ? FunctionArgOperator::RightArrow
                                               : FunctionArgOperator::Assignment;
    index_ += 2;
  }
  QUARN_ASSIGN_OR_RETURN(Expr e, parse_expr());
  // The star of count(*) comes back from parse_expr as a Wildcard expression. Only its kind is
  // stored, and value.expr is not set.
  if (e.is<Wildcard>()) {
    arg.value.kind = FunctionArgExpr::Kind::Wildcard;
  } else if (auto* q = e.as<QualifiedWildcard>()) {
    arg.value.kind = FunctionArgExpr::Kind::QualifiedWildcard;
    arg.value.qualifier = std::move(q->qualifier);
  } else {
    arg.value.expr = Box<Expr>(std::move(e));
  }
  return arg;
}

// Parentheses leave a trace in the tree: (a) becomes Nested, (a, b) a Tuple and (SELECT 1) a
// Subquery. An empty pair fails, because parse_expr_list needs an item.
ParseResult<Expr> Parser::parse_parenthesised() {
  QUARN_TRY(expect(TokenKind::LParen, "("));
  if (peek_keyword("SELECT") || peek_keyword("VALUES")) {
    QUARN_ASSIGN_OR_RETURN(Query query, parse_query());
    QUARN_TRY(expect(TokenKind::RParen, ")"));
    return Expr(Subquery{Box<Query>(std::move(query))});
  }
  QUARN_ASSIGN_OR_RETURN(auto items, parse_expr_list(TokenKind::RParen));
  if (items.size() == 1) return Expr(Nested{Box<Expr>(std::move(items[0]))});
  return Expr(Tuple{std::move(items)});
}

// Expects the opening bracket to be consumed already and consumes the closing one itself. It needs
// at least one item, and a comma must be followed by another, so a caller that allows an empty
// list has to test for that first.
ParseResult<std::vector<Expr>> Parser::parse_expr_list(TokenKind close) {
  std::vector<Expr> items;
  do {
    QUARN_ASSIGN_OR_RETURN(Expr e, parse_expr());
    items.push_back(std::move(e));
  } while (consume(TokenKind::Comma));
  QUARN_TRY(expect(close, close == TokenKind::RParen ? ")" : "]"));
  return items;
}

// precedence is the strength of the operator at the cursor, as next_precedence returned it. Passed
// on as the floor for the right operand, it makes operators of equal strength group from the left.
ParseResult<Expr> Parser::parse_infix(Expr left, int precedence) {
  const Token& t = peek();
  if (auto op = binary_operator(t)) {
    advance();
    // The parenthesis is part of the test, so a = any without one still reads any as a column
    // name.
    if (is_comparison(*op) && peek(1).kind == TokenKind::LParen &&
        (peek_keyword("ANY") || peek_keyword("ALL") || peek_keyword("SOME"))) {
      auto kind = peek_keyword("ANY")   ? AnyAll::Kind::Any
                  : peek_keyword("ALL") ? AnyAll::Kind::All
                                        : AnyAll::Kind::Some;
      advance();
      QUARN_ASSIGN_OR_RETURN(Expr inner, parse_parenthesised());
      // ANY(x) prints its own parentheses.
      if (auto* nested = inner.as<Nested>()) {
        // Moved out to a local first, because nested points into inner: assigning to inner
        // straight from its own child could destroy the source while it is being read.
        Expr unwrapped = std::move(*nested->expr);
        inner = std::move(unwrapped);
      }
      return Expr(AnyAll{Box<Expr>(std::move(left)), *op, Box<Expr>(std::move(inner)), kind});
    }
    QUARN_ASSIGN_OR_RETURN(Expr right, parse_subexpr(precedence));
    return Expr(BinaryOp{Box<Expr>(std::move(left)), *op, Box<Expr>(std::move(right))});
  }
  switch (t.kind) {
    case TokenKind::DoubleColon: {
      advance();
      QUARN_ASSIGN_OR_RETURN(DataType type, parse_data_type());
      return Expr(Cast{
          Cast::Kind::DoubleColon, Box<Expr>(std::move(left)), Box<DataType>(std::move(type)), {}});
    }
    case TokenKind::LBracket:
      return parse_subscript(std::move(left));
    case TokenKind::Period: {
      // A field of a value that is not a name: (x).f, f(x).g, x[1].f. After a literal the
      // period has no meaning.
      if (!left.is<Nested>() && !left.is<Function>() && !left.is<Subscript>() &&
          !left.is<CompositeAccess>()) {
        return expected("an operator");
      }
      advance();
      QUARN_ASSIGN_OR_RETURN(Ident key, parse_identifier());
      return Expr(CompositeAccess{Box<Expr>(std::move(left)), std::move(key)});
    }
    default:
      break;
  }
  if (consume_keyword("IS")) {
    // Read once ahead of both forms, so it serves IS NOT NULL as well as IS NOT DISTINCT FROM.
    bool negated = consume_keyword("NOT");
    std::optional<IsCheck::Kind> kind;
    if (consume_keyword("NULL")) {
      kind = IsCheck::Kind::Null;
    } else if (consume_keyword("TRUE")) {
      kind = IsCheck::Kind::True;
    } else if (consume_keyword("FALSE")) {
      kind = IsCheck::Kind::False;
    } else if (consume_keyword("UNKNOWN")) {
      kind = IsCheck::Kind::Unknown;
    }
    if (kind) return Expr(IsCheck{Box<Expr>(std::move(left)), *kind, negated});
    if (consume_keyword("DISTINCT")) {
      QUARN_TRY(expect_keyword("FROM"));
      // With a floor of 17, a IS DISTINCT FROM b = c takes b = c as its right side, since = has
      // 20, while a following AND with 10 ends it.
      QUARN_ASSIGN_OR_RETURN(Expr right, parse_subexpr(kIs));
      return Expr(IsDistinctFrom{Box<Expr>(std::move(left)), Box<Expr>(std::move(right)), negated});
    }
    return expected("[NOT] NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM after IS");
  }
  if (consume_keyword("AT")) {
    index_ += 2;  // TIME ZONE, checked by next_precedence
    QUARN_ASSIGN_OR_RETURN(Expr zone, parse_subexpr(kAtTimeZone));
    return Expr(AtTimeZone{Box<Expr>(std::move(left)), Box<Expr>(std::move(zone))});
  }
  // next_precedence lets NOT through only before one of the words tried below, so the operator it
  // belongs to must come next.
  bool negated = consume_keyword("NOT");
  if (consume_keyword("IN")) return parse_in(std::move(left), negated);
  if (consume_keyword("BETWEEN")) {
    // Both bounds are read with a floor of 20, which stops at AND with its 10. In x BETWEEN 1 AND
    // 2 AND y the first AND therefore separates the bounds, and the second joins the finished
    // BETWEEN with y.
    QUARN_ASSIGN_OR_RETURN(Expr low, parse_subexpr(kBetween));
    QUARN_TRY(expect_keyword("AND"));
    QUARN_ASSIGN_OR_RETURN(Expr high, parse_subexpr(kBetween));
    return Expr(Between{Box<Expr>(std::move(left)), negated, Box<Expr>(std::move(low)),
                        Box<Expr>(std::move(high))});
  }
  std::optional<Like::Kind> like;
  if (consume_keyword("LIKE")) {
    like = Like::Kind::Like;
  } else if (consume_keyword("ILIKE")) {
    like = Like::Kind::ILike;
  } else if (consume_keyword("SIMILAR")) {
    QUARN_TRY(expect_keyword("TO"));
    like = Like::Kind::SimilarTo;
  }
  if (like) {
    QUARN_ASSIGN_OR_RETURN(Expr pattern, parse_subexpr(kLike));
    std::optional<std::string> escape;
    // ESCAPE has no strength in next_precedence, so it ends the pattern. What follows it must be a
    // string literal; other expressions are refused.
    if (consume_keyword("ESCAPE")) {
      QUARN_ASSIGN_OR_RETURN(Value v, parse_string_value());
      escape = std::move(v.text);
    }
    return Expr(Like{*like, negated, Box<Expr>(std::move(left)), Box<Expr>(std::move(pattern)),
                     std::move(escape)});
  }
  // Both words build the same node, and the flag records which one was written.
  bool regexp = peek_keyword("REGEXP");
  if (regexp || peek_keyword("RLIKE")) {
    advance();
    QUARN_ASSIGN_OR_RETURN(Expr pattern, parse_subexpr(kLike));
    return Expr(RLike{negated, Box<Expr>(std::move(left)), Box<Expr>(std::move(pattern)), regexp});
  }
  return expected("an operator");
}

// Three forms share IN: UNNEST(array), a query and a list. A query is recognised by the first word
// after '(', so IN ((SELECT 1)) is read as a list whose one item is a subquery. An empty list
// fails.
ParseResult<Expr> Parser::parse_in(Expr left, bool negated) {
  if (consume_keyword("UNNEST")) {
    QUARN_TRY(expect(TokenKind::LParen, "("));
    QUARN_ASSIGN_OR_RETURN(Expr array, parse_expr());
    QUARN_TRY(expect(TokenKind::RParen, ")"));
    return Expr(InUnnest{Box<Expr>(std::move(left)), Box<Expr>(std::move(array)), negated});
  }
  QUARN_TRY(expect(TokenKind::LParen, "("));
  if (peek_keyword("SELECT") || peek_keyword("VALUES")) {
    QUARN_ASSIGN_OR_RETURN(Query query, parse_query());
    QUARN_TRY(expect(TokenKind::RParen, ")"));
    return Expr(InSubquery{Box<Expr>(std::move(left)), Box<Query>(std::move(query)), negated});
  }
  QUARN_ASSIGN_OR_RETURN(auto list, parse_expr_list(TokenKind::RParen));
  return Expr(InList{Box<Expr>(std::move(left)), std::move(list), negated});
}

// index doubles as the lower bound of a slice. x[1] returns at the first ']' with slice still
// false; x[1:3:2] gives index 1, upper 3 and stride 2; x[:3] leaves index empty. Any bound may be
// left out.
ParseResult<Expr> Parser::parse_subscript(Expr left) {
  QUARN_TRY(expect(TokenKind::LBracket, "["));
  Subscript s{Box<Expr>(std::move(left)), false, std::nullopt, std::nullopt, std::nullopt};
  if (peek().kind != TokenKind::Colon) {
    QUARN_ASSIGN_OR_RETURN(Expr index, parse_expr());
    s.index = Box<Expr>(std::move(index));
    if (consume(TokenKind::RBracket)) return Expr(std::move(s));
  }
  QUARN_TRY(expect(TokenKind::Colon, ":"));
  s.slice = true;
  if (peek().kind != TokenKind::Colon && peek().kind != TokenKind::RBracket) {
    QUARN_ASSIGN_OR_RETURN(Expr upper_bound, parse_expr());
    s.upper = Box<Expr>(std::move(upper_bound));
  }
  // A second colon directly before ']' is accepted and leaves stride empty.
  if (consume(TokenKind::Colon) && peek().kind != TokenKind::RBracket) {
    QUARN_ASSIGN_OR_RETURN(Expr stride, parse_expr());
    s.stride = Box<Expr>(std::move(stride));
  }
  QUARN_TRY(expect(TokenKind::RBracket, "]"));
  return Expr(std::move(s));
}

// An expression before the first WHEN is the operand, as in CASE x WHEN 1 THEN 2 END; without it
// the operand stays empty. conditions and results grow in pairs, so entries at the same position
// belong together, and there is at least one pair.
ParseResult<Expr> Parser::parse_case() {
  QUARN_TRY(expect_keyword("CASE"));
  Case c;
  if (!peek_keyword("WHEN")) {
    QUARN_ASSIGN_OR_RETURN(Expr operand, parse_expr());
    c.operand = Box<Expr>(std::move(operand));
  }
  QUARN_TRY(expect_keyword("WHEN"));
  do {
    QUARN_ASSIGN_OR_RETURN(Expr condition, parse_expr());
    QUARN_TRY(expect_keyword("THEN"));
    QUARN_ASSIGN_OR_RETURN(Expr result, parse_expr());
    c.conditions.push_back(std::move(condition));
    c.results.push_back(std::move(result));
  } while (consume_keyword("WHEN"));
  if (consume_keyword("ELSE")) {
    QUARN_ASSIGN_OR_RETURN(Expr e, parse_expr());
    c.else_result = Box<Expr>(std::move(e));
  }
  QUARN_TRY(expect_keyword("END"));
  return Expr(std::move(c));
}

// The caller must have seen both the keyword and the '(' after it, because they are skipped
// without a check. The same holds for the other methods that begin by moving index_ by 2.
ParseResult<Expr> Parser::parse_cast(Cast::Kind kind) {
  index_ += 2;  // the keyword and "("
  QUARN_ASSIGN_OR_RETURN(Expr e, parse_expr());
  QUARN_TRY(expect_keyword("AS"));
  QUARN_ASSIGN_OR_RETURN(DataType type, parse_data_type());
  std::optional<Value> format;
  if (consume_keyword("FORMAT")) {
    QUARN_ASSIGN_OR_RETURN(format, parse_string_value());
  }
  QUARN_TRY(expect(TokenKind::RParen, ")"));
  return Expr(
      Cast{kind, Box<Expr>(std::move(e)), Box<DataType>(std::move(type)), std::move(format)});
}

ParseResult<Expr> Parser::parse_exists(bool negated) {
  index_ += 2;  // EXISTS and "("
  QUARN_ASSIGN_OR_RETURN(Query query, parse_query());
  QUARN_TRY(expect(TokenKind::RParen, ")"));
  return Expr(Exists{Box<Query>(std::move(query)), negated});
}

// The field may be a word or a single-quoted string and is stored as to_string prints it. It is
// not compared with kDateTimeFields, so an unknown field name passes the parser.
ParseResult<Expr> Parser::parse_extract() {
  index_ += 2;
  const Token& t = peek();
  std::string field;
  if (t.kind == TokenKind::Word) {
    field = t.to_string();
  } else if (t.kind == TokenKind::SingleQuotedString) {
    field = t.to_string();
  } else {
    return expected("date/time field");
  }
  advance();
  QUARN_TRY(expect_keyword("FROM"));
  QUARN_ASSIGN_OR_RETURN(Expr e, parse_expr());
  QUARN_TRY(expect(TokenKind::RParen, ")"));
  return Expr(Extract{std::move(field), Box<Expr>(std::move(e))});
}

// Plain CEIL(x) is built here as well, with field left empty; CEIL(x TO DAY) fills it.
ParseResult<Expr> Parser::parse_ceil_floor(bool ceil) {
  index_ += 2;
  QUARN_ASSIGN_OR_RETURN(Expr e, parse_expr());
  std::optional<std::string> field;
  if (consume_keyword("TO")) {
    if (peek().kind != TokenKind::Word) return expected("date/time field");
    field = peek().to_string();
    advance();
  }
  QUARN_TRY(expect(TokenKind::RParen, ")"));
  return Expr(CeilFloor{ceil, Box<Expr>(std::move(e)), std::move(field)});
}

// Serves two syntaxes. In POSITION(a IN b) the first operand is read with a floor of 20; IN also
// has 20, so it stays unread and is consumed here as a separator. Without IN the operands become
// an ordinary call, for which name keeps the word as it was spelled.
ParseResult<Expr> Parser::parse_position() {
  Ident name{peek().text, std::nullopt};
  index_ += 2;
  // Read the first operand above IN, so that POSITION(a IN b) keeps its IN.
  QUARN_ASSIGN_OR_RETURN(Expr first, parse_subexpr(kBetween));
  if (consume_keyword("IN")) {
    QUARN_ASSIGN_OR_RETURN(Expr in, parse_expr());
    QUARN_TRY(expect(TokenKind::RParen, ")"));
    return Expr(Position{Box<Expr>(std::move(first)), Box<Expr>(std::move(in))});
  }
  // Otherwise an ordinary call of a function named POSITION.
  Function f{ObjectName{{std::move(name)}}, {}};
  FunctionArg arg;
  arg.value.expr = Box<Expr>(std::move(first));
  f.args.args.push_back(std::move(arg));
  while (consume(TokenKind::Comma)) {
    QUARN_ASSIGN_OR_RETURN(FunctionArg next, parse_function_arg());
    f.args.args.push_back(std::move(next));
  }
  QUARN_TRY(expect(TokenKind::RParen, ")"));
  return Expr(std::move(f));
}

// The keyword form takes FROM, FOR or FROM followed by FOR. comma_form marks SUBSTRING(s, 1, 2),
// which fills the same two fields, so the two spellings can be told apart. SUBSTRING(s) alone is
// accepted too and leaves both empty.
ParseResult<Expr> Parser::parse_substring() {
  index_ += 2;
  QUARN_ASSIGN_OR_RETURN(Expr e, parse_expr());
  Substring s{Box<Expr>(std::move(e)), std::nullopt, std::nullopt, false};
  if (consume_keyword("FROM")) {
    QUARN_ASSIGN_OR_RETURN(Expr from, parse_expr());
    s.from = Box<Expr>(std::move(from));
    if (consume_keyword("FOR")) {
      QUARN_ASSIGN_OR_RETURN(Expr length, parse_expr());
      s.length = Box<Expr>(std::move(length));
    }
  } else if (consume_keyword("FOR")) {
    QUARN_ASSIGN_OR_RETURN(Expr length, parse_expr());
    s.length = Box<Expr>(std::move(length));
  } else if (consume(TokenKind::Comma)) {
    s.comma_form = true;
    QUARN_ASSIGN_OR_RETURN(Expr from, parse_expr());
    s.from = Box<Expr>(std::move(from));
    if (consume(TokenKind::Comma)) {
      QUARN_ASSIGN_OR_RETURN(Expr length, parse_expr());
      s.length = Box<Expr>(std::move(length));
    }
  }
  QUARN_TRY(expect(TokenKind::RParen, ")"));
  return Expr(std::move(s));
}

// The first expression may be the text or the characters to remove, and only a following FROM
// tells which. TRIM(s) returns early with s as the text. TRIM(LEADING 'x' FROM s) reads 'x', sees
// FROM, stores it in what and then reads s. TRIM(BOTH FROM s) skips the first read and leaves what
// empty. A side word without FROM, as in TRIM(BOTH s), is an error.
ParseResult<Expr> Parser::parse_trim() {
  index_ += 2;
  std::optional<Trim::Where> where;
  if (consume_keyword("BOTH")) {
    where = Trim::Where::Both;
  } else if (consume_keyword("LEADING")) {
    where = Trim::Where::Leading;
  } else if (consume_keyword("TRAILING")) {
    where = Trim::Where::Trailing;
  }
  std::optional<Box<Expr>> what;
  if (!(where && consume_keyword("FROM"))) {
    QUARN_ASSIGN_OR_RETURN(Expr first, parse_expr());
    if (!consume_keyword("FROM")) {
      if (where) return expected("FROM");
      QUARN_TRY(expect(TokenKind::RParen, ")"));
      return Expr(Trim{Box<Expr>(std::move(first)), std::nullopt, std::nullopt});
    }
    what = Box<Expr>(std::move(first));
  }
  QUARN_ASSIGN_OR_RETURN(Expr e, parse_expr());
  QUARN_TRY(expect(TokenKind::RParen, ")"));
  return Expr(Trim{Box<Expr>(std::move(e)), where, std::move(what)});
}

// PLACING and FROM are required in that order; FOR is optional, so length is the one part that may
// stay empty.
ParseResult<Expr> Parser::parse_overlay() {
  index_ += 2;
  QUARN_ASSIGN_OR_RETURN(Expr e, parse_expr());
  QUARN_TRY(expect_keyword("PLACING"));
  QUARN_ASSIGN_OR_RETURN(Expr what, parse_expr());
  QUARN_TRY(expect_keyword("FROM"));
  QUARN_ASSIGN_OR_RETURN(Expr from, parse_expr());
  Overlay o{Box<Expr>(std::move(e)), Box<Expr>(std::move(what)), Box<Expr>(std::move(from)),
            std::nullopt};
  if (consume_keyword("FOR")) {
    QUARN_ASSIGN_OR_RETURN(Expr length, parse_expr());
    o.length = Box<Expr>(std::move(length));
  }
  QUARN_TRY(expect(TokenKind::RParen, ")"));
  return Expr(std::move(o));
}

// Exactly one of charset and data_type is filled: the first after USING, the second after a comma.
ParseResult<Expr> Parser::parse_convert() {
  index_ += 2;
  QUARN_ASSIGN_OR_RETURN(Expr e, parse_expr());
  Convert c{Box<Expr>(std::move(e)), std::nullopt, std::nullopt};
  if (consume_keyword("USING")) {
    QUARN_ASSIGN_OR_RETURN(c.charset, parse_object_name());
  } else {
    QUARN_TRY(expect(TokenKind::Comma, ","));
    QUARN_ASSIGN_OR_RETURN(DataType type, parse_data_type());
    c.data_type = Box<DataType>(std::move(type));
  }
  QUARN_TRY(expect(TokenKind::RParen, ")"));
  return Expr(std::move(c));
}

// The value is read with parse_prefix and not parse_expr, so operators stay outside: INTERVAL '1
// day' + b adds b to the finished interval.
ParseResult<Expr> Parser::parse_interval() {
  DepthGuard guard(*this);
  // Calling parse_prefix directly bypasses the count in parse_subexpr, and a run of INTERVAL words
  // comes straight back here, so this method has to count its own recursion.
  QUARN_TRY(guard.descend());
  QUARN_TRY(expect_keyword("INTERVAL"));
  QUARN_ASSIGN_OR_RETURN(Expr value, parse_prefix());
  Interval interval{Box<Expr>(std::move(value)), std::nullopt, std::nullopt};
  if (is_one_of(peek(), kDateTimeFields)) {
    interval.leading_field = upper(peek().text);
    advance();
    // TO is taken only when a unit follows it. YEAR TO MONTH fills both fields; otherwise TO is
    // left for the caller.
    if (peek_keyword("TO") && is_one_of(peek(1), kDateTimeFields)) {
      interval.last_field = upper(peek(1).text);
      index_ += 2;
    }
  }
  return Expr(std::move(interval));
}

// named tells ARRAY[...] from a bare [...]. The empty array is handled before parse_expr_list,
// which would insist on an item.
ParseResult<Expr> Parser::parse_array(bool named) {
  QUARN_TRY(expect(TokenKind::LBracket, "["));
  if (consume(TokenKind::RBracket)) return Expr(Array{{}, named});
  QUARN_ASSIGN_OR_RETURN(auto items, parse_expr_list(TokenKind::RBracket));
  return Expr(Array{std::move(items), named});
}

// keys and values grow together, so entries at the same position belong to each other. Keys are
// words or single-quoted strings and not expressions, and a repeated key is kept as written.
ParseResult<Expr> Parser::parse_dictionary() {
  QUARN_TRY(expect(TokenKind::LBrace, "{"));
  Dictionary d;
  if (!consume(TokenKind::RBrace)) {
    do {
      const Token& t = peek();
      if (t.kind != TokenKind::Word && t.kind != TokenKind::SingleQuotedString) {
        return expected("a dictionary key");
      }
      // A string key is stored with a single quote as its quote style, which keeps 'a' apart from
      // the bare word a.
      d.keys.push_back(Ident{t.text, t.kind == TokenKind::SingleQuotedString
                                         ? std::optional<char>('\'')
                                         : t.quote_style});
      advance();
      QUARN_TRY(expect(TokenKind::Colon, ":"));
      QUARN_ASSIGN_OR_RETURN(Expr value, parse_expr());
      d.values.push_back(std::move(value));
    } while (consume(TokenKind::Comma));
    QUARN_TRY(expect(TokenKind::RBrace, "}"));
  }
  return Expr(std::move(d));
}

ParseResult<Value> Parser::parse_string_value() {
  const Token& t = peek();
  if (!is_string(t)) return expected("literal string");
  Value v = value_of(t);
  advance();
  return v;
}

// The whole token must be digits that fit in 64 bits. For 10.5 from_chars stops at the point, and
// for a number that is too large it returns an error; either way nothing is consumed and the
// message names the number.
ParseResult<uint64_t> Parser::parse_unsigned() {
  const Token& t = peek();
  uint64_t value = 0;
  if (t.kind == TokenKind::Number) {
    auto [end, ec] = std::from_chars(t.text.data(), t.text.data() + t.text.size(), value);
    if (ec == std::errc() && end == t.text.data() + t.text.size()) {
      advance();
      return value;
    }
  }
  return expected("literal int");
}

// ---- Data types ----

ParseResult<DataType> Parser::parse_data_type() {
  DepthGuard guard(*this);
  QUARN_TRY(guard.descend());
  QUARN_ASSIGN_OR_RETURN(DataType type, parse_data_type_inner());
  // Each [] pair wraps the type read so far, so INT[][] is an array of arrays of INT. Both
  // brackets are checked: in x::INT[1] the '[' is left unread and becomes a subscript on the cast.
  while (peek().kind == TokenKind::LBracket && peek(1).kind == TokenKind::RBracket) {
    // A suffix deepens the type tree without a further call, hence link() and not descend().
    QUARN_TRY(guard.link());
    index_ += 2;
    DataType array;
    array.kind = DataTypeKind::Array;
    array.array_style = ArrayStyle::SquareBrackets;
    array.element = Box<DataType>(std::move(type));
    type = std::move(array);
  }
  return type;
}

ParseResult<DataType> Parser::parse_data_type_inner() {
  const Token& t = peek();
  if (t.kind != TokenKind::Word) return expected("a data type name");
  DataType type;
  std::string name = upper(t.text);
  std::optional<DataTypeKind> kind;
  // A quoted word skips this lookup, so "date" in quotes is read as the name of a custom type.
  if (!t.quote_style) kind = data_type_kind_from_name(name);
  // Each of these two words stands for a kind plus a zone. With timezone already set, the later
  // test for WITH or WITHOUT TIME ZONE is skipped.
  if (t.is_keyword("TIMESTAMPTZ") || t.is_keyword("TIMETZ")) {
    kind = t.is_keyword("TIMETZ") ? DataTypeKind::Time : DataTypeKind::Timestamp;
    type.timezone = TimezoneInfo::Tz;
  }
  if (!kind) {
    type.kind = DataTypeKind::Custom;
    QUARN_ASSIGN_OR_RETURN(type.custom_name, parse_object_name());
    if (consume(TokenKind::LParen)) {
      // Modifiers are kept as token text and not interpreted: t(a, 1) stores "a" and "1" and drops
      // the comma. The list ends at the first ')'.
      while (!consume(TokenKind::RParen)) {
        // Past the end no ')' can come, so without this test the loop would not finish.
        if (at_end()) return expected(")");
        if (peek().kind != TokenKind::Comma) type.custom_modifiers.push_back(peek().to_string());
        advance();
      }
    }
    return type;
  }
  advance();
  type.kind = *kind;
  // Two-word names are settled before the switch, because data_type_shape has to be asked about
  // the final kind.
  if (type.kind == DataTypeKind::Double && consume_keyword("PRECISION")) {
    type.kind = DataTypeKind::DoublePrecision;
  } else if (type.kind == DataTypeKind::Character && consume_keyword("VARYING")) {
    type.kind = DataTypeKind::CharacterVarying;
  }
  switch (data_type_shape(type.kind)) {
    case DataTypeShape::Plain:
      return type;
    case DataTypeShape::Integer:
    case DataTypeShape::Length:
    case DataTypeShape::Time:
      if (consume(TokenKind::LParen)) {
        QUARN_ASSIGN_OR_RETURN(type.length, parse_unsigned());
        QUARN_TRY(expect(TokenKind::RParen, ")"));
      }
      // UNSIGNED is looked for after the optional length, as in INT(11) UNSIGNED.
      if (data_type_shape(type.kind) == DataTypeShape::Integer) {
        type.is_unsigned = consume_keyword("UNSIGNED");
      }
      if (data_type_shape(type.kind) == DataTypeShape::Time &&
          type.timezone == TimezoneInfo::None) {
        // Once WITH or WITHOUT has been consumed, TIME ZONE must follow or the parse fails.
        if (consume_keyword("WITH")) {
          type.timezone = TimezoneInfo::WithTimeZone;
        } else if (consume_keyword("WITHOUT")) {
          type.timezone = TimezoneInfo::WithoutTimeZone;
        }
        if (type.timezone != TimezoneInfo::None) {
          QUARN_TRY(expect_keyword("TIME"));
          QUARN_TRY(expect_keyword("ZONE"));
        }
      }
      return type;
    case DataTypeShape::Decimal:
      if (consume(TokenKind::LParen)) {
        // DECIMAL(10, 2) first records precision 10 with kind Precision, then scale 2 with kind
        // PrecisionAndScale; DECIMAL(10) stops after the first step. The two numbers are not
        // compared with each other.
        QUARN_ASSIGN_OR_RETURN(type.number.precision, parse_unsigned());
        type.number.kind = ExactNumberInfo::Kind::Precision;
        if (consume(TokenKind::Comma)) {
          QUARN_ASSIGN_OR_RETURN(type.number.scale, parse_unsigned());
          type.number.kind = ExactNumberInfo::Kind::PrecisionAndScale;
        }
        QUARN_TRY(expect(TokenKind::RParen, ")"));
      }
      return type;
    case DataTypeShape::Special:
      break;
  }
  if (type.kind == DataTypeKind::Array) {
    // ARRAY without '<' is a complete type with no element set.
    if (!consume(TokenKind::Lt)) {
      type.array_style = ArrayStyle::Bare;
      return type;
    }
    QUARN_ASSIGN_OR_RETURN(DataType element, parse_data_type());
    QUARN_TRY(expect_gt());
    type.element = Box<DataType>(std::move(element));
    return type;
  }
  // STRUCT<[name] type, ...>
  QUARN_TRY(expect(TokenKind::Lt, "<"));
  // An empty field list may be closed by '>>' when the struct is itself inside another type, so
  // both tokens count and expect_gt sorts them out.
  if (peek().kind == TokenKind::Gt || peek().kind == TokenKind::ShiftRight) {
    QUARN_TRY(expect_gt());
    return type;
  }
  do {
    std::optional<Ident> field_name;
    // Two words in a row are read as a field name and its type, so STRUCT<a INT, TEXT> has a field
    // named a and one without a name.
    if (peek().kind == TokenKind::Word && peek(1).kind == TokenKind::Word) {
      QUARN_ASSIGN_OR_RETURN(field_name, parse_identifier());
    }
    QUARN_ASSIGN_OR_RETURN(DataType field_type, parse_data_type());
    type.fields.push_back(StructField{std::move(field_name), Box<DataType>(std::move(field_type))});
  } while (consume(TokenKind::Comma));
  QUARN_TRY(expect_gt());
  return type;
}

// ---- Entry points ----

ParseResult<Statement> parse_first_statement(const Dialect& dialect, std::string_view sql,
                                             size_t* rest_offset) {
  // The whole text is tokenized first, so a token error in a later statement fails this call as
  // well. rest_offset may be null; it is written only on success and gives the place in sql where
  // the first unread token begins, or the size of sql when none is left.
  QUARN_ASSIGN_OR_RETURN(auto tokens, tokenize(dialect, sql));
  Parser parser(std::move(tokens));
  QUARN_ASSIGN_OR_RETURN(Statement statement, parser.parse_statement());
  if (rest_offset) {
    *rest_offset = parser.at_end() ? sql.size() : parser.peek_token().span.begin_offset;
  }
  return statement;
}

ParseResult<Expr> parse_expression(const Dialect& dialect, std::string_view sql) {
  QUARN_ASSIGN_OR_RETURN(Parser parser, Parser::from_sql(dialect, sql));
  QUARN_ASSIGN_OR_RETURN(Expr e, parser.parse_expr());
  // Unlike parse_first_statement, this refuses leftovers: for the text a b, the expression ends
  // after a and the error names b.
  if (!parser.at_end()) {
    const TokenWithSpan& next = parser.peek_token();
    return std::unexpected(ParserError::parser(
        fmt::format("Expected: end of expression, found: {}", next.token.to_string()),
        next.span.start));
  }
  return e;
}

}  // namespace query
