#include "quarn-sql/logical_expr.h"

#include <cmath>
#include <limits>
#include <string>
#include <unordered_map>
#include <utility>

#include "platform/columnar/array.h"
#include "platform/columnar/compute/cast.h"
#include "platform/query/function_registry.h"
#include "platform/query/type_coercion.h"

namespace quarn_sql {
namespace {

using columnar::DataType;
using columnar::TypeId;
using query::LogicalExpr;
using query::ScalarValue;

// The range of an integer type as signed 128-bit bounds.
std::pair<__int128, __int128> integer_range(TypeId id) {
  switch (id) {
    case TypeId::Int8:
      return {-128, 127};
    case TypeId::Int16:
      return {-32768, 32767};
    case TypeId::Int32:
      return {std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max()};
    case TypeId::Int64:
      return {std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()};
    case TypeId::UInt8:
      return {0, 255};
    case TypeId::UInt16:
      return {0, 65535};
    case TypeId::UInt32:
      return {0, std::numeric_limits<uint32_t>::max()};
    default:
      return {0, std::numeric_limits<uint64_t>::max()};
  }
}

std::optional<__int128> integer_value(const ScalarValue& value) {
  if (value.data_type().id() == TypeId::UInt64) {
    auto v = value.scalar().value<columnar::UInt64Type>();
    if (!v) return std::nullopt;
    return static_cast<__int128>(*v);
  }
  auto v = value.scalar().as_int64();
  if (!v) return std::nullopt;
  return *v;
}

ScalarValue make_integer(TypeId id, __int128 v) {
  switch (id) {
    case TypeId::Int8:
      return ScalarValue::int8(static_cast<int8_t>(v));
    case TypeId::Int16:
      return ScalarValue::int16(static_cast<int16_t>(v));
    case TypeId::Int32:
      return ScalarValue::int32(static_cast<int32_t>(v));
    case TypeId::Int64:
      return ScalarValue::int64(static_cast<int64_t>(v));
    case TypeId::UInt8:
      return ScalarValue::uint8(static_cast<uint8_t>(v));
    case TypeId::UInt16:
      return ScalarValue::uint16(static_cast<uint16_t>(v));
    case TypeId::UInt32:
      return ScalarValue::uint32(static_cast<uint32_t>(v));
    default:
      return ScalarValue::uint64(static_cast<uint64_t>(v));
  }
}

// A time or timestamp in another unit, as the columnar cast scales it (truncating toward
// zero to a coarser unit); a typed null or a value that does not fit gives none.
std::optional<ScalarValue> rescale_time(const ScalarValue& value, const DataType& type) {
  if (value.scalar().is_null()) return std::nullopt;
  auto cast = columnar::compute::cast(*value.to_array(), type, {.safe = false});
  if (!cast) return std::nullopt;
  auto out = ScalarValue::from_array(*cast, 0);
  if (!out) return std::nullopt;
  return *std::move(out);
}

bool same_kind_copies(const DataType& from, const DataType& to) {
  switch (from.id()) {
    case TypeId::Boolean:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::Date32:
    case TypeId::Date64:
      return to.id() == from.id();
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Timestamp:
      return to.id() == from.id() && to.time_unit() == from.time_unit();
    default:
      return from.is_integer() && to.id() == from.id();
  }
}

bool is_string_literal_of(const LogicalExpr& e, std::string* text) {
  const auto* lit = e.as<query::Literal>();
  if (lit == nullptr || lit->value.data_type().id() != TypeId::Utf8) return false;
  auto bytes = lit->value.scalar().bytes_value();
  if (!bytes) return false;
  *text = std::string(*bytes);
  return true;
}

bool has_column(const LogicalExpr& expr) {
  bool found = false;
  query::visit_pre_order(expr, [&](const LogicalExpr& e) {
    if (e.is<query::Column>()) found = true;
    return !found;
  });
  return found;
}

bool is_arithmetic(query::Operator op) {
  switch (op) {
    case query::Operator::Plus:
    case query::Operator::Minus:
    case query::Operator::Multiply:
    case query::Operator::Divide:
    case query::Operator::Modulo:
      return true;
    default:
      return false;
  }
}

const query::BinaryExpr* as_arithmetic(const LogicalExpr& expr) {
  const auto* b = expr.as<query::BinaryExpr>();
  return b != nullptr && is_arithmetic(b->op) ? b : nullptr;
}

bool is_number(const DataType& type) {
  return type.is_integer() || type.id() == TypeId::Float32 || type.id() == TypeId::Float64;
}

// A literal compared with an operand of `type` takes that type. A number the type cannot
// hold stays as written, and the engine compares in the wider type as SQL does: `g = 0.1`
// on a Float32 column matches no row (no Float32 value is 0.1), `b = 1.5` on an integer
// column neither. Any other literal that does not convert is refused (`resolve_literal`).
quarn_core::Result<LogicalExpr> resolve_compared_literal(const LogicalExpr& expr,
                                                         const DataType& type) {
  const auto* lit = expr.as<query::Literal>();
  if (lit == nullptr) return resolve_literal(expr, type);
  if (auto aligned = align_scalar_value(lit->value, type)) return query::lit(std::move(*aligned));
  if (is_number(lit->value.data_type()) && is_number(type)) return expr;
  return resolve_literal(expr, type);
}

quarn_core::Result<LogicalExpr> resolve_literal_tree(const LogicalExpr& expr,
                                                     const DataType& type) {
  if (expr.is<query::Literal>()) return resolve_compared_literal(expr, type);
  if (const auto* b = expr.as<query::BinaryExpr>()) {
    QUARN_ASSIGN_OR_RETURN(auto left, resolve_literal_tree(*b->left, type));
    QUARN_ASSIGN_OR_RETURN(auto right, resolve_literal_tree(*b->right, type));
    return query::binary(std::move(left), b->op, std::move(right));
  }
  return expr;
}

// The type a literal beside an operand of `type` takes in arithmetic: that type, except
// that integers narrower than 32 bits compute as Int32, as integer promotion has it, so
// that `i8 + 100` is 200 rather than an Int8 overflow (and `u8 - 1` is -1).
DataType arithmetic_literal_type(const DataType& type) {
  if (type.is_integer() && type.primitive_width().value_or(8) < 4) return DataType::int32();
  return type;
}

// Aligns the literals of one arithmetic subtree. Each node's type as far as its literals
// are concerned (that of its first column or field path, operands left to right) is found
// once and kept, so a long chain is aligned in one pass.
class ArithmeticResolver {
 public:
  explicit ArithmeticResolver(const query::PlanSchema& schema) : schema_(schema) {}

