#pragma once

// Bringing the indices of a table up to date with the rows appended since they were built.
// A table version may list several records ("deltas") under one index name, oldest first;
// together their fragment bitmaps tell which fragments the index covers. Optimising an
// index adds the rows of the fragments none of them covers:
//
//   scalar and full-text  one new version built from the first delta's entries and the rows
//                         of every fragment the first delta does not cover; it replaces
//                         every delta of the name, so the covered fragments are exactly the
//                         new version's;
//   vector                one new version that merges the newest `num_indices_to_merge`
//                         deltas with the new rows, reusing the oldest delta's centroids
//                         and quantizer (nothing is retrained); older deltas stay.
//
// All groups are merged first; one `CreateIndex` transaction (20 attempts) then adds the new
// versions and removes the replaced ones. Files are written under the new uuids before the
// commit; on any error nothing is committed and those folders stay unreferenced.
//
// Runs on the calling thread (the scans, shuffles and builds use the engine's pools).

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/uuid.h"
#include "quarn-core/roaring_bitmap.h"
#include "quarn-index/vector/flat/index.h"
#include "quarn-index/vector/quantizer.h"
#include "quarn-index/vector/transform.h"
#include "quarn-index/vector/vector_index.h"
#include "quarn/dataset.h"
#include "quarn/index/vector/ivf/v2.h"
#include "quarn/transaction.h"

namespace quarn {

struct OptimizeOptions {
  // How many of the newest vector deltas the new version merges (0: none, it holds only the
  // new rows).
  uint64_t num_indices_to_merge = 1;
  // When present, only the indices of these names.
  std::optional<std::vector<std::string>> index_names;
};

// "OptimizeOptions { num_indices_to_merge: 1, index_names: Some([\"a\"]) }".
std::string optimize_options_debug(const OptimizeOptions& options);

// What the merge of one index group gives.
struct DeltaMergeResult {
  base::Uuid uuid;
  // A tail of the group's deltas, in group order.
  std::vector<IndexMetadata> replaced;
  // The fragments the new version covers.
  quarn_core::Bitmap32 fragments;
};

// Optimises every index of `dataset` (or the named ones) and, when any group was merged,
// commits and moves `dataset` to the committed version. A table without indices, or names
// that match none, commits nothing. The first error of any group ends the call before the
// commit; `dataset` is then as it was.
Result<void> optimize_indices(Dataset& dataset, const OptimizeOptions& options);

// The new version of one group (its records in version order). `Index` errors:
// "Append index: no previous index found", "Append index: column <field id> does not exist",
// "Append index: invalid index deltas: [<records>]" (deltas of different types),
// "Append index: invalid index type: <type>"; open, scan, update and merge errors pass.
Result<DeltaMergeResult> merge_delta_indices(const DatasetPtr& dataset,
                                             const std::vector<IndexMetadata>& deltas,
                                             const OptimizeOptions& options);

// The IVF builder pair that extends an index of (sub-index, quantizer): FLAT over FLAT, PQ
// (and FLAT over a binary flat quantizer when `binary`), HNSW over PQ or SQ. `Index`
// "optimizing vector index: unsupported index type IVF_<sub>_<quantizer>" otherwise.
Result<IvfPair> optimize_builder_pair(quarn_index::SubIndexKind sub_index,
                                      quarn_index::QuantizationType quantizer, bool binary);

// One new vector version from the last m = min(deltas, num_indices_to_merge) of `deltas`
// (opened, oldest first) and `new_rows` (vector column then `_rowid`, no null vectors;
// none when no fragment is new): its uuid and m. The first delta decides the layout:
//   legacy IVF_PQ  `index.idx` of the legacy layout: the new rows assigned and encoded with
//                  the first delta's model and quantizer, shuffled on disk, each partition
//                  the merged deltas' rows then the new ones;
//   legacy IVF_HNSW  `NotSupported` in this build;
//   current IVF    the IVF builder of the pair with the first delta's model, quantizer and
//                  distance, HNSW graphs with max level 7, m 20, ef_construction 150,
//                  prefetch distance 2, the merged deltas as the indices to merge.
// `Index` "optimizing vector index: no existing index found" without deltas; "optimizing
// vector index: the sub index isn't PQ or HNSW" for a legacy delta of another sub-index;
// the pair refusals of `optimize_builder_pair`. Shuffle, build and write errors pass.
Result<std::pair<base::Uuid, uint64_t>> optimize_vector_deltas(
    const DatasetPtr& dataset, std::optional<quarn_index::BatchStream> new_rows,
    const std::string& column, const std::vector<quarn_index::VectorIndexPtr>& deltas,
    const OptimizeOptions& options);

}  // namespace quarn
