#pragma once

// Read-task streams for the tests of zipping and of the row-id columns: tasks over batches
// already in memory, and data files of the current layout read as task streams.

#include <memory>
#include <string>
#include <vector>

#include "quarn-core/read_batch_params.h"
#include "quarn-table/read_task_zip.h"

namespace quarn_table::testing {

// One batch or error per task, in order.
class VectorTaskStream final : public ReadTaskStream {
 public:
  struct Entry {
    Result<columnar::RecordBatchRef> batch;
    uint32_t num_rows = 0;
  };
  explicit VectorTaskStream(std::vector<Entry> entries) : entries_(std::move(entries)) {}
  std::optional<ReadBatchTask> next() override;

 private:
  std::vector<Entry> entries_;
  size_t next_ = 0;
};

// A batch of one UInt32 column named `name` holding `first` .. `first + rows - 1`.
columnar::RecordBatchRef counting_batch(const std::string& name, uint32_t first, uint32_t rows);
// A stream of counting batches of `name`, one per entry of `rows`.
std::unique_ptr<ReadTaskStream> counting_stream(const std::string& name,
                                                const std::vector<uint32_t>& rows);

// Every task awaited in order.
std::vector<Result<columnar::RecordBatchRef>> await_all(ReadTaskStream& stream);

}  // namespace quarn_table::testing
