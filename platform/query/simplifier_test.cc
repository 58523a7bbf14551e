/*
 * Tests the simplifier in two ways: tables that compare the printed form of a result with an exact
 * string, and random expressions whose values are compared before and after simplification. The
 * tables cover plain rewriting, guarantees, and filter mode, where null counts as false. The
 * random part evaluates both forms on the same generated batch, so it catches changes of value or
 * type that a printed form would not reveal as wrong. One further test chains simplification with
 * type coercion.
 */
#include "platform/query/simplifier.h"

#include <gtest/gtest.h>

#include <random>

#include "platform/query/exec_test_util.h"
#include "platform/query/function_registry.h"
#include "platform/query/physical_expr.h"
#include "platform/query/type_coercion.h"

namespace query {
namespace {

using columnar::DataType;
using columnar::Field;

LogicalExpr i64(int64_t v) {
  return lit(ScalarValue::int64(v));
}
LogicalExpr boolean(bool v) {
  return lit(ScalarValue::boolean(v));
}
Box<LogicalExpr> box(LogicalExpr e) {
  return Box<LogicalExpr>(std::move(e));
}
LogicalExpr is(IsExpr::Kind k, LogicalExpr e) {
  return IsExpr{k, box(std::move(e))};
}
// Takes any binary operator, not just comparisons; the tables also build Plus, And and Or nodes
// with it.
LogicalExpr cmp(LogicalExpr l, Operator op, LogicalExpr r) {
  return binary(std::move(l), op, std::move(r));
}

// Only n is declared non-null, which the IS NULL cases depend on. The struct p has a field named x
// like the top-level column, so a guarantee on one can be checked not to reach the other.
PlanSchema test_schema() {
  DataType point = DataType::struct_({Field::make("x", DataType::int64())});
  return *PlanSchema::from_columnar(columnar::Schema::make({
      Field::make("x", DataType::int64()),
      Field::make("y", DataType::int64()),
      Field::make("n", DataType::int64(), false),
      Field::make("b", DataType::boolean()),
      Field::make("p", point),
  }));
}

// The first case takes two rewrites: 1 + 2 folds to 3, then 3 < x is mirrored to x > 3. A null
// literal folds a comparison only against another literal, so x = NULL stays while NULL < 1
// becomes a Boolean null. Steps that would fail stay as written, as with INT64_MAX + 1 and the
// plain cast of "zz", while the same cast with try_cast becomes a typed null.
TEST(Simplifier, FoldsAndRewrites) {
  LogicalExpr x = col("x");
  LogicalExpr b = col("b");
  struct Case {
    LogicalExpr in;
    std::string out;
  } cases[] = {
      {cmp(cmp(i64(1), Operator::Plus, i64(2)), Operator::Lt, x), "x > Int64(3)"},
      {cmp(i64(1), Operator::Eq, i64(1)), "Boolean(true)"},
      {cmp(x, Operator::Eq, lit(ScalarValue::null(DataType::int64()))), "x = Int64(NULL)"},
      {cmp(lit(ScalarValue::null(DataType::int64())), Operator::Lt, i64(1)), "Boolean(NULL)"},
      {cmp(b, Operator::And, boolean(true)), "b"},
      {cmp(b, Operator::And, boolean(false)), "Boolean(false)"},
      {cmp(lit(ScalarValue::null(DataType::boolean())), Operator::And, boolean(false)),
       "Boolean(false)"},
      {cmp(boolean(false), Operator::Or, b), "b"},
      {cmp(b, Operator::Or, cmp(i64(2), Operator::Gt, i64(1))), "Boolean(true)"},
      {cmp(b, Operator::Or, b), "b"},
      {NotExpr{box(NotExpr{box(b)})}, "b"},
      {NotExpr{box(cmp(x, Operator::Lt, i64(5)))}, "x >= Int64(5)"},
      {is(IsExpr::Kind::Null, col("n")), "Boolean(false)"},
      {is(IsExpr::Kind::NotNull, col("n")), "Boolean(true)"},
      {is(IsExpr::Kind::Null, x), "x IS NULL"},
      {is(IsExpr::Kind::NotTrue, lit(ScalarValue::null(DataType::boolean()))), "Boolean(true)"},
      {BetweenExpr{box(x), false, box(i64(1)), box(i64(5))}, "x >= Int64(1) AND x <= Int64(5)"},
      {BetweenExpr{box(x), true, box(i64(1)), box(i64(5))}, "x < Int64(1) OR x > Int64(5)"},
      {InListExpr{box(x), {i64(4)}, true}, "x != Int64(4)"},
      {CastExpr{box(lit(ScalarValue::utf8("12"))), DataType::int32(), false}, "Int32(12)"},
      {CastExpr{box(lit(ScalarValue::utf8("zz"))), DataType::int32(), false},
       "CAST(Utf8(\"zz\") AS Int32)"},
      {CastExpr{box(lit(ScalarValue::utf8("zz"))), DataType::int32(), true}, "Int32(NULL)"},
      {CastExpr{box(lit(ScalarValue::utf8("1970-01-03"))), DataType::date32(), false}, "Date32(2)"},
      {CastExpr{box(lit(ScalarValue::utf8("1970-13-03"))), DataType::date32(), true},
       "Date32(NULL)"},
      {cmp(lit(ScalarValue::int64(INT64_MAX)), Operator::Plus, i64(1)),
       "Int64(9223372036854775807) + Int64(1)"},
      {call(upper_udf(), {lit(ScalarValue::utf8("ab"))}), "Utf8(\"AB\")"},
      {call(starts_with_udf(), {col("s"), lit(ScalarValue::utf8("a"))}),
       "starts_with(s, Utf8(\"a\"))"},
  };
  ExprSimplifier simplifier(test_schema());
  for (auto& c : cases) {
    // Rendered before c.in is moved away, so a failure message can still show the input.
    std::string in = c.in.to_string();
    auto out = simplifier.simplify(std::move(c.in));
    // An error is compared as text too, so a failed simplification shows up as a mismatch instead
    // of a dereferenced error.
    EXPECT_EQ(out ? out->to_string() : out.error().to_string(), c.out) << in;
  }
}

// With canonical forms on, this input would come out as x > Int64(1).
TEST(Simplifier, CanonicalFormsCanBeTurnedOff) {
  ExprSimplifier simplifier(test_schema());
  simplifier.with_canonicalize(false);
  auto out = simplifier.simplify(cmp(i64(1), Operator::Lt, col("x")));
  EXPECT_EQ(out->to_string(), "Int64(1) < x");
}

TEST(Simplifier, SettlesPredicatesUnderGuarantees) {
  LogicalExpr x = col("x");
  // Both bounds are inclusive: x > 50 is false, but x >= 50 stays because 50 itself may occur.
  auto not_null = Guarantee::not_null(x, ScalarValue::int64(10), ScalarValue::int64(50));
  // The same range, but a null row makes x > 100 null rather than false, so outside a filter that
  // comparison must stay.
  auto maybe_null = Guarantee::maybe_null(x, ScalarValue::int64(10), ScalarValue::int64(50));
  auto all_null = Guarantee::all_null(x, DataType::int64());
  // Equal bounds without nulls pin x to one value, so x + 1 can fold to 8.
  auto fixed = Guarantee::not_null(x, ScalarValue::int64(7), ScalarValue::int64(7));
  // Bounds only the struct field, so x > 5 on the top-level column must stay even though p.x never
  // exceeds 5.
  auto field =
      Guarantee::not_null(get_field(col("p"), "x"), ScalarValue::int64(0), ScalarValue::int64(5));
  // BETWEEN 0 AND 20 loses its lower half, since every x from 10 to 50 is at least 0, and x <= 20
  // is left. IN lists lose the items outside the range: (1, 20) becomes x = 20. If all items fall
  // outside, the list is false without nulls but is kept when nulls may occur, because a null row
  // answers null. The Int32 literal against Int64 bounds stays unsettled.
  struct Case {
    Guarantee g;
    LogicalExpr in;
    std::string out;
  } cases[] = {
      {not_null, cmp(x, Operator::Gt, i64(100)), "Boolean(false)"},
      {not_null, cmp(x, Operator::Gt, i64(5)), "Boolean(true)"},
      {not_null, cmp(x, Operator::Gt, i64(20)), "x > Int64(20)"},
      {not_null, cmp(x, Operator::GtEq, i64(50)), "x >= Int64(50)"},
      {not_null, cmp(x, Operator::Gt, i64(50)), "Boolean(false)"},
      {not_null, cmp(i64(60), Operator::Lt, x), "Boolean(false)"},
      {not_null, cmp(x, Operator::LtEq, i64(9)), "Boolean(false)"},
      {not_null, cmp(x, Operator::Eq, i64(51)), "Boolean(false)"},
      {not_null, cmp(x, Operator::NotEq, i64(51)), "Boolean(true)"},
      {not_null, is(IsExpr::Kind::Null, x), "Boolean(false)"},
      {not_null, NotExpr{box(cmp(x, Operator::Gt, i64(100)))}, "Boolean(true)"},
      {not_null, BetweenExpr{box(x), false, box(i64(60)), box(i64(70))}, "Boolean(false)"},
      {not_null, BetweenExpr{box(x), false, box(i64(0)), box(i64(20))}, "x <= Int64(20)"},
      {not_null, InListExpr{box(x), {i64(1), i64(99)}, false}, "Boolean(false)"},
      {not_null, InListExpr{box(x), {i64(1), i64(20), i64(30)}, false},
       "x IN ([Int64(20), Int64(30)])"},
      {not_null, InListExpr{box(x), {i64(1), i64(99)}, true}, "Boolean(true)"},
      {not_null,
       cmp(cmp(x, Operator::Gt, i64(100)), Operator::Or, cmp(col("y"), Operator::Eq, i64(1))),
       "y = Int64(1)"},
      {not_null, cmp(x, Operator::Gt, lit(ScalarValue::int32(100))), "x > Int32(100)"},
      // Null rows answer null, which a NOT would turn into neither true nor false.
      {maybe_null, cmp(x, Operator::Gt, i64(100)), "x > Int64(100)"},
      {maybe_null, NotExpr{box(cmp(x, Operator::Gt, i64(100)))}, "x <= Int64(100)"},
      {maybe_null, is(IsExpr::Kind::Null, x), "x IS NULL"},
      {maybe_null, InListExpr{box(x), {i64(1), i64(20)}, false}, "x = Int64(20)"},
      {maybe_null, InListExpr{box(x), {i64(1), i64(99)}, false}, "x IN ([Int64(1), Int64(99)])"},
      {all_null, is(IsExpr::Kind::Null, x), "Boolean(true)"},
      {all_null, is(IsExpr::Kind::NotNull, x), "Boolean(false)"},
      {all_null, cmp(x, Operator::Gt, i64(1)), "Boolean(NULL)"},
      {all_null, cmp(cmp(x, Operator::Gt, i64(1)), Operator::And, col("b")), "Boolean(NULL) AND b"},
      {fixed, cmp(x, Operator::Eq, i64(7)), "Boolean(true)"},
      {fixed, cmp(x, Operator::Plus, i64(1)), "Int64(8)"},
      {field, cmp(get_field(col("p"), "x"), Operator::Gt, i64(5)), "Boolean(false)"},
      {field, cmp(x, Operator::Gt, i64(5)), "x > Int64(5)"},
  };
  for (auto& c : cases) {
    std::string in = c.in.to_string();
    // A new simplifier for each case keeps one guarantee from carrying over to the next.
    ExprSimplifier simplifier(test_schema());
    simplifier.with_guarantees({c.g});
    auto out = simplifier.simplify(std::move(c.in));
    EXPECT_EQ(out ? out->to_string() : out.error().to_string(), c.out) << in;
  }
}

// A filter drops null and false rows alike, so with x null or in 10 to 50, x > 100 is simply
// false. x < 100 holds for each non-null row, but the null rows must still go, hence x IS NOT
// NULL.
TEST(Simplifier, FiltersTreatNullAsFalse) {
  LogicalExpr x = col("x");
  auto maybe_null = Guarantee::maybe_null(x, ScalarValue::int64(10), ScalarValue::int64(50));
  auto all_null = Guarantee::all_null(x, DataType::int64());
  // When x is all null, x > 1 is null, counts as false and absorbs the AND with b; outside a
  // filter the same input stays Boolean(NULL) AND b. The comparison beneath NOT and IS TRUE is
  // expected to stay unsettled, since null may not be read as false at that depth.
  struct Case {
    Guarantee g;
    LogicalExpr in;
    std::string out;
  } cases[] = {
      {maybe_null, cmp(x, Operator::Gt, i64(100)), "Boolean(false)"},
      {maybe_null, cmp(x, Operator::Lt, i64(100)), "x IS NOT NULL"},
      {maybe_null, cmp(cmp(x, Operator::Gt, i64(100)), Operator::Or, col("b")), "b"},
      // Settled only once NOT has become the opposite comparison (NOT false would keep the
      // null rows).
      {maybe_null, NotExpr{box(cmp(x, Operator::Gt, i64(100)))}, "x IS NOT NULL"},
      {maybe_null, NotExpr{box(is(IsExpr::Kind::True, cmp(x, Operator::Gt, i64(100))))},
       "NOT x > Int64(100) IS TRUE"},
      {all_null, cmp(x, Operator::Gt, i64(1)), "Boolean(false)"},
      {all_null, cmp(cmp(x, Operator::Gt, i64(1)), Operator::And, col("b")), "Boolean(false)"},
      {all_null, is(IsExpr::Kind::Null, x), "Boolean(true)"},
  };
  for (auto& c : cases) {
    std::string in = c.in.to_string();
    ExprSimplifier simplifier(test_schema());
    simplifier.with_guarantees({c.g}).as_filter(true);
    auto out = simplifier.simplify(std::move(c.in));
    EXPECT_EQ(out ? out->to_string() : out.error().to_string(), c.out) << in;
  }
}

TEST(Simplifier, SimplifyThenCoerceAlignsFilterLiterals) {
  // The order planning uses: simplify, then coerce against the same schema.
  PlanSchema schema =
      *PlanSchema::from_columnar(columnar::Schema::make({Field::make("small", DataType::int8())}));
  // Mirroring gives small <= 3 with the literal still Int64. Coercion then brings the literal to
  // the Int8 of the column, so both steps are needed for the expected text.
  auto simplified = ExprSimplifier(schema).simplify(cmp(i64(3), Operator::GtEq, col("small")));
  ASSERT_TRUE(simplified);
  auto coerced = coerce_types(std::move(*simplified), schema);
  ASSERT_TRUE(coerced);
  EXPECT_EQ(coerced->to_string(), "small <= Int8(3)");
}

// Random trees over random batches with nulls: the simplified expression gives exactly
// what the original gives (an original that fails to plan or run is skipped). Literals of
// every numeric width take part, so a rewrite that changed a literal's type and with it
// the arithmetic (`id / Float32(4.0)` as integer division) shows.
class RandomTrees {
 public:
  // A fixed seed repeats a run on the same toolchain only: the algorithm of
  // uniform_int_distribution is left to the library, and the order in which call arguments draw
  // numbers is left to the compiler.
  explicit RandomTrees(uint32_t seed) : rng_(seed) {}

