/*
 * Checks how a read plan is built from a schema and then turned into output expressions and an
 * output schema. Most tests start from columnar fields that engine_schema converts and numbers,
 * and derive much of the expected side from that same schema, so ids and field texts need not be
 * spelled out. Blob-encoded columns have to come back as position and size structs, while columns
 * of the blob storage class have to move to the sibling schema. The expression test copies one
 * base plan and sets output_exprs on the copies, so good and failing expressions meet the same
 * physical columns.
 */
#include "quarn-sql/projection.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/columnar/array.h"
#include "quarn-core/datatypes/blob.h"

namespace quarn_sql {
namespace {

using columnar::DataType;
using columnar::Metadata;
using query::LogicalExpr;
using query::Operator;
using query::ScalarValue;
using quarn_core::Field;
using quarn_core::QuarnErrorKind;
using quarn_core::Schema;
using quarn_core::StorageClass;

template <class T>
T must(quarn_core::Result<T> r) {
  // The streamed text is evaluated only when the check fails, so error() is not called on a result
  // that holds a value.
  EXPECT_TRUE(r.has_value()) << r.error().to_string();
  return std::move(*r);
}

// An engine schema with ids assigned, from columnar fields.
SchemaPtr engine_schema(columnar::Fields fields, Metadata metadata = {}) {
  Schema schema = must(quarn_core::schema_from_arrow(columnar::Schema(std::move(fields),
                                                                      std::move(metadata))));
  // Ids go in while the schema is still mutable; after this it is shared as const. The description
  // test relies on them to show that a replaced field keeps its id.
  quarn_core::schema_assign_field_ids(schema);
  return std::make_shared<const Schema>(std::move(schema));
}

// The value is a parameter so that a test can vary it and show that the presence of the key is
// what marks the column.
columnar::FieldRef blob_encoded(std::string name, bool nullable, std::string value) {
  return columnar::Field::make(std::move(name), DataType::large_binary(), nullable,
                               {{std::string(quarn_core::kBlobEncodingKey), std::move(value)}});
}

// Marked by the storage-class key, not the encoding key: such a column leaves the physical schema
// instead of being described in place.
columnar::FieldRef blob_class(std::string name) {
  return columnar::Field::make(std::move(name), DataType::large_binary(), true,
                               {{std::string(quarn_core::kStorageClassKey), "blob"}});
}

// Pins the columnar form and the engine form of the description together, since the other tests
// use one or the other as their expected value.
TEST(BlobDescription, FieldsAreTheFixedStruct) {
  EXPECT_EQ(quarn_core::blob_description_arrow_field()->to_string(),
            columnar::Field("description",
                            DataType::struct_({columnar::Field::make("position", DataType::uint64(), false),
                                               columnar::Field::make("size", DataType::uint64(), false)}),
                            false)
                .to_string());
  const Field& field = quarn_core::blob_description_field();
  EXPECT_EQ(field.name, "description");
  EXPECT_EQ(field.logical_type.text, "struct");
  EXPECT_FALSE(field.nullable);
  EXPECT_TRUE(field.metadata.empty());
  ASSERT_EQ(field.children.size(), 2u);
  EXPECT_EQ(field.children[0].name, "position");
  EXPECT_EQ(field.children[1].name, "size");
  for (const Field& child : field.children) {
    EXPECT_EQ(child.logical_type.text, "uint64");
    EXPECT_FALSE(child.nullable);
  }
}

TEST(DescribeBlobFields, ReplacesBlobEncodedFields) {
  struct Case {
    std::string value;  // of the blob key; never examined
    bool nullable;
  };
  // "anything" marks the column just as "true" does. The last case is also the non-nullable one,
  // which shows that nullability comes from the column and not from the description, itself
  // non-nullable.
  for (const Case& c : {Case{"true", true}, Case{"", true}, Case{"anything", false}}) {
    SCOPED_TRACE(c.value);
    SchemaPtr schema = engine_schema(
        {columnar::Field::make("id", DataType::int64()), blob_encoded("img", c.nullable, c.value)},
        {{"owner", "tests"}});
    SchemaPtr described = describe_blob_fields(schema);
    // Compares pointers: a replacement must build a new schema, because the input is shared and
    // const.
    ASSERT_NE(described, schema);
    EXPECT_EQ(described->metadata, schema->metadata);
    ASSERT_EQ(described->fields.size(), 2u);
    EXPECT_EQ(described->fields[0].to_string(), schema->fields[0].to_string());

    const Field& img = described->fields[1];
    EXPECT_EQ(img.name, "img");
    // The id is the replaced column's own, so lookups by id still find the field after its type
    // has changed.
    EXPECT_EQ(img.id, schema->fields[1].id);
    EXPECT_EQ(img.parent_id, -1);
    EXPECT_EQ(img.nullable, c.nullable);
    // The blob key goes with the rest of the metadata, so the struct is not itself marked as
    // blob-encoded.
    EXPECT_TRUE(img.metadata.empty());
    EXPECT_EQ(img.storage_class, StorageClass::Default);
    EXPECT_EQ(img.logical_type.text, "struct");
    ASSERT_EQ(img.children.size(), 2u);
    EXPECT_EQ(img.children[0].name, "position");
    EXPECT_EQ(img.children[1].name, "size");

    // The engine field must also convert back to the exact columnar type, children included.
    EXPECT_EQ(quarn_core::schema_to_arrow(*described)->field(1)->type(),
              quarn_core::blob_description_arrow_field()->type());
  }
}

TEST(DescribeBlobFields, WithoutBlobFieldsReturnsTheSameSchema) {
  SchemaPtr schema = engine_schema({columnar::Field::make("id", DataType::int64()),
                                    columnar::Field::make("img", DataType::large_binary())});
  // Pointer equality again: a large binary column without the key is ordinary data, and no copy is
  // made.
  EXPECT_EQ(describe_blob_fields(schema), schema);
}

TEST(ReadProjection, BlobStorageClassGoesToTheSiblingSchema) {
  SchemaPtr schema = engine_schema({columnar::Field::make("id", DataType::int64()),
                                    blob_class("raw"), blob_encoded("img", true, "true")});
  ReadProjection plan = must(read_projection_from_schema(*schema));
  EXPECT_FALSE(plan.output_exprs);
  ASSERT_TRUE(plan.sibling_schema);
  ASSERT_EQ((*plan.sibling_schema)->fields.size(), 1u);
  // raw sits at index 1 of the input and index 0 of the sibling schema; comparing the texts shows
  // that the move leaves the field as it was.
  EXPECT_EQ((*plan.sibling_schema)->fields[0].to_string(), schema->fields[1].to_string());

  std::vector<std::string> physical;
  for (const Field& f : plan.physical_schema->fields) physical.push_back(f.name);
  // Taking raw out closes the gap and keeps the order, so img moves from index 2 to index 1.
  EXPECT_EQ(physical, (std::vector<std::string>{"id", "img"}));
  EXPECT_EQ(plan.physical_schema->fields[1].logical_type.text, "struct");
  // Expressions are bound by column index, so the query engine's schema must reflect the split and
  // the described blobs, not the input schema.
  EXPECT_EQ(*plan.physical_sql_schema.columnar_schema(),
            *quarn_core::schema_to_arrow(*plan.physical_schema));

  ReadProjection plain = must(read_projection_from_schema(
      *engine_schema({columnar::Field::make("id", DataType::int64())})));
  // Without blob-class columns the sibling schema is absent, not present and empty.
  EXPECT_FALSE(plain.sibling_schema);
}

TEST(ReadProjection, DuplicateColumnNamesAreRefusedNotResolvedToTheFirst) {
  Schema schema = *engine_schema({columnar::Field::make("a", DataType::int64()),
                                  columnar::Field::make("b", DataType::utf8())});
  // Renamed only after the schema is built, so the duplicate reaches the projection code itself
  // and no earlier step has to accept it.
  schema.fields[1].name = "a";
  auto plan = read_projection_from_schema(schema);
  ASSERT_FALSE(plan);
  EXPECT_EQ(plan.error().kind(), QuarnErrorKind::Internal);
}

TEST(ReadProjection, OutputSchemaWithoutExpressionsIsThePhysicalSchema) {
  SchemaPtr schema = engine_schema(
      {columnar::Field::make("id", DataType::int64(), false), blob_encoded("img", true, "true"),
       columnar::Field::make("tags", DataType::list(columnar::Field::make("item", DataType::utf8())))},
      {{"owner", "tests"}});
  ReadProjection plan = must(read_projection_from_schema(*schema));
  auto exprs = must(read_projection_exprs(plan));
  ASSERT_EQ(exprs.size(), 3u);
  // The text is the column name and its index in the physical schema: img is the second of three
  // columns.
  EXPECT_EQ(exprs[1].first->to_string(), "img@1");
  EXPECT_EQ(exprs[1].second, "img");

  columnar::SchemaRef output = must(read_projection_output_schema(plan));
  columnar::SchemaRef physical = quarn_core::schema_to_arrow(*plan.physical_schema);
  ASSERT_EQ(output->num_fields(), physical->num_fields());
  for (int i = 0; i < output->num_fields(); ++i) {
    EXPECT_TRUE(output->field(i)->equals_ignoring_metadata(*physical->field(i))) << i;
  }
  // The input carries an "owner" entry, so an empty result shows that schema metadata is dropped
  // on the way.
  EXPECT_TRUE(output->metadata().empty());
}

// The display text without its trailing ", <file>:<line>:<column>", checking that the
// position is in the projection code.
std::string without_location(const quarn_core::QuarnError& error) {
  std::string text = error.to_string();
  const quarn_core::Location* at = error.location();
  EXPECT_TRUE(at && at->file.ends_with("quarn-sql/projection.cc")) << text;
  // Cuts at the last ", " because the message may contain commas of its own. The line and column
  // change with edits to the projection code, so they stay out of the comparison.
  size_t cut = text.rfind(", ");
  return cut == std::string::npos ? text : text.substr(0, cut);
}

LogicalExpr plus(LogicalExpr a, LogicalExpr b) {
  return query::binary(std::move(a), Operator::Plus, std::move(b));
}

TEST(ReadProjection, OutputExpressions) {
  SchemaPtr schema = engine_schema({columnar::Field::make("id", DataType::int64(), false),
                                    columnar::Field::make("name", DataType::utf8()),
                                    blob_encoded("img", false, "true")});
  ReadProjection base = must(read_projection_from_schema(*schema));

  ReadProjection plan = base;
  // The output order differs from the physical order (id, name, img), so a binding by output
  // position would be caught: picture is second here but must read img@2.
  plan.output_exprs = {{plus(query::col("id"), query::lit(ScalarValue::int64(1))), "next"},
                       {query::col("img"), "picture"},
                       {query::col("name"), "name"}};
  auto exprs = must(read_projection_exprs(plan));
  ASSERT_EQ(exprs.size(), 3u);
  EXPECT_EQ(exprs[0].first->to_string(), "id@0 + Int64(1)");
  EXPECT_EQ(exprs[1].first->to_string(), "img@2");

  columnar::SchemaRef output = must(read_projection_output_schema(plan));
  // Nullability follows the inputs: next is non-null because id and the literal 1 both are,
  // picture because img was declared so, and name stays nullable.
  columnar::SchemaRef expected = columnar::Schema::make(
      {columnar::Field::make("next", DataType::int64(), false),
       columnar::Field::make("picture", quarn_core::blob_description_arrow_field()->type(), false),
       columnar::Field::make("name", DataType::utf8(), true)});
  EXPECT_EQ(*output, *expected);

  struct Failure {
    LogicalExpr expr;
    QuarnErrorKind kind;
    std::string text;
  };
  std::vector<Failure> failures = {
      {query::col("missing"), QuarnErrorKind::Schema,
       "QuarnError(Schema): Schema error: No field named missing"},
      {plus(query::col("name"), query::lit(ScalarValue::int64(1))), QuarnErrorKind::InvalidInput,
       "Invalid user input: Error during planning: Cannot coerce arithmetic expression Utf8 + Int64 to valid types"},
  };
  for (const Failure& f : failures) {
    ReadProjection bad = base;
    // The failing expression comes after a good one: the first failure is what returns.
    bad.output_exprs = {{query::col("id"), "id"}, {f.expr, "x"}};
    auto result = read_projection_exprs(bad);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), f.kind);
    // The text ends with the position of the step that failed.
    EXPECT_EQ(without_location(result.error()), f.text);
    // Building the output schema needs the same expressions, so it must pass on the same error and
    // not one of its own.
    auto output = read_projection_output_schema(bad);
    ASSERT_FALSE(output);
    EXPECT_EQ(without_location(output.error()), f.text);
  }
}

}  // namespace
}  // namespace quarn_sql
