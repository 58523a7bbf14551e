/*
 * Drives coercion at three levels: finding the common type of a pair, converting a single literal,
 * and rewriting a whole expression against a schema. The first three tests walk tables of cases
 * and mostly compare rendered text, so the expected strings pin both the types chosen and the way
 * expressions print. The last test builds one very deep expression and walks the result node by
 * node.
 */
#include "platform/query/type_coercion.h"

#include <gtest/gtest.h>

#include "platform/query/function_registry.h"

namespace query {
namespace {

using columnar::DataType;
using columnar::Field;

// The literal helpers produce just Int64, Float64 and Utf8. A literal of another type in an
// expected string, such as Int8(1), was therefore converted by the coercion.
LogicalExpr i64(int64_t v) {
  return lit(ScalarValue::int64(v));
}
LogicalExpr f64(double v) {
  return lit(ScalarValue::float64(v));
}
LogicalExpr text(std::string_view v) {
  return lit(ScalarValue::utf8(v));
}
Box<LogicalExpr> box(LogicalExpr e) {
  return Box<LogicalExpr>(std::move(e));
}

// Expressions in the tables refer to these columns by name, and the expected casts follow from the
// types given here. Changing the type of i8, for instance, would change most of the expected
// strings.
PlanSchema test_schema() {
  return *PlanSchema::from_columnar(columnar::Schema::make({
      Field::make("i8", DataType::int8()),
      Field::make("i32", DataType::int32()),
      Field::make("u32", DataType::uint32()),
      Field::make("f32", DataType::float32()),
      Field::make("s", DataType::utf8()),
      Field::make("ls", DataType::large_utf8()),
      Field::make("d", DataType::date32()),
      Field::make("ts", DataType::timestamp(columnar::TimeUnit::Millisecond)),
      Field::make("b", DataType::boolean()),
  }));
}

// A common type has to hold the values of both sides. Int8 with UInt8 spans -128 to 255 and so
// needs Int16. Float32 represents every Int16 exactly but not every Int32 (16777217 is the first
// gap), hence Float64 there. The largest UInt64, 18446744073709551615, has 20 digits, which gives
// the decimal its precision.
TEST(TypeCoercion, CommonTypes) {
  struct Case {
    DataType l, r;
    // Empty when the two types cannot be compared at all.
    std::optional<DataType> want;
  } cases[] = {
      {DataType::int8(), DataType::int32(), DataType::int32()},
      {DataType::int8(), DataType::uint8(), DataType::int16()},
      {DataType::int32(), DataType::uint32(), DataType::int64()},
      // No integer type holds 2^63 and -1: a UInt64 meets a signed integer as a decimal.
      {DataType::int32(), DataType::uint64(), DataType::decimal128(20, 0)},
      {DataType::uint64(), DataType::int64(), DataType::decimal128(20, 0)},
      {DataType::uint64(), DataType::uint8(), DataType::uint64()},
      {DataType::int16(), DataType::float32(), DataType::float32()},
      {DataType::int32(), DataType::float32(), DataType::float64()},
      {DataType::float32(), DataType::float64(), DataType::float64()},
      {DataType::utf8(), DataType::int64(), DataType::int64()},
      {DataType::utf8(), DataType::large_utf8(), DataType::large_utf8()},
      {DataType::utf8(), DataType::date32(), DataType::date32()},
      {DataType::null(), DataType::boolean(), DataType::boolean()},
      {DataType::date32(), DataType::timestamp(columnar::TimeUnit::Second),
       DataType::timestamp(columnar::TimeUnit::Second)},
      {DataType::boolean(), DataType::int64(), std::nullopt},
      {DataType::binary(), DataType::utf8(), std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = comparison_coercion(c.l, c.r);
    EXPECT_EQ(got.has_value(), c.want.has_value()) << c.l.to_string() << " " << c.r.to_string();
    // A type on one side only has already been reported by the check above; this guard keeps both
    // dereferences valid.
    if (got && c.want) {
      EXPECT_EQ(*got, *c.want) << c.l.to_string() << " " << c.r.to_string();
    }
  }
}

TEST(TypeCoercion, ConvertsLiteralsOnlyExactly) {
  struct Case {
    ScalarValue value;
    DataType to;
    std::string want;  // display of the literal, or "none"
  } cases[] = {
      {ScalarValue::int64(5), DataType::int8(), "Int8(5)"},
      {ScalarValue::int64(300), DataType::int8(), "none"},
      {ScalarValue::int64(-1), DataType::uint32(), "none"},
      {ScalarValue::float64(2.5), DataType::int64(), "none"},
      {ScalarValue::float64(2.0), DataType::int64(), "Int64(2)"},
      {ScalarValue::utf8("12"), DataType::int32(), "Int32(12)"},
      {ScalarValue::utf8("1.5"), DataType::float32(), "Float32(1.5)"},
      {ScalarValue::utf8("x"), DataType::int32(), "none"},
      {ScalarValue::utf8("2024-01-31"), DataType::date32(), "Date32(19753)"},
      {ScalarValue::utf8("2024-02-30"), DataType::date32(), "none"},
      {ScalarValue::utf8("1970-01-02 00:00:01.5"),
       DataType::timestamp(columnar::TimeUnit::Millisecond),
       "Timestamp(Millisecond, None)(86401500)"},
      {ScalarValue::utf8("1970-01-01 00:00:00.0001"),
       DataType::timestamp(columnar::TimeUnit::Millisecond), "none"},
      {ScalarValue(), DataType::int8(), "Int8(NULL)"},
      {ScalarValue::null(DataType::int64()), DataType::int8(), "Int8(NULL)"},
  };
  for (const auto& c : cases) {
    auto got = convert_literal(c.value, c.to);
    // The rendering carries the type as well as the value, so a right number of the wrong type
    // fails too.
    EXPECT_EQ(got ? lit(*got).to_string() : "none", c.want) << c.value.to_string();
  }
}

// Against a column the literal is converted if it fits, which leaves the column bare: i8 = 1
// becomes i8 = Int8(1). Since 300 does not fit Int8, that comparison casts the column to Int64
// instead. An untyped null takes the type its place asks for, such as Boolean beside AND.
TEST(TypeCoercion, RewritesExpressions) {
  PlanSchema schema = test_schema();
  struct Case {
    LogicalExpr in;
    // The rewritten expression as text or, for input that must be rejected, the full text of the
    // error.
    std::string out;
  } cases[] = {
      {binary(col("i8"), Operator::Eq, i64(1)), "i8 = Int8(1)"},
      {binary(i64(1), Operator::Lt, col("i8")), "Int8(1) < i8"},
      {binary(col("i8"), Operator::Eq, i64(300)), "CAST(i8 AS Int64) = Int64(300)"},
      {binary(col("i8"), Operator::Gt, f64(2.5)), "CAST(i8 AS Float64) > Float64(2.5)"},
      {binary(col("i8"), Operator::Plus, col("i32")), "CAST(i8 AS Int32) + i32"},
      {binary(col("i32"), Operator::Lt, col("u32")), "CAST(i32 AS Int64) < CAST(u32 AS Int64)"},
      {binary(col("f32"), Operator::Eq, text("1.5")), "f32 = Float32(1.5)"},
      {binary(col("d"), Operator::GtEq, text("2024-01-31")), "d >= Date32(19753)"},
      {binary(col("s"), Operator::Eq, col("ls")), "CAST(s AS LargeUtf8) = ls"},
      {binary(col("i32"), Operator::Eq, text("7")), "i32 = Int32(7)"},
      {binary(col("i32"), Operator::Eq, lit(ScalarValue())), "i32 = Int32(NULL)"},
      {BetweenExpr{box(col("i8")), false, box(i64(1)), box(i64(2))},
       "i8 BETWEEN Int8(1) AND Int8(2)"},
      {InListExpr{box(col("i8")), {i64(1), i64(2)}, false}, "i8 IN ([Int8(1), Int8(2)])"},
      {CastExpr{box(i64(3)), DataType::int16(), false}, "Int16(3)"},
      {binary(col("s"), Operator::StringConcat, col("i32")), "s || CAST(i32 AS Utf8)"},
      {call(lower_udf(), {col("ls")}), "lower(ls)"},
      {call(starts_with_udf(), {col("s"), i64(1)}), "starts_with(s, Utf8(\"1\"))"},
      {binary(col("b"), Operator::And, lit(ScalarValue())), "b AND Boolean(NULL)"},
      // Nodes typed from their children as rewritten: the casts inside count.
      {binary(binary(col("i8"), Operator::Plus, col("i32")), Operator::Lt, col("u32")),
       "CAST(CAST(i8 AS Int32) + i32 AS Int64) < CAST(u32 AS Int64)"},
      {CaseExpr{std::nullopt, {lit(ScalarValue())}, {col("i8")}, box(col("u32"))},
       "CASE WHEN Boolean(NULL) THEN CAST(i8 AS Int64) ELSE CAST(u32 AS Int64) END"},
      {call(starts_with_udf(), {binary(col("s"), Operator::StringConcat, col("i8")), i64(1)}),
       "starts_with(s || CAST(i8 AS Utf8), Utf8(\"1\"))"},
      {binary(col("b"), Operator::Eq, i64(1)),
       "Error during planning: Cannot infer common argument type for comparison operation "
       "Boolean = Int64"},
      {binary(col("i32"), Operator::And, col("b")),
       "Error during planning: Cannot infer common argument type for logical boolean operation "
       "Int32 AND Boolean"},
      {binary(col("s"), Operator::Minus, col("b")),
       "Error during planning: Cannot coerce arithmetic expression Utf8 - Boolean to valid types"},
      {NotExpr{box(col("i32"))},
       "Error during planning: Cannot infer common argument type for NOT: expected Boolean, got "
       "Int32"},
      {LikeExpr{false, box(col("i32")), box(text("a%")), std::nullopt, false},
       "Error during planning: There isn't a common type to coerce Int32 and Utf8 in LIKE "
       "expression"},
  };
  // Not const, because each input is moved into the coercion.
  for (auto& c : cases) {
    // Rendered before the move below, so that a failure can still name the input.
    std::string in = c.in.to_string();
    auto out = coerce_types(std::move(c.in), schema);
    EXPECT_EQ(out ? out->to_string() : out.error().to_string(), c.out) << in;
  }
}

// Each node is typed from its children's fields, never by walking them again: a chain as
// deep as planning allows coerces in one pass, every level converted.
TEST(TypeCoercion, CoercesAChainAtTheDepthLimit) {
  PlanSchema schema = test_schema();
  // With n terms there are n - 1 nested ORs above one comparison and its leaves, n + 1 levels in
  // all. Taking 2 off the limit thus leaves the chain one level under it.
  const int64_t terms = static_cast<int64_t>(kMaxExpressionDepth) - 2;
  LogicalExpr chain = binary(col("i8"), Operator::Eq, i64(0));
  // Each round puts the chain so far on the left, so the depth grows by one per term. The
  // remainder keeps the literals within 0 to 99, which fit Int8, so that each one is narrowed and
  // no cast is added.
  for (int64_t k = 1; k < terms; ++k)
    chain = binary(std::move(chain), Operator::Or, binary(col("i8"), Operator::Eq, i64(k % 100)));
  auto out = coerce_types(std::move(chain), schema);
  ASSERT_TRUE(out) << out.error().to_string();
  // Points into the tree owned by `out` and goes down its left side, from the term added last to
  // the first. Comparing one right operand per level avoids rendering the whole chain.
  const LogicalExpr* e = &*out;
  for (int64_t k = terms - 1; k > 0; --k) {
    const auto* b = e->as<BinaryExpr>();
    // An assertion that ends the test, since b is dereferenced right after it.
    ASSERT_TRUE(b != nullptr && b->op == Operator::Or);
    ASSERT_EQ(b->right->to_string(), "i8 = Int8(" + std::to_string(k % 100) + ")");
    e = b->left.get();
  }
  // The innermost comparison is the left operand of the lowest OR, so the loop never compares it.
  EXPECT_EQ(e->to_string(), "i8 = Int8(0)");
}

}  // namespace
}  // namespace query
