#pragma once

// Shaping what a query returns.
//
// `project_to_schema` puts a projection node over a plan so that its output is exactly a
// target schema, down to keeping only some children of a struct; a struct wanted with all
// of its children stays one column reference, so the common case copies nothing.
//
// The scan output helpers decide which special columns a scan's output carries
// (`_distance`, `_score`, `_rowid`, `_rowaddr`, in that order), build the final output
// expressions, the sort keys of an ordered scan and the limit node, and add single
// columns to a `Projection`. All of them only read the scanner.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/query/execution_plan.h"
#include "platform/query/physical_expr.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn/dataset/scanner.h"

namespace quarn {

// One output column of `project_to_schema`: the named column (or struct child) as it is,
// or the named struct rebuilt from the listed child selections, in their order.
struct ColumnSelection {
  enum class Kind { WholeColumn, StructSubset };
  Kind kind = Kind::WholeColumn;
  std::string name;
  std::vector<ColumnSelection> children;  // StructSubset

  static ColumnSelection whole(std::string name) {
    return {Kind::WholeColumn, std::move(name), {}};
  }
  static ColumnSelection subset(std::string name, std::vector<ColumnSelection> children) {
    return {Kind::StructSubset, std::move(name), std::move(children)};
  }
  bool operator==(const ColumnSelection&) const = default;
};

// The query engine's projection node over `input` whose output schema is `target`. Every
// non-struct target column must exist in the input (callers guarantee it).
quarn_core::Result<query::PlanRef> project_to_schema(query::PlanRef input,
                                                     const columnar::SchemaRef& target);

// One selection per projected field. A struct absent from the input is `Internal`
// "compute_projection: projected field <name> not found in schema [...]"; a struct over a
// non-struct input column `Internal` "compute_projection: expected struct".
quarn_core::Result<std::vector<ColumnSelection>> compute_projection(
    const columnar::Fields& input, const columnar::Fields& projected);

// Without a parent, a column reference into `schema` by name; with one, field access on the
// parent (`schema` then holds the parent's child fields; `batch_schema` is what the
// expressions are evaluated over).
quarn_core::Result<query::PhysicalExprRef> selection_to_expr(
    const ColumnSelection& selection, const columnar::Fields& fields,
    const columnar::Schema& batch_schema, const query::PhysicalExprRef& parent = nullptr);
// The input type for a whole column; for a subset, a struct of the selected children in
// selection order, each declared nullable, without metadata.
columnar::DataType selection_output_type(const ColumnSelection& selection,
                                         const columnar::DataType& input);

// ---- scan output helpers ----------------------------------------------------------------

// "_distance" (Float32) with a nearest query, "_score" (Float32) with a full-text query,
// `_rowid` when forced or asked for, `_rowaddr` when asked for; all nullable.
columnar::Fields scan_extra_columns(const Scanner& scanner, bool force_row_id);
// `base` with the extra columns merged in (a field of the same name is kept, new ones go
// last); with a nearest query the metadata is empty.
quarn_core::Result<columnar::SchemaRef> scan_output_schema(const Scanner& scanner,
                                                           const quarn_core::Schema& base,
                                                           bool force_row_id);
// The dataset schema with the extra columns appended as engine fields (negative ids), the
// base that output expressions are planned over.
quarn_core::Result<quarn_core::Schema> scan_schema_with_extra_columns(const Scanner& scanner,
                                                                      bool force_row_id);
// The requested outputs (or every physical column), then the special columns the scan asks
// for that no output already names, each planned over the scan's output schema.
quarn_core::Result<std::vector<std::pair<query::PhysicalExprRef, std::string>>> scan_output_exprs(
    const Scanner& scanner);
// One key per `order_by` entry, resolved against `schema`.
quarn_core::Result<std::vector<query::PhysicalSortExpr>> scan_sort_keys(
    const Scanner& scanner, const columnar::Schema& schema);
// Skip = offset (0 when unset), fetch = limit (none when unset).
query::PlanRef scan_limit_node(const Scanner& scanner, query::PlanRef plan);

// The fields along a dotted path from the top level of `schema`; none when a step is missing.
std::optional<std::vector<const quarn_core::Field*>> resolve_column_path(
    const quarn_core::Schema& schema, std::string_view name);
// "_rowid" / "_rowaddr" set their flag; any other name adds the ids of every field on its
// path (the parents too), else `InvalidInput` "Column <name> does not exist".
quarn_core::Result<quarn_core::Projection> projection_add_column(quarn_core::Projection projection,
                                                                 std::string_view name);

}  // namespace quarn
