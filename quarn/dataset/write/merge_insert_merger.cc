/*
 * Turns the batches of the joined stream into the rows a merge insert writes, and records which
 * target rows leave the table. `merge_condition_check` runs once, before any batch: it validates
 * the keys, plans the conditions and fixes the output schema in a `BatchMerger`.
 * `merge_joined_batch` then sorts the rows of a batch into matched, source-only and target-only
 * ones and applies the action set for each class. An updated row is thus recorded as deleted by
 * its row id and written anew. The counts and the set of deleted row ids are shared by all batches
 * and locked while one is merged.
 */
#include "quarn/dataset/write/merge_insert_merger.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <memory>
#include <span>
#include <string>
#include <utility>

#include "platform/columnar/compute/compare.h"
#include "platform/columnar/compute/selection.h"
#include "quarn-sql/planner.h"
#include "quarn-table/rowid_attach.h"

namespace quarn {

namespace {

using columnar::ArrayRef;
using columnar::BooleanArray;
using columnar::RecordBatch;
using columnar::RecordBatchRef;
using Mask = std::shared_ptr<const BooleanArray>;

// `where` is a default argument, so it is evaluated at the call and the converted error points to
// the caller instead of this helper.
template <class T>
Result<T> from_columnar(columnar::Result<T> result,
                        quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  if (!result)
    return std::unexpected(quarn_core::arrow_error_to_quarn_error(result.error(), where));
  return std::move(*result);
}

template <class T>
Result<T> from_query(query::Result<T> result,
                     quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  if (!result) return std::unexpected(quarn_core::sql_error_to_quarn_error(result.error(), where));
  return std::move(*result);
}

// The condition planned over `schema`, refused unless it yields Booleans.
Result<query::PhysicalExprRef> plan_boolean_condition(const query::LogicalExpr& condition,
                                                      const columnar::SchemaRef& schema,
                                                      std::string_view what) {
  // `schema` decides which names a condition may use: a 'delete if' is planned over the plain
  // columns, an 'update if' over the structs `source` and `target`. An unknown name therefore
  // fails while planning, before any batch is merged.
  const quarn_sql::Planner planner(schema);
  QUARN_ASSIGN_OR_RETURN(query::LogicalExpr simplified, planner.simplify_expr(condition));
  QUARN_ASSIGN_OR_RETURN(query::PhysicalExprRef expr, planner.create_physical_expr(simplified));
  QUARN_ASSIGN_OR_RETURN(columnar::DataType type, from_query(expr->data_type(*schema)));
  // `target.value < 100` passes, whereas `target.value + 1` yields a number and is refused here,
  // since its values could not serve as a row mask.
  if (type != columnar::DataType::boolean()) {
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "Merge insert conditions must be expressions that return a boolean value, received {}"
        "({}) which has data type {}",
        what, condition.to_string(), type.to_string())));
  }
  return expr;
}

// The condition's value for every row. The engine's expressions always yield arrays; a
// constant condition yields the constant in every row, which keeps all rows for true and
// none for false or null, as a single value would.
Result<Mask> evaluate_condition(const query::PhysicalExpr& condition, const RecordBatch& batch) {
  QUARN_ASSIGN_OR_RETURN(ArrayRef values, from_query(condition.evaluate(batch)));
  // The type was checked when the condition was planned, so a failure here is an internal error
  // and not the user's. The length matters as well: the mask is applied row by row to a batch of
  // the same size.
  Mask mask = columnar::downcast<BooleanArray>(values);
  if (!mask || values->length() != batch.num_rows()) {
    return std::unexpected(quarn_core::QuarnError::internal(
        fmt::format("A merge insert condition gave {} values of type {} for {} rows",
                    values->length(), values->type().to_string(), batch.num_rows())));
  }
  return mask;
}

