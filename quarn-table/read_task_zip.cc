/*
 * Joins the task streams of several data files into one by drawing a task from each and deferring
 * the reads and the column merge until the combined task is run. Pulling the zipped stream
 * therefore only collects work; read errors surface when a task is awaited.
 */
#include "quarn-table/read_task_zip.h"

#include <utility>

#include "quarn-arrow/record_batch.h"

namespace quarn_table {

namespace {

class ZippedStream final : public ReadTaskStream {
 public:
  explicit ZippedStream(std::vector<std::unique_ptr<ReadTaskStream>> streams)
      : streams_(std::move(streams)) {}

  std::optional<ReadBatchTask> next() override {
    // Needed once `streams_` is cleared: the loop would be skipped and a task over no reads handed
    // out.
    if (ended_) return std::nullopt;
    std::vector<PendingBatch> pending;
    pending.reserve(streams_.size());
    uint32_t pass_rows = 0;
    for (size_t i = 0; i < streams_.size(); ++i) {
      std::optional<ReadBatchTask> task = streams_[i]->next();
      if (!task) {
        // The reads already taken in this pass are dropped with `pending`.
        ended_ = true;
        streams_.clear();
        return std::nullopt;
      }
      // Row counts of later streams are not compared here; a mismatch surfaces in the merge.
      if (i == 0) pass_rows = task->num_rows;
      pending.push_back(std::move(task->task));
    }
    if (pending.size() == 1) return ReadBatchTask{std::move(pending.front()), pass_rows};
    // The task owns its reads, so it can outlive the stream, and running it moves them out, so it
    // runs once.
    return ReadBatchTask{[pending = std::move(pending)]() mutable {
                           return merge_read_task_batches(std::move(pending));
                         },
                         pass_rows};
  }

 private:
  std::vector<std::unique_ptr<ReadTaskStream>> streams_;
  bool ended_ = false;
};

}  // namespace

Result<std::unique_ptr<ReadTaskStream>> zip_read_task_streams(
    std::vector<std::unique_ptr<ReadTaskStream>> streams) {
  // Without streams, `next` would never meet an ended one.
  if (streams.empty()) {
    return std::unexpected(
        quarn_core::invalid_input_error("cannot zip the read tasks of zero data files"));
  }
  return std::make_unique<ZippedStream>(std::move(streams));
}

Result<columnar::RecordBatchRef> merge_read_task_batches(std::vector<PendingBatch> pending) {
  QUARN_ASSIGN_OR_RETURN(columnar::RecordBatchRef merged, pending.front()());
  for (size_t i = 1; i < pending.size(); ++i) {
    QUARN_ASSIGN_OR_RETURN(columnar::RecordBatchRef batch, pending[i]());
    auto next = quarn_arrow::batch_merge_columns(*merged, *batch);
    if (!next) return std::unexpected(quarn_core::arrow_error_to_quarn_error(next.error()));
    merged = std::move(*next);
  }
  return merged;
}

}  // namespace quarn_table
