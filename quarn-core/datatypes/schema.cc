/*
 * Builds, checks, searches and cuts down table schemas, which are trees of fields with a metadata
 * map. Conversion from Arrow numbers the new tree at the end, and the lookups and projections by
 * id then work from those numbers. Dotted paths are split here, their first part is found at the
 * top level, and the remaining parts go to the field helpers. Projection by id runs through one
 * recursive filter, which a `Projection` reaches through its base. Id assignment and dictionary
 * loading change the schema they are given. The state kept between calls is a small per-thread
 * memo of Arrow conversions.
 */
#include "quarn-core/datatypes/schema.h"

#include <algorithm>
#include <array>
#include <unordered_set>

namespace quarn_core {

namespace {

// The result has at least one element, so callers may read `parts[0]` unchecked: an empty path
// gives one empty part. Leading, doubled and trailing dots give empty parts too, so "a." becomes
// "a" and "".
std::vector<std::string> split_dots(std::string_view path) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t end = path.find('.', start);
    // After a trailing dot `start` equals the path's length, which substr still accepts and
    // answers with an empty view.
    parts.emplace_back(path.substr(start, end == std::string_view::npos ? end : end - start));
    if (end == std::string_view::npos) return parts;
    start = end + 1;
  }
}

// The pointers lead into the vectors themselves, so adding or removing fields while `out` is in
// use can leave them dangling.
void pre_order(const std::vector<Field>& fields, std::vector<const Field*>& out) {
  for (const auto& field : fields) {
    out.push_back(&field);
    pre_order(field.children, out);
  }
}

// Depth-first search with backtracking. `chain` holds the fields from the starting level down to
// the one being tried, so success leaves the full path in it and failure leaves it as it was on
// entry. Should an id occur twice, the first in pre-order wins.
bool path_by_id(const std::vector<Field>& fields, int32_t id, std::vector<const Field*>& chain) {
  for (const auto& field : fields) {
    chain.push_back(&field);
    if (field.id == id || path_by_id(field.children, id, chain)) return true;
    chain.pop_back();
  }
  return false;
}

// A field survives if its own id is wanted or if a descendant survives, so an ancestor can appear
// without being asked for. A wanted field with no surviving child comes with its whole subtree;
// with surviving children it is cut down to them, unless `keep_whole` is set. For s=1 with
// children x=2 and y=3, {1} gives s with both, while {1, 2} and {2} give s with x alone.
std::optional<Field> project_by_ids(const Field& field, const std::set<int32_t>& ids,
                                    bool keep_whole) {
  std::vector<Field> survivors;
  // Children are filtered first because the decision about the parent depends on whether any of
  // them survived.
  for (const auto& child : field.children) {
    if (auto projected = project_by_ids(child, ids, keep_whole))
      survivors.push_back(std::move(*projected));
  }
  if (ids.contains(field.id)) {
    if (survivors.empty() || keep_whole) return field;
  } else if (survivors.empty()) {
    return std::nullopt;
  }
  Field result = field;
  result.children = std::move(survivors);
  return result;
}

// Owns its schema, so the reference from `schema()` holds as long as the source does, and a
// `Projection` keeps the source alive through its shared pointer.
class OwnedSchemaSource final : public SchemaSource {
 public:
  explicit OwnedSchemaSource(Schema schema) : schema_(std::move(schema)) {}
  const Schema& schema() const override { return schema_; }

 private:
  Schema schema_;
};

}  // namespace

std::string Schema::to_string() const {
  std::string out;
  for (const auto& field : fields) out += field.to_string() + "\n";
  return out;
}

std::string Schema::debug() const {
  std::string out = "Schema { fields: [";
  for (size_t i = 0; i < fields.size(); ++i) out += (i ? ", " : "") + fields[i].debug();
  return out + "], metadata: " + columnar::metadata_debug(metadata) + " }";
}

std::string Schema::debug_pretty() const {
  std::string out = "Schema {\n    fields: [\n";
  for (const auto& field : fields) out += "        " + field.debug() + ",\n";
  return out + "    ],\n    metadata: " + columnar::metadata_debug(metadata) + ",\n}";
}

