#pragma once

// Logical data types, fields and schemas of the columnar format.
//
// `DataType` is an immutable value, cheap to copy (an id and one shared pointer to the
// parameters of parameterised types). `Field` and `Schema` are immutable and shared
// through `FieldRef` / `SchemaRef`. All three are thread-safe to share.
//
// Display and debug texts. Messages of the engine embed them ("Expected Dictionary, got
// {:?}", "Data type is not a vector (...), but {}"), so they are contracts. The display
// text of a type equals its debug text:
//   Null Boolean Int8 Int16 Int32 Int64 UInt8 UInt16 UInt32 UInt64 Float16 Float32 Float64
//   Decimal128(38, 10)  Decimal256(76, 0)  Date32  Date64
//   Time32(Second)  Time32(Millisecond)  Time64(Microsecond)  Time64(Nanosecond)
//   Timestamp(Millisecond, None)  Timestamp(Nanosecond, Some("UTC"))  Duration(Second)
//   Interval(YearMonth) Interval(DayTime) Interval(MonthDayNano)
//   Binary LargeBinary FixedSizeBinary(16) Utf8 LargeUtf8 BinaryView Utf8View
//   List(<field>)  LargeList(<field>)  FixedSizeList(<field>, 768)  ListView(<field>)
//   LargeListView(<field>)  Struct([<field>, <field>])  Dictionary(Int32, Utf8)
//   Union([(0, <field>), (1, <field>)], Sparse)  Map(<field>, false)
//   RunEndEncoded(<field>, <field>)
// where <field> is the field's debug text:
//   Field { name: "item", data_type: Float32, nullable: true, dict_id: 0,
//           dict_is_ordered: false, metadata: {} }        (on one line)
// and metadata prints as {"key": "value", ...} in key order. The display text of a field
// equals its debug text. A schema's debug text is
//   Schema { fields: [<field>, <field>], metadata: {} }
// and its display text the fields' display texts joined by ", ".

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/error.h"

namespace columnar {

enum class TypeId : uint8_t {
  Null,
  Boolean,
  Int8,
  Int16,
  Int32,
  Int64,
  UInt8,
  UInt16,
  UInt32,
  UInt64,
  Float16,
  Float32,
  Float64,
  Decimal128,
  Decimal256,
  Date32,
  Date64,
  Time32,
  Time64,
  Timestamp,
  Duration,
  Interval,
  Binary,
  LargeBinary,
  FixedSizeBinary,
  Utf8,
  LargeUtf8,
  List,
  LargeList,
  FixedSizeList,
  Struct,
  Dictionary,
  // Named so that callers can recognise and refuse them; arrays of these types are not
  // supported.
  BinaryView,
  Utf8View,
  ListView,
  LargeListView,
  Union,
  Map,
  RunEndEncoded,
};

enum class TimeUnit : uint8_t { Second, Millisecond, Microsecond, Nanosecond };
enum class IntervalUnit : uint8_t { YearMonth, DayTime, MonthDayNano };
enum class UnionMode : uint8_t { Sparse, Dense };

std::string_view time_unit_name(TimeUnit unit);          // "Second", "Millisecond", ...
std::string_view interval_unit_name(IntervalUnit unit);  // "YearMonth", ...
std::string_view type_id_name(TypeId id);                // "Int32", "FixedSizeList", ...

using Metadata = std::map<std::string, std::string>;

class Field;
using FieldRef = std::shared_ptr<const Field>;
using Fields = std::vector<FieldRef>;

namespace detail {
struct TypeParams;
}

class DataType {
 public:
  // Null.
  DataType() : id_(TypeId::Null) {}

  // Parameterless types: Null, Boolean, the integers, floats, Date32, Date64, Binary,
  // LargeBinary, Utf8, LargeUtf8, BinaryView, Utf8View. Anything else aborts (a program
  // error, not an input error).
  static DataType primitive(TypeId id);

  static DataType null() { return DataType(TypeId::Null); }
  static DataType boolean() { return DataType(TypeId::Boolean); }
  static DataType int8() { return DataType(TypeId::Int8); }
  static DataType int16() { return DataType(TypeId::Int16); }
  static DataType int32() { return DataType(TypeId::Int32); }
  static DataType int64() { return DataType(TypeId::Int64); }
  static DataType uint8() { return DataType(TypeId::UInt8); }
  static DataType uint16() { return DataType(TypeId::UInt16); }
  static DataType uint32() { return DataType(TypeId::UInt32); }
  static DataType uint64() { return DataType(TypeId::UInt64); }
  static DataType float16() { return DataType(TypeId::Float16); }
  static DataType float32() { return DataType(TypeId::Float32); }
  static DataType float64() { return DataType(TypeId::Float64); }
  static DataType date32() { return DataType(TypeId::Date32); }
  static DataType date64() { return DataType(TypeId::Date64); }
  static DataType binary() { return DataType(TypeId::Binary); }
  static DataType large_binary() { return DataType(TypeId::LargeBinary); }
  static DataType utf8() { return DataType(TypeId::Utf8); }
  static DataType large_utf8() { return DataType(TypeId::LargeUtf8); }
  static DataType binary_view() { return DataType(TypeId::BinaryView); }
  static DataType utf8_view() { return DataType(TypeId::Utf8View); }

