#pragma once

// `CompactionReadProgress`: the stream that sits between a compaction task's input and the
// writer of its new fragments and reports how many rows the task has read. Every batch is
// passed on unchanged, errors and the end likewise; after each batch, when info records
// are enabled for "quarn::dataset::optimize", one is logged:
//   Compaction task <task>: Read progress <rows read>/<total rows>
// Rows read may pass the total (the input held more rows than compaction expected);
// nothing checks it. The stream has one consumer at a time.

#include <cstdint>
#include <string>
#include <string_view>

#include "quarn-sql/chunker.h"

namespace quarn {

inline constexpr std::string_view kOptimizeLogTarget = "quarn::dataset::optimize";

class CompactionReadProgress final
    : public runtime::StreamSource<columnar::RecordBatchRef, query::QueryError> {
 public:
  CompactionReadProgress(quarn_sql::SqlBatchStream inner, std::string task_id, uint64_t total_rows)
      : inner_(std::move(inner)), task_id_(std::move(task_id)), total_rows_(total_rows) {}

  runtime::StreamItem<columnar::RecordBatchRef, query::QueryError> next() override;

  uint64_t rows_read() const { return rows_read_; }

 private:
  quarn_sql::SqlBatchStream inner_;
  std::string task_id_;
  uint64_t rows_read_ = 0;
  uint64_t total_rows_;
};

// `inner` wrapped in a `CompactionReadProgress`.
quarn_sql::SqlBatchStream compaction_read_progress(quarn_sql::SqlBatchStream inner,
                                                   std::string task_id, uint64_t total_rows);

}  // namespace quarn
