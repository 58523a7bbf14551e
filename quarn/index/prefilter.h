#pragma once

// The dataset's prefilter: which row ids an index search of one table version may still
// return. Rows deleted since the index was built, rows of fragments that have gone, and
// rows a query's filter rejects are taken out.
//
// `DatasetPrefilter` starts its two loads (the deletion mask and, when given, the filter's
// mask) as background tasks the moment it is built, so that they run while the search
// already reads partitions; a search blocks only in `wait_for_ready`. The two masks are
// combined once, by the first successful waiter, and the combination is handed out by
// shared reference. A failed load is final: every later wait fails the same way. The
// filter is waited for first, so when both loads fail, the filter's failure is reported.
//
// Thread-safe; held by shared ownership among every partition search of one query.

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "quarn-core/mask.h"
#include "quarn-core/roaring_bitmap.h"
#include "quarn-index/prefilter.h"
#include "quarn-table/manifest.h"
#include "quarn/dataset.h"
#include "quarn/dataset/fragment_reader.h"
#include "quarn/utils/future.h"

namespace quarn {

using RowIdMaskPtr = std::shared_ptr<const quarn_core::RowIdMask>;

// Where a filter's row set comes from. `load` is called once, in the prefilter's background
// task, and reads its source to the end it needs.
class FilterMaskLoader {
 public:
  virtual ~FilterMaskLoader() = default;
  virtual Result<quarn_core::RowIdMask> load() = 0;
};
using FilterMaskLoaderPtr = std::unique_ptr<FilterMaskLoader>;

// The deletion mask of the covered fragments, or none when no covered fragment has a
// deletion file and none has gone. The returned work reads nothing until it is called.
//
// Tables with stable row ids (reader flag 2) get an allow list of every live row id of
// every fragment of the version, folded on the compute pool and cached in the session
// under "<base>/row_id_mask<version>". Others get a block list keyed by row address: the
// deleted offsets of each covered fragment with a deletion file (loaded at most
// `io_thread_count` at once), and each covered fragment that has gone, whole.
std::optional<PrerequisiteWork<RowIdMaskPtr>> build_deletion_mask(DatasetPtr dataset,
                                                                  quarn_core::Bitmap32 covered);

// The live row ids of (sequence, deletions) pairs, unioned: each sequence less the
// positions its deletion vector lists (position i is the row at fragment offset i).
quarn_core::RowIdTreeMap fold_live_row_ids(
    const std::vector<std::pair<RowIdSequencePtr, DeletionVectorPtr>>& pairs);

// The fragments an index covers: its bitmap, or without one the ids 0 to the manifest's
// `max_fragment_id` inclusive (the largest id in use; none when it is 0 and there are no
// fragments). `IO` for bitmap bytes that do not decode.
Result<quarn_core::Bitmap32> covered_fragments(const quarn_table::Manifest& manifest,
                                               const quarn_table::IndexMetadata& index);

class DatasetPrefilter final : public quarn_index::Prefilter {
 public:
  // Starts the loads on the runtime's pool. `IO` when the index's fragment bitmap does
  // not decode.
  static Result<std::shared_ptr<DatasetPrefilter>> make(DatasetPtr dataset,
                                                        const quarn_table::IndexMetadata& index,
                                                        FilterMaskLoaderPtr filter);

  quarn_core::Result<void> wait_for_ready() const override;
  bool is_empty() const override { return !deletion_ && !filter_; }
  // Stops the process when called before a successful `wait_for_ready`.
  std::shared_ptr<const quarn_core::RowIdMask> mask() const override;
  std::vector<uint64_t> selected_positions(std::span<const uint64_t> row_ids) const override;

 private:
  DatasetPrefilter(SharedPrerequisitePtr<RowIdMaskPtr> deletion,
                   SharedPrerequisitePtr<quarn_core::RowIdMask> filter)
      : deletion_(std::move(deletion)), filter_(std::move(filter)) {}

  mutable std::mutex mu_;
  mutable RowIdMaskPtr combined_mask_;  // guarded by mu_; set once
  // Constant after construction.
  SharedPrerequisitePtr<RowIdMaskPtr> deletion_;
  SharedPrerequisitePtr<quarn_core::RowIdMask> filter_;
};

}  // namespace quarn
