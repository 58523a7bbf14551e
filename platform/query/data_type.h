#pragma once

// SQL data types as the parser reads them (CAST targets, `::` casts, typed strings).
// The type keeps how it was written, so that a planner can accept some spellings and
// refuse others (DOUBLE beside DOUBLE PRECISION, INT beside INT4).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/query/box.h"
#include "platform/query/ident.h"

namespace query {

enum class DataTypeKind {
  Boolean,
  Bool,
  TinyInt,  // the integer names take a display width and UNSIGNED
  SmallInt,
  MediumInt,
  Int,
  Integer,
  BigInt,
  Int2,  // width-named integers: no width, no UNSIGNED
  Int4,
  Int8,
  Int16,
  Int32,
  Int64,
  Int128,
  Int256,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  UInt128,
  UInt256,
  Float,  // optional precision
  Float4,
  Float8,
  Float32,
  Float64,
  Real,
  Double,
  DoublePrecision,
  String,  // optional length
  Text,
  Varchar,
  Nvarchar,
  Char,
  Character,
  CharacterVarying,
  Uuid,
  Json,
  Binary,  // optional length
  Varbinary,
  Blob,
  Bytea,
  Bytes,
  Date,
  Time,       // optional precision and time zone
  Datetime,   // optional precision
  Timestamp,  // optional precision and time zone
  Interval,
  Decimal,  // precision and scale
  Numeric,
  Dec,
  Array,
  Struct,
  Custom,
};

enum class TimezoneInfo { None, WithTimeZone, WithoutTimeZone, Tz };

// Precision and scale of the exact numeric types.
struct ExactNumberInfo {
  enum class Kind { None, Precision, PrecisionAndScale };
  Kind kind = Kind::None;
  uint64_t precision = 0;
  uint64_t scale = 0;

  bool operator==(const ExactNumberInfo&) const = default;
};

enum class ArrayStyle {
  AngleBrackets,   // ARRAY<T>
  SquareBrackets,  // T[]
  Bare,            // ARRAY without an element type
};

struct StructField;

struct DataType {
  DataTypeKind kind = DataTypeKind::Custom;
  std::optional<uint64_t> length;  // width, length or precision in parentheses
  bool is_unsigned = false;
  ExactNumberInfo number;                      // Decimal, Numeric, Dec
  TimezoneInfo timezone = TimezoneInfo::None;  // Time, Timestamp (Tz: TIMESTAMPTZ)
  std::optional<Box<DataType>> element;        // Array, unless Bare
  ArrayStyle array_style = ArrayStyle::AngleBrackets;
  std::vector<StructField> fields;  // Struct
  ObjectName custom_name;           // Custom
  std::vector<std::string> custom_modifiers;

  bool operator==(const DataType&) const;
};

struct StructField {
  std::optional<Ident> name;
  Box<DataType> type;

  bool operator==(const StructField&) const = default;
};

// The type as SQL text: "INT UNSIGNED", "DECIMAL(10,2)", "TIMESTAMP(6) WITH TIME ZONE".
std::string to_sql(const DataType& type);
// The debug form: "Varchar(None)", "Int(Some(11))", "UnsignedInt(None)", "Double",
// "DoublePrecision", "Timestamp(Some(6), WithTimeZone)", "Decimal(Precision(10))".
std::string debug_string(const DataType& type);
// "None", "Precision(p)", "PrecisionAndScale(p, s)".
std::string debug_string(const ExactNumberInfo& info);
// "None", "WithTimeZone", "WithoutTimeZone", "Tz".
std::string debug_string(TimezoneInfo info);

// The kind a one-word type name stands for (upper-case name: "INT", "VARCHAR"); none for
// the names that are not types of their own (they become Custom).
std::optional<DataTypeKind> data_type_kind_from_name(std::string_view upper_name);

// How a kind takes parameters in parentheses.
enum class DataTypeShape {
  Plain,    // none
  Integer,  // optional display width, optional UNSIGNED
  Length,   // optional length or precision
  Time,     // optional precision, optional time-zone clause
  Decimal,  // optional precision and scale
  Special,  // Array, Struct, Custom
};
DataTypeShape data_type_shape(DataTypeKind kind);

}  // namespace query