  // At depth 0 or below only the first three cases can be drawn. The comparison among them asks
  // number for a negative depth, which returns a column or a literal, so the recursion ends.
  LogicalExpr boolean(int depth) {
    switch (depth <= 0 ? pick(3) : pick(9)) {
      case 0:
        return col("b");
      case 1:
        // One Boolean literal in three is null, so three-valued logic is exercised often.
        return lit(pick(3) == 0 ? ScalarValue::null(DataType::boolean())
                                : ScalarValue::boolean(pick(2) == 0));
      case 2:
        return cmp(number(depth - 1), comparison(), number(depth - 1));
      case 3:
        return cmp(boolean(depth - 1), pick(2) ? Operator::And : Operator::Or, boolean(depth - 1));
      case 4:
        return NotExpr{box(boolean(depth - 1))};
      case 5:
        // The cast needs six kinds numbered from 0. The operand is kept Boolean, as the truth
        // tests require.
        return is(static_cast<IsExpr::Kind>(pick(6)),
                  pick(2) ? boolean(depth - 1) : LogicalExpr(col("b")));
      case 6:
        // number(0) may return a column as well as a literal, so bounds can vary by row and low
        // may exceed high.
        return BetweenExpr{box(number(depth - 1)), pick(2) == 0, box(number(0)), box(number(0))};
      case 7:
        // Two items, so the one-item rewrite to an equality does not apply to the list as built.
        return InListExpr{box(number(depth - 1)), {number(0), number(0)}, pick(2) == 0};
      default:
        return cmp(number(depth - 1), comparison(), literal());
    }
  }

