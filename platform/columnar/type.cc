/*
 * Implements data types, fields and schemas: construction, comparison, debug text and validation.
 * A type is an id plus, where needed, a shared block of parameters that a factory fills and
 * accessors read, falling back to common defaults when the block is absent. Factories accept their
 * arguments unchecked, so a type from an outside source has to pass through `validate_type` before
 * its children or ranges are relied on. Comparison, printing and validation recurse through child
 * fields, while a dictionary's key and value types sit outside the field list and are handled
 * separately. Fields and schemas are changed by building new objects.
 */
#include "platform/columnar/type.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>

#include "platform/base/immortal.h"
#include "platform/base/quoted.h"

namespace columnar {

namespace detail {
// One block serves every type with parameters, and each type uses only a few members. The initial
// values matter: they are what an accessor returns when the type does not set that parameter.
struct TypeParams {
  int32_t width = 0;  // FixedSizeBinary width, FixedSizeList size
  uint8_t precision = 0;
  int8_t scale = 0;
  TimeUnit unit = TimeUnit::Second;
  IntervalUnit interval = IntervalUnit::YearMonth;
  UnionMode mode = UnionMode::Sparse;
  bool keys_sorted = false;
  std::optional<std::string> timezone;
  // Position carries meaning: a list or map has one child, and a run-end-encoded type has the run
  // ends first and the values second.
  Fields fields;
  // Entry `i` is the id of the union child `fields[i]`.
  std::vector<int8_t> type_ids;
  DataType key;
  DataType value;
};
}  // namespace detail

namespace {

// Built on first use and shared by all types without a block, so accessors that return references
// can point into it.
const detail::TypeParams& default_params() {
  static const base::Immortal<detail::TypeParams> params;
  return *params;
}

// Each call gives a fresh block. The factory fills it before handing it to the type; since copies
// of a type may share it, it must not be changed after that.
std::shared_ptr<detail::TypeParams> params() {
  return std::make_shared<detail::TypeParams>();
}

std::string quoted(std::string_view text) {
  return base::debug_quoted(text);
}

// Compares children by position, so the same fields in another order are unequal. With
// `ignore_fields`, names, nullability and metadata are skipped and the child types are compared by
// the same looser rule, down through every level.
bool fields_equal(const Fields& a, const Fields& b, bool ignore_fields) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (ignore_fields) {
      if (!a[i]->type().equals_ignoring_fields(b[i]->type())) return false;
    } else if (!(*a[i] == *b[i])) {
      return false;
    }
  }
  return true;
}

// Both ids must already be equal, since only the id of `a` selects the case. A new type with
// parameters needs a case here, or the default would treat all its variants as equal.
bool params_equal(const DataType& a, const DataType& b, bool ignore_fields) {
  switch (a.id()) {
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return a.precision() == b.precision() && a.scale() == b.scale();
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
      return a.time_unit() == b.time_unit();
    case TypeId::Timestamp:
      return a.time_unit() == b.time_unit() && a.timezone() == b.timezone();
    case TypeId::Interval:
      return a.interval_unit() == b.interval_unit();
    case TypeId::FixedSizeBinary:
      return a.byte_width_param() == b.byte_width_param();
    case TypeId::FixedSizeList:
      return a.list_size() == b.list_size() && fields_equal(a.fields(), b.fields(), ignore_fields);
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::Struct:
    case TypeId::RunEndEncoded:
      return fields_equal(a.fields(), b.fields(), ignore_fields);
    case TypeId::Map:
      return a.map_keys_sorted() == b.map_keys_sorted() &&
             fields_equal(a.fields(), b.fields(), ignore_fields);
    case TypeId::Union:
      return a.union_mode() == b.union_mode() && a.union_type_ids() == b.union_type_ids() &&
             fields_equal(a.fields(), b.fields(), ignore_fields);
    // Key and value are not part of `fields()`, so comparing the field lists would miss them.
    case TypeId::Dictionary:
      if (ignore_fields) {
        return a.dictionary_key().equals_ignoring_fields(b.dictionary_key()) &&
               a.dictionary_value().equals_ignoring_fields(b.dictionary_value());
      }
      return a.dictionary_key() == b.dictionary_key() &&
             a.dictionary_value() == b.dictionary_value();
    default:
      return true;
  }
}

}  // namespace

