#pragma once

// The second stage of a merge insert: the rows of the joined stream (see
// merge_insert_join.h) classified and the job's actions applied to them.
//
// A joined batch holds k source columns, the k target columns in the same order, then
// `target__rowid` and, for a partial source, `target__rowaddr`. Each row is
//
//   matched       the target side is there (`target__rowid` not null) and every key column
//                 of the source side is not null: a source row paired with its target row
//   source-only   the target side is absent
//   target-only   the target side is there and some source key is null: with the join's
//                 SQL key equality that means the whole source side is absent
//
// Presence is judged by the row id and the key columns by name, never by the leading
// columns: a target row whose first columns are null is still there, and its matching
// source row replaces it instead of being inserted beside it.
//
// For every joined batch the merger yields the rows to write (updated matched rows, then the
// inserted source rows), adds the row ids of target rows that must disappear to the shared
// deleted row set, and adds to the shared counts. A target row matched by two source rows
// is refused (`InvalidInput` naming the key columns): writing both would leave two new
// versions of one row.
//
// Thread safety: a `BatchMerger` is a value whose two shared holders carry their own locks;
// `merge_joined_batch` takes the counts' lock first, then the deleted set's, and holds both
// for the whole batch, so a reader of the holders sees whole batches.

#include <memory>
#include <mutex>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "platform/query/physical_expr.h"
#include "quarn-core/mask.h"
#include "quarn/dataset/write/merge_insert.h"

namespace quarn {

// The `_rowid`s (as the join read them) of the target rows that the merge replaces or
// deletes.
struct DeletedRowSet {
  std::mutex mu;
  quarn_core::RowIdTreeMap rows;  // guarded by mu
};

struct BatchMerger {
  MergeInsertParams params;
  // Planned over the source's schema; present exactly when the target action is `DeleteIf`.
  query::PhysicalExprRef delete_condition_expr;
  // Planned over `merge_condition_schema(source_schema)`; present exactly for `UpdateIf`.
  query::PhysicalExprRef match_condition;
  std::shared_ptr<DeletedRowSet> deleted_row_set = std::make_shared<DeletedRowSet>();
  std::shared_ptr<MergeCounts> counts = std::make_shared<MergeCounts>();
  columnar::SchemaRef source_schema;
  // The source's schema, then `_rowaddr` (UInt64) when `with_row_addr` is set.
  columnar::SchemaRef output_schema;
  // Set for a partial source: the joined batches carry `target__rowaddr` and the output
  // carries `_rowaddr` (null for inserted rows).
  bool with_row_addr = false;
  // Positions of the key columns in the source schema.
  std::vector<int> key_positions;
};

// Plans the job's conditions over the source's schema and makes the merger with empty
// shared holders. A condition that does not yield Boolean values is `InvalidInput`
// "Merge insert conditions must be expressions that return a boolean value, received
// expression (…) which has data type …" (for `DeleteIf`) or "…, received a 'when matched
// update if' expression (…) which has data type …" (for `UpdateIf`); a key column the
// source lacks, and a source already holding the `_rowaddr` that a partial source gets
// appended, are `Arrow` errors.
Result<BatchMerger> merge_condition_check(const MergeInsertParams& params,
                                          columnar::SchemaRef source_schema, bool with_row_addr);

// One Boolean per row, true where at least one of the `count` columns from `first` on is
// not null (a column without nulls counts as present).
Result<std::shared_ptr<const columnar::BooleanArray>> any_column_present(
    const columnar::RecordBatch& batch, int first, int count);

// The joined rows as the two columns of `merge_condition_schema(merger.source_schema)`:
// `source`, a struct of the source columns, and `target`, a struct of the target columns
// without the row id and row address.
Result<columnar::RecordBatchRef> unzip_joined_batch(const BatchMerger& merger,
                                                    const columnar::RecordBatch& batch);

// The output of one joined batch: the updated matched rows (only when there are any), then
// the source-only rows when they are inserted (also when there are none), each with
// `output_schema`. A batch whose column count does not fit `with_row_addr` is `Internal`.
// Counts and ids added before a failure stay in the holders; the caller drops them with the
// failed merge.
Result<std::vector<columnar::RecordBatchRef>> merge_joined_batch(columnar::RecordBatchRef batch,
                                                                 const BatchMerger& merger);

}  // namespace quarn
