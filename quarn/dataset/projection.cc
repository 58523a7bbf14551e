/*
 * Turns a request for output columns into a shared, constant OutputProjection.
 * into_output_projection picks the route: expressions are parsed and reduced to the stored columns
 * they name, while a schema is first matched against the dataset. Both routes build the projection
 * from a schema of stored columns, and just the first one adds output expressions to it.
 */
#include "quarn/dataset/projection.h"

#include <fmt/format.h>

#include <set>

#include "quarn-core/datatypes/compare.h"
#include "quarn-sql/planner.h"

namespace quarn {

using quarn_core::QuarnError;
using quarn_core::Schema;

Result<OutputProjectionPtr> output_projection_from_columns(const Schema& base,
                                                           const OutputColumns& columns) {
  const quarn_sql::Planner planner(quarn_core::schema_to_arrow(base));
  std::set<std::string> names;
  // Keeps a column that several expressions name from being read twice. For the texts "b + a" and
  // "a" the physical columns are b and a, with two output expressions.
  std::set<std::string> seen_columns;
  std::vector<std::string> physical;
  std::vector<std::pair<query::LogicalExpr, std::string>> exprs;
  for (const auto& [name, text] : columns) {
    // Checked before the text is parsed, so a repeated name is reported even if its own expression
    // is malformed.
    if (!names.insert(name).second) {
      return std::unexpected(
          quarn_core::io_error_from_message(fmt::format("Duplicate column name: {}", name)));
    }
    QUARN_ASSIGN_OR_RETURN(query::LogicalExpr expr, planner.parse_sql_expr(text));
    for (std::string& column : quarn_sql::column_names_in_expr(expr)) {
      // The set keeps a copy, and the name is moved out only after that insert.
      if (seen_columns.insert(column).second) physical.push_back(std::move(column));
    }
    // expr is moved away here, so its column names have to be collected first.
    exprs.emplace_back(std::move(expr), name);
  }
  QUARN_ASSIGN_OR_RETURN(Schema projected, quarn_core::project_schema_columns(base, physical));
  QUARN_ASSIGN_OR_RETURN(OutputProjection projection,
                         quarn_sql::read_projection_from_schema(projected));
  projection.output_exprs = std::move(exprs);
  return std::make_shared<const OutputProjection>(std::move(projection));
}

Result<OutputProjectionPtr> output_projection_from_schema(const Schema& schema) {
  QUARN_ASSIGN_OR_RETURN(OutputProjection projection,
                         quarn_sql::read_projection_from_schema(schema));
  return std::make_shared<const OutputProjection>(std::move(projection));
}

Result<OutputProjectionPtr> into_output_projection(const ProjectionRequest& request,
                                                   const Schema& dataset_schema) {
  if (const auto* columns = std::get_if<OutputColumns>(&request.value))
    return output_projection_from_columns(dataset_schema, *columns);
  // Both kinds of schema are brought to Arrow form so that one matching call serves them.
  columnar::SchemaRef arrow;
  if (const auto* schema = std::get_if<Schema>(&request.value)) {
    arrow = quarn_core::schema_to_arrow(*schema);
  } else {
    arrow = std::get<columnar::SchemaRef>(request.value);
  }
  QUARN_ASSIGN_OR_RETURN(
      Schema matched, quarn_core::project_schema_by_schema(dataset_schema, *arrow, false, false));
  // Built from the matched schema rather than the requested one, because the matched one carries
  // the dataset's field ids.
  return output_projection_from_schema(matched);
}

Result<columnar::SchemaRef> output_schema(const OutputProjection& projection) {
  return quarn_sql::read_projection_output_schema(projection);
}

Schema with_blob_descriptions(const Schema& schema) {
  return *quarn_sql::describe_blob_fields(std::make_shared<const Schema>(schema));
}

}  // namespace quarn
