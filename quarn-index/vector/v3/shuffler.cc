/*
 * Splits a stream of batches by partition id into one file per partition, and serves each
 * partition back as a stream. Batches are split on the compute pool, while the calling thread
 * collects the slices in per-partition buffers and hands them to the file writers every
 * `buffer_size_` batches and once more at the end. Writer creation and the periodic flushes run on
 * the storage pool. The reader is built only after every writer has finished, and it takes over
 * the row counts and the folder handle. With a single partition no file is written and the input
 * stream itself is passed on.
 */
#include "quarn-index/vector/v3/shuffler.h"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <utility>

#include "platform/base/log.h"
#include "platform/runtime/buffered.h"
#include "quarn-arrow/record_batch.h"
#include "quarn-core/compute_pool.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-core/read_batch_params.h"
#include "quarn-file/v2/reader.h"
#include "quarn-file/v2/writer.h"
#include "quarn-index/vector/transform.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/storage_options.h"
#include "quarn-io/store_ops.h"

namespace quarn_index {
namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::Result;
using quarn_file::v2::FileWriter;

constexpr std::string_view kTarget = "quarn_index::vector::v3::shuffler";
// Partition files created at once.
constexpr std::size_t kCreateConcurrency = 10;

using Slices = std::vector<std::vector<RecordBatchRef>>;

// The schema travels with the slices because every slice list may be empty, as when all ids are
// null, and the writers still need a schema to be created.
struct Split {
  columnar::SchemaRef schema;
  Slices slices;
};

// Gives `buffered` a way to turn a task that could not be joined into an ordinary error of the
// stream.
QuarnError join_error(runtime::JoinError error) {
  return quarn_core::join_error_to_quarn_error(std::move(error));
}

// The stream of `tasks` run at most `n` at once on the storage pool, every result drained,
// so no task outlives the data it was handed; the first error in task order wins.
template <class F>
Result<void> run_all(std::size_t count, std::size_t n, F task) {
  std::vector<std::size_t> indices(count);
  for (std::size_t i = 0; i < count; ++i) indices[i] = i;
  auto results =
      runtime::buffered(runtime::Stream<std::size_t, QuarnError>::from_values(std::move(indices)),
                        n, quarn_io::io_pool().blocking(), std::move(task), join_error);
  std::optional<QuarnError> first;
  while (auto item = results.next()) {
    // Later errors are dropped, but the loop goes on so that the remaining tasks are still waited
    // for.
    if (!item->has_value() && !first) first.emplace(std::move(*item).error());
  }
  if (first) return std::unexpected(std::move(*first));
  return {};
}

}  // namespace

// The writers and `FileShuffleReader` both take the name from here, so partition 3 is written to
// and read from "ivf_3.quarn". The two sides must keep using the same function.
std::string partition_file_name(std::size_t partition) {
  return fmt::format("ivf_{}.quarn", partition);
}

// ---- StreamPartitionReader ----

Result<std::optional<BatchStream>> StreamPartitionReader::read_partition(std::size_t) const {
  // The whole input is the one partition, so the index is ignored. The lock makes check and take
  // one step: of two concurrent callers, one gets the stream and the other the error.
  std::lock_guard lock(mu_);
  if (!input_)
    return std::unexpected(QuarnError::internal("the partition has been read and consumed"));
  std::optional<BatchStream> out = std::move(input_);
  // A moved-from optional still counts as holding a value, so this reset is what makes the next
  // call report the partition as consumed.
  input_.reset();
  return out;
}

// ---- FileShuffleReader ----

Result<std::optional<BatchStream>> FileShuffleReader::read_partition(std::size_t partition) const {
  if (partition >= partition_sizes_.size()) {
    return std::unexpected(QuarnError::index(fmt::format(
        "shuffle reader: partition {} of {} partitions", partition, partition_sizes_.size())));
  }
  // A partition without rows has a file too, so it is opened like the others.
  QUARN_ASSIGN_OR_RETURN(
      auto file, scheduler_->open_file(output_dir_.child(partition_file_name(partition)), 0));
  QUARN_ASSIGN_OR_RETURN(auto reader, quarn_file::v2::open_file_reader(
                                          std::move(file), std::nullopt, nullptr, {}, {}));
  QUARN_ASSIGN_OR_RETURN(auto read,
                         reader->read_stream(quarn_core::ReadBatchParams::range_full(),
                                             kShuffleReadBatchSize, kShuffleReadAhead, ""));
  // The stream holds its own copy of the folder handle, which keeps the handle alive while batches
  // are read even if the reader is gone by then.
  return BatchStream::from_fn(
      [stream = std::move(read.stream), folder = folder_]() mutable { return stream.next(); });
}

Result<std::size_t> FileShuffleReader::partition_size(std::size_t partition) const {
  if (partition >= partition_sizes_.size()) {
    return std::unexpected(QuarnError::index(fmt::format(
        "shuffle reader: partition {} of {} partitions", partition, partition_sizes_.size())));
  }
  return partition_sizes_[partition];
}

// ---- splitting ----

