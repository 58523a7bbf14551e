#pragma once

// The index store: the only way index code reads, writes and copies its files. The files of
// one index are small data files in one directory (`_indices/<uuid>` under the dataset's
// base path); each index kind fixes their names. A trainer asks the store for a writer by
// file name and schema; a loaded index asks it for a reader by file name.
//
// Writers always produce current-format files (version 2.0). Readers read current-format
// files and, through a fallback, index files of the legacy layout.
//
// Stores and readers are immutable and thread-safe: a store is shared by every index loaded
// from its directory, a reader by concurrent searches. A writer belongs to one task; a file
// whose writer was not finished is incomplete and must not be opened.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/columnar/record_batch.h"
#include "quarn-core/cache.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-index/index.h"
#include "quarn-io/object_store.h"
#include "quarn-io/scheduler.h"

namespace quarn_index {

// Rows per batch when a file is re-written into a store that does not share this store's
// object store.
inline constexpr uint64_t kIndexFileCopyBatchRows = 4096;

class IndexFileWriter {
 public:
  virtual ~IndexFileWriter() = default;
  // Takes the batch's rows. The bytes of its pages may still be on their way when this
  // returns; a failure among them is the result of a later write or of the finish.
  virtual Result<void> write_batch(const columnar::RecordBatch& batch) = 0;
  // Completes the file. Called once.
  virtual Result<void> finish() = 0;
  // Puts every pair into the file's schema metadata (replacing a key already there), then
  // completes the file.
  virtual Result<void> finish_with_metadata(const std::map<std::string, std::string>& metadata) = 0;
};

class IndexFileReader {
 public:
  virtual ~IndexFileReader() = default;
  // Current format: rows i × size up to min((i + 1) × size, row_count). Legacy format: the
  // file's stored batch i, whole (the size is not used).
  virtual Result<columnar::RecordBatchRef> read_batch_at(uint64_t batch,
                                                         uint64_t batch_size) const = 0;
  // Rows [start, end) of the named columns (all when absent) as one batch; start >= end
  // gives an empty batch with the file's columns. A name the schema lacks is an error.
  virtual Result<columnar::RecordBatchRef> read_rows(
      uint64_t start, uint64_t end,
      std::optional<std::span<const std::string>> columns = std::nullopt) const = 0;
  // The same rows of the named columns in a batch whose schema carries none of the file's
  // metadata, for readers of many small ranges of a file whose metadata is large: a read
  // then does not copy that metadata into its schemas.
  virtual Result<columnar::RecordBatchRef> read_rows_bare(
      uint64_t start, uint64_t end, std::span<const std::string> columns) const {
    return read_rows(start, end, columns);
  }
  // The rows at `rows` (strictly ascending) of the named columns (all when absent), in that
  // order, as one batch; no rows give an empty batch with the file's columns. A row past the
  // file or a name the schema lacks is an error. Current-format files take all the rows in
  // one read; otherwise each run of neighbouring rows is one `read_rows`.
  virtual Result<columnar::RecordBatchRef> take_rows(
      std::span<const uint64_t> rows,
      std::optional<std::span<const std::string>> columns = std::nullopt) const;
  // The legacy layout's stored batches; a current-format file has none and refuses
  // (NotSupported "not implemented: v2 format has no concept of row groups").
  virtual Result<uint32_t> batch_count() const = 0;
  virtual uint64_t row_count() const = 0;
  // The file's schema, metadata included.
  virtual const quarn_core::Schema& schema() const = 0;
};

class IndexFileStore {
 public:
  virtual ~IndexFileStore() = default;
  virtual std::string debug() const = 0;
  // The store's record plus its parts in a fresh pass.
  virtual uint64_t deep_size_of() const = 0;
  // Memory of the store's parts; a part shared with other objects counts once per pass.
  virtual uint64_t deep_size_of_children(DeepSizeContext& context) const = 0;
  // The store for downcasts to its concrete type.
  virtual AnyRef as_any() const = 0;
  // The number of I/O requests worth issuing at once.
  virtual uint64_t io_parallelism() const = 0;
  virtual Result<std::unique_ptr<IndexFileWriter>> create_file(
      std::string_view name, const columnar::Schema& schema) const = 0;
  // A writer that holds at most about `buffer_bytes` of unwritten column data before it cuts
  // pages, for writers that must stay within a memory bound. A store without such a bound
  // gives its usual writer.
  virtual Result<std::unique_ptr<IndexFileWriter>> create_bounded_file(
      std::string_view name, const columnar::Schema& schema, uint64_t buffer_bytes) const {
    (void)buffer_bytes;
    return create_file(name, schema);
  }
  // `create_file` for a caller whose batches are made for the file and hold little beyond
  // the rows written: a store may keep them as given until their pages are encoded rather
  // than copy them first. The same file and errors as `create_file`.
  virtual Result<std::unique_ptr<IndexFileWriter>> create_file_of_own_batches(
      std::string_view name, const columnar::Schema& schema) const {
    return create_file(name, schema);
  }
  virtual Result<std::shared_ptr<const IndexFileReader>> open_file(std::string_view name) const = 0;
  // `open_file` for a caller that goes on to read every row: a store may start fetching the
  // whole file at once, so that the reads of its rows need not wait for the read of its
  // metadata. The same reader and errors as `open_file`.
  virtual Result<std::shared_ptr<const IndexFileReader>> open_whole_file(
      std::string_view name) const {
    return open_file(name);
  }
  // The file `name` of this store as the file `name` of `dest`.
  virtual Result<void> copy_file(std::string_view name, const IndexFileStore& dest) const = 0;
};

// The index store over an object store. Current-format readers read through the store's
// scan scheduler (budget: the I/O thread count × 32 MiB); legacy readers read through the
// object store. Both keep their file metadata in the given file-metadata cache, the one the
// dataset uses.
class QuarnIndexStore final : public IndexFileStore {
 public:
  // Fails only when the scheduler cannot be created (malformed I/O settings).
  static Result<std::shared_ptr<const QuarnIndexStore>> create(
      quarn_io::ObjectStorePtr object_store, objstore::Path index_dir,
      std::optional<quarn_core::FileMetadataCache> metadata_cache = std::nullopt);

