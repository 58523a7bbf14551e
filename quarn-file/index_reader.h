#pragma once

// `LegacyIndexReader`: the scalar-index store's reader of index files kept in the legacy
// data-file layout, over one open legacy `FileReader`. Row and batch counts come from the
// file's batch offsets; reads go through the file reader. Immutable and thread-safe, like
// the reader it holds.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "quarn-file/reader.h"

namespace quarn_file {

class LegacyIndexReader {
 public:
  explicit LegacyIndexReader(std::shared_ptr<const FileReader> reader)
      : reader_(std::move(reader)) {}

  // The last batch offset, 0 without batches.
  uint64_t num_rows() const { return uint64_t(reader_->len()); }
  uint32_t num_batches() const { return uint32_t(reader_->num_batches()); }
  // Every row of stored batch `batch`, every field; the second number is not used.
  Result<columnar::RecordBatchRef> read_record_batch(uint64_t batch, uint64_t batch_size) const;
  // Rows [start, end) of the named columns (all without names); an unknown name is `Schema`
  // "Column <name> does not exist".
  Result<columnar::RecordBatchRef> read_range(
      uint64_t start, uint64_t end,
      std::optional<std::span<const std::string>> columns = std::nullopt) const;

 private:
  std::shared_ptr<const FileReader> reader_;
};

}  // namespace quarn_file
