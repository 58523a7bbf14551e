/*
 * Counts rows as a side effect of pulling: each call to `next` takes at most one item from the
 * inner stream, so nothing is read ahead of the consumer.
 */
#include "quarn/dataset/write/compaction_progress.h"

#include <memory>
#include <utility>

#include "platform/base/log.h"

namespace quarn {

runtime::StreamItem<columnar::RecordBatchRef, query::QueryError> CompactionReadProgress::next() {
  auto item = inner_.next();
  // The end and an error hold no batch, so they leave before the dereference below and log
  // nothing.
  if (!item || !item->has_value()) return item;
  rows_read_ += uint64_t((**item)->num_rows());
  base::log_info(kOptimizeLogTarget, "Compaction task {}: Read progress {}/{}", task_id_,
                 rows_read_, total_rows_);
  return item;
}

quarn_sql::SqlBatchStream compaction_read_progress(quarn_sql::SqlBatchStream inner,
                                                   std::string task_id, uint64_t total_rows) {
  return quarn_sql::SqlBatchStream(
      std::make_unique<CompactionReadProgress>(std::move(inner), std::move(task_id), total_rows));
}

}  // namespace quarn
