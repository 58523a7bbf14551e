/*
 * Plans logical expressions against the schema of a small batch, evaluates the resulting physical
 * expressions and compares the outcome with what SQL should answer. A logical tree goes through
 * create_physical_expr, which settles column positions and casts and may refuse it. The plan is
 * then evaluated on the batch, and its cells are compared as text, a null being "NULL". Several
 * tests also pin the display text, the planned type or the error kind. The LIKE tests and the last
 * test have no fixed answers: they plan one question in two ways and require equal results. Tests
 * share no mutable state, since each builds its own input.
 */
#include "platform/query/physical_expr.h"

#include <gtest/gtest.h>

#include "platform/query/exec_test_util.h"
#include "platform/query/function_registry.h"
#include "platform/query/simplifier.h"

namespace query {
namespace {
using namespace query::testing;

// The one-letter builders keep the tables below short. Operands are taken by value and moved on,
// so a named expression can be passed to several cases and is copied each time.
LogicalExpr b(LogicalExpr l, Operator op, LogicalExpr r) {
  return binary(std::move(l), op, std::move(r));
}
LogicalExpr i(int64_t v) {
  return lit(ScalarValue::int64(v));
}
LogicalExpr s(std::string_view v) {
  return lit(ScalarValue::utf8(v));
}
// Expression nodes hold their children through Box, so an operand written inside a node such as
// LikeExpr or CastExpr has to be wrapped first.
Box<LogicalExpr> bx(LogicalExpr e) {
  return Box<LogicalExpr>(std::move(e));
}

// Row 2 is null in a, s and p but not in f, while row 3 is null in f alone. An operation on a and
// f therefore meets a null on its left side in one row and on its right side in another. Changing
// a value here changes the wanted cells of every test that reads this batch.
RecordBatchRef sample() {
  return batch(
      {"a", "f", "s", "p"},
      {i64({1, 2, std::nullopt, 4}), f64({0.5, 2.0, 3.0, std::nullopt}),
       str({"apple", "Banana", std::nullopt, "a_b%"}), bools({true, false, std::nullopt, true})});
}

// Plans against the schema of the same batch it evaluates, because the plan refers to columns by
// position. The result has one string per row, in row order.
std::vector<std::string> eval(const LogicalExpr& e) {
  auto batch = sample();
  auto p = must(create_physical_expr(e, *batch->schema()));
  auto out = must(p->evaluate(*batch));
  std::vector<std::string> cells;
  for (int64_t r = 0; r < out->length(); ++r) cells.push_back(cell(out, r));
  return cells;
}

using V = std::vector<std::string>;

// Wanted lists follow three-valued logic on the null row 2: NULL AND false is false and NULL OR
// true is true, but NULL AND true stays NULL. IS tests turn a null into a plain answer, so p IS
// NOT TRUE is true there. NOT IN over {2, NULL} gives false for 2 and NULL for 1, because 1 might
// equal the null item.
TEST(PhysicalExpr, Evaluates) {
  // The fields are, in order: negated, the text, the pattern, the optional escape character, and
  // whether case is ignored.
  LikeExpr like{false, bx(col("s")), bx(s("a%")), std::nullopt, false};
  // With case ignored, "b%" matches "Banana" and not "apple".
  LikeExpr ilike{false, bx(col("s")), bx(s("b%")), std::nullopt, true};
  // Both wildcards are escaped, so the pattern stands for the literal text a_b% and only row 3
  // equals it.
  LikeExpr esc{false, bx(col("s")), bx(s("a\\_b\\%")), '\\', false};
  // Negated: "_pple" matches "apple", so row 0 is false and the other texts are true. The null
  // text stays NULL, as negation does not turn an unknown into true.
  LikeExpr under{true, bx(col("s")), bx(s("_pple")), std::nullopt, false};
  // No operand, so each WHEN is a condition of its own. For the null in a the condition is NULL,
  // which does not select the branch, and the row falls to ELSE: "small".
  CaseExpr searched{std::nullopt, {b(col("a"), Operator::Gt, i(1))}, {s("big")}, bx(s("small"))};
  // With an operand, a is compared to each WHEN value. There is no ELSE, so the value 2, which
  // matches neither 1 nor 4, gives NULL, as does the null row.
  CaseExpr simple{bx(col("a")), {i(1), i(4)}, {s("one"), s("four")}, std::nullopt};
  struct Case {
    LogicalExpr expr;
    V want;
  } cases[] = {
      {b(col("a"), Operator::Gt, i(1)), {"false", "true", "NULL", "true"}},
      {b(col("a"), Operator::Lt, col("f")), {"false", "false", "NULL", "NULL"}},  // int vs float
      {b(col("a"), Operator::Plus, i(10)), {"11", "12", "NULL", "14"}},
      {b(col("a"), Operator::Multiply, col("f")), {"0.5", "4.0", "NULL", "NULL"}},
      {b(col("p"), Operator::And, lit(ScalarValue::boolean(false))),
       {"false", "false", "false", "false"}},
      {b(col("p"), Operator::Or, lit(ScalarValue::boolean(true))),
       {"true", "true", "true", "true"}},
      {b(col("p"), Operator::And, lit(ScalarValue::boolean(true))),
       {"true", "false", "NULL", "true"}},
      {b(col("s"), Operator::StringConcat, s("!")), {"apple!", "Banana!", "NULL", "a_b%!"}},
      {LogicalExpr(like), {"true", "false", "NULL", "true"}},
      {LogicalExpr(ilike), {"false", "true", "NULL", "false"}},
      {LogicalExpr(esc), {"false", "false", "NULL", "true"}},
      {LogicalExpr(under), {"false", "true", "NULL", "true"}},
      {LogicalExpr(LikeExpr{false, bx(col("s")), bx(lit(ScalarValue())), std::nullopt, false}),
       {"NULL", "NULL", "NULL", "NULL"}},
      {LogicalExpr(NotExpr{bx(col("p"))}), {"false", "true", "NULL", "false"}},
      {LogicalExpr(IsExpr{IsExpr::Kind::Null, bx(col("a"))}), {"false", "false", "true", "false"}},
      {LogicalExpr(IsExpr{IsExpr::Kind::NotTrue, bx(col("p"))}),
       {"false", "true", "true", "false"}},
      {LogicalExpr(IsExpr{IsExpr::Kind::False, bx(col("p"))}), {"false", "true", "false", "false"}},
      {LogicalExpr(NegativeExpr{bx(col("a"))}), {"-1", "-2", "NULL", "-4"}},
      {LogicalExpr(CastExpr{bx(col("a")), columnar::DataType::utf8(), false}),
       {"1", "2", "NULL", "4"}},
      {LogicalExpr(CastExpr{bx(col("s")), columnar::DataType::int32(), true}),
       {"NULL", "NULL", "NULL", "NULL"}},
      {LogicalExpr(InListExpr{bx(col("a")), {i(2), i(4)}, false}),
       {"false", "true", "NULL", "true"}},
      {LogicalExpr(InListExpr{
           bx(col("a")), {i(2), lit(ScalarValue::null(columnar::DataType::int64()))}, true}),
       {"NULL", "false", "NULL", "NULL"}},
      {LogicalExpr(BetweenExpr{bx(col("a")), false, bx(i(2)), bx(i(3))}),
       {"false", "true", "NULL", "false"}},
      {LogicalExpr(searched), {"small", "big", "small", "big"}},
      {LogicalExpr(simple), {"one", "NULL", "NULL", "four"}},
  };
  // The expression's text is printed on a mismatch, since the cases have no names of their own.
  for (const auto& c : cases) EXPECT_EQ(eval(c.expr), c.want) << c.expr.to_string();
}

TEST(PhysicalExpr, TypesNamesAndErrors) {
  auto schema = sample()->schema();
  // An integer and a float meet as Float64. The cast shows up in the plan's text on the integer
  // side only, because f already has that type.
  auto p = must(create_physical_expr(b(col("a"), Operator::Plus, col("f")), *schema));
  EXPECT_EQ(must(p->data_type(*schema)), columnar::DataType::float64());
  // The number after @ is the column's position in the schema the expression was planned against:
  // a is 0 and f is 1.
  EXPECT_EQ(p->to_string(), "CAST(a@0 AS Float64) + f@1");
  EXPECT_TRUE(must(p->nullable(*schema)));

  // An unknown column is refused while planning, before there is any data to look at.
  auto missing = create_physical_expr(col("zz"), *schema);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "Schema error: No field named zz");
  auto bad = create_physical_expr(b(col("s"), Operator::Minus, i(1)), *schema);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().kind(), ErrorKind::Plan);

