/*
 * Builds new record batches from the columns of existing ones. The column edits change a schema
 * and a column list in step and hand both to with_columns, so position i of one must keep
 * describing position i of the other. Merging and projecting view a batch as a struct array
 * instead, recurse through nested structs, and come back through batch_from_struct_with_metadata,
 * which reattaches the schema metadata. Row selection is left to the compute kernels.
 */
#include "quarn-arrow/record_batch.h"

#include <fmt/format.h>

#include "platform/columnar/compute/selection.h"
#include "quarn-arrow/schema.h"

namespace quarn_arrow {

namespace {

using columnar::DataType;
using columnar::Field;
using columnar::FieldRef;
using columnar::Fields;
using columnar::StructArray;
using columnar::TypeId;
using StructRef = std::shared_ptr<const StructArray>;

bool is_struct(const DataType& type) {
  return type.id() == TypeId::Struct;
}

// Returns the first match, so with duplicate names the later fields are never found.
std::optional<size_t> find_field(const Fields& fields, std::string_view name) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name() == name) return i;
  }
  return std::nullopt;
}

// The name alone is not enough: both fields must be structs or both must not be. A struct target
// "a" therefore skips an integer "a", which lets struct_merge_with_schema look for it on the other
// side. Types are not compared any further.
std::optional<size_t> find_field_like(const Fields& fields, const Field& target) {
  for (size_t i = 0; i < fields.size(); ++i) {
    if (fields[i]->name() == target.name() &&
        is_struct(fields[i]->type()) == is_struct(target.type())) {
      return i;
    }
  }
  return std::nullopt;
}

Result<StructRef> as_struct(const ArrayRef& array) {
  return columnar::downcast_or_error<StructArray>(array, "Struct");
}

// A field of the merged struct's type with the name and nullability of `like`.
FieldRef merged_field(const Field& like, const StructArray& merged) {
  // The type is rebuilt from the merged children because they may differ from those of `like`, for
  // instance when the other side added a field.
  return Field::make(like.name(), DataType::struct_(merged.fields()), like.nullable(),
                     like.metadata());
}

Result<RecordBatchRef> with_columns(const columnar::RecordBatch& batch, columnar::SchemaRef schema,
                                    std::vector<ArrayRef> columns) {
  // The row count is passed explicitly because it cannot be derived from the columns when none are
  // left.
  return columnar::RecordBatch::make(std::move(schema), std::move(columns), batch.num_rows());
}

}  // namespace

Result<RecordBatchRef> batch_with_appended_column(const columnar::RecordBatch& batch,
                                                  FieldRef field, ArrayRef array) {
  // The schema comes first, so a duplicate name returns an error before the column list is copied.
  QUARN_ASSIGN_OR_RETURN(auto schema,
                         schema_with_appended_column(*batch.schema(), std::move(field)));
  auto columns = batch.columns();
  columns.push_back(std::move(array));
  return with_columns(batch, std::move(schema), std::move(columns));
}

Result<RecordBatchRef> batch_with_prepended_column(const columnar::RecordBatch& batch,
                                                   FieldRef field, ArrayRef array) {
  QUARN_ASSIGN_OR_RETURN(auto schema,
                         schema_with_prepended_column(*batch.schema(), std::move(field)));
  std::vector<ArrayRef> columns{std::move(array)};
  // The new array already sits at index 0, matching the place schema_with_prepended_column gives
  // its field.
  columns.insert(columns.end(), batch.columns().begin(), batch.columns().end());
  return with_columns(batch, std::move(schema), std::move(columns));
}

Result<RecordBatchRef> batch_drop_column(const columnar::RecordBatch& batch,
                                         std::string_view name) {
  Fields fields;
  std::vector<ArrayRef> columns;
  for (int i = 0; i < batch.num_columns(); ++i) {
    // Skips every column of that name, duplicates included. An unknown name is no error and leaves
    // all columns in place.
    if (batch.schema()->field(i)->name() == name) continue;
    fields.push_back(batch.schema()->field(i));
    columns.push_back(batch.column(i));
  }
  return with_columns(batch, columnar::Schema::make(std::move(fields), batch.schema()->metadata()),
                      std::move(columns));
}

