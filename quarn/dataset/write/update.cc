/*
 * Carries out an SQL-style update by rewriting rows: matching rows are scanned, given their new
 * values and written to new fragments, and the old copies are marked deleted in the same commit.
 * The builder parses, types and simplifies the filter and the assignments, then `build` plans them
 * into a job. When the job runs, one lazy stream links scan, row id capture, computation and
 * writing, so the set of replaced ids is complete only after the writer has drained it. Deletions
 * are worked out from that set, and nothing is visible in the table until the final transaction
 * commits.
 */
#include "quarn/dataset/write/update.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "platform/query/expr_schema.h"
#include "platform/runtime/buffered.h"
#include "quarn-arrow/record_batch.h"
#include "quarn-core/compute_pool.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-sql/logical_expr.h"
#include "quarn/commit.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/write/commit.h"
#include "quarn/dataset/write/merge_insert_exec.h"
#include "quarn/transaction.h"

namespace quarn {

namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;

using PhysicalUpdates = ColumnUpdates<query::PhysicalExprRef>;

QuarnError not_supported(std::string message) {
  return QuarnError::not_supported(
      quarn_core::make_boxed_error(quarn_core::MessageError(std::move(message))));
}

// A list literal headed for a fixed-size-list column is converted itself, so that the
// stored value keeps the column's exact type; anything else of another type is cast.
Result<query::LogicalExpr> fit_to_column(query::LogicalExpr expr, const columnar::DataType& from,
                                         const columnar::DataType& to) {
  const auto* literal = expr.as<query::Literal>();
  if (literal && from.is_list_like() && to.id() == columnar::TypeId::FixedSizeList) {
    // For a column of two-element lists, [1, 2] is converted, while [1, 2, 3] comes back as null
    // and is refused below. A literal that was null to begin with stays a null.
    std::optional<query::ScalarValue> coerced = quarn_sql::coerce_scalar_value(literal->value, to);
    // The conversion turns a list of the wrong length into a null: that is a refusal too,
    // not a value to store.
    if (!coerced || (coerced->is_null() && !literal->value.is_null())) {
      return std::unexpected(quarn_core::arrow_error_to_quarn_error(columnar::Error(
          columnar::ErrorKind::Cast, fmt::format("Failed to cast {} to {} during planning",
                                                 from.to_string(), to.to_string()))));
    }
    return query::lit(std::move(*coerced));
  }
  // Covers non-literals and plain scalars alike; the caller simplifies the result, cast included.
  return query::LogicalExpr(query::CastExpr{std::move(expr), to});
}

// One batch with every update applied in turn, each to the batch the earlier ones left.
Result<RecordBatchRef> apply_updates(RecordBatchRef batch, const PhysicalUpdates& updates) {
  // Order matters: `expr` reads `batch` as it stands now. With a = 1 and b = 2, the updates a = b
  // then b = a leave 2 in both columns.
  for (const auto& [column, expr] : updates) {
    auto values = expr->evaluate(*batch);
    if (!values) return std::unexpected(quarn_core::sql_error_to_quarn_error(values.error()));
    // A column of another length cannot join the batch, so the mismatch is reported here with the
    // column's name.
    if ((*values)->length() != batch->num_rows()) {
      return std::unexpected(
          QuarnError::internal(fmt::format("The new values of {} have {} rows for a batch of {}",
                                           column, (*values)->length(), batch->num_rows())));
    }
    auto replaced = quarn_arrow::batch_replace_column_by_name(*batch, column, std::move(*values));
    if (!replaced) return std::unexpected(quarn_core::arrow_error_to_quarn_error(replaced.error()));
    batch = std::move(*replaced);
  }
  return batch;
}

// The updated batches in input order, at most `in_flight` computed at once on the compute
// pool's blocking side. The first error ends the stream.
Result<quarn_sql::BatchStream> updated_rows(quarn_sql::BatchStream input,
                                            std::shared_ptr<const PhysicalUpdates> updates) {
  QUARN_ASSIGN_OR_RETURN(size_t in_flight, quarn_core::compute_thread_count());
  QUARN_ASSIGN_OR_RETURN(runtime::PoolHandle pool, quarn_core::compute_runtime());
  // Calls run at once on different batches and share the expressions, which is why `updates` is
  // held as a pointer to const.
  auto computed = runtime::buffered(
      std::move(input), in_flight, runtime::Executor(pool, runtime::TaskKind::Blocking),
      [updates = std::move(updates)](RecordBatchRef batch) {
        return apply_updates(std::move(batch), *updates);
      },
      [](runtime::JoinError error) { return quarn_core::join_error_to_quarn_error(error); });
  return quarn_sql::BatchStream::from_fn(
      [computed = std::move(computed),
       failed = false]() mutable -> runtime::StreamItem<RecordBatchRef, QuarnError> {
        // Once an error has been handed out, the buffered stream is not asked again, so batches
        // computed after the failed one are never written.
        if (failed) return std::nullopt;
        auto item = computed.next();
        if (item && !item->has_value()) failed = true;
        return item;
      });
}

uint64_t physical_rows(const std::vector<quarn_table::Fragment>& fragments) {
  uint64_t rows = 0;
  // A fragment that records no row count adds nothing to the total.
  for (const auto& fragment : fragments) rows += fragment.physical_rows.value_or(0);
  return rows;
}

}  // namespace