  // Both are type errors found at planning: a boolean has no common type with an integer here, and
  // LIKE wants a text on its left, so the integer column a is refused rather than turned into
  // text.
  for (const auto& wrong :
       {b(col("p"), Operator::Lt, i(1)),
        LogicalExpr(LikeExpr{false, bx(col("a")), bx(s("1%")), std::nullopt, false})}) {
    auto refused = create_physical_expr(wrong, *schema);
    ASSERT_FALSE(refused) << wrong.to_string();
    EXPECT_EQ(refused.error().kind(), ErrorKind::Plan);
  }

  // CAST fails on a value that does not convert; TRY_CAST would give null.
  auto cast = must(create_physical_expr(
      LogicalExpr(CastExpr{bx(col("s")), columnar::DataType::int32(), false}), *schema));
  // Planning has already succeeded, since a cast from text to integer is legal as a type. The
  // failure comes only from the data, starting with "apple", which is no number.
  EXPECT_FALSE(cast->evaluate(*sample()));
}

// Builds physical expressions directly with column, make_struct and get_field instead of planning
// a logical tree. The struct is computed, added as a column, and one field is read back out of it.
TEST(PhysicalExpr, StructFieldsAndBuilding) {
  auto input = sample();
  const auto& schema = *input->schema();
  auto built = must(
      make_struct({{"x", must(column("a", schema))}, {"y", must(column("s", schema))}}, schema));
  EXPECT_EQ(built->to_string(), "struct(x: a@0, y: s@2)");
  // The new column's type and its values come from the same expression, so field and array agree.
  // It lands after the four columns of the sample, at position 4, which is the 4 in "st@4['y']"
  // below.
  auto with_struct = must(lift(input->add_column(
      columnar::Field::make("st", must(built->data_type(schema))), must(built->evaluate(*input)))));
  // Later expressions need this schema and not the first one, which has no column st.
  const auto& s2 = *with_struct->schema();
  auto y = must(get_field(must(column("st", s2)), "y", s2));
  EXPECT_EQ(y->to_string(), "st@4['y']");
  auto out = must(y->evaluate(*with_struct));
  EXPECT_EQ(cell(out, 1), "Banana");
  // The null text of row 2 is kept inside the struct and comes back as a null of the field.
  EXPECT_EQ(cell(out, 2), "NULL");
  // The two failures differ in kind: a struct without the named field is a Schema error, while
  // taking a field of something that is not a struct is a Plan error.
  EXPECT_EQ(get_field(must(column("st", s2)), "zz", s2).error().kind(), ErrorKind::Schema);
  EXPECT_EQ(get_field(must(column("a", s2)), "x", s2).error().kind(), ErrorKind::Plan);
}