std::string_view time_unit_name(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second:
      return "Second";
    case TimeUnit::Millisecond:
      return "Millisecond";
    case TimeUnit::Microsecond:
      return "Microsecond";
    case TimeUnit::Nanosecond:
      return "Nanosecond";
  }
  // Reached only by a value that matches none of the cases above.
  return "?";
}

std::string_view interval_unit_name(IntervalUnit unit) {
  switch (unit) {
    case IntervalUnit::YearMonth:
      return "YearMonth";
    case IntervalUnit::DayTime:
      return "DayTime";
    case IntervalUnit::MonthDayNano:
      return "MonthDayNano";
  }
  return "?";
}

// These names appear in both debug text and validation messages, so changing one changes each of
// those outputs.
std::string_view type_id_name(TypeId id) {
  switch (id) {
    case TypeId::Null:
      return "Null";
    case TypeId::Boolean:
      return "Boolean";
    case TypeId::Int8:
      return "Int8";
    case TypeId::Int16:
      return "Int16";
    case TypeId::Int32:
      return "Int32";
    case TypeId::Int64:
      return "Int64";
    case TypeId::UInt8:
      return "UInt8";
    case TypeId::UInt16:
      return "UInt16";
    case TypeId::UInt32:
      return "UInt32";
    case TypeId::UInt64:
      return "UInt64";
    case TypeId::Float16:
      return "Float16";
    case TypeId::Float32:
      return "Float32";
    case TypeId::Float64:
      return "Float64";
    case TypeId::Decimal128:
      return "Decimal128";
    case TypeId::Decimal256:
      return "Decimal256";
    case TypeId::Date32:
      return "Date32";
    case TypeId::Date64:
      return "Date64";
    case TypeId::Time32:
      return "Time32";
    case TypeId::Time64:
      return "Time64";
    case TypeId::Timestamp:
      return "Timestamp";
    case TypeId::Duration:
      return "Duration";
    case TypeId::Interval:
      return "Interval";
    case TypeId::Binary:
      return "Binary";
    case TypeId::LargeBinary:
      return "LargeBinary";
    case TypeId::FixedSizeBinary:
      return "FixedSizeBinary";
    case TypeId::Utf8:
      return "Utf8";
    case TypeId::LargeUtf8:
      return "LargeUtf8";
    case TypeId::List:
      return "List";
    case TypeId::LargeList:
      return "LargeList";
    case TypeId::FixedSizeList:
      return "FixedSizeList";
    case TypeId::Struct:
      return "Struct";
    case TypeId::Dictionary:
      return "Dictionary";
    case TypeId::BinaryView:
      return "BinaryView";
    case TypeId::Utf8View:
      return "Utf8View";
    case TypeId::ListView:
      return "ListView";
    case TypeId::LargeListView:
      return "LargeListView";
    case TypeId::Union:
      return "Union";
    case TypeId::Map:
      return "Map";
    case TypeId::RunEndEncoded:
      return "RunEndEncoded";
  }
  return "?";
}

// Ids that need parameters abort here. Without that, a FixedSizeBinary made this way would
// silently read the default width of 0.
DataType DataType::primitive(TypeId id) {
  switch (id) {
    case TypeId::Null:
    case TypeId::Boolean:
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
    case TypeId::BinaryView:
    case TypeId::Utf8View:
      return DataType(id);
    default:
      std::fprintf(stderr, "columnar: DataType::primitive(%s) needs parameters\n",
                   std::string(type_id_name(id)).c_str());
      std::abort();
  }
}

