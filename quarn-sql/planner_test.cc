/*
 * Checks that filter and value texts become the right logical expressions, and that those
 * expressions give the right answers on rows. The plan-shape tests print the expression and
 * compare text, using one shared planner over a fixed schema. The evaluating tests build a batch
 * and a planner from that batch's schema, then run parsing, simplification, physical planning and
 * evaluation in that order, each step taking the result of the one before. Expected cells are
 * worked out by hand, computed with 128-bit integers, or asked of an in-memory SQLite holding the
 * same rows. Smaller tests call the helpers directly: literal coercion, column listing, number
 * parsing, the list cast and the statement parser.
 */
#include "quarn-sql/planner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "platform/query/exec_test_util.h"
#include "quarn-sql/logical_expr.h"
#include "quarn-sql/sql.h"

namespace quarn_sql {
namespace {

using columnar::DataType;
using columnar::Field;
using quarn_core::QuarnErrorKind;
using query::LogicalExpr;
using query::ScalarValue;

// The columns are picked for their types and their awkward names. `a.b` is a top-level column with
// a dot in its name, while s is a struct with its own field a, so tests can tell a quoted dotted
// name from a nested path. The struct field with a space can only be reached by a quoted or
// bracketed name, and MyCol shows that case is kept.
columnar::SchemaRef test_schema() {
  static const columnar::SchemaRef schema = columnar::Schema::make({
      Field::make("x", DataType::int8()),
      Field::make("y", DataType::int64()),
      Field::make("z", DataType::int32()),
      Field::make("u", DataType::uint32()),
      Field::make("f", DataType::float32()),
      Field::make("path", DataType::utf8()),
      Field::make("idxed", DataType::boolean()),
      Field::make("d", DataType::date32()),
      Field::make("b", DataType::binary()),
      Field::make("a.b", DataType::int64()),
      Field::make("MyCol", DataType::int64()),
      Field::make("s", DataType::struct_({Field::make("a", DataType::int32()),
                                          Field::make("my field", DataType::utf8())})),
  });
  return schema;
}

// Built on first use and shared by the tests that look only at parsing and plan shape. Tests that
// evaluate rows make their own planner, because a planner resolves columns against the schema it
// was given.
const Planner& planner() {
  static const Planner p(test_schema());
  return p;
}

// Gives the printed expression, or "error: " and the error text, so a refused filter shows up as a
// readable mismatch and the empty result is never dereferenced. SqlTest relies on that prefix
// being exactly seven characters long.
std::string filter_text(std::string_view text) {
  auto r = planner().parse_filter(text);
  if (!r) return "error: " + r.error().to_string();
  return r->to_string();
}

// Same as filter_text, but through parse_sql_expr. The two can print one literal differently:
// -9223372036854775808 alone is a Float64 here, and an Int64 in a filter that sets it beside an
// Int64 column.
std::string expr_text(std::string_view text) {
  auto r = planner().parse_sql_expr(text);
  if (!r) return "error: " + r.error().to_string();
  return r->to_string();
}

// Filters that convert, and the logical expression each becomes.
TEST(PlannerTest, ConvertsFilters) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // The literal types in the expected texts show the alignment: s.a is an Int32 field, so 1
  // becomes Int32(1), but beside a cast there is no column to follow and it stays Int64(1). In the
  // last case é is the escape character: the pair é_ becomes \_, the pair éé becomes \é, the plain
  // backslash is doubled, and the final é, with nothing after it to escape, stays as it is.
  const Case cases[] = {
      {"path LIKE 'a/%' AND idxed = true", "path LIKE Utf8(\"a/%\") AND idxed = Boolean(true)"},
      {"y == 1", "y = Int64(1)"},
      {"path = \"quoted\"", "path = Utf8(\"quoted\")"},
      {"`a.b` = 1", "a.b = Int64(1)"},
      {"s.a = 1", "get_field(s, Utf8(\"a\")) = Int32(1)"},
      {"s.`my field` = 'x'", "get_field(s, Utf8(\"my field\")) = Utf8(\"x\")"},
      {"s['my field'] = 'x'", "get_field(s, Utf8(\"my field\")) = Utf8(\"x\")"},
      {"x IS NULL OR x IS NOT TRUE OR x IS NOT FALSE",
       "x IS NULL OR x IS NOT TRUE OR x IS NOT FALSE"},
      {"y NOT IN (1, 2)", "y NOT IN ([Int64(1), Int64(2)])"},
      {"y NOT BETWEEN 1 AND 2", "y NOT BETWEEN Int64(1) AND Int64(2)"},
      {"path NOT ILIKE 'A\\_%' ESCAPE '\\'", "path NOT ILIKE Utf8(\"A\\_%\") ESCAPE \'\\\'"},
      {"-y = -5 AND f > -5.5", "(- y) = Int64(-5) AND f > Float32(-5.5)"},
      {"CAST(y AS STRING) = 'a' AND TRY_CAST(path AS INT) = 1",
       "CAST(y AS Utf8) = Utf8(\"a\") AND CAST(path AS Int32) = Int64(1)"},
      {"d = DATE '2024-01-31'", "d = CAST(Utf8(\"2024-01-31\") AS Date32)"},
      {"is_valid(path, y)", "path IS NOT NULL"},
      {"regexp_match(path, 'jpg$')", "regexp_match(path, Utf8(\"jpg$\")) IS NOT NULL"},
      {"NOT regexp_match(path, 'jpg$')", "NOT regexp_match(path, Utf8(\"jpg$\"))"},
      {"lower(path) = 'a'", "lower(path) = Utf8(\"a\")"},
      {"path || 'x' <> 'y' AND y % 2 != 0",
       "path || Utf8(\"x\") != Utf8(\"y\") AND y % Int64(2) != Int64(0)"},
      // One closing ';' drops no text.
      {"y = 1;", "y = Int64(1)"},
      // A one-character escape of two bytes, rewritten to the engine's one-byte escape; a
      // literal backslash of the pattern is escaped in turn.
      {"path LIKE 'a\\b_\xC3\xA9_\xC3\xA9\xC3\xA9%\xC3\xA9' ESCAPE '\xC3\xA9'",
       "path LIKE Utf8(\"a\\\\b_\\_\\\xC3\xA9%\xC3\xA9\") ESCAPE '\\'"},
  };
  for (const auto& c : cases) EXPECT_EQ(filter_text(c.text), c.expected) << c.text;
}

// Refused texts: the error kind and a part of its message.
TEST(PlannerTest, RefusesFilters) {
  // `message` is searched for inside the error text, so a case may give only the part that tells
  // its refusal from the others.
  struct Case {
    std::string_view text;
    QuarnErrorKind kind;
    std::string_view message;
  };
  // Some cases fix which error wins. nope(1) <=> 1 has both an unknown function and an unsupported
  // operator, and must report the function, so operands are planned before the operator is judged.
  // An unterminated string after the ';' is reported as such and not as extra text. One closing
  // ';' is accepted elsewhere, so y = 1;; is refused for the second one. A plain text beside a
  // Date32 column is refused, while DATE '2024-01-31' is accepted.
  const Case cases[] = {
      {"", QuarnErrorKind::InvalidInput,
       "Filter is not valid: sql parser error: Expected: an expression, found: EOF"},
      {"(x IS UNKNOWN)", QuarnErrorKind::InvalidInput,
       "Expression 'x IS UNKNOWN' is not supported SQL in quarn"},
      {"x IS DISTINCT FROM 1", QuarnErrorKind::InvalidInput, "is not supported SQL in quarn"},
      {"CASE WHEN x THEN 1 END = 1", QuarnErrorKind::InvalidInput, "is not supported SQL in quarn"},
      {"path SIMILAR TO 'a'", QuarnErrorKind::InvalidInput, "is not supported SQL in quarn"},
      {"+5 = y", QuarnErrorKind::InvalidInput, "Unary operator 'Plus' is not supported"},
      {"y <=> 1", QuarnErrorKind::InvalidInput, "Operator <=> is not supported"},
      {"nope(1) <=> 1", QuarnErrorKind::InvalidInput, "There is no UDF named"},
      {"CAST(y AS VARCHAR) = 'a'", QuarnErrorKind::InvalidInput,
       "Unsupported data type: Varchar(None). Supported types: [\"int [unsigned]\", "
       "\"tinyint [unsigned]\", \"smallint [unsigned]\", \"bigint [unsigned]\", \"float\", "
       "\"double\", \"string\", \"binary\", \"date\", \"timestamp(precision)\", "
       "\"datetime(precision)\", \"decimal(precision,scale)\", \"boolean\"]"},
      {"CAST(y AS TIMESTAMP(6) WITH TIME ZONE) = 1", QuarnErrorKind::InvalidInput,
       "Timezone not supported in timestamp"},
      {"CAST(y AS TIMESTAMP(2)) = 1", QuarnErrorKind::InvalidInput,
       "Unsupported datetime resolution: 2"},
      {"CAST(y AS DECIMAL(10)) = 1", QuarnErrorKind::InvalidInput,
       "Must provide precision and scale for decimal: Precision(10)"},
      {"y IN ([1, 2.5])", QuarnErrorKind::InvalidInput,
       "Array expressions must have a consistent datatype. Expected: Int64, got: Float64"},
      {"y IN ([1, y])", QuarnErrorKind::InvalidInput,
       "Expected a literal value in array, instead got y at position 1"},
      {"b = X'0G'", QuarnErrorKind::InvalidInput, "Invalid hexadecimal literal"},
      {"y[1] = 1", QuarnErrorKind::InvalidInput, "Field access could not be planned"},
      {"d = '2024-01-31'", QuarnErrorKind::InvalidInput,
       "Received literal Utf8(\"2024-01-31\") and could not convert to literal of type 'Date32'"},
      // A filter text is used whole or not at all.
      {"y = 1; DROP TABLE t", QuarnErrorKind::InvalidInput,
       "found more text after it: y = 1; DROP TABLE t"},
      {"y = 1 ORDER BY z", QuarnErrorKind::InvalidInput, "y = 1 ORDER BY z"},
      {"y = 1 LIMIT 1", QuarnErrorKind::InvalidInput, "y = 1 LIMIT 1"},
      {"y = 1 GROUP BY z", QuarnErrorKind::InvalidInput, "y = 1 GROUP BY z"},
      {"y = 1 GROUP BY z HAVING z > 1", QuarnErrorKind::InvalidInput, "HAVING z > 1"},
      {"y = 1 UNION SELECT 1 FROM t", QuarnErrorKind::InvalidInput,
       "Filter is not valid: y = 1 UNION"},
      {"y = 1; 'unterminated", QuarnErrorKind::InvalidInput,
       "Filter is not valid: Unterminated string literal"},
      {"y = 1;;", QuarnErrorKind::InvalidInput, "found more text after it: y = 1;;"},
      {"path LIKE 'a' ESCAPE 'ab'", QuarnErrorKind::InvalidInput,
       "The ESCAPE of LIKE must be one character, got: 'ab'"},
      {"path LIKE path ESCAPE '\xC3\xA9'", QuarnErrorKind::InvalidInput, "must be a text literal"},
  };
  for (const auto& c : cases) {
    auto r = planner().parse_filter(c.text);
    // This has to be an ASSERT: the lines below read r.error(), which only a failed result holds.
    // The r->to_string() in the message is evaluated only when the assertion fails, which is just
    // when there is a value to print.
    ASSERT_FALSE(r.has_value()) << c.text << " gave " << r->to_string();
    EXPECT_EQ(r.error().kind(), c.kind) << c.text << ": " << r.error().to_string();
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos)
        << c.text << ": " << r.error().to_string();
  }
}