// ---- capture_row_ids_stream ---------------------------------------------------------------

Result<WriteStream> capture_row_ids_stream(SharedRowIdSetPtr set, quarn_sql::SqlSchemaStream input,
                                           RowIdOrder order) {
  // Splits the row ids off a scan: they go to `set` while the remaining columns flow on. Nothing
  // is read here; the set fills as the returned stream is consumed, so it must not be used before
  // that stream has ended.
  const columnar::Schema& schema = *input.schema;
  std::optional<int> position = schema.index_of(quarn_core::kRowIdColumn);
  if (!position) return std::unexpected(QuarnError::internal("Received a batch without row ids"));
  columnar::Fields kept;
  for (int i = 0; i < schema.num_fields(); ++i) {
    // The returned schema has to match the batches as they are after the ids are taken out, with
    // the other columns in their old order.
    if (i != *position) kept.push_back(schema.field(i));
  }
  // Translates the engine's errors to this library's type, because the recording stream takes and
  // returns only the latter.
  auto engine_errors = quarn_sql::BatchStream::from_fn(
      [batches =
           std::move(input.batches)]() mutable -> runtime::StreamItem<RecordBatchRef, QuarnError> {
        auto item = batches.next();
        if (!item) return std::nullopt;
        if (!item->has_value())
          return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(item->error())));
        return std::move(**item);
      });
  return WriteStream{columnar::Schema::make(std::move(kept), schema.metadata()),
                     record_row_ids_stream(std::move(engine_errors), std::move(set), order)};
}

// ---- UpdateBuilder -------------------------------------------------------------------------

UpdateBuilder::UpdateBuilder(DatasetPtr dataset)
    : dataset_(std::move(dataset)),
      planner_(quarn_core::schema_to_arrow(dataset_->manifest->schema)) {}

Result<void> UpdateBuilder::update_where(std::string_view filter) {
  QUARN_ASSIGN_OR_RETURN(query::LogicalExpr parsed, planner_.parse_filter(filter));
  // Calling again replaces the earlier filter; the two are not combined. If parsing or simplifying
  // fails, the earlier filter stays.
  QUARN_ASSIGN_OR_RETURN(condition_, planner_.simplify_expr(parsed));
  return {};
}

Result<void> UpdateBuilder::set(std::string_view column, std::string_view value) {
  const quarn_core::Schema& schema = dataset_->manifest->schema;
  // Existence is checked before nesting, so an unknown path is invalid input, while a known nested
  // one is reported as not supported.
  if (quarn_core::field_by_path(schema, column) == nullptr) {
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "Column '{}' does not exist in dataset schema: {}", column, schema.to_string())));
  }
  if (column.find('.') != std::string_view::npos) {
    return std::unexpected(not_supported(
        fmt::format("Nested column references are not yet supported. Referenced: {}", column)));
  }
  QUARN_ASSIGN_OR_RETURN(query::LogicalExpr expr, planner_.parse_sql_expr(value));
  // The type is resolved against the table's schema, so the value may refer to other columns of
  // the same row.
  auto type = query::get_type(expr, query::PlanSchema(planner_.schema()));
  if (!type) return std::unexpected(quarn_core::sql_error_to_quarn_error(std::move(type).error()));
  const columnar::FieldRef field = planner_.schema()->field_by_name(column);
  // The literal 7 parses as Int64, so setting an int32 column to it goes through the cast; a value
  // already of the column's type is left alone.
  if (!(*type == field->type())) {
    QUARN_ASSIGN_OR_RETURN(expr, fit_to_column(std::move(expr), *type, field->type()));
  }
  // Comes after the cast so that a cast of a constant can be folded here and not repeated for
  // every batch.
  QUARN_ASSIGN_OR_RETURN(query::LogicalExpr simplified, planner_.simplify_expr(expr));
  // Setting a column twice keeps the last value but the first position: a, b, then a again stays
  // a, b. Since updates are applied in order, the position affects the result. All failures return
  // before this point and leave the list untouched.
  auto same = std::find_if(updates_.begin(), updates_.end(),
                           [&](const auto& entry) { return entry.first == column; });
  if (same != updates_.end()) {
    same->second = std::move(simplified);
  } else {
    updates_.emplace_back(std::string(column), std::move(simplified));
  }
  return {};
}

