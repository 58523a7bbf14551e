/*
 * Checks the built-in query functions through their shared handles, from lookup by name to
 * evaluation and type derivation. The evaluation tests build small arrays with the helpers, pass
 * them to `run`, and compare a single text that stands for an array, a scalar or an error alike.
 * Call expressions are compared by structure, display and hash without being evaluated. The last
 * test evaluates nothing either: it resolves expressions against a schema and compares the type
 * text, or the error text, and the nullability.
 */
#include "platform/query/function_registry.h"

#include <gtest/gtest.h>

#include <limits>

#include "platform/columnar/builder.h"
#include "platform/query/expr_schema.h"

namespace query {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::Field;

// A nullopt entry becomes a null slot, which is distinct from an empty string.
ArrayRef strings(std::initializer_list<std::optional<std::string_view>> values) {
  columnar::StringBuilder b;
  for (auto v : values) b.append_option(v);
  return b.finish();
}

// Packs the rows end to end into one values array, with offsets marking where each row ends. A
// null row adds no values and repeats the previous offset, so only its validity bit tells it from
// an empty list: [1, 2, 3], [], null, [4] gives offsets 0, 3, 3, 3, 4 and validity 1, 1, 0, 1.
ArrayRef int_lists(std::initializer_list<std::optional<std::vector<int64_t>>> rows) {
  std::vector<int64_t> values;
  // The leading 0 gives one more offset than there are rows, so row i spans offsets[i] to
  // offsets[i + 1].
  std::vector<int32_t> offsets{0};
  columnar::BitmapBuilder valid;
  for (const auto& r : rows) {
    if (r) values.insert(values.end(), r->begin(), r->end());
    offsets.push_back(static_cast<int32_t>(values.size()));
    valid.append(r.has_value());
  }
  return *columnar::ListArray::make(
      std::move(offsets), columnar::Int64Array::from(std::move(values)), valid.finish_bitmap());
}

// Turns every outcome of `invoke` into text, so a table of cases can expect values and errors in
// the same way. The "scalar " prefix keeps a scalar result apart from an array, which lets the
// cases check that a scalar comes back when all the arguments are scalars.
std::string run(const ScalarUDFRef& f, std::vector<ColumnarValue> args, int64_t rows) {
  auto out = f->invoke(args, rows);
  if (!out) return out.error().to_string();
  if (const auto* s = out->scalar()) return "scalar " + s->to_string();
  const ArrayRef& a = *out->array();
  std::string text = "[";
  for (int64_t i = 0; i < a->length(); ++i) {
    if (i > 0) text += ", ";
    text += ScalarValue::from_array(a, i)->to_string();
  }
  return text + "]";
}

TEST(FunctionRegistry, LooksUpBuiltinsByExactName) {
  FunctionRegistry r = FunctionRegistry::with_builtins();
  for (auto name : {"get_field", "named_struct", "regexp_match", "contains", "starts_with", "lower",
                    "upper", "array_has_any", "array_has_all"}) {
    ASSERT_TRUE(r.scalar(name).has_value()) << name;
  }
  for (auto name : {"count", "min", "max", "sum"}) ASSERT_TRUE(r.aggregate(name)) << name;
  // `lower` is registered, so only the case of the letters makes this lookup fail.
  EXPECT_EQ(r.scalar("LOWER").error().to_string(),
            "Error during planning: There is no UDF named \"LOWER\" in the registry");
  EXPECT_EQ(r.aggregate("avg").error().to_string(),
            "Error during planning: There is no UDAF named \"avg\" in the registry");
  // This compares handles, not contents: it holds only if `lower_udf()` returns the same object on
  // each call and the registry stored that very object.
  EXPECT_EQ(r.register_scalar(lower_udf()), lower_udf());  // replaced itself
}

TEST(FunctionRegistry, CallsCompareDisplayAndHashByFunction) {
  // `a` and `b` are built separately, so their equality has to come from structure and not from
  // shared nodes. `c` differs in its function alone, and that must be enough to make it unequal.
  LogicalExpr a = call(contains_udf(), {col("t"), lit(ScalarValue::utf8("abc"))});
  LogicalExpr b = call(contains_udf(), {col("t"), lit(ScalarValue::utf8("abc"))});
  LogicalExpr c = call(starts_with_udf(), {col("t"), lit(ScalarValue::utf8("abc"))});
  EXPECT_EQ(a.to_string(), "contains(t, Utf8(\"abc\"))");
  EXPECT_EQ(a, b);
  EXPECT_EQ(a.hash(), b.hash());
  EXPECT_NE(a, c);
  EXPECT_EQ(get_field(get_field(col("a"), "b"), "c").to_string(),
            "get_field(get_field(a, Utf8(\"b\")), Utf8(\"c\"))");
  LogicalExpr agg = AggregateFunctionExpr{count_udaf(), {col("x")}, true};
  EXPECT_EQ(agg.to_string(), "count(DISTINCT x)");
  EXPECT_EQ(a.children().size(), 2u);
}

TEST(FunctionRegistry, TextFunctions) {
  // The accented words check that case mapping works on characters and not on ASCII bytes. The
  // uppercase of ß is the two letters SS, so a result may also be longer than its input.
  ArrayRef text = strings({"Straße", std::nullopt, "abc", "ÉCOLE"});
  // The regexp_match cases fix several rules. A pattern without groups lists the whole match, so
  // "a.jpg" with "jpg$" gives [jpg]. A pattern with groups lists only the groups, null for one
  // that took no part: "b5" gives [5, null]. Only the first match counts, so "x12y3" gives [1, 2]
  // without the 3. A row with no match gives a null, not an empty list.
  struct Case {
    ScalarUDFRef f;
    std::vector<ColumnarValue> args;
    std::string out;
  } cases[] = {
      {lower_udf(), {text}, "[straße, null, abc, école]"},
      {upper_udf(), {text}, "[STRASSE, null, ABC, ÉCOLE]"},
      {contains_udf(), {text, ScalarValue::utf8("b")}, "[false, null, true, false]"},
      {starts_with_udf(), {text, ScalarValue::utf8("ab")}, "[false, null, true, false]"},
      {contains_udf(), {text, ScalarValue::null(DataType::utf8())}, "[null, null, null, null]"},
      {upper_udf(), {ScalarValue::utf8("xy")}, "scalar XY"},
      {regexp_match_udf(),
       {strings({"a.jpg", "b5", std::nullopt, "x12y3"}), ScalarValue::utf8("(\\d)(\\d)?")},
       "[null, [5, null], null, [1, 2]]"},
      {regexp_match_udf(),
       {strings({"a.jpg", "b.png", "jpg", std::nullopt}), ScalarValue::utf8("jpg$")},
       "[[jpg], null, [jpg], null]"},
      {regexp_match_udf(),
       {ScalarValue::utf8("ABC"), ScalarValue::utf8("b"), ScalarValue::utf8("i")},
       "scalar [B]"},
      {regexp_match_udf(),
       {text, ScalarValue::utf8("(")},
       "Execution error: Regular expression did not compile: missing ): ("},
      {regexp_match_udf(),
       {text, ScalarValue::utf8("a"), ScalarValue::utf8("g")},
       "Execution error: regexp_match() does not support the \"global\" option"},
  };
  // The row count is fixed at 4, so each array argument in the table needs four slots, while a
  // scalar argument stands for the same value in every row.
  for (auto& c : cases) {
    EXPECT_EQ(run(c.f, c.args, 4), c.out) << c.f->name();
  }
}

TEST(FunctionRegistry, ArrayHasAnyAndAll) {
  // Against the needles 2 and 4, [1, 2, 3] holds one of the two, so "any" is true and "all" is
  // false. The empty list answers false to both, the null list answers null, and [4] again holds
  // just one.
  ArrayRef hay = int_lists({std::vector<int64_t>{1, 2, 3}, std::vector<int64_t>{}, std::nullopt,
                            std::vector<int64_t>{4}});
  auto needles = ScalarValue::list(columnar::Int64Array::from({2, 4}));
  ASSERT_TRUE(needles);
  EXPECT_EQ(run(array_has_any_udf(), {hay, *needles}, 4), "[true, false, null, true]");
  EXPECT_EQ(run(array_has_all_udf(), {hay, *needles}, 4), "[false, false, null, false]");
  // With no needles, "all" is true even for an empty list, but a null list still answers null.
  auto empty = ScalarValue::list(columnar::Int64Array::from(std::vector<int64_t>{}));
  EXPECT_EQ(run(array_has_all_udf(), {hay, *empty}, 4), "[true, true, null, true]");
}

// Float items are found as they compare: -0.0 where the list holds 0.0, a NaN of either
// sign where it holds any NaN, as the label-list index finds them.
TEST(FunctionRegistry, ArrayHasFindsFloatsAsTheyCompare) {
  // Negating the NaN flips its sign, and 0.0 and -0.0 also differ in their sign bit, so a
  // comparison of raw bits would miss both needles below.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  ArrayRef hay = *columnar::ListArray::make(
      {0, 1, 2, 3}, columnar::Float64Array::from(std::vector<double>{0.0, -nan, 1.0}),
      std::nullopt);  // [0.0], [-NaN], [1.0]
  auto zero = ScalarValue::list(columnar::Float64Array::from(std::vector<double>{-0.0}));
  auto nans = ScalarValue::list(columnar::Float64Array::from(std::vector<double>{nan}));
  ASSERT_TRUE(zero && nans);
  EXPECT_EQ(run(array_has_any_udf(), {hay, *zero}, 3), "[true, false, false]");
  EXPECT_EQ(run(array_has_all_udf(), {hay, *nans}, 3), "[false, true, false]");
}