Result<Slices> shuffle_v3_split_batch(const columnar::RecordBatch& batch,
                                      std::size_t num_partitions) {
  const auto ids = columnar::downcast<columnar::UInt32Array>(batch.column_by_name(kPartIdColumn));
  if (!ids) return std::unexpected(QuarnError::index("Partition ID column not found"));
  // A stable counting sort: rows of one partition keep their input order.
  std::vector<std::uint64_t> counts(num_partitions + 1, 0);
  // Counts go one slot to the right, so that the running sum turns them into start positions. Ids
  // 1, 0, 1, null with two partitions count as 0, 1, 2 and sum to 0, 1, 3: partition 0 takes
  // sorted rows [0, 1), partition 1 takes [1, 3).
  for (std::int64_t row = 0; row < ids->length(); ++row) {
    if (ids->is_null(row)) continue;
    const std::uint32_t id = ids->value(row);
    // This pass checks every non-null id, which lets the second pass index `next` without checking
    // again.
    if (id >= num_partitions) {
      return std::unexpected(QuarnError::index(
          fmt::format("Partition ID {} is out of range for {} partitions", id, num_partitions)));
    }
    ++counts[id + 1];
  }
  for (std::size_t p = 0; p < num_partitions; ++p) counts[p + 1] += counts[p];
  // The last sum is the number of rows with an id, so null rows have no place in the order and are
  // dropped.
  std::vector<std::uint64_t> order(counts[num_partitions]);
  // A separate copy of the start positions is advanced while placing rows, because `counts` is
  // needed intact for the slicing below. For the ids above, `order` becomes 1, 0, 2.
  std::vector<std::uint64_t> next(counts.begin(), counts.end() - 1);
  for (std::int64_t row = 0; row < ids->length(); ++row) {
    if (ids->is_valid(row)) order[next[ids->value(row)]++] = static_cast<std::uint64_t>(row);
  }
  Slices slices(num_partitions);
  // A batch without rows or with null ids only still yields one (empty) list per partition, which
  // is the shape `append` walks.
  if (order.empty()) return slices;
  // The rows are gathered once for the whole batch; each partition is then a contiguous slice of
  // the result.
  QUARN_ASSIGN_OR_RETURN(auto sorted, quarn_arrow::batch_take_rows(
                                          batch, *columnar::UInt64Array::from(std::move(order))));
  for (std::size_t p = 0; p < num_partitions; ++p) {
    const auto start = static_cast<std::int64_t>(counts[p]);
    const auto length = static_cast<std::int64_t>(counts[p + 1]) - start;
    // Partitions this batch does not touch get no slice, so no zero-row batches pile up in the
    // buffers.
    if (length == 0) continue;
    QUARN_ASSIGN_OR_RETURN(auto slice, sorted->slice(start, length));
    slices[p].push_back(std::move(slice));
  }
  return slices;
}

// ---- FileShuffler ----

Result<std::unique_ptr<FileShuffler>> FileShuffler::create(std::optional<objstore::Path> output_dir,
                                                           std::size_t num_partitions,
                                                           std::size_t buffer_size) {
  TempFolderRef folder;
  if (!output_dir) {
    // Only without a given directory is a temporary folder made. Otherwise `folder` stays empty
    // and the caller's directory is used.
    QUARN_ASSIGN_OR_RETURN(folder, TempFolder::create("quarn-ivf-shuffle"));
    output_dir = folder->store_path();
  }
  return std::unique_ptr<FileShuffler>(
      new FileShuffler(std::move(*output_dir), quarn_io::local_store(), num_partitions,
                       std::max<std::size_t>(buffer_size, 1), std::move(folder)));
}

namespace {

// What one shuffle call owns: the buffered slices, the sizes and the writers, touched by the
// shuffling thread alone (flush tasks each take one partition's writer and slices and are
// all waited for).
class ShuffleState {
 public:
  ShuffleState(const quarn_io::ObjectStore& store, const objstore::Path& dir, std::size_t n)
      : store_(store), dir_(dir), sizes_(n, 0), buffers_(n) {}

  // True once `create_writers` has succeeded, as that is where `writers_` is filled.
  bool started() const { return !writers_.empty(); }
  std::vector<std::size_t> sizes() const { return sizes_; }

  Result<void> create_writers(const columnar::Schema& arrow_schema) {
    QUARN_ASSIGN_OR_RETURN(quarn_core::Schema schema, quarn_core::schema_from_arrow(arrow_schema));
    const std::size_t n = sizes_.size();
    // Sized before the tasks start, so each task fills its own element without a lock and the
    // vector is not reallocated under them.
    std::vector<std::unique_ptr<FileWriter>> writers(n);
    QUARN_TRY(run_all(n, kCreateConcurrency, [&](std::size_t p) -> Result<std::size_t> {
      const objstore::Path path = dir_.child(partition_file_name(p));
      QUARN_ASSIGN_OR_RETURN(auto sink, quarn_io::create_object_writer(store_, path));
      QUARN_ASSIGN_OR_RETURN(writers[p],
                             FileWriter::create(std::move(sink), path.as_str(), schema, {}));
      return p;
    }));
    // Assigned only when every writer exists; a failed creation leaves the state not started.
    writers_ = std::move(writers);
    return {};
  }

