#pragma once

// The training source of scalar and full-text index builds over one column of a dataset:
// the column with each row's id, read once through the scanner, as batches of an exact
// row count, sorted by value (B-tree builds) or in the scan's own order (the others).
//
// Every batch has two columns: the indexed column with its table type (column 0) and
// `_rowid` (UInt64, column 1). Every batch holds exactly the chunk size in rows except the
// last; an empty table gives no batch. Progress goes to the log at Info level under
// "quarn::index::scalar": the start of the job, "…: 0/<rows>", and one line each time the
// rows seen reach another million.
//
// A source is used by one task and consumed by its first stream; the stream it gives is
// pulled by one consumer at a time.

#include <cstdint>
#include <string>
#include <string_view>

#include "quarn-index/scalar/scalar_index.h"
#include "quarn-sql/chunker.h"
#include "quarn/dataset.h"
#include "quarn/dataset/rowid_streams.h"

namespace quarn {

// The query engine's batch stream with its errors turned into the engine's own.
quarn_index::BatchStream engine_errors(quarn_sql::SqlBatchStream input);

// The column (a top-level name or a dotted path into struct children) with its row ids,
// ordered ascending with nulls first when `sorted`, else with no ordering, cut into
// batches of `chunk_size` rows. A column the schema lacks is `InvalidInput` "No column with
// name <column>", before anything is read. Progress is logged through
// `training_progress_stream`. The sort runs on the projected scan (so a dotted path sorts
// as well as a top-level name); Utf8 and LargeUtf8 columns are sorted in memory by
// `sorted_string_rows` (string_sort.h), in the same order and batches as the query engine's
// sort, which sorts the other types and may spill them to disk. Planning and execution errors end
// the call; read errors reach the consumer in the stream, as the engine's errors.
Result<quarn_index::BatchStream> scan_training_column(const DatasetPtr& dataset,
                                                      std::string_view column, uint32_t chunk_size,
                                                      bool sorted);

// The training source over `column` of `dataset`. Consumed by the first of its two
// streams; asking a consumed source again is an `Internal` error.
class DatasetTrainingSource final : public quarn_index::TrainingData {
 public:
  DatasetTrainingSource(std::string column, DatasetPtr dataset)
      : column_(std::move(column)), dataset_(std::move(dataset)) {}

  // Sorted by the column, ascending, nulls first.
  Result<quarn_index::BatchStream> sorted_training_stream(uint32_t chunk_size);
  // In the scanner's natural order.
  Result<quarn_index::BatchStream> unsorted_training_stream(uint32_t chunk_size);

  Result<quarn_index::BatchStream> ordered_chunks(uint32_t chunk_size) override {
    return sorted_training_stream(chunk_size);
  }
  Result<quarn_index::BatchStream> unordered_chunks(uint32_t chunk_size) override {
    return unsorted_training_stream(chunk_size);
  }

 private:
  Result<quarn_index::BatchStream> consume(uint32_t chunk_size, bool sorted);

  std::string column_;
  DatasetPtr dataset_;  // null once consumed
};

// The name index creation and optimisation give the same source.
using DatasetTrainingData = DatasetTrainingSource;

}  // namespace quarn
