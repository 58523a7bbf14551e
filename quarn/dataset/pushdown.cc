/*
 * Reads one stored batch of a fragment with a filter applied. read_pushdown_batch settles a
 * boolean literal at once and hands other filters to read_two_phase, which reads the filter's
 * columns, turns the result into row positions and reads the remaining columns at those positions.
 * Both ways end in finish_pushdown_batch, which fixes the columns and their order. An empty
 * optional means that no row passes, and it is passed up as a success, not an error. Page
 * statistics are gathered separately, by fragment_reader_page_stats.
 */
#include "quarn/dataset/pushdown.h"

#include <fmt/format.h>

#include <set>

#include "platform/columnar/compute/selection.h"
#include "quarn-arrow/record_batch.h"
#include "quarn-core/read_batch_params.h"
#include "quarn-sql/planner.h"
#include "quarn-table/rowid_attach.h"
#include "quarn/dataset/scan.h"

namespace quarn {

using columnar::RecordBatchRef;
using quarn_core::ReadBatchParams;
using quarn_core::Schema;

namespace {

using SqlResult = std::expected<std::optional<RecordBatchRef>, query::QueryError>;

query::QueryError engine_error(const quarn_core::QuarnError& error) {
  return quarn_core::quarn_error_to_sql_error(error);
}
query::QueryError arrow_error(const columnar::Error& error) {
  return query::QueryError::arrow(error.to_string());
}

// The literal the filter is, when it is a boolean one.
std::optional<bool> boolean_literal(const query::LogicalExpr& filter) {
  const auto* literal = filter.as<query::Literal>();
  if (!literal) return std::nullopt;
  if (literal->value == query::ScalarValue::boolean(true)) return true;
  if (literal->value == query::ScalarValue::boolean(false)) return false;
  // A literal that is neither true nor false is no shortcut and goes through the normal
  // evaluation.
  return std::nullopt;
}

// A copy of the reader's settings with the row columns asked for, those it has left.
quarn_core::Result<FragmentReader> reader_with(const FragmentReader& base, bool row_id,
                                               bool row_address) {
  // The settings are changed on a clone, so base stays as it is for other batch reads that share
  // it. Row columns that base already has are kept, even when they were not asked for.
  FragmentReader copy = base.clone();
  if (row_id && !copy.has_row_id()) QUARN_TRY(copy.with_row_id());
  if (row_address && !copy.has_row_address()) QUARN_TRY(copy.with_row_address());
  return copy;
}

// The rows to keep: true filter values on live rows (whose `_rowaddr` is not null).
std::expected<std::optional<ReadBatchParams>, query::QueryError> selection_of(
    const columnar::Array& values, const columnar::Array& row_addresses) {
  // An untyped null (a filter of NULL) passes no row.
  if (values.type().id() == columnar::TypeId::Null) return std::nullopt;
  // A filter such as a + 1 yields integers, fails this cast and ends as an internal error.
  const auto* booleans = dynamic_cast<const columnar::BooleanArray*>(&values);
  if (!booleans) {
    return std::unexpected(query::QueryError::internal(fmt::format(
        "Unexpected result from predicate evaluation: Array({})", values.type().to_string())));
  }
  std::vector<uint32_t> positions;
  for (int64_t i = 0; i < booleans->length(); ++i) {
    // A null filter value counts as false, as in an SQL WHERE. A null address marks a deleted row,
    // which is passed over even when the filter is true for it.
    if (booleans->get(i).value_or(false) && !row_addresses.is_null(i)) {
      // Positions count from the start of the stored batch, not of the fragment: row 15 in a batch
      // that starts at row 10 is position 5.
      positions.push_back(uint32_t(i));
    }
  }
  // Returns nothing instead of an empty index list, which lets the caller stop before the second
  // read.
  if (positions.empty()) return std::nullopt;
  return ReadBatchParams::indices(columnar::UInt32Array::from(std::move(positions)));
}

// The output fields that the filter's columns do not already hold.
Schema remaining_projection(const Schema& projection, const Schema& filter_projection) {
  // Works on field ids, nested ones included. With a projection of ids 0, 1 and 2 and a filter on
  // id 0, the ids 1 and 2 are left to read.
  std::set<int32_t> ids;
  for (int32_t id : quarn_core::field_ids_pre_order(projection.fields)) ids.insert(id);
  for (int32_t id : quarn_core::field_ids_pre_order(filter_projection.fields)) ids.erase(id);
  return quarn_core::schema_project_by_ids(projection, ids, false);
}

std::expected<RecordBatchRef, query::QueryError> without_row_columns(RecordBatchRef batch) {
  for (const columnar::FieldRef& field :
       {quarn_table::row_id_field(), quarn_table::row_addr_field()}) {
    if (!batch->column_by_name(field->name())) continue;
    auto dropped = batch->drop_column(field->name());
    if (!dropped) return std::unexpected(arrow_error(dropped.error()));
    batch = std::move(*dropped);
  }
  return batch;
}

SqlResult read_two_phase(const FragmentReader& base, int32_t batch,
                         const query::LogicalExpr& filter, const Schema& dataset_schema,
                         const Schema& projection, bool with_row_id, bool with_row_address) {
  const std::vector<std::string> columns = quarn_sql::column_names_in_expr(filter);
  auto filter_projection = quarn_core::project_schema_columns(dataset_schema, columns);
  if (!filter_projection) return std::unexpected(engine_error(filter_projection.error()));

  // The row address is read whether or not the caller wants it, since selection_of needs it to
  // recognise deleted rows. finish_pushdown_batch leaves it out again if it was not asked for.
  auto filter_reader = reader_with(base, with_row_id, true);
  if (!filter_reader) return std::unexpected(engine_error(filter_reader.error()));
  // Deleted rows stay in the batch with a null address instead of being dropped. Dropping them
  // would shift the rows behind them, and the positions would then pick the wrong rows in the
  // second read.
  filter_reader->set_make_deletions_null(true);
  auto filter_batch =
      read_legacy_batch(*filter_reader, batch, ReadBatchParams::range_full(), *filter_projection);
  if (!filter_batch) return std::unexpected(engine_error(filter_batch.error()));

  // Planned over the schema of the batch just read, not the dataset's, because the expression is
  // evaluated on that batch.
  const quarn_sql::Planner planner((*filter_batch)->schema());
  auto physical = planner.create_physical_expr(filter);
  if (!physical) return std::unexpected(engine_error(physical.error()));
  auto values = (*physical)->evaluate(**filter_batch);
  if (!values) return std::unexpected(std::move(values.error()));
  columnar::ArrayRef row_addresses =
      (*filter_batch)->column_by_name(quarn_table::row_addr_field()->name());
  auto selection = selection_of(**values, *row_addresses);
  if (!selection) return std::unexpected(std::move(selection.error()));
  // Ends before the other columns are touched, which is the saving the two phases are for.
  if (!*selection) return std::nullopt;

  std::optional<RecordBatchRef> remaining;
  Schema rest = remaining_projection(projection, *filter_projection);
  // Empty when the filter's columns cover the whole projection; the second read is then skipped.
  if (!rest.fields.empty()) {
    // The selected rows are all live, so a base reader that leaves out deleted rows has none to
    // leave out here, and the result keeps one row per position.
    auto read = read_legacy_batch(base, batch, **selection, rest);
    if (!read) return std::unexpected(engine_error(read.error()));
    // The caller's reader may carry row columns of its own; the filter batch has them.
    auto columns_only = without_row_columns(std::move(*read));
    if (!columns_only) return std::unexpected(std::move(columns_only.error()));
    remaining = std::move(*columns_only);
  }

  // Cuts the filter batch by the same positions as the second read. Row n of both batches is then
  // the same stored row, which the merge by columns depends on.
  auto cut = quarn_arrow::batch_take_rows(**filter_batch, *(*selection)->indices());
  if (!cut) return std::unexpected(arrow_error(cut.error()));
  RecordBatchRef merged = std::move(*cut);
  if (remaining) {
    auto joined = quarn_arrow::batch_merge_columns(*merged, **remaining);
    if (!joined) return std::unexpected(arrow_error(joined.error()));
    merged = std::move(*joined);
  }
  // The merged batch has the filter's columns first, perhaps some that are not in the projection;
  // this restores the projection's order and drops the extra ones.
  auto finished = finish_pushdown_batch(*merged, projection, with_row_id, with_row_address);
  if (!finished) return std::unexpected(std::move(finished.error()));
  return std::move(*finished);
}

}  // namespace

SqlResult read_pushdown_batch(const FragmentReader& base, uint32_t batch,
                              const query::LogicalExpr& filter, const Schema& dataset_schema,
                              const Schema& projection, bool with_row_id, bool with_row_address) {
  // The legacy read takes a signed 32-bit batch number, so 2147483648 would turn negative in the
  // cast below.
  if (batch > uint32_t(std::numeric_limits<int32_t>::max())) {
    return std::unexpected(engine_error(
        quarn_core::invalid_input_error_owned(fmt::format("batch_id: {} out of bounds", batch))));
  }
  const int32_t batch_id = int32_t(batch);
  if (std::optional<bool> constant = boolean_literal(filter)) {
    // Returns before a reader is cloned, so a false filter causes no read.
    if (!*constant) return std::nullopt;
    auto reader = reader_with(base, with_row_id, with_row_address);
    if (!reader) return std::unexpected(engine_error(reader.error()));
    auto read = read_legacy_batch(*reader, batch_id, ReadBatchParams::range_full(), projection);
    if (!read) return std::unexpected(engine_error(read.error()));
    auto finished = finish_pushdown_batch(**read, projection, with_row_id, with_row_address);
    if (!finished) return std::unexpected(std::move(finished.error()));
    return std::move(*finished);
  }
  return read_two_phase(base, batch_id, filter, dataset_schema, projection, with_row_id,
                        with_row_address);
}

std::expected<RecordBatchRef, query::QueryError> finish_pushdown_batch(
    const columnar::RecordBatch& merged, const Schema& projection, bool with_row_id,
    bool with_row_address) {
  // Fetched before the projection, which keeps just the fields of target and so loses the row
  // columns.
  columnar::ArrayRef row_ids = merged.column_by_name(quarn_table::row_id_field()->name());
  columnar::ArrayRef row_addresses = merged.column_by_name(quarn_table::row_addr_field()->name());
  columnar::SchemaRef target = quarn_core::schema_to_arrow(projection);
  auto projected = quarn_arrow::batch_project_by_schema(merged, *target);
  if (!projected) {
    return std::unexpected(engine_error(quarn_core::QuarnError::internal(fmt::format(
        "Failed to to select schema {} from batch with schema {}\nInner error: {}",
        target->to_string(), merged.schema()->to_string(), projected.error().to_string()))));
  }
  RecordBatchRef out = std::move(*projected);
  // The order of the entries is the order of the output: each wanted column is appended at the
  // end, the address before the id. The pointers refer to the two locals above, which outlive the
  // loop.
  const std::pair<bool, std::pair<const columnar::FieldRef*, columnar::ArrayRef*>> inserts[] = {
      {with_row_address, {&quarn_table::row_addr_field(), &row_addresses}},
      {with_row_id, {&quarn_table::row_id_field(), &row_ids}}};
  for (const auto& [wanted, field_and_column] : inserts) {
    if (!wanted) continue;
    const auto& [field, column] = field_and_column;
    // Reached when a row column was asked for but the batch was read without it.
    if (!*column) {
      return std::unexpected(
          query::QueryError::internal(fmt::format("the batch has no {} column", (*field)->name())));
    }
    auto inserted = out->insert_column(out->num_columns(), *field, *column);
    if (!inserted) return std::unexpected(arrow_error(inserted.error()));
    out = std::move(*inserted);
  }
  return out;
}

quarn_core::Result<std::optional<RecordBatchRef>> fragment_reader_page_stats(
    const FragmentReader& reader, std::span<const int32_t> field_ids) {
  const std::set<int32_t> wanted(field_ids.begin(), field_ids.end());
  std::optional<RecordBatchRef> merged;
  for (const FileReaderPtr& file : reader.readers()) {
    // Files without a legacy reader have no page statistics to give and are passed over.
    const std::shared_ptr<const quarn_file::FileReader>& legacy = file->legacy_reader_opt();
    if (!legacy) continue;
    std::vector<int32_t> ids;
    // The ids go in the file's own field order, not in that of field_ids, and an id the file lacks
    // is simply not asked for.
    for (int32_t id : quarn_core::field_ids_pre_order(file->projection()->fields)) {
      if (wanted.contains(id)) ids.push_back(id);
    }
    if (ids.empty()) continue;
    QUARN_ASSIGN_OR_RETURN(std::optional<RecordBatchRef> stats, legacy->read_page_stats(ids));
    if (!stats) continue;
    if (!merged) {
      merged = std::move(*stats);
      continue;
    }
    // Statistics of further files are added as columns beside the first ones, so the files must
    // agree in their number of rows, one per stored batch.
    auto joined = quarn_arrow::batch_merge_columns(**merged, **stats);
    if (!joined) return std::unexpected(quarn_core::arrow_error_to_quarn_error(joined.error()));
    merged = std::move(*joined);
  }
  return merged;
}

}  // namespace quarn