TEST(PlannerTest, ParsesValueExpressions) {
  EXPECT_EQ(expr_text("y + 1"), "y + Int64(1)");
  // The first element sets the item type, so the order of the elements matters. Here 2.5 makes the
  // list Float64 and the integer 1 is widened to 1.0, while [1, 2.5] starts as Int64 and is
  // refused in RefusesFilters.
  auto list = planner().parse_sql_expr("[2.5, 1]");
  ASSERT_TRUE(list.has_value());
  const auto& list_value = list->as<query::Literal>()->value;
  EXPECT_EQ(list_value.data_type(), DataType::list(DataType::float64()));
  EXPECT_EQ(query::testing::cell(list_value.to_array(), 0), "[2.5, 1.0]");
  // With no element to take a type from, the list literal gets Null items; it is not an error.
  auto empty = planner().parse_sql_expr("[]");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->as<query::Literal>()->value.data_type(), DataType::list(DataType::null()));
  EXPECT_EQ(expr_text("MyCol"), "MyCol");
  // An alias and a bare star are valid as projection items but are not value expressions. The
  // error must carry the text as the caller wrote it.
  for (std::string_view text : {"y AS w", "*"}) {
    auto r = planner().parse_sql_expr(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), QuarnErrorKind::InvalidInput);
    EXPECT_NE(r.error().to_string().find("Expression is not valid: " + std::string(text)),
              std::string::npos);
  }
  // A comment may close the text; it never swallows the wrapping, so no text is dropped.
  EXPECT_EQ(expr_text("y --"), "y");
  // Each text holds more than one expression or brings its own FROM. If the trailing comment could
  // hide what follows the text, y FROM t WHERE z = 1 -- would parse as a complete SELECT and its
  // WHERE would be lost without a word. The error must quote the whole text.
  for (std::string_view text : {"y, z", "y FROM t WHERE z = 1 --", "y FROM u --", "y FROM u"}) {
    auto r = planner().parse_sql_expr(text);
    ASSERT_FALSE(r.has_value()) << text;
    EXPECT_EQ(r.error().kind(), QuarnErrorKind::InvalidInput) << text;
    EXPECT_NE(r.error().to_string().find(std::string(text)), std::string::npos);
  }
}

TEST(PlannerTest, ConvertsLiterals) {
  query::Value hex_value;
  hex_value.kind = query::Value::Kind::HexString;
  // An odd number of hex digits is read as if a zero stood in front: ABC becomes the two bytes 0A
  // BC. A wrong digit, as in X'0G', is an error instead.
  hex_value.text = "ABC";
  auto hex = sql_value_to_literal(hex_value);
  ASSERT_TRUE(hex.has_value());
  EXPECT_EQ(*hex, query::lit(ScalarValue::binary(std::string("\x0a\xbc", 2))));
  // The sign is passed apart from the digits because 9223372036854775808 alone is one more than
  // the Int64 maximum. Only when taken together with the minus does it fit, as the Int64 minimum.
  EXPECT_EQ(*parse_number_literal("9223372036854775808", true),
            query::lit(ScalarValue::int64(std::numeric_limits<int64_t>::min())));
  // A number too large for a double becomes infinity and is not refused.
  EXPECT_EQ(*parse_number_literal("1e400", false),
            query::lit(ScalarValue::float64(std::numeric_limits<double>::infinity())));
  // The whole text must be a number; leading digits followed by letters are not cut short to 12.
  EXPECT_FALSE(parse_number_literal("12abc", false).has_value());
  // Without a sign the minimum does not fit, so the negation is a float; beside an Int64
  // column it is the integer it equals exactly.
  EXPECT_EQ(expr_text("-9223372036854775808"), "Float64(-9.223372036854776e+18)");
  EXPECT_EQ(filter_text("y = -9223372036854775808"), "y = Int64(-9223372036854775808)");
  // The schema has no column mycol, yet the text converts: parsing neither folds the case of a
  // name nor checks that the column exists.
  EXPECT_EQ(expr_text("`MyCol` = mycol"), "MyCol = mycol");
}