// A null needle is found where the list holds a null item, as the label-list index finds
// it; it is never skipped.
TEST(FunctionRegistry, ArrayHasFindsNullNeedlesInNullItems) {
  const std::vector<std::optional<int64_t>> items = {1, std::nullopt, 1, 2};
  // The last offset is repeated, which makes the fourth row an empty list.
  ArrayRef hay = *columnar::ListArray::make(
      {0, 2, 3, 4, 4}, columnar::Int64Array::from(std::span<const std::optional<int64_t>>(items)),
      std::nullopt);  // [1, null], [1], [2], []
  const std::vector<std::optional<int64_t>> wanted = {1, std::nullopt};
  auto needles = ScalarValue::list(
      columnar::Int64Array::from(std::span<const std::optional<int64_t>>(wanted)));
  ASSERT_TRUE(needles);
  // Only [1, null] holds both needles. If the null needle were skipped, [1] would wrongly answer
  // true here as well.
  EXPECT_EQ(run(array_has_all_udf(), {hay, *needles}, 4), "[true, false, false, false]");
  EXPECT_EQ(run(array_has_any_udf(), {hay, *needles}, 4), "[true, true, false, false]");
  const std::vector<std::optional<int64_t>> only_null = {std::nullopt};
  auto null_needle = ScalarValue::list(
      columnar::Int64Array::from(std::span<const std::optional<int64_t>>(only_null)));
  ASSERT_TRUE(null_needle);
  // With null as the sole needle the answers are still true or false; a null needle does not make
  // the result null.
  EXPECT_EQ(run(array_has_any_udf(), {hay, *null_needle}, 4), "[true, false, false, false]");
}