// Registry functions run through the physical plan: a filter over names and a struct tag.
TEST(PhysicalExpr, ScalarFunctionsInAFilter) {
  // The struct's x is null in row 3 and the name is null in row 2, so a filter over both meets its
  // nulls in different rows.
  auto tag_fields = columnar::Fields{columnar::Field::make("x", columnar::DataType::int64()),
                                     columnar::Field::make("label", columnar::DataType::utf8())};
  auto tags = must(lift(columnar::StructArray::make(
      tag_fields, {i64({1, 2, 3, std::nullopt}), str({"a", "b", "c", "d"})})));
  auto input = batch({"name", "tag"}, {str({"Apple pie", "apricot", std::nullopt, "APE"}), tags});
  const auto& schema = *input->schema();
  auto text = [](std::string_view v) { return lit(ScalarValue::utf8(v)); };
  // Lower-casing first makes the prefix test ignore case: "Apple pie" and "APE" both start with
  // "ap" once folded, and the null name stays NULL.
  LogicalExpr prefix = call(starts_with_udf(), {call(lower_udf(), {col("name")}), text("ap")});
  // The match is null when the pattern is not found and also when the name is null, so IS NOT NULL
  // gives false in both cases and the result has no NULL. The pattern is case-sensitive, hence
  // only "apricot" passes.
  LogicalExpr matched = LogicalExpr(
      IsExpr{IsExpr::Kind::NotNull, bx(call(regexp_match_udf(), {col("name"), text("^a(p+)")}))});
  LogicalExpr has_e = call(contains_udf(), {col("name"), text("e")});
  LogicalExpr tag_x = get_field(col("tag"), "x");
  // Row 3 shows how AND treats the null x. In the third case has_e is already false for "APE", so
  // the whole is false. In the fourth the prefix is true and x > 1 is NULL, so the whole is NULL.
  struct Case {
    LogicalExpr expr;
    V want;
  } cases[] = {
      {prefix, {"true", "true", "NULL", "true"}},
      {matched, {"false", "true", "false", "false"}},
      {b(b(prefix, Operator::And, has_e), Operator::And, b(tag_x, Operator::GtEq, i(1))),
       {"true", "false", "NULL", "false"}},  // "APE" has no lower-case e
      {b(prefix, Operator::And, b(tag_x, Operator::Gt, i(1))), {"false", "true", "NULL", "NULL"}},
      // A struct built by named_struct reads back through get_field.
      {get_field(call(named_struct_udf(), {text("k"), col("name")}), "k"),
       {"Apple pie", "apricot", "NULL", "APE"}},
  };
  for (const auto& c : cases) {
    auto p = must(create_physical_expr(c.expr, schema));
    auto out = must(p->evaluate(*input));
    V got;
    for (int64_t r = 0; r < out->length(); ++r) got.push_back(cell(out, r));
    EXPECT_EQ(got, c.want) << c.expr.to_string();
    // The type announced by the plan has to be the type of the array produced, since a caller may
    // lay out its output schema before any row is computed.
    EXPECT_EQ(out->type(), must(p->data_type(schema))) << p->to_string();
  }

  auto x = must(create_physical_expr(tag_x, schema));
  EXPECT_EQ(x->to_string(), "tag@1['x']");
  EXPECT_EQ(must(x->data_type(schema)), columnar::DataType::int64());
  auto pre = must(create_physical_expr(prefix, schema));
  // The literal is shown with its type, and nested calls keep their order, so the text tells both
  // what is computed and on which column.
  EXPECT_EQ(pre->to_string(), "starts_with(lower(name@0), Utf8(\"ap\"))");
  EXPECT_EQ(must(pre->data_type(schema)), columnar::DataType::boolean());
  // A call to named_struct takes names and values in turn and is planned as a struct expression:
  // its text has the same form as that of make_struct above.
  auto built = must(create_physical_expr(
      call(named_struct_udf(), {text("n"), col("name"), text("one"), i(1)}), schema));
  EXPECT_EQ(built->to_string(), "struct(n: name@0, one: Int64(1))");
  // The struct itself is present in every row even where name is null, because the null belongs to
  // the field n and not to the struct.
  EXPECT_FALSE(must(built->nullable(schema)));
  auto st = must(built->evaluate(*input));
  EXPECT_EQ(st->type(), must(built->data_type(schema)));  // the literal's field stays non-null

  // Both are refused by type at planning: a text column has no fields, and lower does not accept a
  // struct.
  EXPECT_EQ(create_physical_expr(get_field(col("name"), "x"), schema).error().kind(),
            ErrorKind::Plan);
  EXPECT_EQ(create_physical_expr(call(lower_udf(), {col("tag")}), schema).error().kind(),
            ErrorKind::Plan);
}

