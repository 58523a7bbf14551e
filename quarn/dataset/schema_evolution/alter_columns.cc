/*
 * Applies a list of column changes to a working copy of the table schema, then commits either that
 * schema alone or the schema together with rewritten data. Paths are resolved against the schema
 * of the current version, edits go to the copy, and the field id joins the two. Each type change
 * also records a cast pair, and whether there are any pairs decides which commit is made. With
 * pairs, the old columns are read, passed batch by batch through the cast mapper and written as
 * new files. The checks on the changes and the validation of the finished schema come before that
 * first write.
 */
#include "quarn/dataset/schema_evolution/alter_columns.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <set>
#include <utility>

#include "platform/columnar/compute/cast.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn/commit.h"
#include "quarn/dataset/fragment.h"
#include "quarn/dataset/schema_evolution/new_columns.h"
#include "quarn/transaction.h"

namespace quarn {

namespace {

using columnar::DataType;
using columnar::RecordBatchRef;
using columnar::TypeId;
using quarn_core::Field;
using quarn_core::QuarnError;
using quarn_core::Schema;
using quarn_table::Fragment;

QuarnError not_supported(std::string text) {
  return QuarnError::not_supported(quarn_core::make_boxed_error(quarn_core::MessageError(text)));
}

// Searches depth first and returns a pointer into `fields` itself, so the caller can edit the
// schema in place. The pointer holds until a vector on its path is resized or replaced. Null means
// that no field at any depth has the id.
Field* find_field_by_id(std::vector<Field>& fields, int32_t id) {
  for (Field& field : fields) {
    if (field.id == id) return &field;
    if (Field* found = find_field_by_id(field.children, id)) return found;
  }
  return nullptr;
}

// A type without a family matches nothing, not even itself, so a struct is refused even when both
// sides are equal. List of Int32 to LargeList of Int64 compares List with List, then Integer with
// Integer, and passes; List of Int32 to List of Utf8 fails at Integer against String.
bool same_family(const DataType& from, const DataType& to) {
  const std::optional<TypeFamily> family = type_family(from);
  if (!family || family != type_family(to)) return false;
  if (family != TypeFamily::List) return true;
  return same_family(from.value_field()->type(), to.value_field()->type());
}

// A cast pair: the field before the call and the field that replaces it.
struct CastPair {
  Field old_field;
  Field new_field;
};

// Each pair's column of the read batch (by its old name) cast strictly to the new type, so
// that a value the new type cannot hold fails the call instead of becoming null; the result
// holds the new fields in pair order.
BatchMapper cast_mapper(std::vector<CastPair> pairs) {
  // Built once in pair order, before `pairs` moves into the closure. The lambda relies on output
  // field i belonging to pair i when it picks the cast target.
  columnar::Fields fields;
  for (const CastPair& pair : pairs) fields.push_back(quarn_core::field_to_arrow(pair.new_field));
  return [pairs = std::move(pairs), schema = columnar::Schema::make(std::move(fields))](
             const RecordBatchRef& batch) -> Result<RecordBatchRef> {
    std::vector<columnar::ArrayRef> columns;
    for (size_t i = 0; i < pairs.size(); ++i) {
      // The batch still has the names from before the call, so a column that is renamed and cast
      // in one change has to be looked up by its old name.
      columnar::ArrayRef column = batch->column_by_name(pairs[i].old_field.name);
      if (!column) {
        return std::unexpected(QuarnError::arrow(
            fmt::format("The read batch has no column {}", pairs[i].old_field.name)));
      }
      auto cast = columnar::compute::cast(*column, schema->field(int(i))->type(),
                                          columnar::compute::CastOptions{.safe = false});
      if (!cast) return std::unexpected(QuarnError::arrow(cast.error().to_string()));
      columns.push_back(std::move(*cast));
    }
    auto made = columnar::RecordBatch::make(schema, std::move(columns), batch->num_rows());
    if (!made) return std::unexpected(QuarnError::arrow(made.error().to_string()));
    return std::move(*made);
  };
}

std::string in_quotes(std::string_view column) {
  return fmt::format("\"{}\"", column);
}

}  // namespace

std::optional<TypeFamily> type_family(const DataType& type) {
  switch (type.id()) {
    case TypeId::Int8:
    case TypeId::Int16:
    case TypeId::Int32:
    case TypeId::Int64:
    case TypeId::UInt8:
    case TypeId::UInt16:
    case TypeId::UInt32:
    case TypeId::UInt64:
      return TypeFamily::Integer;
    case TypeId::Float16:
    case TypeId::Float32:
    case TypeId::Float64:
      return TypeFamily::Float;
    case TypeId::Timestamp:
    case TypeId::Date32:
    case TypeId::Date64:
    case TypeId::Time32:
    case TypeId::Time64:
    case TypeId::Duration:
    case TypeId::Interval:
      return TypeFamily::Temporal;
    case TypeId::Binary:
    case TypeId::LargeBinary:
      return TypeFamily::Binary;
    case TypeId::Utf8:
    case TypeId::LargeUtf8:
      return TypeFamily::String;
    case TypeId::List:
    case TypeId::FixedSizeList:
    case TypeId::LargeList:
      return TypeFamily::List;
    case TypeId::Decimal128:
    case TypeId::Decimal256:
      return TypeFamily::Decimal;
    case TypeId::Boolean:
      return TypeFamily::Boolean;
    default:
      return std::nullopt;
  }
}

bool can_change_type(const DataType& from, const DataType& to) {
  const DataType* a = &from;
  const DataType* b = &to;
  // Fixed-size lists are unwrapped in step, so the cast library is asked only about what lies
  // beneath them: 768 Float32 to 768 Float16 becomes Float32 to Float16, while 768 to 512 ends
  // here. A fixed-size list against another kind of list skips the loop, and whether the row
  // lengths fit is left to the cast itself.
  while (a->id() == TypeId::FixedSizeList && b->id() == TypeId::FixedSizeList) {
    if (a->list_size() != b->list_size()) return false;
    a = &a->value_field()->type();
    b = &b->value_field()->type();
  }
  if (!columnar::compute::can_cast_types(*a, *b)) return false;
  return same_family(from, to);
}

Result<void> alter_columns(Dataset& dataset, const std::vector<ColumnChange>& changes) {
  const Schema& table = dataset.manifest->schema;
  Schema schema = table;
  std::vector<CastPair> pairs;
  // Ids of the fields whose type an earlier change replaced.
  std::set<int32_t> replaced;
  // Starts above the ids of the whole manifest, not just those of one column, because data files
  // refer to their columns by field id and a reused id would be ambiguous.
  int32_t next_id = quarn_table::manifest_max_field_id(*dataset.manifest) + 1;

  for (const ColumnChange& change : changes) {
    const Field* old_field = quarn_core::field_by_path(table, change.column);
    if (!old_field) {
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("Column {} does not exist in the dataset", in_quotes(change.column))));
    }
    if (old_field->storage_class != quarn_core::StorageClass::Default) {
      return std::unexpected(not_supported(
          fmt::format("Column {} is not a default storage column and cannot yet be altered",
                      in_quotes(change.column))));
    }
    // An unset `nullable` does not compare equal to false, so only an explicit request for
    // non-nullable is refused. The nullability tested is the one before the call, not one set by
    // an earlier change in the list.
    if (change.nullable == false && old_field->nullable) {
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("Column {} is already nullable and thus cannot be made non-nullable",
                      in_quotes(change.column))));
    }
    // The field was rebuilt under a new id by an earlier type change: there is nothing left
    // to apply this change to.
    if (replaced.contains(old_field->id)) {
      return std::unexpected(not_supported(fmt::format(
          "Column {} has its type changed earlier in the same call and cannot be altered again",
          in_quotes(change.column))));
    }
    // Found by id because an earlier change may already have renamed the field in the working
    // copy.
    Field* field = find_field_by_id(schema.fields, old_field->id);
    if (!field) {
      return std::unexpected(QuarnError::internal(
          fmt::format("Column {} lost its field id {}", in_quotes(change.column), old_field->id)));
    }
    // Name and nullability are set before the type is looked at, since the rebuilt field below
    // takes both from `field`. That lets one change combine all three.
    if (change.new_name) field->name = *change.new_name;
    if (change.nullable) field->nullable = *change.nullable;
    if (!change.data_type) continue;

    // The writer rewrites whole top-level columns and the cast finds its input by name at
    // the top of the batch: a nested field cannot be cast on its own.
    if (old_field->parent_id >= 0) {
      return std::unexpected(not_supported(fmt::format(
          "Column {} is a nested field and its type cannot yet be altered", in_quotes(change.column))));
    }
    const DataType current = quarn_core::field_arrow_data_type(*old_field);
    if (!can_change_type(current, *change.data_type)) {
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("Cannot cast column {} from {} to {}", in_quotes(change.column),
                      current.debug(), change.data_type->debug())));
    }
    QUARN_ASSIGN_OR_RETURN(
        Field rebuilt,
        quarn_core::field_from_arrow(*columnar::Field::make(field->name, *change.data_type,
                                                            field->nullable)));
    // Old ids are cleared first so that the field and its children are numbered afresh. `next_id`
    // carries on from one type change to the next, which keeps the new ids distinct.
    quarn_core::field_clear_ids(rebuilt);
    quarn_core::field_assign_ids(rebuilt, old_field->parent_id, next_id);
    *field = rebuilt;
    replaced.insert(old_field->id);
    pairs.push_back({*old_field, std::move(rebuilt)});
  }
  // Validated once, after the last change, so that passing states do not matter: renaming `i` to
  // `f` and then `f` to `i` has two fields called `f` for a moment but ends as a valid swap.
  QUARN_TRY(quarn_core::validate_schema(schema));

  // An empty change list also ends up here and commits the schema as it was.
  if (pairs.empty()) {
    return commit_and_checkout(dataset, new_transaction(dataset.version(), Project{schema}),
                               kAlterColumnsCommitRetries);
  }

  std::vector<std::string> read_columns;
  std::set<int32_t> new_ids;
  for (const CastPair& pair : pairs) {
    // The path comes from `table` because the scan runs on the version before the change, where
    // the new names and ids do not exist yet.
    auto path = quarn_core::field_path_by_id(table.fields, pair.old_field.id);
    if (!path) {
      return std::unexpected(QuarnError::internal(
          fmt::format("Column {} has no path in the table schema", pair.old_field.name)));
    }
    std::vector<std::string> names;
    for (const Field* step : *path) names.push_back(step->name);
    read_columns.push_back(fmt::format("{}", fmt::join(names, ".")));
    for (int32_t id : quarn_core::field_ids_pre_order({pair.new_field})) new_ids.insert(id);
  }
  Schema write_schema = quarn_core::schema_project_by_ids(schema, new_ids, /*keep_whole=*/true);
  BatchMapper mapper = cast_mapper(pairs);
  QUARN_ASSIGN_OR_RETURN(
      std::vector<Fragment> fragments,
      write_new_columns(dataset_fragments(dataset), std::move(read_columns), mapper, nullptr,
                        UpdaterSchemas{write_schema, schema}, std::nullopt));

  const std::vector<int32_t> kept_ids = quarn_core::field_ids_pre_order(schema.fields);
  const std::set<int32_t> kept(kept_ids.begin(), kept_ids.end());
  for (Fragment& fragment : fragments) {
    // A file goes only when none of its fields is left in the new schema. If a column with id 4 is
    // replaced by id 5, a file storing just 4 is removed, while a file storing 0 to 3 stays; a
    // single kept id is enough to keep a file whole.
    std::erase_if(fragment.files, [&](const quarn_table::DataFile& file) {
      for (int32_t id : file.fields) {
        if (kept.contains(id)) return false;
      }
      return true;
    });
  }
  return commit_and_checkout(
      dataset, new_transaction(dataset.version(), Merge{std::move(fragments), std::move(schema)}),
      kAlterColumnsCommitRetries);
}

}  // namespace quarn
