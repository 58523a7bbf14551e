#pragma once

// The plan of a read: which columns are physically read, their form for the query engine,
// and the expressions that compute the output from them. Columns of the `Blob` storage
// class are set apart as the sibling schema; blob-encoded columns are read as blob
// descriptions (position and size of each object) rather than as bytes.
//
// A `ReadProjection` is immutable once built; its schemas are shared with the readers that
// use it.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/columnar/type.h"
#include "platform/query/expr_schema.h"
#include "platform/query/logical_expr.h"
#include "platform/query/physical_expr.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-core/error.h"

namespace quarn_sql {

using SchemaPtr = std::shared_ptr<const quarn_core::Schema>;

struct ReadProjection {
  // Absent: every physical column, in order, under its own name.
  std::optional<std::vector<std::pair<query::LogicalExpr, std::string>>> output_exprs;
  // Blob-encoded fields appear here as descriptions.
  SchemaPtr physical_schema;
  // The query engine's form of the physical schema (shares its columnar schema).
  query::PlanSchema physical_sql_schema;
  // The fields of the `Blob` storage class; absent when there are none.
  std::optional<SchemaPtr> sibling_schema;
};

// A plan without output expressions. Fails (Internal) only when the physical schema has
// two top-level fields of one name, which a validated schema never has.
quarn_core::Result<ReadProjection> read_projection_from_schema(const quarn_core::Schema& schema);

// `schema` with every blob-encoded top-level field replaced by a description struct of the
// same name, id and nullability; `schema` itself when none is blob-encoded.
SchemaPtr describe_blob_fields(SchemaPtr schema);

// The physical expressions of the output, each with its output name, bound to the
// physical schema. The first failure is returned.
quarn_core::Result<std::vector<std::pair<query::PhysicalExprRef, std::string>>>
read_projection_exprs(const ReadProjection& plan);

// The columnar schema of the output (no metadata).
quarn_core::Result<columnar::SchemaRef> read_projection_output_schema(const ReadProjection& plan);

}  // namespace quarn_sql