  // Precision 1..38 (Decimal128) or 1..76 (Decimal256) and scale <= precision are checked
  // by `validate_decimal`; the constructors accept any value so that stored metadata can
  // be named in an error.
  static DataType decimal128(uint8_t precision, int8_t scale);
  static DataType decimal256(uint8_t precision, int8_t scale);
  // Time32 takes Second or Millisecond, Time64 Microsecond or Nanosecond; see
  // `validate_type`.
  static DataType time32(TimeUnit unit);
  static DataType time64(TimeUnit unit);
  static DataType timestamp(TimeUnit unit, std::optional<std::string> timezone = std::nullopt);
  static DataType duration(TimeUnit unit);
  static DataType interval(IntervalUnit unit);
  static DataType fixed_size_binary(int32_t byte_width);

  static DataType list(FieldRef item);
  static DataType large_list(FieldRef item);
  static DataType fixed_size_list(FieldRef item, int32_t list_size);
  static DataType list_view(FieldRef item);
  static DataType large_list_view(FieldRef item);
  // Shorthands with a nullable child field named "item".
  static DataType list(DataType item);
  static DataType large_list(DataType item);
  static DataType fixed_size_list(DataType item, int32_t list_size);

  static DataType struct_(Fields fields);
  static DataType dictionary(DataType key, DataType value);
  static DataType union_(std::vector<int8_t> type_ids, Fields fields, UnionMode mode);
  // `entries` is a struct field of the key and value fields.
  static DataType map(FieldRef entries, bool keys_sorted);
  static DataType run_end_encoded(FieldRef run_ends, FieldRef values);

  TypeId id() const { return id_; }

  // Parameters; each is meaningful only for the types that carry it.
  int32_t byte_width_param() const;  // FixedSizeBinary's width
  int32_t list_size() const;         // FixedSizeList's size
  uint8_t precision() const;
  int8_t scale() const;
  TimeUnit time_unit() const;  // Time32, Time64, Timestamp, Duration
  IntervalUnit interval_unit() const;
  const std::optional<std::string>& timezone() const;
  UnionMode union_mode() const;
  const std::vector<int8_t>& union_type_ids() const;
  bool map_keys_sorted() const;
  // The child fields: the item of list types, the fields of Struct and Union, the entries
  // of Map, run ends and values of RunEndEncoded. Empty for the others.
  const Fields& fields() const;
  int num_fields() const { return static_cast<int>(fields().size()); }
  const FieldRef& field(int i) const { return fields()[static_cast<size_t>(i)]; }
  // The item field of List, LargeList, FixedSizeList, ListView, LargeListView and Map.
  const FieldRef& value_field() const { return field(0); }
  // Dictionary's key and value types.
  const DataType& dictionary_key() const;
  const DataType& dictionary_value() const;

  // Classification.
  bool is_integer() const;
  bool is_signed_integer() const;
  bool is_unsigned_integer() const;
  bool is_floating() const;
  bool is_numeric() const;  // integers, floats and decimals
  bool is_decimal() const { return id_ == TypeId::Decimal128 || id_ == TypeId::Decimal256; }
  bool is_temporal() const;  // dates, times, timestamps, durations, intervals
  // Fixed-width types whose values are one native value each (integers, floats, dates,
  // times, timestamps, durations, intervals, decimals); not Boolean.
  bool is_primitive() const;
  bool is_nested() const;  // List family, Struct, Union, Map, RunEndEncoded, Dictionary
  bool is_dictionary() const { return id_ == TypeId::Dictionary; }
  bool is_binary_like() const;  // Binary, LargeBinary, Utf8, LargeUtf8
  bool is_string() const { return id_ == TypeId::Utf8 || id_ == TypeId::LargeUtf8; }
  bool is_list_like() const;            // List, LargeList, FixedSizeList
  bool is_dictionary_key_type() const;  // the integer types
  bool is_run_ends_type() const;        // Int16, Int32, Int64
  // Types with full array support in this library (everything listed above BinaryView
  // except Interval).
  bool is_supported() const { return id_ < TypeId::BinaryView && id_ != TypeId::Interval; }

  // Byte width of one value of a fixed-width type: 1..8 for numbers and times, 16 for
  // Decimal128 and Interval(MonthDayNano), 32 for Decimal256, 4 for Interval(YearMonth),
  // 8 for Interval(DayTime), n for FixedSizeBinary(n). None for Null, Boolean (a bit),
  // variable-width and nested types.
  std::optional<int32_t> primitive_width() const;
  // Bits per value: the primitive width x 8, 1 for Boolean, 0 for Null, none otherwise.
  std::optional<int32_t> bit_width() const;