// Literals take the type of the column they stand beside, within an arithmetic subtree the
// type of that subtree's column.
TEST(PlannerTest, AlignsLiteralsWithColumns) {
  struct Case {
    std::string_view text;
    std::string_view expected;
  };
  // What the literal follows is the nearest column, not the other side of the comparison. In f = y
  // / 2 the 2 shares a subtree with y and stays Int64, but in f = 1 + 2 the subtree has no column,
  // so both numbers take the Float32 of f. A value the column cannot hold keeps its own type, as
  // 300 does beside the Int8 column x. An unknown column gives no type to follow and is no error
  // at this stage.
  const Case cases[] = {
      {"x = 1", "x = Int8(1)"},
      {"1 = x", "Int8(1) = x"},
      {"z = z + 1", "z = z + Int32(1)"},
      {"f = y / 2", "f = y / Int64(2)"},
      {"f = 1 + 2", "f = Float32(1.0) + Float32(2.0)"},
      {"y + 1 = f", "y + Int64(1) = f"},
      {"f IN (1, 2)", "f IN ([Float32(1.0), Float32(2.0)])"},
      {"s.a IN (1, 2)", "get_field(s, Utf8(\"a\")) IN ([Int64(1), Int64(2)])"},
      {"x BETWEEN 1 AND 2", "x BETWEEN Int8(1) AND Int8(2)"},
      {"x = NULL", "x = NULL"},
      {"NOT (x = 300)", "NOT x = Int64(300)"},
      {"nothere = 300", "nothere = Int64(300)"},
  };
  // The text is streamed after the check because all cases share this line, and the line number
  // alone would not say which one failed.
  for (const auto& c : cases) EXPECT_EQ(filter_text(c.text), c.expected) << c.text;
}

TEST(PlannerTest, CoercesScalarValues) {
  using columnar::TimeUnit;
  // An empty `expected` means the value must not be converted at all.
  struct Case {
    ScalarValue value;
    DataType type;
    std::optional<ScalarValue> expected;
  };
  // An untyped null passes through whatever the target, but a typed null only to its own type.
  // Integers are range-checked: 127 fits Int8 and 128 does not. Float64 2.0 is refused for Int64
  // here although the filter b = 1.0 plans as Int64(1), so that exactness rule lies outside
  // coerce_scalar_value. Going to a coarser time unit drops the fraction toward zero: -1500 ms
  // becomes -1 s, where rounding down would give -2. Going to a finer unit is refused when the
  // multiplication by 1000 would overflow 64 bits.
  const Case cases[] = {
      {ScalarValue(), DataType::int8(), ScalarValue()},
      {ScalarValue::int64(127), DataType::int8(), ScalarValue::int8(127)},
      {ScalarValue::int64(128), DataType::int8(), std::nullopt},
      {ScalarValue::int64(-1), DataType::uint64(), std::nullopt},
      {ScalarValue::uint64(18446744073709551615ULL), DataType::int64(), std::nullopt},
      {ScalarValue::int64(3), DataType::float32(), ScalarValue::float32(3)},
      {ScalarValue::float64(2.5), DataType::float32(), ScalarValue::float32(2.5)},
      {ScalarValue::float64(2.0), DataType::int64(), std::nullopt},
      {ScalarValue::null(DataType::int64()), DataType::int32(), std::nullopt},
      {ScalarValue::null(DataType::int64()), DataType::int64(),
       ScalarValue::null(DataType::int64())},
      {ScalarValue::utf8("a"), DataType::large_utf8(), ScalarValue::large_utf8("a")},
      {ScalarValue::utf8("1"), DataType::int64(), std::nullopt},
      {ScalarValue::boolean(true), DataType::int8(), std::nullopt},
      {ScalarValue::binary("a"), DataType::binary(), std::nullopt},
      {ScalarValue::timestamp(1, TimeUnit::Second), DataType::timestamp(TimeUnit::Millisecond),
       ScalarValue::timestamp(1000, TimeUnit::Millisecond)},
      {ScalarValue::timestamp(-1500, TimeUnit::Millisecond), DataType::timestamp(TimeUnit::Second),
       ScalarValue::timestamp(-1, TimeUnit::Second)},
      {ScalarValue::timestamp(std::numeric_limits<int64_t>::max() / 10, TimeUnit::Second),
       DataType::timestamp(TimeUnit::Millisecond), std::nullopt},
  };
  // A list of two Float64 items becomes a Float32 vector of width 2, which is how a written list
  // can serve as a vector value. The same list has no meaning as a single Float32 and is refused.
  auto vector_type = DataType::fixed_size_list(DataType::float32(), 2);
  auto list = ScalarValue::list(query::testing::f64({1.0, 2.5}));
  ASSERT_TRUE(list.has_value());
  auto vector = coerce_scalar_value(*list, vector_type);
  ASSERT_TRUE(vector.has_value());
  EXPECT_EQ(vector->data_type(), vector_type);
  EXPECT_FALSE(coerce_scalar_value(*list, DataType::float32()).has_value());
  // Date32 counts days and Date64 milliseconds, so day 2 must become 2 * 86400000 and not keep the
  // number 2.
  auto date64 = coerce_scalar_value(ScalarValue::date32(2), DataType::date64());
  ASSERT_TRUE(date64.has_value());
  EXPECT_EQ(date64->data_type(), DataType::date64());
  EXPECT_EQ(date64->scalar().value<columnar::Date64Type>(), 2 * 86400000LL);
  // A negative time is carried through two unit changes to show that the sign and the scale both
  // survive: -1 s becomes -1000000 microseconds, and these become -1000 ms on the way back to 32
  // bits.
  auto seconds = ScalarValue(
      columnar::Scalar::primitive<columnar::Time32Type>(-1, DataType::time32(TimeUnit::Second)));
  auto micros = coerce_scalar_value(seconds, DataType::time64(TimeUnit::Microsecond));
  ASSERT_TRUE(micros.has_value());
  EXPECT_EQ(micros->data_type(), DataType::time64(TimeUnit::Microsecond));
  EXPECT_EQ(micros->scalar().value<columnar::Time64Type>(), -1000000);
  auto back = coerce_scalar_value(*micros, DataType::time32(TimeUnit::Millisecond));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->scalar().value<columnar::Time32Type>(), -1000);
  for (const auto& c : cases) {
    auto got = coerce_scalar_value(c.value, c.type);
    // Both sides are optionals, so a refusal and a wrong value are caught by the same comparison.
    EXPECT_EQ(got, c.expected) << c.value.to_string() << " to " << c.type.to_string();
  }
}

TEST(PlannerTest, ListsColumnNames) {
  using V = std::vector<std::string>;
  // EXPECT_TRUE with a fallback value is used because ASSERT_TRUE leaves by a bare return, which a
  // lambda that returns a list cannot contain.
  auto names = [](std::string_view text) {
    auto r = planner().parse_sql_expr(text);
    EXPECT_TRUE(r.has_value()) << text;
    return r ? column_names_in_expr(*r) : V{};
  };
  EXPECT_EQ(names("1 = 1"), V{});
  // y is read by two comparisons and listed once.
  EXPECT_EQ(names("s.a = 1 AND y > 2 AND y < 5"), (V{"s.a", "y"}));
  // A struct and one of its fields count as two separate paths; reading all of s does not absorb
  // s.a.
  EXPECT_EQ(names("s = s AND s.a = 1"), (V{"s", "s.a"}));
  // The order is by character code, so the upper-case M of MyCol sorts before a. The top-level
  // column `a.b` is listed without quotes, in the same form a nested path would have.
  EXPECT_EQ(names("`a.b` + MyCol"), (V{"MyCol", "a.b"}));
  // A path is followed only through plain field accesses on a column. The cast in between ends it,
  // so the answer is the whole column s and not s.b.
  auto through_cast =
      query::get_field(query::CastExpr{query::col("s"), DataType::int64(), false}, "b");
  EXPECT_EQ(column_names_in_expr(through_cast), V{"s"});
}