// Searches the top level only and takes a dot as an ordinary character; paths go through
// `field_by_path`. The first of several equal names wins, and the pointer is good until `fields`
// changes.
const Field* Schema::field(std::string_view name) const {
  for (const auto& f : fields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

namespace {

// Whether two fields have one Arrow form: it is made of these attributes alone.
bool same_arrow_form(const Field& a, const Field& b) {
  // Ids take no part, so schemas that differ only in numbering share one Arrow schema. Comparing
  // the child counts here keeps the loop below within both vectors.
  if (a.name != b.name || a.nullable != b.nullable || a.storage_class != b.storage_class ||
      a.logical_type != b.logical_type || a.children.size() != b.children.size() ||
      a.metadata != b.metadata)
    return false;
  for (size_t i = 0; i < a.children.size(); ++i)
    if (!same_arrow_form(a.children[i], b.children[i])) return false;
  return true;
}

bool same_arrow_form(const Schema& a, const Schema& b) {
  if (a.fields.size() != b.fields.size() || a.metadata != b.metadata) return false;
  for (size_t i = 0; i < a.fields.size(); ++i)
    if (!same_arrow_form(a.fields[i], b.fields[i])) return false;
  return true;
}

// The attributes `same_arrow_form` looks at, and no dictionary values to keep alive.
Field arrow_form_copy(const Field& field) {
  // Each attribute compared above has to be set here too. If one were left at its default, a
  // schema with another value there would not match its own memo entry.
  Field copy;
  copy.name = field.name;
  copy.nullable = field.nullable;
  copy.storage_class = field.storage_class;
  copy.logical_type = field.logical_type;
  copy.metadata = field.metadata;
  copy.children.reserve(field.children.size());
  for (const Field& child : field.children) copy.children.push_back(arrow_form_copy(child));
  return copy;
}

// Nested fields count as well: three top-level fields, one of them with two children, make 5.
size_t count_fields(const std::vector<Field>& fields) {
  size_t count = fields.size();
  for (const Field& field : fields) count += count_fields(field.children);
  return count;
}

// The schemas this thread converted last and their Arrow forms. A read converts its
// projection once for the reader's output and once for each file's decoder, and a scan
// converts the same projection again for every fragment it opens: each conversion makes
// every field anew, while a comparison with a converted schema makes nothing. Arrow
// schemas are immutable, so equal schemas may share one. Only small schemas are kept, so a
// miss costs little beside the conversion.
constexpr size_t kArrowMemoEntries = 4;
constexpr size_t kMostMemoFields = 64;

// A ring of slots: `next` is the one to overwrite, so the entry stored longest ago goes first,
// even if it was matched recently. A slot with a null `arrow` has not been filled yet.
struct ArrowMemo {
  struct Entry {
    Schema schema;
    columnar::SchemaRef arrow;
  };
  std::array<Entry, kArrowMemoEntries> entries;
  size_t next = 0;
};

}  // namespace

columnar::SchemaRef schema_to_arrow(const Schema& schema) {
  // One memo per thread, so lookups and stores need no lock.
  thread_local ArrowMemo memo;
  // The null check matters for empty schemas: an unfilled slot holds an empty schema too, and
  // would match and return a null pointer.
  for (const ArrowMemo::Entry& entry : memo.entries)
    if (entry.arrow && same_arrow_form(entry.schema, schema)) return entry.arrow;
  columnar::Fields fields;
  fields.reserve(schema.fields.size());
  for (const auto& field : schema.fields) fields.push_back(field_to_arrow(field));
  columnar::SchemaRef arrow = columnar::Schema::make(std::move(fields), schema.metadata);
  if (count_fields(schema.fields) <= kMostMemoFields) {
    ArrowMemo::Entry& entry = memo.entries[memo.next];
    memo.next = (memo.next + 1) % kArrowMemoEntries;
    // The slot may still hold the schema it is being taken from, and the new fields must not be
    // appended to those.
    entry.schema.fields.clear();
    for (const Field& field : schema.fields) entry.schema.fields.push_back(arrow_form_copy(field));
    entry.schema.metadata = schema.metadata;
    entry.arrow = arrow;
  }
  return arrow;
}

Result<Schema> schema_from_arrow(const columnar::Schema& arrow) {
  Schema schema;
  for (const auto& field : arrow.fields()) {
    QUARN_ASSIGN_OR_RETURN(auto converted, field_from_arrow(*field));
    schema.fields.push_back(std::move(converted));
  }
  schema.metadata = arrow.metadata();
  // Ids come last because numbering starts from the highest id found in the whole tree.
  schema_assign_field_ids(schema);
  return schema;
}

// Numbering starts one above the larger of the highest id present and `earlier_max`, with -1
// standing for neither, so a tree without ids starts at 0. With ids up to 4 and an `earlier_max`
// of 10, the next new field gets 11.
void schema_assign_field_ids(Schema& schema, std::optional<int32_t> earlier_max) {
  int32_t next =
      std::max(schema_max_field_id(schema.fields).value_or(-1), earlier_max.value_or(-1)) + 1;
  // `next` runs on from one top-level field to the following one, which keeps ids distinct across
  // the tree; -1 is the parent id of a top-level field.
  for (auto& field : schema.fields) field_assign_ids(field, -1, next);
}

// Returns the first problem found. Names are checked at the top level only, where a dot would be
// read as a path separator by `field_by_path`; ids are checked through the whole tree, since the
// lookups by id have nothing else to tell fields apart.
Result<void> validate_schema(const Schema& schema) {
  std::unordered_set<std::string_view> names;
  for (const auto& field : schema.fields) {
    if (field.name.find('.') != std::string::npos) {
      return std::unexpected(QuarnError::schema(fmt::format(
          "Top level field {} cannot contain `.`. Maybe you meant to create a struct field?",
          field.name)));
    }
    if (!names.insert(field.name).second) {
      return std::unexpected(QuarnError::schema(fmt::format(
          "Duplicate field name \"{}\" in schema:\n {}", field.name, schema.debug_pretty())));
    }
  }
  std::unordered_set<int32_t> ids;
  for (const Field* field : fields_pre_order(schema.fields)) {
    // The sign is tested before uniqueness, so two fields whose ids are both still -1 are reported
    // as negative rather than as duplicates.
    if (field->id < 0) {
      return std::unexpected(
          QuarnError::schema(fmt::format("Field {} has a negative id {}", field->name, field->id)));
    }
    if (!ids.insert(field->id).second) {
      return std::unexpected(QuarnError::schema(
          fmt::format("Duplicate field id {} in schema {}", field->id, schema.debug())));
    }
  }
  return {};
}

std::vector<const Field*> fields_pre_order(const std::vector<Field>& fields) {
  std::vector<const Field*> out;
  pre_order(fields, out);
  return out;
}

std::vector<int32_t> field_ids_pre_order(const std::vector<Field>& fields) {
  std::vector<int32_t> ids;
  for (const Field* field : fields_pre_order(fields)) ids.push_back(field->id);
  return ids;
}

const Field* field_by_path(const Schema& schema, std::string_view path) {
  // A top-level name, as most are, needs no list of parts.
  if (path.find('.') == std::string_view::npos) return schema.field(path);
  auto parts = split_dots(path);
  const Field* top = schema.field(parts[0]);
  if (top == nullptr) return nullptr;
  // The path has a dot, so at least one part is left after the first. For "s.x", s is found at the
  // top level and "x" is looked up below it.
  return field_child_by_path(*top, std::span<const std::string>(parts).subspan(1));
}

std::optional<std::vector<const Field*>> field_path_by_id(const std::vector<Field>& fields,
                                                          int32_t id) {
  std::vector<const Field*> chain;
  if (path_by_id(fields, id, chain)) return chain;
  return std::nullopt;
}

// Empty only when `fields` is empty, which the id assignment above turns into -1.
std::optional<int32_t> schema_max_field_id(const std::vector<Field>& fields) {
  std::optional<int32_t> max_id;
  for (const auto& field : fields) {
    int32_t field_max = field_max_id(field);
    if (!max_id || field_max > *max_id) max_id = field_max;
  }
  return max_id;
}

// Any path that resolves gives its id; the field's type is not looked at.
Result<int32_t> vector_column_field_id(const Schema& schema, std::string_view path) {
  if (const Field* field = field_by_path(schema, path)) return field->id;
  return std::unexpected(QuarnError::schema("Vector column not in schema"));
}

// Fields come out in the order in which `columns` first names them, not in the schema's order.
// Columns under one top-level field are merged into a single field, so "s.y" and "s.x" give one s
// holding y, then x. Only an unknown top-level name is an error: "s.zz" gives s without children.
Result<Schema> project_schema_columns(const Schema& schema, std::span<const std::string> columns) {
  Schema result;
  for (const auto& column : columns) {
    auto parts = split_dots(column);
    const Field* top = schema.field(parts[0]);
    if (top == nullptr) {
      return std::unexpected(QuarnError::schema(fmt::format("Column {} does not exist", column)));
    }
    Field copy = field_project_copy(*top, std::span<const std::string>(parts).subspan(1));
    auto existing = std::find_if(result.fields.begin(), result.fields.end(),
                                 [&](const Field& f) { return f.name == copy.name; });
    if (existing != result.fields.end()) {
      QUARN_TRY(merge_field(*existing, copy));
    } else {
      result.fields.push_back(std::move(copy));
    }
  }
  result.metadata = schema.metadata;
  return result;
}

Result<Schema> merge_schema_with_arrow(const Schema& schema, const columnar::Schema& arrow) {
  Schema merged = schema;
  std::vector<Field> appended;
  for (const auto& arrow_field : arrow.fields()) {
    QUARN_ASSIGN_OR_RETURN(Field field, field_from_arrow(*arrow_field));
    // This has to happen before the merge, because children of this field may end up inside a
    // struct that `schema` already has.
    field_clear_ids(field);
    auto existing = std::find_if(merged.fields.begin(), merged.fields.end(),
                                 [&](const Field& f) { return f.name == field.name; });
    if (existing != merged.fields.end()) {
      QUARN_TRY(merge_field(*existing, field));
    } else {
      // New fields are held back until the loop ends, so the search above meets only the fields of
      // `schema`.
      appended.push_back(std::move(field));
    }
  }
  for (Field& field : appended) merged.fields.push_back(std::move(field));
  // Inserting a range into the map leaves keys that are already there untouched, which is how the
  // value from `schema` wins.
  merged.metadata.insert(arrow.metadata().begin(), arrow.metadata().end());
  return merged;
}

// Fields keep the schema's order whatever the ids, and ids that match nothing are ignored. An
// empty set gives no fields, but the metadata is still copied.
Schema schema_project_by_ids(const Schema& schema, const std::set<int32_t>& ids, bool keep_whole) {
  Schema result;
  for (const auto& field : schema.fields) {
    if (auto projected = project_by_ids(field, ids, keep_whole))
      result.fields.push_back(std::move(*projected));
  }
  result.metadata = schema.metadata;
  return result;
}

std::pair<Schema, std::optional<Schema>> schema_split_by_storage_class(const Schema& schema) {
  Schema blobs = schema_retain_storage_class(schema, StorageClass::Blob);
  std::optional<Schema> second;
  // The second schema is left out altogether, metadata included, when no top-level field is a
  // blob.
  if (!blobs.fields.empty()) second = std::move(blobs);
  return {schema_retain_storage_class(schema, StorageClass::Default), std::move(second)};
}

// Only the class of the top-level field decides; its subtree is kept or dropped with it.
Schema schema_retain_storage_class(const Schema& schema, StorageClass storage_class) {
  Schema result;
  for (const auto& field : schema.fields) {
    if (field.storage_class == storage_class) result.fields.push_back(field);
  }
  result.metadata = schema.metadata;
  return result;
}

// Columns are matched by name, so their order and any extra ones do not matter. Each top-level
// field needs a column, even one without a dictionary.
Result<void> schema_set_dictionary(Schema& schema, const columnar::RecordBatch& batch) {
  for (auto& field : schema.fields) {
    auto column = batch.column_by_name(field.name);
    if (!column) {
      return std::unexpected(QuarnError::schema(
          fmt::format("column '{}' does not exist in the record batch", field.name)));
    }
    field_set_dictionary(field, column);
  }
  return {};
}

bool schema_has_dictionary_field(const Schema& schema) {
  return std::any_of(schema.fields.begin(), schema.fields.end(), field_has_dictionary_type);
}

uint64_t schema_deep_size(const Schema& schema) {
  return fields_deep_size(schema.fields) + metadata_deep_size(schema.metadata);
}

std::shared_ptr<const SchemaSource> schema_source(Schema schema) {
  return std::make_shared<const OwnedSchemaSource>(std::move(schema));
}

std::string Projection::debug() const {
  return fmt::format("Projection {{ schema: {}, with_row_id: {}, with_row_addr: {} }}",
                     projection_to_schema(*this).debug(), with_row_id, with_row_addr);
}

// Adds to what the projection already selects. The special columns are recognised by name only
// when their id is negative: a `_rowid` field with id 7 would be selected as an ordinary field.
// Fields with a negative id and another name are passed over.
Projection schema_scan_special_columns(Projection projection, const Schema& schema) {
  for (const Field* field : fields_pre_order(schema.fields)) {
    if (field->id >= 0) {
      projection.field_ids.insert(field->id);
    } else if (field->name == kRowIdColumn) {
      projection.with_row_id = true;
    } else if (field->name == kRowAddrColumn) {
      projection.with_row_addr = true;
    }
  }
  return projection;
}

// The row id and row address flags add no fields here. Since `keep_whole` is false, a struct's id
// listed together with some of its children's ids selects just those children.
Schema projection_to_schema(const Projection& projection) {
  if (!projection.base) return Schema{};
  return schema_project_by_ids(projection.base->schema(), projection.field_ids, false);
}

Schema projection_into_schema(Projection projection) {
  return projection_to_schema(projection);
}

// The result is a copy of its own and does not need the projection or its base to stay alive.
std::shared_ptr<const Schema> projection_into_schema_ref(Projection projection) {
  return std::make_shared<const Schema>(projection_to_schema(projection));
}

}  // namespace quarn_core
