/*
 * Builds, checks and reshapes record batches: a schema, one column per field, and a row count
 * stored separately so that a batch without columns still has one. make runs check_columns on its
 * input, while make_unchecked is for results whose shape follows from a batch that already holds.
 * The reshaping methods return new batches and mostly share the column pointers of the old one.
 * The exception is reslice, which changes an earlier slice in place once is_reusable_slice has
 * shown that nobody else holds it.
 */
#include "platform/columnar/record_batch.h"

#include <fmt/format.h>

#include <atomic>

namespace columnar {

namespace {

// Checks in an order that later steps rely on. Matching counts come first, so each column index
// has a field; missing columns are rejected next, so the later loops can dereference every
// pointer. A batch wrong in both length and type reports the length.
Status check_columns(const Schema& schema, const std::vector<ArrayRef>& columns,
                     std::optional<int64_t> row_count) {
  if (static_cast<size_t>(schema.num_fields()) != columns.size()) {
    return invalid_argument(
        fmt::format("number of columns({}) must match number of fields({}) in schema",
                    columns.size(), schema.num_fields()));
  }
  // Without columns there is nothing to take the row count from. Past this test, columns[0] exists
  // whenever row_count is absent.
  if (columns.empty() && !row_count) {
    return invalid_argument("must either specify a row count or at least one column");
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& field = *schema.field(static_cast<int>(i));
    if (!columns[i]) return invalid_argument(fmt::format("column {} is missing", i));
    if (!field.nullable() && columns[i]->null_count() > 0) {
      return invalid_argument(fmt::format(
          "Column '{}' is declared as non-nullable but contains null values", field.name()));
    }
  }
  int64_t rows = row_count ? *row_count : columns[0]->length();
  for (const auto& c : columns) {
    if (c->length() != rows) {
      // The message depends on where the expected length came from: the caller's count, or the
      // first column.
      if (row_count) {
        return invalid_argument(fmt::format(
            "all columns in a record batch must have the specified row count of {}", rows));
      }
      return invalid_argument("all columns in a record batch must have the same length");
    }
  }
  for (size_t i = 0; i < columns.size(); ++i) {
    const auto& expected = schema.field(static_cast<int>(i))->type();
    if (!expected.equals_ignoring_fields(columns[i]->type())) {
      return invalid_argument(fmt::format(
          "column types must match schema types, expected {} but found {} at column index {}",
          expected.to_string(), columns[i]->type().to_string(), i));
    }
  }
  return {};
}

// Accepts only positions of existing columns. insert_column has its own test because it also
// allows the position just past the end.
Status check_index(int index, int size) {
  if (index < 0 || index >= size) {
    return invalid_argument(
        fmt::format("column index {} out of range for {} columns", index, size));
  }
  return {};
}

// Turns a missing name into an error, for callers that cannot go on without the column;
// column_by_name returns null instead.
Result<int> index_by_name(const Schema& schema, std::string_view name) {
  if (auto i = schema.index_of(name)) return *i;
  return schema_error(fmt::format("Field {} does not exist", name));
}

}  // namespace

Result<RecordBatchRef> RecordBatch::make(SchemaRef schema, std::vector<ArrayRef> columns,
                                         std::optional<int64_t> row_count) {
  QUARN_TRY(check_columns(*schema, columns, row_count));
  // The count is read before `columns` is moved into the new batch.
  int64_t rows = row_count ? *row_count : columns[0]->length();
  return std::make_shared<const RecordBatch>(std::move(schema), std::move(columns), rows);
}

// The caller vouches for what check_columns would have tested: the number of columns, their
// lengths, types and nullability.
RecordBatchRef RecordBatch::make_unchecked(SchemaRef schema, std::vector<ArrayRef> columns,
                                           int64_t row_count) {
  // Not a const object, only shared as one: `slice_reusing` may move a slice that nothing
  // else holds to other rows.
  return std::make_shared<RecordBatch>(std::move(schema), std::move(columns), row_count);
}

RecordBatchRef RecordBatch::make_empty(SchemaRef schema) {
  std::vector<ArrayRef> columns;
  // One empty column per field keeps columns and schema in step. The loop reads the schema, so it
  // must run before the move below.
  for (const auto& f : schema->fields()) columns.push_back(new_empty_array(f->type()));
  return make_unchecked(std::move(schema), std::move(columns), 0);
}

Result<RecordBatchRef> RecordBatch::from_struct_array(const StructArray& array) {
  // Dropping the struct's nulls would turn null rows into rows of whatever the children
  // hold under them.
  if (array.null_count() > 0 && array.num_fields() > 0) {
    return invalid_argument("Cannot convert a StructArray with nulls into a RecordBatch");
  }
  // A struct without fields gets here even with nulls, as it has no child values to expose.
  // Passing the length keeps its row count, which no column could supply. make can still fail, for
  // instance when a non-nullable child contains nulls.
  return make(Schema::make(array.fields()), array.columns(), array.length());
}

// Returns null when the schema has no field of that name.
ArrayRef RecordBatch::column_by_name(std::string_view name) const {
  auto i = schema_->index_of(name);
  return i ? columns_[static_cast<size_t>(*i)] : nullptr;
}

Result<RecordBatchRef> RecordBatch::slice(int64_t offset, int64_t length) const {
  // The end is tested by subtraction, so the comparison cannot overflow: offset is already known
  // to lie within 0 to num_rows_. With 10 rows and offset 4, length 7 exceeds the remaining 6 and
  // is refused. An empty slice at the very end is allowed.
  if (offset < 0 || length < 0 || offset > num_rows_ || length > num_rows_ - offset) {
    return invalid_argument(
        fmt::format("The slice [{}, {}) is out of range for a record batch of {} rows", offset,
                    offset + length, num_rows_));
  }
  std::vector<ArrayRef> columns;
  columns.reserve(columns_.size());
  for (const auto& c : columns_) columns.push_back(c->slice(offset, length));
  // No check is needed, as every column was cut to the same range and the schema is unchanged.
  return make_unchecked(schema_, std::move(columns), length);
}

// Decides whether `previous` may be changed in place to become a slice of this batch. It must be
// another batch, held only by the caller, with the very same schema object; an equal schema held
// elsewhere does not count. With compare_storage, each of its columns must also share storage with
// this batch's column at the same position.
bool RecordBatch::is_reusable_slice(const RecordBatchRef& previous, bool compare_storage) const {
  // A count of one is the caller's own reference: no other thread can reach the batch or
  // its columns, and none can gain a reference while the caller holds the only one.
  if (!previous || previous.get() == this || previous.use_count() != 1 ||
      previous->schema_ != schema_ || previous->columns_.size() != columns_.size())
    return false;
  for (size_t i = 0; i < columns_.size(); ++i) {
    const ArrayRef& column = previous->columns_[i];
    // A column that someone took out of the slice has a second reference and must not move to
    // other rows under its holder.
    if (column.use_count() != 1 ||
        (compare_storage && !column->data().shares_storage(columns_[i]->data())))
      return false;
  }
  return true;
}

// Moves `previous` to the given rows if it can be reused and otherwise makes a fresh slice.
// `previous` is given up only on reuse; on the other path it stays with the caller.
Result<RecordBatchRef> RecordBatch::reslice(RecordBatchRef& previous, int64_t offset,
                                            int64_t length, bool compare_storage) const {
  // The range is tested before anything is modified. A bad range is also sent to slice, which
  // refuses it with its own error, so the message exists once.
  if (offset < 0 || length < 0 || offset > num_rows_ || length > num_rows_ - offset ||
      !is_reusable_slice(previous, compare_storage))
    return slice(offset, length);
  // The last reference may have been dropped on another thread: its uses happen before ours.
  std::atomic_thread_fence(std::memory_order_acquire);
  auto& batch = const_cast<RecordBatch&>(*previous);
  // Each column is set from this batch's data and not from its earlier slice, so the offset counts
  // from this batch's first row and the window can move either way.
  for (size_t i = 0; i < columns_.size(); ++i)
    const_cast<Array&>(*batch.columns_[i]).reslice(columns_[i]->data(), offset, length);
  // The row count must follow the new column length, or the batch would contradict its columns.
  batch.num_rows_ = length;
  return std::move(previous);
}

Result<RecordBatchRef> RecordBatch::slice_reusing(RecordBatchRef& previous, int64_t offset,
                                                  int64_t length) const {
  // Compares storage too, so a batch that merely has the same schema object is not reused.
  return reslice(previous, offset, length, true);
}

Result<RecordBatchRef> RecordBatch::slice_reusing_own(RecordBatchRef& previous, int64_t offset,
                                                      int64_t length) const {
  // Leaves out the storage comparison: a previous batch matching in schema object and column count
  // is accepted, and the caller answers for the rest. The ownership tests still apply.
  return reslice(previous, offset, length, false);
}

Result<RecordBatchRef> RecordBatch::project(std::span<const int> indices) const {
  // The schema is projected first, and its failure returns before the same indices, not checked
  // here, are used on columns_.
  QUARN_ASSIGN_OR_RETURN(auto schema, schema_->project(indices));
  std::vector<ArrayRef> columns;
  for (int i : indices) columns.push_back(columns_[static_cast<size_t>(i)]);
  // Passing num_rows_ keeps the row count even when no column is selected.
  return make_unchecked(std::move(schema), std::move(columns), num_rows_);
}

std::shared_ptr<const StructArray> RecordBatch::to_struct_array() const {
  ArrayData d;
  d.type = DataType::struct_(schema_->fields());
  // The length is set from the batch, so one without columns still gives a struct with its rows.
  d.length = num_rows_;
  for (const auto& c : columns_) d.children.push_back(c->data());
  return std::make_shared<const StructArray>(ArrayData::make_unchecked(std::move(d)));
}

Result<RecordBatchRef> RecordBatch::add_column(FieldRef field, ArrayRef column) const {
  // num_columns() is the position past the last column, which insert_column accepts as an append.
  return insert_column(num_columns(), std::move(field), std::move(column));
}

Result<RecordBatchRef> RecordBatch::insert_column(int index, FieldRef field,
                                                  ArrayRef column) const {
  if (index < 0 || index > num_columns()) {
    return invalid_argument(
        fmt::format("column index {} out of range for {} columns", index, num_columns()));
  }
  Fields fields = schema_->fields();
  fields.insert(fields.begin() + index, std::move(field));
  auto columns = columns_;
  columns.insert(columns.begin() + index, std::move(column));
  // Goes through make because the new column's length, type and nulls are unknown. Passing
  // num_rows_ measures it against this batch's rows. Fields and columns are copies, so this batch
  // stays as it is if the check fails.
  return make(Schema::make(std::move(fields), schema_->metadata()), std::move(columns), num_rows_);
}

Result<RecordBatchRef> RecordBatch::remove_column(int index) const {
  QUARN_TRY(check_index(index, num_columns()));
  Fields fields = schema_->fields();
  fields.erase(fields.begin() + index);
  auto columns = columns_;
  columns.erase(columns.begin() + index);
  // The remaining columns already fit their fields, so no check is needed. The row count survives
  // the removal of the last column.
  return make_unchecked(Schema::make(std::move(fields), schema_->metadata()), std::move(columns),
                        num_rows_);
}

Result<RecordBatchRef> RecordBatch::drop_column(std::string_view name) const {
  QUARN_ASSIGN_OR_RETURN(int i, index_by_name(*schema_, name));
  return remove_column(i);
}

Result<RecordBatchRef> RecordBatch::replace_column(int index, ArrayRef column) const {
  QUARN_TRY(check_index(index, num_columns()));
  Fields fields = schema_->fields();
  auto& f = fields[static_cast<size_t>(index)];
  // The field takes on the new column's type, so a replacement may change the type. This has to
  // read the column before it is moved below. make still tests its length, and its nulls if the
  // field is non-nullable.
  f = f->with_type(column->type());
  auto columns = columns_;
  columns[static_cast<size_t>(index)] = std::move(column);
  return make(Schema::make(std::move(fields), schema_->metadata()), std::move(columns), num_rows_);
}

Result<RecordBatchRef> RecordBatch::replace_column_by_name(std::string_view name,
                                                           ArrayRef column) const {
  QUARN_ASSIGN_OR_RETURN(int i, index_by_name(*schema_, name));
  return replace_column(i, std::move(column));
}

Result<RecordBatchRef> RecordBatch::with_schema(SchemaRef schema) const {
  // Checked in full, since the new schema may differ in field count, types or nullability.
  return make(std::move(schema), columns_, num_rows_);
}

RecordBatchRef RecordBatch::with_metadata(Metadata metadata) const {
  return make_unchecked(schema_->with_metadata(std::move(metadata)), columns_, num_rows_);
}

int64_t RecordBatch::buffer_memory_size() const {
  int64_t total = 0;
  // A plain sum over the columns: a column that appears twice in the batch is counted twice.
  for (const auto& c : columns_) total += c->buffer_memory_size();
  return total;
}

int64_t RecordBatch::array_memory_size() const {
  // Starts from the batch object itself; memory held by the schema is not added.
  int64_t total = static_cast<int64_t>(sizeof(RecordBatch));
  for (const auto& c : columns_) total += c->array_memory_size();
  return total;
}

bool RecordBatch::operator==(const RecordBatch& other) const {
  // Equal schemas have equally many fields, so the loop can index both column lists with the same
  // i.
  if (num_rows_ != other.num_rows_ || !(*schema_ == *other.schema_)) return false;
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (!array_equal(*columns_[i], *other.columns_[i])) return false;
  }
  return true;
}

std::string RecordBatch::to_string() const {
  std::string out = fmt::format("RecordBatch {{ schema: {}, columns: [", schema_->debug());
  for (size_t i = 0; i < columns_.size(); ++i) {
    if (i) out += ", ";
    // Each column contributes its multi-line debug text, so the result spans several lines despite
    // the one-line frame.
    out += columns_[i]->to_string();
  }
  return out + fmt::format("], row_count: {} }}", num_rows_);
}

}  // namespace columnar
