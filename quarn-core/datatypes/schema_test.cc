/*
 * Tests the schema functions on one small sample with known ids and on a few hand-built leaf
 * fields. The sample is made through `schema_from_arrow`, so the expected ids throughout rest on
 * that conversion's pre-order numbering. Many tests then alter one thing in a fresh sample, such
 * as a name, an id or a storage class, to reach a single case. Expected name lists are flattened
 * in pre-order, so they show both which fields remain and where they sit.
 */
#include "quarn-core/datatypes/schema.h"

#include <gtest/gtest.h>

#include "quarn-core/datatypes/compare.h"

namespace quarn_core {
namespace {

using columnar::DataType;

// a: Int32, s: Struct{x: Int32, y: Utf8}, b: Utf8 -> ids a=0, s=1, x=2, y=3, b=4.
Field leaf(std::string name, std::string type, int32_t id = -1) {
  // Made without Arrow, so the id stays unset at -1 unless the caller picks one; tests use this
  // for ids that conversion would not assign.
  Field f;
  f.name = std::move(name);
  f.id = id;
  f.logical_type = {std::move(type)};
  return f;
}

// Without `ids` the projection selects nothing until some are added. The source takes over the
// schema, so the caller's own copy can change or go away.
Projection projection_of(Schema schema, std::set<int32_t> ids = {}) {
  Projection projection;
  projection.field_ids = std::move(ids);
  projection.base = schema_source(std::move(schema));
  return projection;
}

// The metadata entry is there so that tests can see whether an operation carries it over.
Schema sample() {
  auto s = DataType::struct_({columnar::Field::make("x", DataType::int32()),
                              columnar::Field::make("y", DataType::utf8())});
  auto arrow = columnar::Schema(
      {columnar::Field::make("a", DataType::int32()), columnar::Field::make("s", s),
       columnar::Field::make("b", DataType::utf8())},
      {{"k", "v"}});
  return schema_from_arrow(arrow).value();
}

// Flattens the tree, so a child stands right after its parent: s with x and y reads "s", "x", "y".
std::vector<std::string> names(const Schema& schema) {
  std::vector<std::string> out;
  for (const Field* f : fields_pre_order(schema.fields)) out.push_back(f->name);
  return out;
}

TEST(Schema, FromArrowAssignsPreOrderIds) {
  Schema schema = sample();
  EXPECT_EQ(field_ids_pre_order(schema.fields), (std::vector<int32_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(field_by_path(schema, "s.x")->parent_id, 1);
  EXPECT_EQ(field_by_path(schema, "s.y")->parent_id, 1);
  EXPECT_EQ(field_by_path(schema, "a")->parent_id, -1);
  // One miss at the top level and one below it: the first ends before any child is looked up, the
  // second inside the children of s.
  EXPECT_EQ(field_by_path(schema, "zz.x"), nullptr);
  EXPECT_EQ(field_by_path(schema, "s.zz"), nullptr);
  // Going to Arrow, back and to Arrow again must lose nothing that the Arrow form carries.
  EXPECT_EQ(*schema_to_arrow(schema),
            *schema_to_arrow(schema_from_arrow(*schema_to_arrow(schema)).value()));
  // Id 3 is y, so the chain has to begin with its parent s and not with y itself.
  auto chain = field_path_by_id(schema.fields, 3);
  ASSERT_TRUE(chain.has_value());
  EXPECT_EQ((*chain)[0]->name, "s");
  EXPECT_EQ((*chain)[1]->name, "y");
  EXPECT_EQ(schema_max_field_id(schema.fields), 4);
  EXPECT_EQ(schema_max_field_id({}), std::nullopt);
  EXPECT_EQ(vector_column_field_id(schema, "b").value(), 4);
  EXPECT_EQ(vector_column_field_id(schema, "v").error().text(), "Vector column not in schema");

  // c arrives with id -1 while the ids present end at 4. The given maximum of 10 is higher, so c
  // gets 11, and a keeps its 0.
  schema.fields.push_back(leaf("c", "int64"));
  schema_assign_field_ids(schema, 10);
  EXPECT_EQ(schema.fields.back().id, 11);
  EXPECT_EQ(schema.fields[0].id, 0);
}

// Guards the memo in `schema_to_arrow`: if its comparison ignored one of these attributes, a
// variant would be handed the Arrow schema of another one.
TEST(Schema, ArrowFormFollowsEveryAttributeOfSchemasConvertedBefore) {
  const auto field = [](std::string name, DataType type, bool nullable = true,
                        columnar::Metadata metadata = {}) {
    return columnar::Field::make(std::move(name), std::move(type), nullable, std::move(metadata));
  };
  const auto table = [&](columnar::FieldRef a, std::string member, std::string value) {
    return columnar::Schema(
        {std::move(a), field("s", DataType::struct_({field(member, DataType::utf8())}))},
        {{"k", std::move(value)}});
  };
  // Each differs from the first in one attribute of its Arrow form.
  const std::vector<columnar::Schema> variants = {
      table(field("a", DataType::int32()), "x", "v"),
      table(field("a", DataType::int32(), false), "x", "v"),
      table(field("b", DataType::int32()), "x", "v"),
      table(field("a", DataType::int64()), "x", "v"),
      table(field("a", DataType::int32()), "x", "w"),
      table(field("a", DataType::int32()), "y", "v"),
      table(field("a", DataType::int32(), true, {{"m", "1"}}), "x", "v"),
  };
  std::vector<Schema> schemas;
  for (const auto& variant : variants) schemas.push_back(schema_from_arrow(variant).value());
  // There are seven variants and four memo slots. The forward pass ends with variants 3 to 6
  // stored, so the backward pass first meets those four as hits and then has to convert 2, 1 and 0
  // anew. Both ways must give the right schema.
  for (int pass = 0; pass < 2; ++pass) {
    for (size_t i = 0; i < schemas.size(); ++i) {
      const size_t at = pass == 0 ? i : schemas.size() - 1 - i;
      EXPECT_EQ(*schema_to_arrow(schemas[at]), variants[at]) << "variant " << at;
    }
  }
}

TEST(Schema, ValidationMessages) {
  Schema dotted = sample();
  dotted.fields[0].name = "a.b";
  EXPECT_EQ(validate_schema(dotted).error().text(),
            "Top level field a.b cannot contain `.`. Maybe you meant to create a struct field?");

  Schema twice = sample();
  // Index 2 is b, the third top-level field, which now has the same name as the first.
  twice.fields[2].name = "a";
  auto duplicate = validate_schema(twice);
  ASSERT_FALSE(duplicate.has_value());
  // Only the start is compared, because the message goes on with the printed schema.
  EXPECT_TRUE(
      duplicate.error().text().starts_with("Duplicate field name \"a\" in schema:\n Schema {\n"))
      << duplicate.error().text();

  Schema negative = sample();
  negative.fields[2].id = -1;
  EXPECT_EQ(validate_schema(negative).error().text(), "Field b has a negative id -1");

  Schema same_id = sample();
  // Id 2 already belongs to x inside s, so this clash is between a nested and a top-level field
  // and shows that ids are checked across the whole tree.
  same_id.fields[2].id = 2;
  EXPECT_TRUE(validate_schema(same_id).error().text().starts_with(
      "Duplicate field id 2 in schema Schema { fields: ["));
  EXPECT_TRUE(validate_schema(sample()).has_value());
}

TEST(Schema, ProjectColumns) {
  Schema schema = sample();
  // Only x is asked for, yet s must appear as its parent, and y must not.
  std::vector<std::string> cols{"s.x", "b"};
  auto projected = project_schema_columns(schema, cols);
  ASSERT_TRUE(projected.has_value());
  EXPECT_EQ(names(*projected), (std::vector<std::string>{"s", "x", "b"}));
  EXPECT_EQ(projected->metadata, schema.metadata);

  // Both paths share s, so they have to end in one field, with the children in the order asked for
  // rather than the schema's.
  std::vector<std::string> both{"s.y", "s.x"};
  EXPECT_EQ(names(project_schema_columns(schema, both).value()),
            (std::vector<std::string>{"s", "y", "x"}));
  std::vector<std::string> whole{"s"};
  EXPECT_EQ(names(project_schema_columns(schema, whole).value()),
            (std::vector<std::string>{"s", "x", "y"}));
  // A missing child is tolerated and leaves s bare, while the missing top-level name below is an
  // error.
  std::vector<std::string> nested_missing{"s.zz"};
  EXPECT_EQ(names(project_schema_columns(schema, nested_missing).value()),
            (std::vector<std::string>{"s"}));
  std::vector<std::string> missing{"zz"};
  EXPECT_EQ(project_schema_columns(schema, missing).error().text(), "Column zz does not exist");
}

TEST(Schema, MergeWithArrowKeepsIdsOfKnownFieldsOnly) {
  // c comes first here but is unknown to the sample, so it must end up last. This s lacks x and y
  // and brings z, which has to join the other two. The key "k" is in both with different values,
  // and "n" is new.
  auto arrow = columnar::Schema(
      {columnar::Field::make("c", DataType::int64()), columnar::Field::make("a", DataType::int32()),
       columnar::Field::make("s",
                             DataType::struct_({columnar::Field::make("z", DataType::utf8())}))},
      {{"k", "theirs"}, {"n", "new"}});
  auto merged = merge_schema_with_arrow(sample(), arrow);
  ASSERT_TRUE(merged.has_value()) << merged.error();
  EXPECT_EQ(names(*merged), (std::vector<std::string>{"a", "s", "x", "y", "z", "b", "c"}));
  std::vector<int32_t> ids;
  for (const Field* f : fields_pre_order(merged->fields)) ids.push_back(f->id);
  // Read beside the names above: a, s, x, y and b keep 0 to 4, while z and c, which came from
  // Arrow, have -1.
  EXPECT_EQ(ids, (std::vector<int32_t>{0, 1, 2, 3, -1, 4, -1}));
  EXPECT_EQ(merged->metadata, (Metadata{{"k", "v"}, {"n", "new"}}));

  // a is Int32 in the sample and Utf8 here, so the two cannot be merged.
  auto clash = columnar::Schema({columnar::Field::make("a", DataType::utf8())});
  auto refused = merge_schema_with_arrow(sample(), clash);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Schema);
  EXPECT_NE(refused.error().to_string().find("Attempt to merge incompatible fields: "),
            std::string::npos);
}

TEST(Schema, ProjectByIdsAndProjection) {
  Schema schema = sample();
  // The id of s alone brings the whole struct. Adding the id of x narrows it to x, and
  // `keep_whole` undoes that narrowing.
  EXPECT_EQ(names(schema_project_by_ids(schema, {1}, false)),
            (std::vector<std::string>{"s", "x", "y"}));
  EXPECT_EQ(names(schema_project_by_ids(schema, {1, 2}, false)),
            (std::vector<std::string>{"s", "x"}));
  EXPECT_EQ(names(schema_project_by_ids(schema, {1, 2}, true)),
            (std::vector<std::string>{"s", "x", "y"}));
  // Id 1 is not in the set; s is kept only as the parent of y, and x is dropped.
  EXPECT_EQ(names(schema_project_by_ids(schema, {3, 4}, false)),
            (std::vector<std::string>{"s", "y", "b"}));

  Schema with_special = schema;
  // The negative ids matter: with ids of 0 or more these two would be added to `field_ids` and the
  // flags would stay false.
  with_special.fields.push_back(leaf("_rowid", "uint64", -2));
  with_special.fields.push_back(leaf("_rowaddr", "uint64", -3));
  Projection projection = projection_of(schema);
  projection = schema_scan_special_columns(std::move(projection), with_special);
  EXPECT_TRUE(projection.with_row_id);
  EXPECT_TRUE(projection.with_row_addr);
  // The projection began with no ids, so all five come from the scan, nested x and y included, and
  // -2 and -3 stay out.
  EXPECT_EQ(projection.field_ids, (std::set<int32_t>{0, 1, 2, 3, 4}));

  Projection only_s = projection_of(schema, {1});
  EXPECT_EQ(names(projection_to_schema(only_s)), (std::vector<std::string>{"s", "x", "y"}));
  // Adding an id makes the result smaller here: s was whole by itself, and with x named it keeps x
  // alone.
  only_s.field_ids.insert(2);
  EXPECT_EQ(names(*projection_into_schema_ref(only_s)), (std::vector<std::string>{"s", "x"}));
  EXPECT_TRUE(
      only_s.debug().starts_with("Projection { schema: Schema { fields: [Field { name: \"s\""));
  EXPECT_TRUE(only_s.debug().ends_with("with_row_id: false, with_row_addr: false }"));
}

TEST(Schema, StorageClassesAndDisplay) {
  Schema schema = sample();
  auto [plain, blobs] = schema_split_by_storage_class(schema);
  EXPECT_EQ(plain.fields.size(), 3u);
  // No field of the sample is a blob, so there is no second schema rather than an empty one.
  EXPECT_FALSE(blobs.has_value());
  schema.fields[2].storage_class = StorageClass::Blob;
  auto [rest, blob_schema] = schema_split_by_storage_class(schema);
  // An assertion, not an expectation, because the lines below dereference the optional.
  ASSERT_TRUE(blob_schema.has_value());
  EXPECT_EQ(blob_schema->fields[0].name, "b");
  EXPECT_EQ(blob_schema->metadata, schema.metadata);
  EXPECT_EQ(rest.fields.size(), 2u);
  EXPECT_EQ(schema_retain_storage_class(schema, StorageClass::Blob).fields.size(), 1u);

  Schema small;
  small.fields = {leaf("a", "int32", 0)};
  EXPECT_EQ(small.to_string(), "Field(id=0, name=a, type=int32)\n");
  // The sample has five fields and a metadata entry against one field and none.
  EXPECT_GT(schema_deep_size(sample()), schema_deep_size(small));
}

TEST(Schema, SetDictionaryFromBatch) {
  auto arrow = columnar::Schema::make(
      {columnar::Field::make("d", DataType::dictionary(DataType::int8(), DataType::utf8()))});
  Schema schema = schema_from_arrow(*arrow).value();
  EXPECT_TRUE(schema_has_dictionary_field(schema));
  EXPECT_FALSE(schema_has_dictionary_field(sample()));
  // The keys 1 and 0 point into the values "p" and "q", so the column reads "q", "p".
  auto column = columnar::DictionaryArray::make(columnar::Int8Array::from({1, 0}),
                                                columnar::StringArray::from({"p", "q"}));
  auto batch = columnar::RecordBatch::make(arrow, {*column}).value();
  ASSERT_TRUE(schema_set_dictionary(schema, *batch).has_value());
  ASSERT_TRUE(schema.fields[0].dictionary.has_value());
  // The dictionary's values are counted here, which shows that they were loaded from the batch.
  EXPECT_EQ(schema.fields[0].dictionary->values->length(), 2);

  // The batch has only column d, so the sample's first field, a, is already missing and is the one
  // named.
  Schema other = sample();
  EXPECT_EQ(schema_set_dictionary(other, *batch).error().text(),
            "column 'a' does not exist in the record batch");
}

}  // namespace
}  // namespace quarn_core
