/*
 * Checks the parser from the outside: SQL text goes in, and printed SQL, debug strings, error
 * messages or tree nodes are compared with fixed expectations. Many checks go through `filter`,
 * which wraps a predicate in a small SELECT, parses it and hands back the WHERE expression, while
 * `filter_error` does the same for predicates that must fail. `shape` makes operator grouping
 * visible, which the normal printer does not. Limits, long lists and data types call
 * `parse_expression` or a `Parser` directly. The tests share nothing but a constant dialect, so
 * they can run in any order.
 */
#include "platform/query/parser.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/query/test_dialect.h"

namespace query {
namespace {

using testing::BackquoteDialect;

// The expectations below depend on this dialect's quoting: backquotes make identifiers, while a
// double-quoted word is a string value.
const BackquoteDialect kDialect;

// The WHERE expression of "SELECT 1 FROM t WHERE <filter>", as the planner wraps filters.
Expr filter(std::string_view text) {
  // The prefix is 22 characters long, so the first character of `text` sits at column 23. The
  // columns expected in the Errors test count from there, and changing this wording in
  // `filter_error` would shift them all.
  std::string sql = "SELECT 1 FROM t WHERE " + std::string(text);
  auto statement = parse_first_statement(kDialect, sql);
  // The streamed message is evaluated only when the check fails, so `error()` is not called on a
  // successful result.
  EXPECT_TRUE(statement) << text << ": " << statement.error().to_string();
  // ASSERT macros need a function returning void, so a failed parse is recorded above and a
  // placeholder value is returned to let the remaining table rows run.
  if (!statement) return Expr(Value{});
  const Select* select = statement->query.plain_select();
  EXPECT_NE(select, nullptr);
  EXPECT_TRUE(select->selection.has_value());
  // Returns a copy, because the statement that owns the expression is destroyed when this function
  // ends.
  return *select->selection;
}

// Expects the wrapped predicate to be rejected and returns the message. If it parses after all,
// the empty string returned matches none of the expected messages, so the caller's comparison
// fails as well.
std::string filter_error(std::string_view text) {
  auto statement = parse_first_statement(kDialect, "SELECT 1 FROM t WHERE " + std::string(text));
  EXPECT_FALSE(statement) << text;
  return statement ? std::string() : statement.error().to_string();
}

// A fully parenthesised rendering of the operator structure.
std::string shape(const Expr& e) {
  // Operands are rendered recursively, and every operator adds its own pair of parentheses, so `a
  // OR b AND c` becomes `(a OR (b AND c))`.
  if (const auto* b = e.as<BinaryOp>()) {
    return "(" + shape(*b->left) + " " + std::string(to_sql(b->op)) + " " + shape(*b->right) + ")";
  }
  if (const auto* u = e.as<UnaryOp>()) {
    std::string op(to_sql(u->op));
    // NOT is a word and needs a space before its operand, giving `(NOT a)`; symbols attach
    // directly, giving `(-a)`.
    return "(" + op + (u->op == UnaryOperator::Not ? " " : "") + shape(*u->expr) + ")";
  }
  if (const auto* i = e.as<IsCheck>()) {
    // Indexed by the numeric value of `IsCheck::Kind`, so the order of these words must follow the
    // order of the enumerators.
    static const char* kWords[] = {"NULL", "TRUE", "FALSE", "UNKNOWN"};
    return "(" + shape(*i->expr) + " IS " + (i->negated ? "NOT " : "") +
           kWords[static_cast<int>(i->kind)] + ")";
  }
  // Only the operands are rendered here and for LIKE below, so a negated form has the same shape
  // as the plain one. The precedence table uses plain forms only.
  if (const auto* b = e.as<Between>()) {
    return "(" + shape(*b->expr) + " BETWEEN " + shape(*b->low) + " AND " + shape(*b->high) + ")";
  }
  if (const auto* l = e.as<Like>())
    return "(" + shape(*l->expr) + " LIKE " + shape(*l->pattern) + ")";
  // Every cast is rendered with `::`, whichever spelling was parsed, because the cast's kind is
  // not consulted.
  if (const auto* c = e.as<Cast>())
    return "(" + shape(*c->expr) + "::" + to_sql(*c->data_type) + ")";
  // Everything else, such as names, literals, calls and parenthesised expressions, ends the
  // recursion and appears as its ordinary SQL.
  return to_sql(e);
}

// Texts here must already be in the printer's own spelling, since the output has to equal the
// input character for character; a text whose spelling changes belongs in PrintsNormalisedForms.
// The comparison also catches a parser that stops too early: `parse_first_statement` accepts
// unread trailing text, but the printed form would then be shorter than the case.
TEST(Parser, PrintsBackTheFiltersOfTheEngine) {
  // Each text parses, prints back as given, and the printed text parses to the same tree.
  const char* cases[] = {
      "path LIKE 'a/%' AND idxed = TRUE",
      "a = 1",
      "a.b.c = 1",
      "`a b.c` = 'x'",
      "a.`my field` = 1",
      "a['my field'] = 1",
      "a[1][2] > 0",
      "a[1:2]",
      "a[:2:1]",
      "get_field(get_field(a, 'b'), 'c') = 1 AND d > 2",
      "regexp_match(path, 'jpg$')",
      "NOT regexp_match(path, 'jpg$')",
      "x IN (1, 2)",
      "x NOT IN (1, 2)",
      "s.a IN (1, 2)",
      "x BETWEEN 1 AND 2.5",
      "x NOT BETWEEN -1 AND 2",
      "d = DATE '2024-01-31'",
      "t < TIMESTAMP '2024-01-31 10:00:00'",
      "b = X'0A'",
      "x = NULL",
      "NOT (x = 300)",
      "x IS NULL OR x IS NOT NULL",
      "x IS TRUE AND x IS NOT TRUE AND x IS FALSE AND x IS NOT FALSE",
      "x IS UNKNOWN OR x IS NOT UNKNOWN",
      "x IS DISTINCT FROM y",
      "x IS NOT DISTINCT FROM y",
      "x LIKE 'a\\%' ESCAPE '\\'",
      "x NOT ILIKE 'A%'",
      "x SIMILAR TO 'a|b'",
      "x NOT SIMILAR TO 'a' ESCAPE '!'",
      "x RLIKE 'a.*'",
      "x NOT REGEXP 'a.*'",
      "x = ANY(arr)",
      "x > ALL(SELECT y FROM u)",
      "x IN (SELECT y FROM u)",
      "x NOT IN UNNEST(arr)",
      "+5",
      "-5",
      "-5.5",
      "-x",
      "~x",
      "x <=> 1",
      "x XOR y",
      "x | 1 & 2 ^ 3",
      "x DIV 2",
      "x << 1 >> 2",
      "x ~ 'a' OR x ~* 'a' OR x !~ 'a' OR x !~* 'a'",
      "x -> 'a' ->> 'b'",
      "a || 'b' = 'ab'",
      "a % 2 = 1",
      "CAST(x AS VARCHAR)",
      "CAST(x AS STRING)",
      "TRY_CAST(x AS INT)",
      "SAFE_CAST(x AS BIGINT UNSIGNED)",
      "CAST(x AS DATE FORMAT 'YYYY')",
      "x::INT",
      "x::TIMESTAMP(6) WITH TIME ZONE",
      "CAST(x AS DATETIME(3))",
      "CAST(x AS TIMESTAMP(2))",
      "CAST(x AS DECIMAL(10,2))",
      "CAST(x AS DECIMAL(10))",
      "CAST(x AS DOUBLE PRECISION)",
      "CAST(x AS INT[])",
      "CAST(x AS ARRAY<ARRAY<INT>>)",
      "CAST(x AS STRUCT<a INT, b STRING>)",
      "is_valid(x)",
      "is_valid(x, y)",
      "IS_VALID(x)",
      "count(*)",
      "count(DISTINCT x)",
      "f(t.*)",
      "f()",
      "f(a => 1, b := 2)",
      "f(SELECT 1)",
      "db.f(x)",
      "[2.5, 1]",
      "[1, 'a']",
      "[]",
      "[-1, 2]",
      "ARRAY[1, 2]",
      "X'0G'",
      "X'ABC'",
      "X'a''b'",
      "N'national'",
      "$1 = ?",
      "$$dollar$$",
      "123L",
      "1e10",
      "CASE WHEN a THEN 1 WHEN b THEN 2 ELSE 3 END",
      "CASE a WHEN 1 THEN 'one' END",
      "EXISTS (SELECT 1)",
      "NOT EXISTS (SELECT 1 FROM u WHERE u.a = t.a)",
      "(SELECT max(a) FROM u) > 1",
      "(a, b) = (1, 2)",
      "EXTRACT(YEAR FROM d)",
      "CEIL(x)",
      "FLOOR(x TO DAY)",
      "POSITION('a' IN s)",
      "position(s, 'a')",
      "SUBSTRING(s FROM 1 FOR 2)",
      "SUBSTRING(s, 1, 2)",
      "TRIM(s)",
      "TRIM(BOTH 'x' FROM s)",
      "TRIM(LEADING FROM s)",
      "TRIM('x' FROM s)",
      "OVERLAY(s PLACING 'x' FROM 1 FOR 2)",
      "CONVERT(s, INT)",
      "CONVERT(s USING utf8)",
      "ts AT TIME ZONE 'UTC'",
      "s COLLATE de_DE",
      "_utf8 'text'",
      "INTERVAL '1' DAY",
      "INTERVAL '1:2' HOUR TO MINUTE",
      "INTERVAL '1 day'",
      "{'a': 1, 'b': 2}",
      "(a).b",
      "*",
      "t.*",
      "\"double quoted\" = 'single'",
  };
  for (const char* text : cases) {
    Expr e = filter(text);
    std::string printed = to_sql(e);
    EXPECT_EQ(printed, text);
    // When the check above passes, this compares two trees built separately from the same text,
    // which exercises tree equality. When it fails, this tells whether only the spelling changed
    // or the meaning did too.
    EXPECT_EQ(filter(printed), e) << text;
  }
}

// Covers spellings that the printer rewrites, plus some where a space must survive. `- -x` may not
// close up because `--` starts a comment, `~ *` because `~*` is an operator of its own, and `[[]:
// :k]` because `::` is a cast.
TEST(Parser, PrintsNormalisedForms) {
  struct Case {
    const char* text;
    const char* printed;
  } cases[] = {
      {"a == 1", "a = 1"},
      {"a != 1", "a <> 1"},
      {"true and false or null", "TRUE AND FALSE OR NULL"},
      {"x is not null", "x IS NOT NULL"},
      {"cast(x as int unsigned)", "CAST(x AS INT UNSIGNED)"},
      {"x::timestamptz", "x::TIMESTAMPTZ"},
      {"(a IS UNKNOWN)", "(a IS UNKNOWN)"},
      {"date '2024-01-31'", "DATE '2024-01-31'"},
      {"'it''s'", "'it''s'"},
      {"- -x", "- -x"},
      {"-(-x)", "-(-x)"},
      {"~ *", "~ *"},
      {"struct 'x'", "struct 'x'"},
      {"array 'x'", "ARRAY 'x'"},
      {"a /* note */ = -- line\n 1", "a = 1"},
      {"$5[ [] : :k ]", "$5[[]: :k]"},
      {"a[:1:2]", "a[:1:2]"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(to_sql(filter(c.text)), c.printed) << c.text;
    // The trees must be equal as well, so differences such as keyword case, `==` against `=`, or
    // comments may leave no trace in the tree.
    EXPECT_EQ(filter(c.printed), filter(c.text)) << c.text;
  }
}

// Pins which operators bind tighter and that equal ones group to the left, as in `a - b - c`
// giving `((a - b) - c)`. In `a = 1 AND b BETWEEN 1 AND 2` the first AND joins two conditions
// while the second belongs to BETWEEN, so the lower bound has to stop before an AND. In `-a::INT`
// the cast applies before the minus.
TEST(Parser, Precedence) {
  struct Case {
    const char* text;
    const char* shape;
  } cases[] = {
      {"a OR b AND c", "(a OR (b AND c))"},
      {"a AND b OR c", "((a AND b) OR c)"},
      {"NOT a = b", "(NOT (a = b))"},
      {"NOT a AND b", "((NOT a) AND b)"},
      {"a + b * c", "(a + (b * c))"},
      {"a - b - c", "((a - b) - c)"},
      {"-a * b", "((-a) * b)"},
      {"-a::INT", "(-(a::INT))"},
      {"a = 1 AND b BETWEEN 1 AND 2", "((a = 1) AND (b BETWEEN 1 AND 2))"},
      {"a || b = c", "((a || b) = c)"},
      {"a + 1 IS NULL AND b", "(((a + 1) IS NULL) AND b)"},
      {"a = b IS NULL", "((a = b) IS NULL)"},
      {"a LIKE 'x' OR b", "((a LIKE 'x') OR b)"},
      {"a BETWEEN 1 + 1 AND 3 * 2", "(a BETWEEN (1 + 1) AND (3 * 2))"},
      {"x::INT + 1", "((x::INT) + 1)"},
      {"a < b = c", "((a < b) = c)"},
      {"a | b + c", "(a | (b + c))"},
      {"a XOR b OR c", "((a XOR b) OR c)"},
  };
  // Compares shapes rather than printed SQL, because the printer adds no parentheses to show
  // grouping: `a OR b AND c` would print the same for either tree.
  for (const Case& c : cases) EXPECT_EQ(shape(filter(c.text)), c.shape) << c.text;
}

// Looks at node types and fields directly, for distinctions that printed text alone would not
// prove.
TEST(Parser, TreeForms) {
  EXPECT_EQ(filter("a == 1"), filter("a = 1"));
  EXPECT_EQ(filter("`x` = 1"), filter("`x` = 1"));
  // Identifier case is kept and matters for equality, unlike keyword case.
  EXPECT_NE(filter("MyCol = 1"), filter("mycol = 1"));

  Expr quoted = filter("\"word\"");
  ASSERT_TRUE(quoted.is<Value>());
  EXPECT_EQ(quoted.as<Value>()->kind, Value::Kind::DoubleQuotedString);

  // A dot inside backquotes does not split the name: the result is one identifier whose value
  // excludes the quotes, not a compound of two parts.
  Expr column = filter("`a b.c`");
  ASSERT_TRUE(column.is<Ident>());
  EXPECT_EQ(column.as<Ident>()->value, "a b.c");

  Expr compound = filter("a.`my field`");
  ASSERT_TRUE(compound.is<CompoundIdentifier>());
  ASSERT_EQ(compound.as<CompoundIdentifier>()->parts.size(), 2u);
  EXPECT_EQ(compound.as<CompoundIdentifier>()->parts[1].value, "my field");

  // Parentheses stay in the tree as a `Nested` node, which is how they can be printed back. Code
  // that matches on node types has to look through it.
  Expr nested = filter("(a IS UNKNOWN)");
  ASSERT_TRUE(nested.is<Nested>());
  EXPECT_EQ(to_sql(*nested.as<Nested>()->expr), "a IS UNKNOWN");

  // The `L` suffix is kept as a flag and removed from the text, so `text` holds just the digits.
  Expr number = filter("123L");
  ASSERT_TRUE(number.is<Value>());
  EXPECT_EQ(number.as<Value>()->text, "123");
  EXPECT_TRUE(number.as<Value>()->long_number);

  // The C++ literal `'\\'` puts a single backslash into the SQL, and the node stores that
  // character without its quotes.
  Expr like = filter("x LIKE 'a' ESCAPE '\\'");
  ASSERT_TRUE(like.is<Like>());
  EXPECT_EQ(like.as<Like>()->escape, "\\");

  // An omitted bound is an empty optional, so `slice` is what tells `a[1:]` apart from the plain
  // index `a[1]`.
  Expr subscript = filter("a[1:]");
  ASSERT_TRUE(subscript.is<Subscript>());
  EXPECT_TRUE(subscript.as<Subscript>()->slice);
  EXPECT_FALSE(subscript.as<Subscript>()->upper.has_value());
}

TEST(Parser, StatementShapes) {
  // The lambda returns a value and so cannot use ASSERT; it records the failure and returns a
  // trivial valid statement, so that the caller has something to inspect.
  auto parse = [](std::string_view sql) {
    auto s = parse_first_statement(kDialect, sql);
    if (!s) {
      ADD_FAILURE() << sql << ": " << s.error().to_string();
      return *parse_first_statement(kDialect, "SELECT 0");
    }
    return *s;
  };
  // Filters may carry clauses after the predicate.
  Statement ordered = parse("SELECT 1 FROM t WHERE a = 1 ORDER BY b DESC NULLS LAST LIMIT 5");
  ASSERT_NE(ordered.query.plain_select(), nullptr);
  // ORDER BY and LIMIT do not become part of the predicate, nor do they stop the body from
  // counting as a plain SELECT.
  EXPECT_EQ(to_sql(*ordered.query.plain_select()->selection), "a = 1");
  EXPECT_EQ(to_sql(ordered), "SELECT 1 FROM t WHERE a = 1 ORDER BY b DESC NULLS LAST LIMIT 5");

  Statement items = parse("SELECT x AS y, a b, *, t.* FROM t");
  // A reference into `items`, which therefore has to outlive it.
  const auto& projection = items.query.plain_select()->projection;
  ASSERT_EQ(projection.size(), 4u);
  EXPECT_EQ(projection[0].kind, SelectItem::Kind::ExprWithAlias);
  EXPECT_EQ(projection[0].alias.value, "y");
  EXPECT_EQ(projection[1].kind, SelectItem::Kind::ExprWithAlias);
  EXPECT_EQ(projection[2].kind, SelectItem::Kind::Wildcard);
  EXPECT_EQ(projection[3].kind, SelectItem::Kind::QualifiedWildcard);

  // Bodies that are not a plain SELECT.
  const char* not_plain[] = {
      "SELECT 1 FROM t WHERE a UNION SELECT 2",
      "(SELECT 1 FROM t WHERE a)",
      "VALUES (1, 2), (3, 4)",
      "SELECT 1 INTERSECT SELECT 2 EXCEPT ALL SELECT 3",
  };
  for (const char* sql : not_plain) {
    Statement s = parse(sql);
    // Even a lone SELECT in parentheses is not plain, so callers that rely on `plain_select()`
    // must handle null for statements that parsed successfully.
    EXPECT_EQ(s.query.plain_select(), nullptr) << sql;
    EXPECT_EQ(to_sql(s), sql);
  }
  // INTERSECT binds tighter than UNION.
  Statement set = parse("SELECT 1 UNION SELECT 2 INTERSECT SELECT 3");
  // The expected tree is UNION(1, INTERSECT(2, 3)). Grouping strictly left to right would put
  // INTERSECT at the top instead, with the UNION as its left side.
  const auto* op = std::get_if<SetOperation>(&set.query.body->node);
  ASSERT_NE(op, nullptr);
  EXPECT_EQ(op->op, SetOperation::Op::Union);
  EXPECT_NE(std::get_if<SetOperation>(&op->right->node), nullptr);
}

TEST(Parser, StopsAfterTheFirstStatement) {
  std::string sql = "SELECT 1 FROM t WHERE a = 1; DROP TABLE t";
  size_t rest = 0;
  auto s = parse_first_statement(kDialect, sql, &rest);
  ASSERT_TRUE(s);
  // The statement takes up 27 bytes, so `rest` is 27 and the remainder starts at the semicolon
  // itself.
  EXPECT_EQ(sql.substr(rest), "; DROP TABLE t");

  // Trailing text that is not a clause is left unread; callers see where.
  std::string trailing = "SELECT 1 FROM t WHERE a = 1 b = 2";
  s = parse_first_statement(kDialect, trailing, &rest);
  ASSERT_TRUE(s);
  // The offset is that of the next token, not the end of the last one read: here it is 28, past
  // the space that follows `a = 1`.
  EXPECT_EQ(trailing.substr(rest), "b = 2");

  size_t whole = 0;
  ASSERT_TRUE(parse_first_statement(kDialect, "SELECT 1", &whole));
  // With no token left, the offset is the length of the text, 8 bytes for `SELECT 1`.
  EXPECT_EQ(whole, 8u);

  // The whole text is tokenised, so a broken token after the statement still fails.
  auto broken = parse_first_statement(kDialect, "SELECT 1 FROM t WHERE a = 1; 'oops");
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error().kind(), ParserError::Kind::Tokenizer);

  // Unlike the statement entry point, `parse_expression` refuses trailing text. There is no SELECT
  // prefix here, so the seventh character is reported as column 7.
  auto expr = parse_expression(kDialect, "a = 1 b");
  ASSERT_FALSE(expr);
  EXPECT_EQ(expr.error().to_string(),
            "sql parser error: Expected: end of expression, found: b at Line: 1, Column: 7");
}

// Columns refer to the whole wrapped statement: in `a IN ()` the closing parenthesis is the 7th
// character of the filter, and 22 + 7 gives column 29. Errors at the end of input carry no
// position. The last row shows that an unsupported character gets through the tokenizer and is
// rejected by the parser.
TEST(Parser, Errors) {
  struct Case {
    const char* filter;
    const char* error;
  } cases[] = {
      {"", "sql parser error: Expected: an expression, found: EOF"},
      {"a =", "sql parser error: Expected: an expression, found: EOF"},
      {"a IN ()", "sql parser error: Expected: an expression, found: ) at Line: 1, Column: 29"},
      {"(a", "sql parser error: Expected: ), found: EOF"},
      {"a IS 5",
       "sql parser error: Expected: [NOT] NULL, TRUE, FALSE, UNKNOWN or DISTINCT FROM "
       "after IS, found: 5 at Line: 1, Column: 28"},
      {"CAST(a AS)",
       "sql parser error: Expected: a data type name, found: ) at Line: 1, "
       "Column: 32"},
      {"CAST(a AS DECIMAL(x))",
       "sql parser error: Expected: literal int, found: x at Line: "
       "1, Column: 41"},
      {"a BETWEEN 1 OR 2", "sql parser error: Expected: AND, found: OR at Line: 1, Column: 35"},
      {"CASE END",
       "sql parser error: Expected: an expression, found: END at Line: 1, Column: "
       "28"},
      {"a LIKE 'x' ESCAPE 1",
       "sql parser error: Expected: literal string, found: 1 at Line: "
       "1, Column: 41"},
      {"€", "sql parser error: Expected: an expression, found: € at Line: 1, Column: 23"},
  };
  for (const Case& c : cases) EXPECT_EQ(filter_error(c.filter), c.error) << c.filter;

  auto statement = parse_first_statement(kDialect, "DROP TABLE t");
  ASSERT_FALSE(statement);
  EXPECT_EQ(statement.error().to_string(),
            "sql parser error: Expected: an SQL statement, found: DROP at Line: 1, Column: 1");
}

TEST(Parser, DeepNestingIsAnErrorNotACrash) {
  // Returns void so that ASSERT can be used, which leaves just this lambda on failure. The message
  // quotes the first 40 characters because the inputs run to hundreds of thousands.
  auto depth_error = [](const std::string& text) {
    auto result = parse_expression(kDialect, text);
    ASSERT_FALSE(result) << text.substr(0, 40);
    EXPECT_EQ(result.error().kind(), ParserError::Kind::RecursionLimitExceeded);
  };
  // Far beyond the default `max_nesting` of 100, and also meant to exceed `kMaxExpressionDepth`,
  // which is the limit that stops the operator and cast chains below.
  const size_t n = 100000;
  depth_error(std::string(n, '(') + "1" + std::string(n, ')'));
  std::string minuses;
  // The space matters: adjacent minus signs would be read as a comment and leave no nesting to
  // test.
  for (size_t i = 0; i < n; ++i) minuses += "- ";
  depth_error(minuses + "1");
  std::string nots;
  for (size_t i = 0; i < n; ++i) nots += "NOT ";
  depth_error(nots + "a");
  std::string chain = "a";
  for (size_t i = 0; i < n; ++i) chain += " + a";
  depth_error(chain);
  std::string casts = "a";
  // Like the `+` chain, repeated casts deepen the tree on the left without recursion, so this
  // relies on the tree depth limit rather than the nesting limit.
  for (size_t i = 0; i < n; ++i) casts += "::INT";
  depth_error(casts);
  std::string arrays;
  // These brackets are never closed, nor are the subqueries and types below. The limit has to
  // trigger on the way down, before the parser reaches the end of input and reports a different
  // error.
  for (size_t i = 0; i < n; ++i) arrays += "[";
  depth_error(arrays);
  std::string subqueries;
  for (size_t i = 0; i < n; ++i) subqueries += "(SELECT ";
  depth_error(subqueries);
  std::string types = "CAST(a AS ";
  for (size_t i = 0; i < n; ++i) types += "ARRAY<";
  depth_error(types);
  std::string intervals = "a = ";
  // An INTERVAL's operand may itself start with INTERVAL, so the keyword alone can nest without
  // any brackets.
  for (size_t i = 0; i < n; ++i) intervals += "INTERVAL ";
  depth_error(intervals + "1");

  // Within the limits, deep trees parse, print and copy.
  std::string ok = std::string(90, '(') + "a" + std::string(90, ')');
  auto parsed = parse_expression(kDialect, ok);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(to_sql(*parsed), ok);
  Expr copy = *parsed;
  EXPECT_EQ(copy, *parsed);

  // Operator chains deepen the tree without deepening the parser's recursion, so they
  // may run longer than parentheses may nest.
  std::string long_chain = "a0 = 0";
  // Builds 4000 comparisons joined by 3999 ORs, so `kMaxExpressionDepth` cannot be lowered below
  // roughly that number without failing here.
  for (int i = 1; i < 4000; ++i) long_chain += " OR a" + std::to_string(i) + " = 0";
  EXPECT_TRUE(parse_expression(kDialect, long_chain));
  // One level more than the default `max_nesting` of 100, whereas the 90 levels above are
  // accepted.
  depth_error(std::string(101, '(') + "a" + std::string(101, ')'));

  // The two limits are tested apart. Here the tree limit is tiny, and two parentheses around a
  // name already exceed it; next the tree limit is generous and the recursion limit is what fails;
  // last, three chain links pass under that same recursion limit of 2.
  Parser shallow(*tokenize(kDialect, "((a))"), ParserOptions{.max_depth = 2});
  EXPECT_FALSE(shallow.parse_expr());
  Parser unnested(*tokenize(kDialect, "((a))"), ParserOptions{.max_depth = 500, .max_nesting = 2});
  EXPECT_FALSE(unnested.parse_expr());
  Parser flat(*tokenize(kDialect, "a + b + c + d"),
              ParserOptions{.max_depth = 500, .max_nesting = 2});
  EXPECT_TRUE(flat.parse_expr());
}

// List elements are siblings and add no depth, so 100000 of them parse even though a chain or
// nesting of that length is refused.
TEST(Parser, LongListsAreFlat) {
  std::string in = "x IN (";
  for (int i = 0; i < 100000; ++i) in += (i ? ", " : "") + std::to_string(i);
  in += ")";
  auto parsed = parse_expression(kDialect, in);
  ASSERT_TRUE(parsed) << parsed.error().to_string();
  ASSERT_TRUE(parsed->is<InList>());
  EXPECT_EQ(parsed->as<InList>()->list.size(), 100000u);
  EXPECT_EQ(to_sql(*parsed), in);
}

// Each row gives the input, its SQL form and its debug form. Aliases stay distinct, so `BOOL` does
// not become `BOOLEAN`, but `TIMESTAMPTZ` is a timestamp with a `Tz` marker and still prints under
// its own name. UNSIGNED selects a separate type, and an unknown name such as `geometry` becomes a
// custom type with its arguments kept as text.
TEST(DataType, ParsePrintAndDebug) {
  struct Case {
    const char* text;
    const char* sql;
    const char* debug;
  } cases[] = {
      {"BOOLEAN", "BOOLEAN", "Boolean"},
      {"bool", "BOOL", "Bool"},
      {"TINYINT", "TINYINT", "TinyInt(None)"},
      {"tinyint unsigned", "TINYINT UNSIGNED", "UnsignedTinyInt(None)"},
      {"SMALLINT UNSIGNED", "SMALLINT UNSIGNED", "UnsignedSmallInt(None)"},
      {"INT", "INT", "Int(None)"},
      {"INTEGER(11) UNSIGNED", "INTEGER(11) UNSIGNED", "UnsignedInteger(Some(11))"},
      {"BIGINT", "BIGINT", "BigInt(None)"},
      {"INT8", "INT8", "Int8(None)"},
      {"FLOAT", "FLOAT", "Float(None)"},
      {"FLOAT(53)", "FLOAT(53)", "Float(Some(53))"},
      {"FLOAT4", "FLOAT4", "Float4"},
      {"FLOAT8", "FLOAT8", "Float8"},
      {"REAL", "REAL", "Real"},
      {"DOUBLE", "DOUBLE", "Double"},
      {"double precision", "DOUBLE PRECISION", "DoublePrecision"},
      {"STRING", "STRING", "String(None)"},
      {"VARCHAR", "VARCHAR", "Varchar(None)"},
      {"VARCHAR(10)", "VARCHAR(10)", "Varchar(Some(10))"},
      {"TEXT", "TEXT", "Text"},
      {"CHAR", "CHAR", "Char(None)"},
      {"CHARACTER VARYING(3)", "CHARACTER VARYING(3)", "CharacterVarying(Some(3))"},
      {"BINARY(16)", "BINARY(16)", "Binary(Some(16))"},
      {"BYTEA", "BYTEA", "Bytea"},
      {"DATE", "DATE", "Date"},
      {"TIME", "TIME", "Time(None, None)"},
      {"DATETIME", "DATETIME", "Datetime(None)"},
      {"DATETIME(3)", "DATETIME(3)", "Datetime(Some(3))"},
      {"TIMESTAMP", "TIMESTAMP", "Timestamp(None, None)"},
      {"TIMESTAMP(9)", "TIMESTAMP(9)", "Timestamp(Some(9), None)"},
      {"TIMESTAMP(6) WITH TIME ZONE", "TIMESTAMP(6) WITH TIME ZONE",
       "Timestamp(Some(6), WithTimeZone)"},
      {"TIMESTAMP WITHOUT TIME ZONE", "TIMESTAMP WITHOUT TIME ZONE",
       "Timestamp(None, WithoutTimeZone)"},
      {"TIMESTAMPTZ", "TIMESTAMPTZ", "Timestamp(None, Tz)"},
      {"INTERVAL", "INTERVAL", "Interval"},
      {"DECIMAL", "DECIMAL", "Decimal(None)"},
      {"DECIMAL(10)", "DECIMAL(10)", "Decimal(Precision(10))"},
      {"NUMERIC(10, 2)", "NUMERIC(10,2)", "Numeric(PrecisionAndScale(10, 2))"},
      {"ARRAY", "ARRAY", "Array(Unspecified)"},
      {"ARRAY<INT>", "ARRAY<INT>", "Array(AngleBracket(Int(None)))"},
      {"INT[]", "INT[]", "Array(SquareBracket(Int(None)))"},
      {"STRUCT<a INT>", "STRUCT<a INT>", "Struct([StructField(Ident(\"a\"), Int(None))])"},
      {"geometry(4326)", "geometry(4326)", "Custom(ObjectName([Ident(\"geometry\")]), [\"4326\"])"},
  };
  for (const Case& c : cases) {
    auto parser = Parser::from_sql(kDialect, c.text);
    ASSERT_TRUE(parser);
    auto type = parser->parse_data_type();
    ASSERT_TRUE(type) << c.text << ": " << type.error().to_string();
    // The type parser stops at the first token it does not use, so success alone would not prove
    // that a multiword type such as `double precision` was read to its end.
    EXPECT_TRUE(parser->at_end()) << c.text;
    EXPECT_EQ(to_sql(*type), c.sql) << c.text;
    EXPECT_EQ(debug_string(*type), c.debug) << c.text;
  }
}

// Names are shown structurally as `Ident("db")`, while expressions inside arguments appear as SQL,
// backquotes included. Changing either printer can therefore alter these strings.
TEST(Parser, DebugFormsOfFunctionParts) {
  Expr f = filter("db.is_valid(x, `y`, *, t.*, n => 1)");
  const Function* call = f.as<Function>();
  ASSERT_NE(call, nullptr);
  EXPECT_EQ(debug_string(call->name), "ObjectName([Ident(\"db\"), Ident(\"is_valid\")])");
  EXPECT_EQ(debug_string(call->args),
            "List([Unnamed(Expr(x)), Unnamed(Expr(`y`)), Unnamed(Wildcard), "
            "Unnamed(QualifiedWildcard(ObjectName([Ident(\"t\")]))), "
            "Named { name: Ident(\"n\"), arg: Expr(1), operator: RightArrow }])");
  // A bare subquery as the sole argument has a form of its own and is not a one-element list.
  EXPECT_EQ(debug_string(filter("f(SELECT 1)").as<Function>()->args), "Subquery(SELECT 1)");
  // The quote character appears in the debug form only when the identifier has one; compare
  // `Ident("db")` above.
  EXPECT_EQ(debug_string(Ident{"a b", '`'}), "Ident(\"a b\", quote: '`')");
}

}  // namespace
}  // namespace query