// Mixed numeric comparisons follow the planner's coercion: an exact literal takes the
// column's type (the column is compared as stored), two columns meet in the common type.
TEST(PhysicalExpr, ComparisonsAreCoerced) {
  // The trailing {} is an empty optional, that is, a null. The vector under the span is a
  // temporary and lasts until the end of this statement, which covers the call to from.
  auto ints = columnar::Int32Array::from(
      std::span<const std::optional<int32_t>>(std::vector<std::optional<int32_t>>{1, 5, 7, {}}));
  auto floats = columnar::Float32Array::from(std::span<const std::optional<float>>(
      std::vector<std::optional<float>>{0.5f, 2.0f, 2.5f, {}}));
  auto input = batch({"i", "f", "w"}, {ints, floats, i64({5, 5, 5, 5})});
  const auto& schema = *input->schema();
  // The display text is checked beside the cells because the cells alone cannot show where a cast
  // went. i > 5 would answer the same with the column widened to Int64, but the plan must leave
  // the column bare and hold Int32(5). For f against w neither side is Float64 yet, so both are
  // cast.
  struct Case {
    LogicalExpr expr;
    std::string display;
    V want;
  } cases[] = {
      {b(col("i"), Operator::Gt, i(5)), "i@0 > Int32(5)", {"false", "false", "true", "NULL"}},
      {b(col("f"), Operator::LtEq, i(2)), "f@1 <= Float32(2.0)", {"true", "true", "false", "NULL"}},
      {b(col("i"), Operator::Eq, col("w")),
       "CAST(i@0 AS Int64) = w@2",
       {"false", "true", "false", "NULL"}},
      {b(col("f"), Operator::Lt, col("w")),
       "CAST(f@1 AS Float64) < CAST(w@2 AS Float64)",
       {"true", "true", "true", "NULL"}},
      // 2^40 does not fit Int32: the column widens instead.
      {b(col("i"), Operator::Lt, i(int64_t{1} << 40)),
       "CAST(i@0 AS Int64) < Int64(1099511627776)",
       {"true", "true", "true", "NULL"}},
  };
  for (const auto& c : cases) {
    auto p = must(create_physical_expr(c.expr, schema));
    EXPECT_EQ(p->to_string(), c.display);
    auto out = must(p->evaluate(*input));
    V got;
    for (int64_t r = 0; r < out->length(); ++r) got.push_back(cell(out, r));
    EXPECT_EQ(got, c.want) << c.display;
  }
}

// Each expression of a table as planned, and again after simplification, against what
// standard SQL answers for it over `input`: its cells, or its one error. The planned type
// must be the type computed.
template <class Cases>
void expect_table(const RecordBatchRef& input, const Cases& cases) {
  const auto& schema = *input->schema();
  // The simplifier works on a plan schema, made here from the batch's own so that both runs see
  // the same columns and types.
  const PlanSchema plan_schema = must(PlanSchema::from_columnar(input->schema()));
  // An error, from planning or from evaluation, becomes a list of one text, so a table row can
  // want cells or an error in the same form. A fatal assertion cannot be used in here, because it
  // returns void and the lambda returns a value.
  auto run = [&](const LogicalExpr& e) -> V {
    auto p = create_physical_expr(e, schema);
    if (!p) return {p.error().to_string()};
    auto out = (*p)->evaluate(*input);
    if (!out) return {out.error().to_string()};
    EXPECT_EQ((*out)->type(), must((*p)->data_type(schema))) << e.to_string();
    V got;
    for (int64_t r = 0; r < (*out)->length(); ++r) got.push_back(cell(*out, r));
    return got;
  };
  for (const auto& c : cases) {
    std::string text = c.expr.to_string();
    EXPECT_EQ(run(c.expr), c.want) << text;
    auto simplified = ExprSimplifier(plan_schema).simplify(c.expr);
    // Fatal on purpose: the simplified expression is dereferenced on the next line. It ends this
    // function, so later rows of the table are not run.
    ASSERT_TRUE(simplified) << text;
    // The simplified form must give the same cells or the very same error text, so simplification
    // may neither hide a failure nor introduce one.
    EXPECT_EQ(run(*simplified), c.want) << text << " simplified to " << simplified->to_string();
  }
}

