#pragma once

// The engine's planner for filter and expression texts. A `Planner` is built for one
// schema (the columns a text may name) and turns a text such as
//   path LIKE 'a/%' AND idxed = true
// into a logical expression whose constants match the column types, then into an
// executable expression over record batches of that schema.
//
// The texts are parsed with QuarnDialect (sql.h). Names are never normalised: `MyCol` and
// `mycol` are different columns, and dotted names address nested struct fields. A text is
// either used whole or refused: a second statement, ORDER BY, LIMIT, GROUP BY, HAVING or
// further projection items are InvalidInput errors naming the text.
//
// A Planner is immutable; any number of threads may plan with it at once.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/type.h"
#include "platform/query/ast.h"
#include "platform/query/expr_schema.h"
#include "platform/query/function_registry.h"
#include "platform/query/logical_expr.h"
#include "platform/query/physical_expr.h"
#include "quarn-core/error.h"

namespace quarn_sql {

// _cast_list_f16(vectors): a List or FixedSizeList of Float32 (or Float16) items as the
// same list shape with Float16 items, item field name and nullability kept.
class CastListF16Udf final : public query::ScalarUDF {
 public:
  std::string_view name() const override { return "_cast_list_f16"; }
  const query::Signature& signature() const override { return signature_; }
  query::Result<columnar::DataType> return_type(
      std::span<const columnar::DataType> args) const override;
  query::Result<query::ColumnarValue> invoke(std::span<const query::ColumnarValue> args,
                                             int64_t rows) const override;

 private:
  query::Signature signature_{query::Signature::Kind::Any, 1, {}, query::Volatility::Immutable};
};

// What function calls are resolved against: "_cast_list_f16" first, then the registry.
// Every planner shares one registry of the built-ins, built once and never changed after:
// a plan is built for every query, and building the registry's maps again each time was a
// tenth of planning a nearest query.
struct PlannerContext {
  const query::FunctionRegistry* functions = &builtin_functions();

  static const query::FunctionRegistry& builtin_functions();

  query::Result<query::ScalarUDFRef> scalar_function(std::string_view name) const;
};

class Planner {
 public:
  explicit Planner(columnar::SchemaRef schema) : schema_(std::move(schema)) {}

  const columnar::SchemaRef& schema() const { return schema_; }
  const PlannerContext& context() const { return context_; }

  // A predicate: the text is read as the WHERE clause of a one-table SELECT. A call of
  // regexp_match as the whole filter is used as "the call yields a value".
  quarn_core::Result<query::LogicalExpr> parse_filter(std::string_view filter) const;
  // One value expression (an update assignment, a projection, an index expression).
  quarn_core::Result<query::LogicalExpr> parse_sql_expr(std::string_view expr) const;

  // Converts one parsed expression; constructs outside the supported subset are refused
  // with "Expression '<sql>' is not supported SQL in quarn".
  quarn_core::Result<query::LogicalExpr> sql_expr_to_logical_expr(const query::Expr& expr) const;

  // Constant folding and canonical forms, then the engine's implicit casts.
  quarn_core::Result<query::LogicalExpr> simplify_expr(const query::LogicalExpr& expr) const;
  // The executable form over batches of the planner's schema.
  quarn_core::Result<query::PhysicalExprRef> create_physical_expr(
      const query::LogicalExpr& expr) const;

 private:
  quarn_core::Result<query::PlanSchema> plan_schema() const;
  quarn_core::Result<query::LogicalExpr> finish(const query::Expr& expr) const;
  quarn_core::Result<query::LogicalExpr> plan_binary_op(const query::BinaryOp& op) const;
  quarn_core::Result<query::LogicalExpr> plan_unary_op(const query::UnaryOp& op) const;
  quarn_core::Result<query::LogicalExpr> plan_function_call(const query::Function& call) const;
  quarn_core::Result<query::LogicalExpr> plan_field_access(query::LogicalExpr base,
                                                           const query::Expr& key) const;

  columnar::SchemaRef schema_;
  PlannerContext context_;
};

// The column reference of the first identifier, wrapped in get_field for each further one.
query::LogicalExpr column_from_identifiers(const std::vector<query::Ident>& idents);
quarn_core::Result<query::LogicalExpr> sql_value_to_literal(const query::Value& value);
// Int64 when the text is a signed 64-bit integer, else Float64, else InvalidInput.
quarn_core::Result<query::LogicalExpr> parse_number_literal(std::string_view text, bool negate);
quarn_core::Result<columnar::DataType> sql_type_to_arrow(const query::DataType& type);

// The column paths ("a", "a.b.c") an expression reads, ascending, each once.
std::vector<std::string> column_names_in_expr(const query::LogicalExpr& expr);

}  // namespace quarn_sql
