#pragma once

// Functions the planner can call: scalar functions (`ScalarUDF`, evaluated row by row over
// a batch) and aggregate functions (`AggregateUDF`, described here by name and result
// type; their accumulators belong to execution). A `FunctionRegistry` finds them by name.
//
// Implementations are immutable and thread-safe; they are shared by handle between
// expressions, plans and threads.

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/type.h"
#include "platform/query/columnar_value.h"
#include "platform/query/logical_expr.h"
#include "platform/query/scalar_value.h"

namespace query {

enum class Volatility { Immutable, Stable, Volatile };

// Which argument lists a function takes.
struct Signature {
  enum class Kind {
    Exact,        // exactly `types`, in order
    Uniform,      // `arity` arguments, each one of `types`
    Any,          // `arity` arguments of any type
    Variadic,     // one or more arguments of any type
    UserDefined,  // the function's own `coerce_types` decides
  };
  Kind kind = Kind::Any;
  int arity = 0;
  std::vector<columnar::DataType> types;
  Volatility volatility = Volatility::Immutable;

  bool operator==(const Signature&) const = default;
};

// What planning knows about one argument: its type, whether it may be null, and its value
// when it is a literal (get_field and named_struct read their names from literals).
struct ArgField {
  columnar::DataType type;
  bool nullable = true;
  std::optional<ScalarValue> literal;
};

class ScalarUDF {
 public:
  virtual ~ScalarUDF() = default;

  virtual std::string_view name() const = 0;
  virtual const Signature& signature() const = 0;
  // The result field (named after the function) for these arguments; a Plan error when
  // the arguments do not fit. The default is `return_type`, nullable when any argument is.
  virtual Result<columnar::FieldRef> return_field(std::span<const ArgField> args) const;
  // The result type for argument types. The default is a Plan error: functions whose type
  // depends on literal values override `return_field` instead.
  virtual Result<columnar::DataType> return_type(std::span<const columnar::DataType> args) const;
  // Runs the function over `rows` rows. Arguments are arrays of `rows` slots or scalars;
  // the result is a scalar only when every argument is one.
  virtual Result<ColumnarValue> invoke(std::span<const ColumnarValue> args, int64_t rows) const = 0;
  // The argument types the call should be cast to, for a UserDefined signature (the other
  // kinds are coerced by the coercion pass). The default returns the types unchanged.
  virtual Result<std::vector<columnar::DataType>> coerce_types(
      std::span<const columnar::DataType> args) const;
  // The call's display text; the default is "name(a, b)".
  virtual std::string display(std::span<const LogicalExpr> args) const;
  // Two functions are equal when they have the same name and signature; a function with
  // settings of its own compares them too. `hash` agrees with `equals`.
  virtual bool equals(const ScalarUDF& other) const;
  virtual size_t hash() const;
};

class AggregateUDF {
 public:
  virtual ~AggregateUDF() = default;
  virtual std::string_view name() const = 0;
  virtual const Signature& signature() const = 0;
  virtual Result<columnar::DataType> return_type(
      std::span<const columnar::DataType> args) const = 0;
  // Whether the result may be null (count never is).
  virtual bool nullable() const { return true; }
};

using ScalarUDFRef = std::shared_ptr<const ScalarUDF>;
using AggregateUDFRef = std::shared_ptr<const AggregateUDF>;

// Functions by name; names are matched exactly (case kept). Thread-compatible: register
// everything before sharing, then look up from any thread.
class FunctionRegistry {
 public:
  // A registry holding every built-in function.
  static FunctionRegistry with_builtins();

  // Adds or replaces a function of that name; returns the one replaced, if any.
  ScalarUDFRef register_scalar(ScalarUDFRef func);
  AggregateUDFRef register_aggregate(AggregateUDFRef func);

  // Plan error "There is no UDF named \"<name>\" in the registry" (UDAF for aggregates).
  Result<ScalarUDFRef> scalar(std::string_view name) const;
  Result<AggregateUDFRef> aggregate(std::string_view name) const;
  std::vector<std::string> scalar_names() const;
  std::vector<std::string> aggregate_names() const;

 private:
  std::map<std::string, ScalarUDFRef, std::less<>> scalars_;
  std::map<std::string, AggregateUDFRef, std::less<>> aggregates_;
};

// The built-ins, one handle each (shared by every registry).
ScalarUDFRef get_field_udf();
ScalarUDFRef named_struct_udf();
ScalarUDFRef regexp_match_udf();
ScalarUDFRef contains_udf();
ScalarUDFRef starts_with_udf();
ScalarUDFRef lower_udf();
ScalarUDFRef upper_udf();
ScalarUDFRef array_has_any_udf();
ScalarUDFRef array_has_all_udf();
AggregateUDFRef count_udaf();
AggregateUDFRef min_udaf();
AggregateUDFRef max_udaf();
AggregateUDFRef sum_udaf();

// Call shorthands: `call(f, {a, b})`; `get_field(e, "name")` is get_field(e, Utf8 literal).
LogicalExpr call(ScalarUDFRef func, std::vector<LogicalExpr> args);
LogicalExpr get_field(LogicalExpr expr, std::string_view name);

}  // namespace query