// Decimals meet integers as decimals wide enough for both, floats as doubles; they cast to
// and from numbers. Arithmetic on decimals is exact, at the precision and scale of SQL's
// rules, and a value the result type cannot hold is an error.
TEST(PhysicalExpr, DecimalsMeetIntegersAndFloats) {
  // Ten digits in all, two after the point. The builder takes unscaled integers, so 150 stands for
  // 1.50, -225 for -2.25 and 1000 for 10.00.
  const auto dec_type = columnar::DataType::decimal128(10, 2);
  columnar::Decimal128Builder builder(dec_type, 4);
  for (std::optional<columnar::int128_t> v :
       std::vector<std::optional<columnar::int128_t>>{150, -225, std::nullopt, 1000}) {
    if (v) {
      builder.append(*v);
    } else {
      builder.append_null();
    }
  }
  // The nulls of dec and n lie in different rows, 2 and 3, and f has none, so each wanted NULL can
  // be traced to one operand.
  auto input = batch({"dec", "n", "f"}, {builder.finish(), i64({10, -2, 3, std::nullopt}),
                                         f64({1.5, -2.0, 0.0, 10.25})});
  auto cast = [](LogicalExpr e, columnar::DataType t, bool try_cast = false) {
    return LogicalExpr(CastExpr{bx(std::move(e)), std::move(t), try_cast});
  };
  auto f = [](double v) { return lit(ScalarValue::float64(v)); };
  // Takes the unscaled value: d(300, 3, 2) is 3.00 and d(1, 2, 1) is 0.1.
  auto d = [](columnar::int128_t raw, uint8_t precision, int8_t scale) {
    return lit(ScalarValue(columnar::Scalar::primitive<columnar::Decimal128Type>(
        raw, columnar::DataType::decimal128(precision, scale))));
  };
  // This is 10^37, written as a product because an integer literal of that size does not fit 64
  // bits. Multiplied by the 10 in n it gives 10^38, which has 39 digits. That is below the limit
  // of a signed 128-bit integer, about 1.7 * 10^38, so the overflow wanted below depends on the
  // 38-digit precision and not on the integer wrapping.
  const auto big = columnar::int128_t{1'000'000'000'000'000'000} * 10'000'000'000'000'000'000u;
  // Comparing with a float happens in doubles: 1.50 < 1.505 is true, whereas cutting the literal
  // to two places would make both sides 1.50. Results keep the scale of their type, so 1.50 * 1.50
  // is "2.2500". Division rounds its last place, as 2.00 / 3.00 gives 0.666667, and an integer
  // divisor yields more places than 3.00 does. A cast to an integer drops the fraction, so 1.50
  // becomes 1.
  struct Case {
    LogicalExpr expr;
    V want;
  } cases[] = {
      {b(col("dec"), Operator::Gt, i(1)), {"true", "false", "NULL", "true"}},
      {b(col("dec"), Operator::Eq, i(10)), {"false", "false", "NULL", "true"}},
      {b(col("dec"), Operator::Lt, f(1.6)), {"true", "true", "NULL", "false"}},
      {b(col("dec"), Operator::Lt, f(1.505)), {"true", "true", "NULL", "false"}},
      {b(col("dec"), Operator::Eq, b(col("n"), Operator::Minus, f(0.25))),
       {"false", "true", "NULL", "NULL"}},
      {b(col("dec"), Operator::GtEq, col("n")), {"false", "false", "NULL", "NULL"}},
      {b(col("dec"), Operator::Eq, col("f")), {"true", "false", "NULL", "false"}},
      {b(col("dec"), Operator::Plus, i(1)), {"2.50", "-1.25", "NULL", "11.00"}},
      {b(col("dec"), Operator::Minus, col("n")), {"-8.50", "-0.25", "NULL", "NULL"}},
      {b(col("dec"), Operator::Multiply, col("dec")), {"2.2500", "5.0625", "NULL", "100.0000"}},
      {b(col("dec"), Operator::Divide, d(300, 3, 2)),
       {"0.500000", "-0.750000", "NULL", "3.333333"}},
      {b(col("dec"), Operator::Divide, i(8)),
       {"0.1875000000000000000000", "-0.2812500000000000000000", "NULL",
        "1.2500000000000000000000"}},
      {b(d(200, 3, 2), Operator::Divide, d(300, 3, 2)),
       {"0.666667", "0.666667", "0.666667", "0.666667"}},
      {b(col("dec"), Operator::Modulo, d(100, 3, 2)), {"0.50", "-0.25", "NULL", "0.00"}},
      {NegativeExpr{bx(col("dec"))}, {"-1.50", "2.25", "NULL", "-10.00"}},
      // Exact where doubles are not: 0.1 + 0.2 is 0.3.
      {b(b(d(1, 2, 1), Operator::Plus, d(2, 2, 1)), Operator::Eq, d(3, 2, 1)),
       {"true", "true", "true", "true"}},
      {b(cast(col("n"), columnar::DataType::decimal128(38, 0)), Operator::Multiply, d(big, 38, 0)),
       {"Arrow error: Arithmetic overflow: Overflow happened on: 10 * "
        "10000000000000000000000000000000000000"}},
      {b(col("dec"), Operator::Divide, b(col("n"), Operator::Minus, col("n"))),
       {"Arrow error: Divide by zero error"}},
      {b(col("dec"), Operator::Multiply, f(0.5)), {"0.75", "-1.125", "NULL", "5.0"}},
      {cast(col("dec"), columnar::DataType::float64()), {"1.5", "-2.25", "NULL", "10.0"}},
      {cast(col("dec"), columnar::DataType::int32()), {"1", "-2", "NULL", "10"}},
      {b(cast(col("f"), dec_type), Operator::Eq, col("dec")), {"true", "false", "NULL", "false"}},
      {b(cast(col("n"), columnar::DataType::decimal128(3, 1)), Operator::Gt, col("dec")),
       {"true", "true", "NULL", "NULL"}},
      {cast(b(col("n"), Operator::Multiply, i(100)), columnar::DataType::decimal128(3, 1)),
       {"Arrow error: Cast error: Can't cast value 1000 to type Decimal128(3, 1)"}},
  };
  // An error stands for the whole batch: in the last case only 10 * 100 = 1000 is reported, though
  // Decimal128(3, 1) ends at 99.9 and other rows would not have failed.
  expect_table(input, cases);
}