// The arguments are stored as given. `decimal128(50, 2)` can be built, and `validate_type` is what
// refuses it.
DataType DataType::decimal128(uint8_t precision, int8_t scale) {
  auto p = params();
  p->precision = precision;
  p->scale = scale;
  return DataType(TypeId::Decimal128, std::move(p));
}
DataType DataType::decimal256(uint8_t precision, int8_t scale) {
  auto p = params();
  p->precision = precision;
  p->scale = scale;
  return DataType(TypeId::Decimal256, std::move(p));
}
// Any unit is stored here, though `validate_type` accepts only seconds and milliseconds for this
// type.
DataType DataType::time32(TimeUnit unit) {
  auto p = params();
  p->unit = unit;
  return DataType(TypeId::Time32, std::move(p));
}
DataType DataType::time64(TimeUnit unit) {
  auto p = params();
  p->unit = unit;
  return DataType(TypeId::Time64, std::move(p));
}
// An absent time zone is kept distinct from a present one, and the two make unequal types.
DataType DataType::timestamp(TimeUnit unit, std::optional<std::string> timezone) {
  auto p = params();
  p->unit = unit;
  p->timezone = std::move(timezone);
  return DataType(TypeId::Timestamp, std::move(p));
}
DataType DataType::duration(TimeUnit unit) {
  auto p = params();
  p->unit = unit;
  return DataType(TypeId::Duration, std::move(p));
}
DataType DataType::interval(IntervalUnit unit) {
  auto p = params();
  p->interval = unit;
  return DataType(TypeId::Interval, std::move(p));
}
DataType DataType::fixed_size_binary(int32_t byte_width) {
  auto p = params();
  p->width = byte_width;
  return DataType(TypeId::FixedSizeBinary, std::move(p));
}

DataType DataType::list(FieldRef item) {
  auto p = params();
  p->fields = {std::move(item)};
  return DataType(TypeId::List, std::move(p));
}
DataType DataType::large_list(FieldRef item) {
  auto p = params();
  p->fields = {std::move(item)};
  return DataType(TypeId::LargeList, std::move(p));
}
// The list size goes into `width`, the same member that holds the byte width of a FixedSizeBinary.
DataType DataType::fixed_size_list(FieldRef item, int32_t list_size) {
  auto p = params();
  p->fields = {std::move(item)};
  p->width = list_size;
  return DataType(TypeId::FixedSizeList, std::move(p));
}
DataType DataType::list_view(FieldRef item) {
  auto p = params();
  p->fields = {std::move(item)};
  return DataType(TypeId::ListView, std::move(p));
}
DataType DataType::large_list_view(FieldRef item) {
  auto p = params();
  p->fields = {std::move(item)};
  return DataType(TypeId::LargeListView, std::move(p));
}
// Wraps the bare type in a child named "item". The name counts in `==`, so this type differs from
// a list of the same values whose child is called "element", while `equals_ignoring_fields` treats
// them as equal.
DataType DataType::list(DataType item) {
  return list(Field::make("item", std::move(item)));
}
DataType DataType::large_list(DataType item) {
  return large_list(Field::make("item", std::move(item)));
}
DataType DataType::fixed_size_list(DataType item, int32_t list_size) {
  return fixed_size_list(Field::make("item", std::move(item)), list_size);
}
DataType DataType::struct_(Fields fields) {
  auto p = params();
  p->fields = std::move(fields);
  return DataType(TypeId::Struct, std::move(p));
}
// Key and value have their own members, so `fields()` of a dictionary is empty and code that walks
// children must visit them explicitly.
DataType DataType::dictionary(DataType key, DataType value) {
  auto p = params();
  p->key = std::move(key);
  p->value = std::move(value);
  return DataType(TypeId::Dictionary, std::move(p));
}
// The ids and fields should have the same length, entry for entry; `validate_type` checks the
// lengths.
DataType DataType::union_(std::vector<int8_t> type_ids, Fields fields, UnionMode mode) {
  auto p = params();
  p->type_ids = std::move(type_ids);
  p->fields = std::move(fields);
  p->mode = mode;
  return DataType(TypeId::Union, std::move(p));
}
// The one child is the entries field. `validate_type` expects it to be a struct of two fields.
DataType DataType::map(FieldRef entries, bool keys_sorted) {
  auto p = params();
  p->fields = {std::move(entries)};
  p->keys_sorted = keys_sorted;
  return DataType(TypeId::Map, std::move(p));
}
// The order is fixed, because `debug` and `validate_type` read the run ends at index 0 and the
// values at index 1.
DataType DataType::run_end_encoded(FieldRef run_ends, FieldRef values) {
  auto p = params();
  p->fields = {std::move(run_ends), std::move(values)};
  return DataType(TypeId::RunEndEncoded, std::move(p));
}

