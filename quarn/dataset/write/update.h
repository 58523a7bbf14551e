#pragma once

// Update by predicate: the rows that match an optional filter get new values, given as SQL
// expressions over the row's own columns. No data file is edited: the matching rows are
// read, their new versions computed and written as new fragments, the old rows are marked
// in new deletion files, and one `Update` transaction is committed.
//
//   UpdateBuilder builder(snapshot);
//   QUARN_TRY(builder.update_where("path = 'x/a.jpg'"));
//   QUARN_TRY(builder.set("path", "'y/a.jpg'"));
//   QUARN_ASSIGN_OR_RETURN(UpdateJob job, std::move(builder).build());
//   QUARN_ASSIGN_OR_RETURN(UpdateResult done, std::move(job).execute());
//
// The SET entries of one update are applied in the order they were first set, each to the
// batch as the entries before it left it: `set("a", "b")` then `set("b", "a + 1")` gives
// b the old b plus one. Setting a column again replaces its expression in place.
//
// In tables with stable row ids the scan yields stable ids; they are translated into row
// addresses through the version's row-id index before any deletion file is written.
//
// A failure leaves the table at its old version; data and deletion files written before it
// are named by no manifest until cleanup. `execute` blocks its caller: new rows are
// computed on the compute pool's blocking side, deletion files written on the storage pool.
// Builder and job are values used by one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/query/logical_expr.h"
#include "platform/query/physical_expr.h"
#include "quarn-sql/chunker.h"
#include "quarn-sql/planner.h"
#include "quarn/dataset.h"
#include "quarn/dataset/rowid_streams.h"
#include "quarn/dataset/write/write.h"

namespace quarn {

// (column, expression) in the order the entries apply.
template <class Expr>
using ColumnUpdates = std::vector<std::pair<std::string, Expr>>;

struct UpdateResult {
  Dataset new_dataset;  // at the committed version
  uint64_t rows_updated = 0;
};

class UpdateJob {
 public:
  UpdateJob(DatasetPtr dataset, std::optional<query::LogicalExpr> condition,
            std::shared_ptr<const ColumnUpdates<query::PhysicalExprRef>> updates)
      : dataset_(std::move(dataset)),
        condition_(std::move(condition)),
        updates_(std::move(updates)) {}

  // Scans the matching rows with their `_rowid`, writes their new versions, deletes the old
  // ones and commits with 20 attempts. `rows_updated` counts the rows written. Errors: the
  // scan's and the write's, `Internal` "Expected schema <table> but got <scan>" when the
  // scan's fields (metadata aside) are not the table's, the
  // repeated-row error of `capture_row_ids_stream` (the rows may come in any order), `NotSupported`
  // "Updating blob columns", the deletions' (a row beyond its fragment's rows) and the commit
  // loop's.
  Result<UpdateResult> execute() &&;

  const DatasetPtr& dataset() const { return dataset_; }

 private:
  DatasetPtr dataset_;
  std::optional<query::LogicalExpr> condition_;
  std::shared_ptr<const ColumnUpdates<query::PhysicalExprRef>> updates_;
};

class UpdateBuilder {
 public:
  // `dataset` (not null) is the snapshot read and committed against.
  explicit UpdateBuilder(DatasetPtr dataset);

  // The filter (`Planner::parse_filter`, then simplified) selecting the rows to update;
  // without one every row is. A filter that does not plan is returned and nothing changes.
  Result<void> update_where(std::string_view filter);

  // Gives `column` (a top-level column) the value of `value`, an SQL expression over the
  // table's columns. Errors, in the order they are checked: `InvalidInput` "Column '<c>'
  // does not exist in dataset schema: <schema>"; `NotSupported` "Nested column references
  // are not yet supported. Referenced: <c>" for a dotted path that does exist; the
  // planner's. A value of another type than the column's is cast to it; a list literal for
  // a fixed-size-list column is converted itself, and one that does not convert is `Arrow`
  // "Cast error: Failed to cast <literal type> to <column type> during planning".
  Result<void> set(std::string_view column, std::string_view value);

  // `NotSupported` "Updating datasets containing non-default storage columns" for a table
  // with blob-storage columns, the planner's errors, then `InvalidInput` "No updates
  // provided" when nothing was set.
  Result<UpdateJob> build() &&;

 private:
  DatasetPtr dataset_;
  quarn_sql::Planner planner_;
  std::optional<query::LogicalExpr> condition_;
  ColumnUpdates<query::LogicalExpr> updates_;
};

// The batches of `input` (whose schema must hold `_rowid`, else `Internal` "Received a
// batch without row ids") without their `_rowid` column, each batch's ids appended to
// `set` as it passes (`record_row_ids_stream` with `order`: by default the ids must ascend
// over the whole stream). Input errors become engine errors in their place.
Result<WriteStream> capture_row_ids_stream(SharedRowIdSetPtr set, quarn_sql::SqlSchemaStream input,
                                           RowIdOrder order = RowIdOrder::Ascending);

}  // namespace quarn
