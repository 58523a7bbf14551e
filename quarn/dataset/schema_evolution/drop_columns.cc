/*
 * Builds a smaller schema by subtracting the requested columns from the current one and commits it
 * without touching data. The requested paths are first checked one by one, then projected into a
 * second schema that holds just what is to go. Walking the table's top-level fields against that
 * schema by name keeps, reduces or leaves out each of them.
 */
#include "quarn/dataset/schema_evolution/drop_columns.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

#include "quarn-core/datatypes/schema.h"
#include "quarn/commit.h"
#include "quarn/transaction.h"

namespace quarn {

namespace {

using quarn_core::Field;
using quarn_core::QuarnError;
using quarn_core::Schema;

// `field` without what `removed` (its counterpart in the removal schema) names: a struct
// loses the named children, nested ones reduced the same way, and goes when none remain;
// anything else named goes whole.
std::optional<Field> reduce(const Field& field, const Field& removed) {
  if (!field.logical_type.is_struct()) return std::nullopt;
  // Copying the field first keeps its id and other properties, so only the list of children
  // changes. Removing `x` from a struct of `x` and `y` leaves the struct with `y`; removing both
  // returns nothing.
  Field kept = field;
  kept.children.clear();
  for (const Field& child : field.children) {
    const Field* named = removed.child(child.name);
    if (!named) {
      kept.children.push_back(child);
    } else if (std::optional<Field> rest = reduce(child, *named)) {
      kept.children.push_back(std::move(*rest));
    }
  }
  if (kept.children.empty()) return std::nullopt;
  return kept;
}

}  // namespace

Result<void> drop_columns(Dataset& dataset, const std::vector<std::string>& columns) {
  const Schema& table = dataset.manifest->schema;
  for (const std::string& column : columns) {
    const Field* field = quarn_core::field_by_path(table, column);
    if (!field) {
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("Column {} does not exist in the dataset", column)));
    }
    if (field->storage_class != quarn_core::StorageClass::Default) {
      return std::unexpected(QuarnError::not_supported(quarn_core::make_boxed_error(
          quarn_core::MessageError(fmt::format(
              "Column \"{}\" is not a default storage column and cannot yet be dropped",
              column)))));
    }
  }
  QUARN_ASSIGN_OR_RETURN(Schema removal, quarn_core::project_schema_columns(table, columns));

  Schema schema;
  // The schema is built from scratch, so the table's metadata has to be carried over by hand.
  schema.metadata = table.metadata;
  for (const Field& field : table.fields) {
    const Field* removed = removal.field(field.name);
    if (!removed) {
      schema.fields.push_back(field);
    } else if (std::optional<Field> rest = reduce(field, *removed)) {
      schema.fields.push_back(std::move(*rest));
    }
  }
  // Checked on the result rather than on the names passed in, since a struct can also vanish by
  // losing its last child.
  if (schema.fields.empty()) {
    return std::unexpected(
        quarn_core::invalid_input_error("Cannot drop all columns from a dataset"));
  }
  return commit_and_checkout(dataset,
                             new_transaction(dataset.version(), Project{std::move(schema)}),
                             kDropColumnsCommitRetries);
}

}  // namespace quarn
