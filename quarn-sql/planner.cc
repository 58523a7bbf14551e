/*
 * Turns SQL text, either a filter or one value expression, into the query engine's logical
 * expressions for a single columnar schema. The text is wrapped in a SELECT, parsed, checked for
 * extra clauses, converted node by node by `sql_expr_to_logical_expr`, and then handed with the
 * schema to `resolve_expr`, which fits the literals to the column types. The node conversion
 * itself does not consult the schema, so column names and types play no part until that last step.
 * `simplify_expr` and `create_physical_expr` are separate steps for a caller to run on a converted
 * expression. Failures travel back as `Result` errors and stop the conversion at the first one.
 */
#include "quarn-sql/planner.h"

#include <charconv>
#include <cstdlib>
#include <deque>
#include <limits>
#include <set>
#include <string>
#include <utility>

#include "platform/base/utf8.h"
#include "platform/columnar/array.h"
#include "platform/columnar/compute/cast.h"
#include "platform/columnar/compute/selection.h"
#include "platform/query/simplifier.h"
#include "platform/query/type_coercion.h"
#include "quarn-sql/logical_expr.h"
#include "quarn-sql/sql.h"

namespace quarn_sql {
namespace {

using columnar::DataType;
using columnar::TimeUnit;
using quarn_core::QuarnError;
using quarn_core::Result;
using query::LogicalExpr;

// `where` is a default argument so that it is evaluated at the call site: the error then carries
// the place that refused the input, not this helper.
std::unexpected<QuarnError> invalid(
    std::string message, quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  return std::unexpected(quarn_core::invalid_input_error_owned(std::move(message), where));
}

std::unexpected<QuarnError> not_supported_sql(
    const query::Expr& expr,
    quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  // `where` is passed on explicitly; without it the error would point at this line instead of at
  // the caller.
  return invalid("Expression '" + query::to_sql(expr) + "' is not supported SQL in quarn", where);
}

// The value 0 to 15 of a digit in either case, or -1 for any other character. Callers must test
// for the negative value before they combine digits.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes of a hexadecimal literal; an odd first digit stands alone. None when any
// character is no hexadecimal digit.
std::optional<std::string> decode_hex(std::string_view digits) {
  std::string out;
  size_t i = 0;
  // With an odd count the first digit becomes a byte of its own, which leaves an even rest for the
  // loop to read in pairs: "abc" gives the bytes 0A BC. It also keeps `digits[i + 1]` in range. An
  // empty text gives an empty string, not none.
  if (digits.size() % 2 == 1) {
    int d = hex_digit(digits[0]);
    if (d < 0) return std::nullopt;
    out.push_back(static_cast<char>(d));
    i = 1;
  }
  for (; i < digits.size(); i += 2) {
    int hi = hex_digit(digits[i]);
    int lo = hex_digit(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit of a pair is the high half: "41" gives 4 * 16 + 1 = 65.
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Reads a whole decimal integer. None for an empty text, for trailing characters ("12a", "1.5")
// and for a value outside the int64 range; callers take none as the signal to try `parse_float64`
// next.
std::optional<int64_t> parse_int64(std::string_view text) {
  std::string_view digits = text;
  // `std::from_chars` accepts a leading minus but no leading plus, so the plus is removed by hand.
  if (!digits.empty() && digits[0] == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // `end` must reach the end of the text: `from_chars` reports success for "1.5" after reading
  // just the 1, which would silently drop the fraction.
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<double> parse_float64(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // `strtod` needs a terminated string and a `string_view` promises none, hence the copy.
  std::string owned(text);
  // Only decimal forms: no hexadecimal floats, no "inf" or "nan" words.
  for (char c : owned) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' || c == '-')) {
      return std::nullopt;
    }
  }
  char* end = nullptr;
  double v = std::strtod(owned.c_str(), &end);
  // The character check above lets malformed mixes such as "1e" or "1.2.3" through; they are
  // caught here because `strtod` stops before the end of the text.
  if (end != owned.c_str() + owned.size()) return std::nullopt;
  return v;
}

// The time unit for the digits of a second's fraction in a type such as timestamp(3), which is
// milliseconds. Without a precision the unit is microseconds. Precisions between the four units,
// such as 4, are refused rather than rounded to a neighbour.
Result<TimeUnit> unit_by_precision(const std::optional<uint64_t>& p) {
  if (!p) return TimeUnit::Microsecond;
  switch (*p) {
    case 0:
      return TimeUnit::Second;
    case 3:
      return TimeUnit::Millisecond;
    case 6:
      return TimeUnit::Microsecond;
    case 9:
      return TimeUnit::Nanosecond;
    default:
      return invalid("Unsupported datetime resolution: " + std::to_string(*p));
  }
}

// Text for the error messages about decimals, for example "PrecisionAndScale(40, 2)".
std::string exact_number_debug(const query::ExactNumberInfo& info) {
  switch (info.kind) {
    case query::ExactNumberInfo::Kind::None:
      return "None";
    case query::ExactNumberInfo::Kind::Precision:
      return "Precision(" + std::to_string(info.precision) + ")";
    case query::ExactNumberInfo::Kind::PrecisionAndScale:
      return "PrecisionAndScale(" + std::to_string(info.precision) + ", " +
             std::to_string(info.scale) + ")";
  }
  return "None";
}

// An array literal's element as a scalar: a literal, or a minus over a number.
Result<query::ScalarValue> array_element(const query::Expr& item, size_t index) {
  const query::Expr* e = &item;
  LogicalExpr converted = query::lit(query::ScalarValue());
  // Handles both a plain literal and, further down, a negated number, since the parser delivers -1
  // as a minus over the number 1. Anything else, a column or a call for instance, is refused with
  // its position, counted from 0.
  if (const auto* value = e->as<query::Value>()) {
    QUARN_ASSIGN_OR_RETURN(converted, sql_value_to_literal(*value));
  } else if (const auto* unary = e->as<query::UnaryOp>();
             unary != nullptr && unary->op == query::UnaryOperator::Minus) {
    const auto* number = unary->expr->as<query::Value>();
    if (number == nullptr || number->kind != query::Value::Kind::Number) {
      return invalid("Expected a literal value in array, instead got " +
                     query::to_sql(*unary->expr) + " at position " + std::to_string(index));
    }
    // The sign goes into the parse instead of being applied afterwards, so the smallest int64 is
    // still read as an integer.
    QUARN_ASSIGN_OR_RETURN(converted, parse_number_literal(number->text, true));
  } else {
    return invalid("Expected a literal value in array, instead got " + query::to_sql(item) +
                   " at position " + std::to_string(index));
  }
  // The dereference relies on `sql_value_to_literal` and `parse_number_literal` returning nothing
  // but literals on success. A change that lets either return another kind of expression would
  // make this a null dereference.
  return converted.as<query::Literal>()->value;
}

// Builds one list literal in three passes: convert the elements, pick the item type, then bring
// each element to that type and concatenate. The order of elements matters: [1.5, 2] becomes a
// Float64 list holding 2.0, while [1, 2.5] is refused, because Int64 is chosen first and a float
// never becomes an integer.
Result<LogicalExpr> plan_array(const query::Array& array) {
  if (array.items.empty()) {
    // Without elements there is nothing to take a type from, so the items get the Null type. This
    // also keeps `concat` from being called with no parts.
    auto items = columnar::new_empty_array(DataType::null());
    QUARN_ASSIGN_OR_RETURN(auto value, query::ScalarValue::list(items));
    return query::lit(std::move(value));
  }
  std::vector<query::ScalarValue> values;
  values.reserve(array.items.size());
  for (size_t i = 0; i < array.items.size(); ++i) {
    QUARN_ASSIGN_OR_RETURN(auto value, array_element(array.items[i], i));
    values.push_back(std::move(value));
  }
  // The first element that is not NULL decides the type, and a NULL is a null of it
  // (['a', NULL] is a list of Utf8 holding a null); a list of NULLs only has Null items.
  DataType item_type = DataType::null();
  for (const query::ScalarValue& value : values) {
    if (value.data_type().id() != columnar::TypeId::Null) {
      item_type = value.data_type();
      break;
    }
  }
  std::vector<columnar::ArrayRef> parts;
  parts.reserve(values.size());
  for (query::ScalarValue& value : values) {
    if (value.data_type().id() == columnar::TypeId::Null) {
      // The untyped NULL is replaced by a null of the item type, because the parts have to share
      // one type to be concatenated. If all elements are NULL, `item_type` is still Null and this
      // changes nothing.
      value = query::ScalarValue::null(item_type);
    } else if (!(value.data_type() == item_type)) {
      auto coerced = coerce_scalar_value(value, item_type);
      if (!coerced) {
        return invalid("Array expressions must have a consistent datatype. Expected: " +
                       item_type.to_string() + ", got: " + value.data_type().to_string());
      }
      value = std::move(*coerced);
    }
    // Each element becomes an array part of its own, so the list keeps the written order.
    parts.push_back(value.to_array());
  }
  auto items = columnar::compute::concat(parts);
  if (!items) return std::unexpected(quarn_core::arrow_error_to_quarn_error(items.error()));
  QUARN_ASSIGN_OR_RETURN(auto value, query::ScalarValue::list(*items));
  return query::lit(std::move(value));
}

// A plain SELECT over the one table the wrapping names, with nothing else attached.
bool is_bare_select(const query::Query& query) {
  // The callers read just the WHERE or the projection of the parsed statement. Without this check
  // a text like "a = 1 LIMIT 5" would be accepted and its LIMIT silently ignored.
  const query::Select* select = query.plain_select();
  return select != nullptr && query.order_by.empty() && !query.limit && !query.offset &&
         !select->distinct && select->group_by.empty() && !select->having &&
         select->from.size() == 1;
}

// The Float16 form of a list type; none when it is no List or FixedSizeList.
std::optional<DataType> f16_list_type(const DataType& type) {
  // LargeList is list-like too, so it has to be excluded by name; otherwise it would fall through
  // to the FixedSizeList case at the end.
  if (!type.is_list_like() || type.id() == columnar::TypeId::LargeList) return std::nullopt;
  const auto& item = type.value_field();
  // Just the item type changes. The item's name and nullability are kept, and a fixed-size list
  // keeps its length as well.
  auto half = columnar::Field::make(item->name(), DataType::float16(), item->nullable());
  if (type.id() == columnar::TypeId::List) return DataType::list(half);
  return DataType::fixed_size_list(half, type.list_size());
}

// The engine's LIKE takes a one-byte escape. A pattern written with a multi-byte escape
// character is rewritten to the same pattern under `kByteEscape`: the written escape before
// a character becomes `kByteEscape`, a literal `kByteEscape` is itself escaped, and a
// trailing escape stays the literal character it then is. Only a literal pattern can be
// rewritten so.
// The end of the UTF-8 character that starts at byte `i` of `text`.
size_t character_end(std::string_view text, size_t i) {
  // `i` must lie inside the text: the byte there is counted without being looked at, and then
  // continuation bytes are added. For "é%" and `i` = 0 the result is 2.
  size_t end = i + 1;
  while (end < text.size() && base::is_utf8_continuation(static_cast<uint8_t>(text[end]))) ++end;
  return end;
}

constexpr char kByteEscape = '\\';

// With the escape é, the pattern `10é%\x` becomes `10\%\\x`: é before % turns into the byte
// escape, and the backslash that was an ordinary character is doubled so that it still matches
// itself. The caller must then pass `kByteEscape` as the escape of the LIKE.
Result<LogicalExpr> with_byte_escape(const LogicalExpr& pattern, std::string_view escape) {
  const auto* lit = pattern.as<query::Literal>();
  if (lit == nullptr || !lit->value.data_type().is_string()) {
    return invalid("A LIKE pattern with the multi-byte ESCAPE '" + std::string(escape) +
                   "' must be a text literal, got: " + pattern.to_string());
  }
  auto bytes = lit->value.scalar().bytes_value();
  // A NULL pattern has no characters to rewrite and stays the NULL it is.
  if (!bytes) return pattern;
  std::string_view text = *bytes;
  std::string rewritten;
  rewritten.reserve(text.size() + 8);
  for (size_t i = 0; i < text.size();) {
    size_t end = character_end(text, i);
    std::string_view character = text.substr(i, end - i);
    // The second condition singles out an escape at the very end of the pattern. Nothing follows
    // it, so it goes to the last branch and is copied as a literal character.
    if (character == escape && end < text.size()) {
      // The escaped character, whatever it is, follows the byte escape as written.
      size_t escaped_end = character_end(text, end);
      rewritten += kByteEscape;
      rewritten += text.substr(end, escaped_end - end);
      // Skips the escaped character too. In `éé%` the second é is thereby consumed as a literal
      // and the % remains a wildcard; without the skip the second é would start an escape of its
      // own.
      end = escaped_end;
    } else if (character.size() == 1 && character[0] == kByteEscape) {
      rewritten += kByteEscape;
      rewritten += kByteEscape;
    } else {
      rewritten += character;
    }
    i = end;
  }
  // A LargeUtf8 pattern keeps its type; other text patterns come back as Utf8.
  return query::lit(lit->value.data_type().id() == columnar::TypeId::LargeUtf8
                        ? query::ScalarValue::large_utf8(rewritten)
                        : query::ScalarValue::utf8(rewritten));
}

}  // namespace

query::Result<DataType> CastListF16Udf::return_type(std::span<const DataType> args) const {
  if (args.empty())
    return std::unexpected(query::QueryError::plan("_cast_list_f16 takes one argument"));
  auto target = f16_list_type(args[0]);
  // This test has to come before the look at the item type, since `value_field()` is meaningful
  // for list types.
  if (!target) {
    return std::unexpected(
        query::QueryError::execution("cast_list_f16 only supports FixedSizeList/List arguments"));
  }
  auto item = args[0].value_field()->type().id();
  // Float16 items are accepted as well, so a list that already has the target type passes
  // unchanged in type.
  if (item != columnar::TypeId::Float32 && item != columnar::TypeId::Float16) {
    return std::unexpected(
        query::QueryError::execution("cast_list_f16 only supports list of float32 or float16"));
  }
  return *target;
}

query::Result<query::ColumnarValue> CastListF16Udf::invoke(
    std::span<const query::ColumnarValue> args, int64_t /*rows*/) const {
  if (args.empty()) {
    return std::unexpected(
        query::QueryError::not_implemented("_cast_list_f16 does not take zero arguments"));
  }
  const columnar::ArrayRef* array = args[0].array();
  // An argument that holds no array, a scalar for instance, ends in the same error as an array of
  // an unsuitable type.
  std::optional<DataType> target = array ? f16_list_type((*array)->type()) : std::nullopt;
  if (!target) {
    return std::unexpected(
        query::QueryError::execution("cast_list_f16 only supports array arguments"));
  }
  auto cast = columnar::compute::cast(**array, *target);
  if (!cast) return std::unexpected(query::arrow_error(cast.error()));
  return query::ColumnarValue(std::move(*cast));
}

const query::FunctionRegistry& PlannerContext::builtin_functions() {
  // Built on first use and shared from then on; initialisation of a function-local static is
  // thread-safe. The registry is allocated and never deleted, so it stays usable while other
  // static objects are destroyed at exit.
  static const query::FunctionRegistry& registry =
      *new query::FunctionRegistry(query::FunctionRegistry::with_builtins());
  return registry;
}

query::Result<query::ScalarUDFRef> PlannerContext::scalar_function(std::string_view name) const {
  // Checked before the registry, so a function registered under this name in `functions` is not
  // reached through this lookup.
  if (name == "_cast_list_f16") return std::make_shared<const CastListF16Udf>();
  return functions->scalar(name);
}

LogicalExpr column_from_identifiers(const std::vector<query::Ident>& idents) {
  // The first name is a top-level column as written (a backquoted name may hold dots);
  // there are no tables to qualify it with.
  LogicalExpr expr = query::col(idents.front().value);
  for (size_t i = 1; i < idents.size(); ++i)
    expr = query::get_field(std::move(expr), idents[i].value);
  return expr;
}

// Tries int64 first and falls back to Float64, so 7 is an integer, 7.0 a float, and
// 9223372036854775808, one past the int64 maximum, a float too. With `negate` the minus is part of
// the parsed text, so -9223372036854775808 still fits int64.
Result<LogicalExpr> parse_number_literal(std::string_view text, bool negate) {
  std::string full = negate ? "-" + std::string(text) : std::string(text);
  if (auto v = parse_int64(full)) return query::lit(query::ScalarValue::int64(*v));
  if (auto v = parse_float64(full)) return query::lit(query::ScalarValue::float64(*v));
  return invalid("'" + full + "' is not supported number value.");
}

Result<LogicalExpr> sql_value_to_literal(const query::Value& value) {
  using Kind = query::Value::Kind;
  switch (value.kind) {
    case Kind::Number:
      return parse_number_literal(value.text, false);
    case Kind::SingleQuotedString:
    case Kind::DoubleQuotedString:
      // Double quotes also make a text literal here, not a column name.
      return query::lit(query::ScalarValue::utf8(value.text));
    case Kind::HexString: {
      auto bytes = decode_hex(value.text);
      // A mistyped constant must not silently become a null that matches nothing.
      if (!bytes) return invalid("Invalid hexadecimal literal: " + query::to_sql(value));
      return query::lit(query::ScalarValue::binary(*bytes));
    }
    case Kind::Boolean:
      return query::lit(query::ScalarValue::boolean(value.boolean));
    case Kind::Null:
      return query::lit(query::ScalarValue());
    default:
      return invalid("Unsupported literal " + query::to_sql(value) + " in quarn SQL");
  }
}

// Maps an SQL type name to the columnar type used by casts and typed strings. The integer types
// differ by the unsigned flag; sizes the engine cannot represent are reported as errors instead of
// being replaced by a near type.
Result<DataType> sql_type_to_arrow(const query::DataType& type) {
  using K = query::DataTypeKind;
  switch (type.kind) {
    case K::Boolean:
      return DataType::boolean();
    case K::TinyInt:
      return type.is_unsigned ? DataType::uint8() : DataType::int8();
    case K::SmallInt:
      return type.is_unsigned ? DataType::uint16() : DataType::int16();
    case K::Int:
    case K::Integer:
      return type.is_unsigned ? DataType::uint32() : DataType::int32();
    case K::BigInt:
      return type.is_unsigned ? DataType::uint64() : DataType::int64();
    case K::Float:
      return DataType::float32();
    case K::Double:
      return DataType::float64();
    case K::String:
      return DataType::utf8();
    case K::Binary:
      return DataType::binary();
    case K::Date:
      return DataType::date32();
    case K::Decimal:
      if (type.number.kind != query::ExactNumberInfo::Kind::PrecisionAndScale) {
        return invalid("Must provide precision and scale for decimal: " +
                       exact_number_debug(type.number));
      }
      // The range is checked before the narrowing casts below. decimal(10,2) passes; decimal(39,2)
      // exceeds the 38 digits of a 128-bit decimal, and decimal(5,7) has more fraction digits than
      // digits.
      if (type.number.precision < 1 || type.number.precision > 38 ||
          type.number.scale > type.number.precision) {
        return invalid("Unsupported decimal precision and scale: " +
                       exact_number_debug(type.number));
      }
      return DataType::decimal128(static_cast<uint8_t>(type.number.precision),
                                  static_cast<int8_t>(type.number.scale));
    case K::Datetime: {
      QUARN_ASSIGN_OR_RETURN(auto unit, unit_by_precision(type.length));
      return DataType::timestamp(unit);
    }
    case K::Timestamp: {
      if (type.timezone != query::TimezoneInfo::None)
        return invalid("Timezone not supported in timestamp");
      QUARN_ASSIGN_OR_RETURN(auto unit, unit_by_precision(type.length));
      return DataType::timestamp(unit);
    }
    default:
      return invalid("Unsupported data type: " + query::debug_string(type) +
                     ". Supported types: [\"int [unsigned]\", \"tinyint [unsigned]\", "
                     "\"smallint [unsigned]\", \"bigint [unsigned]\", \"float\", \"double\", "
                     "\"string\", \"binary\", \"date\", \"timestamp(precision)\", "
                     "\"datetime(precision)\", \"decimal(precision,scale)\", \"boolean\"]");
  }
}

Result<query::PlanSchema> Planner::plan_schema() const {
  // Converted from the columnar schema on each call and not cached, so a method that needs it more
  // than once should keep the result.
  auto schema = query::PlanSchema::from_columnar(schema_);
  if (!schema)
    return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(schema.error())));
  return std::move(*schema);
}

Result<LogicalExpr> Planner::finish(const query::Expr& expr) const {
  // Conversion runs before the schema is built, so an unsupported expression is reported ahead of
  // a schema problem. The expression leaves here with its literals already aligned to the columns.
  QUARN_ASSIGN_OR_RETURN(auto logical, sql_expr_to_logical_expr(expr));
  QUARN_ASSIGN_OR_RETURN(auto schema, plan_schema());
  return resolve_expr(logical, schema);
}

Result<LogicalExpr> Planner::parse_filter(std::string_view filter) const {
  // The filter stands last in the wrapping, so a line comment at its end has nothing of the
  // wrapping to hide, unlike in `parse_sql_expr`.
  std::string text = "SELECT 1 FROM t WHERE " + std::string(filter);
  // A filter that does not parse is the caller's input, never a failed read.
  QUARN_ASSIGN_OR_RETURN(auto statement,
                         parse_sql_statement(text, filter, "Filter is not valid: "));
  const query::Select* select = statement.query.plain_select();
  if (select == nullptr || !select->selection)
    return invalid("Filter is not valid: " + std::string(filter));
  if (!is_bare_select(statement.query)) {
    return invalid("Filter must be a single predicate, without further clauses: " +
                   std::string(filter));
  }
  QUARN_ASSIGN_OR_RETURN(auto logical, finish(*select->selection));
  // `regexp_match` yields the matches, or NULL when there are none, and not a boolean. Testing for
  // NOT NULL makes it usable as a predicate. Just the outermost expression is examined here.
  if (const auto* call = logical.as<query::ScalarFunctionExpr>();
      call && call->func->name() == "regexp_match") {
    return query::IsExpr{query::IsExpr::Kind::NotNull, std::move(logical)};
  }
  return logical;
}

Result<LogicalExpr> Planner::parse_sql_expr(std::string_view expr) const {
  // The line break ends a line comment that the text may close with, so that the comment
  // can never swallow the wrapping's own FROM and let a FROM of the text's take its place.
  std::string text = "SELECT " + std::string(expr) + "\n FROM t";
  QUARN_ASSIGN_OR_RETURN(auto statement,
                         parse_sql_statement(text, expr, "Expression is not valid: "));
  const query::Select* select = statement.query.plain_select();
  // The projection has to start with a bare expression; an alias ("a AS b") or a wildcard is a
  // different kind of item and is refused here.
  if (select == nullptr || select->projection.empty() ||
      select->projection[0].kind != query::SelectItem::Kind::UnnamedExpr ||
      !select->projection[0].expr) {
    return invalid("Expression is not valid: " + std::string(expr));
  }
  // "a, b" parses as a projection of two items. It is refused so that the second one is not
  // dropped without notice.
  if (!is_bare_select(statement.query) || select->selection || select->projection.size() != 1) {
    return invalid("Expression must be a single value expression: " + std::string(expr));
  }
  return finish(*select->projection[0].expr);
}

// Dispatches on the kind of the SQL node and calls itself for the operands, so the stack grows
// with the nesting of the expression; chains of binary operators are the exception, see
// `plan_binary_op`. Operands are converted in written order, and the first failure is returned as
// it is.
Result<LogicalExpr> Planner::sql_expr_to_logical_expr(const query::Expr& expr) const {
  // Parentheses need no node of their own, since the shape of the tree already holds the grouping.
  if (const auto* n = expr.as<query::Nested>()) return sql_expr_to_logical_expr(*n->expr);
  if (const auto* ident = expr.as<query::Ident>()) return column_from_identifiers({*ident});
  if (const auto* compound = expr.as<query::CompoundIdentifier>()) {
    if (compound->parts.empty()) return not_supported_sql(expr);
    return column_from_identifiers(compound->parts);
  }
  if (const auto* value = expr.as<query::Value>()) return sql_value_to_literal(*value);
  if (const auto* is = expr.as<query::IsCheck>()) {
    using K = query::IsCheck::Kind;
    using R = query::IsExpr::Kind;
    // Left uninitialised on purpose of the switch: each case assigns it and the default returns.
    R kind;
    switch (is->kind) {
      case K::Null:
        kind = is->negated ? R::NotNull : R::Null;
        break;
      case K::True:
        kind = is->negated ? R::NotTrue : R::True;
        break;
      case K::False:
        kind = is->negated ? R::NotFalse : R::False;
        break;
      default:
        return not_supported_sql(expr);
    }
    QUARN_ASSIGN_OR_RETURN(auto operand, sql_expr_to_logical_expr(*is->expr));
    return query::IsExpr{kind, std::move(operand)};
  }
  if (const auto* in = expr.as<query::InList>()) {
    QUARN_ASSIGN_OR_RETURN(auto operand, sql_expr_to_logical_expr(*in->expr));
    std::vector<LogicalExpr> list;
    list.reserve(in->list.size());
    for (const auto& item : in->list) {
      QUARN_ASSIGN_OR_RETURN(auto converted, sql_expr_to_logical_expr(item));
      list.push_back(std::move(converted));
    }
    // The items may still differ in type at this point; aligning them with the operand is the work
    // of `resolve_expr`.
    return query::InListExpr{std::move(operand), std::move(list), in->negated};
  }
  if (const auto* between = expr.as<query::Between>()) {
    QUARN_ASSIGN_OR_RETURN(auto operand, sql_expr_to_logical_expr(*between->expr));
    QUARN_ASSIGN_OR_RETURN(auto low, sql_expr_to_logical_expr(*between->low));
    QUARN_ASSIGN_OR_RETURN(auto high, sql_expr_to_logical_expr(*between->high));
    return query::BetweenExpr{std::move(operand), between->negated, std::move(low),
                              std::move(high)};
  }
  if (const auto* op = expr.as<query::BinaryOp>()) return plan_binary_op(*op);
  if (const auto* like = expr.as<query::Like>()) {
    if (like->kind == query::Like::Kind::SimilarTo) return not_supported_sql(expr);
    QUARN_ASSIGN_OR_RETURN(auto operand, sql_expr_to_logical_expr(*like->expr));
    QUARN_ASSIGN_OR_RETURN(auto pattern, sql_expr_to_logical_expr(*like->pattern));
    std::optional<char> escape;
    // An empty ESCAPE text counts as no escape given, and `escape` stays unset.
    if (like->escape && !like->escape->empty()) {
      const std::string& text = *like->escape;
      // The escape is one character, which may take several bytes; a longer text is a
      // mistake, not its first character.
      size_t first = character_end(text, 0);
      if (first != text.size()) {
        return invalid("The ESCAPE of LIKE must be one character, got: '" + text + "'");
      }
      // The engine takes the escape as one `char`. '!' is passed directly, 'é' takes two bytes and
      // needs the pattern rewritten, and '!!' has already been refused because its first character
      // ends before the text does.
      if (first == 1) {
        escape = text[0];
      } else {
        QUARN_ASSIGN_OR_RETURN(pattern, with_byte_escape(pattern, text));
        escape = kByteEscape;
      }
    }
    return query::LikeExpr{like->negated, std::move(operand), std::move(pattern), escape,
                           like->kind == query::Like::Kind::ILike};
  }
  if (const auto* unary = expr.as<query::UnaryOp>()) return plan_unary_op(*unary);
  if (const auto* cast = expr.as<query::Cast>()) {
    QUARN_ASSIGN_OR_RETURN(auto operand, sql_expr_to_logical_expr(*cast->expr));
    QUARN_ASSIGN_OR_RETURN(auto type, sql_type_to_arrow(*cast->data_type));
    return query::CastExpr{std::move(operand), std::move(type), false};
  }
  // A text with a type in front, such as DATE '...', becomes a cast of a Utf8 literal. The text is
  // not checked here, so a malformed one is not reported by this step.
  if (const auto* typed = expr.as<query::TypedString>()) {
    QUARN_ASSIGN_OR_RETURN(auto type, sql_type_to_arrow(*typed->data_type));
    return query::CastExpr{query::lit(query::ScalarValue::utf8(typed->value.text)), std::move(type),
                           false};
  }
  if (const auto* call = expr.as<query::Function>()) return plan_function_call(*call);
  if (const auto* subscript = expr.as<query::Subscript>()) {
    QUARN_ASSIGN_OR_RETURN(auto base, sql_expr_to_logical_expr(*subscript->expr));
    // The check also covers a missing index, which the dereference on the next line relies on.
    if (subscript->slice || !subscript->index) return invalid("Slice subscript is not supported");
    return plan_field_access(std::move(base), **subscript->index);
  }
  if (const auto* array = expr.as<query::Array>()) return plan_array(*array);
  return not_supported_sql(expr);
}

namespace {

// The operators the engine can plan from SQL. None stands for the rest, which `plan_binary_op`
// turns into an error naming the operator.
std::optional<query::Operator> logical_operator(query::BinaryOperator op) {
  using B = query::BinaryOperator;
  using O = query::Operator;
  switch (op) {
    case B::Plus:
      return O::Plus;
    case B::Minus:
      return O::Minus;
    case B::Multiply:
      return O::Multiply;
    case B::Divide:
      return O::Divide;
    case B::Modulo:
      return O::Modulo;
    case B::StringConcat:
      return O::StringConcat;
    case B::Gt:
      return O::Gt;
    case B::Lt:
      return O::Lt;
    case B::GtEq:
      return O::GtEq;
    case B::LtEq:
      return O::LtEq;
    case B::Eq:
      return O::Eq;
    case B::NotEq:
      return O::NotEq;
    case B::And:
      return O::And;
    case B::Or:
      return O::Or;
    default:
      return std::nullopt;
  }
}

}  // namespace

// A chain of operators (a generated filter of thousands of ORs) leans left: its left spine
// is walked in a loop, innermost first, so the conversion's stack does not grow with the
// chain. Failures come in the order of a left-to-right walk.
Result<LogicalExpr> Planner::plan_binary_op(const query::BinaryOp& op) const {
  // Holds the chain from the outermost operator to the innermost. For a OR b OR c it is [(a OR b)
  // OR c, a OR b].
  std::vector<const query::BinaryOp*> spine{&op};
  while (const auto* inner = spine.back()->left->as<query::BinaryOp>()) spine.push_back(inner);
  // The leftmost operand is no bare binary operator, or the loop above would have gone on, so this
  // call does not walk the same chain again.
  QUARN_ASSIGN_OR_RETURN(auto left, sql_expr_to_logical_expr(*spine.back()->left));
  // Goes backwards, from the innermost operator out: a, then a OR b, then (a OR b) OR c. This
  // rebuilds the tree in its original shape.
  for (auto it = spine.rbegin(); it != spine.rend(); ++it) {
    auto mapped = logical_operator((*it)->op);
    if (!mapped) {
      return invalid("Operator " + std::string(query::to_sql((*it)->op)) + " is not supported");
    }
    // Right operands are converted by recursion, so a chain nested to the right by parentheses
    // does use stack for each level.
    QUARN_ASSIGN_OR_RETURN(auto right, sql_expr_to_logical_expr(*(*it)->right));
    left = query::binary(std::move(left), *mapped, std::move(right));
  }
  return left;
}

Result<LogicalExpr> Planner::plan_unary_op(const query::UnaryOp& op) const {
  switch (op.op) {
    case query::UnaryOperator::Not:
    case query::UnaryOperator::BitwiseNot: {
      QUARN_ASSIGN_OR_RETURN(auto operand, sql_expr_to_logical_expr(*op.expr));
      return query::NotExpr{std::move(operand)};
    }
    case query::UnaryOperator::Minus: {
      // A minus directly before a number is folded into the literal, so `resolve_expr` sees the
      // literal -5 and can align it with a column. Other operands, including a number in
      // parentheses, get a negation node.
      if (const auto* number = op.expr->as<query::Value>();
          number && number->kind == query::Value::Kind::Number) {
        // The smallest int64 has no positive counterpart, so negating it would overflow; the guard
        // leaves that value to the float branch.
        if (auto v = parse_int64(number->text); v && *v != std::numeric_limits<int64_t>::min()) {
          return query::lit(query::ScalarValue::int64(-*v));
        }
        if (auto v = parse_float64(number->text))
          return query::lit(query::ScalarValue::float64(-*v));
        return invalid(
            "negative operator can be only applied to integer and float operands, got: " +
            number->text);
      }
      QUARN_ASSIGN_OR_RETURN(auto operand, sql_expr_to_logical_expr(*op.expr));
      return query::NegativeExpr{std::move(operand)};
    }
    default:
      return invalid("Unary operator '" + std::string(query::debug_string(op.op)) +
                     "' is not supported");
  }
}

Result<LogicalExpr> Planner::plan_function_call(const query::Function& call) const {
  const auto& parts = call.name.parts;
  if (parts.size() != 1)
    return invalid("Function name must have 1 part, got: " + query::debug_string(call.name));
  if (call.args.kind != query::FunctionArguments::Kind::List || call.args.distinct) {
    return invalid("Unsupported function args: " + query::debug_string(call.args));
  }
  // Arguments are converted before the name is looked up, so an unsupported argument is reported
  // ahead of an unknown function.
  std::vector<LogicalExpr> args;
  args.reserve(call.args.args.size());
  for (const auto& arg : call.args.args) {
    // Named arguments and wildcards are refused; what remains is a plain expression, which makes
    // the double dereference below valid.
    if (arg.name || arg.value.kind != query::FunctionArgExpr::Kind::Expr || !arg.value.expr) {
      return invalid("Unsupported function args: " + query::debug_string(arg));
    }
    QUARN_ASSIGN_OR_RETURN(auto converted, sql_expr_to_logical_expr(**arg.value.expr));
    args.push_back(std::move(converted));
  }
  const std::string& name = parts[0].value;
  // `is_valid` is not looked up as a function: it becomes the same node that IS NOT NULL produces.
  // The name is compared exactly as written, so case matters.
  if (name == "is_valid") {
    if (args.empty()) return invalid("is_valid needs one argument");
    return query::IsExpr{query::IsExpr::Kind::NotNull, std::move(args[0])};
  }
  auto func = context_.scalar_function(name);
  if (!func) return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(func.error())));
  return query::call(std::move(*func), std::move(args));
}