  // An arithmetic subtree: each literal follows the column of the operand beside it; a part
  // without columns follows `outer`, the type the subtree itself is aligned with.
  LogicalExpr resolve(const LogicalExpr& expr, const std::optional<DataType>& outer) {
    const auto* b = as_arithmetic(expr);
    std::optional<DataType> left_type = subtree_type(*b->left);
    std::optional<DataType> right_type = subtree_type(*b->right);
    if (!left_type && !right_type) left_type = right_type = outer;
    return query::binary(operand(*b->left, right_type), b->op, operand(*b->right, left_type));
  }

 private:
  std::optional<DataType> subtree_type(const LogicalExpr& expr) {
    if (auto it = types_.find(&expr); it != types_.end()) return it->second;
    std::optional<DataType> type = resolve_column_type(expr, schema_);
    if (!type) {
      if (const auto* b = as_arithmetic(expr)) {
        type = subtree_type(*b->left);
        if (!type) type = subtree_type(*b->right);
      }
    }
    types_.emplace(&expr, type);
    return type;
  }

  // One operand of an arithmetic node whose other operand computes in `type`. A literal
  // takes that type (promoted as above) when it holds the value; one that it cannot hold
  // (2.5 beside an integer column, 3000000000 beside an Int32 one) stays as written, and
  // the engine's arithmetic coercion widens the subtree to it. So an integer literal keeps
  // integer arithmetic integer, and nothing here refuses a filter.
  LogicalExpr operand(const LogicalExpr& operand, const std::optional<DataType>& type) {
    if (const auto* lit = operand.as<query::Literal>()) {
      if (!type) return operand;
      auto coerced = align_scalar_value(lit->value, arithmetic_literal_type(*type));
      return coerced ? query::lit(std::move(*coerced)) : operand;
    }
    if (as_arithmetic(operand)) return resolve(operand, type);
    return operand;
  }