  // Depth 0 or below leaves only a column or a literal. Otherwise arithmetic takes two cases of
  // five and CASE one.
  LogicalExpr number(int depth) {
    switch (depth <= 0 ? pick(2) : pick(5)) {
      case 0: {
        // These names must match the numeric columns that batch creates.
        static const char* names[] = {"id", "i8", "f"};
        return col(names[pick(3)]);
      }
      case 1:
        return literal();
      case 2:
      case 3: {
        static const Operator ops[] = {Operator::Plus, Operator::Minus, Operator::Multiply,
                                       Operator::Divide};
        return cmp(number(depth - 1), ops[pick(4)], number(depth - 1));
      }
      default: {
        // A CASE without a base operand, so its condition must be Boolean. when and then run in
        // parallel and get one entry each.
        CaseExpr c{std::nullopt, {}, {}, std::nullopt};
        c.when.push_back(boolean(depth - 1));
        c.then.push_back(number(depth - 1));
        c.otherwise = box(number(depth - 1));
        return c;
      }
    }
  }

  // Small values in several types make operands of different widths meet. Zeros are possible, so a
  // division may fail at run time; such an original is skipped by the test.
  LogicalExpr literal() {
    switch (pick(6)) {
      case 0:
        // The cast comes before the subtraction because pick returns an unsigned value, which
        // would wrap below zero; the range is -2 to 4.
        return lit(ScalarValue::int64(static_cast<int64_t>(pick(7)) - 2));
      case 1:
        return lit(ScalarValue::float32(static_cast<float>(pick(5))));
      case 2:
        return lit(ScalarValue::float64(static_cast<double>(pick(9)) / 2));
      case 3:
        return lit(ScalarValue::int8(static_cast<int8_t>(pick(5))));
      case 4:
        return lit(ScalarValue::int32(static_cast<int32_t>(pick(5)) + 1));
      default:
        return lit(ScalarValue::null(DataType::int64()));
    }
  }

