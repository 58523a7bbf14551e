/*
 * Works out the name, type and nullability an expression will have over a given schema, without
 * evaluating it. PlanSchema resolves column names, and Typer walks the expression tree bottom-up,
 * with one overload of its visitor per node kind. The free functions each start a fresh Typer, and
 * get_type and nullable just pick one property from the resulting field. The first error found in
 * a subexpression ends the walk and is returned as is.
 */
#include "platform/query/expr_schema.h"

#include <fmt/format.h>

#include <set>

#include "platform/base/result.h"
#include "platform/query/function_registry.h"
#include "platform/query/type_coercion.h"

namespace query {

using columnar::DataType;
using columnar::Field;
using columnar::FieldRef;
using columnar::TypeId;

// Only top-level names are compared, so children of different structs may share a name. The public
// constructor does not make this check.
Result<PlanSchema> PlanSchema::from_columnar(columnar::SchemaRef schema) {
  std::set<std::string_view> seen;
  for (const FieldRef& f : schema->fields()) {
    if (!seen.insert(f->name()).second) {
      return std::unexpected(QueryError::schema(
          fmt::format("Schema contains duplicate unqualified field name {}", f->name())));
    }
  }
  return PlanSchema(std::move(schema));
}

Result<FieldRef> PlanSchema::field(std::string_view name) const {
  // An exact match wins, so a top-level field literally named "a.b" hides the path from a to its
  // child b.
  if (FieldRef f = schema_->field_by_name(name)) return f;
  // A dotted path through struct children.
  size_t dot = name.find('.');
  // Without a dot there is no path to follow, and the null sends the lookup straight to the error
  // below.
  FieldRef current =
      dot == std::string_view::npos ? nullptr : schema_->field_by_name(name.substr(0, dot));
  // For "a.b.c", current starts as field a with dot at 1. The first round finds the next dot at 3
  // and takes "b"; the second finds none, takes "c" and ends the loop.
  while (current && dot != std::string_view::npos) {
    size_t next = name.find('.', dot + 1);
    std::string_view part = name.substr(
        dot + 1, next == std::string_view::npos ? std::string_view::npos : next - dot - 1);
    FieldRef child;
    if (current->type().id() == TypeId::Struct) {
      for (const FieldRef& c : current->type().fields()) {
        if (c->name() == part) child = c;
      }
    }
    // Stays null if the parent is not a struct or has no such child, which stops the walk and
    // leads to the error.
    current = child;
    dot = next;
  }
  if (current) return current;
  std::string valid;
  // Lists top-level fields only, even when the name failed deeper in a path.
  for (const FieldRef& f : schema_->fields()) {
    valid += (valid.empty() ? "" : ", ") + f->name();
  }
  return std::unexpected(
      QueryError::schema(fmt::format("No field named {}. Valid fields are {}.", name, valid)));
}

namespace {

// Numeric result of arithmetic on two types that coercion has already aligned; the wider
// side wins otherwise.
DataType arithmetic_type(Operator op, const DataType& l, const DataType& r) {
  // If no common operand types or no result type can be found, decimals fall through to the
  // general rules below.
  if (l.is_decimal() || r.is_decimal()) {
    auto operands = arithmetic_operand_types(l, r);
    if (auto t = operands ? arithmetic_result_type(op, operands->first, operands->second)
                          : std::nullopt) {
      return *t;
    }
  }
  // An untyped null takes the type of the other side; two of them stay Null.
  if (l.id() == TypeId::Null) return r;
  if (r.id() == TypeId::Null) return l;
  if (l.is_floating() && r.is_floating()) {
    return l.id() == TypeId::Float64 || r.id() == TypeId::Float64 ? DataType::float64() : l;
  }
  // A float beats an integer whatever the widths, so Int64 with Float32 gives Float32.
  if (l.is_floating()) return l;
  if (r.is_floating()) return r;
  // Equal widths keep the left type: Int32 with UInt32 gives Int32, and swapping the sides gives
  // UInt32. A type without a primitive width counts as 0.
  auto width = [](const DataType& t) { return t.primitive_width().value_or(0); };
  return width(r) > width(l) ? r : l;
}

FieldRef named(std::string name, DataType type, bool nullable) {
  return Field::make(std::move(name), std::move(type), nullable);
}

// Lives for a single call, since it holds the schema and the known fields by reference and pointer
// and owns neither.
class Typer {
 public:
  explicit Typer(const PlanSchema& schema, const KnownFields* known = nullptr)
      : schema_(schema), known_(known) {}