// Both arms name stored members, so accessors that return references bind to the block or to the
// shared defaults and not to a temporary.
#define QUARN_PARAM(expr) (params_ ? params_->expr : default_params().expr)
// Calling an accessor on a type without that parameter is not an error: the width of such a type
// reads as 0.
int32_t DataType::byte_width_param() const {
  return QUARN_PARAM(width);
}
// Reads the same member as `byte_width_param`, so the id must be known before the number has a
// meaning.
int32_t DataType::list_size() const {
  return QUARN_PARAM(width);
}
uint8_t DataType::precision() const {
  return QUARN_PARAM(precision);
}
int8_t DataType::scale() const {
  return QUARN_PARAM(scale);
}
TimeUnit DataType::time_unit() const {
  return QUARN_PARAM(unit);
}
IntervalUnit DataType::interval_unit() const {
  return QUARN_PARAM(interval);
}
const std::optional<std::string>& DataType::timezone() const {
  return QUARN_PARAM(timezone);
}
UnionMode DataType::union_mode() const {
  return QUARN_PARAM(mode);
}
const std::vector<int8_t>& DataType::union_type_ids() const {
  return QUARN_PARAM(type_ids);
}
bool DataType::map_keys_sorted() const {
  return QUARN_PARAM(keys_sorted);
}
// Empty for types without children and also for Dictionary.
const Fields& DataType::fields() const {
  return QUARN_PARAM(fields);
}
const DataType& DataType::dictionary_key() const {
  return QUARN_PARAM(key);
}
const DataType& DataType::dictionary_value() const {
  return QUARN_PARAM(value);
}
#undef QUARN_PARAM

bool DataType::is_signed_integer() const {
  return id_ == TypeId::Int8 || id_ == TypeId::Int16 || id_ == TypeId::Int32 ||
         id_ == TypeId::Int64;
}
bool DataType::is_unsigned_integer() const {
  return id_ == TypeId::UInt8 || id_ == TypeId::UInt16 || id_ == TypeId::UInt32 ||
         id_ == TypeId::UInt64;
}
bool DataType::is_integer() const {
  return is_signed_integer() || is_unsigned_integer();
}
bool DataType::is_floating() const {
  return id_ == TypeId::Float16 || id_ == TypeId::Float32 || id_ == TypeId::Float64;
}
bool DataType::is_numeric() const {
  return is_integer() || is_floating() || is_decimal();
}
bool DataType::is_temporal() const {
  switch (id_) {
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
    case TypeId::Interval:
      return true;
    default:
      return false;
  }
}
// Narrower than the `primitive` factory: Null, Boolean and the binary and text types can be made
// there but give false here.
bool DataType::is_primitive() const {
  return is_numeric() || is_temporal();
}
// Dictionary counts as nested although it has no child fields, so a true result does not promise a
// non-empty `fields()`.
bool DataType::is_nested() const {
  switch (id_) {
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::FixedSizeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::Struct:
    case TypeId::Union:
    case TypeId::Map:
    case TypeId::RunEndEncoded:
    case TypeId::Dictionary:
      return true;
    default:
      return false;
  }
}
// The view types and FixedSizeBinary are left out, so a caller that handles all byte data has to
// test for those too.
bool DataType::is_binary_like() const {
  return id_ == TypeId::Binary || id_ == TypeId::LargeBinary || id_ == TypeId::Utf8 ||
         id_ == TypeId::LargeUtf8;
}
// Map and the two list view types give false.
bool DataType::is_list_like() const {
  return id_ == TypeId::List || id_ == TypeId::LargeList || id_ == TypeId::FixedSizeList;
}
bool DataType::is_dictionary_key_type() const {
  return is_integer();
}
// Int8 and the unsigned integers are refused, so this is stricter than the rule for dictionary
// keys.
bool DataType::is_run_ends_type() const {
  return id_ == TypeId::Int16 || id_ == TypeId::Int32 || id_ == TypeId::Int64;
}