Result<LogicalExpr> Planner::plan_field_access(LogicalExpr base, const query::Expr& key) const {
  if (const auto* value = key.as<query::Value>();
      value && (value->kind == query::Value::Kind::SingleQuotedString ||
                value->kind == query::Value::Kind::DoubleQuotedString)) {
    // s['a'] gives the same get_field call as s.a, so later steps need not tell the two spellings
    // apart.
    return query::get_field(std::move(base), value->text);
  }
  // Index access into lists has no planner in this engine yet.
  QUARN_TRY(sql_expr_to_logical_expr(key));
  // Reached by keys that convert but are no quoted text, such as the 0 in a[0]. A key that cannot
  // be converted has already returned its own, more precise error.
  return invalid("Field access could not be planned");
}

Result<LogicalExpr> Planner::simplify_expr(const LogicalExpr& expr) const {
  QUARN_ASSIGN_OR_RETURN(auto schema, plan_schema());
  query::ExprSimplifier simplifier(schema);
  auto simplified = simplifier.simplify(expr);
  if (!simplified)
    return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(simplified.error())));
  // Coercion works on the simplified expression and consumes it, so the types it reconciles are
  // those left after simplification.
  auto coerced = query::coerce_types(std::move(*simplified), schema);
  if (!coerced)
    return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(coerced.error())));
  return std::move(*coerced);
}

