/*
 * Supplies the default behaviour of scalar functions and the registry that finds functions by
 * name. Scalar and aggregate functions live in separate maps that share the same insert and
 * listing helpers, so one name can exist in both. with_builtins fills a new registry with the
 * standard set, and later registrations can replace those entries. The last two functions build
 * call expressions directly from function references, without a registry lookup.
 */
#include "platform/query/function_registry.h"

#include <fmt/format.h>

#include <functional>

#include "platform/base/result.h"

namespace query {

// Default for functions whose type follows from the argument types alone: the result is nullable
// as soon as one argument is. Literal argument values are ignored here, so a function that depends
// on them has to override this.
Result<columnar::FieldRef> ScalarUDF::return_field(std::span<const ArgField> args) const {
  std::vector<columnar::DataType> types;
  bool nullable = false;
  for (const ArgField& a : args) {
    types.push_back(a.type);
    nullable = nullable || a.nullable;
  }
  QUARN_ASSIGN_OR_RETURN(columnar::DataType type, return_type(types));
  return columnar::Field::make(std::string(name()), std::move(type), nullable);
}

// A function that keeps the default return_field must override this one, or typing a call to it
// ends in this plan error.
Result<columnar::DataType> ScalarUDF::return_type(std::span<const columnar::DataType>) const {
  return std::unexpected(
      QueryError::plan(fmt::format("{} has no return type for plain argument types", name())));
}

Result<std::vector<columnar::DataType>> ScalarUDF::coerce_types(
    std::span<const columnar::DataType> args) const {
  // Accepts the arguments as they are, without asking for casts.
  return std::vector<columnar::DataType>(args.begin(), args.end());
}

std::string ScalarUDF::display(std::span<const LogicalExpr> args) const {
  std::string out = std::string(name()) + "(";
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ", ";
    out += args[i].to_string();
  }
  return out + ")";
}

bool ScalarUDF::equals(const ScalarUDF& other) const {
  return name() == other.name() && signature() == other.signature();
}

// Uses the name only, which fits equals: equal functions share a name and so a hash. An override
// of equals that ignores the name needs its own hash.
size_t ScalarUDF::hash() const {
  return std::hash<std::string_view>()(name());
}

FunctionRegistry FunctionRegistry::with_builtins() {
  FunctionRegistry r;
  for (auto f :
       {get_field_udf(), named_struct_udf(), regexp_match_udf(), contains_udf(), starts_with_udf(),
        lower_udf(), upper_udf(), array_has_any_udf(), array_has_all_udf()}) {
    r.register_scalar(std::move(f));
  }
  for (auto f : {count_udaf(), min_udaf(), max_udaf(), sum_udaf()}) {
    r.register_aggregate(std::move(f));
  }
  return r;
}

namespace {

// Returns the function that was replaced, or null if the name was new. Registering two functions
// under one name gives null first, then the first function.
template <class Map, class Ref>
Ref put(Map& map, Ref func) {
  // func is passed without a move because try_emplace leaves an existing entry alone, and the
  // exchange below still needs it.
  auto [it, inserted] = map.try_emplace(std::string(func->name()), func);
  if (inserted) return nullptr;
  return std::exchange(it->second, std::move(func));
}

template <class Map>
std::vector<std::string> names_of(const Map& map) {
  std::vector<std::string> out;
  for (const auto& [name, f] : map) out.push_back(name);
  return out;
}

}  // namespace

ScalarUDFRef FunctionRegistry::register_scalar(ScalarUDFRef func) {
  return put(scalars_, std::move(func));
}
AggregateUDFRef FunctionRegistry::register_aggregate(AggregateUDFRef func) {
  return put(aggregates_, std::move(func));
}

Result<ScalarUDFRef> FunctionRegistry::scalar(std::string_view name) const {
  auto it = scalars_.find(name);
  if (it == scalars_.end()) {
    return std::unexpected(
        QueryError::plan(fmt::format("There is no UDF named \"{}\" in the registry", name)));
  }
  return it->second;
}

Result<AggregateUDFRef> FunctionRegistry::aggregate(std::string_view name) const {
  auto it = aggregates_.find(name);
  if (it == aggregates_.end()) {
    return std::unexpected(
        QueryError::plan(fmt::format("There is no UDAF named \"{}\" in the registry", name)));
  }
  return it->second;
}

std::vector<std::string> FunctionRegistry::scalar_names() const {
  return names_of(scalars_);
}
std::vector<std::string> FunctionRegistry::aggregate_names() const {
  return names_of(aggregates_);
}

LogicalExpr call(ScalarUDFRef func, std::vector<LogicalExpr> args) {
  return ScalarFunctionExpr{std::move(func), std::move(args)};
}

// The field name travels as a literal argument, which lets typing see its value. The built-in
// function is used directly, so replacing that entry in a registry does not affect these calls.
LogicalExpr get_field(LogicalExpr expr, std::string_view name) {
  std::vector<LogicalExpr> args;
  args.push_back(std::move(expr));
  args.push_back(lit(ScalarValue::utf8(name)));
  return call(get_field_udf(), std::move(args));
}

}  // namespace query