  // Each cell is drawn on its own, null in about one of five numeric cells and one of four Boolean
  // cells. id spans -5 to 15, i8 spans -3 to 7, and f runs from -1 to 1 in quarter steps, which a
  // float holds exactly.
  RecordBatchRef batch(int rows) {
    std::vector<std::optional<int64_t>> id;
    std::vector<std::optional<int8_t>> i8;
    std::vector<std::optional<float>> f;
    std::vector<std::optional<bool>> b;
    for (int r = 0; r < rows; ++r) {
      bool null = pick(5) == 0;
      id.push_back(null ? std::nullopt
                        : std::optional<int64_t>(static_cast<int64_t>(pick(21)) - 5));
      i8.push_back(pick(5) == 0 ? std::nullopt
                                : std::optional<int8_t>(static_cast<int8_t>(pick(11)) - 3));
      f.push_back(pick(5) == 0 ? std::nullopt
                               : std::optional<float>(static_cast<float>(pick(9)) / 4 - 1));
      b.push_back(pick(4) == 0 ? std::nullopt : std::optional<bool>(pick(2) == 0));
    }
    return testing::batch(
        {"id", "i8", "f", "b"},
        {testing::i64(id), columnar::Int8Array::from(std::span<const std::optional<int8_t>>(i8)),
         columnar::Float32Array::from(std::span<const std::optional<float>>(f)),
         testing::bools(b)});
  }