// The cells of `filter` evaluated on `data` through the whole road: text, alignment,
// simplification, physical planning; a failing step is a test failure naming it.
std::vector<std::string> evaluate_filter(const Planner& p, const columnar::RecordBatchRef& data,
                                         std::string_view filter) {
  auto logical = p.parse_filter(filter);
  // Each step is an EXPECT followed by an early return, since ASSERT does not compile in a
  // function that returns a value. The empty list handed back also fails the caller's comparison,
  // as the expected lists have one cell for each row.
  EXPECT_TRUE(logical.has_value()) << filter << ": " << logical.error().to_string();
  if (!logical) return {};
  auto simplified = p.simplify_expr(*logical);
  EXPECT_TRUE(simplified.has_value()) << filter << ": " << simplified.error().to_string();
  if (!simplified) return {};
  auto physical = p.create_physical_expr(*simplified);
  EXPECT_TRUE(physical.has_value()) << filter << ": " << physical.error().to_string();
  if (!physical) return {};
  auto out = (*physical)->evaluate(*data);
  EXPECT_TRUE(out.has_value()) << filter;
  if (!out) return {};
  // A predicate must give Boolean; comparing cells alone would not show a different type that
  // happened to print the same text.
  EXPECT_EQ((*out)->type(), DataType::boolean()) << filter;
  std::vector<std::string> cells;
  for (int64_t r = 0; r < (*out)->length(); ++r) cells.push_back(query::testing::cell(*out, r));
  return cells;
}

// The whole road: text, alignment, simplification, physical planning, evaluation.
TEST(PlannerTest, FilterRoadEndToEnd) {
  using namespace query::testing;
  auto data =
      batch({"path", "idxed", "y"}, {str({"a/1.jpg", "b/2.jpg", "a/3.png", std::nullopt, "a/%x"}),
                                     bools({true, true, false, true, true}), i64({1, 2, 3, 4, 5})});
  // The planner takes the schema of the very batch it will run on, so the columns it resolves are
  // the ones evaluate finds.
  Planner p(data->schema());
  struct Case {
    std::string_view filter;
    std::vector<std::string> expected;
  };
  // Row 4 has a null path, which makes most of the path filters NULL there. The IS NOT NULL case
  // gives false instead: regexp_match yields null both for a path that does not match and for a
  // null path. The division is an integer one: y / 2 is 0 1 1 2 2, so rows 2 and 3 equal 1. The
  // escaped patterns ask for a real percent sign after a/, which only the last row has.
  const Case cases[] = {
      {"path LIKE 'a/%' AND idxed = true", {"true", "false", "false", "NULL", "true"}},
      {"path LIKE 'a/\\%%' ESCAPE '\\'", {"false", "false", "false", "NULL", "true"}},
      {"path LIKE 'a/\xC3\xA9%%' ESCAPE '\xC3\xA9'", {"false", "false", "false", "NULL", "true"}},
      {"y BETWEEN 2 AND 3 OR y IN (5)", {"false", "true", "true", "false", "true"}},
      {"y / 2 == 1 AND 1 = 1", {"false", "true", "true", "false", "false"}},
      {"regexp_match(path, 'jpg$') IS NOT NULL", {"true", "true", "false", "false", "false"}},
      {"starts_with(path, 'a/') AND NOT contains(path, 'png')",
       {"true", "false", "false", "NULL", "true"}},
  };
  for (const auto& c : cases) EXPECT_EQ(evaluate_filter(p, data, c.filter), c.expected) << c.filter;
  // Parsing lets the unknown name through; it is the physical planning step, which must bind each
  // name to a column, that refuses it.
  auto missing = p.parse_filter("nothere = 1");
  ASSERT_TRUE(missing.has_value());
  EXPECT_FALSE(p.create_physical_expr(*missing).has_value());
  // Int64 against Boolean parses as well, but simplify_expr, which adds the implicit casts, finds
  // none that would make the two comparable. The two checks together show which step is answerable
  // for which error.
  auto mismatch = p.parse_filter("y = idxed");
  ASSERT_TRUE(mismatch.has_value());
  EXPECT_FALSE(p.simplify_expr(*mismatch).has_value());
}

// Generated filters near the depth limit (a list of ids as an OR chain, a long sum) take
// the whole road without exhausting the stack, and answer as short ones do.
TEST(PlannerTest, LongGeneratedFiltersTakeTheWholeRoad) {
  using namespace query::testing;
  auto data = batch({"y"}, {i64({1, 2, std::nullopt, 7000})});
  Planner p(data->schema());
  std::string ids = "y = 0", sum = "y";
  // After 999 rounds `ids` has 1000 terms, for 0 to 999, so 1 and 2 match and 7000 does not. `sum`
  // is y with 999 ones added; compared with 1001 it is true only for y = 2.
  for (int k = 1; k < 1000; ++k) {
    ids += " OR y = " + std::to_string(k);
    sum += " + 1";
  }
  EXPECT_EQ(evaluate_filter(p, data, ids),
            (std::vector<std::string>{"true", "true", "NULL", "false"}));
  EXPECT_EQ(evaluate_filter(p, data, sum + " = 1001"),
            (std::vector<std::string>{"false", "true", "NULL", "false"}));
  // A long AND chain runs each term only on the rows the terms before it leave open: the
  // division at its end never sees the row the first term decided, however the chain nests
  // (parentheses nest up to the parser's bound).
  auto with_zero = batch({"y"}, {i64({0, 1, 2, std::nullopt, 7000})});
  Planner q(with_zero->schema());
  std::string guarded = "y <> 0", nested = "y <> 0";
  // Each added term is true for every non-null row, so only the first and last terms decide. For y
  // = 0 the first is false, and the integer division at the end would be an error if it ran on
  // that row. For y = 7000 the quotient is 1, which is not above 1, hence the last false.
  for (int k = 1; k < 1000; ++k) guarded += " AND y > -" + std::to_string(k);
  for (int k = 1; k < 40; ++k) nested += " AND (y > -" + std::to_string(k);
  guarded += " AND 7000 / y > 1";
  // The loop above opens 39 parentheses, for k from 1 to 39, and this closes the same number. A
  // change to the loop's bound needs the same change here, or the text no longer parses.
  nested += " AND 7000 / y > 1" + std::string(39, ')');
  for (const std::string& filter : {guarded, nested}) {
    EXPECT_EQ(evaluate_filter(q, with_zero, filter),
              (std::vector<std::string>{"false", "true", "true", "NULL", "false"}));
  }
}

