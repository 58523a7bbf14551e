#pragma once

// Output projections of scans and takes: which stored columns a read needs and which output
// columns it computes from them. Built from output expressions (SQL texts over the table, for
// example b = a + 1) or from a plain schema of columns to read. Columns of the `Blob` storage
// class are set apart as the sibling schema (they live in the `_blobs` dataset); blob-encoded
// columns are read as descriptions (position and size). An `OutputProjection` is immutable
// once built and shared.

#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-sql/projection.h"
#include "quarn/dataset.h"

namespace quarn {

using OutputProjection = quarn_sql::ReadProjection;
using OutputProjectionPtr = std::shared_ptr<const OutputProjection>;
// (output name, SQL expression text)
using OutputColumns = std::vector<std::pair<std::string, std::string>>;

// What a caller asks a take to output: a schema of columns (matched by name) or output
// expressions.
struct ProjectionRequest {
  std::variant<quarn_core::Schema, columnar::SchemaRef, OutputColumns> value;

  static ProjectionRequest from_schema(quarn_core::Schema schema) { return {std::move(schema)}; }
  static ProjectionRequest from_arrow(columnar::SchemaRef schema) { return {std::move(schema)}; }
  static ProjectionRequest from_columns(OutputColumns columns) { return {std::move(columns)}; }
};

// Each expression parsed over `base`; the stored columns they name, in first-reference
// order, form the physical schema. `IO` "Duplicate column name: <name>" for an output name
// used twice; parse errors and names absent from `base` are the planner's and the
// projection's errors.
Result<OutputProjectionPtr> output_projection_from_columns(const quarn_core::Schema& base,
                                                           const OutputColumns& columns);
// The same build under the name the scanner and the write path use.
inline Result<OutputProjectionPtr> build_output_projection(const quarn_core::Schema& base,
                                                           const OutputColumns& columns) {
  return output_projection_from_columns(base, columns);
}

// The columns of `schema` as they are, without output expressions.
Result<OutputProjectionPtr> output_projection_from_schema(const quarn_core::Schema& schema);

// Expressions are built over `dataset_schema`; a schema is matched against it by name
// (nested children restricted to those asked for, the dataset's field ids kept): `Schema`
// "Field <name> not found" for a field the dataset lacks.
Result<OutputProjectionPtr> into_output_projection(const ProjectionRequest& request,
                                                   const quarn_core::Schema& dataset_schema);

// The Arrow schema of the projection's output (no metadata).
Result<columnar::SchemaRef> output_schema(const OutputProjection& projection);

// `schema` with every blob-encoded top-level field replaced by its description.
quarn_core::Schema with_blob_descriptions(const quarn_core::Schema& schema);

}  // namespace quarn