// Per row, whether any (or every) one of the columns is not null; none for no columns.
Result<Mask> columns_present(const RecordBatch& batch, const std::vector<int>& positions,
                             bool every) {
  // Stays null until the first column, so an empty position list returns a null mask that the
  // caller must handle. For a row with the values ("a", null), `every` gives false and its
  // opposite true.
  Mask combined;
  for (int position : positions) {
    QUARN_ASSIGN_OR_RETURN(Mask present,
                           from_columnar(columnar::compute::is_not_null(*batch.column(position))));
    if (!combined) {
      combined = std::move(present);
    } else if (every) {
      QUARN_ASSIGN_OR_RETURN(combined, from_columnar(columnar::compute::and_(*combined, *present)));
    } else {
      QUARN_ASSIGN_OR_RETURN(combined, from_columnar(columnar::compute::or_(*combined, *present)));
    }
  }
  return combined;
}

// Masks over one batch, each with a value per row. They split it completely: a row is true in
// exactly one of them, because a row without a target side always counts as having a source side.
struct RowClasses {
  Mask matched;
  Mask source_only;
  Mask target_only;
};

Result<RowClasses> classify_rows(const RecordBatch& batch, const BatchMerger& merger,
                                 int row_id_column) {
  using namespace columnar::compute;
  // Looks at the row id alone, because the target's other columns may all be null in a matched
  // row: by their own values, or because the indexed join did not fetch them.
  QUARN_ASSIGN_OR_RETURN(Mask target_present, any_column_present(batch, row_id_column, 1));
  QUARN_ASSIGN_OR_RETURN(Mask target_absent, from_columnar(not_(*target_present)));
  QUARN_ASSIGN_OR_RETURN(Mask keys_present,
                         columns_present(batch, merger.key_positions, /*every=*/true));
  // Keys alone would not do: a source row with a null key has no keys present, but its row id is
  // null too, which proves that it came from the source. "NULL|5|nn" without a row id is thus
  // source-only, while a row with null keys and the row id 1 is target-only.
  QUARN_ASSIGN_OR_RETURN(Mask source_present, from_columnar(or_(*target_absent, *keys_present)));
  QUARN_ASSIGN_OR_RETURN(Mask source_absent, from_columnar(not_(*source_present)));
  RowClasses classes;
  QUARN_ASSIGN_OR_RETURN(classes.matched, from_columnar(and_(*source_present, *target_present)));
  QUARN_ASSIGN_OR_RETURN(classes.source_only, from_columnar(and_(*source_present, *target_absent)));
  QUARN_ASSIGN_OR_RETURN(classes.target_only, from_columnar(and_(*source_absent, *target_present)));
  return classes;
}

Result<RecordBatchRef> filter_rows(const RecordBatch& batch, const BooleanArray& mask) {
  return from_columnar(columnar::compute::filter_record_batch(batch, mask));
}

// The source columns (and the row address of a partial source) under the output schema.
Result<RecordBatchRef> output_rows(const RecordBatch& rows, const BatchMerger& merger, int k) {
  std::vector<int> positions;
  for (int i = 0; i < k; ++i) positions.push_back(i);
  // The address is the last joined column. For a source of two columns the batch has six, and the
  // positions taken are 0, 1 and 5.
  if (merger.with_row_addr) positions.push_back(rows.num_columns() - 1);
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef projected, from_columnar(rows.project(positions)));
  // The projection still names the address column as the join did; the output schema gives it the
  // name that `merge_condition_check` chose. The schema's order must match `positions`.
  return from_columnar(projected->with_schema(merger.output_schema));
}

Result<std::shared_ptr<const columnar::UInt64Array>> row_ids_of(const RecordBatch& rows,
                                                                int column) {
  auto ids = columnar::downcast<columnar::UInt64Array>(rows.column(column));
  // Callers pass rows already filtered to matched or target-only ones, which `classify_rows` picks
  // by a row id that is not null. A null here means that the joined stream breaks its layout.
  if (!ids || ids->null_count() != 0) {
    return std::unexpected(quarn_core::QuarnError::internal(
        "The row ids of the target rows of a merge insert are not non-null UInt64 values"));
  }
  return ids;
}