// Expressions beside what standard SQL answers for them, evaluated as written and after
// simplification: guarded branches never fail on rows their guard excludes, arithmetic
// widens instead of wrapping or narrowing, texts compare with numbers as numbers.
TEST(PhysicalExpr, SqlSemanticsTable) {
  auto input = sql_semantics_batch();
  auto f32 = [](float v) { return lit(ScalarValue::float32(v)); };
  // A null with a type, so that it can stand beside a boolean in AND without further coercion.
  auto null_bool = lit(ScalarValue::null(columnar::DataType::boolean()));
  auto cast = [](LogicalExpr e, columnar::DataType t, bool try_cast = false) {
    return LogicalExpr(CastExpr{bx(std::move(e)), std::move(t), try_cast});
  };
  // Builds a searched CASE with a single branch. Without an ELSE, rows that do not match give
  // NULL.
  auto when = [](LogicalExpr w, LogicalExpr t, std::optional<LogicalExpr> e) {
    CaseExpr c{std::nullopt, {}, {}, std::nullopt};
    c.when.push_back(std::move(w));
    c.then.push_back(std::move(t));
    if (e) c.otherwise = bx(std::move(*e));
    return LogicalExpr(std::move(c));
  };
  auto in = [](LogicalExpr e, std::vector<LogicalExpr> list, bool negated) {
    return LogicalExpr(InListExpr{bx(std::move(e)), std::move(list), negated});
  };
  const auto z = col("z"), n = col("n");
  // The same n / z appears guarded and bare: row 0 has a zero in z, so the bare division fails the
  // batch while CASE, AND and OR must keep that row away from it. Widening shows in the numbers:
  // 100 + 100 is 200, beyond the 127 of an 8-bit integer, and 255 + 1 is 256. Two 8-bit columns
  // have no literal to widen them, so 100 * 100 overflows. The date cell 19753 counts days from
  // the Unix epoch.
  struct Case {
    LogicalExpr expr;
    V want;  // or one error text
  } cases[] = {
      // Branches and short circuits only see the rows that reach them.
      {when(b(z, Operator::Eq, i(0)), i(0), b(n, Operator::Divide, z)), {"0", "3", "NULL", "NULL"}},
      {when(b(col("s"), Operator::Eq, s("10")), cast(col("s"), columnar::DataType::int64()),
            std::nullopt),
       {"10", "NULL", "NULL", "NULL"}},
      {b(b(z, Operator::NotEq, i(0)), Operator::And,
         b(b(n, Operator::Divide, z), Operator::Gt, i(1))),
       {"false", "true", "NULL", "NULL"}},
      {b(b(z, Operator::Eq, i(0)), Operator::Or, b(b(n, Operator::Divide, z), Operator::Gt, i(1))),
       {"true", "true", "NULL", "NULL"}},
      {b(n, Operator::Divide, z), {"Arrow error: Divide by zero error"}},
      // Three-valued logic.
      {b(col("p"), Operator::And, col("q")), {"NULL", "false", "false", "NULL"}},
      {b(col("p"), Operator::Or, col("q")), {"true", "NULL", "NULL", "true"}},
      {b(null_bool, Operator::And, b(z, Operator::Gt, i(100))),
       {"false", "false", "NULL", "false"}},
      {in(n, {i(10), lit(ScalarValue::null(columnar::DataType::int64()))}, false),
       {"true", "NULL", "NULL", "NULL"}},
      {in(n, {i(10), lit(ScalarValue::null(columnar::DataType::int64()))}, true),
       {"false", "NULL", "NULL", "NULL"}},
      // Arithmetic with a literal widens; overflow is an error.
      {b(col("i8"), Operator::Plus, i(100)), {"200", "99", "NULL", "100"}},
      {b(col("u8"), Operator::Plus, i(1)), {"256", "1", "2", "NULL"}},
      {b(n, Operator::Divide, f32(4.0f)), {"2.5", "1.75", "0.75", "NULL"}},
      {b(n, Operator::Divide, i(4)), {"2", "1", "0", "NULL"}},
      {b(col("i8"), Operator::Multiply, col("i8")),
       {"Arrow error: Arithmetic overflow: Overflow happened on: 100 * 100"}},
      // ILIKE folds Unicode case.
      {LikeExpr{false, bx(col("u")), bx(s("é%")), std::nullopt, true},
       {"true", "false", "NULL", "true"}},
      // Texts meet numbers and dates as numbers and dates.
      {b(col("digits"), Operator::Gt, i(9)), {"true", "false", "NULL", "false"}},
      {b(col("t"), Operator::Eq, col("d")), {"true", "true", "NULL", "false"}},
      {cast(col("s"), columnar::DataType::date32(), true), {"NULL", "NULL", "NULL", "19753"}},
      {cast(col("s"), columnar::DataType::date32()),
       {"Arrow error: Cast error: Cannot cast string '10' to value of Date32 type"}},
  };
  expect_table(input, cases);
}

// On the column `values`, LIKE `pattern` as a constant (the shortcut of plain shapes) and
// as a column (the general matcher) give the same answer on every row, negated or not.
void expect_shortcut_agrees(const columnar::ArrayRef& values, std::string_view pattern,
                            std::optional<char> escape) {
  // One copy of the pattern per row, sized by the array's own length so that a sliced array still
  // gets a column of equal length.
  std::vector<std::optional<std::string_view>> pats(static_cast<size_t>(values->length()), pattern);
  auto input = batch({"s", "p"}, {values, str(pats)});
  for (bool negated : {false, true}) {
    // The two plans differ only in where the pattern comes from: a literal here, column p below.
    // Keep the other fields equal, or the comparison says nothing.
    auto fast = must(create_physical_expr(
        LikeExpr{negated, bx(col("s")), bx(s(pattern)), escape, false}, *input->schema()));
    auto general = must(create_physical_expr(
        LikeExpr{negated, bx(col("s")), bx(col("p")), escape, false}, *input->schema()));
    auto a = must(fast->evaluate(*input)), g = must(general->evaluate(*input));
    for (int64_t r = 0; r < input->num_rows(); ++r) {
      // Comparing the rendered cells also requires that a null on one side is a null on the other.
      if (cell(a, r) == cell(g, r)) continue;
      ADD_FAILURE() << values->type().to_string() << " LIKE " << pattern << " on row " << r
                    << (negated ? " negated" : "") << ": " << cell(a, r) << " against "
                    << cell(g, r);
      // Stops at the first differing row, and skips the negated pass if it has not run yet, so one
      // bad pattern gives one message. The failure is not fatal, so the caller goes on with its
      // next pattern.
      return;
    }
  }
}