  const query::PlanSchema& schema_;
  std::unordered_map<const LogicalExpr*, std::optional<DataType>> types_;
};

LogicalExpr resolve_arithmetic(const LogicalExpr& expr, const query::PlanSchema& schema) {
  return ArithmeticResolver(schema).resolve(expr, std::nullopt);
}

// An operand compared with (or tested against) a column of `type`, in a comparison,
// BETWEEN or IN list: a literal must take the type exactly; an arithmetic subtree that
// holds a column of its own is aligned with that column (above); one without columns takes
// the type throughout, exactly.
quarn_core::Result<LogicalExpr> resolve_operand(const LogicalExpr& expr,
                                                const std::optional<DataType>& type,
                                                const query::PlanSchema& schema) {
  if (expr.is<query::Literal>()) return type ? resolve_compared_literal(expr, *type) : expr;
  if (as_arithmetic(expr) != nullptr && has_column(expr)) {
    return resolve_arithmetic(expr, schema);
  }
  if (expr.is<query::BinaryExpr>() && type) return resolve_literal_tree(expr, *type);
  return expr;
}

}  // namespace

std::optional<ScalarValue> coerce_scalar_value(const ScalarValue& value, const DataType& type) {
  const DataType& from = value.data_type();
  if (from.id() == TypeId::Null) return value;
  if (same_kind_copies(from, type)) return value;
  if (from.is_integer() && type.is_integer()) {
    auto v = integer_value(value);
    if (!v) return std::nullopt;
    auto [lo, hi] = integer_range(type.id());
    if (*v < lo || *v > hi) return std::nullopt;
    return make_integer(type.id(), *v);
  }
  if (from.is_integer() && (type.id() == TypeId::Float32 || type.id() == TypeId::Float64)) {
    auto v = integer_value(value);
    if (!v) return std::nullopt;
    if (type.id() == TypeId::Float32) return ScalarValue::float32(static_cast<float>(*v));
    return ScalarValue::float64(static_cast<double>(*v));
  }
  if (from.id() == TypeId::Float32 && type.id() == TypeId::Float64) {
    auto v = value.scalar().value<columnar::Float32Type>();
    if (!v) return std::nullopt;
    return ScalarValue::float64(*v);
  }
  if (from.id() == TypeId::Float64 && type.id() == TypeId::Float32) {
    auto v = value.scalar().value<columnar::Float64Type>();
    if (!v) return std::nullopt;
    return ScalarValue::float32(static_cast<float>(*v));
  }
  if (from.is_string() && type.is_string()) {
    auto v = value.scalar().bytes_value();
    if (!v) return ScalarValue::null(type);
    return type.id() == TypeId::Utf8 ? ScalarValue::utf8(*v) : ScalarValue::large_utf8(*v);
  }
  if (from.id() == TypeId::Timestamp && type.id() == TypeId::Timestamp)
    return rescale_time(value, type);
  if (from.is_list_like()) {
    // A list literal compared with a vector column takes the column's exact list type;
    // items that do not convert become nulls, a refused cast gives no value.
    if (!type.is_list_like()) return std::nullopt;
    auto cast = columnar::compute::cast(*value.to_array(), type);
    if (!cast) return std::nullopt;
    return ScalarValue(columnar::Scalar(std::move(*cast)));
  }
  if (from.id() == TypeId::Date32 && type.id() == TypeId::Date64) {
    auto v = value.scalar().value<columnar::Date32Type>();
    if (!v) return ScalarValue::null(type);
    return ScalarValue(columnar::Scalar::primitive<columnar::Date64Type>(int64_t{*v} * 86400000));
  }
  if (from.id() == TypeId::Date64 && type.id() == TypeId::Date32) {
    auto v = value.scalar().value<columnar::Date64Type>();
    if (!v) return ScalarValue::null(type);
    return ScalarValue::date32(static_cast<int32_t>(*v / 86400000));
  }
  bool from_time = from.id() == TypeId::Time32 || from.id() == TypeId::Time64;
  bool to_time = type.id() == TypeId::Time32 || type.id() == TypeId::Time64;
  if (from_time && to_time) return rescale_time(value, type);
  // Every other pair: no value.
  return std::nullopt;
}

std::optional<ScalarValue> align_scalar_value(const ScalarValue& value, const DataType& type) {
  if (is_number(value.data_type()) && is_number(type)) return query::convert_literal(value, type);
  return coerce_scalar_value(value, type);
}

std::optional<DataType> resolve_column_type(const LogicalExpr& expr,
                                            const query::PlanSchema& schema) {
  std::vector<std::string> path;  // innermost last as collected; walked from the back
  const LogicalExpr* e = &expr;
  while (const auto* f = e->as<query::ScalarFunctionExpr>()) {
    if (f->func->name() != "get_field") break;
    std::string name;
    if (f->args.size() != 2 || !is_string_literal_of(f->args[1], &name)) return std::nullopt;
    path.push_back(std::move(name));
    e = &f->args[0];
  }
  const auto* column = e->as<query::Column>();
  if (column == nullptr) return std::nullopt;
  auto field = schema.field(column->name);
  if (!field) return std::nullopt;
  DataType current = (*field)->type();
  for (auto it = path.rbegin(); it != path.rend(); ++it) {
    if (current.id() != TypeId::Struct) return std::nullopt;
    bool found = false;
    for (const auto& child : current.fields()) {
      if (child->name() == *it) {
        current = child->type();
        found = true;
        break;
      }
    }
    if (!found) return std::nullopt;
  }
  return current;
}

quarn_core::Result<LogicalExpr> resolve_literal(const LogicalExpr& expr, const DataType& type) {
  const auto* lit = expr.as<query::Literal>();
  if (lit == nullptr) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        "Expected a literal of type '" + type.to_string() + "' but received: " + expr.to_string()));
  }
  auto coerced = coerce_scalar_value(lit->value, type);
  if (!coerced) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        "Received literal " + expr.to_string() + " and could not convert to literal of type '" +
        type.to_string() + "'"));
  }
  return query::lit(std::move(*coerced));
}