std::string key_list(const std::vector<std::string>& keys) {
  return fmt::format("{}", fmt::join(keys, ", "));
}

// Each matched target row leaves the table once: a row id seen before (in this batch or an
// earlier one) means two source rows share its keys.
Result<void> delete_matched(const columnar::UInt64Array& ids, const BatchMerger& merger,
                            quarn_core::RowIdTreeMap& deleted) {
  for (int64_t i = 0; i < ids.length(); ++i) {
    const uint64_t id = ids.value(i);
    // The test has to come before the insertion, or each id would find itself. If the source holds
    // a twice and a is row 0, the first match inserts 0 and the second finds it and fails, even
    // when the two arrive in different batches.
    if (deleted.contains(id)) {
      return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
          "Merge insert matched one target row with more than one source row; the source "
          "must hold each value of the key columns ({}) at most once",
          key_list(merger.params.on_keys))));
    }
    deleted.insert(id);
  }
  return {};
}

// Needs no test for repeats: a target-only row has no partner to multiply it, and inserting an id
// twice leaves the set as it was.
void delete_all(const columnar::UInt64Array& ids, quarn_core::RowIdTreeMap& deleted) {
  for (int64_t i = 0; i < ids.length(); ++i) deleted.insert(ids.value(i));
}

// Matched rows, when the action updates them: the rows to write, or none.
Result<std::optional<RecordBatchRef>> update_matched(const RecordBatch& batch,
                                                     const RowClasses& classes,
                                                     const BatchMerger& merger, int k,
                                                     int row_id_column, MergeCounts::Values& counts,
                                                     quarn_core::RowIdTreeMap& deleted) {
  // Returns before the row ids are looked at, so when matched rows are left alone, several source
  // rows matching one target row are not an error.
  if (merger.params.matched_action.is_do_nothing()) return std::nullopt;
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef rows, filter_rows(batch, *classes.matched));
  // The condition sees the structs, but its mask is applied to the flat rows, since the row id and
  // address are still needed and are not part of the structs. With target values 1 and 200,
  // `target.value < 100` keeps the first row; the second is neither written nor deleted and stays
  // in the table as it is.
  if (merger.match_condition) {
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef unzipped, unzip_joined_batch(merger, *rows));
    QUARN_ASSIGN_OR_RETURN(Mask keep, evaluate_condition(*merger.match_condition, *unzipped));
    QUARN_ASSIGN_OR_RETURN(rows, filter_rows(*rows, *keep));
  }
  counts.updated_rows += uint64_t(rows->num_rows());
  if (rows->num_rows() == 0) return std::nullopt;
  QUARN_ASSIGN_OR_RETURN(auto ids, row_ids_of(*rows, row_id_column));
  // Recorded before the output is made, so a repeated match ends the merge of this batch without
  // returning rows to write.
  QUARN_TRY(delete_matched(*ids, merger, deleted));
  return output_rows(*rows, merger, k);
}

Result<void> delete_target_only(const RecordBatch& batch, const RowClasses& classes,
                                const BatchMerger& merger, int k, int row_id_column,
                                MergeCounts::Values& counts, quarn_core::RowIdTreeMap& deleted) {
  const auto& action = merger.params.unmatched_target_action.action;
  if (std::holds_alternative<UnmatchedTargetAction::Keep>(action)) return {};
  QUARN_ASSIGN_OR_RETURN(RecordBatchRef rows, filter_rows(batch, *classes.target_only));
  if (std::holds_alternative<UnmatchedTargetAction::DeleteIf>(action)) {
    // The condition was planned over the source schema, so the target's columns must move to the
    // positions they have there. With k = 3, columns 3 to 6 become 0 to 3, and `value`, planned at
    // position 1, reads joined column 4.
    std::vector<int> target_range;
    for (int i = k; i < batch.num_columns(); ++i) target_range.push_back(i);
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef target, from_columnar(rows->project(target_range)));
    if (!merger.delete_condition_expr) {
      return std::unexpected(
          quarn_core::QuarnError::internal("A 'delete if' merge insert has no planned condition"));
    }
    QUARN_ASSIGN_OR_RETURN(Mask selected,
                           evaluate_condition(*merger.delete_condition_expr, *target));
    // Filters the full rows and not the projected ones, because `row_id_column` is a position in
    // the joined layout.
    QUARN_ASSIGN_OR_RETURN(rows, filter_rows(*rows, *selected));
  }
  QUARN_ASSIGN_OR_RETURN(auto ids, row_ids_of(*rows, row_id_column));
  counts.deleted_rows += uint64_t(ids->length());
  delete_all(*ids, deleted);
  return {};
}

}  // namespace

