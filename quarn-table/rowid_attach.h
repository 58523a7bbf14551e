#pragma once

// The `_rowid` and `_rowaddr` columns of the batches read from one fragment, and its
// deletions applied to them.
//
// A row address is the fragment id in the high 32 bits and the row's physical offset in
// the low 32 bits. A row id is the stable id that the fragment's row-id sequence holds at
// the row's physical offset; a table without stable row ids uses the address. Deleted rows
// are removed, or kept with null `_rowid` and `_rowaddr` when `make_deletions_null` is set.
// Both columns are nullable UInt64, appended after the data columns, `_rowid` first.
//
// The settings are immutable and shared by every pending batch of a stream; any number of
// them may be awaited at once, on any thread.

#include <cstdint>
#include <memory>

#include "platform/runtime/stream.h"
#include "quarn-core/deletion.h"
#include "quarn-core/read_batch_params.h"
#include "quarn-table/read_task_zip.h"
#include "quarn-table/rowids.h"

namespace quarn_table {

struct RowIdAttachConfig {
  // The fragment's rows that the stream reads, in the order read.
  quarn_core::ReadBatchParams params = quarn_core::ReadBatchParams::range_full();
  // Null, or a vector without offsets: no deletions.
  std::shared_ptr<const quarn_core::DeletionVector> deletion_vector;
  // Null when the table has no stable row ids.
  std::shared_ptr<const RowIdSequence> row_id_sequence;
  // Rows stored in the fragment, deleted ones included; for the reader that checks
  // `params` against it.
  uint64_t physical_rows = 0;
  bool with_row_id = false;
  bool with_row_addr = false;
  bool make_deletions_null = false;
};

// The two reserved columns' fields (nullable UInt64), built once.
const columnar::FieldRef& row_id_field();
const columnar::FieldRef& row_addr_field();

// `batch` holds the rows `batch_offset` .. `batch_offset + n - 1` of those `params` selects.
// Returned unchanged (the same object) when no column is asked for and nothing is deleted.
// A batch that lies outside the selection is `InvalidInput`; a row past the end of the
// row-id sequence is `Internal`; failures of assembling the batch are `Arrow`.
Result<columnar::RecordBatchRef> attach_row_ids_to_batch(const columnar::RecordBatchRef& batch,
                                                         uint64_t batch_offset,
                                                         uint32_t fragment_id,
                                                         const RowIdAttachConfig& config);

// One pending batch per input task, in input order. Batch offsets are the running count of
// the rows of earlier tasks, assigned as the tasks are pulled, so the order in which the
// pending batches are awaited does not change them. A failed read yields its error.
runtime::Stream<PendingBatch, quarn_core::QuarnError> attach_row_ids_to_stream(
    std::unique_ptr<ReadTaskStream> input, uint32_t fragment_id,
    std::shared_ptr<const RowIdAttachConfig> config);

}  // namespace quarn_table