quarn_core::Result<LogicalExpr> resolve_expr(const LogicalExpr& expr,
                                             const query::PlanSchema& schema) {
  if (const auto* b = expr.as<query::BinaryExpr>()) {
    if (b->op == query::Operator::And || b->op == query::Operator::Or) {
      // A long chain of them leans left: its spine is walked in a loop, innermost first,
      // so the stack does not grow with the chain.
      auto logical = [](const query::BinaryExpr* e) {
        return e != nullptr && (e->op == query::Operator::And || e->op == query::Operator::Or);
      };
      std::vector<const query::BinaryExpr*> spine{b};
      while (logical(spine.back()->left->as<query::BinaryExpr>()))
        spine.push_back(spine.back()->left->as<query::BinaryExpr>());
      QUARN_ASSIGN_OR_RETURN(auto left, resolve_expr(*spine.back()->left, schema));
      for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
        QUARN_ASSIGN_OR_RETURN(auto right, resolve_expr(*(*it)->right, schema));
        left = query::binary(std::move(left), (*it)->op, std::move(right));
      }
      return left;
    }
    if (is_arithmetic(b->op)) return resolve_arithmetic(expr, schema);
    std::optional<DataType> left_type = resolve_column_type(*b->left, schema);
    std::optional<DataType> right_type = resolve_column_type(*b->right, schema);
    // A subtree of literals on the left of a column is left as written.
    const bool literal_tree_left = b->left->is<query::BinaryExpr>() && !has_column(*b->left);
    QUARN_ASSIGN_OR_RETURN(auto left, literal_tree_left
                                          ? quarn_core::Result<LogicalExpr>(*b->left)
                                          : resolve_operand(*b->left, right_type, schema));
    QUARN_ASSIGN_OR_RETURN(auto right, resolve_operand(*b->right, left_type, schema));
    return query::binary(std::move(left), b->op, std::move(right));
  }
  if (const auto* between = expr.as<query::BetweenExpr>()) {
    std::optional<DataType> type = resolve_column_type(*between->expr, schema);
    QUARN_ASSIGN_OR_RETURN(auto operand, resolve_operand(*between->expr, std::nullopt, schema));
    QUARN_ASSIGN_OR_RETURN(auto low, resolve_operand(*between->low, type, schema));
    QUARN_ASSIGN_OR_RETURN(auto high, resolve_operand(*between->high, type, schema));
    return query::BetweenExpr{std::move(operand), between->negated, std::move(low),
                              std::move(high)};
  }
  if (const auto* in = expr.as<query::InListExpr>()) {
    // Only a plain column aligns the list's literals; a nested field's list is left as
    // written.
    std::optional<DataType> type;
    if (in->expr->is<query::Column>()) type = resolve_column_type(*in->expr, schema);
    QUARN_ASSIGN_OR_RETURN(auto operand, resolve_operand(*in->expr, std::nullopt, schema));
    std::vector<LogicalExpr> list;
    list.reserve(in->list.size());
    for (const auto& item : in->list) {
      QUARN_ASSIGN_OR_RETURN(auto resolved, type ? resolve_operand(item, type, schema)
                                                 : quarn_core::Result<LogicalExpr>(
                                                       as_arithmetic(item) && has_column(item)
                                                           ? resolve_arithmetic(item, schema)
                                                           : item));
      list.push_back(std::move(resolved));
    }
    return query::InListExpr{std::move(operand), std::move(list), in->negated};
  }
  return expr;
}

}  // namespace quarn_sql