Result<BatchMerger> merge_condition_check(const MergeInsertParams& params,
                                          columnar::SchemaRef source_schema, bool with_row_addr) {
  // Must be refused here: without keys `columns_present` would return a null mask, which
  // `classify_rows` dereferences.
  if (params.on_keys.empty()) {
    return std::unexpected(quarn_core::invalid_input_error(
        "A merge insert operation must specify at least one on key"));
  }
  BatchMerger merger;
  merger.params = params;
  if (const auto* delete_if =
          std::get_if<UnmatchedTargetAction::DeleteIf>(&params.unmatched_target_action.action)) {
    QUARN_ASSIGN_OR_RETURN(
        merger.delete_condition_expr,
        plan_boolean_condition(delete_if->condition, source_schema, "expression "));
  }
  if (const auto* update_if = std::get_if<MatchedAction::UpdateIf>(&params.matched_action.action)) {
    QUARN_ASSIGN_OR_RETURN(
        merger.match_condition,
        plan_boolean_condition(update_if->condition, merge_condition_schema(source_schema),
                               "a 'when matched update if' expression "));
  }
  // Positions in the source schema are also positions in the joined batch, whose first columns are
  // the source's. A key that the source lacks is an error here.
  for (const std::string& key : params.on_keys) {
    QUARN_ASSIGN_OR_RETURN(int position, from_columnar(source_schema->index_of_or_error(key)));
    merger.key_positions.push_back(position);
  }
  merger.output_schema = source_schema;
  if (with_row_addr) {
    // The address column is added under this name below, so a source column of the same name would
    // leave the output with two columns that cannot be told apart.
    if (source_schema->index_of(quarn_table::row_addr_field()->name())) {
      return std::unexpected(quarn_core::QuarnError::arrow(
          fmt::format("The source of a merge insert already has a column named {}",
                      quarn_table::row_addr_field()->name())));
    }
    // Extends a copy of the fields. `source_schema` must keep just the source's columns, as
    // `unzip_joined_batch` takes the column count k from it.
    columnar::Fields fields = source_schema->fields();
    fields.push_back(quarn_table::row_addr_field());
    merger.output_schema = columnar::Schema::make(std::move(fields), source_schema->metadata());
  }
  merger.source_schema = std::move(source_schema);
  merger.with_row_addr = with_row_addr;
  return merger;
}

Result<std::shared_ptr<const BooleanArray>> any_column_present(const RecordBatch& batch, int first,
                                                               int count) {
  std::vector<int> positions;
  for (int i = first; i < first + count; ++i) positions.push_back(i);
  QUARN_ASSIGN_OR_RETURN(Mask any, columns_present(batch, positions, /*every=*/false));
  if (!any) {
    const size_t rows = size_t(batch.num_rows());
    // `make_unique` sets the array to false, so with a `count` of 0 each row reads as having
    // nothing present, and callers get a usable mask in any case.
    auto none = std::make_unique<bool[]>(rows);
    any = BooleanArray::from(std::span<const bool>(none.get(), rows));
  }
  return any;
}