  void append(Slices slices) {
    for (std::size_t p = 0; p < slices.size(); ++p) {
      for (auto& slice : slices[p]) buffers_[p].push_back(std::move(slice));
    }
  }

  // Every partition's slices on its own writer, the partitions at once.
  Result<void> flush() {
    // Must come before the buffers are cleared, since the partition sizes are taken from the
    // buffered slices.
    count_buffered();
    const std::size_t n = buffers_.size();
    // The limit equals the number of partitions, so a slow partition does not hold back the start
    // of another.
    QUARN_TRY(run_all(n, n, [this](std::size_t p) -> Result<std::size_t> {
      QUARN_TRY(writers_[p]->write_batches(buffers_[p]));
      return p;
    }));
    for (auto& buffer : buffers_) buffer.clear();
    return {};
  }

  // The rest, partition after partition, then every writer finished in partition order.
  Result<void> finish() {
    // Adds only the slices that arrived after the last flush, as earlier ones were counted and
    // cleared there. Without it the reported sizes would miss the tail.
    count_buffered();
    for (std::size_t p = 0; p < buffers_.size(); ++p) {
      for (const auto& slice : buffers_[p]) QUARN_TRY(writers_[p]->write_batch(*slice));
      buffers_[p].clear();
    }
    // Writers that received no rows are finished as well.
    for (auto& writer : writers_) QUARN_TRY(writer->finish());
    return {};
  }

 private:
  // Adds to the running totals, so each slice may be seen once only: a caller has to clear the
  // buffers before the next count.
  void count_buffered() {
    for (std::size_t p = 0; p < buffers_.size(); ++p) {
      for (const auto& slice : buffers_[p])
        sizes_[p] += static_cast<std::size_t>(slice->num_rows());
    }
  }

  // Held by reference; the store and the path belong to the shuffler, which outlives the
  // `ShuffleState` that `shuffle` keeps on its stack.
  const quarn_io::ObjectStore& store_;
  const objstore::Path& dir_;
  std::vector<std::size_t> sizes_;
  Slices buffers_;
  std::vector<std::unique_ptr<FileWriter>> writers_;
};

}  // namespace

Result<ShuffleReaderRef> FileShuffler::shuffle(BatchStream input) {
  // The batches are not looked at here, so neither the check for a partition id column nor the
  // refusal of an empty input below applies.
  if (num_partitions_ == 1) return std::make_shared<StreamPartitionReader>(std::move(input));
  QUARN_ASSIGN_OR_RETURN(runtime::PoolHandle pool, quarn_core::compute_runtime());
  QUARN_ASSIGN_OR_RETURN(std::size_t threads, quarn_core::compute_thread_count());
  const std::size_t n = num_partitions_;
  // At most one split per compute thread is in progress. The task captures only `n` by value and
  // owns its batch, so it does not depend on `state` when an error below returns early.
  auto splits = runtime::buffered(
      std::move(input), std::max<std::size_t>(threads, 1), pool.blocking(),
      [n](RecordBatchRef batch) -> Result<Split> {
        QUARN_ASSIGN_OR_RETURN(Slices slices, shuffle_v3_split_batch(*batch, n));
        return Split{batch->schema(), std::move(slices)};
      },
      join_error);
  ShuffleState state(*file_store_, output_dir_, n);
  std::size_t counter = 0;
  while (auto item = splits.next()) {
    if (!item->has_value()) return std::unexpected(std::move(*item).error());
    Split split = std::move(**item);
    // Writers wait for the first batch because it supplies the schema. All partition files are
    // created then, including those that stay empty.
    if (!state.started()) QUARN_TRY(state.create_writers(*split.schema));
    state.append(std::move(split.slices));
    ++counter;
    // `create` raises a buffer size of 0 to 1, which keeps this division valid. With a buffer size
    // of 4 and 10 batches, flushes follow batches 4 and 8 and `finish` writes the last 2.
    if (counter % buffer_size_ == 0) {
      base::log_info(kTarget, "shuffle {} batches, flushing", counter);
      QUARN_TRY(state.flush());
    }
  }
  // Without a batch there is no schema, so no files could be created and the empty input is
  // refused.
  if (!state.started()) {
    return std::unexpected(quarn_core::invalid_input_error("there should be at least one batch"));
  }
  // Has to precede both the reader and `sizes()`: it writes the remaining slices, completes the
  // files and adds the last rows to the counts.
  QUARN_TRY(state.finish());
  QUARN_ASSIGN_OR_RETURN(std::uint64_t budget,
                         quarn_io::default_io_buffer_size(file_store_->io_parallelism));
  QUARN_ASSIGN_OR_RETURN(auto scheduler, quarn_io::ScanScheduler::create(file_store_, budget));
  // The sizes are copied out because `state` ends with this call. Passing the folder handle lets
  // the files stay in place for the reader independently of the shuffler.
  return std::make_shared<FileShuffleReader>(output_dir_, state.sizes(), std::move(scheduler),
                                             folder_);
}

}  // namespace quarn_index