// The width of one value in bytes. Boolean has none because it takes less than a byte.
// FixedSizeBinary reports its declared width even though `is_primitive` is false for it.
std::optional<int32_t> DataType::primitive_width() const {
  switch (id_) {
    case TypeId::Int8:
    case TypeId::UInt8:
      return 1;
    case TypeId::Int16:
    case TypeId::UInt16:
    case TypeId::Float16:
      return 2;
    case TypeId::Int32:
    case TypeId::UInt32:
    case TypeId::Float32:
    case TypeId::Date32:
    case TypeId::Time32:
      return 4;
    case TypeId::Int64:
    case TypeId::UInt64:
    case TypeId::Float64:
    case TypeId::Date64:
    case TypeId::Time64:
    case TypeId::Timestamp:
    case TypeId::Duration:
      return 8;
    case TypeId::Decimal128:
      return 16;
    case TypeId::Decimal256:
      return 32;
    case TypeId::Interval:
      // The interval width depends on the unit, so the id alone cannot give it.
      switch (interval_unit()) {
        case IntervalUnit::YearMonth:
          return 4;
        case IntervalUnit::DayTime:
          return 8;
        case IntervalUnit::MonthDayNano:
          return 16;
      }
      return std::nullopt;
    case TypeId::FixedSizeBinary:
      return byte_width_param();
    default:
      return std::nullopt;
  }
}

std::optional<int32_t> DataType::bit_width() const {
  // Null and Boolean come first because `primitive_width` has no answer for them. Other widths are
  // bytes times 8: Int32 gives 4 * 8 = 32 and Decimal256 gives 32 * 8 = 256.
  if (id_ == TypeId::Null) return 0;
  if (id_ == TypeId::Boolean) return 1;
  if (auto w = primitive_width()) return *w * 8;
  return std::nullopt;
}

bool DataType::operator==(const DataType& other) const {
  if (id_ != other.id_) return false;
  // A shared block, or none on either side, settles equality without a walk. Types built
  // separately have different blocks and go on to the member comparison, which needs the equal ids
  // established above.
  if (params_ == other.params_) return true;
  return params_equal(*this, other, false);
}

// Only child names, nullability and metadata are ignored. Parameters still count, so two
// timestamps with different time zones remain unequal.
bool DataType::equals_ignoring_fields(const DataType& other) const {
  if (id_ != other.id_) return false;
  if (params_ == other.params_) return true;
  return params_equal(*this, other, true);
}

std::string DataType::to_string() const {
  return debug();
}

std::string DataType::debug() const {
  auto name = std::string(type_id_name(id_));
  switch (id_) {
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      // fmt prints `uint8_t` and `int8_t` as numbers, so no cast is needed to avoid characters.
      return fmt::format("{}({}, {})", name, precision(), scale());
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
      return fmt::format("{}({})", name, time_unit_name(time_unit()));
    case TypeId::Timestamp:
      // An absent zone prints as None and a present one inside Some(...), which keeps the two
      // apart in the text.
      return fmt::format("Timestamp({}, {})", time_unit_name(time_unit()),
                         timezone() ? "Some(" + quoted(*timezone()) + ")" : std::string("None"));
    case TypeId::Interval:
      return fmt::format("Interval({})", interval_unit_name(interval_unit()));
    case TypeId::FixedSizeBinary:
      return fmt::format("FixedSizeBinary({})", byte_width_param());
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
      // The child is printed as a whole field, so its name, nullability and metadata appear within
      // the type's text.
      return fmt::format("{}({})", name, value_field()->debug());
    case TypeId::FixedSizeList:
      return fmt::format("FixedSizeList({}, {})", value_field()->debug(), list_size());
    case TypeId::Struct: {
      std::string out = "Struct([";
      for (size_t i = 0; i < fields().size(); ++i) {
        if (i) out += ", ";
        out += fields()[i]->debug();
      }
      return out + "])";
    }
    case TypeId::Union: {
      std::string out = "Union([";
      for (size_t i = 0; i < fields().size(); ++i) {
        if (i) out += ", ";
        // When there are fewer type ids than fields, the position stands in for the id, so a union
        // that validation would refuse can still be printed.
        int id = i < union_type_ids().size() ? union_type_ids()[i] : static_cast<int>(i);
        out += fmt::format("({}, {})", id, fields()[i]->debug());
      }
      return out + fmt::format("], {})", union_mode() == UnionMode::Sparse ? "Sparse" : "Dense");
    }
    case TypeId::Dictionary:
      return fmt::format("Dictionary({}, {})", dictionary_key().debug(),
                         dictionary_value().debug());
    case TypeId::Map:
      return fmt::format("Map({}, {})", value_field()->debug(), map_keys_sorted());
    case TypeId::RunEndEncoded:
      return fmt::format("RunEndEncoded({}, {})", field(0)->debug(), field(1)->debug());
    default:
      return name;
  }
}