// One rule for comparisons, BETWEEN and IN: a literal beside a column takes its type, and a
// literal inside an arithmetic subtree follows that subtree's column, widening the subtree
// (never refusing it) when the column's type cannot hold it. Each filter is evaluated on a
// batch against rows computed by hand: integer division where both sides are integers.
TEST(PlannerTest, CoercionTableEvaluatesAsWritten) {
  using namespace query::testing;
  // The scores are all exact in Float32, so equality with the computed Float64 values can be
  // worked out by hand without rounding. The ratings stay within Int8, while the filters below use
  // numbers such as 300 that do not.
  auto score = columnar::Float32Array::from({0.25f, 1.0f, 1.5f, 1.5f, 4.0f});
  auto rating = columnar::Int8Array::from(std::initializer_list<int8_t>{-100, 0, 1, 2, 100});
  auto data = batch({"id", "score", "rating"}, {i64({1, 2, 3, 4, 5}), score, rating});
  Planner p(data->schema());
  struct Case {
    std::string_view filter;
    std::vector<std::string> expected;
  };
  // For the filters that scale score: score * 2 is 0.5 2 3 3 8 and score * 2.5 is 0.625 2.5 3.75
  // 3.75 10. So id > score * 2.5 holds for ids 1 and 4, and id = score * 2 for ids 2 and 3. id -
  // 300 runs from -299 to -295, below any Int8, so the lower bound on rating holds on every row
  // only if the subtraction is not squeezed into Int8.
  const Case cases[] = {
      // Comparisons. id / 2 is 0 1 1 2 2; id / 2.5 is 0.4 0.8 1.2 1.6 2.0.
      {"score = id / 2", {"false", "true", "false", "false", "false"}},
      {"score < id / 2.5", {"true", "false", "false", "true", "false"}},
      {"id = score * 2", {"false", "true", "true", "false", "false"}},
      {"id > score * 2.5", {"true", "false", "false", "true", "false"}},
      {"rating >= id - 300 AND rating <= id", {"true", "true", "true", "true", "false"}},
      // BETWEEN, the same subtrees.
      {"score BETWEEN id / 2 AND 10", {"true", "true", "true", "false", "true"}},
      {"score BETWEEN id / 2.5 AND 2", {"false", "true", "true", "false", "false"}},
      {"rating BETWEEN id - 300 AND id", {"true", "true", "true", "true", "false"}},
      {"id BETWEEN score * 2 AND score * 2.5", {"false", "true", "true", "false", "false"}},
      // IN lists.
      {"score IN (id / 2, 4)", {"false", "true", "false", "false", "true"}},
      {"score IN (id / 2.5, 1)", {"false", "true", "false", "false", "false"}},
      {"id IN (score * 2, 5)", {"false", "true", "true", "false", "true"}},
      {"rating IN (id - 300, 2)", {"false", "false", "false", "true", "false"}},
  };
  for (const auto& c : cases) {
    // The filter is planned a second time only when the check fails, to show in the message which
    // types the literals were given.
    EXPECT_EQ(evaluate_filter(p, data, c.filter), c.expected)
        << c.filter << " planned as " << p.parse_filter(c.filter)->to_string();
  }
  // The literals as planned: integer ones stay integers beside an integer column.
  EXPECT_EQ(p.parse_filter("score BETWEEN id / 2 AND 10")->to_string(),
            "score BETWEEN id / Int64(2) AND Float32(10.0)");
  // The items of one IN list are typed one by one: 300 shares a subtree with id and stays Int64,
  // while the bare 2 stands directly beside rating and becomes Int8.
  EXPECT_EQ(p.parse_filter("rating IN (id - 300, 2)")->to_string(),
            "rating IN ([id - Int64(300), Int8(2)])");
  // The column id is Int64 and cannot hold 2.5, so the literal stays Float64 and the division is
  // done in floating point.
  EXPECT_EQ(p.parse_filter("score = id / 2.5")->to_string(), "score = id / Float64(2.5)");
  // Beside an 8- or 16-bit column a literal computes as Int32, as integer promotion does.
  EXPECT_EQ(p.parse_filter("rating = rating + 300")->to_string(), "rating = rating + Int32(300)");
  // 3000000000 is above the Int32 maximum of 2147483647, so the usual Int32 is not enough here and
  // the literal stays Int64.
  EXPECT_EQ(p.parse_filter("rating = rating + 3000000000")->to_string(),
            "rating = rating + Int64(3000000000)");
}

// The cells of `filter` over `data` through the planner's whole road: "true", "false",
// "NULL", or the first error's text.
std::vector<std::string> road_cells(const Planner& p, const columnar::RecordBatchRef& data,
                                    std::string_view filter) {
  // Unlike evaluate_filter, no step is a test check here, so a caller can expect an error by
  // giving its text as the only cell. An error nobody expected still fails the comparison, since
  // its text is none of the three cell values.
  auto logical = p.parse_filter(filter);
  if (!logical) return {logical.error().to_string()};
  auto simplified = p.simplify_expr(*logical);
  if (!simplified) return {simplified.error().to_string()};
  auto physical = p.create_physical_expr(*simplified);
  if (!physical) return {physical.error().to_string()};
  auto out = (*physical)->evaluate(*data);
  if (!out) return {out.error().to_string()};
  std::vector<std::string> cells;
  for (int64_t r = 0; r < (*out)->length(); ++r) cells.push_back(query::testing::cell(*out, r));
  return cells;
}