// Constant patterns of plain shapes take a shortcut; a pattern in a column goes through
// the general matcher. Both must agree on every value.
TEST(PhysicalExpr, LikeShapesAgreeWithTheGeneralMatcher) {
  // Near misses for the patterns below. Escaped, "photos/2024\_%" takes "photos/2024_a.jpg" but
  // not "photos/2024xa.jpg"; unescaped, "_" stands for one character and takes both, yet not
  // "photos/2024", which has nothing left for it.
  std::vector<std::optional<std::string_view>> values = {"photos/2024_a.jpg",
                                                         "photos/2024xa.jpg",
                                                         "photos/2024_",
                                                         "photos/2024",
                                                         "",
                                                         "%",
                                                         "_",
                                                         "a%b",
                                                         "ab",
                                                         "xab",
                                                         "abx",
                                                         "a\\b",
                                                         std::nullopt,
                                                         "\\",
                                                         "école",
                                                         "é"};
  // Each pattern comes with its escape character. Edge shapes are included on purpose: "%!%%" with
  // '!' asks for a literal percent sign anywhere, "a\" ends in a lone escape, and "\\%" is a
  // prefix of one backslash.
  const std::vector<std::pair<std::string_view, std::optional<char>>> patterns = {
      {"photos/2024\\_%", '\\'},
      {"photos/2024_%", std::nullopt},
      {"%ab", std::nullopt},
      {"ab%", std::nullopt},
      {"%ab%", std::nullopt},
      {"ab", std::nullopt},
      {"", std::nullopt},
      {"%", std::nullopt},
      {"%%", std::nullopt},
      {"a!%b", '!'},
      {"%!%%", '!'},
      {"a\\", '\\'},
      {"\\\\%", '\\'},
      {"a%b", std::nullopt},
      {"é%", std::nullopt},
      {"%_", std::nullopt}};
  for (const auto& [pattern, escape] : patterns)
    expect_shortcut_agrees(str(values), pattern, escape);
}

// The shortcut reads texts of up to 16 bytes as words: over many words of rows, with texts
// of every length around that bound and values near both ends of the byte buffer, it
// still agrees with the general matcher.
TEST(PhysicalExpr, LikeShapesAgreeOverTextsOfEveryLength) {
  // Twenty letters repeating every three, so a value that starts one or two letters later shares
  // long runs with a pattern without having it at the same place.
  const std::string base = "abcabcabcabcabcabcab";
  std::vector<std::string> owned;
  // Because 7 and 20 have no common factor, i * 7 % 20 runs through all twenty lengths in any
  // twenty rows, and together with i % 3 every pairing of start and length comes up within sixty.
  // Near the end of the text substr returns what is left, so start 2 with length 19 gives 18
  // letters.
  for (int i = 0; i < 300; ++i) {
    // Lengths 0 to 19, prefixes and suffixes of one text, with a byte changed now and then.
    std::string v = base.substr(static_cast<size_t>(i % 3), static_cast<size_t>(i * 7 % 20));
    // The changed byte sits in the middle, where both ends of the value still match. For multiples
    // of five the lengths are 0, 5, 10 and 15, and the empty one must be skipped because it has no
    // byte to change.
    if (i % 5 == 0 && !v.empty()) v[v.size() / 2] = 'x';
    owned.push_back(v);
  }
  // The views point into owned, so they are taken only after it has stopped growing: a
  // reallocation would move the strings and leave the views dangling.
  std::vector<std::optional<std::string_view>> values(owned.begin(), owned.end());
  values[7] = std::nullopt;
  // Goes past 16 to cover both sides of the bound, and starts at 0, where the four shapes shrink
  // to "%", "%", "" and "%%".
  for (size_t len = 0; len <= 18; ++len) {
    const std::string text = base.substr(0, len), tail = base.substr(base.size() - len);
    // Prefix, suffix, equality and containment. The text holds no wildcard, so the added percent
    // signs are the only ones.
    for (const std::string& pattern : {text + "%", "%" + tail, text, "%" + text + "%"})
      expect_shortcut_agrees(str(values), pattern, std::nullopt);
  }
}

// Whole words of 64 rows take a loop of their own, which checks the texts' bytes and the
// values' lengths apart. Over several words, sliced and of both offset widths, with
// escapes, '%' and '_' in values and patterns, nulls, empty and multibyte texts, it agrees
// with the general matcher.
TEST(PhysicalExpr, LikeShapesAgreeOverWholeWordsOfRows) {
  // Besides the near misses there are texts whose characters take two or three bytes in UTF-8, so
  // byte length and character count differ, and values that contain the wildcard and escape
  // characters themselves.
  const std::vector<std::optional<std::string_view>> cases = {"photos/2024_a.jpg",
                                                              "photos/2024xa.jpg",
                                                              "photos/2024_",
                                                              "photos/2024",
                                                              "photos/2024_été.jpg",
                                                              "",
                                                              "%",
                                                              "_",
                                                              "\\",
                                                              "a\\_b",
                                                              "a_b",
                                                              "a%b",
                                                              "ab",
                                                              "xab",
                                                              std::nullopt,
                                                              "école",
                                                              "é",
                                                              "naïve café",
                                                              "日本語テキスト",
                                                              "ab%",
                                                              "x.jpg"};
  const std::vector<std::pair<std::string_view, std::optional<char>>> patterns = {
      {"photos/2024\\_%", '\\'},
      {"photos/2024_%", std::nullopt},
      {"photos/%", std::nullopt},
      {"%.jpg", std::nullopt},
      {"a\\_b", '\\'},
      {"a\\_b%", '\\'},
      {"%\\%", '\\'},
      {"\\%%", '\\'},
      {"\\\\%", '\\'},
      {"a!%b", '!'},
      {"é%", std::nullopt},
      {"%é", std::nullopt},
      {"école", std::nullopt},
      {"naïve%", std::nullopt},
      {"日本%", std::nullopt},
      {"%テキスト", std::nullopt},
      {"photos/2024_a.jpg%", std::nullopt},
      {"", std::nullopt},
      {"%", std::nullopt},
      {"_%", std::nullopt}};
  std::vector<std::optional<std::string_view>> rows;
  // 213 rows: three words of 64 and 21 more. The step of 5 shares no factor with the 21 values, so
  // any 21 rows within one word hold each value once, and r / 64 shifts the sequence by one more
  // place at each word.
  for (size_t r = 0; r < 3 * 64 + 21; ++r) rows.push_back(cases[(r * 5 + r / 64) % cases.size()]);
  // The slice covers rows 3 to 208, 206 in all: three whole words and 14 rows left over. Starting
  // at 3 keeps the first row off a word boundary and off the start of the buffers.
  const int64_t from = 3, n = static_cast<int64_t>(rows.size()) - 7;
  // The same rows twice, the second time with 64-bit offsets, so both columns must answer alike
  // for every pattern.
  const std::vector<columnar::ArrayRef> columns = {
      str(rows)->slice(from, n),
      columnar::LargeStringArray::from(std::span<const std::optional<std::string_view>>(rows))
          ->slice(from, n)};
  for (const columnar::ArrayRef& column : columns)
    for (const auto& [pattern, escape] : patterns) expect_shortcut_agrees(column, pattern, escape);
}

