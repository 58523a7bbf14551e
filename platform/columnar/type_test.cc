/*
 * Pins down the observable contract of the columnar type layer: how types, fields, schemas and
 * errors print, when they compare equal, how wide and of what class a type is, and what validation
 * and lookups report on bad input. Values are built through the factory functions and compared
 * with literal texts or numbers, so a changed space, quote or word in a rendering fails here. The
 * tests share no state and can run in any order.
 */
#include "platform/columnar/type.h"

#include <gtest/gtest.h>

namespace columnar {
namespace {

TEST(DataTypeTest, DebugTextsOfEveryFamily) {
  // Leaves the trailing arguments of `Field::make` at their defaults, which the text below shows
  // as nullable with empty metadata. The nested cases reuse this one field, so their expected
  // texts differ only in the wrapper around `item_text`.
  auto item = Field::make("item", DataType::float32());
  const std::string item_text =
      "Field { name: \"item\", data_type: Float32, nullable: true, dict_id: 0, "
      "dict_is_ordered: false, metadata: {} }";
  struct Case {
    DataType type;
    std::string text;
  };
  // Parameters appear in the text just as given: the negative scale of `decimal256(76, -2)` keeps
  // its sign, and a timestamp without a zone prints `None` while one with a zone prints
  // `Some("UTC")`.
  std::vector<Case> cases = {
      {DataType::null(), "Null"},
      {DataType::boolean(), "Boolean"},
      {DataType::int8(), "Int8"},
      {DataType::uint64(), "UInt64"},
      {DataType::float16(), "Float16"},
      {DataType::float32(), "Float32"},
      {DataType::decimal128(38, 10), "Decimal128(38, 10)"},
      {DataType::decimal256(76, -2), "Decimal256(76, -2)"},
      {DataType::date32(), "Date32"},
      {DataType::date64(), "Date64"},
      {DataType::time32(TimeUnit::Millisecond), "Time32(Millisecond)"},
      {DataType::time64(TimeUnit::Nanosecond), "Time64(Nanosecond)"},
      {DataType::timestamp(TimeUnit::Microsecond), "Timestamp(Microsecond, None)"},
      {DataType::timestamp(TimeUnit::Second, "UTC"), "Timestamp(Second, Some(\"UTC\"))"},
      {DataType::duration(TimeUnit::Nanosecond), "Duration(Nanosecond)"},
      {DataType::interval(IntervalUnit::MonthDayNano), "Interval(MonthDayNano)"},
      {DataType::binary(), "Binary"},
      {DataType::large_binary(), "LargeBinary"},
      {DataType::fixed_size_binary(16), "FixedSizeBinary(16)"},
      {DataType::utf8(), "Utf8"},
      {DataType::large_utf8(), "LargeUtf8"},
      {DataType::utf8_view(), "Utf8View"},
      {DataType::list(item), "List(" + item_text + ")"},
      {DataType::large_list(item), "LargeList(" + item_text + ")"},
      {DataType::fixed_size_list(item, 768), "FixedSizeList(" + item_text + ", 768)"},
      {DataType::list_view(item), "ListView(" + item_text + ")"},
      {DataType::struct_({}), "Struct([])"},
      {DataType::dictionary(DataType::int32(), DataType::utf8()), "Dictionary(Int32, Utf8)"},
      {DataType::union_({0}, {item}, UnionMode::Dense), "Union([(0, " + item_text + ")], Dense)"},
  };
  // `debug()`, `to_string()` and the fmt formatter must agree on one text, so a change to one of
  // them has to be made to the others too.
  for (const auto& c : cases) {
    EXPECT_EQ(c.type.debug(), c.text);
    EXPECT_EQ(c.type.to_string(), c.text);
    EXPECT_EQ(fmt::format("{}", c.type), c.text);
  }
}

TEST(DataTypeTest, StructAndMetadataTexts) {
  // The metadata is given as k, b but expected as b, k: output is ordered by key, not by
  // insertion. The quote inside the value `x"y` must come out escaped.
  auto a = Field::make("a", DataType::int32(), false, {{"k", "v"}, {"b", "x\"y"}});
  auto t = DataType::struct_({a, Field::make("b", DataType::utf8())});
  EXPECT_EQ(t.debug(),
            "Struct([Field { name: \"a\", data_type: Int32, nullable: false, dict_id: 0, "
            "dict_is_ordered: false, metadata: {\"b\": \"x\\\"y\", \"k\": \"v\"} }, Field { name: "
            "\"b\", data_type: Utf8, nullable: true, dict_id: 0, dict_is_ordered: false, "
            "metadata: {} }])");
  Schema s({Field::make("x", DataType::int64())}, {{"m", "1"}});
  EXPECT_EQ(s.debug(),
            "Schema { fields: [Field { name: \"x\", data_type: Int64, nullable: true, dict_id: 0, "
            "dict_is_ordered: false, metadata: {} }], metadata: {\"m\": \"1\"} }");
  // For this schema of one field, `to_string()` equals the text of that field alone: the schema
  // metadata m=1 shows up in `debug()` but not here.
  EXPECT_EQ(s.to_string(), s.field(0)->to_string());
}

TEST(DataTypeTest, EqualityRespectsParametersAndChildFields) {
  EXPECT_EQ(DataType::int32(), DataType::int32());
  EXPECT_NE(DataType::int32(), DataType::uint32());
  // A missing zone is not the same as UTC, so these two types differ although their unit is the
  // same.
  EXPECT_NE(DataType::timestamp(TimeUnit::Second), DataType::timestamp(TimeUnit::Second, "UTC"));
  EXPECT_EQ(DataType::decimal128(10, 2), DataType::decimal128(10, 2));
  EXPECT_NE(DataType::decimal128(10, 2), DataType::decimal128(10, 3));
  EXPECT_NE(DataType::fixed_size_list(DataType::float32(), 3),
            DataType::fixed_size_list(DataType::float32(), 4));
  // Both lists hold int32 but their child fields differ, which is enough to make `==` fail.
  // `equals_ignoring_fields` accepts the pair, yet still compares the child types, so int32
  // against int64 remains unequal.
  auto named = DataType::list(Field::make("element", DataType::int32()));
  auto item = DataType::list(DataType::int32());
  EXPECT_NE(named, item);
  EXPECT_TRUE(named.equals_ignoring_fields(item));
  EXPECT_FALSE(named.equals_ignoring_fields(DataType::list(DataType::int64())));
}

TEST(DataTypeTest, WidthsAndClassification) {
  // `primitive_width` counts bytes, `bit_width` bits. Decimal width follows the storage and not
  // the precision: `decimal128(5, 0)` still takes 16 bytes. Types without a fixed width, such as
  // utf8, give `nullopt` rather than 0.
  EXPECT_EQ(DataType::int16().primitive_width(), 2);
  EXPECT_EQ(DataType::float16().primitive_width(), 2);
  EXPECT_EQ(DataType::decimal128(5, 0).primitive_width(), 16);
  EXPECT_EQ(DataType::decimal256(5, 0).primitive_width(), 32);
  EXPECT_EQ(DataType::interval(IntervalUnit::YearMonth).primitive_width(), 4);
  EXPECT_EQ(DataType::interval(IntervalUnit::DayTime).primitive_width(), 8);
  EXPECT_EQ(DataType::interval(IntervalUnit::MonthDayNano).primitive_width(), 16);
  EXPECT_EQ(DataType::fixed_size_binary(7).primitive_width(), 7);
  EXPECT_EQ(DataType::utf8().primitive_width(), std::nullopt);
  EXPECT_EQ(DataType::boolean().bit_width(), 1);
  EXPECT_TRUE(DataType::fixed_size_list(DataType::float32(), 2).is_nested());
  // A dictionary counts as nested because it wraps other types, even when its key and value types
  // are flat.
  EXPECT_TRUE(DataType::dictionary(DataType::int8(), DataType::utf8()).is_nested());
  EXPECT_FALSE(DataType::utf8().is_nested());
  EXPECT_TRUE(DataType::timestamp(TimeUnit::Second).is_primitive());
  // Boolean has a bit width of 1 but is not primitive, so code that branches on `is_primitive`
  // must handle it separately.
  EXPECT_FALSE(DataType::boolean().is_primitive());
  EXPECT_TRUE(DataType::large_utf8().is_string());
  // A map type can be constructed and still report that it is unsupported; building a type is no
  // proof that it can be used.
  EXPECT_FALSE(DataType::map(Field::make("entries", DataType::struct_({})), false).is_supported());
}

TEST(DataTypeTest, ValidateRejectsBadParameters) {
  struct Case {
    DataType type;
    std::string message;
  };
  // The factories accept these parameters without complaint; the rejection comes from
  // `validate_type`. The cases cover a precision of 39 over the limit of 38, a scale of 6 above a
  // precision of 5, a unit that does not fit time32, a non-integer dictionary key and a negative
  // list size.
  std::vector<Case> cases = {
      {DataType::decimal128(39, 0), "Decimal128 precision 39 is out of range [1, 38]"},
      {DataType::decimal128(5, 6), "Decimal128 scale 6 is greater than precision 5"},
      {DataType::time32(TimeUnit::Nanosecond), "Time32(Nanosecond) is not a valid type"},
      {DataType::dictionary(DataType::utf8(), DataType::utf8()),
       "Dictionary key type must be integer, but was Utf8"},
      {DataType::fixed_size_list(DataType::int8(), -1), "FixedSizeList size -1 is negative"},
  };
  for (const auto& c : cases) {
    auto status = validate_type(c.type);
    // ASSERT rather than EXPECT, since the lines below read `error()`, which must not be touched
    // when the status holds a value.
    ASSERT_FALSE(status.has_value()) << c.type.debug();
    EXPECT_EQ(status.error().kind(), ErrorKind::InvalidArgument);
    EXPECT_EQ(status.error().message(), c.message);
  }
  // A precision of 76 passes for decimal256, so the limit of 38 belongs to decimal128 alone.
  EXPECT_TRUE(validate_type(DataType::decimal256(76, 10)).has_value());
}

TEST(SchemaTest, EqualityWithAndWithoutMetadata) {
  // `a` carries metadata on both its field and the schema, `b` on neither, so ignoring metadata
  // has to reach down into the fields. Nullability is not metadata and still separates two
  // schemas.
  auto a = Schema::make({Field::make("x", DataType::int32(), true, {{"k", "1"}})}, {{"s", "1"}});
  auto b = Schema::make({Field::make("x", DataType::int32())});
  EXPECT_FALSE(*a == *b);
  EXPECT_TRUE(a->equals_ignoring_metadata(*b));
  EXPECT_FALSE(
      a->equals_ignoring_metadata(*Schema::make({Field::make("x", DataType::int32(), false)})));
  // Equality is by content: a second schema object built from the same fields and metadata
  // compares equal.
  EXPECT_TRUE(*a == *Schema::make(a->fields(), a->metadata()));
}

TEST(SchemaTest, LookupsAndProjection) {
  auto s = Schema::make({Field::make("a", DataType::int32()), Field::make("b", DataType::utf8())});
  EXPECT_EQ(s->index_of("b"), 1);
  EXPECT_EQ(s->field_by_name("zz"), nullptr);
  // `index_of_or_error` names the missing field and lists the valid ones, whereas `field_by_name`
  // signals the same miss with a null pointer.
  auto missing = s->index_of_or_error("zz");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(),
            "Schema error: Unable to get field named \"zz\". Valid fields: [\"a\", \"b\"]");
  // Projection follows the order of the indices, so {1, 0} puts "b" first. Index 2 is one past the
  // end of this schema of two fields and yields an error.
  int idx[] = {1, 0};
  auto p = s->project(idx);
  ASSERT_TRUE(p);
  EXPECT_EQ((*p)->field(0)->name(), "b");
  int bad[] = {2};
  EXPECT_FALSE(s->project(bad));
}

TEST(ErrorTest, DisplayTexts) {
  EXPECT_EQ(Error(ErrorKind::InvalidArgument, "x").to_string(), "Invalid argument error: x");
  EXPECT_EQ(Error(ErrorKind::Schema, "x").to_string(), "Schema error: x");
  // Kinds with a fixed text, such as this one, print without the colon and message that the other
  // kinds append.
  EXPECT_EQ(Error(ErrorKind::DivideByZero, "").to_string(), "Divide by zero error");
  EXPECT_EQ(Error(ErrorKind::DictionaryKeyOverflow, "").to_string(),
            "Dictionary key bigger than the key type");
  EXPECT_EQ(fmt::format("{}", Error(ErrorKind::Cast, "y")), "Cast error: y");
}

}  // namespace
}  // namespace columnar
