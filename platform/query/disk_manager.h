#pragma once

// Spill files. A `DiskManager` makes temporary files in a folder of its own under a base
// folder (the system's temporary folder by default); a `TempFile` deletes its file when
// the last reference goes, and the folder (made with the first file) goes with the manager. A disabled manager
// refuses to make files (ResourcesExhausted), which makes spilling operators fail.
//
// Spill format (private to one process, never read from elsewhere): per batch, its byte
// length, then the row count and each column's ArrayData tree (length, null count, validity,
// buffers, children, dictionary), all lengths as little-endian 64-bit numbers. Reading checks every
// length against the file and validates the arrays.
//
// Thread safety: DiskManager is thread-safe; a TempFile is immutable.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "platform/query/error.h"

namespace query {

class TempFile {
 public:
  explicit TempFile(std::filesystem::path path) : path_(std::move(path)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

class DiskManager {
 public:
  // Files under `base` (the system temporary folder when absent).
  static Result<std::shared_ptr<DiskManager>> make(
      std::optional<std::filesystem::path> base = std::nullopt);
  static std::shared_ptr<DiskManager> disabled();
  ~DiskManager();

  bool enabled() const { return enabled_; }
  // A new empty file; `purpose` becomes part of its name.
  Result<std::shared_ptr<TempFile>> create_tmp_file(const std::string& purpose);

 private:
  DiskManager(std::filesystem::path dir, bool enabled) : dir_(std::move(dir)), enabled_(enabled) {}

  std::mutex mu_;
  std::filesystem::path dir_;
  bool enabled_;
  uint64_t next_ = 0;
  bool made_ = false;  // the folder exists (made with the first file)
};

// Writes batches (all of `schema`) to `file`; returns the bytes written.
Result<int64_t> write_spill(const TempFile& file,
                            const std::vector<columnar::RecordBatchRef>& batches);
// Adds one batch at the end of `file`; returns the bytes written.
Result<int64_t> append_spill(const TempFile& file, const columnar::RecordBatchRef& batch);
// Reads a spill file back one batch at a time, so that merging spilled runs holds one
// batch per run. Keeps the file alive while it reads.
class SpillReader {
 public:
  static Result<SpillReader> open(std::shared_ptr<const TempFile> file, columnar::SchemaRef schema);
  SpillReader(SpillReader&&) noexcept;
  SpillReader& operator=(SpillReader&&) noexcept;
  ~SpillReader();
  // The next batch, or none at the end of the file.
  Result<std::optional<columnar::RecordBatchRef>> next();

 private:
  struct Impl;
  explicit SpillReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Reads back every batch of a spill file written with `schema`.
Result<std::vector<columnar::RecordBatchRef>> read_spill(const TempFile& file,
                                                         const columnar::SchemaRef& schema);

}  // namespace query
