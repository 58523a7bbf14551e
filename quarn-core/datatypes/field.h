#pragma once

// The engine's field record: a column (or nested member) with a stable id, a logical type
// text that converts to and from the columnar data types, and the subtree of its children.
//
// Logical type texts are stored in manifests and data files, so the grammar is a stored
// format. Every text that `logical_type_from_arrow` writes parses back with
// `logical_type_to_arrow` to the same type; data types whose text would not parse back
// (a fixed-size list or dictionary of lists or structs, a time zone spelled "-", widths
// or sizes of zero) are refused when the field is made, before any data is written.
//
// `Field` is a plain value (thread-compatible). Errors are `Schema` errors, except the
// `Arrow` error for an unknown time unit.

#include <fmt/format.h>

#include <cstdint>
#include <deque>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/type.h"
#include "quarn-core/error.h"

namespace quarn_core {

using Metadata = columnar::Metadata;

// Stored in Arrow field metadata under this key.
inline constexpr std::string_view kStorageClassKey = "quarn-schema:storage-class";
inline constexpr std::string_view kPackedKey = "packed";
inline constexpr std::string_view kExtensionNameKey = "ARROW:extension:name";
inline constexpr std::string_view kExtensionMetadataKey = "ARROW:extension:metadata";
inline constexpr std::string_view kBfloat16ExtensionName = "quarn.bfloat16";

enum class StorageClass : uint8_t { Default, Blob };
// "default" / "blob"
std::string_view storage_class_text(StorageClass storage_class);
// "default" and "" give Default, "blob" Blob; anything else "Unknown storage class: <text>".
Result<StorageClass> parse_storage_class(std::string_view text);
// "Default" / "Blob"
std::string storage_class_debug(StorageClass storage_class);

// The legacy column encoding.
enum class FieldEncoding : uint8_t { Plain, VarBinary, Dictionary, RLE };
std::string field_encoding_debug(FieldEncoding encoding);  // "Plain", ...

// A logical type text ("int32", "fixed_size_list:float:768", "struct", ...).
struct LogicalType {
  std::string text;

  bool is_list() const { return text == "list" || text == "list.struct"; }
  bool is_large_list() const { return text == "large_list" || text == "large_list.struct"; }
  bool is_struct() const { return text == "struct"; }
  // Types whose element or members live in the field's children.
  bool has_children() const { return is_list() || is_large_list() || is_struct(); }
  // LogicalType("int32")
  std::string debug() const;
  bool operator==(const LogicalType&) const = default;
};

Result<LogicalType> logical_type_from_arrow(const columnar::DataType& type);
Result<columnar::DataType> logical_type_to_arrow(const LogicalType& logical_type);

// Where a field's dictionary sits in a data file, and its values once loaded. Two
// dictionaries are equal only when both have loaded values and those are equal; one
// without values equals nothing, not even itself.
struct Dictionary {
  uint64_t offset = 0;
  uint64_t length = 0;
  columnar::ArrayRef values;

  // Dictionary { offset: 0, length: 0, values: Some(...) }
  std::string debug() const;
  friend bool operator==(const Dictionary& a, const Dictionary& b);
};

struct Field {
  std::string name;
  int32_t id = -1;         // -1: not yet assigned
  int32_t parent_id = -1;  // -1: top level
  LogicalType logical_type;
  Metadata metadata;
  std::optional<FieldEncoding> encoding;
  bool nullable = true;
  std::vector<Field> children;
  std::optional<Dictionary> dictionary;
  StorageClass storage_class = StorageClass::Default;

  // Field(id=0, name=s, type=struct, children=[Field(id=1, name=a, type=int32), ])
  std::string to_string() const;
  // Field { name: "s", id: 0, parent_id: -1, logical_type: LogicalType("struct"), ... }
  std::string debug() const;
  // The child of that name, or null.
  const Field* child(std::string_view child_name) const;
  Field* child_mut(std::string_view child_name);
};

// Conversions to and from columnar fields.
Result<Field> field_from_arrow(const columnar::Field& field);
Result<Field> field_from_arrow_owned(columnar::FieldRef field);
// An unnamed, non-nullable field of that type.
Result<Field> field_from_data_type(const columnar::DataType& type);
columnar::FieldRef field_to_arrow(const Field& field);
// The data type built from the logical type and the children. Only asked of fields that
// came from `field_from_arrow` or a validated stored schema; a field breaking that (a
// list without its element child, an unparsable text) gives Null, logged as a warning.
columnar::DataType field_arrow_data_type(const Field& field);

// Navigation and projection.
const Field* field_child_by_path(const Field& field, std::span<const std::string> names);
// Appends the field and each child it descends into; true when the names are used up.
bool field_resolve_path(const Field& field, std::deque<std::string>& names,
                        std::vector<const Field*>& out);
// The field with only the chain of children named by the path (below the last named one,
// the whole subtree); a missing name leaves the field there without children.
Field field_project_copy(const Field& field, std::span<const std::string> path);
// The subtree of the listed ids; none when nothing of it is listed. A listed parent none of
// whose children are listed is kept whole rather than left as a struct without members.
std::optional<Field> field_project_by_ids(const Field& field, const std::set<int32_t>& ids);

// Dictionaries.
void field_set_dictionary(Field& field, const columnar::ArrayRef& array);
bool field_has_dictionary_type(const Field& field);
bool is_packed_struct(const Field& field);

// Ids, assigned in pre-order; existing ids stay.
void field_assign_ids(Field& field, int32_t parent_id, int32_t& next_id);
void field_clear_ids(Field& field);
int32_t field_max_id(const Field& field);

// Merges.
Field field_merge_with_reference(const Field& first, const Field& second, const Field& reference);
// Changes `field` in place; may already have changed earlier children when it fails.
Result<void> merge_field(Field& field, const Field& other);

// Memory estimates in bytes.
uint64_t fields_deep_size(const std::vector<Field>& fields);
uint64_t metadata_deep_size(const Metadata& metadata);

}  // namespace quarn_core

template <>
struct fmt::formatter<quarn_core::Field> : fmt::formatter<std::string_view> {
  auto format(const quarn_core::Field& field, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(field.to_string(), ctx);
  }
};
