#pragma once

// The schema planning works against, and the type and nullability of an expression over
// it. A `PlanSchema` is a columnar schema whose fields are found by unqualified name; a
// dotted name that is not a top-level field is read as a path into struct children. Cheap
// to copy (the schema is shared); immutable.

#include <string_view>
#include <unordered_map>

#include "platform/columnar/type.h"
#include "platform/query/error.h"
#include "platform/query/logical_expr.h"

namespace query {

class PlanSchema {
 public:
  explicit PlanSchema(columnar::SchemaRef schema) : schema_(std::move(schema)) {}
  // Refuses a schema with two top-level fields of one name: Schema error
  // "Schema contains duplicate unqualified field name <name>".
  static Result<PlanSchema> from_columnar(columnar::SchemaRef schema);

  const columnar::SchemaRef& columnar_schema() const { return schema_; }
  // The field of a column name: the top-level field of exactly that name, else the child
  // path "a.b.c" through struct fields. Schema error "No field named <name>. Valid fields
  // are <a>, <b>." when neither exists.
  Result<columnar::FieldRef> field(std::string_view name) const;

 private:
  columnar::SchemaRef schema_;
};

// The result field of `expr`: its name is the expression's display text (an alias's
// name for an alias, a column's own name).
Result<columnar::FieldRef> to_field(const LogicalExpr& expr, const PlanSchema& schema);
Result<columnar::DataType> get_type(const LogicalExpr& expr, const PlanSchema& schema);

// Fields of subexpressions that a caller already knows, by the subexpression's address.
using KnownFields = std::unordered_map<const LogicalExpr*, columnar::FieldRef>;
// The field of `expr`, unnamed, where a subexpression found in `known` has the field given
// there and is not looked into: a bottom-up pass that keeps the field of every node it
// has rewritten types each parent in time proportional to the parent alone. The caller
// keeps `known` true: an entry whose node has changed must go.
Result<columnar::FieldRef> to_field(const LogicalExpr& expr, const PlanSchema& schema,
                                    const KnownFields& known);
Result<bool> nullable(const LogicalExpr& expr, const PlanSchema& schema);

}  // namespace query
