#pragma once

// Physical expressions: logical expressions bound to a schema and evaluated over record
// batches. `create_physical_expr` resolves columns to positions and checks operand types;
// `evaluate` gives one array of the batch's length. Immutable and thread-safe; shared as
// `PhysicalExprRef`.
//
// Semantics: `create_physical_expr` runs the planner's `coerce_types` first, and operands
// that still differ meet in `comparison_coercion` / `numeric_coercion`; AND/OR are three-valued
// (Kleene); `||` concatenates text, null if either side is; LIKE's `%` matches any run,
// `_` one character, and the escape character (when given) makes the next one literal;
// ILIKE folds ASCII case; IN is null when nothing matches and a list item is null; CASE
// takes the first WHEN that is true (a null WHEN is not). CAST fails on a value that does
// not convert; TRY_CAST gives null.

#include <memory>
#include <string>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "platform/query/error.h"
#include "platform/query/logical_expr.h"

namespace query {

class PhysicalExpr;
using PhysicalExprRef = std::shared_ptr<const PhysicalExpr>;

class PhysicalExpr {
 public:
  virtual ~PhysicalExpr() = default;
  virtual Result<columnar::DataType> data_type(const columnar::Schema& input) const = 0;
  virtual Result<bool> nullable(const columnar::Schema& input) const = 0;
  // One value per row of `batch`.
  virtual Result<columnar::ArrayRef> evaluate(const columnar::RecordBatch& batch) const = 0;
  virtual std::vector<PhysicalExprRef> children() const = 0;
  // The display form, as the logical display prints it ("a@0" for a column at 0).
  virtual std::string to_string() const = 0;

  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }
};

// A column by position; `name` is for display.
class ColumnExpr final : public PhysicalExpr {
 public:
  ColumnExpr(std::string name, int index) : name_(std::move(name)), index_(index) {}
  const std::string& name() const { return name_; }
  int index() const { return index_; }
  Result<columnar::DataType> data_type(const columnar::Schema& input) const override;
  Result<bool> nullable(const columnar::Schema& input) const override;
  Result<columnar::ArrayRef> evaluate(const columnar::RecordBatch& batch) const override;
  std::vector<PhysicalExprRef> children() const override { return {}; }
  std::string to_string() const override;

 private:
  std::string name_;
  int index_;
};

PhysicalExprRef column(std::string name, int index);
// Schema error "No field named <name>" when absent.
Result<PhysicalExprRef> column(std::string_view name, const columnar::Schema& schema);
PhysicalExprRef literal(ScalarValue value);

// The field `name` of a struct-valued expression (null where the struct is null); Plan
// error when the input is not a struct, Schema error when it has no such field. A call of
// the `get_field` function. Display "s@0['x']".
Result<PhysicalExprRef> get_field(PhysicalExprRef input, std::string name,
                                  const columnar::Schema& schema);
// A non-null struct of the named expressions; a call of `named_struct`.
// Display "struct(x: a@0, y: b@1)".
Result<PhysicalExprRef> make_struct(std::vector<std::pair<std::string, PhysicalExprRef>> fields,
                                    const columnar::Schema& schema);

Result<PhysicalExprRef> create_physical_expr(const LogicalExpr& expr,
                                             const columnar::Schema& schema);

// The output name of a logical expression in a projection: the alias, a column's name,
// or the display text.
std::string output_name(const LogicalExpr& expr);

// A scalar repeated `rows` times.
Result<columnar::ArrayRef> repeat_scalar(const ScalarValue& value, int64_t rows);

// Lifts a columnar result into the engine's error.
template <class T>
Result<T> lift(columnar::Result<T> r, QueryError::Location at = QueryError::Location::current()) {
  if (!r) return std::unexpected(arrow_error(r.error(), at));
  return std::move(*r);
}

// A sort key: expression, direction and where nulls go.
struct PhysicalSortExpr {
  PhysicalExprRef expr;
  bool descending = false;
  bool nulls_first = true;
  // "a@0 ASC NULLS FIRST"
  std::string to_string() const;
};

// A logical sort key planned against `schema` (as `create_physical_expr` plans its
// expression); descending exactly when the key is not ascending.
Result<PhysicalSortExpr> create_physical_sort_expr(const SortExpr& key,
                                                   const columnar::Schema& schema);

}  // namespace query