Result<RecordBatchRef> batch_replace_column_by_name(const columnar::RecordBatch& batch,
                                                    std::string_view name, ArrayRef array) {
  auto index = batch.schema()->index_of(name);
  if (!index) return columnar::schema_error(fmt::format("Field {} does not exist", name));
  auto columns = batch.columns();
  columns[static_cast<size_t>(*index)] = std::move(array);
  // The schema is reused unchanged, so the new array has to fit the type of the field it replaces.
  return with_columns(batch, batch.schema(), std::move(columns));
}

Result<RecordBatchRef> batch_with_schema_metadata(const columnar::RecordBatch& batch,
                                                  columnar::Metadata metadata) {
  return with_columns(batch, batch.schema()->with_metadata(std::move(metadata)), batch.columns());
}

// Left fields come first in their own order, followed by the fields only the right side has.
// Merging {a, s{x}} with {s{y}, b} gives {a, s{x, y}, b}.
Result<StructRef> struct_merge(const StructArray& left, const StructArray& right) {
  Fields fields;
  std::vector<ArrayRef> columns;
  for (int i = 0; i < left.num_fields(); ++i) {
    const FieldRef& field = left.fields()[static_cast<size_t>(i)];
    auto other = find_field(right.fields(), field->name());
    const FieldRef* other_field = other ? &right.fields()[*other] : nullptr;
    // Recursion needs structs on both sides; for any other pair of equal names the left column is
    // taken whole and the right one is dropped.
    if (other_field && is_struct(field->type()) && is_struct((*other_field)->type())) {
      QUARN_ASSIGN_OR_RETURN(auto mine, as_struct(left.field(i)));
      QUARN_ASSIGN_OR_RETURN(auto theirs, as_struct(right.field(static_cast<int>(*other))));
      QUARN_ASSIGN_OR_RETURN(auto merged, struct_merge(*mine, *theirs));
      fields.push_back(merged_field(*field, *merged));
      columns.push_back(std::move(merged));
    } else {
      fields.push_back(field);
      columns.push_back(left.field(i));
    }
  }
  for (int i = 0; i < right.num_fields(); ++i) {
    const FieldRef& field = right.fields()[static_cast<size_t>(i)];
    // A name the left side also has was settled in the first loop; adding it here would duplicate
    // the field.
    if (find_field(left.fields(), field->name())) continue;
    fields.push_back(field);
    columns.push_back(right.field(i));
  }
  return StructArray::make(std::move(fields), std::move(columns), std::nullopt, left.length());
}

Result<StructRef> struct_merge_with_schema(const StructArray& left, const StructArray& right,
                                           const Fields& target) {
  Fields fields;
  std::vector<ArrayRef> columns;
  // The target decides order and selection, and a wanted field that neither side has is left out
  // without an error.
  for (const auto& wanted : target) {
    auto l = find_field_like(left.fields(), *wanted);
    auto r = find_field_like(right.fields(), *wanted);
    // find_field_like matched both sides as structs, so the downcasts below fit. A struct found on
    // one side only takes a later branch and keeps all its children, even those the target does
    // not list.
    if (l && r && is_struct(wanted->type())) {
      QUARN_ASSIGN_OR_RETURN(auto mine, as_struct(left.field(static_cast<int>(*l))));
      QUARN_ASSIGN_OR_RETURN(auto theirs, as_struct(right.field(static_cast<int>(*r))));
      QUARN_ASSIGN_OR_RETURN(auto merged,
                             struct_merge_with_schema(*mine, *theirs, wanted->type().fields()));
      fields.push_back(merged_field(*wanted, *merged));
      columns.push_back(std::move(merged));
    } else if (l) {
      // The source's own field is pushed, not the target's, so the field stays paired with the
      // column it came with.
      fields.push_back(left.fields()[*l]);
      columns.push_back(left.field(static_cast<int>(*l)));
    } else if (r) {
      fields.push_back(right.fields()[*r]);
      columns.push_back(right.field(static_cast<int>(*r)));
    }
  }
  return StructArray::make(std::move(fields), std::move(columns), std::nullopt, left.length());
}

