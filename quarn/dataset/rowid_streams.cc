/*
 * Consumes or wraps streams of record batches for the sake of their row ids or row counts. One
 * function drains its stream at once and returns a mask; the other two return lazy streams whose
 * work happens as the consumer pulls batches. Recording adapters may share one set, whose lock is
 * taken per batch, while the progress adapter keeps its counters inside its own closure.
 */
#include "quarn/dataset/rowid_streams.h"

#include <fmt/format.h>

#include <algorithm>
#include <mutex>

#include "platform/base/log.h"
#include "quarn-core/datatypes/schema.h"

namespace quarn {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;

namespace {

Result<std::shared_ptr<const columnar::UInt64Array>> row_id_column(
    const columnar::RecordBatch& batch) {
  columnar::ArrayRef column = batch.column_by_name(quarn_core::kRowIdColumn);
  if (!column) {
    return std::unexpected(QuarnError::internal(
        "input batch missing row id column even though it is in the schema for the stream"));
  }
  auto ids = columnar::downcast<columnar::UInt64Array>(column);
  if (!ids)
    return std::unexpected(QuarnError::internal("row id column in input batch had incorrect type"));
  return ids;
}

Result<RecordBatchRef> record_batch_ids(const RecordBatchRef& batch, SharedRowIdSet& set,
                                        RowIdOrder order) {
  // The lock is held for the whole batch, so ids from another adapter on the same set cannot slip
  // in between the order check and the insert.
  std::unique_lock lock(set.mu);
  columnar::ArrayRef column = batch->column_by_name(quarn_core::kRowIdColumn);
  if (!column) return std::unexpected(QuarnError::internal("the batch has no _rowid column"));
  auto ids = columnar::downcast<columnar::UInt64Array>(column);
  if (!ids) {
    return std::unexpected(QuarnError::internal(
        fmt::format("Row ids had an unexpected type: {}", column->type().to_string())));
  }
  for (int64_t i = 0; i < ids->length(); ++i) {
    uint64_t id = ids->value(i);
    // Equality fails too, so a repeated id is refused. With 3 as the last id, a batch {3, 4} stops
    // at i = 0; a batch {5, 9, 8} on an empty set stops at i = 2 with 5 and 9 already recorded.
    if (order == RowIdOrder::Ascending && set.last && id <= *set.last) {
      return std::unexpected(QuarnError::execution(fmt::format(
          "Row ids did not arrive in sorted order: integers are ordered up to the {}th element",
          i)));
    }
    if (order == RowIdOrder::Distinct && set.ids.contains(id)) {
      return std::unexpected(QuarnError::execution(fmt::format("Row id {} was read twice", id)));
    }
    set.ids.insert(id);
    // The maximum is kept because distinct ids may come in any order: after 9 and then 4, the
    // greatest is still 9.
    set.last = set.last ? std::max(*set.last, id) : id;
  }
  int index = *batch->schema()->index_of(quarn_core::kRowIdColumn);
  auto removed = batch->remove_column(index);
  if (!removed) return std::unexpected(quarn_core::arrow_error_to_quarn_error(removed.error()));
  return std::move(*removed);
}

}  // namespace

Result<quarn_core::RowIdMask> filtered_row_ids_to_mask(BatchResultStream stream) {
  // Starts empty and is returned even if no batch arrives, so a filter that matches nothing yields
  // a mask that allows nothing, not one without an allow list.
  quarn_core::RowIdTreeMap allowed;
  while (auto item = stream.next()) {
    if (!item->has_value()) return std::unexpected(std::move(*item).error());
    QUARN_ASSIGN_OR_RETURN(auto ids, row_id_column(***item));
    for (int64_t i = 0; i < ids->length(); ++i) {
      if (ids->is_valid(i)) allowed.insert(ids->value(i));
    }
  }
  return quarn_core::RowIdMask::allow(std::move(allowed));
}

BatchResultStream record_row_ids_stream(BatchResultStream inner, SharedRowIdSetPtr set,
                                        RowIdOrder order) {
  // The closure owns a share of the set, which keeps it alive as long as the stream, even if the
  // caller drops its own pointer.
  return std::move(inner).and_then([set = std::move(set), order](RecordBatchRef batch) {
    return record_batch_ids(batch, *set, order);
  });
}

BatchResultStream training_progress_stream(BatchResultStream inner, std::string job_id,
                                           std::string column) {
  return std::move(inner).map([job_id = std::move(job_id), column = std::move(column),
                               seen = uint64_t{0},
                               threshold = kTrainingProgressStep](RecordBatchRef batch) mutable {
    seen += uint64_t(batch->num_rows());
    // The threshold moves by one step per record, not past `seen`. A first batch of 2,500,000 rows
    // logs once and leaves the threshold at 2,000,000, so the next batch logs again whatever its
    // size.
    if (seen >= threshold) {
      threshold += kTrainingProgressStep;
      base::log_info(kScalarTrainingLogTarget, "Training index (job_id={}): {}/{}", job_id, column,
                     seen);
    }
    return batch;
  });
}

}  // namespace quarn
