#pragma once

// Reading fragments for a scan: the per-fragment task of the plain scan node, the batch
// read of a fragment whose files use the legacy layout, the column-wise merge of the
// partial batches of a fragment's files, and row counts of a whole dataset.

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/query/error.h"
#include "platform/runtime/stream.h"
#include "quarn/dataset/fragment.h"

namespace quarn {

// A read task as the query engine consumes it: engine errors carry their display text as
// the query engine's execution error.
struct SqlReadBatchTask {
  std::move_only_function<std::expected<columnar::RecordBatchRef, query::QueryError>()> task;
  uint32_t num_rows = 0;
};
using SqlReadTaskStream = runtime::Stream<SqlReadBatchTask, query::QueryError>;

// Opens the fragment with `projection` and, when asked, keeps deleted rows with null row
// columns.
Result<FragmentReader> open_fragment_for_scan(const DatasetFragment& fragment,
                                              const quarn_core::Schema& projection,
                                              const FragmentReadConfig& config,
                                              bool deletions_as_nulls);

// The scan node's task for one fragment (it runs one per fragment on its own pool): the
// rows of `range` (counting live rows, mapped onto physical offsets) or every addressable
// row, in tasks of `batch_size` rows.
std::expected<SqlReadTaskStream, query::QueryError> scan_fragment_task(
    const DatasetFragment& fragment, const quarn_core::Schema& projection,
    const FragmentReadConfig& config, bool deletions_as_nulls,
    std::optional<std::pair<uint32_t, uint32_t>> range, uint32_t batch_size);

// The rows `params` select of stored batch `batch_id` of a legacy-layout fragment, with the
// projected columns (read from every file concurrently) and the row columns as enabled.
Result<columnar::RecordBatchRef> read_legacy_batch(const FragmentReader& reader, int32_t batch_id,
                                                   const quarn_core::ReadBatchParams& params,
                                                   const quarn_core::Schema& projection);

// The columns of every batch, in order. `IO` "Cannot merge empty batches" for none.
Result<columnar::RecordBatchRef> merge_batches(
    const std::vector<columnar::RecordBatchRef>& batches);

// The live rows of every fragment, at most 16 fragment counts in flight.
Result<uint64_t> sum_fragment_row_counts(const Dataset& dataset);

// Without a filter, `sum_fragment_row_counts`. A filter is planned once (its errors come
// before any read) and each fragment counts its matching live rows, reading only the
// filter's columns, at most 16 fragments at a time.
Result<uint64_t> count_rows(const Dataset& dataset,
                            const std::optional<std::string>& filter = std::nullopt);

}  // namespace quarn