Result<query::PhysicalExprRef> Planner::create_physical_expr(const LogicalExpr& expr) const {
  // The converted schema is discarded; the call is there so that a schema the planner cannot use
  // is reported first. The physical expression is built against the columnar `schema_` itself.
  QUARN_TRY(plan_schema());
  auto physical = query::create_physical_expr(expr, *schema_);
  if (!physical)
    return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(physical.error())));
  return std::move(*physical);
}

std::vector<std::string> column_names_in_expr(const LogicalExpr& expr) {
  // Field names collected on the way down to a column. In a.b.c the walk meets get_field "c"
  // first, then "b", then the column a; adding each name at the front gives [b, c] and so the path
  // "a.b.c".
  std::deque<std::string> pending;
  std::set<std::string> paths;
  query::visit_pre_order(expr, [&](const LogicalExpr& e) {
    if (const auto* column = e.as<query::Column>()) {
      std::string path = column->name;
      for (const auto& name : pending) path += "." + name;
      paths.insert(std::move(path));
      // The path is complete. Without clearing, its field names would be attached to the next
      // column visited.
      pending.clear();
    } else if (const auto* f = e.as<query::ScalarFunctionExpr>();
               f && f->func->name() == "get_field" && f->args.size() == 2 &&
               f->args[1].is<query::Literal>() &&
               f->args[1].as<query::Literal>()->value.data_type().id() == columnar::TypeId::Utf8 &&
               !f->args[1].as<query::Literal>()->value.is_null()) {
      auto text = f->args[1].as<query::Literal>()->value.scalar().bytes_value();
      pending.emplace_front(*text);
    } else {
      // Any other node breaks the path between a field access and the column below it: for
      // get_field(f(a), "b") the name "b" is dropped here and the column is reported as "a".
      pending.clear();
    }
    return true;
  });
  // The set has removed duplicates, and the names come out in sorted order, not in the order of
  // the expression.
  return {paths.begin(), paths.end()};
}

}  // namespace quarn_sql