Result<UpdateJob> UpdateBuilder::build() && {
  for (const quarn_core::Field& field : dataset_->manifest->schema.fields) {
    if (field.storage_class != quarn_core::StorageClass::Default)
      return std::unexpected(
          not_supported("Updating datasets containing non-default storage columns"));
  }
  auto physical = std::make_shared<PhysicalUpdates>();
  for (const auto& [column, expr] : updates_) {
    // Planned in list order, which `apply_updates` relies on.
    QUARN_ASSIGN_OR_RETURN(query::PhysicalExprRef planned, planner_.create_physical_expr(expr));
    physical->emplace_back(column, std::move(planned));
  }
  if (physical->empty())
    return std::unexpected(quarn_core::invalid_input_error("No updates provided"));
  return UpdateJob(std::move(dataset_), std::move(condition_), std::move(physical));
}

// ---- UpdateJob -----------------------------------------------------------------------------

Result<UpdateResult> UpdateJob::execute() && {
  const Dataset& dataset = *dataset_;
  QUARN_ASSIGN_OR_RETURN(Scanner scanner, new_dataset_scanner(dataset_));
  // The ids are the only link from a rewritten row back to the old copy that has to be deleted.
  scanner.set_with_row_id();
  // Without a condition every live row is scanned and rewritten.
  if (condition_) scanner.filter = ScanFilter::expression(std::move(*condition_));
  QUARN_ASSIGN_OR_RETURN(quarn_sql::SqlSchemaStream scan, scanner_stream(scanner));

  auto removed = std::make_shared<SharedRowIdSet>();
  // The rows to replace form a set: a filter that an index answers for some fragments
  // yields the index's rows and the other fragments' scanned rows interleaved.
  QUARN_ASSIGN_OR_RETURN(WriteStream captured,
                         capture_row_ids_stream(removed, std::move(scan), RowIdOrder::Distinct));
  const columnar::SchemaRef table_schema = quarn_core::schema_to_arrow(dataset.manifest->schema);
  // Scans do not carry the table's schema metadata: the fields are what must agree.
  if (!captured.schema->equals_ignoring_metadata(*table_schema)) {
    return std::unexpected(QuarnError::internal(fmt::format(
        "Expected schema {} but got {}", table_schema->to_string(), captured.schema->to_string())));
  }
  // Placed after the capture, so the expressions see just the table's columns, the schema they
  // were planned against.
  QUARN_ASSIGN_OR_RETURN(quarn_sql::BatchStream rows,
                         updated_rows(std::move(captured.batches), updates_));
  // This call pulls the whole stream, and the errors of the scan and of the computation surface
  // here. The new files are not part of the table yet.
  QUARN_ASSIGN_OR_RETURN(
      NewFragments written,
      write_new_fragments(&dataset, dataset.object_store, dataset.base, dataset.manifest->schema,
                          WriteStream{table_schema, std::move(rows)}, write_settings_default()));
  if (written.blobs) return std::unexpected(not_supported("Updating blob columns"));

  // The scan has ended and its stream is gone: nothing else holds the set any more. Its ids
  // are stable row ids in tables that keep them, and deletions need addresses.
  quarn_core::RowIdTreeMap row_ids = [&] {
    std::unique_lock lock(removed->mu);
    return std::move(removed->ids);
  }();
  QUARN_ASSIGN_OR_RETURN(quarn_core::RowIdTreeMap addresses,
                         row_ids_to_addresses(dataset, row_ids));
  QUARN_ASSIGN_OR_RETURN(RowDeletions deletions, apply_row_deletions(dataset, addresses));

  // Counted before the fragments are moved into the transaction, which leaves `written` without
  // them.
  const uint64_t rows_updated = physical_rows(written.fragments);
  Update update;
  update.removed_fragment_ids = std::move(deletions.removed_fragment_ids);
  update.updated_fragments = std::move(deletions.updated_fragments);
  update.new_fragments = std::move(written.fragments);
  // Based on the version that was scanned, since the deletions were worked out against its
  // fragments.
  const Transaction transaction = new_transaction(dataset.version(), std::move(update));

  // The commit advances this copy, so the snapshot the caller passed in keeps its version.
  Dataset result = dataset;
  QUARN_TRY(commit_and_checkout(result, transaction, kWriteCommitAttempts));
  return UpdateResult{std::move(result), rows_updated};
}

}  // namespace quarn