namespace {
// Requires the exact number of children and no null pointer among them. Callers run it before they
// read a child's type.
Status check_fields_count(const DataType& type, size_t expected) {
  if (type.fields().size() != expected) {
    return invalid_argument(fmt::format("{} requires {} child field(s), got {}",
                                        type_id_name(type.id()), expected, type.fields().size()));
  }
  for (const auto& f : type.fields()) {
    if (!f)
      return invalid_argument(fmt::format("{} has a missing child field", type_id_name(type.id())));
  }
  return {};
}
}  // namespace

// Stops at the first problem and returns it. Children are checked recursively, so a bad decimal
// inside a list inside a struct is found as well.
Status validate_type(const DataType& type) {
  switch (type.id()) {
    case TypeId::Decimal128:
    case TypeId::Decimal256: {
      // Largest digit counts for which every value fits the signed storage: 10^38 is below 2^127
      // and 10^76 is below 2^255.
      int max = type.id() == TypeId::Decimal128 ? 38 : 76;
      if (type.precision() < 1 || type.precision() > max) {
        return invalid_argument(fmt::format("{} precision {} is out of range [1, {}]",
                                            type_id_name(type.id()), type.precision(), max));
      }
      // A negative scale passes. With precision 5, a scale of 7 is refused while 5 and -2 are
      // accepted.
      if (type.scale() > static_cast<int>(type.precision())) {
        return invalid_argument(fmt::format("{} scale {} is greater than precision {}",
                                            type_id_name(type.id()), type.scale(),
                                            type.precision()));
      }
      return {};
    }
    case TypeId::Time32:
      // A day has 86,400,000 milliseconds, which fits in 32 bits, but 86,400,000,000 microseconds,
      // which does not.
      if (type.time_unit() != TimeUnit::Second && type.time_unit() != TimeUnit::Millisecond) {
        return invalid_argument(fmt::format("{} is not a valid type", type.to_string()));
      }
      return {};
    case TypeId::Time64:
      if (type.time_unit() != TimeUnit::Microsecond && type.time_unit() != TimeUnit::Nanosecond) {
        return invalid_argument(fmt::format("{} is not a valid type", type.to_string()));
      }
      return {};
    case TypeId::FixedSizeBinary:
      if (type.byte_width_param() < 0) {
        return invalid_argument(
            fmt::format("FixedSizeBinary width {} is negative", type.byte_width_param()));
      }
      return {};
    case TypeId::FixedSizeList:
      if (type.list_size() < 0) {
        return invalid_argument(fmt::format("FixedSizeList size {} is negative", type.list_size()));
      }
      // Once its size is accepted, a fixed-size list follows the same single-child rule as the
      // other lists.
      [[fallthrough]];
    case TypeId::List:
    case TypeId::LargeList:
    case TypeId::ListView:
    case TypeId::LargeListView:
      // This must come first, because the next line dereferences the only child.
      QUARN_TRY(check_fields_count(type, 1));
      return validate_type(type.value_field()->type());
    case TypeId::Struct:
    case TypeId::Union:
      // A struct with no fields passes, since the loop has nothing to refuse.
      for (const auto& f : type.fields()) {
        if (!f) return invalid_argument("Struct has a missing child field");
        QUARN_TRY(validate_type(f->type()));
      }
      if (type.id() == TypeId::Union && type.union_type_ids().size() != type.fields().size()) {
        return invalid_argument("Union type ids must match its fields");
      }
      return {};
    case TypeId::Dictionary:
      // Any signed or unsigned integer key is accepted. Such types have no parameters, so only the
      // value type needs a further check.
      if (!type.dictionary_key().is_dictionary_key_type()) {
        return invalid_argument(fmt::format("Dictionary key type must be integer, but was {}",
                                            type.dictionary_key().to_string()));
      }
      return validate_type(type.dictionary_value());
    case TypeId::Map: {
      QUARN_TRY(check_fields_count(type, 1));
      const auto& entries = type.value_field()->type();
      // Recursing into the entries struct afterwards checks the key and value types themselves.
      if (entries.id() != TypeId::Struct || entries.num_fields() != 2) {
        return invalid_argument(
            fmt::format("Map entries must be a struct of two fields, got {}", entries.to_string()));
      }
      return validate_type(entries);
    }
    case TypeId::RunEndEncoded:
      QUARN_TRY(check_fields_count(type, 2));
      if (!type.field(0)->type().is_run_ends_type()) {
        return invalid_argument(
            fmt::format("RunEndEncoded run ends must be Int16, Int32 or "
                        "Int64, got {}",
                        type.field(0)->type().to_string()));
      }
      // The run-ends type was settled by the test above, so only the values can still hold an
      // invalid type.
      return validate_type(type.field(1)->type());
    default:
      return {};
  }
}

