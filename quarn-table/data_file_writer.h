#pragma once

// `DataFileWriter`: the write path's writer of one new data file of a table, of either
// layout. `open_data_file_writer` names the file with a random version-4 UUID followed by
// ".quarn" in the table's "data" folder; `finish` completes it and returns its row count
// and its `DataFile` record, whose `path` is the file name alone.
//
// Legacy files collect page statistics for every field that supports them and are
// recorded as version 0.2 without column indices; files of the current layout record the
// writer's (field id, column index) pairs and their version pair.
//
// Thread-compatible: one owner at a time; `finish` is called once.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "platform/columnar/record_batch.h"
#include "quarn-table/manifest.h"

namespace quarn_file::v2 {
class FileWriter;
}

namespace quarn_table {

class DataFileWriter {
 public:
  virtual ~DataFileWriter() = default;
  virtual Result<void> write(std::span<const columnar::RecordBatchRef> batches) = 0;
  virtual Result<uint64_t> tell() const = 0;
  // A file of 2^32 rows or more is `InvalidInput`: the count is 32-bit.
  virtual Result<std::pair<uint32_t, DataFile>> finish() = 0;
};

// The adapter over a current-layout writer the caller opened; `path` becomes the record's
// path. A writer without a file version of its own is recorded as 2.0.
std::unique_ptr<DataFileWriter> current_layout_data_file_writer(
    std::unique_ptr<quarn_file::v2::FileWriter> writer, std::string path);

Result<std::unique_ptr<DataFileWriter>> open_data_file_writer(const quarn_io::ObjectStore& store,
                                                              const quarn_core::Schema& schema,
                                                              const quarn_io::Path& base,
                                                              QuarnFileVersion version);

}  // namespace quarn_table