// The cells SQLite gives for `filter` over rows of g (a REAL holding each Float32 value
// exactly), b and x (INTEGER), in row order.
std::vector<std::string> sqlite_cells(const std::vector<std::optional<float>>& g,
                                      const std::vector<std::optional<int64_t>>& b,
                                      const std::vector<std::optional<int64_t>>& x,
                                      std::string_view filter) {
  sqlite3* db = nullptr;
  EXPECT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  EXPECT_EQ(sqlite3_exec(db, "CREATE TABLE t(id INTEGER, g REAL, b INTEGER, x INTEGER)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &insert, nullptr),
            SQLITE_OK);
  for (size_t i = 0; i < g.size(); ++i) {
    // The row number is stored as id so that the SELECT below can restore the order; without ORDER
    // BY, SQL promises none, and the cells are compared by position.
    sqlite3_bind_int64(insert, 1, int64_t(i));
    // Going from float to double loses nothing, so SQLite compares the same number the engine
    // holds in its Float32 column.
    g[i] ? sqlite3_bind_double(insert, 2, double(*g[i])) : sqlite3_bind_null(insert, 2);
    b[i] ? sqlite3_bind_int64(insert, 3, *b[i]) : sqlite3_bind_null(insert, 3);
    x[i] ? sqlite3_bind_int64(insert, 4, *x[i]) : sqlite3_bind_null(insert, 4);
    EXPECT_EQ(sqlite3_step(insert), SQLITE_DONE);
    // A stepped statement must be reset before it can run again. Reset keeps the old bindings,
    // which does no harm because each pass binds all four parameters, nulls included.
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  sqlite3_stmt* select = nullptr;
  // The filter is put in the select list and not in a WHERE, so every row gives a cell; a WHERE
  // would drop false and NULL rows alike and hide the difference. The text goes in as it is, so it
  // must mean the same in SQLite as in the engine's dialect.
  const std::string sql = "SELECT " + std::string(filter) + " FROM t ORDER BY id";
  EXPECT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &select, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  std::vector<std::string> cells;
  // EXPECT does not stop the function when the prepare fails. The statement is then null, so the
  // loop is skipped and an empty list is returned.
  while (select != nullptr && sqlite3_step(select) == SQLITE_ROW) {
    // The null test has to come first: sqlite3_column_int64 gives 0 for NULL, which would read as
    // false.
    if (sqlite3_column_type(select, 0) == SQLITE_NULL) {
      cells.push_back("NULL");
    } else {
      cells.push_back(sqlite3_column_int64(select, 0) != 0 ? "true" : "false");
    }
  }
  // Statements are finalized before the close, because sqlite3_close refuses to close a connection
  // that still has open ones.
  sqlite3_finalize(select);
  sqlite3_close(db);
  return cells;
}

// A number that the column's type cannot hold exactly is compared in the wider type, as
// SQL does: never rounded to the column's type, never refused. SQLite answers on the same
// rows.
TEST(PlannerTest, NumbersAColumnCannotHoldCompareInTheWiderType) {
  using namespace query::testing;
  // 0.1f is about 0.1000000015 as a double, so g = 0.1 is false and g > 0.1 true on the first row;
  // rounding the literal to Float32 would turn both around. 0.5 and 2 are exact in both types, and
  // -0.0 checks that the two zeros compare equal.
  const std::vector<std::optional<float>> g = {0.1f, 0.5f, std::nullopt, 2.0f, -0.0f};
  const std::vector<std::optional<int64_t>> b = {1, 2, std::nullopt, 3, 0};
  const std::vector<std::optional<int64_t>> x = {100, -1, std::nullopt, 0, 127};
  // The Int8 array repeats the values of `x`, which SQLite receives as 64-bit integers. The two
  // lists must be changed together, or the two sides answer for different rows.
  auto data = batch({"g", "b", "x"}, {f32(g), i64(b),
                                      columnar::Int8Array::from(std::vector<std::optional<int8_t>>{
                                          100, -1, std::nullopt, 0, 127})});
  const Planner p(data->schema());
  // Each column meets literals on both sides of its limits. -129 and 300 lie outside Int8, 1.5
  // falls between two integers, and 9223372036854775807 is the largest Int64, which nothing in b
  // exceeds. Lists and ranges mix a number the column can hold with one it cannot, as in x IN
  // (127, 300).
  for (std::string_view filter : {"g = 0.1",
                                  "g != 0.1",
                                  "g < 0.1",
                                  "g > 0.1",
                                  "g <= 0.1",
                                  "g = 0.5",
                                  "g = 2",
                                  "g IN (0.1, 0.5)",
                                  "g NOT IN (0.1, 2)",
                                  "g BETWEEN 0.1 AND 1",
                                  "0.1 = g",
                                  "g = -0.0",
                                  "b = 1.5",
                                  "b != 1.5",
                                  "b < 1.5",
                                  "b >= 1.5",
                                  "b IN (1.5, 2)",
                                  "b BETWEEN 1 AND 2.5",
                                  "b = 1.0",
                                  "b > 9223372036854775807",
                                  "x = 300",
                                  "x < 300",
                                  "x > -129",
                                  "x IN (127, 300)",
                                  "x BETWEEN -200 AND 100"}) {
    EXPECT_EQ(road_cells(p, data, filter), sqlite_cells(g, b, x, filter)) << filter;
  }
  // A literal the column holds exactly still takes its type, so the column is read as it is
  // stored (and a scalar index can answer); one it cannot hold keeps its own.
  EXPECT_EQ(p.parse_filter("g = 0.5")->to_string(), "g = Float32(0.5)");
  EXPECT_EQ(p.parse_filter("b = 1.0")->to_string(), "b = Int64(1)");
  EXPECT_EQ(p.parse_filter("g = 0.1")->to_string(), "g = Float64(0.1)");
  EXPECT_EQ(p.parse_filter("x IN (127, 300)")->to_string(), "x IN ([Int8(127), Int64(300)])");
}

// The cells of the value expression `text` over `data` through the planner's whole road, or
// the first error's text.
std::vector<std::string> road_values(const Planner& p, const columnar::RecordBatchRef& data,
                                     std::string_view text) {
  // The steps are those of road_cells except for the parser entry point: the text is a value and
  // not a predicate, so the cells may be of any type.
  auto logical = p.parse_sql_expr(text);
  if (!logical) return {logical.error().to_string()};
  auto simplified = p.simplify_expr(*logical);
  if (!simplified) return {simplified.error().to_string()};
  auto physical = p.create_physical_expr(*simplified);
  if (!physical) return {physical.error().to_string()};
  auto out = (*physical)->evaluate(*data);
  if (!out) return {out.error().to_string()};
  std::vector<std::string> cells;
  for (int64_t r = 0; r < (*out)->length(); ++r) cells.push_back(query::testing::cell(*out, r));
  return cells;
}

columnar::ArrayRef timestamps(columnar::TimeUnit unit,
                              const std::vector<std::optional<int64_t>>& values) {
  // The unit is part of the column type, so the same integer means seconds in one column and
  // milliseconds in another. An empty optional is appended as a null.
  columnar::PrimitiveBuilder<columnar::TimestampType> b(DataType::timestamp(unit), 0);
  for (auto v : values) b.append_option(v);
  return b.finish();
}

// Dates and timestamps cast to text read as ISO 8601, as SQLite's date() and strftime()
// write the same days, seconds and milliseconds (SQLite covers the years 0000 to 9999).
TEST(PlannerTest, DatesAndTimestampsCastToIsoText) {
  using namespace query::testing;
  // The seed is fixed so that a failing row comes back on the next run.
  std::mt19937_64 random(117);
  auto between = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(random);
  };
  // The two bounds are the first second of year 0 and the first second of year 10000, counted from
  // 1970. Both are whole multiples of 86400, so they also divide into day numbers without a
  // remainder. The upper one is outside the range, hence the - 1 wherever it is used.
  constexpr int64_t kYear0 = -62'167'219'200, kYear10000 = 253'402'300'800;
  // The first four entries of each list are fixed, and the checks at the end of the test read them
  // by position: the epoch, one unit before it, a special value, and null. Day 11016 is
  // 2000-02-29, a leap day in a century year.
  std::vector<std::optional<int32_t>> days = {0, -1, 11'016, std::nullopt};
  std::vector<std::optional<int64_t>> seconds = {0, -1, kYear0, std::nullopt};
  std::vector<std::optional<int64_t>> millis = {0, -1, 1'500, std::nullopt};
  for (int k = 0; k < 300; ++k) {
    days.push_back(static_cast<int32_t>(between(kYear0 / 86'400, kYear10000 / 86'400 - 1)));
    seconds.push_back(between(kYear0, kYear10000 - 1));
    // Every third value is a whole second, so the text form without a fraction is sure to appear
    // as well as the one with three digits. Adding at most 999 ms to the last allowed second still
    // stays below year 10000.
    millis.push_back(*seconds.back() * 1000 + (k % 3 == 0 ? 0 : between(0, 999)));
  }
  auto data = batch({"d", "t", "tm"},
                    {columnar::Date32Array::from(std::span<const std::optional<int32_t>>(days)),
                     timestamps(columnar::TimeUnit::Second, seconds),
                     timestamps(columnar::TimeUnit::Millisecond, millis)});
  const Planner p(data->schema());

  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(":memory:", &db), SQLITE_OK);
  sqlite3_stmt* insert = nullptr;
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE t(k INTEGER, d INTEGER, t INTEGER, tm INTEGER)", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_prepare_v2(db, "INSERT INTO t VALUES (?, ?, ?, ?)", -1, &insert, nullptr),
            SQLITE_OK);
  // The three lists grow together, four fixed entries and then one each per round, so one index
  // serves them all.
  for (size_t k = 0; k < days.size(); ++k) {
    sqlite3_bind_int64(insert, 1, int64_t(k));
    days[k] ? sqlite3_bind_int64(insert, 2, *days[k]) : sqlite3_bind_null(insert, 2);
    seconds[k] ? sqlite3_bind_int64(insert, 3, *seconds[k]) : sqlite3_bind_null(insert, 3);
    millis[k] ? sqlite3_bind_int64(insert, 4, *millis[k]) : sqlite3_bind_null(insert, 4);
    ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE);
    sqlite3_reset(insert);
  }
  sqlite3_finalize(insert);
  // SQLite writes every fraction as three digits; the engine only the digits a value needs.
  const std::string sql =
      "SELECT date(d * 86400, 'unixepoch'), strftime('%Y-%m-%dT%H:%M:%S', t, 'unixepoch'), "
      "CASE WHEN tm % 1000 = 0 THEN strftime('%Y-%m-%dT%H:%M:%S', tm / 1000, 'unixepoch') "
      "ELSE strftime('%Y-%m-%dT%H:%M:%f', tm / 1000.0, 'unixepoch') END FROM t ORDER BY k";
  // The query gives one text column for each type. Its CASE picks the form without a fraction for
  // whole seconds, to match the engine. For -1 ms the remainder is -1 and not 0, so it takes the
  // fraction branch and reads as 23:59:59.999 on the day before the epoch.
  sqlite3_stmt* select = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db, sql.c_str(), -1, &select, nullptr), SQLITE_OK)
      << sqlite3_errmsg(db);
  std::vector<std::vector<std::string>> want(3);
  while (sqlite3_step(select) == SQLITE_ROW) {
    for (int c = 0; c < 3; ++c) {
      const auto* text = sqlite3_column_text(select, c);
      // SQLite returns a null pointer for a NULL column, which is written here as the word cell()
      // uses. The text is copied into a string at once, because the pointer is not valid after the
      // next step.
      want[c].push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
    }
  }
  sqlite3_finalize(select);
  sqlite3_close(db);
  EXPECT_EQ(road_values(p, data, "CAST(d AS STRING)"), want[0]);
  EXPECT_EQ(road_values(p, data, "CAST(t AS STRING)"), want[1]);
  EXPECT_EQ(road_values(p, data, "CAST(tm AS STRING)"), want[2]);

  // In filters and beside text; a text cast of a literal folds while planning.
  auto first = *data->slice(0, 4);
  // Only the third row, day 11016, is that date, and the null day gives NULL and not false.
  EXPECT_EQ(road_cells(p, first, "CAST(d AS STRING) = '2000-02-29'"),
            (std::vector<std::string>{"false", "false", "true", "NULL"}));
  // The third value is 1500 ms, written as 1970-01-01T00:00:01.500, so the pattern also checks
  // that the fraction keeps its three digits.
  EXPECT_EQ(road_cells(p, first, "CAST(tm AS STRING) LIKE '%:01.500'"),
            (std::vector<std::string>{"false", "false", "true", "NULL"}));
  // Row 2 holds the first second of year 0, which checks that the year is padded to four digits.
  EXPECT_EQ(road_values(p, first, "CAST(t AS STRING) || 'Z'")[2], "0000-01-01T00:00:00Z");
  // The literal goes through two casts, text to date and date to text; after simplification one
  // Utf8 constant must be left, with no cast to run per row.
  EXPECT_EQ(p.simplify_expr(*p.parse_sql_expr("CAST(DATE '2024-01-31' AS STRING)"))->to_string(),
            "Utf8(\"2024-01-31\")");
}

