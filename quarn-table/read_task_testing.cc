/*
 * Supplies task streams whose rows are known in advance and drains streams into a list of
 * outcomes. `counting_stream` cuts one running count into batches, and `VectorTaskStream` hands
 * them out one task at a time.
 */
#include "quarn-table/read_task_testing.h"

#include <numeric>

#include "quarn-core/error.h"

namespace quarn_table::testing {

std::optional<ReadBatchTask> VectorTaskStream::next() {
  if (next_ == entries_.size()) return std::nullopt;
  Entry& entry = entries_[next_++];
  // The batch moves into the task, which then no longer needs the stream; run each task once.
  PendingBatch read = [batch = std::move(entry.batch)]() mutable { return std::move(batch); };
  return ReadBatchTask{std::move(read), entry.num_rows};
}

columnar::RecordBatchRef counting_batch(const std::string& name, uint32_t first, uint32_t rows) {
  std::vector<uint32_t> values(rows);
  std::iota(values.begin(), values.end(), first);
  auto schema = columnar::Schema::make({columnar::Field::make(name, columnar::DataType::uint32())});
  return columnar::RecordBatch::make_unchecked(
      schema, {columnar::UInt32Array::from(std::move(values))}, rows);
}

std::unique_ptr<ReadTaskStream> counting_stream(const std::string& name,
                                                const std::vector<uint32_t>& rows) {
  std::vector<VectorTaskStream::Entry> entries;
  uint32_t first = 0;
  for (uint32_t n : rows) {
    // Rows {2, 3} give batches 0..1 and 2..4: the count runs on across batches.
    entries.push_back({counting_batch(name, first, n), n});
    first += n;
  }
  return std::make_unique<VectorTaskStream>(std::move(entries));
}

std::vector<Result<columnar::RecordBatchRef>> await_all(ReadTaskStream& stream) {
  // A failed read is kept as a result and does not stop the loop.
  std::vector<Result<columnar::RecordBatchRef>> results;
  while (std::optional<ReadBatchTask> task = stream.next()) results.push_back(task->task());
  return results;
}

}  // namespace quarn_table::testing
