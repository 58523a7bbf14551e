#pragma once

// The legacy shuffler of the older IVF build: the driver sorts each loaded batch by
// `__ivf_part_id`, hands every run of one partition's rows to `shuffle_partitions_v1`, and
// after each chunk collects one list entry per partition with `partition_builders_to_lists`,
// which it writes as the sorted chunk file "{prefix}_{chunk}.quarn" in `output_dir`.
//
// Chunk columns may be UInt32, UInt64 or fixed-size lists of UInt8 (the row ids, partition
// ids and codes the build writes); input nulls are not carried over. Thread-compatible.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/builder.h"
#include "platform/columnar/record_batch.h"
#include "platform/objstore/path.h"
#include "quarn-core/error.h"
#include "quarn-index/vector/temp_folder.h"

namespace quarn_index {

inline constexpr std::string_view kLegacyShufflerPrefix = "sorted";

struct LegacyShuffler {
  // The unsorted shuffle files; the driver names "unsorted.quarn" after writing it.
  std::vector<std::string> unsorted_files;
  objstore::Path output_dir;
  std::string prefix;
  std::uint32_t num_partitions = 0;
  // The temporary folder made when no output folder was given; it is removed, with the
  // chunk files in it, once every copy of the shuffler (and of this handle) is gone.
  TempFolderRef temp_folder;
};

// `output_dir` as given, or a fresh temporary folder (`IO` when it cannot be made); the
// prefix as given, or "sorted".
quarn_core::Result<LegacyShuffler> legacy_shuffler_new(std::uint32_t num_partitions,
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

}  // namespace quarn_index