TEST(FunctionRegistry, StructFunctions) {
  ArrayRef x = columnar::Int64Array::from({1, 2});
  // The arguments alternate between a field name and its value. The value of "n" is a scalar while
  // `x` is an array of two, so the first check below expects "k" to be repeated for both rows.
  auto made = named_struct_udf()->invoke(
      std::vector<ColumnarValue>{ScalarValue::utf8("x"), x, ScalarValue::utf8("n"),
                                 ScalarValue::utf8("k")},
      2);
  ASSERT_TRUE(made) << made.error().to_string();
  EXPECT_EQ(run(get_field_udf(), {*made, ScalarValue::utf8("n")}, 2), "[k, k]");
  EXPECT_EQ(run(get_field_udf(), {*made, ScalarValue::utf8("zz")}, 2),
            "Execution error: No field named \"zz\" in a struct of x, n");
}

TEST(ExprSchema, TypesAndNullability) {
  DataType point = DataType::struct_(
      {Field::make("x", DataType::float32(), false), Field::make("tag", DataType::utf8())});
  // "a.b" is a single field with a dot in its name, while `p.x` reaches into the struct `p`. The
  // cases resolve both, so a whole name has to be found as well as a path.
  auto schema = PlanSchema::from_columnar(columnar::Schema::make(
      {Field::make("i8", DataType::int8(), false), Field::make("f", DataType::float64()),
       Field::make("s", DataType::utf8(), false), Field::make("p", point, false),
       Field::make("a.b", DataType::int32(), false)}));
  ASSERT_TRUE(schema);
  auto i64 = [](int64_t v) { return lit(ScalarValue::int64(v)); };
  // Nullability does not simply follow the inputs. Division and sum are expected to be nullable
  // even over the non-null `i8`, and so is the try-cast of `s`, since a failed conversion gives
  // null. IS NULL and count over the nullable `f` are not nullable.
  struct Case {
    LogicalExpr expr;
    std::string type;  // or the error text
    bool nullable = false;
  } cases[] = {
      {col("i8"), "Int8"},
      {col("a.b"), "Int32"},
      {col("p.x"), "Float32"},
      {binary(col("i8"), Operator::Plus, col("f")), "Float64", true},
      {binary(col("i8"), Operator::Divide, i64(2)), "Int64", true},
      {binary(col("i8"), Operator::Lt, i64(2)), "Boolean"},
      {IsExpr{IsExpr::Kind::Null, Box<LogicalExpr>(col("f"))}, "Boolean"},
      {get_field(col("p"), "x"), "Float32"},
      {get_field(col("p"), "tag"), "Utf8", true},
      {call(lower_udf(), {col("s")}), "Utf8"},
      {call(regexp_match_udf(), {col("s"), lit(ScalarValue::utf8("x"))}),
       R"(List(Field { name: "item", data_type: Utf8, nullable: true, dict_id: 0, dict_is_ordered: false, metadata: {} }))"},
      {call(named_struct_udf(), {lit(ScalarValue::utf8("k")), col("f")}),
       R"(Struct([Field { name: "k", data_type: Float64, nullable: true, dict_id: 0, dict_is_ordered: false, metadata: {} }]))"},
      {AggregateFunctionExpr{sum_udaf(), {col("i8")}}, "Int64", true},
      {AggregateFunctionExpr{count_udaf(), {col("f")}}, "Int64"},
      {CastExpr{Box<LogicalExpr>(col("s")), DataType::int32(), true}, "Int32", true},
      {col("nope"), "Schema error: No field named nope. Valid fields are i8, f, s, p, a.b."},
      {get_field(col("p"), "y"), "Schema error: No field named \"y\" in a struct of x, tag"},
      {call(lower_udf(), {col("i8")}),
       "Error during planning: lower does not support arguments of type Int8"},
  };
  for (auto& c : cases) {
    auto f = to_field(c.expr, *schema);
    std::string got = f ? (*f)->type().to_string() : f.error().to_string();
    EXPECT_EQ(got, c.type) << c.expr.to_string();
    // Error cases have no field, so their `nullable` value is never looked at.
    if (f) {
      EXPECT_EQ((*f)->nullable(), c.nullable) << c.expr.to_string();
    }
  }
  auto dup = PlanSchema::from_columnar(columnar::Schema::make(
      {Field::make("a", DataType::int8()), Field::make("a", DataType::int8())}));
  EXPECT_EQ(dup.error().to_string(),
            "Schema error: Schema contains duplicate unqualified field name a");
}

}  // namespace
}  // namespace query
