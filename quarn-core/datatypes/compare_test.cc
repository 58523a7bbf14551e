#include "quarn-core/datatypes/compare.h"

#include <gtest/gtest.h>

namespace quarn_core {
namespace {

using columnar::DataType;

Field leaf(std::string name, std::string type, bool nullable = true, int32_t id = -1) {
  Field f;
  f.name = std::move(name);
  f.id = id;
  f.logical_type = {std::move(type)};
  f.nullable = nullable;
  return f;
}

Field strct(std::string name, std::vector<Field> children) {
  Field f = leaf(std::move(name), "struct");
  f.children = std::move(children);
  return f;
}

Schema schema_of(std::vector<Field> fields) {
  Schema schema;
  schema.fields = std::move(fields);
  return schema;
}

struct DifferenceCase {
  std::string name;
  Schema actual;
  Schema expected;
  CompatibilityOptions options;
  std::string difference;  // empty: compatible
};

TEST(CheckSchemaCompatible, DifferenceTexts) {
  CompatibilityOptions order_free{.ignore_field_order = true};
  CompatibilityOptions allow_missing{.allow_missing_if_nullable = true};
  CompatibilityOptions one_way{.nullability = NullabilityRule::OneWay};
  CompatibilityOptions ids{.compare_field_ids = true};
  CompatibilityOptions metadata{.compare_metadata = true};
  Schema meta_a = schema_of({leaf("a", "int32")});
  meta_a.metadata = {{"k", "1"}};
  Schema meta_b = schema_of({leaf("a", "int32")});
  meta_b.metadata = {{"k", "2"}};
  Field with_meta = leaf("a", "int32");
  with_meta.metadata = {{"x", "y"}};

  const DifferenceCase cases[] = {
      {"order",
       schema_of({leaf("a", "int32"), leaf("b", "int32")}),
       schema_of({leaf("b", "int32"), leaf("a", "int32")}),
       {},
       "fields in different order, expected: [b, a], actual: [a, b]"},
      {"order ignored", schema_of({leaf("a", "int32"), leaf("b", "int32")}),
       schema_of({leaf("b", "int32"), leaf("a", "int32")}), order_free, ""},
      {"missing nullable",
       schema_of({leaf("a", "int32")}),
       schema_of({leaf("a", "int32"), leaf("c", "int32")}),
       {},
       "fields did not match, missing=[c], unexpected=[]"},
      {"missing allowed", schema_of({leaf("a", "int32")}),
       schema_of({leaf("a", "int32"), leaf("c", "int32")}), allow_missing, ""},
      {"missing non-nullable", schema_of({leaf("a", "int32"), leaf("z", "int32")}),
       schema_of({leaf("a", "int32"), leaf("c", "int32", false)}), allow_missing,
       "fields did not match, missing=[c], unexpected=[z]"},
      {"one way accepts non-nullable data", schema_of({leaf("a", "int32", false)}),
       schema_of({leaf("a", "int32")}), one_way, ""},
      {"one way refuses nullable data", schema_of({leaf("a", "int32", true)}),
       schema_of({leaf("a", "int32", false)}), one_way,
       "`a` should have nullable=false but nullable=true"},
      {"nested type",
       schema_of({strct("s", {leaf("x", "int32")})}),
       schema_of({strct("s", {leaf("x", "int64")})}),
       {},
       "`s` had mismatched children: `s.x` should have type int64 but type was int32"},
      {"nested missing",
       schema_of({strct("s", {leaf("x", "int32")})}),
       schema_of({strct("s", {leaf("x", "int32"), leaf("y", "int32")})}),
       {},
       "`s` had mismatched children: fields did not match, missing=[s.y], "
       "unexpected=[]"},
      {"ids and type in one entry", schema_of({leaf("a", "int32", true, 1)}),
       schema_of({leaf("a", "int64", true, 2)}), ids,
       "`a` should have id 2 but id was 1, `a` should have type int64 but type "
       "was int32"},
      {"field metadata", schema_of({with_meta}), schema_of({leaf("a", "int32")}), metadata,
       "metadata for `a` did not match expected metadata"},
      {"schema metadata", meta_a, meta_b, metadata,
       "metadata did not match, expected: {\"k\": \"2\"}, actual: {\"k\": \"1\"}"},
  };
  for (const auto& c : cases) {
    auto result = check_schema_compatible(c.actual, c.expected, c.options);
    EXPECT_EQ(schema_compatible(c.actual, c.expected, c.options), c.difference.empty()) << c.name;
    if (c.difference.empty()) {
      EXPECT_TRUE(result.has_value()) << c.name << ": " << result.error();
    } else {
      ASSERT_FALSE(result.has_value()) << c.name;
      EXPECT_EQ(result.error().kind(), QuarnErrorKind::SchemaMismatch);
      EXPECT_EQ(result.error().text(), c.difference) << c.name;
      EXPECT_TRUE(
          result.error().to_string().starts_with("Append with different schema: " + c.difference));
    }
  }
}

TEST(CheckSchemaCompatible, DictionariesAndUnknownReason) {
  // Dictionaries without loaded values never compare equal.
  Field d = leaf("d", "dict:string:int32:false");
  d.dictionary = Dictionary{};
  CompatibilityOptions options{.compare_dictionary = true};
  auto result = check_schema_compatible(schema_of({d}), schema_of({d}), options);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "dictionary for `d` did not match expected dictionary");

