#pragma once

// The disk shuffler of the older IVF build paths. Three phases:
//  1. `partition_assignment_stream`: every input batch gets `__ivf_part_id` (from a
//     precomputed map or the transform chain), loses its rows without a partition or with
//     an unusable vector, and is appended to "unsorted.quarn" (legacy layout) in the
//     shuffler's folder, in the order the tasks finish.
//  2. One chunk job (`write_sorted_shuffle_chunks`) per run of `shuffle_partition_batches`
//     unsorted batches: a counting pass over the partition ids alone sizes every
//     partition's builders exactly, the grouping pass sorts each batch by partition and
//     hands its runs to `shuffle_partitions_v1`, and `partition_builders_to_lists` gives
//     one list row per non-empty partition, written as "{prefix}_{start}.quarn" (current
//     layout, one one-row batch per partition). A chunk without rows writes no file.
//  3. One stream per chunk file, one batch per partition in ascending id; the consumer
//     merges them with `gather_shuffled_partition`.
//
// Stored bytes are input: precomputed shuffle buffers come from outside, so partition ids
// at or past the partition count, a missing or non-UInt32 id column, and shuffled columns
// other than UInt32, UInt64 and fixed-size lists of UInt8 are `Index` errors.
// Logs go to the target "quarn_index::vector::ivf::shuffler". The records are plain values;
// the chunk state is thread-compatible; the streams are consumed by one owner at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <queue>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/builder.h"
#include "platform/columnar/record_batch.h"
#include "platform/objstore/path.h"
#include "platform/runtime/peekable.h"
#include "platform/runtime/stream.h"
#include "quarn-core/error.h"
#include "quarn-index/vector/temp_folder.h"
#include "quarn-index/vector/transform.h"

namespace quarn_index {

inline constexpr std::string_view kLegacyShufflerPrefix = "sorted";
inline constexpr std::string_view kShufflerTarget = "quarn_index::vector::ivf::shuffler";
inline constexpr std::string_view kUnsortedFileName = "unsorted.quarn";
// The scratch folder's name: this stem and six random characters.
inline constexpr std::string_view kShufflerFolderStem = ".tmp";

// The disk shuffler's record, copied into every chunk job.
struct IvfShuffler {
  // The unsorted files, named inside `output_dir`: "unsorted.quarn" once it is written, or
  // the caller's precomputed shuffle buffers.
  std::vector<std::string> unsorted_buffers;
  objstore::Path output_dir;
  std::string prefix;
  std::uint32_t num_partitions = 0;
  // The unsorted files are legacy-layout data files (always, for `new_ivf_shuffler`).
  bool legacy_layout = true;
  // The scratch folder made when no output folder was given; it is removed, with the
  // files in it, once every copy of the shuffler and every chunk stream is gone.
  TempFolderRef temp_folder;
};

// `output_dir` as given (never removed), or a fresh scratch folder ".tmp" + six random
// characters (`IO` when it cannot be made); the prefix as given, or "sorted".
quarn_core::Result<IvfShuffler> new_ivf_shuffler(std::uint32_t num_partitions,
                                                 std::optional<objstore::Path> output_dir,
                                                 std::optional<std::string> prefix);

// The rows of one chunk by partition: the expected row count of every partition, and the
// builders (made on the first batch, with exactly that capacity; none for a count of 0).
struct LegacyChunkState {
  std::vector<std::uint64_t> expected_counts;
  std::vector<std::unique_ptr<columnar::StructBuilder>> builders;
};

// Appends the rows of `batch`, all of one partition, to that partition's builder; an empty
// batch and one whose partition ids are all null are ignored. `Index` errors: "Partition ID
// column not found", rows of several partitions, a partition at or above the chunk's
// count, "partition size was zero but received data for partition {}", and columns of
// another type ("Unexpected column type in shuffled file", "Unexpected fixed size list item
// type in shuffled file"); a refused batch appends nothing.
quarn_core::Result<void> shuffle_partitions_v1(LegacyChunkState& state,
                                               const columnar::RecordBatch& batch);

// One list array of exactly one entry (all of the partition's rows as a struct array) per
// partition that has a builder, in partition order; the builders are emptied.
quarn_core::Result<std::vector<std::shared_ptr<const columnar::ListArray>>>
partition_builders_to_lists(LegacyChunkState& state);

using BatchStream = runtime::Stream<columnar::RecordBatchRef, quarn_core::QuarnError>;
// Row id -> partition id, shared read-only by the assignment tasks.
using PartitionMap = std::unordered_map<std::uint64_t, std::uint32_t>;
using PartitionMapRef = std::shared_ptr<const PartitionMap>;
using IvfTransformerRef = std::shared_ptr<const IvfTransformer>;

// Chunk files are read back one partition row at a time, this many rows decoding ahead.
inline constexpr std::uint32_t kChunkReadAhead = 32;
// Unsorted batches read at once by either pass of a chunk job.
inline constexpr std::size_t kChunkReadsInFlight = 16;

// The rows whose vectors are usable: a fixed-size-list column of Float16, Float32 or
// Float64 elements, all finite, not null; for a list column (several vectors per row) a row
// is kept when it is not null and every one of its vectors is. Other element types keep no
// row. The batch itself is returned when every row is kept. `Index` "KeepFiniteVectors:
// column {} not found in RecordBatch" and "… is not a fixed size list: {type}".
quarn_core::Result<columnar::RecordBatchRef> keep_finite_vectors(
    const columnar::RecordBatchRef& batch, std::string_view column);

// One assignment task: with a non-empty map, `__ivf_part_id` looked up by `_rowid` (`Index`
// "column does not exist" without it; rows the map lacks dropped and their count logged;
// a batch that already has the column is `Index` "… already has column __ivf_part_id"),
// then `keep_finite_vectors`, then the transform chain. An input error is returned as is.
quarn_core::Result<columnar::RecordBatchRef> add_partition_id_column(
    quarn_core::Result<columnar::RecordBatchRef> input, std::string_view column,
    const PartitionMap& map, const IvfTransformer& transformer);

// `add_partition_id_column` over every input batch, at most `compute_thread_count` at once
// on the compute pool, results in completion order; every error (the task's, or the task's
// failure to finish) becomes an `IO` error carrying its display text. `map` may be null.
quarn_core::Result<BatchStream> partition_assignment_stream(BatchStream input, std::string column,
                                                            PartitionMapRef map,
                                                            IvfTransformerRef transformer);

// One piece of a chunk: batches [first, end) of unsorted buffer `file`.
struct ShuffleInputRange {
  std::size_t file = 0;
  std::uint64_t first = 0;
  std::uint64_t end = 0;
  friend bool operator==(const ShuffleInputRange&, const ShuffleInputRange&) = default;
};

// The pieces of global batches [start, end), files in order (`batch_counts` per file).
std::vector<ShuffleInputRange> plan_shuffle_inputs(std::span<const std::uint64_t> batch_counts,
                                                   std::uint64_t start, std::uint64_t end);

// One chunk job: global batches [start, min(start + batches_per_chunk, total)) grouped by
// partition into "{prefix}_{start}.quarn" in the shuffler's folder. Its name, or none when
// the chunk holds no row (no file is written then).
quarn_core::Result<std::optional<std::string>> write_sorted_shuffle_chunks(
    IvfShuffler shuffler, std::span<const std::uint64_t> batch_counts, std::uint64_t start,
    std::uint64_t batches_per_chunk, std::uint64_t total);

// One one-row batch of a chunk file as the batch of that partition's rows (the struct's
// fields as columns). `Index` for a batch that is not a list of structs.
quarn_core::Result<columnar::RecordBatchRef> read_shuffled_partition_batch(
    const columnar::RecordBatch& batch);

// The read-back stream of one chunk file: batch size 1, `kChunkReadAhead` ahead, each batch
// through `read_shuffled_partition_batch`. It holds `temp_folder` while it lives.
quarn_core::Result<BatchStream> open_shuffled_chunk_stream(const objstore::Path& path,
                                                           TempFolderRef temp_folder);

// Unsorted files written earlier, named inside `folder`.
struct PrecomputedShuffleBuffers {
  objstore::Path folder;
  std::vector<std::string> files;

