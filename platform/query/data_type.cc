/*
 * Looks up SQL type names and writes parsed types as SQL text or as a debug form. One table holds
 * the spelling, debug name and shape of each kind, and the lookups and both writers read from it.
 * The shape decides which fields of a type are written, so kinds that take the same arguments
 * share a branch. Arrays, structs and custom types have the Special shape: they leave the switch
 * and are handled below it, with arrays and structs calling the same writer again for the types
 * inside them.
 */
#include "platform/query/data_type.h"

#include <fmt/format.h>

#include <array>

namespace query {
namespace {

struct KindInfo {
  // A row ties a kind to its texts. `sql` is both the key that names are looked up by and the text
  // written back, so changing it changes parsing and output together.
  DataTypeKind kind;
  std::string_view sql;
  std::string_view debug;
  DataTypeShape shape;
};

using S = DataTypeShape;
using K = DataTypeKind;

// Custom must stay last, since `info` falls back to the final row. The order of the other rows
// does not matter as long as no kind or SQL name occurs twice, because both searches stop at the
// first match.
constexpr std::array kKinds{
    KindInfo{K::Boolean, "BOOLEAN", "Boolean", S::Plain},
    KindInfo{K::Bool, "BOOL", "Bool", S::Plain},
    KindInfo{K::TinyInt, "TINYINT", "TinyInt", S::Integer},
    KindInfo{K::SmallInt, "SMALLINT", "SmallInt", S::Integer},
    KindInfo{K::MediumInt, "MEDIUMINT", "MediumInt", S::Integer},
    KindInfo{K::Int, "INT", "Int", S::Integer},
    KindInfo{K::Integer, "INTEGER", "Integer", S::Integer},
    KindInfo{K::BigInt, "BIGINT", "BigInt", S::Integer},
    KindInfo{K::Int2, "INT2", "Int2", S::Integer},
    KindInfo{K::Int4, "INT4", "Int4", S::Integer},
    KindInfo{K::Int8, "INT8", "Int8", S::Integer},
    KindInfo{K::Int16, "INT16", "Int16", S::Plain},
    KindInfo{K::Int32, "INT32", "Int32", S::Plain},
    KindInfo{K::Int64, "INT64", "Int64", S::Plain},
    KindInfo{K::Int128, "INT128", "Int128", S::Plain},
    KindInfo{K::Int256, "INT256", "Int256", S::Plain},
    KindInfo{K::UInt8, "UINT8", "UInt8", S::Plain},
    KindInfo{K::UInt16, "UINT16", "UInt16", S::Plain},
    KindInfo{K::UInt32, "UINT32", "UInt32", S::Plain},
    KindInfo{K::UInt64, "UINT64", "UInt64", S::Plain},
    KindInfo{K::UInt128, "UINT128", "UInt128", S::Plain},
    KindInfo{K::UInt256, "UINT256", "UInt256", S::Plain},
    KindInfo{K::Float, "FLOAT", "Float", S::Length},
    KindInfo{K::Float4, "FLOAT4", "Float4", S::Plain},
    KindInfo{K::Float8, "FLOAT8", "Float8", S::Plain},
    KindInfo{K::Float32, "FLOAT32", "Float32", S::Plain},
    KindInfo{K::Float64, "FLOAT64", "Float64", S::Plain},
    KindInfo{K::Real, "REAL", "Real", S::Plain},
    KindInfo{K::Double, "DOUBLE", "Double", S::Plain},
    KindInfo{K::DoublePrecision, "DOUBLE PRECISION", "DoublePrecision", S::Plain},
    KindInfo{K::String, "STRING", "String", S::Length},
    KindInfo{K::Text, "TEXT", "Text", S::Plain},
    KindInfo{K::Varchar, "VARCHAR", "Varchar", S::Length},
    KindInfo{K::Nvarchar, "NVARCHAR", "Nvarchar", S::Length},
    KindInfo{K::Char, "CHAR", "Char", S::Length},
    KindInfo{K::Character, "CHARACTER", "Character", S::Length},
    KindInfo{K::CharacterVarying, "CHARACTER VARYING", "CharacterVarying", S::Length},
    KindInfo{K::Uuid, "UUID", "Uuid", S::Plain},
    KindInfo{K::Json, "JSON", "JSON", S::Plain},
    KindInfo{K::Binary, "BINARY", "Binary", S::Length},
    KindInfo{K::Varbinary, "VARBINARY", "Varbinary", S::Length},
    KindInfo{K::Blob, "BLOB", "Blob", S::Length},
    KindInfo{K::Bytea, "BYTEA", "Bytea", S::Plain},
    KindInfo{K::Bytes, "BYTES", "Bytes", S::Length},
    KindInfo{K::Date, "DATE", "Date", S::Plain},
    KindInfo{K::Time, "TIME", "Time", S::Time},
    KindInfo{K::Datetime, "DATETIME", "Datetime", S::Length},
    KindInfo{K::Timestamp, "TIMESTAMP", "Timestamp", S::Time},
    KindInfo{K::Interval, "INTERVAL", "Interval", S::Plain},
    KindInfo{K::Decimal, "DECIMAL", "Decimal", S::Decimal},
    KindInfo{K::Numeric, "NUMERIC", "Numeric", S::Decimal},
    KindInfo{K::Dec, "DEC", "Dec", S::Decimal},
    KindInfo{K::Array, "ARRAY", "Array", S::Special},
    KindInfo{K::Struct, "STRUCT", "Struct", S::Special},
    KindInfo{K::Custom, "", "Custom", S::Special},
};

const KindInfo& info(DataTypeKind kind) {
  for (const auto& k : kKinds) {
    if (k.kind == kind) return k;
  }
  // A kind without a row is treated as Custom, so a kind added to the enum but not here would be
  // written through its custom name.
  return kKinds.back();
}

// The debug form of an optional number: 10 gives "Some(10)", and no value gives "None".
std::string option(const std::optional<uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// The SQL form of the same: 10 gives "(10)", and no value adds nothing, so VARCHAR without a
// length stays bare.
std::string parenthesised(const std::optional<uint64_t>& value) {
  return value ? fmt::format("({})", *value) : std::string();
}

}  // namespace

bool DataType::operator==(const DataType& o) const {
  // Compares how a type was written and not what it means: INT and INTEGER have different kinds
  // and are unequal, as are VARCHAR and VARCHAR(10). Fields that the kind does not use count as
  // well.
  return kind == o.kind && length == o.length && is_unsigned == o.is_unsigned &&
         number == o.number && timezone == o.timezone && element == o.element &&
         array_style == o.array_style && fields == o.fields && custom_name == o.custom_name &&
         custom_modifiers == o.custom_modifiers;
}

std::optional<DataTypeKind> data_type_kind_from_name(std::string_view upper_name) {
  // Custom has an empty SQL name, so without this check an empty input would be found as Custom.
  if (upper_name.empty()) return std::nullopt;
  for (const auto& k : kKinds) {
    // The match is exact, so callers pass upper case, and a name of two words such as "DOUBLE
    // PRECISION" needs a single space between them.
    if (k.sql == upper_name) return k.kind;
  }
  return std::nullopt;
}

DataTypeShape data_type_shape(DataTypeKind kind) {
  return info(kind).shape;
}

std::string debug_string(const ExactNumberInfo& n) {
  switch (n.kind) {
    case ExactNumberInfo::Kind::None:
      return "None";
    case ExactNumberInfo::Kind::Precision:
      return fmt::format("Precision({})", n.precision);
    case ExactNumberInfo::Kind::PrecisionAndScale:
      return fmt::format("PrecisionAndScale({}, {})", n.precision, n.scale);
  }
  // Reached only by a value outside the enum, as each named kind returns above.
  return "None";
}

std::string debug_string(TimezoneInfo tz) {
  switch (tz) {
    case TimezoneInfo::None:
      return "None";
    case TimezoneInfo::WithTimeZone:
      return "WithTimeZone";
    case TimezoneInfo::WithoutTimeZone:
      return "WithoutTimeZone";
    case TimezoneInfo::Tz:
      return "Tz";
  }
  return "None";
}

std::string to_sql(const DataType& t) {
  const KindInfo& k = info(t.kind);
  switch (k.shape) {
    case S::Plain:
      return std::string(k.sql);
    case S::Integer:
      // The length comes before the sign, so an unsigned INT of length 11 gives "INT(11)
      // UNSIGNED".
      return std::string(k.sql) + parenthesised(t.length) + (t.is_unsigned ? " UNSIGNED" : "");
    case S::Length:
      return std::string(k.sql) + parenthesised(t.length);
    case S::Time:
      // The short spelling puts the zone before the precision, as in "TIMESTAMPTZ(3)"; the long
      // one puts it after, as in "TIMESTAMP(3) WITH TIME ZONE".
      if (t.timezone == TimezoneInfo::Tz)
        return std::string(k.sql) + "TZ" + parenthesised(t.length);
      return std::string(k.sql) + parenthesised(t.length) +
             (t.timezone == TimezoneInfo::WithTimeZone      ? " WITH TIME ZONE"
              : t.timezone == TimezoneInfo::WithoutTimeZone ? " WITHOUT TIME ZONE"
                                                            : "");
    case S::Decimal:
      switch (t.number.kind) {
        case ExactNumberInfo::Kind::None:
          return std::string(k.sql);
        case ExactNumberInfo::Kind::Precision:
          return fmt::format("{}({})", k.sql, t.number.precision);
        case ExactNumberInfo::Kind::PrecisionAndScale:
          // No space follows the comma, giving "DECIMAL(10,2)", while the debug form has
          // "PrecisionAndScale(10, 2)".
          return fmt::format("{}({},{})", k.sql, t.number.precision, t.number.scale);
      }
      return std::string(k.sql);
    case S::Special:
      break;
  }
  if (t.kind == K::Array) {
    // The test for a missing element has to come first, because the lines below dereference it.
    if (!t.element || t.array_style == ArrayStyle::Bare) return "ARRAY";
    // The brackets follow the element's own text, so nested arrays grow to the right: "INT[]"
    // inside another array gives "INT[][]".
    if (t.array_style == ArrayStyle::SquareBrackets) return to_sql(**t.element) + "[]";
    return "ARRAY<" + to_sql(**t.element) + ">";
  }
  if (t.kind == K::Struct) {
    std::string out = "STRUCT<";
    for (size_t i = 0; i < t.fields.size(); ++i) {
      if (i > 0) out += ", ";
      // A field's name is optional, so a named INT beside an unnamed TEXT gives "STRUCT<a INT,
      // TEXT>".
      if (t.fields[i].name) out += to_sql(*t.fields[i].name) + " ";
      out += to_sql(*t.fields[i].type);
    }
    return out + ">";
  }
  // Only Custom is left at this point; its name comes from the type itself, as its table row has
  // no SQL text.
  std::string out = to_sql(t.custom_name);
  if (!t.custom_modifiers.empty()) {
    out += "(" + fmt::format("{}", fmt::join(t.custom_modifiers, ", ")) + ")";
  }
  return out;
}

// Takes the same path as `to_sql` but spells out absent parts, so a plain INT gives "Int(None)"
// where the SQL is just "INT".
std::string debug_string(const DataType& t) {
  const KindInfo& k = info(t.kind);
  switch (k.shape) {
    case S::Plain:
      return std::string(k.debug);
    case S::Integer:
      // The sign goes in front of the name here: an unsigned INT of length 11 gives
      // "UnsignedInt(Some(11))".
      return fmt::format("{}{}({})", t.is_unsigned ? "Unsigned" : "", k.debug, option(t.length));
    case S::Length:
      return fmt::format("{}({})", k.debug, option(t.length));
    case S::Time:
      return fmt::format("{}({}, {})", k.debug, option(t.length), debug_string(t.timezone));
    case S::Decimal:
      return fmt::format("{}({})", k.debug, debug_string(t.number));
    case S::Special:
      break;
  }
  if (t.kind == K::Array) {
    if (!t.element || t.array_style == ArrayStyle::Bare) return "Array(Unspecified)";
    // The bracket style is kept in the output, so "INT[]" gives "Array(SquareBracket(Int(None)))"
    // and "ARRAY<INT>" gives "Array(AngleBracket(Int(None)))".
    return fmt::format(
        "Array({}({}))",
        t.array_style == ArrayStyle::SquareBrackets ? "SquareBracket" : "AngleBracket",
        debug_string(**t.element));
  }
  if (t.kind == K::Struct) {
    std::string out = "Struct([";
    for (size_t i = 0; i < t.fields.size(); ++i) {
      if (i > 0) out += ", ";
      out += "StructField(";
      // An unnamed field still fills its name position with "None", so each StructField shows two
      // parts.
      out += t.fields[i].name ? debug_string(*t.fields[i].name) : std::string("None");
      out += ", " + debug_string(*t.fields[i].type) + ")";
    }
    return out + "])";
  }
  std::string mods;
  for (size_t i = 0; i < t.custom_modifiers.size(); ++i) {
    if (i > 0) mods += ", ";
    // Modifiers are quoted here but not in `to_sql`, and with none the list is written as "[]"
    // instead of being left out.
    mods += "\"" + t.custom_modifiers[i] + "\"";
  }
  return fmt::format("Custom({}, [{}])", debug_string(t.custom_name), mods);
}

}  // namespace query