  // A repeated name fails the positional check but has no difference to explain.
  auto repeated = check_schema_compatible(schema_of({leaf("a", "int32"), leaf("a", "int32")}),
                                          schema_of({leaf("a", "int32")}), {});
  ASSERT_FALSE(repeated.has_value());
  EXPECT_EQ(repeated.error().text(), "unknown reason");
}

TEST(IntersectField, StructsKeepCommonChildren) {
  Field first = strct("s", {leaf("a", "int32"), leaf("b", "string")});
  Field second = strct("s", {leaf("b", "string"), leaf("c", "int32")});
  auto both = intersect_field(first, second, false);
  ASSERT_TRUE(both.has_value());
  ASSERT_EQ(both->children.size(), 1u);
  EXPECT_EQ(both->children[0].name, "b");

  auto different = intersect_field(leaf("a", "int32"), leaf("a", "int64"), false);
  ASSERT_FALSE(different.has_value());
  EXPECT_EQ(different.error().kind(), QuarnErrorKind::Arrow);
  EXPECT_EQ(different.error().text(),
            "Attempt to intersect different fields: (a, Int32) and (a, Int64)");
  EXPECT_EQ(
      intersect_field(leaf("a", "int32", true, 0), leaf("a", "int64"), true)->logical_type.text,
      "int32");
  EXPECT_EQ(intersect_field(leaf("a", "int32"), leaf("b", "int32"), false).error().text(),
            "Attempt to intersect different fields: a and b");

  Schema one = schema_of({leaf("a", "int32", true, 0), leaf("b", "int32", true, 1)});
  one.metadata = {{"m", "1"}};
  Schema two = schema_of({leaf("b", "int32"), leaf("z", "int32"), leaf("a", "int32")});
  auto schema = intersect_schema(one, two);
  ASSERT_TRUE(schema.has_value());
  ASSERT_EQ(schema->fields.size(), 2u);
  EXPECT_EQ(schema->fields[0].name, "b");
  EXPECT_EQ(schema->fields[0].id, 1);
  EXPECT_EQ(schema->metadata, one.metadata);
}

TEST(ProjectByField, TypesDecide) {
  Field ts = leaf("t", "timestamp:us:-");
  EXPECT_TRUE(project_field_by_field(ts, ts, true).has_value());
  auto to_date = project_field_by_field(ts, leaf("t", "date32:day"), true);
  ASSERT_FALSE(to_date.has_value());
  EXPECT_EQ(to_date.error().text(),
            "Attempt to project field by different types: Timestamp(Microsecond, None) and Date32");
  EXPECT_EQ(project_field_by_field(ts, leaf("u", "date32:day"), true).error().text(),
            "Attempt to project field by different names: t and u");

  Field s = strct("s", {leaf("x", "int32"), leaf("y", "string")});
  auto only_y = project_field_by_field(s, strct("s", {leaf("y", "string")}), true);
  ASSERT_TRUE(only_y.has_value());
  ASSERT_EQ(only_y->children.size(), 1u);
  EXPECT_EQ(only_y->children[0].name, "y");
  EXPECT_EQ(project_field_by_field(s, strct("s", {leaf("q", "int32")}), true).error().text(),
            "Attempt to project non-existed field: q on " + s.to_string());

  auto mismatch = project_field_by_field(leaf("a", "int32"), leaf("a", "string"), true);
  EXPECT_EQ(mismatch.error().text(),
            "Attempt to project incompatible fields: Field(id=-1, name=a, type=int32) and "
            "Field(id=-1, name=a, type=string)");
  EXPECT_TRUE(project_field_by_field(leaf("a", "int32"), leaf("a", "string"), false).has_value());

  Schema schema = schema_of({leaf("a", "int32", true, 0), s});
  auto requested = columnar::Schema({columnar::Field::make("a", DataType::int32())});
  EXPECT_EQ(project_schema_by_schema(schema, requested, false, true)->fields.size(), 1u);
  auto missing = columnar::Schema({columnar::Field::make("zz", DataType::int32())});
  EXPECT_EQ(project_schema_by_schema(schema, missing, false, true).error().text(),
            "Field zz not found");
  EXPECT_TRUE(project_schema_by_schema(schema, missing, true, true)->fields.empty());
}

TEST(FieldExclude, RemovesCoveredChildren) {
  Field s = strct("s", {leaf("x", "int32"), strct("t", {leaf("y", "int32"), leaf("z", "int32")})});
  auto rest = field_exclude(s, strct("s", {leaf("x", "int32"), strct("t", {leaf("y", "int32")})}));
  ASSERT_TRUE(rest.has_value());
  ASSERT_EQ(rest->children.size(), 1u);
  ASSERT_EQ(rest->children[0].children.size(), 1u);
  EXPECT_EQ(rest->children[0].children[0].name, "z");
  EXPECT_FALSE(field_exclude(s, s).has_value());
  EXPECT_FALSE(field_exclude(leaf("a", "int32"), leaf("a", "int32")).has_value());
}

}  // namespace
}  // namespace quarn_core
