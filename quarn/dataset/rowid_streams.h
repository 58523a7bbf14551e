#pragma once

// Adapters over streams of record batches that deal with their `_rowid` column:
//   filtered_row_ids_to_mask    the row ids of a filtered scan as the allow list of a
//                               prefilter (vector and full-text search)
//   record_row_ids_stream       records every batch's row ids in a shared set and hands the
//                               batches on without the column (merge-insert)
//   training_progress_stream    counts the rows fed to a scalar-index training job and
//                               logs progress on `quarn::index::scalar`
// Each adapter has one consumer at a time; the shared set of `record_row_ids_stream` has
// its own lock and may be shared by several adapters, and is read once they have ended.

#include <cstdint>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "quarn-core/mask.h"
#include "quarn/dataset/shared_stream.h"

namespace quarn {

// The log target of scalar-index training jobs.
inline constexpr std::string_view kScalarTrainingLogTarget = "quarn::index::scalar";
// Rows between two progress records of a training job.
inline constexpr uint64_t kTrainingProgressStep = 1'000'000;

// Row ids recorded by `record_row_ids_stream`: ascending, behind a reader-writer lock.
struct SharedRowIdSet {
  mutable std::shared_mutex mu;
  quarn_core::RowIdTreeMap ids;  // guarded by mu
  std::optional<uint64_t> last;  // the greatest id recorded; guarded by mu
};
using SharedRowIdSetPtr = std::shared_ptr<SharedRowIdSet>;

// Consumes `stream`: every non-null `_rowid` joins the allow list (fragment = high 32 bits,
// offset = low 32 bits); no block list. The first stream error is returned. A batch
// without a UInt64 `_rowid` column is `Internal` (the stream's schema promises one).
Result<quarn_core::RowIdMask> filtered_row_ids_to_mask(BatchResultStream stream);

// What `record_row_ids_stream` asks of the order of the ids.
enum class RowIdOrder {
  // Ascending across batches and adapters: a reader that pairs the i-th id with the i-th
  // row it writes (compaction) needs the scan's own order.
  Ascending,
  // Any order, each id once: a set of rows to replace (update), read from sources such as
  // an index and a scan of the fragments it does not cover, that arrive interleaved.
  Distinct,
};

// The batches of `inner` without their `_rowid` column, whose values are appended to `set`
// in order. With `Ascending`, at the first id that does not ascend the item is `Execution`
// "Row ids did not arrive in sorted order: integers are ordered up to the <n>th element"
// (n = ids of this batch appended before it); with `Distinct`, at the first id already in
// the set it is `Execution` "Row id <id> was read twice". Earlier ids stay.
BatchResultStream record_row_ids_stream(BatchResultStream inner, SharedRowIdSetPtr set,
                                        RowIdOrder order = RowIdOrder::Ascending);

// The items of `inner` unchanged. Each time the rows seen reach the next million (at most
// once per batch) an info record "Training index (job_id=<id>): <column>/<rows>" is logged.
BatchResultStream training_progress_stream(BatchResultStream inner, std::string job_id,
                                           std::string column);

}  // namespace quarn