Result<RecordBatchRef> unzip_joined_batch(const BatchMerger& merger, const RecordBatch& batch) {
  const columnar::Fields& fields = merger.source_schema->fields();
  const int k = int(fields.size());
  // Guards the iterator arithmetic below, which would run past the columns of a shorter batch.
  // Columns beyond 2 * k, the row id and the address, are left out of the structs on purpose.
  if (batch.num_columns() < 2 * k) {
    return std::unexpected(quarn_core::QuarnError::internal(
        fmt::format("A joined merge insert batch has {} columns for {} source columns",
                    batch.num_columns(), k)));
  }
  std::vector<ArrayRef> source(batch.columns().begin(), batch.columns().begin() + k);
  std::vector<ArrayRef> target(batch.columns().begin() + k, batch.columns().begin() + 2 * k);
  QUARN_ASSIGN_OR_RETURN(auto source_struct,
                         from_columnar(columnar::StructArray::make(
                             fields, std::move(source), std::nullopt, batch.num_rows())));
  // The target struct uses the source's field names, so the joined column `target_value` is
  // reached as `target.value`. The struct itself carries no null mask; an absent side would show
  // as null fields.
  QUARN_ASSIGN_OR_RETURN(auto target_struct,
                         from_columnar(columnar::StructArray::make(
                             fields, std::move(target), std::nullopt, batch.num_rows())));
  return from_columnar(RecordBatch::make(merge_condition_schema(merger.source_schema),
                                         {std::move(source_struct), std::move(target_struct)}));
}

Result<std::vector<RecordBatchRef>> merge_joined_batch(RecordBatchRef batch,
                                                       const BatchMerger& merger) {
  // The lock is held for the whole batch, so a batch merged at the same time cannot slip in
  // between the test for a repeated row id and its insertion.
  return merger.counts->with_lock(
      [&](MergeCounts::Values& counts) -> Result<std::vector<RecordBatchRef>> {
        const int n = batch->num_columns();
        const int extra = merger.with_row_addr ? 2 : 1;
        // A full source of three columns gives n = 7, so k = 3 and the row id is column 6. A
        // partial one of two gives n = 6, so k = 2, with the row id at 4 and the address at 5. A
        // flag that disagrees with the stream changes the parity and is caught: 7 columns taken as
        // having an address leave 5, which is odd.
        if (n < extra + 2 || (n - extra) % 2 != 0) {
          return std::unexpected(quarn_core::QuarnError::internal(
              fmt::format("A joined merge insert batch has {} columns, which does not fit {} "
                          "row addresses",
                          n, merger.with_row_addr ? "with" : "without")));
        }
        const int k = (n - extra) / 2;
        const int row_id_column = 2 * k;
        QUARN_ASSIGN_OR_RETURN(RowClasses classes, classify_rows(*batch, merger, row_id_column));

        // Taken while the counts are already locked. Code that needs both locks must take them in
        // this order, or two threads could block each other.
        std::lock_guard lock(merger.deleted_row_set->mu);
        quarn_core::RowIdTreeMap& deleted = merger.deleted_row_set->rows;
        std::vector<RecordBatchRef> output;
        output.reserve(2);
        QUARN_ASSIGN_OR_RETURN(
            std::optional<RecordBatchRef> updated,
            update_matched(*batch, classes, merger, k, row_id_column, counts, deleted));
        // Updated rows are left out when there are none, whereas the insert branch adds its batch
        // even with zero rows. The result holds between zero and two batches, updates before
        // inserts.
        if (updated) output.push_back(std::move(*updated));
        if (merger.params.insert_unmatched_source) {
          QUARN_ASSIGN_OR_RETURN(RecordBatchRef rows, filter_rows(*batch, *classes.source_only));
          QUARN_ASSIGN_OR_RETURN(RecordBatchRef inserted, output_rows(*rows, merger, k));
          counts.inserted_rows += uint64_t(inserted->num_rows());
          output.push_back(std::move(inserted));
        }
        // Adds nothing to `output`: target-only rows leave the table through the shared set of row
        // ids alone.
        QUARN_TRY(delete_target_only(*batch, classes, merger, k, row_id_column, counts, deleted));
        return output;
      });
}

}  // namespace quarn