// A UInt64 column meets an Int64 one (or a negative literal) exactly for every value, 2^63
// and above and the negatives alike: the answer is that of the two numbers, as a 128-bit
// comparison gives it, never an error of the run.
TEST(PlannerTest, UnsignedAndSignedSixtyFourBitIntegersCompareExactly) {
  using namespace query::testing;
  using Wide = __int128;
  // The values sit around 2^63, where the two types part: 2^63 - 1 is the last number both can
  // hold, and 2^63 and the UInt64 maximum have no Int64 form.
  const std::vector<std::optional<uint64_t>> us = {0,
                                                   5,
                                                   uint64_t{1} << 63,
                                                   (uint64_t{1} << 63) - 1,
                                                   std::numeric_limits<uint64_t>::max(),
                                                   std::nullopt};
  const std::vector<std::optional<int64_t>> is = {
      -1,          0, 5, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::min(),
      std::nullopt};
  std::vector<std::optional<uint64_t>> u;
  std::vector<std::optional<int64_t>> i;
  // Every unsigned value is paired with every signed one, nulls included, which makes 36 rows.
  for (auto a : us) {
    for (auto b : is) {
      u.push_back(a);
      i.push_back(b);
    }
  }
  auto data = batch({"u", "i"}, {u64(u), i64(i)});
  const Planner p(data->schema());
  using Answer = std::function<std::optional<bool>(Wide, Wide)>;
  // Builds the expected cells from 128-bit values, wide enough for both types. `needs_i` says
  // whether the filter reads i: if it does, a null i makes the cell NULL; if not, the null is
  // ignored and a zero is passed, which the answer does not look at.
  auto expected = [&](const Answer& answer, bool needs_i) {
    std::vector<std::string> cells;
    for (size_t r = 0; r < u.size(); ++r) {
      if (!u[r] || (needs_i && !i[r])) {
        cells.push_back("NULL");
        continue;
      }
      auto v = answer(Wide(*u[r]), i[r] ? Wide(*i[r]) : Wide(0));
      cells.push_back(v ? (*v ? "true" : "false") : "NULL");
    }
    return cells;
  };
  const std::pair<std::string_view, std::function<bool(Wide, Wide)>> ops[] = {
      {"=", std::equal_to<Wide>()}, {"<>", std::not_equal_to<Wide>()},
      {"<", std::less<Wide>()},     {"<=", std::less_equal<Wide>()},
      {">", std::greater<Wide>()},  {">=", std::greater_equal<Wide>()}};
  for (const auto& [op, holds] : ops) {
    const std::string forward = fmt::format("u {} i", op), backward = fmt::format("i {} u", op);
    EXPECT_EQ(road_cells(p, data, forward),
              expected([&](Wide a, Wide b) { return holds(a, b); }, true))
        << forward;
    // `answer` is always given u first and i second, so the backward form swaps them before asking
    // the operator: i < u is checked as holds(b, a).
    EXPECT_EQ(road_cells(p, data, backward),
              expected([&](Wide a, Wide b) { return holds(b, a); }, true))
        << backward;
  }
  // Were -1 turned into a UInt64 it would be the largest value and the filter false everywhere.
  // The right answer is true for every u that is not null.
  EXPECT_EQ(road_cells(p, data, "u > -1"), expected([](Wide, Wide) { return true; }, false));
  EXPECT_EQ(road_cells(p, data, "-5 < u"), expected([](Wide, Wide) { return true; }, false));
  EXPECT_EQ(
      road_cells(p, data, "u >= 9223372036854775807"),
      expected([](Wide a, Wide) { return a >= Wide(std::numeric_limits<int64_t>::max()); }, false));
  // The lower bound -1 holds for every unsigned value, so the range comes down to u <= i, and a
  // null i leaves it NULL.
  EXPECT_EQ(road_cells(p, data, "u BETWEEN -1 AND i"),
            expected([](Wide a, Wide b) { return a <= b; }, true));
  // An IN list holding the other column: NULL where no item matches and the column is null.
  EXPECT_EQ(road_cells(p, data, "u IN (-1, i)"), [&] {
    // No unsigned value equals -1, so the first item never matches and the answer rests on i
    // alone.
    std::vector<std::string> cells;
    for (size_t r = 0; r < u.size(); ++r) {
      if (!u[r])
        cells.push_back("NULL");
      else if (!i[r])
        cells.push_back("NULL");
      else
        cells.push_back(Wide(*u[r]) == Wide(*i[r]) ? "true" : "false");
    }
    return cells;
  }());
}

// A list literal may hold NULL: the first element that is not NULL decides the item type.
TEST(PlannerTest, ListLiteralsHoldingNull) {
  // The null comes after the text in one case and before the values in the others, since the
  // search for the item type must step over leading nulls.
  for (std::string_view text : {"['l01', NULL]", "[NULL, 'l01']", "[NULL, 1, 2]"}) {
    auto list = planner().parse_sql_expr(text);
    ASSERT_TRUE(list.has_value()) << text << ": " << list.error();
    const auto& value = list->as<query::Literal>()->value;
    // The expected type is read off the text itself: a quote mark means the items are texts,
    // otherwise they are integers.
    EXPECT_EQ(value.data_type().value_field()->type(),
              text.find("'") != std::string_view::npos ? DataType::utf8() : DataType::int64())
        << text;
    // This counts nulls among the lists, not among their items: a list that holds a NULL is still
    // a value.
    EXPECT_EQ(value.to_array()->null_count(), 0) << text;
  }
  EXPECT_EQ(
      query::testing::cell(
          planner().parse_sql_expr("['l01', NULL]")->as<query::Literal>()->value.to_array(), 0),
      "[l01, null]");
  // With no element that has a type, the items are of type Null, the same as for an empty list.
  auto nulls = planner().parse_sql_expr("[NULL, NULL]");
  ASSERT_TRUE(nulls.has_value()) << nulls.error();
  EXPECT_EQ(nulls->as<query::Literal>()->value.data_type(), DataType::list(DataType::null()));
}

