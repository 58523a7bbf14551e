#pragma once

// Test fixtures for data files of the current layout: an object in a counting in-memory
// store, and files of the 2.0 layout laid out by hand (pages cut every `page_rows` rows and
// encoded with the plain value, nullable and fixed-size-list array encoders; a struct is
// one page of its own before its children's columns).

#include <memory>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "platform/objstore/store_testing.h"
#include "quarn-file/v2/layout.h"
#include "quarn-file/v2/reader.h"
#include "quarn-io/object_store.h"
#include "quarn-io/object_writer.h"
#include "quarn-io/scheduler.h"

namespace quarn_file::v2::testing {

struct MemoryFile {
  MemoryFile();
  std::shared_ptr<objstore::testing::CountingStore> store;
  quarn_io::ObjectStorePtr settings;
  objstore::Path path = objstore::Path::from("data/file.quarn");

  std::unique_ptr<quarn_io::ObjectWriter> writer() const;
  std::unique_ptr<FileLayoutWriter> layout(uint32_t num_columns) const;
  quarn_io::FileScheduler scheduler() const;
  // The whole object.
  std::string bytes() const;
  void put(std::string bytes) const;
};

// The 2.0 columns of `batch` laid out with `layout` (one column per field in pre-order),
// then finished with the batch's schema (ids from 0 in pre-order).
Result<void> lay_out_v2_batch(FileLayoutWriter& layout, const columnar::RecordBatch& batch,
                              uint64_t page_rows);
uint32_t v2_column_count(const columnar::Schema& schema);

// Int32 `id` (i * 3), nullable Float64 `score` (null every 7th row), struct `s` of Int64 `x`
// and Boolean `flag`, nullable fixed-size list of 4 Float32 `vec` (null every 5th row).
columnar::RecordBatchRef sample_batch(int64_t rows);
// Every item of the stream, concatenated; null after a failed item (reported).
columnar::RecordBatchRef collect(RecordBatchStreamWithSchema stream);
// `got`'s columns are `all`'s columns of the same names at `rows`.
void expect_rows(const columnar::RecordBatch& got, const columnar::RecordBatch& all,
                 const std::vector<uint32_t>& rows);
std::vector<uint32_t> iota(uint32_t start, uint32_t end);

}  // namespace quarn_file::v2::testing