  Result<FieldRef> field(const LogicalExpr& e) {
    // Looked up before descending, so a known node costs one lookup however large its subtree is.
    // Keys are node addresses, so an equal expression elsewhere in memory is not found.
    if (known_ != nullptr) {
      if (auto it = known_->find(&e); it != known_->end()) return it->second;
    }
    // Errors come back as values, not exceptions, so the matching decrement also runs when a
    // subexpression fails.
    ++depth_;
    auto f = std::visit([&](const auto& n) { return of(n, e); }, e.node);
    --depth_;
    return f;
  }

 private:
  // Only the asked-for expression is named by its display: naming every inner node would
  // print each subtree again, cubic in the length of an operator chain.
  // With known fields nothing is named: the caller types, and naming would print the
  // whole subtree it means not to walk.
  std::string name(const LogicalExpr& e) const {
    return depth_ == 1 && known_ == nullptr ? e.to_string() : "";
  }

  Result<FieldRef> child(const Box<LogicalExpr>& e) { return field(*e); }

  Result<FieldRef> of(const Column& n, const LogicalExpr&) {
    QUARN_ASSIGN_OR_RETURN(FieldRef f, schema_.field(n.name));
    // A path such as "a.b" resolves to the child field named "b", which is renamed to the full
    // text the expression used.
    return f->name() == n.name ? f : f->with_name(n.name);
  }
  Result<FieldRef> of(const Literal& n, const LogicalExpr& e) {
    return named(name(e), n.value.data_type(), n.value.is_null());
  }
  Result<FieldRef> of(const BinaryExpr& n, const LogicalExpr& e) {
    QUARN_ASSIGN_OR_RETURN(FieldRef l, child(n.left));
    QUARN_ASSIGN_OR_RETURN(FieldRef r, child(n.right));
    bool null = l->nullable() || r->nullable();
    switch (n.op) {
      case Operator::Plus:
      case Operator::Minus:
      case Operator::Multiply:
      case Operator::Divide:
      case Operator::Modulo:
        // Division and remainder by zero give null.
        null = null || n.op == Operator::Divide || n.op == Operator::Modulo;
        return named(name(e), arithmetic_type(n.op, l->type(), r->type()), null);
      case Operator::StringConcat:
        return named(name(e), DataType::utf8(), null);
      // Comparisons and logical operators land here, as does any operator not listed above, so a
      // new operator with another result type needs its own case.
      default:
        return named(name(e), DataType::boolean(), null);
    }
  }
  Result<FieldRef> of(const LikeExpr& n, const LogicalExpr& e) {
    QUARN_ASSIGN_OR_RETURN(FieldRef a, child(n.expr));
    QUARN_ASSIGN_OR_RETURN(FieldRef p, child(n.pattern));
    return named(name(e), DataType::boolean(), a->nullable() || p->nullable());
  }
  Result<FieldRef> of(const NotExpr& n, const LogicalExpr& e) {
    QUARN_ASSIGN_OR_RETURN(FieldRef a, child(n.expr));
    return named(name(e), DataType::boolean(), a->nullable());
  }
  Result<FieldRef> of(const IsExpr& n, const LogicalExpr& e) {
    // The operand's field is not used, but typing it still reports an unknown column inside it.
    QUARN_TRY(child(n.expr));
    return named(name(e), DataType::boolean(), false);
  }
  Result<FieldRef> of(const NegativeExpr& n, const LogicalExpr& e) {
    QUARN_ASSIGN_OR_RETURN(FieldRef a, child(n.expr));
    return named(name(e), a->type(), a->nullable());
  }
  Result<FieldRef> of(const BetweenExpr& n, const LogicalExpr& e) {
    QUARN_ASSIGN_OR_RETURN(FieldRef a, child(n.expr));
    QUARN_ASSIGN_OR_RETURN(FieldRef lo, child(n.low));
    QUARN_ASSIGN_OR_RETURN(FieldRef hi, child(n.high));
    return named(name(e), DataType::boolean(), a->nullable() || lo->nullable() || hi->nullable());
  }
  Result<FieldRef> of(const CastExpr& n, const LogicalExpr& e) {
    QUARN_ASSIGN_OR_RETURN(FieldRef a, child(n.expr));
    // A try_cast turns a failed conversion into null, so its result is nullable even over a
    // non-null input.
    return named(name(e), n.type, a->nullable() || n.try_cast);
  }
  Result<FieldRef> of(const InListExpr& n, const LogicalExpr& e) {
    QUARN_ASSIGN_OR_RETURN(FieldRef a, child(n.expr));
    bool null = a->nullable();
    for (const LogicalExpr& item : n.list) {
      QUARN_ASSIGN_OR_RETURN(FieldRef f, field(item));
      null = null || f->nullable();
    }
    return named(name(e), DataType::boolean(), null);
  }
  Result<FieldRef> of(const CaseExpr& n, const LogicalExpr& e) {
    std::optional<DataType> type;
    // Without an else branch, rows that match no condition yield null.
    bool null = !n.otherwise;
    for (const LogicalExpr& t : n.then) {
      QUARN_ASSIGN_OR_RETURN(FieldRef f, field(t));
      // The first branch with a real type decides: for THEN NULL, THEN 1 the type starts as Null
      // and is replaced by that of the 1. Later branches no longer change it but still count for
      // nullability.
      if (!type || type->id() == TypeId::Null) type = f->type();
      null = null || f->nullable();
    }
    if (n.otherwise) {
      QUARN_ASSIGN_OR_RETURN(FieldRef f, child(*n.otherwise));
      if (!type || type->id() == TypeId::Null) type = f->type();
      null = null || f->nullable();
    }
    return named(name(e), type.value_or(DataType::null()), null);
  }
  Result<FieldRef> of(const AliasExpr& n, const LogicalExpr&) {
    QUARN_ASSIGN_OR_RETURN(FieldRef a, child(n.expr));
    return a->with_name(n.name);
  }
  Result<FieldRef> of(const ScalarFunctionExpr& n, const LogicalExpr& e) {
    std::vector<ArgField> args;
    for (const LogicalExpr& a : n.args) {
      QUARN_ASSIGN_OR_RETURN(FieldRef f, field(a));
      std::optional<ScalarValue> value;
      // A function's result type may depend on a constant argument, as with the field name given
      // to get_field. Only a bare literal supplies its value; one wrapped in a cast or alias does
      // not.
      if (const auto* l = a.as<Literal>()) value = l->value;
      args.push_back(ArgField{f->type(), f->nullable(), std::move(value)});
    }
    QUARN_ASSIGN_OR_RETURN(FieldRef f, n.func->return_field(args));
    // Replaces whatever name the function chose. For inner nodes the new name is empty.
    return f->with_name(name(e));
  }
  Result<FieldRef> of(const AggregateFunctionExpr& n, const LogicalExpr& e) {
    std::vector<DataType> types;
    for (const LogicalExpr& a : n.args) {
      QUARN_ASSIGN_OR_RETURN(FieldRef f, field(a));
      types.push_back(f->type());
    }
    QUARN_ASSIGN_OR_RETURN(DataType type, n.func->return_type(types));
    // Nullability comes from the function alone, not from its arguments.
    return named(name(e), std::move(type), n.func->nullable());
  }

  const PlanSchema& schema_;
  const KnownFields* known_;
  // Nesting level of the node being typed; 1 is the expression the caller asked for.
  int depth_ = 0;
};

}  // namespace

Result<FieldRef> to_field(const LogicalExpr& expr, const PlanSchema& schema) {
  return Typer(schema).field(expr);
}

Result<FieldRef> to_field(const LogicalExpr& expr, const PlanSchema& schema,
                          const KnownFields& known) {
  return Typer(schema, &known).field(expr);
}

Result<DataType> get_type(const LogicalExpr& expr, const PlanSchema& schema) {
  QUARN_ASSIGN_OR_RETURN(FieldRef f, to_field(expr, schema));
  return f->type();
}

Result<bool> nullable(const LogicalExpr& expr, const PlanSchema& schema) {
  QUARN_ASSIGN_OR_RETURN(FieldRef f, to_field(expr, schema));
  return f->nullable();
}

}  // namespace query