// The engine's table of SQL semantics, as filter texts through the planner's whole road:
// three-valued logic, guarded division, widening arithmetic, IN with NULL, ILIKE, texts
// beside dates. Where the planner's own literal rule refuses a text the refusal is the
// expected answer.
TEST(PlannerTest, SqlSemanticsTableThroughTheFilterRoad) {
  using namespace query::testing;
  // The batch has four rows, and n / z alone fails on it with a division by zero. The guarded
  // forms z <> 0 AND ... and z = 0 OR ... must therefore keep the division away from the rows
  // their first term has settled.
  auto data = sql_semantics_batch();
  Planner p(data->schema());
  auto road = [&](std::string_view text) { return road_cells(p, data, text); };
  // n IN (10, NULL) can be true or NULL but not false, because an item that is NULL might have
  // matched; NOT IN can likewise not be true. On the first row i8 is 100: 100 + 100 is 200, beyond
  // the Int8 maximum of 127, and comes out right because the literal widens the sum. i8 * i8 has
  // no literal to widen it, so 100 * 100 is an overflow error. u8 - 1 goes below zero and must not
  // wrap around.
  struct Case {
    std::string_view filter;
    std::vector<std::string> want;  // or one error text
  } cases[] = {
      {"z <> 0 AND n / z > 1", {"false", "true", "NULL", "NULL"}},
      {"z = 0 OR n / z > 1", {"true", "true", "NULL", "NULL"}},
      {"n / z > 1", {"Arrow error: Divide by zero error"}},
      {"p AND q", {"NULL", "false", "false", "NULL"}},
      {"p OR q", {"true", "NULL", "NULL", "true"}},
      {"n IN (10, NULL)", {"true", "NULL", "NULL", "NULL"}},
      {"n NOT IN (10, NULL)", {"false", "NULL", "NULL", "NULL"}},
      {"n / 4 = 1", {"false", "true", "false", "NULL"}},
      {"u ILIKE '\xC3\xA9%'", {"true", "false", "NULL", "true"}},
      {"t = d", {"true", "true", "NULL", "false"}},
      {"CAST(t AS DATE) = d", {"true", "true", "NULL", "false"}},
      // A literal beside a narrow integer widens it; overflow is an error, never a wrap.
      {"i8 + 100 > 150", {"true", "false", "NULL", "false"}},
      {"u8 + 1 = 256", {"true", "false", "false", "NULL"}},
      {"u8 - 1 < 0", {"false", "true", "false", "NULL"}},
      {"100 + i8 = 200", {"true", "false", "NULL", "false"}},
      {"i8 * 1000 - 1 = 99999", {"true", "false", "NULL", "false"}},
      {"i8 * i8 > 0", {"Arrow error: Arithmetic overflow: Overflow happened on: 100 * 100"}},
      {"n * 9223372036854775807 > 0",
       {"Arrow error: Arithmetic overflow: Overflow happened on: 10 * 9223372036854775807"}},
  };
  for (const auto& c : cases) EXPECT_EQ(road(c.filter), c.want) << c.filter;
  // Text never takes a number literal here: the filter is refused, not compared as text.
  EXPECT_TRUE(road("digits > 9")[0].starts_with(
      "Invalid user input: Received literal Int64(9) and could not convert to literal of type "
      "'Utf8'"));
}

TEST(PlannerTest, CastListF16) {
  CastListF16Udf udf;
  // The item field has an unusual name and is not nullable, so a return type built from defaults
  // would be noticed.
  auto item = Field::make("v", DataType::float32(), false);
  DataType vectors[] = {DataType::fixed_size_list(item, 768), DataType::list(item)};
  for (const auto& type : vectors) {
    // return_type takes a span of argument types; a span of length one over the loop variable
    // gives it the single argument without building an array.
    auto out = udf.return_type(std::span<const DataType>(&type, 1));
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->id(), type.id());
    EXPECT_EQ(out->value_field()->name(), "v");
    EXPECT_FALSE(out->value_field()->nullable());
    EXPECT_EQ(out->value_field()->type(), DataType::float16());
  }
  // The two refusals have different messages: a list with the wrong item type names the item types
  // allowed, and an argument that is no list names the list kinds.
  DataType ints = DataType::list(DataType::int32());
  EXPECT_NE(udf.return_type(std::span<const DataType>(&ints, 1))
                .error()
                .to_string()
                .find("cast_list_f16 only supports list of float32 or float16"),
            std::string::npos);
  DataType plain = DataType::float32();
  EXPECT_NE(udf.return_type(std::span<const DataType>(&plain, 1))
                .error()
                .to_string()
                .find("only supports FixedSizeList/List arguments"),
            std::string::npos);

  // The list starts as Float64, which the cast does not take, so it is first coerced to Float32
  // items.
  auto list = ScalarValue::list(query::testing::f64({1.0, 2.5}));
  auto as_f32 = coerce_scalar_value(*list, DataType::list(DataType::float32()));
  ASSERT_TRUE(as_f32.has_value());
  query::ColumnarValue arg(as_f32->to_array());
  auto cast = udf.invoke(std::span<const query::ColumnarValue>(&arg, 1), 1);
  ASSERT_TRUE(cast.has_value()) << cast.error().to_string();
  EXPECT_EQ((*cast->array())->type(), DataType::list(DataType::float16()));
  // The same value handed over as a scalar and not as an array is refused, so callers must turn it
  // into an array first.
  query::ColumnarValue scalar_arg(*as_f32);
  EXPECT_FALSE(udf.invoke(std::span<const query::ColumnarValue>(&scalar_arg, 1), 1).has_value());

  // y is an Int64 column, yet the call parses: the planner resolves the name and does not check
  // the argument's type at this stage.
  EXPECT_EQ(filter_text("_cast_list_f16(y) IS NULL"), "_cast_list_f16(y) IS NULL");
}

TEST(SqlTest, DoubleEqualsAndQuotes) {
  // Both spellings must give equal statement trees, so that nothing after the parser needs to know
  // that == exists.
  auto a = parse_sql_statement("SELECT 1 FROM t WHERE a == 1");
  auto b = parse_sql_statement("SELECT 1 FROM t WHERE a = 1");
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(*a, *b);
  // Double quotes make a text value and backticks a name. The space and the dot inside the
  // backticks belong to that one name and do not split it into a path.
  auto quoted = parse_sql_statement("SELECT \"w\", `w x.y` FROM t");
  ASSERT_TRUE(quoted.has_value());
  const auto& items = quoted->query.plain_select()->projection;
  EXPECT_TRUE(items[0].expr->is<query::Value>());
  ASSERT_TRUE(items[1].expr->is<query::Ident>());
  EXPECT_EQ(items[1].expr->as<query::Ident>()->value, "w x.y");
  // A name that starts with a digit is refused unless it stands in backticks. Only the prefix
  // written by filter_text is compared, so the wording of the error is left open.
  EXPECT_EQ(filter_text("1a = 1").substr(0, 7), "error: ");
  EXPECT_EQ(filter_text("`1a` = 1"), "1a = Int64(1)");
}

}  // namespace
}  // namespace quarn_sql