  // Deep equality, including child field names, nullability and metadata.
  bool operator==(const DataType& other) const;
  // Equality that ignores the names, nullability and metadata of child fields.
  bool equals_ignoring_fields(const DataType& other) const;

  std::string to_string() const;  // display text
  std::string debug() const;      // debug text (equal to the display text)

 private:
  explicit DataType(TypeId id) : id_(id) {}
  DataType(TypeId id, std::shared_ptr<const detail::TypeParams> params)
      : id_(id), params_(std::move(params)) {}

  TypeId id_;
  std::shared_ptr<const detail::TypeParams> params_;
};

// Checks the parameters of a type (recursively): decimal precision and scale, time units
// of Time32 and Time64, positive FixedSizeBinary width, non-negative FixedSizeList size,
// dictionary key types, Map and RunEndEncoded shapes. Errors are InvalidArgument.
Status validate_type(const DataType& type);

// Immutable.
class Field {
 public:
  Field(std::string name, DataType type, bool nullable = true, Metadata metadata = {})
      : name_(std::move(name)),
        type_(std::move(type)),
        nullable_(nullable),
        metadata_(std::move(metadata)) {}

  static FieldRef make(std::string name, DataType type, bool nullable = true,
                       Metadata metadata = {}) {
    return std::make_shared<const Field>(std::move(name), std::move(type), nullable,
                                         std::move(metadata));
  }

  const std::string& name() const { return name_; }
  const DataType& type() const { return type_; }
  bool nullable() const { return nullable_; }
  const Metadata& metadata() const { return metadata_; }
  int64_t dict_id() const { return dict_id_; }
  bool dict_is_ordered() const { return dict_is_ordered_; }

  // Copies with one property changed.
  FieldRef with_name(std::string name) const;
  FieldRef with_type(DataType type) const;
  FieldRef with_nullable(bool nullable) const;
  FieldRef with_metadata(Metadata metadata) const;
  FieldRef with_dictionary(int64_t dict_id, bool dict_is_ordered) const;

  // Equality including metadata and the dictionary order; the dictionary id is ignored.
  bool operator==(const Field& other) const;
  // Equality of name, type (child metadata ignored as well) and nullability.
  bool equals_ignoring_metadata(const Field& other) const;

  std::string to_string() const;
  std::string debug() const;

 private:
  std::string name_;
  DataType type_;
  bool nullable_;
  Metadata metadata_;
  int64_t dict_id_ = 0;
  bool dict_is_ordered_ = false;
};

class Schema;
using SchemaRef = std::shared_ptr<const Schema>;

// Immutable.
class Schema {
 public:
  Schema() = default;
  explicit Schema(Fields fields, Metadata metadata = {})
      : fields_(std::move(fields)), metadata_(std::move(metadata)) {}

  static SchemaRef make(Fields fields, Metadata metadata = {}) {
    return std::make_shared<const Schema>(std::move(fields), std::move(metadata));
  }
  static SchemaRef empty() { return std::make_shared<const Schema>(); }

  const Fields& fields() const { return fields_; }
  int num_fields() const { return static_cast<int>(fields_.size()); }
  const FieldRef& field(int i) const { return fields_[static_cast<size_t>(i)]; }
  const Metadata& metadata() const { return metadata_; }

  // The index of the first field with this name.
  std::optional<int> index_of(std::string_view name) const;
  // Schema error "Unable to get field named \"<name>\". Valid fields: [\"a\", \"b\"]".
  Result<int> index_of_or_error(std::string_view name) const;
  FieldRef field_by_name(std::string_view name) const;  // null when absent

  SchemaRef with_metadata(Metadata metadata) const;
  // The fields at these indices, in this order, keeping the metadata. Schema error for an
  // index out of range.
  Result<SchemaRef> project(std::span<const int> indices) const;

  bool operator==(const Schema& other) const;  // fields and metadata
  bool equals_ignoring_metadata(const Schema& other) const;

  std::string to_string() const;
  std::string debug() const;

 private:
  Fields fields_;
  Metadata metadata_;
};

// "{"a": "b", "c": "d"}" in key order.
std::string metadata_debug(const Metadata& metadata);

}  // namespace columnar

template <>
struct fmt::formatter<columnar::DataType> : fmt::formatter<std::string_view> {
  auto format(const columnar::DataType& type, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(type.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<columnar::Field> : fmt::formatter<std::string_view> {
  auto format(const columnar::Field& field, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(field.to_string(), ctx);
  }
};
template <>
struct fmt::formatter<columnar::Schema> : fmt::formatter<std::string_view> {
  auto format(const columnar::Schema& schema, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(schema.to_string(), ctx);
  }
};