Result<RecordBatchRef> batch_merge_columns(const columnar::RecordBatch& left,
                                           const columnar::RecordBatch& right) {
  // struct_merge takes its length from the left side and does not compare lengths itself, so the
  // check belongs here.
  if (left.num_rows() != right.num_rows()) {
    return columnar::invalid_argument(
        fmt::format("Attempt to merge two RecordBatch with different sizes: {} != {}",
                    left.num_rows(), right.num_rows()));
  }
  QUARN_ASSIGN_OR_RETURN(auto merged,
                         struct_merge(*left.to_struct_array(), *right.to_struct_array()));
  // Only the left batch's schema metadata survives the merge.
  return batch_from_struct_with_metadata(*merged, *left.schema());
}

Result<StructRef> struct_project_by_fields(const StructArray& array, const Fields& fields) {
  // With no fields there are no children to give a length, so length and nulls are passed on from
  // the input. This also ends the recursion for a struct target without children.
  if (fields.empty()) {
    return StructArray::make({}, {}, array.nulls(), array.length());
  }
  Fields out_fields;
  std::vector<ArrayRef> columns;
  for (const auto& wanted : fields) {
    // Lookup is by name only. A struct target over a column that is not a struct fails in
    // as_struct below.
    auto at = find_field(array.fields(), wanted->name());
    if (!at) {
      return columnar::schema_error(
          fmt::format("field {} does not exist in the RecordBatch", wanted->debug()));
    }
    ArrayRef column = array.field(static_cast<int>(*at));
    if (is_struct(wanted->type())) {
      QUARN_ASSIGN_OR_RETURN(auto nested, as_struct(column));
      QUARN_ASSIGN_OR_RETURN(auto projected,
                             struct_project_by_fields(*nested, wanted->type().fields()));
      // Name and other attributes come from the target field, while the type is that of the
      // projected array, so field and column agree.
      out_fields.push_back(wanted->with_type(projected->type()));
      columns.push_back(std::move(projected));
    } else {
      // The target's field is paired with the column as it is; nothing is cast, so their types
      // must already match.
      out_fields.push_back(wanted);
      columns.push_back(std::move(column));
    }
  }
  return StructArray::make(std::move(out_fields), std::move(columns), std::nullopt, array.length());
}

Result<RecordBatchRef> batch_project_by_schema(const columnar::RecordBatch& batch,
                                               const columnar::Schema& target) {
  QUARN_ASSIGN_OR_RETURN(auto projected,
                         struct_project_by_fields(*batch.to_struct_array(), target.fields()));
  // The metadata comes from the input batch, not from the target schema.
  return batch_from_struct_with_metadata(*projected, *batch.schema());
}

Result<RecordBatchRef> batch_take_rows(const columnar::RecordBatch& batch,
                                       const columnar::Array& indices) {
  return columnar::compute::take_record_batch(batch, indices);
}

Result<RecordBatchRef> interleave_batches(const std::vector<RecordBatchRef>& batches,
                                          const std::vector<std::pair<size_t, size_t>>& indices) {
  return columnar::compute::interleave_record_batch(batches, indices);
}

// Only the metadata of `schema` is used; the fields come from the array. The explicit length keeps
// the row count of a struct without fields.
Result<RecordBatchRef> batch_from_struct_with_metadata(const StructArray& array,
                                                       const columnar::Schema& schema) {
  return columnar::RecordBatch::make(columnar::Schema::make(array.fields(), schema.metadata()),
                                     array.columns(), array.length());
}

}  // namespace quarn_arrow
