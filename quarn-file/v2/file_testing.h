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

}  // namespace quarn_file::v2::testing
