#include "quarn-core/datatypes/field.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <type_traits>

#include "platform/base/immortal.h"
#include "platform/base/log.h"
#include "platform/columnar/visit.h"

namespace quarn_core {

namespace {

constexpr std::string_view kLogTarget = "quarn_core::datatypes::field";

using columnar::DataType;
using columnar::TimeUnit;
using columnar::TypeId;

// Decimal integers with an optional sign; the failure texts are the stored contract of
// the logical type grammar.
template <class T>
Result<T> parse_integer(std::string_view text) {
  if (text.empty())
    return std::unexpected(QuarnError::schema("cannot parse integer from empty string"));
  bool negative = false;
  size_t pos = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    pos = 1;
    if (text.size() == 1 || (negative && std::is_unsigned_v<T>)) {
      return std::unexpected(QuarnError::schema("invalid digit found in string"));
    }
  }
  T value = 0;
  for (; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c < '0' || c > '9')
      return std::unexpected(QuarnError::schema("invalid digit found in string"));
    T digit = static_cast<T>(c - '0');
    bool overflow = __builtin_mul_overflow(value, T{10}, &value);
    overflow = overflow || (negative ? __builtin_sub_overflow(value, digit, &value)
                                     : __builtin_add_overflow(value, digit, &value));
    if (overflow) {
      return std::unexpected(QuarnError::schema(negative
                                                    ? "number too small to fit in target type"
                                                    : "number too large to fit in target type"));
    }
  }
  return value;
}