// Long lists of constants are looked up in a set; the answer is that of the comparisons.
TEST(PhysicalExpr, LongInListsAnswerAsTheComparisonsDo) {
  auto input =
      batch({"n", "t"}, {i64({3, 40, std::nullopt, -7}), str({"c", "zz", std::nullopt, ""})});
  std::vector<LogicalExpr> nums, texts, mixed;
  // Fills the numbers 0 to 11 and the letters "a" to "l", so 3 and "c" are found while 40, -7 and
  // "zz" are not.
  for (int k = 0; k < 12; ++k) {
    nums.push_back(i(k));
    texts.push_back(s(std::string(1, static_cast<char>('a' + k))));
  }
  // The empty text is an item like the others: it makes the last row of t a match, and it must not
  // be taken for a null.
  texts.push_back(s(""));
  // Copied before the null is added, so nums stays free of nulls and its misses are a plain false.
  mixed = nums;
  mixed.push_back(lit(ScalarValue::null(columnar::DataType::int64())));
  struct Case {
    LogicalExpr e;
    V want;
  } cases[] = {
      {LogicalExpr(InListExpr{bx(col("n")), nums, false}), {"true", "false", "NULL", "false"}},
      {LogicalExpr(InListExpr{bx(col("n")), nums, true}), {"false", "true", "NULL", "true"}},
      {LogicalExpr(InListExpr{bx(col("t")), texts, false}), {"true", "false", "NULL", "true"}},
      {LogicalExpr(InListExpr{bx(col("t")), texts, true}), {"false", "true", "NULL", "false"}},
      // A null item leaves rows not found unknown.
      {LogicalExpr(InListExpr{bx(col("n")), mixed, false}), {"true", "NULL", "NULL", "NULL"}},
  };
  for (const auto& c : cases) {
    auto p = must(create_physical_expr(c.e, *input->schema()));
    auto out = must(p->evaluate(*input));
    V got;
    for (int64_t r = 0; r < out->length(); ++r) got.push_back(cell(out, r));
    EXPECT_EQ(got, c.want) << c.e.to_string();
  }
}

}  // namespace
}  // namespace query

namespace query {
namespace {

// A literal beside a column runs the kernels' array-scalar forms; the answers (and the
// errors) are those of the same operation over a column holding the literal's value.
TEST(PhysicalExpr, ScalarOperandsAnswerAsColumnsDo) {
  // Holds a zero and a null, so with the literal on the left, division meets a zero divisor inside
  // the column as well.
  auto a = i64({5, -3, std::nullopt, 0, 12});
  // A plain value, a zero that makes dividing by it fail, and a null.
  const std::optional<int64_t> values[] = {3, 0, std::nullopt};
  const Operator ops[] = {Operator::Eq,       Operator::NotEq,  Operator::Lt,    Operator::LtEq,
                          Operator::Gt,       Operator::GtEq,   Operator::Plus,  Operator::Minus,
                          Operator::Multiply, Operator::Divide, Operator::Modulo};
  // Folds cells or error into one string. The "error: " prefix keeps a failure from equalling a
  // list of cells, so both forms must fail, and with the same message, or both succeed. Planning
  // itself is required to succeed.
  auto outcome = [](const LogicalExpr& e, const RecordBatchRef& b) -> std::string {
    auto p = must(create_physical_expr(e, *b->schema()));
    auto out = p->evaluate(*b);
    if (!out) return "error: " + out.error().to_string();
    std::string cells;
    for (int64_t r = 0; r < (*out)->length(); ++r) cells += cell(*out, r) + " ";
    return cells;
  };
  for (auto v : values) {
    // The null carries the type Int64, so the literal and the column c are coerced in the same
    // way.
    auto value = v ? ScalarValue::int64(*v) : ScalarValue::null(columnar::DataType::int64());
    // Column c repeats the value once for each of the five rows of a, so the 5 has to follow the
    // length of a. The local b hides the builder of that name, which is why binary is called
    // directly below.
    auto b = batch({"a", "c"}, {a, i64(std::vector<std::optional<int64_t>>(5, v))});
    for (Operator op : ops) {
      // Both orders are tried because most of the operators depend on it: for the first row, a - 3
      // is 2 and 3 - a is -2. Each order needs its own column form to be compared with.
      for (bool literal_left : {false, true}) {
        LogicalExpr with_lit =
            literal_left ? binary(lit(value), op, col("a")) : binary(col("a"), op, lit(value));
        LogicalExpr with_col =
            literal_left ? binary(col("c"), op, col("a")) : binary(col("a"), op, col("c"));
        EXPECT_EQ(outcome(with_lit, b), outcome(with_col, b))
            << with_lit.to_string() << " with " << (v ? std::to_string(*v) : "NULL");
      }
    }
  }
}

}  // namespace
}  // namespace query
