#pragma once

// Regrouping of an IVF build's rows by partition. `FileShuffler` splits the incoming
// batches (each carrying `__ivf_part_id`) by partition on the compute pool, buffers the
// zero-copy slices, and every `buffer_size` input batches writes them to one data file per
// partition, "ivf_{i}.quarn", on the local disk; its `FileShuffleReader` streams each
// partition back. With a single partition nothing is split or written: the input stream
// itself is the partition (`StreamPartitionReader`).
//
// Rows whose partition id is null (vectors without a partition) are dropped; an id at or
// above the partition count is an `Index` error.
//
// Readers are thread-safe: several partitions may be read at once. A shuffler runs one
// `shuffle` at a time.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "platform/objstore/path.h"
#include "platform/runtime/stream.h"
#include "quarn-core/error.h"
#include "quarn-index/vector/temp_folder.h"
#include "quarn-io/object_store.h"
#include "quarn-io/scheduler.h"

namespace quarn_index {

using BatchStream = runtime::Stream<columnar::RecordBatchRef, quarn_core::QuarnError>;

// Input batches between two flushes.
inline constexpr std::size_t kShuffleBufferSize = 4096;
// Rows per batch read back, and batches decoded ahead of the reader.
inline constexpr std::uint32_t kShuffleReadBatchSize = 4096;
inline constexpr std::uint32_t kShuffleReadAhead = 16;

class ShuffleReader {
 public:
  virtual ~ShuffleReader() = default;
  // The partition's rows, or none.
  virtual quarn_core::Result<std::optional<BatchStream>> read_partition(
      std::size_t partition) const = 0;
  virtual quarn_core::Result<std::size_t> partition_size(std::size_t partition) const = 0;
};
using ShuffleReaderRef = std::shared_ptr<const ShuffleReader>;

class Shuffler {
 public:
  virtual ~Shuffler() = default;
  virtual quarn_core::Result<ShuffleReaderRef> shuffle(BatchStream input) = 0;
};

// The whole input as its only partition, handed out once: a later read is `Internal` "the
// partition has been read and consumed". Every partition's size reads 1.
class StreamPartitionReader final : public ShuffleReader {
 public:
  explicit StreamPartitionReader(BatchStream input) : input_(std::move(input)) {}
  quarn_core::Result<std::optional<BatchStream>> read_partition(
      std::size_t partition) const override;
  quarn_core::Result<std::size_t> partition_size(std::size_t) const override { return 1; }

 private:
  mutable std::mutex mu_;
  mutable std::optional<BatchStream> input_;  // guarded by mu_
};

// The partition files of a finished shuffle: every partition has one, also when empty. A
// partition's stream yields batches of 4096 rows, 16 decoded ahead; it keeps the files'
// temporary folder (if any) alive. A partition index past the last is `Index`.
class FileShuffleReader final : public ShuffleReader {
 public:
  FileShuffleReader(objstore::Path output_dir, std::vector<std::size_t> partition_sizes,
                    std::shared_ptr<quarn_io::ScanScheduler> scheduler, TempFolderRef folder)
      : output_dir_(std::move(output_dir)),
        partition_sizes_(std::move(partition_sizes)),
        scheduler_(std::move(scheduler)),
        folder_(std::move(folder)) {}
  quarn_core::Result<std::optional<BatchStream>> read_partition(
      std::size_t partition) const override;
  quarn_core::Result<std::size_t> partition_size(std::size_t partition) const override;

 private:
  objstore::Path output_dir_;
  std::vector<std::size_t> partition_sizes_;
  std::shared_ptr<quarn_io::ScanScheduler> scheduler_;
  TempFolderRef folder_;
};

class FileShuffler final : public Shuffler {
 public:
  // The files go to `output_dir` (a local folder the caller owns and removes), or without
  // one to a fresh temporary folder that is removed once this shuffler and every reader and
  // stream of its partitions have been dropped, on failure as on success.
  static quarn_core::Result<std::unique_ptr<FileShuffler>> create(
      std::optional<objstore::Path> output_dir, std::size_t num_partitions,
      std::size_t buffer_size = kShuffleBufferSize);

  // Errors of the input, the splits, file creation, writes and finishing end the shuffle
  // with that error. More than one partition and an empty input: `InvalidInput` "there
  // should be at least one batch".
  quarn_core::Result<ShuffleReaderRef> shuffle(BatchStream input) override;

  const objstore::Path& output_dir() const { return output_dir_; }

 private:
  FileShuffler(objstore::Path output_dir, quarn_io::ObjectStorePtr store,
               std::size_t num_partitions, std::size_t buffer_size, TempFolderRef folder)
      : output_dir_(std::move(output_dir)),
        file_store_(std::move(store)),
        num_partitions_(num_partitions),
        buffer_size_(buffer_size),
        folder_(std::move(folder)) {}

  objstore::Path output_dir_;
  quarn_io::ObjectStorePtr file_store_;
  std::size_t num_partitions_;
  std::size_t buffer_size_;
  TempFolderRef folder_;
};

// The rows of `batch` by partition id, ascending: one list of zero-copy slices of the
// sorted rows per partition (empty for a partition without rows); rows with a null id are
// left out. `Index` "Partition ID column not found" without a UInt32 `__ivf_part_id`, and for
// an id at or above `num_partitions`.
quarn_core::Result<std::vector<std::vector<columnar::RecordBatchRef>>> shuffle_v3_split_batch(
    const columnar::RecordBatch& batch, std::size_t num_partitions);

// "ivf_{partition}.quarn".
std::string partition_file_name(std::size_t partition);

}  // namespace quarn_index
