#pragma once

// `RecordBatch`: a schema and one column per field, all of the same length. Immutable and
// shared as `RecordBatchRef`; every modification returns a new batch sharing the columns.
//
// Validation (InvalidArgument):
//   "number of columns(<n>) must match number of fields(<m>) in schema"
//   "column types must match schema types, expected <type> but found <type> at column
//    index <i>"  (child field names and metadata are not compared)
//   "Column '<name>' is declared as non-nullable but contains null values"
//   "all columns in a record batch must have the same length"
//   "all columns in a record batch must have the specified row count of <n>"
//   "must either specify a row count or at least one column"
// Lookups by name fail with Schema "Field <name> does not exist"; index errors are
// InvalidArgument "column index <i> out of range for <n> columns".

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/error.h"
#include "platform/columnar/type.h"

namespace columnar {

class RecordBatch;
using RecordBatchRef = std::shared_ptr<const RecordBatch>;

class RecordBatch {
 public:
  // Validated. `row_count` is required when there are no columns.
  static Result<RecordBatchRef> make(SchemaRef schema, std::vector<ArrayRef> columns,
                                     std::optional<int64_t> row_count = std::nullopt);
  // Trusted: the caller guarantees what `make` checks.
  static RecordBatchRef make_unchecked(SchemaRef schema, std::vector<ArrayRef> columns,
                                       int64_t row_count);
  // Zero rows, one empty column per field.
  static RecordBatchRef make_empty(SchemaRef schema);
  // One column per child (cut to the struct's window); the struct's fields form the
  // schema, without metadata. A struct with null rows is refused (InvalidArgument) unless
  // it has no fields, since its rows would lose their nulls.
  static Result<RecordBatchRef> from_struct_array(const StructArray& array);

  const SchemaRef& schema() const { return schema_; }
  int num_columns() const { return static_cast<int>(columns_.size()); }
  int64_t num_rows() const { return num_rows_; }
  const ArrayRef& column(int i) const { return columns_[static_cast<size_t>(i)]; }
  const std::vector<ArrayRef>& columns() const { return columns_; }
  // The column of the first field with this name; null when absent.
  ArrayRef column_by_name(std::string_view name) const;

  // Zero-copy rows [offset, offset + length); InvalidArgument beyond the batch.
  Result<RecordBatchRef> slice(int64_t offset, int64_t length) const;
  // The same rows as `slice`, for a caller that cuts many slices of this batch one after
  // another: when `previous` is an earlier slice of this batch (made by `slice` or
  // `slice_reusing`) that nothing else holds, neither it nor any of its columns, its objects
  // are moved to the new rows and handed back (leaving `previous` empty) instead of new ones
  // being allocated. Otherwise a plain slice, and `previous` is left as it is.
  Result<RecordBatchRef> slice_reusing(RecordBatchRef& previous, int64_t offset,
                                       int64_t length) const;
  // As `slice_reusing`, for a caller that only ever hands it (as `previous`) what this call
  // or `slice` returned for this batch: such a slice's columns view this batch's storage by
  // construction, which is then not compared again.
  Result<RecordBatchRef> slice_reusing_own(RecordBatchRef& previous, int64_t offset,
                                           int64_t length) const;
  // Columns at these indices, in this order.
  Result<RecordBatchRef> project(std::span<const int> indices) const;
  // A non-nullable struct array of the columns.
  std::shared_ptr<const StructArray> to_struct_array() const;

  Result<RecordBatchRef> add_column(FieldRef field, ArrayRef column) const;
  Result<RecordBatchRef> insert_column(int index, FieldRef field, ArrayRef column) const;
  Result<RecordBatchRef> remove_column(int index) const;
  Result<RecordBatchRef> drop_column(std::string_view name) const;
  // The field keeps its name and nullability; its type becomes the new column's.
  Result<RecordBatchRef> replace_column(int index, ArrayRef column) const;
  Result<RecordBatchRef> replace_column_by_name(std::string_view name, ArrayRef column) const;
  // Replaces the schema by one with the same field types (validated).
  Result<RecordBatchRef> with_schema(SchemaRef schema) const;
  RecordBatchRef with_metadata(Metadata metadata) const;

  int64_t buffer_memory_size() const;
  int64_t array_memory_size() const;

  // Schema equality (metadata included) and column equality.
  bool operator==(const RecordBatch& other) const;

  // Debug text: the schema's debug text and each column's debug text.
  std::string to_string() const;

  RecordBatch(SchemaRef schema, std::vector<ArrayRef> columns, int64_t row_count)
      : schema_(std::move(schema)), columns_(std::move(columns)), num_rows_(row_count) {}

 private:
  bool is_reusable_slice(const RecordBatchRef& previous, bool compare_storage) const;
  Result<RecordBatchRef> reslice(RecordBatchRef& previous, int64_t offset, int64_t length,
                                 bool compare_storage) const;

  SchemaRef schema_;
  std::vector<ArrayRef> columns_;
  int64_t num_rows_;
};

}  // namespace columnar
