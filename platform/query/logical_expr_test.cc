/*
 * Checks the expression tree by building small trees from nodes and shorthands and comparing the
 * results with exact text or values. The first tests cover the display and debug strings, sort
 * keys, equality with hashing, the pre-order walk and the bottom-up rewrite. The last one wraps a
 * leaf thousands of times and hands the tree to the planning functions, which must turn it away
 * without recursing through it. The expected strings are literal, so a change to either printed
 * form has to be made here too.
 */
#include "platform/query/logical_expr.h"

#include <gtest/gtest.h>

#include <unordered_set>

#include "platform/query/function_registry.h"
#include "platform/query/guarantees.h"
#include "platform/query/physical_expr.h"
#include "platform/query/simplifier.h"
#include "platform/query/type_coercion.h"

namespace query {
namespace {

using columnar::DataType;

// Gives the typed literal that displays as "Int64(1)" for 1; the type is part of the value, so an
// Int32 literal of the same number is a different expression.
LogicalExpr i64(int64_t v) {
  return lit(ScalarValue::int64(v));
}
Box<LogicalExpr> box(LogicalExpr e) {
  return Box<LogicalExpr>(std::move(e));
}

TEST(LogicalExpr, DisplayForms) {
  // Rows can start from a bare node such as `NotExpr{...}` because `LogicalExpr` converts
  // implicitly from its alternatives. The nested operators pin the parentheses: OR (5) under AND
  // (10) needs them, = (20) under AND does not. At equal strength only the right operand gets
  // them, so "a - (b - c)" and "a - b - c" stay distinct.
  struct Case {
    LogicalExpr expr;
    std::string text;
  } cases[] = {
      {col("a"), "a"},
      {i64(1), "Int64(1)"},
      {lit(ScalarValue::utf8("x")), "Utf8(\"x\")"},
      {lit(ScalarValue()), "NULL"},
      {lit(ScalarValue::null(DataType::int8())), "Int8(NULL)"},
      {binary(binary(col("a"), Operator::Eq, i64(1)), Operator::And,
              binary(col("b"), Operator::Gt, i64(2))),
       "a = Int64(1) AND b > Int64(2)"},
      {binary(binary(col("a"), Operator::Or, col("b")), Operator::And, col("c")), "(a OR b) AND c"},
      {binary(col("a"), Operator::Minus, binary(col("b"), Operator::Minus, col("c"))),
       "a - (b - c)"},
      {binary(binary(col("a"), Operator::Minus, col("b")), Operator::Minus, col("c")), "a - b - c"},
      {LikeExpr{true, box(col("p")), box(lit(ScalarValue::utf8("a/%"))), '\\', true},
       "p NOT ILIKE Utf8(\"a/%\") ESCAPE '\\'"},
      {NotExpr{box(col("a"))}, "NOT a"},
      {IsExpr{IsExpr::Kind::NotFalse, box(col("a"))}, "a IS NOT FALSE"},
      {NegativeExpr{box(col("a"))}, "(- a)"},
      {BetweenExpr{box(col("x")), false, box(i64(1)), box(i64(2))},
       "x BETWEEN Int64(1) AND Int64(2)"},
      {CastExpr{box(col("x")), DataType::int32(), false}, "CAST(x AS Int32)"},
      {CastExpr{box(col("x")), DataType::int32(), true}, "TRY_CAST(x AS Int32)"},
      {InListExpr{box(col("x")), {i64(1), i64(2)}, true}, "x NOT IN ([Int64(1), Int64(2)])"},
      {CaseExpr{std::nullopt, {col("a")}, {i64(1)}, box(i64(2))},
       "CASE WHEN a THEN Int64(1) ELSE Int64(2) END"},
      {AliasExpr{box(col("a")), "b"}, "a AS b"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expr.to_string(), c.text);
}

// The debug form names every node and field; sort keys display and plan.
TEST(LogicalExpr, DebugFormsAndSortKeys) {
  // Escaping differs by field: the quote inside the Utf8 literal prints as it is, while the
  // backslash in the alias name is doubled. A cast with `try_cast` set changes its node name to
  // TryCast instead of printing the flag.
  struct Case {
    LogicalExpr expr;
    std::string debug;
  } cases[] = {
      {binary(col("a"), Operator::Gt, i64(1)),
       "BinaryExpr(BinaryExpr { left: Column(Column { name: \"a\" }), op: Gt, right: "
       "Literal(Int64(1)) })"},
      {lit(ScalarValue::utf8("q\"")), "Literal(Utf8(\"q\"\"))"},
      {LikeExpr{true, box(col("p")), box(lit(ScalarValue::utf8("a%"))), '\\', true},
       "Like(Like { negated: true, expr: Column(Column { name: \"p\" }), pattern: "
       "Literal(Utf8(\"a%\")), escape_char: Some('\\'), case_insensitive: true })"},
      {NotExpr{box(IsExpr{IsExpr::Kind::NotNull, box(col("a"))})},
       "Not(IsNotNull(Column(Column { name: \"a\" })))"},
      {NegativeExpr{box(col("a"))}, "Negative(Column(Column { name: \"a\" }))"},
      {BetweenExpr{box(col("x")), true, box(i64(1)), box(i64(2))},
       "Between(Between { expr: Column(Column { name: \"x\" }), negated: true, low: "
       "Literal(Int64(1)), high: Literal(Int64(2)) })"},
      {CastExpr{box(col("x")), DataType::int32(), true},
       "TryCast(TryCast { expr: Column(Column { name: \"x\" }), data_type: Int32 })"},
      {InListExpr{box(col("x")), {i64(1), lit(ScalarValue())}, false},
       "InList(InList { expr: Column(Column { name: \"x\" }), list: [Literal(Int64(1)), "
       "Literal(NULL)], negated: false })"},
      {CaseExpr{std::nullopt, {col("a")}, {i64(1)}, box(i64(2))},
       "Case(Case { expr: None, when_then_expr: [(Column(Column { name: \"a\" }), "
       "Literal(Int64(1)))], else_expr: Some(Literal(Int64(2))) })"},
      {AliasExpr{box(col("a")), "b\\"},
       "Alias(Alias { expr: Column(Column { name: \"a\" }), name: \"b\\\\\" })"},
      {ScalarFunctionExpr{get_field_udf(), {col("s"), lit(ScalarValue::utf8("f"))}},
       "ScalarFunction(ScalarFunction { func: \"get_field\", args: [Column(Column { name: "
       "\"s\" }), Literal(Utf8(\"f\"))] })"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.expr.debug_string(), c.debug) << c.expr.to_string();

  // Both flags differ from the defaults, which the comparison with a plain `SortExpr{col("a")}`
  // below relies on.
  SortExpr key{col("a"), false, false};
  EXPECT_EQ(key.to_string(), "a DESC NULLS LAST");
  EXPECT_EQ(key.debug_string(),
            "Sort { expr: Column(Column { name: \"a\" }), asc: false, nulls_first: false }");
  EXPECT_EQ((SortExpr{col("a")}).to_string(), "a ASC NULLS FIRST");
  EXPECT_NE(key, (SortExpr{col("a")}));
  // Column a stands second, so the planned key must print "a@1"; an index left at 0 would point at
  // z.
  columnar::Schema schema({columnar::Field::make("z", DataType::int32()),
                           columnar::Field::make("a", DataType::int64())});
  auto physical = create_physical_sort_expr(key, schema);
  ASSERT_TRUE(physical);
  EXPECT_EQ(physical->to_string(), "a@1 DESC NULLS LAST");
  EXPECT_EQ(create_physical_sort_expr(SortExpr{col("nope")}, schema).error().kind(),
            ErrorKind::Schema);
}

TEST(LogicalExpr, EqualityAndHash) {
  LogicalExpr a = binary(col("x"), Operator::Eq, i64(1));
  LogicalExpr same = binary(col("x"), Operator::Eq, i64(1));
  // Same number as in `a` but Int32, so it must compare unequal.
  LogicalExpr other_type = binary(col("x"), Operator::Eq, lit(ScalarValue::int32(1)));
  EXPECT_EQ(a, same);
  EXPECT_NE(a, other_type);
  EXPECT_NE(col("A"), col("a"));
  // Four insertions, of which `a` and `same` are equal, leave three entries. Were the hash to
  // differ for equal trees, `same` could land as a fourth.
  std::unordered_set<LogicalExpr, LogicalExprHash> set{a, same, other_type, col("x")};
  EXPECT_EQ(set.size(), 3u);
  LogicalExpr copy = a;
  EXPECT_EQ(copy, a);
}

TEST(LogicalExpr, PreOrderVisitAndSkip) {
  // (a + b) BETWEEN c AND CASE d WHEN e THEN f END
  LogicalExpr e = BetweenExpr{box(binary(col("a"), Operator::Plus, col("b"))), false, box(col("c")),
                              box(CaseExpr{box(col("d")), {col("e")}, {col("f")}, std::nullopt})};
  // Collects only column names, so the string shows the child order: a and b from the sum, c as
  // the low bound, then the CASE operand d, WHEN e and THEN f.
  std::string order;
  visit_pre_order(e, [&](const LogicalExpr& n) {
    if (const auto* c = n.as<Column>()) order += c->name;
    return true;
  });
  EXPECT_EQ(order, "abcdef");

  std::string skipped;
  visit_pre_order(e, [&](const LogicalExpr& n) {
    if (const auto* c = n.as<Column>()) skipped += c->name;
    // Returning false at a + b drops a and b only; the walk goes on with the node's siblings,
    // giving "cdef".
    return !n.is<BinaryExpr>();
  });
  EXPECT_EQ(skipped, "cdef");
}

TEST(LogicalExpr, RewriteBottomUp) {
  LogicalExpr e = binary(col("a"), Operator::And, NotExpr{box(col("b"))});
  // The callback owns the node it gets and may edit it in place before returning it.
  // `transform_up` takes its tree by value, so `e` keeps its old names for the second rewrite.
  auto renamed = transform_up(e, [](LogicalExpr n) -> Result<LogicalExpr> {
    if (auto* c = n.as<Column>()) c->name = "t_" + c->name;
    return n;
  });
  ASSERT_TRUE(renamed);
  EXPECT_EQ(renamed->to_string(), "t_a AND NOT t_b");

  int calls = 0;
  // Children come first and left before right, so the first call is for column a; its error means
  // b, NOT and AND are never passed in.
  auto failed = transform_up(e, [&](LogicalExpr n) -> Result<LogicalExpr> {
    ++calls;
    if (n.is<Column>()) return std::unexpected(QueryError::plan("no columns here"));
    return n;
  });
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().to_string(), "Error during planning: no columns here");
  EXPECT_EQ(calls, 1);  // the first column's error stops the walk
}

// Trees built by code rather than by the parser: every planning entry point refuses one
// deeper than the limit with the parser's error instead of running out of stack, and
// takes an operator chain of thousands of terms.
TEST(LogicalExpr, DeepTreesAreRefusedNotACrash) {
  auto schema = *PlanSchema::from_columnar(columnar::Schema::make(
      {columnar::Field::make("a", DataType::int64()), columnar::Field::make("s", DataType::utf8()),
       columnar::Field::make("b", DataType::boolean())}));
  // Hides the file-level `box`; the wrappers below that capture by reference use this one.
  auto box = [](LogicalExpr e) { return Box<LogicalExpr>(std::move(e)); };
  const int n = 6000;  // past the limit; the parser tests take 100,000 levels of text
  using Wrap = std::function<LogicalExpr(LogicalExpr)>;
  // Each form pairs a leaf with a step that adds one level. The leaf's type suits the step, as
  // boolean b under NOT or string s under `lower_udf`, so that the depth, not a type mismatch, is
  // the cause of a refusal.
  std::vector<std::pair<std::string, std::pair<LogicalExpr, Wrap>>> forms = {
      {"NOT", {col("b"), [&](LogicalExpr e) { return LogicalExpr(NotExpr{box(std::move(e))}); }}},
      {"negation",
       {col("a"), [&](LogicalExpr e) { return LogicalExpr(NegativeExpr{box(std::move(e))}); }}},
      {"OR chain",
       {col("b"), [](LogicalExpr e) { return binary(std::move(e), Operator::Or, col("b")); }}},
      {"cast",
       {col("a"),
        [&](LogicalExpr e) {
          return LogicalExpr(CastExpr{box(std::move(e)), DataType::int64(), false});
        }}},
      {"CASE",
       {col("a"),
        [&](LogicalExpr e) {
          CaseExpr c{std::nullopt, {}, {}, std::nullopt};
          c.when.push_back(col("b"));
          c.then.push_back(std::move(e));  // moved, not copied from an initializer list
          return LogicalExpr(std::move(c));
        }}},
      {"function",
       {col("s"),
        [](LogicalExpr e) {
          std::vector<LogicalExpr> args;
          // Moved in for the same reason as the THEN branch above: an initializer list would copy
          // the whole subtree at each level.
          args.push_back(std::move(e));
          return call(lower_udf(), std::move(args));
        }}},
      {"IS NULL",
       {col("a"),
        [&](LogicalExpr e) {
          return LogicalExpr(IsExpr{IsExpr::Kind::Null, box(std::move(e))});
        }}},
  };
  auto guarantee = Guarantee::not_null(col("a"), ScalarValue::int64(0), ScalarValue::int64(1));
  for (auto& [name, form] : forms) {
    LogicalExpr deep = form.first;
    // Moving the tree in and out keeps the build linear in `n`; a deep copy per step would touch
    // about 18 million levels for 6000 wraps.
    for (int i = 0; i < n; ++i) deep = form.second(std::move(deep));
    const std::string limit = "SQL error: sql parser error: recursion limit exceeded";
    EXPECT_EQ(check_depth(deep).error().to_string(), limit) << name;
    EXPECT_EQ(ExprSimplifier(schema).simplify(deep).error().to_string(), limit) << name;
    EXPECT_EQ(coerce_types(deep, schema).error().to_string(), limit) << name;
    EXPECT_EQ(create_physical_expr(deep, *schema.columnar_schema()).error().to_string(), limit)
        << name;
    // The calls from here on are not checked for an error text: constant evaluation yields an
    // empty result, and both guarantee functions give back a tree equal to their input.
    EXPECT_FALSE(evaluate_constant(deep)) << name;
    EXPECT_TRUE(apply_guarantees(deep, {guarantee}) == deep) << name;
    EXPECT_TRUE(apply_filter_guarantees(deep, {guarantee}) == deep) << name;
  }
  // Builds a = 0 OR a = 1 OR ... OR a = 999, nested to the left about a thousand levels deep.
  // Simplifying and planning must accept it, so the limit has to lie above this depth and below
  // the 6000 used above.
  LogicalExpr chain = binary(col("a"), Operator::Eq, lit(ScalarValue::int64(0)));
  for (int i = 1; i < 1000; ++i)
    chain = binary(std::move(chain), Operator::Or,
                   binary(col("a"), Operator::Eq, lit(ScalarValue::int64(i))));
  EXPECT_TRUE(ExprSimplifier(schema).simplify(chain));
  EXPECT_TRUE(create_physical_expr(chain, *schema.columnar_schema()));
}

}  // namespace
}  // namespace query