// ---- Field ----

FieldRef Field::with_name(std::string name) const {
  // Like the other `with_` methods below, this edits a private copy before returning it as a
  // shared constant, so existing holders of the original see no change.
  auto f = std::make_shared<Field>(*this);
  f->name_ = std::move(name);
  return f;
}
FieldRef Field::with_type(DataType type) const {
  // Everything except the type is kept: name, nullability, metadata and dictionary settings.
  auto f = std::make_shared<Field>(*this);
  f->type_ = std::move(type);
  return f;
}
FieldRef Field::with_nullable(bool nullable) const {
  auto f = std::make_shared<Field>(*this);
  f->nullable_ = nullable;
  return f;
}
FieldRef Field::with_metadata(Metadata metadata) const {
  auto f = std::make_shared<Field>(*this);
  f->metadata_ = std::move(metadata);
  return f;
}
FieldRef Field::with_dictionary(int64_t dict_id, bool dict_is_ordered) const {
  auto f = std::make_shared<Field>(*this);
  f->dict_id_ = dict_id;
  f->dict_is_ordered_ = dict_is_ordered;
  return f;
}

// The dictionary id only names a dictionary inside one IPC stream (a reader assigns its
// own), so it takes no part in equality.
bool Field::operator==(const Field& other) const {
  // The type is compared last because it may recurse through many children, and `&&` stops at the
  // first difference.
  return name_ == other.name_ && nullable_ == other.nullable_ &&
         dict_is_ordered_ == other.dict_is_ordered_ && metadata_ == other.metadata_ &&
         type_ == other.type_;
}

namespace {
// Declared ahead because the field and type comparisons call each other.
bool type_equals_ignoring_metadata(const DataType& a, const DataType& b);

// Besides metadata, this skips the dictionary's ordered flag, which `operator==` does compare.
bool field_equals_ignoring_metadata(const Field& a, const Field& b) {
  return a.name() == b.name() && a.nullable() == b.nullable() &&
         type_equals_ignoring_metadata(a.type(), b.type());
}

bool type_equals_ignoring_metadata(const DataType& a, const DataType& b) {
  if (a.id() != b.id()) return false;
  // Settles parameters such as units, precision and time zones, but not child names or
  // nullability. Lists whose children are named "item" and "element" pass here and are told apart
  // in the loop below.
  if (!a.equals_ignoring_fields(b)) return false;
  if (a.fields().size() != b.fields().size()) return false;
  for (size_t i = 0; i < a.fields().size(); ++i) {
    if (!field_equals_ignoring_metadata(*a.fields()[i], *b.fields()[i])) return false;
  }
  // The loop does not see a dictionary's value type, so field names nested inside it need this
  // extra step. The key was already compared above.
  if (a.id() == TypeId::Dictionary) {
    return type_equals_ignoring_metadata(a.dictionary_value(), b.dictionary_value());
  }
  return true;
}
}  // namespace

