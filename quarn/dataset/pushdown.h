#pragma once

// The batch read of the pushdown scan over fragments in the legacy file layout: for one
// stored batch, the filter's columns are read first, the filter is evaluated on them, and
// the other projected columns are then read for the selected rows only. A batch in which
// no row passes reads nothing more.
//
// Output columns: the projection in its order, then `_rowaddr` (when asked), then `_rowid`
// (when asked): the order of the pushdown scan node. Deleted rows never reach the output.
//
// Stateless; any number of batch reads of one fragment may run at once (each uses its own
// copy of the reader's settings and shares its file readers).

#include <cstdint>
#include <expected>
#include <optional>
#include <span>

#include "platform/columnar/record_batch.h"
#include "platform/query/error.h"
#include "platform/query/logical_expr.h"
#include "quarn/dataset/fragment_reader.h"

namespace quarn {

// Stored batch `batch` of the fragment of `base` (a reader of legacy-layout files) filtered
// by `filter` (a boolean expression over `dataset_schema`, whose columns the caller made
// sure exist). None when no row passes; a literal false reads nothing, a literal true reads
// the projection once. Engine errors are the query engine's execution error with their
// display text; errors of evaluating the filter are passed on as they are.
std::expected<std::optional<columnar::RecordBatchRef>, query::QueryError> read_pushdown_batch(
    const FragmentReader& base, uint32_t batch, const query::LogicalExpr& filter,
    const quarn_core::Schema& dataset_schema, const quarn_core::Schema& projection,
    bool with_row_id, bool with_row_address);

// The merged batch cut to `projection` by column name, with `_rowaddr` and then `_rowid`
// appended as asked. A column the batch lacks is `Internal` "Failed to to select
// schema …" as the engine's execution error.
std::expected<columnar::RecordBatchRef, query::QueryError> finish_pushdown_batch(
    const columnar::RecordBatch& merged, const quarn_core::Schema& projection, bool with_row_id,
    bool with_row_address);

// The page statistics of the fields `field_ids` (pre-order ids) from every legacy data file of
// the reader that holds some of them and stores statistics, merged column-wise: one row
// per stored batch, one struct column per field named by its id. None when no file has any.
quarn_core::Result<std::optional<columnar::RecordBatchRef>> fragment_reader_page_stats(
    const FragmentReader& reader, std::span<const int32_t> field_ids);

}  // namespace quarn