 private:
  // Returns 0 to n - 1. n must be at least 1, because n - 1 would wrap for zero.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  Operator comparison() {
    static const Operator ops[] = {Operator::Eq,   Operator::NotEq, Operator::Lt,
                                   Operator::LtEq, Operator::Gt,    Operator::GtEq};
    return ops[pick(6)];
  }
  // Trees and batches draw from this one generator, so an added or removed draw changes everything
  // generated after it.
  std::mt19937 rng_;
};

// Renders each cell as text so that results of any type compare the same way. Failure to plan and
// failure to run both come back as nullopt.
std::optional<std::vector<std::string>> evaluate_on(const LogicalExpr& e,
                                                    const columnar::RecordBatch& batch) {
  auto p = create_physical_expr(e, *batch.schema());
  if (!p) return std::nullopt;
  auto out = (*p)->evaluate(batch);
  if (!out) return std::nullopt;
  std::vector<std::string> cells;
  for (int64_t r = 0; r < (*out)->length(); ++r) cells.push_back(testing::cell(*out, r));
  return cells;
}

TEST(Simplifier, NeverChangesAValue) {
  RandomTrees trees(17);
  // Fixed expressions that run ahead of the random ones. The third would overflow if its literal
  // were narrowed to Int8: an i8 of 7 plus 126 is 133, past the limit of 127.
  std::vector<LogicalExpr> exprs = {
      cmp(col("id"), Operator::Divide, lit(ScalarValue::float32(4.0f))),
      cmp(cmp(col("id"), Operator::Divide, lit(ScalarValue::float32(4.0f))), Operator::Gt,
          lit(ScalarValue::float64(0.5))),
      cmp(col("i8"), Operator::Plus, lit(ScalarValue::int64(126))),
  };
  // Odd turns give Boolean trees and even turns numeric ones, 750 of each, for 1503 expressions in
  // total.
  for (int i = 0; i < 1500; ++i) exprs.push_back(i % 2 ? trees.boolean(4) : trees.number(4));
  int compared = 0;
  for (size_t i = 0; i < exprs.size(); ++i) {
    // Drawn before the original is tried, so a skipped expression uses up its random numbers as
    // well.
    auto batch = trees.batch(40);
    PlanSchema schema = *PlanSchema::from_columnar(batch->schema());
    auto original = evaluate_on(exprs[i], *batch);
    // Only the original may fail. Once it has run, the simplified form must also run, so
    // simplifying may remove an error but not add one.
    if (!original) continue;
    auto simplified = ExprSimplifier(schema).simplify(exprs[i]);
    ASSERT_TRUE(simplified) << exprs[i].to_string();
    auto got = evaluate_on(*simplified, *batch);
    ASSERT_TRUE(got) << exprs[i].to_string() << " simplified to " << simplified->to_string();
    EXPECT_EQ(*got, *original) << exprs[i].to_string() << " simplified to "
                               << simplified->to_string();
    ++compared;
  }
  // Keeps the test from passing on almost nothing, should most originals start to fail and be
  // skipped.
  EXPECT_GT(compared, 500);
  // The division of an integer by a float literal stays a float division.
  auto batch = testing::batch({"id", "i8", "f", "b"},
                              {testing::i64({10, std::nullopt}),
                               columnar::Int8Array::from(std::span<const std::optional<int8_t>>(
                                   std::vector<std::optional<int8_t>>{1, 1})),
                               columnar::Float32Array::from(std::span<const std::optional<float>>(
                                   std::vector<std::optional<float>>{1, 1})),
                               testing::bools({true, true})});
  // 10 / 4.0 gives 2.5, where an integer division would give 2, and the null id stays null.
  EXPECT_EQ(*evaluate_on(exprs[0], *batch), (std::vector<std::string>{"2.5", "NULL"}));
}

}  // namespace
}  // namespace query
