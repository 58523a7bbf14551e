#pragma once

// The engine's table schema: ordered top-level fields with their subtrees, and a metadata
// map. Schemas built from Arrow get ids 0, 1, 2, ... in pre-order (a field, then its
// children's subtrees). `validate_schema` is run before a schema is stored.
//
// `Schema` is a plain value (thread-compatible); `Projection` shares its base immutably.

#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "platform/columnar/type.h"
#include "quarn-core/datatypes/field.h"
#include "quarn-core/error.h"

namespace quarn_core {

inline constexpr std::string_view kRowIdColumn = "_rowid";
inline constexpr std::string_view kRowAddrColumn = "_rowaddr";

struct Schema {
  std::vector<Field> fields;
  Metadata metadata;

  // Each top-level field's display form followed by a line break (`fmt_schema`).
  std::string to_string() const;
  // Schema { fields: [...], metadata: {...} } on one line.
  std::string debug() const;
  // The same with one field per line, indented.
  std::string debug_pretty() const;
  const Field* field(std::string_view name) const;
};

columnar::SchemaRef schema_to_arrow(const Schema& schema);
Result<Schema> schema_from_arrow(const columnar::Schema& schema);
void schema_assign_field_ids(Schema& schema, std::optional<int32_t> earlier_max = std::nullopt);
Result<void> validate_schema(const Schema& schema);

// Every field of the tree in pre-order. The pointers live as long as the fields.
std::vector<const Field*> fields_pre_order(const std::vector<Field>& fields);
std::vector<int32_t> field_ids_pre_order(const std::vector<Field>& fields);

// Dotted path ("s.x"); names are compared exactly.
const Field* field_by_path(const Schema& schema, std::string_view path);
// The chain from a top-level field down to the field with that id.
std::optional<std::vector<const Field*>> field_path_by_id(const std::vector<Field>& fields,
                                                          int32_t id);
std::optional<int32_t> schema_max_field_id(const std::vector<Field>& fields);
Result<int32_t> vector_column_field_id(const Schema& schema, std::string_view path);

Result<Schema> project_schema_columns(const Schema& schema, std::span<const std::string> columns);
// `schema`'s fields in their order, each merged with the Arrow field of the same name
// (`Schema` "Attempt to merge incompatible fields: …" when they disagree), then the Arrow
// fields `schema` lacks in the Arrow order. Everything taken from `arrow` has id -1 (unset);
// the metadata of both are joined, `schema`'s value winning a shared key.
Result<Schema> merge_schema_with_arrow(const Schema& schema, const columnar::Schema& arrow);
Schema schema_project_by_ids(const Schema& schema, const std::set<int32_t>& ids, bool keep_whole);

std::pair<Schema, std::optional<Schema>> schema_split_by_storage_class(const Schema& schema);
Schema schema_retain_storage_class(const Schema& schema, StorageClass storage_class);

// Loads the dictionaries of the batch's columns; the fields before a failing one stay loaded.
Result<void> schema_set_dictionary(Schema& schema, const columnar::RecordBatch& batch);
bool schema_has_dictionary_field(const Schema& schema);
uint64_t schema_deep_size(const Schema& schema);
inline Schema schema_copy(const Schema& schema) {
  return schema;
}

// Anything whose schema a projection selects from (a dataset, a fragment, a schema).
class SchemaSource {
 public:
  virtual ~SchemaSource() = default;
  virtual const Schema& schema() const = 0;
};
// A schema on its own as a source.
std::shared_ptr<const SchemaSource> schema_source(Schema schema);

// Which field ids a read wants, from which base, plus the two special row columns.
struct Projection {
  std::set<int32_t> field_ids;
  std::shared_ptr<const SchemaSource> base;
  bool with_row_id = false;
  bool with_row_addr = false;

  // Projection { schema: ..., with_row_id: false, with_row_addr: false }
  std::string debug() const;
};

Projection schema_scan_special_columns(Projection projection, const Schema& schema);
Schema projection_to_schema(const Projection& projection);
Schema projection_into_schema(Projection projection);
std::shared_ptr<const Schema> projection_into_schema_ref(Projection projection);

}  // namespace quarn_core

template <>
struct fmt::formatter<quarn_core::Schema> : fmt::formatter<std::string_view> {
  auto format(const quarn_core::Schema& schema, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(schema.to_string(), ctx);
  }
};
