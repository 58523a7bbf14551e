#pragma once

// The partition pages of a legacy IVF_PQ index file (`index.idx`, see
// "quarn/index/vector/ivf/legacy_file.h"): the rows of every partition, in partition order,
// as their PQ codes row-major and then their row ids, each partition's offset and row count
// appended to the IVF model. The rows come from the disk shuffle of a column and, when an
// index is extended, from the partitions of existing legacy indices, which come first.
//
// Sequential: one call owns its streams; the writer and the model are the caller's, which
// finishes the file afterwards.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "platform/columnar/type.h"
#include "quarn-index/vector/ivf/shuffler.h"
#include "quarn-index/vector/ivf/storage.h"
#include "quarn-index/vector/pq/product_quantizer.h"
#include "quarn-index/vector/transform.h"
#include "quarn-io/object_writer.h"
#include "quarn-linalg/distance_type.h"
#include "quarn/index/vector/legacy_ivf.h"

namespace quarn {

inline constexpr std::string_view kIvfIoLogTarget = "quarn::index::vector::ivf::io";

// For every partition p of `ivf` (its centroid rows), in order: the rows of partition p of
// each index of `existing` in list order (its sub-index must be the legacy PQ index: `Index`
// "Invalid sub index"; a partition without codes adds nothing), then those the merge of
// `streams` holds for p, with codes in "__pq_code". The offset is the writer's position
// and the length the row count; a partition without rows writes no byte, so its offset is
// the next one's. Logs "Wrote partition p in N ms" (Info, "quarn::index::vector::ivf::io")
// for every partition. Errors of loading, of the merge (an empty or failing stream) and of
// the writer pass unchanged; the pages written so far stay in the writer.
Result<void> write_pq_partitions(quarn_io::ObjectWriter& writer, quarn_index::IvfModel& ivf,
                                 std::optional<std::vector<quarn_index::BatchStream>> streams,
                                 std::span<const std::shared_ptr<const LegacyIVFIndex>> existing);

struct IvfPqPartitionOptions {
  quarn_index::PartitionRange partition_range;
  quarn_index::PartitionMapRef precomputed_partitions{};  // null: none
  uint64_t shuffle_partition_batches = 10240;
  uint64_t shuffle_partition_concurrency = 2;
  std::optional<quarn_index::PrecomputedShuffleBuffers> precomputed_shuffle_buffers{};
};

// The pages of `data` (batches of `schema`, which must hold `column` and `_rowid`: `Schema`
// "column <c> does not exist in data stream", then "ROW ID is not set when building index
// partitions"): each row assigned its partition of `ivf` and its code under `pq` (residual
// for L2 and Cosine, Cosine normalised first), rows outside the range or without a usable
// vector dropped, shuffled on disk, then written by `write_pq_partitions` after the rows of
// `existing` (none for a fresh build). A model without centroids is `Index`. Shuffle and
// write errors pass unchanged.
Result<void> build_ivf_pq_partitions(quarn_io::ObjectWriter& writer, const columnar::Schema& schema,
                                     quarn_index::BatchStream data, std::string_view column,
                                     quarn_index::IvfModel& ivf,
                                     const quarn_index::ProductQuantizer& pq,
                                     quarn_linalg::DistanceType distance_type,
                                     const IvfPqPartitionOptions& options,
                                     std::span<const std::shared_ptr<const LegacyIVFIndex>>
                                         existing = {});

}  // namespace quarn
