#pragma once

// Taking chosen rows of one dataset version as one batch, in the order the caller names
// them: by stable row id, by row address (fragment id in the upper 32 bits, physical offset
// below), or by offset among the live rows of the version.
//
// A list of addresses is read by one of three strategies: consecutive addresses of one
// fragment as one range read; strictly ascending addresses as one take per fragment run,
// concatenated; anything else (unsorted, duplicates) reads every distinct row once and puts
// rows back into the caller's order in memory. Deleted rows are never returned. Blob
// storage-class columns are taken from the sibling dataset in `_blobs` by row id and joined
// beside the stored columns.
//
// Per-fragment reads run at most the store's I/O thread count at once and are consumed in
// order, so results never depend on completion order. Nothing is written; takes share the
// dataset, its caches and the projection read-only and may run concurrently.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/record_batch.h"
#include "platform/runtime/stream.h"
#include "quarn/dataset.h"
#include "quarn/dataset/fragment.h"
#include "quarn/dataset/projection.h"
#include "quarn/dataset/shared_stream.h"

namespace quarn {

struct TakeRequest {
  std::optional<std::vector<uint64_t>> row_ids;
  // Wins over `row_ids` when both are set; resolved ids are stored here.
  std::optional<std::vector<uint64_t>> row_addrs;
  DatasetPtr dataset;
  OutputProjectionPtr projection;
};

// The rows of `row_ids` (in that order) with the projection asked for.
Result<columnar::RecordBatchRef> take_rows(const Dataset& dataset,
                                           std::span<const uint64_t> row_ids,
                                           const ProjectionRequest& projection);

// A request of `row_ids` with the projection resolved against the dataset schema.
Result<TakeRequest> take_builder_from_ids(DatasetPtr dataset, std::span<const uint64_t> row_ids,
                                          const ProjectionRequest& projection);

// Empty lists give a zero-row batch of the output schema without reading anything; blob
// columns go through the sibling dataset.
Result<columnar::RecordBatchRef> execute_take(TakeRequest& request);

// The core take of the stored columns, then `projection`'s output expressions.
// InvalidInput "_rowaddr belongs to non-existent fragment: <addr>" (one range) and
// "_rowaddr <addr> belongs to non-existent fragment: <id>" (sorted runs); unsorted lists
// simply yield no rows for missing fragments.
Result<columnar::RecordBatchRef> take_rows(TakeRequest& request,
                                           const OutputProjection& projection);

// Row ids to addresses through the row-id index (ids it lacks are dropped); without stable
// row ids the ids are the addresses.
Result<void> resolve_row_addresses(TakeRequest& request);

// The output expressions evaluated on `batch`; the batch itself without any.
Result<columnar::RecordBatchRef> apply_projection_to_batch(const OutputProjection& projection,
                                                           columnar::RecordBatchRef batch);

// The manifest fragment with that id (searched from the front); none when absent.
std::optional<DatasetFragment> fragment_by_id(const DatasetPtr& dataset, uint64_t id);

// Every child taken by `indices` (struct children recursively); a slot is valid where the
// index and the struct slot are.
Result<columnar::ArrayRef> take_struct_rows(const columnar::StructArray& array,
                                            const columnar::UInt64Array& indices);

// The rows at these live-row offsets (counted over fragments in manifest order), in the
// caller's order. An offset at or past the version's live rows is `InvalidInput`
// "Offset <o> is out of range: the version has <n> rows".
Result<columnar::RecordBatchRef> take_offsets(const Dataset& dataset,
                                              std::span<const uint64_t> offsets,
                                              const ProjectionRequest& projection);

using OffsetRange = std::pair<uint64_t, uint64_t>;  // [start, end)
using OffsetRangeStream = runtime::Stream<OffsetRange, QuarnError>;

// One batch per input range, in input order, with at most `batch_readahead` takes running
// at once on the compute pool. An error item or a failed take is an error item in its
// place; later ranges are still taken.
BatchResultStream take_range_stream(DatasetPtr dataset, OffsetRangeStream ranges,
                                    OutputProjectionPtr projection, size_t batch_readahead);

// The values whose row (by the parallel `addrs`) is live: its fragment exists and the
// offset is not deleted; in their given order.
Result<std::vector<uint64_t>> filter_live_rows(const Dataset& dataset,
                                               std::span<const uint64_t> values,
                                               std::span<const uint64_t> addrs);

// The row ids among `row_ids` whose rows are still live in this version (in their order):
// ids the row-id index no longer holds, rows of gone fragments and deleted rows are dropped.
Result<std::vector<uint64_t>> filter_live_row_ids(const Dataset& dataset,
                                                  std::span<const uint64_t> row_ids);

}  // namespace quarn
