/*
 * Plans a read over a storage schema and tells the query engine what comes out of it. The schema
 * is split by storage class; the physical part, with blob-encoded fields replaced by their
 * descriptions, is kept in both storage and engine form in a ReadProjection, and the other part is
 * carried as the sibling schema. Expressions are then built from that plan, and the output schema
 * is derived from those same expressions, so the two agree in order, names and types.
 */
#include "quarn-sql/projection.h"

#include "quarn-core/datatypes/blob.h"

namespace quarn_sql {

using quarn_core::Field;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_core::Schema;

namespace {

// The description that stands in for a blob-encoded field. Converting a field of the
// description's type gives the same engine field whatever its name and nullability, so
// the constant is copied rather than converted again.
Field described(const Field& blob) {
  Field description = quarn_core::blob_description_field();
  description.name = blob.name;
  description.nullable = blob.nullable;
  // Name, nullability and id stay those of the blob field, so lookups by name or id still find it;
  // everything else comes from the description.
  description.id = blob.id;
  return description;
}

}  // namespace

SchemaPtr describe_blob_fields(SchemaPtr schema) {
  bool any = false;
  for (const Field& field : schema->fields) any = any || quarn_core::is_blob_encoded(field);
  // With no blob-encoded field the caller gets the same pointer back, not a copy.
  if (!any) return schema;
  Schema result;
  result.metadata = schema->metadata;
  result.fields.reserve(schema->fields.size());
  for (const Field& field : schema->fields) {
    result.fields.push_back(quarn_core::is_blob_encoded(field) ? described(field) : field);
  }
  return std::make_shared<const Schema>(std::move(result));
}

Result<ReadProjection> read_projection_from_schema(const Schema& schema) {
  auto [physical, blobs] = quarn_core::schema_split_by_storage_class(schema);
  SchemaPtr physical_schema =
      describe_blob_fields(std::make_shared<const Schema>(std::move(physical)));
  // The engine schema has to be converted from the described schema, and before physical_schema is
  // moved into the plan below.
  query::Result<query::PlanSchema> sql_schema =
      query::PlanSchema::from_columnar(quarn_core::schema_to_arrow(*physical_schema));
  if (!sql_schema) {
    return std::unexpected(QuarnError::internal(fmt::format(
        "read projection over an invalid schema: {}", sql_schema.error().to_string())));
  }
  ReadProjection plan{.output_exprs = std::nullopt,
                      .physical_schema = std::move(physical_schema),
                      .physical_sql_schema = std::move(*sql_schema),
                      .sibling_schema = std::nullopt};
  if (blobs) plan.sibling_schema = std::make_shared<const Schema>(std::move(*blobs));
  return plan;
}

Result<std::vector<std::pair<query::PhysicalExprRef, std::string>>> read_projection_exprs(
    const ReadProjection& plan) {
  const columnar::Schema& input = *plan.physical_sql_schema.columnar_schema();
  std::vector<std::pair<query::PhysicalExprRef, std::string>> exprs;
  // Without output_exprs the projection is the identity: fields a, b give column a named "a", then
  // column b named "b". A list that is present but empty is different and yields no expressions.
  if (!plan.output_exprs) {
    exprs.reserve(plan.physical_schema->fields.size());
    for (const Field& field : plan.physical_schema->fields) {
      query::Result<query::PhysicalExprRef> column = query::column(field.name, input);
      if (!column) return std::unexpected(quarn_core::sql_error_to_quarn_error(column.error()));
      exprs.emplace_back(std::move(*column), field.name);
    }
    return exprs;
  }
  exprs.reserve(plan.output_exprs->size());
  for (const auto& [logical, name] : *plan.output_exprs) {
    // Expressions resolve against the physical schema alone, so one naming a sibling column finds
    // no such column in this input.
    query::Result<query::PhysicalExprRef> physical = query::create_physical_expr(logical, input);
    if (!physical) {
      return std::unexpected(quarn_core::sql_error_to_quarn_error(physical.error()));
    }
    exprs.emplace_back(std::move(*physical), name);
  }
  return exprs;
}

Result<columnar::SchemaRef> read_projection_output_schema(const ReadProjection& plan) {
  QUARN_ASSIGN_OR_RETURN(auto exprs, read_projection_exprs(plan));
  const columnar::Schema& input = *plan.physical_sql_schema.columnar_schema();
  columnar::Fields fields;
  fields.reserve(exprs.size());
  for (const auto& [expr, name] : exprs) {
    // Type and nullability are asked of the expression, since a computed output may match no input
    // field.
    query::Result<columnar::DataType> type = expr->data_type(input);
    if (!type) return std::unexpected(quarn_core::sql_error_to_quarn_error(type.error()));
    query::Result<bool> nullable = expr->nullable(input);
    if (!nullable) return std::unexpected(quarn_core::sql_error_to_quarn_error(nullable.error()));
    fields.push_back(columnar::Field::make(name, std::move(*type), *nullable));
  }
  return columnar::Schema::make(std::move(fields));
}

}  // namespace quarn_sql