  bool operator==(const PrecomputedShuffleBuffers&) const = default;
};

struct ShuffleIvfOptions {
  std::uint32_t num_partitions = 0;
  std::uint64_t shuffle_partition_batches = 10240;
  std::uint64_t shuffle_partition_concurrency = 2;
  PartitionMapRef precomputed_partitions{};  // null: none
  std::optional<PrecomputedShuffleBuffers> precomputed_shuffle_buffers{};
};

// The whole disk shuffle: the read-back streams of the chunk files, in chunk order (chunks
// without rows have none). `InvalidInput` "shuffle_partition_batches must be at least 1"
// before any work; `IO` "empty stream", "row ID column not found", "partition ID column not
// found" for the assigned stream; the first failing chunk job's error. With precomputed
// buffers `data` is not read. The scratch folder lives as long as the streams.
quarn_core::Result<std::vector<BatchStream>> shuffle_ivf_partitions(
    BatchStream data, std::string column, IvfTransformerRef transformer,
    const ShuffleIvfOptions& options);

// ---- the merge of the chunk streams ----

using PeekableBatchStream = runtime::Peekable<columnar::RecordBatchRef, quarn_core::QuarnError>;

// A stream's next partition.
struct ShuffleMergeEntry {
  std::uint32_t partition = 0;
  std::size_t stream = 0;
};
// Smallest partition on top; among equal partitions the larger stream index.
struct ShuffleMergeOrder {
  bool operator()(const ShuffleMergeEntry& a, const ShuffleMergeEntry& b) const {
    if (a.partition != b.partition) return a.partition > b.partition;
    return a.stream < b.stream;
  }
};
using ShuffleMergeHeap =
    std::priority_queue<ShuffleMergeEntry, std::vector<ShuffleMergeEntry>, ShuffleMergeOrder>;

// Peeks every stream and keys it by its first batch's partition. `IO` "failed to read batch:
// end of stream" for an empty stream, "failed to read batch: {error}" for an error.
quarn_core::Result<ShuffleMergeHeap> open_shuffled_partition_merge(
    std::vector<PeekableBatchStream>& streams);

// Appends the `_rowid` arrays (and, when named, the code column's arrays) of every batch of
// partition `partition` that the streams hold, and re-keys the heap for the next partition.
// Call it for partitions 0, 1, … in order. Errors: `IO` "failed to read batch: unexpected
// end of stream", "failed to read batch: {error}", "IVF Shuffler::failed to read batch:
// {error}"; `Index` "row id column not found", "code column {name} not found", "part id
// column not found".
quarn_core::Result<void> gather_shuffled_partition(ShuffleMergeHeap& heap,
                                                   std::vector<PeekableBatchStream>& streams,
                                                   std::uint32_t partition,
                                                   std::optional<std::string_view> code_column,
                                                   std::vector<columnar::ArrayRef>& row_ids,
                                                   std::vector<columnar::ArrayRef>& codes);

}  // namespace quarn_index