bool Field::equals_ignoring_metadata(const Field& other) const {
  return field_equals_ignoring_metadata(*this, other);
}

// Entries follow the container's iteration order, and empty metadata gives "{}".
std::string metadata_debug(const Metadata& metadata) {
  std::string out = "{";
  bool first = true;
  for (const auto& [k, v] : metadata) {
    if (!first) out += ", ";
    first = false;
    out += quoted(k) + ": " + quoted(v);
  }
  return out + "}";
}

std::string Field::to_string() const {
  return debug();
}

std::string Field::debug() const {
  // Doubled braces are fmt's escape for literal ones. The dictionary id is printed although
  // equality ignores it, so two equal fields can have different text.
  return fmt::format(
      "Field {{ name: {}, data_type: {}, nullable: {}, dict_id: {}, dict_is_ordered: {}, "
      "metadata: {} }}",
      quoted(name_), type_.debug(), nullable_, dict_id_, dict_is_ordered_,
      metadata_debug(metadata_));
}

// ---- Schema ----

std::optional<int> Schema::index_of(std::string_view name) const {
  // A linear search where the first match wins, so a later field with a duplicate name can be
  // reached only by index.
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (fields_[i]->name() == name) return static_cast<int>(i);
  }
  return std::nullopt;
}

Result<int> Schema::index_of_or_error(std::string_view name) const {
  if (auto i = index_of(name)) return *i;
  // The list of valid names is built only after the lookup has failed, so a successful call does
  // not pay for it.
  std::string valid;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) valid += ", ";
    valid += quoted(fields_[i]->name());
  }
  return schema_error(
      fmt::format("Unable to get field named {}. Valid fields: [{}]", quoted(name), valid));
}

FieldRef Schema::field_by_name(std::string_view name) const {
  auto i = index_of(name);
  return i ? fields_[static_cast<size_t>(*i)] : nullptr;
}

SchemaRef Schema::with_metadata(Metadata metadata) const {
  // The given metadata replaces the old entries and is not merged with them. The field objects are
  // shared with the new schema.
  return Schema::make(fields_, std::move(metadata));
}

Result<SchemaRef> Schema::project(std::span<const int> indices) const {
  Fields out;
  out.reserve(indices.size());
  // Order and repeats are kept, so {1, 1} gives field 1 twice. An empty list gives a schema
  // without fields that still has the metadata.
  for (int i : indices) {
    if (i < 0 || i >= num_fields()) {
      return schema_error(
          fmt::format("project index {} out of bounds, max field {}", i, num_fields()));
    }
    out.push_back(fields_[static_cast<size_t>(i)]);
  }
  return Schema::make(std::move(out), metadata_);
}

bool Schema::operator==(const Schema& other) const {
  // Equal sizes have to be established first, because the loop indexes both lists with one
  // counter. Field order matters: the same fields rearranged are not equal.
  if (metadata_ != other.metadata_ || fields_.size() != other.fields_.size()) return false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (!(*fields_[i] == *other.fields_[i])) return false;
  }
  return true;
}

bool Schema::equals_ignoring_metadata(const Schema& other) const {
  if (fields_.size() != other.fields_.size()) return false;
  for (size_t i = 0; i < fields_.size(); ++i) {
    // Metadata is ignored at every level here: the schema's own, each field's, and that of fields
    // nested inside their types.
    if (!fields_[i]->equals_ignoring_metadata(*other.fields_[i])) return false;
  }
  return true;
}

// Leaves out the schema's own metadata, which only `debug` prints. A schema without fields gives
// an empty text.
std::string Schema::to_string() const {
  std::string out;
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ", ";
    out += fields_[i]->to_string();
  }
  return out;
}

std::string Schema::debug() const {
  std::string out = "Schema { fields: [";
  for (size_t i = 0; i < fields_.size(); ++i) {
    if (i) out += ", ";
    out += fields_[i]->debug();
  }
  return out + "], metadata: " + metadata_debug(metadata_) + " }";
}

}  // namespace columnar