std::vector<std::string_view> split_colon(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t end = text.find(':', start);
    parts.push_back(text.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The text between parts `first` and `last` (inclusive) of a colon-split `text`.
std::string_view join_parts(std::span<const std::string_view> parts, size_t first, size_t last) {
  const char* begin = parts[first].data();
  const char* end = parts[last].data() + parts[last].size();
  return {begin, static_cast<size_t>(end - begin)};
}

std::string_view unit_text(TimeUnit unit) {
  switch (unit) {
    case TimeUnit::Second:
      return "s";
    case TimeUnit::Millisecond:
      return "ms";
    case TimeUnit::Microsecond:
      return "us";
    case TimeUnit::Nanosecond:
      return "ns";
  }
  return "us";
}

Result<TimeUnit> parse_unit(std::string_view text) {
  if (text == "s") return TimeUnit::Second;
  if (text == "ms") return TimeUnit::Millisecond;
  if (text == "us") return TimeUnit::Microsecond;
  if (text == "ns") return TimeUnit::Nanosecond;
  return std::unexpected(QuarnError::arrow(fmt::format("Unsupported TimeUnit: {}", text)));
}

QuarnError unsupported_data_type(const DataType& type) {
  return QuarnError::schema(fmt::format("Unsupported data type: {}", type.debug()));
}

bool is_bfloat16_element(const columnar::Field& element) {
  auto it = element.metadata().find(std::string(kExtensionNameKey));
  return element.type().id() == TypeId::FixedSizeBinary && element.type().byte_width_param() == 2 &&
         it != element.metadata().end() && it->second == kBfloat16ExtensionName;
}

// Element and value types must have a text that names them completely: lists and structs
// take their shape from the field's children, which an element type does not have.
Result<LogicalType> nested_element_type(const DataType& outer, const DataType& element) {
  QUARN_ASSIGN_OR_RETURN(auto text, logical_type_from_arrow(element));
  if (text.has_children()) return std::unexpected(unsupported_data_type(outer));
  return text;
}

// The exact texts of the first step of the grammar.
std::optional<DataType> exact_type(std::string_view text) {
  using Exact = std::pair<std::string_view, DataType>;
  static const base::Immortal<std::vector<Exact>> kExact(std::vector<Exact>{
      {"null", DataType::null()},
      {"bool", DataType::boolean()},
      {"int8", DataType::int8()},
      {"uint8", DataType::uint8()},
      {"int16", DataType::int16()},
      {"uint16", DataType::uint16()},
      {"int32", DataType::int32()},
      {"uint32", DataType::uint32()},
      {"int64", DataType::int64()},
      {"uint64", DataType::uint64()},
      {"halffloat", DataType::float16()},
      {"float", DataType::float32()},
      {"double", DataType::float64()},
      {"string", DataType::utf8()},
      {"binary", DataType::binary()},
      {"large_string", DataType::large_utf8()},
      {"large_binary", DataType::large_binary()},
      {"date32:day", DataType::date32()},
      {"date64:ms", DataType::date64()},
      {"time32:s", DataType::time32(TimeUnit::Second)},
      {"time32:ms", DataType::time32(TimeUnit::Millisecond)},
      {"time64:us", DataType::time64(TimeUnit::Microsecond)},
      {"time64:ns", DataType::time64(TimeUnit::Nanosecond)},
      {"duration:s", DataType::duration(TimeUnit::Second)},
      {"duration:ms", DataType::duration(TimeUnit::Millisecond)},
      {"duration:us", DataType::duration(TimeUnit::Microsecond)},
      {"duration:ns", DataType::duration(TimeUnit::Nanosecond)},
  });
  for (const auto& [name, type] : *kExact) {
    if (name == text) return type;
  }
  return std::nullopt;
}

QuarnError unsupported_logical(std::string_view prefix, std::string_view text) {
  return QuarnError::schema(fmt::format("{}{}", prefix, text));
}

Result<DataType> parse_fixed_size_list(std::string_view text,
                                       std::span<const std::string_view> parts) {
  if (parts.size() < 3)
    return std::unexpected(unsupported_logical("Unsupported logical type: ", text));
  QUARN_ASSIGN_OR_RETURN(int32_t size, parse_integer<int32_t>(parts.back()));
  if (size <= 0) {
    return std::unexpected(QuarnError::schema(fmt::format(
        "Fixed size list size must be positive, found {} in logical type: {}", size, text)));
  }
  std::string_view element = join_parts(parts, 1, parts.size() - 2);
  if (element == kBfloat16ExtensionName) {
    Metadata metadata{{std::string(kExtensionNameKey), std::string(kBfloat16ExtensionName)},
                      {std::string(kExtensionMetadataKey), ""}};
    return DataType::fixed_size_list(
        columnar::Field::make("item", DataType::fixed_size_binary(2), true, std::move(metadata)),
        size);
  }
  QUARN_ASSIGN_OR_RETURN(auto element_type,
                         logical_type_to_arrow(LogicalType{std::string(element)}));
  return DataType::fixed_size_list(columnar::Field::make("item", element_type, true), size);
}

Result<DataType> parse_decimal(std::string_view text, std::span<const std::string_view> parts) {
  if (parts.size() != 4)
    return std::unexpected(unsupported_logical("Unsupported decimal type: ", text));
  QUARN_ASSIGN_OR_RETURN(int16_t width, parse_integer<int16_t>(parts[1]));
  QUARN_ASSIGN_OR_RETURN(uint8_t precision, parse_integer<uint8_t>(parts[2]));
  QUARN_ASSIGN_OR_RETURN(int8_t scale, parse_integer<int8_t>(parts[3]));
  if (width != 128 && width != 256) {
    return std::unexpected(QuarnError::schema(
        fmt::format("Only Decimal128 and Decimal256 is supported. Found {}", width)));
  }
  // Stored texts are input: a precision the width cannot hold, or a scale beyond the
  // precision, would describe values no array can carry.
  int max_precision = width == 128 ? 38 : 76;
  if (precision < 1 || precision > max_precision || scale > static_cast<int>(precision)) {
    return std::unexpected(QuarnError::schema(
        fmt::format("Invalid decimal precision {} or scale {} for Decimal{} in logical type: {}",
                    precision, scale, width, text)));
  }
  return width == 128 ? DataType::decimal128(precision, scale)
                      : DataType::decimal256(precision, scale);
}

Result<DataType> parse_timestamp(std::string_view text, std::span<const std::string_view> parts) {
  // The time zone is everything after the unit, so that offsets such as "+05:30" read back.
  if (parts.size() < 3)
    return std::unexpected(unsupported_logical("Unsupported timestamp type: ", text));
  QUARN_ASSIGN_OR_RETURN(auto unit, parse_unit(parts[1]));
  std::string_view zone = join_parts(parts, 2, parts.size() - 1);
  if (zone == "-") return DataType::timestamp(unit);
  return DataType::timestamp(unit, std::string(zone));
}

Result<DataType> parse_dictionary(std::string_view text, std::span<const std::string_view> parts) {
  // dict:<value>:<key>:false. Key types are integers (no ":"), so the value text is
  // everything between the first part and the last two, and may itself contain ":".
  if (parts.size() < 4)
    return std::unexpected(unsupported_logical("Unsupported dictionary type: ", text));
  std::string_view value = join_parts(parts, 1, parts.size() - 3);
  QUARN_ASSIGN_OR_RETURN(auto value_type, logical_type_to_arrow(LogicalType{std::string(value)}));
  QUARN_ASSIGN_OR_RETURN(auto key_type,
                         logical_type_to_arrow(LogicalType{std::string(parts[parts.size() - 2])}));
  if (!key_type.is_dictionary_key_type()) {
    return std::unexpected(unsupported_logical("Unsupported dictionary type: ", text));
  }
  return DataType::dictionary(key_type, value_type);
}

std::optional<FieldEncoding> encoding_for(const DataType& type) {
  switch (type.id()) {
    case TypeId::Binary:
    case TypeId::LargeBinary:
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      return FieldEncoding::VarBinary;
    case TypeId::Dictionary:
      return FieldEncoding::Dictionary;
    case TypeId::Null:
    case TypeId::Interval:
    case TypeId::BinaryView:
    case TypeId::Utf8View:
    case TypeId::ListView:
    case TypeId::LargeListView:
    case TypeId::Struct:
    case TypeId::Union:
    case TypeId::Map:
    case TypeId::RunEndEncoded:
      return std::nullopt;
    default:
      return FieldEncoding::Plain;
  }
}

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

}  // namespace

std::string_view storage_class_text(StorageClass storage_class) {
  return storage_class == StorageClass::Blob ? "blob" : "default";
}

std::string storage_class_debug(StorageClass storage_class) {
  return storage_class == StorageClass::Blob ? "Blob" : "Default";
}

Result<StorageClass> parse_storage_class(std::string_view text) {
  if (text.empty() || text == "default") return StorageClass::Default;
  if (text == "blob") return StorageClass::Blob;
  return std::unexpected(QuarnError::schema(fmt::format("Unknown storage class: {}", text)));
}

std::string field_encoding_debug(FieldEncoding encoding) {
  switch (encoding) {
    case FieldEncoding::Plain:
      return "Plain";
    case FieldEncoding::VarBinary:
      return "VarBinary";
    case FieldEncoding::Dictionary:
      return "Dictionary";
    case FieldEncoding::RLE:
      return "RLE";
  }
  return "Plain";
}

std::string LogicalType::debug() const {
  return fmt::format("LogicalType(\"{}\")", text);
}

Result<LogicalType> logical_type_from_arrow(const DataType& type) {
  auto text = [](std::string value) -> Result<LogicalType> {
    return LogicalType{std::move(value)};
  };
  switch (type.id()) {
    case TypeId::Null:
      return text("null");
    case TypeId::Boolean:
      return text("bool");
    case TypeId::Int8:
      return text("int8");
    case TypeId::Int16:
      return text("int16");
    case TypeId::Int32:
      return text("int32");
    case TypeId::Int64:
      return text("int64");
    case TypeId::UInt8:
      return text("uint8");
    case TypeId::UInt16:
      return text("uint16");
    case TypeId::UInt32:
      return text("uint32");
    case TypeId::UInt64:
      return text("uint64");
    case TypeId::Float16:
      return text("halffloat");
    case TypeId::Float32:
      return text("float");
    case TypeId::Float64:
      return text("double");
    case TypeId::Utf8:
      return text("string");
    case TypeId::LargeUtf8:
      return text("large_string");
    case TypeId::Binary:
      return text("binary");
    case TypeId::LargeBinary:
      return text("large_binary");
    case TypeId::Date32:
      return text("date32:day");
    case TypeId::Date64:
      return text("date64:ms");
    case TypeId::Time32:
    case TypeId::Time64: {
      // Time32 only in seconds or milliseconds, Time64 only in micro- or nanoseconds:
      // the other texts do not parse back.
      bool is32 = type.id() == TypeId::Time32;
      bool coarse =
          type.time_unit() == TimeUnit::Second || type.time_unit() == TimeUnit::Millisecond;
      if (is32 != coarse) return std::unexpected(unsupported_data_type(type));
      return text(fmt::format("{}:{}", is32 ? "time32" : "time64", unit_text(type.time_unit())));
    }
    case TypeId::Duration:
      return text(fmt::format("duration:{}", unit_text(type.time_unit())));
    case TypeId::Timestamp: {
      const auto& zone = type.timezone();
      // "-" is the stored spelling of "no time zone".
      if (zone && *zone == "-") return std::unexpected(unsupported_data_type(type));
      return text(fmt::format("timestamp:{}:{}", unit_text(type.time_unit()), zone ? *zone : "-"));
    }
    case TypeId::Decimal128:
    case TypeId::Decimal256: {
      int max_precision = type.id() == TypeId::Decimal128 ? 38 : 76;
      if (type.precision() < 1 || type.precision() > max_precision ||
          type.scale() > type.precision()) {
        return std::unexpected(unsupported_data_type(type));
      }
      return text(fmt::format("decimal:{}:{}:{}", type.id() == TypeId::Decimal128 ? 128 : 256,
                              type.precision(), type.scale()));
    }
    case TypeId::FixedSizeBinary:
      if (type.byte_width_param() <= 0) return std::unexpected(unsupported_data_type(type));
      return text(fmt::format("fixed_size_binary:{}", type.byte_width_param()));
    case TypeId::FixedSizeList: {
      if (type.list_size() <= 0) return std::unexpected(unsupported_data_type(type));
      if (is_bfloat16_element(*type.value_field())) {
        return text(fmt::format("fixed_size_list:quarn.bfloat16:{}", type.list_size()));
      }
      QUARN_ASSIGN_OR_RETURN(auto element, nested_element_type(type, type.value_field()->type()));
      return text(fmt::format("fixed_size_list:{}:{}", element.text, type.list_size()));
    }
    case TypeId::Dictionary: {
      QUARN_ASSIGN_OR_RETURN(auto value, nested_element_type(type, type.dictionary_value()));
      QUARN_ASSIGN_OR_RETURN(auto key, logical_type_from_arrow(type.dictionary_key()));
      return text(fmt::format("dict:{}:{}:false", value.text, key.text));
    }
    case TypeId::List:
      return text(type.value_field()->type().id() == TypeId::Struct ? "list.struct" : "list");
    case TypeId::LargeList:
      return text(type.value_field()->type().id() == TypeId::Struct ? "large_list.struct"
                                                                    : "large_list");
    case TypeId::Struct:
      return text("struct");
    default:
      return std::unexpected(unsupported_data_type(type));
  }
}

namespace {

Result<DataType> parse_logical_type(std::string_view text);

// The types of the composite texts this thread has parsed. A schema's types are converted
// on every plan and every read, and a vector column's "fixed_size_list:float:128" cost a
// split, a field and a recursive parse each time. Types are immutable values that share
// their parts, so a copy of the cached one is the same type. Failures are not kept: they
// are rare, and their error carries the caller's location.
Result<DataType> cached_composite_type(std::string_view text) {
  constexpr size_t kMaxCached = 64;
  thread_local std::vector<std::pair<std::string, DataType>> cached;
  for (const auto& [known, type] : cached) {
    if (known == text) return type;
  }
  Result<DataType> parsed = parse_logical_type(text);
  if (!parsed) return parsed;
  if (cached.size() == kMaxCached) cached.clear();
  cached.emplace_back(std::string(text), *parsed);
  return parsed;
}

}  // namespace

Result<DataType> logical_type_to_arrow(const LogicalType& logical_type) {
  std::string_view text = logical_type.text;
  if (auto exact = exact_type(text)) return *exact;
  return cached_composite_type(text);
}

namespace {

Result<DataType> parse_logical_type(std::string_view text) {
  auto parts = split_colon(text);
  std::string_view head = parts[0];
  if (head == "fixed_size_list") return parse_fixed_size_list(text, parts);
  if (head == "fixed_size_binary") {
    if (parts.size() != 2)
      return std::unexpected(unsupported_logical("Unsupported logical type: ", text));
    QUARN_ASSIGN_OR_RETURN(int32_t width, parse_integer<int32_t>(parts[1]));
    if (width <= 0) {
      return std::unexpected(QuarnError::schema(fmt::format(
          "Fixed size binary width must be positive, found {} in logical type: {}", width, text)));
    }
    return DataType::fixed_size_binary(width);
  }
  if (head == "dict") return parse_dictionary(text, parts);
  if (head == "decimal") return parse_decimal(text, parts);
  if (head == "timestamp") return parse_timestamp(text, parts);
  return std::unexpected(unsupported_logical("Unsupported logical type: ", text));
}

}  // namespace

bool operator==(const Dictionary& a, const Dictionary& b) {
  return a.values && b.values && columnar::array_equal(*a.values, *b.values);
}

std::string Dictionary::debug() const {
  return fmt::format("Dictionary {{ offset: {}, length: {}, values: {} }}", offset, length,
                     values ? "Some(" + values->to_string() + ")" : std::string("None"));
}

std::string Field::to_string() const {
  std::string out = fmt::format("Field(id={}, name={}, type={}", id, name, logical_type.text);
  if (dictionary) out += ", dictionary=" + dictionary->debug();
  if (!children.empty()) {
    out += ", children=[";
    for (const auto& child : children) out += child.to_string() + ", ";
    out += "]";
  }
  return out + ")";
}

std::string Field::debug() const {
  std::string kids;
  for (size_t i = 0; i < children.size(); ++i) kids += (i ? ", " : "") + children[i].debug();
  return fmt::format(
      "Field {{ name: \"{}\", id: {}, parent_id: {}, logical_type: {}, metadata: {}, encoding: {}, "
      "nullable: {}, children: [{}], dictionary: {}, storage_class: {} }}",
      name, id, parent_id, logical_type.debug(), columnar::metadata_debug(metadata),
      encoding ? "Some(" + field_encoding_debug(*encoding) + ")" : std::string("None"),
      bool_text(nullable), kids,
      dictionary ? "Some(" + dictionary->debug() + ")" : std::string("None"),
      storage_class_debug(storage_class));
}

const Field* Field::child(std::string_view child_name) const {
  for (const auto& c : children) {
    if (c.name == child_name) return &c;
  }
  return nullptr;
}

Field* Field::child_mut(std::string_view child_name) {
  return const_cast<Field*>(std::as_const(*this).child(child_name));
}

Result<Field> field_from_arrow(const columnar::Field& arrow) {
  const DataType& type = arrow.type();
  std::vector<Field> children;
  if (type.id() == TypeId::List || type.id() == TypeId::LargeList || type.id() == TypeId::Struct) {
    for (const auto& child : type.fields()) {
      QUARN_ASSIGN_OR_RETURN(auto converted, field_from_arrow(*child));
      children.push_back(std::move(converted));
    }
  }
  StorageClass storage_class = StorageClass::Default;
  if (auto it = arrow.metadata().find(std::string(kStorageClassKey));
      it != arrow.metadata().end()) {
    QUARN_ASSIGN_OR_RETURN(storage_class, parse_storage_class(it->second));
  }
  QUARN_ASSIGN_OR_RETURN(auto logical_type, logical_type_from_arrow(type));
  Field field;
  field.name = arrow.name();
  field.logical_type = std::move(logical_type);
  field.metadata = arrow.metadata();
  field.encoding = encoding_for(type);
  field.nullable = arrow.nullable();
  field.children = std::move(children);
  field.storage_class = storage_class;
  return field;
}

Result<Field> field_from_arrow_owned(columnar::FieldRef field) {
  auto converted = field_from_arrow(*field);
  field.reset();
  return converted;
}

Result<Field> field_from_data_type(const DataType& type) {
  return field_from_arrow(columnar::Field("", type, false));
}

columnar::DataType field_arrow_data_type(const Field& field) {
  const auto& lt = field.logical_type;
  if (lt.is_list() || lt.is_large_list()) {
    if (field.children.empty()) {
      base::log_warn(kLogTarget, "list field {} has no element child", field.name);
      return DataType::null();
    }
    auto item = field_to_arrow(field.children[0]);
    return lt.is_list() ? DataType::list(item) : DataType::large_list(item);
  }
  if (lt.is_struct()) {
    columnar::Fields members;
    for (const auto& child : field.children) members.push_back(field_to_arrow(child));
    return DataType::struct_(std::move(members));
  }
  auto type = logical_type_to_arrow(lt);
  if (!type) {
    base::log_warn(kLogTarget, "field {} has an unreadable type: {}", field.name,
                   type.error().to_string());
    return DataType::null();
  }
  return *type;
}

columnar::FieldRef field_to_arrow(const Field& field) {
  Metadata metadata = field.metadata;
  if (field.storage_class == StorageClass::Blob) {
    metadata[std::string(kStorageClassKey)] = std::string(storage_class_text(StorageClass::Blob));
  }
  return columnar::Field::make(field.name, field_arrow_data_type(field), field.nullable,
                               std::move(metadata));
}

const Field* field_child_by_path(const Field& field, std::span<const std::string> names) {
  const Field* at = &field;
  for (const auto& name : names) {
    at = at->child(name);
    if (at == nullptr) return nullptr;
  }
  return at;
}

bool field_resolve_path(const Field& field, std::deque<std::string>& names,
                        std::vector<const Field*>& out) {
  out.push_back(&field);
  const Field* at = &field;
  while (!names.empty()) {
    const Field* next = at->child(names.front());
    if (next == nullptr) return false;
    names.pop_front();
    out.push_back(next);
    at = next;
  }
  return true;
}

namespace {
Field copy_without_children(const Field& field) {
  Field copy;
  copy.name = field.name;
  copy.id = field.id;
  copy.parent_id = field.parent_id;
  copy.logical_type = field.logical_type;
  copy.metadata = field.metadata;
  copy.encoding = field.encoding;
  copy.nullable = field.nullable;
  copy.dictionary = field.dictionary;
  copy.storage_class = field.storage_class;
  return copy;
}
}  // namespace

Field field_project_copy(const Field& field, std::span<const std::string> path) {
  if (path.empty()) return field;
  Field copy = copy_without_children(field);
  if (const Field* child = field.child(path[0])) {
    copy.children.push_back(field_project_copy(*child, path.subspan(1)));
  }
  return copy;
}

std::optional<Field> field_project_by_ids(const Field& field, const std::set<int32_t>& ids) {
  if (field.children.empty()) {
    if (ids.contains(field.id)) return field;
    return std::nullopt;
  }
  Field copy = copy_without_children(field);
  for (const auto& child : field.children) {
    if (auto projected = field_project_by_ids(child, ids))
      copy.children.push_back(std::move(*projected));
  }
  if (!copy.children.empty()) return copy;
  if (ids.contains(field.id)) return field;
  return std::nullopt;
}

void field_set_dictionary(Field& field, const columnar::ArrayRef& array) {
  if (!array) return;
  DataType type = field_arrow_data_type(field);
  switch (type.id()) {
    case TypeId::List:
      if (auto list = columnar::downcast<columnar::ListArray>(array);
          list && !field.children.empty()) {
        field_set_dictionary(field.children[0], list->values());
      }
      return;
    case TypeId::LargeList:
      if (auto list = columnar::downcast<columnar::LargeListArray>(array);
          list && !field.children.empty()) {
        field_set_dictionary(field.children[0], list->values());
      }
      return;
    case TypeId::Struct: {
      auto members = columnar::downcast<columnar::StructArray>(array);
      if (!members) return;
      for (int i = 0; i < members->num_fields(); ++i) {
        if (Field* child = field.child_mut(members->fields()[static_cast<size_t>(i)]->name())) {
          field_set_dictionary(*child, members->field(i));
        }
      }
      return;
    }
    case TypeId::Dictionary:
      if (auto dict = columnar::downcast<columnar::DictionaryArray>(array);
          dict && type.dictionary_key().is_integer()) {
        field.dictionary = Dictionary{0, 0, dict->values()};
      }
      return;
    default:
      return;
  }
}

bool field_has_dictionary_type(const Field& field) {
  if (field.logical_type.text.starts_with("dict:")) return true;
  return std::any_of(field.children.begin(), field.children.end(), field_has_dictionary_type);
}

bool is_packed_struct(const Field& field) {
  auto it = field.metadata.find(std::string(kPackedKey));
  if (it == field.metadata.end()) return false;
  std::string lower = it->second;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return lower == "true";
}

void field_assign_ids(Field& field, int32_t parent_id, int32_t& next_id) {
  field.parent_id = parent_id;
  if (field.id < 0) field.id = next_id++;
  for (auto& child : field.children) field_assign_ids(child, field.id, next_id);
}

void field_clear_ids(Field& field) {
  field.id = -1;
  for (auto& child : field.children) field_clear_ids(child);
}

int32_t field_max_id(const Field& field) {
  int32_t max_id = field.id;
  for (const auto& child : field.children) max_id = std::max(max_id, field_max_id(child));
  return max_id;
}

Field field_merge_with_reference(const Field& first, const Field& second, const Field& reference) {
  Field result = copy_without_children(first);
  size_t a = 0;
  size_t b = 0;
  for (const auto& ref : reference.children) {
    bool a_has = a < first.children.size() && first.children[a].name == ref.name;
    bool b_has = b < second.children.size() && second.children[b].name == ref.name;
    if (a_has && b_has) {
      result.children.push_back(
          field_merge_with_reference(first.children[a++], second.children[b++], ref));
    } else if (a_has) {
      result.children.push_back(first.children[a++]);
    } else if (b_has) {
      result.children.push_back(second.children[b++]);
    }
    if (a >= first.children.size() && b >= second.children.size()) break;
  }
  return result;
}

Result<void> merge_field(Field& field, const Field& other) {
  DataType mine = field_arrow_data_type(field);
  DataType theirs = field_arrow_data_type(other);
  if (mine.id() == theirs.id()) {
    switch (mine.id()) {
      case TypeId::FixedSizeBinary:
        if (mine.byte_width_param() == theirs.byte_width_param()) return {};
        break;
      case TypeId::FixedSizeList:
        if (mine.list_size() == theirs.list_size()) return {};
        break;
      case TypeId::List:
      case TypeId::LargeList:
        if (!field.children.empty() && !other.children.empty()) {
          return merge_field(field.children[0], other.children[0]);
        }
        break;
      case TypeId::Struct:
        for (const auto& theirs_child : other.children) {
          if (Field* mine_child = field.child_mut(theirs_child.name)) {
            QUARN_TRY(merge_field(*mine_child, theirs_child));
          } else {
            field.children.push_back(theirs_child);
          }
        }
        return {};
      default:
        break;
    }
  }
  if (mine == theirs) return {};
  return std::unexpected(QuarnError::schema(fmt::format(
      "Attempt to merge incompatible fields: {} and {}", field.to_string(), other.to_string())));
}

uint64_t metadata_deep_size(const Metadata& metadata) {
  // A tree node holds the pair and three links plus a colour word.
  constexpr uint64_t kSlot = sizeof(Metadata::value_type) + 4 * sizeof(void*);
  uint64_t total = metadata.size() * kSlot;
  for (const auto& [key, value] : metadata) total += key.capacity() + value.capacity();
  return total;
}

uint64_t fields_deep_size(const std::vector<Field>& fields) {
  uint64_t total = fields.capacity() * sizeof(Field);
  for (const auto& field : fields) {
    total += field.name.capacity() + field.logical_type.text.capacity();
    total += metadata_deep_size(field.metadata);
    total += fields_deep_size(field.children);
    if (field.dictionary && field.dictionary->values) {
      total += static_cast<uint64_t>(field.dictionary->values->array_memory_size());
    }
  }
  return total;
}

}  // namespace quarn_core