  // QuarnIndexStore { object_store: ..., index_dir: "...", metadata_cache: ..., scheduler: ... }
  std::string debug() const override;
  uint64_t deep_size_of() const override;
  uint64_t deep_size_of_children(DeepSizeContext& context) const override;
  AnyRef as_any() const override { return AnyRef::of(*this); }
  // `QUARN_IO_THREADS` when set, else the object store's own I/O parallelism (also when
  // the setting is malformed: the store was created with it, so that cannot happen here).
  uint64_t io_parallelism() const override;
  Result<std::unique_ptr<IndexFileWriter>> create_file(
      std::string_view name, const columnar::Schema& schema) const override;
  Result<std::unique_ptr<IndexFileWriter>> create_bounded_file(
      std::string_view name, const columnar::Schema& schema, uint64_t buffer_bytes) const override;
  // The writer keeps the batches it collects, which it counts by all the memory they hold
  // (a slice by its whole buffers), so what it holds stays within its usual bound.
  Result<std::unique_ptr<IndexFileWriter>> create_file_of_own_batches(
      std::string_view name, const columnar::Schema& schema) const override;
  // A file that is not of the current format (`VersionConflict`) is opened again as a
  // self-describing legacy file; every other failure is returned.
  Result<std::shared_ptr<const IndexFileReader>> open_file(std::string_view name) const override;
  // A local file is handed to the system's read-ahead whole before its metadata is read.
  Result<std::shared_ptr<const IndexFileReader>> open_whole_file(
      std::string_view name) const override;
  // To a `QuarnIndexStore` on the same object store (or on the local file system from the
  // local file system): the object store's copy, no bytes through the process. To any other
  // store: the file is re-written there in ranges of `kIndexFileCopyBatchRows` rows.
  Result<void> copy_file(std::string_view name, const IndexFileStore& dest) const override;

  const quarn_io::ObjectStorePtr& object_store() const { return object_store_; }
  const objstore::Path& index_dir() const { return index_dir_; }
  const std::optional<quarn_core::FileMetadataCache>& metadata_cache() const {
    return metadata_cache_;
  }
  const std::shared_ptr<quarn_io::ScanScheduler>& scheduler() const { return scheduler_; }

  QuarnIndexStore(quarn_io::ObjectStorePtr object_store, objstore::Path index_dir,
                  std::optional<quarn_core::FileMetadataCache> metadata_cache,
                  std::shared_ptr<quarn_io::ScanScheduler> scheduler)
      : object_store_(std::move(object_store)),
        index_dir_(std::move(index_dir)),
        metadata_cache_(std::move(metadata_cache)),
        scheduler_(std::move(scheduler)) {}

 private:
  // Whether `other`'s directory can be reached with this store's object store.
  bool shares_object_store(const QuarnIndexStore& other) const;
  Result<void> rewrite_file(std::string_view name, const IndexFileStore& dest) const;
  // `open_file`, with the whole file handed to read-ahead first when `whole`.
  Result<std::shared_ptr<const IndexFileReader>> open(std::string_view name, bool whole) const;

  quarn_io::ObjectStorePtr object_store_;
  objstore::Path index_dir_;
  std::optional<quarn_core::FileMetadataCache> metadata_cache_;
  std::shared_ptr<quarn_io::ScanScheduler> scheduler_;
};

// The directory of index `uuid` of a dataset whose base path is `base`: base/_indices/uuid.
objstore::Path index_directory(const objstore::Path& base, std::string_view uuid);

}  // namespace quarn_index
