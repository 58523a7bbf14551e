/*
 * Derives new schemas from an existing one by copying its field list, editing the copy and
 * rebuilding with the same metadata. The functions that add a column refuse a name already in use,
 * while removal accepts a name that is absent.
 */
#include "quarn-arrow/schema.h"

#include <fmt/format.h>

namespace quarn_arrow {

columnar::Result<columnar::SchemaRef> schema_with_appended_column(const columnar::Schema& schema,
                                                                  columnar::FieldRef field) {
  // Checked before the field is moved from, since the error text still needs it.
  if (schema.index_of(field->name())) {
    return columnar::schema_error(
        fmt::format("Can not append column {} on schema: {}", field->debug(), schema.debug()));
  }
  columnar::Fields fields = schema.fields();
  fields.push_back(std::move(field));
  return columnar::Schema::make(std::move(fields), schema.metadata());
}

columnar::Result<columnar::SchemaRef> schema_with_prepended_column(const columnar::Schema& schema,
                                                                   columnar::FieldRef field) {
  if (schema.index_of(field->name())) {
    return columnar::schema_error(
        fmt::format("Failed to modify schema: Inserting column {} would create a duplicate column "
                    "in schema: {}",
                    field->debug(), schema.debug()));
  }
  // Starting the list with the new field puts it at index 0 and shifts each existing field up by
  // one.
  columnar::Fields fields{std::move(field)};
  fields.insert(fields.end(), schema.fields().begin(), schema.fields().end());
  return columnar::Schema::make(std::move(fields), schema.metadata());
}

columnar::SchemaRef schema_without_column(const columnar::Schema& schema, std::string_view name) {
  columnar::Fields fields;
  for (const auto& field : schema.fields()) {
    // Drops all fields of that name; without a match the copy has the same fields.
    if (field->name() != name) fields.push_back(field);
  }
  return columnar::Schema::make(std::move(fields), schema.metadata());
}

}  // namespace quarn_arrow
