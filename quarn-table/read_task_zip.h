#pragma once

// One fragment's columns may lie in several data files. Each file's reader yields a stream
// of read tasks with the same batch boundaries; `zip_read_task_streams` turns those
// streams into one whose tasks yield the columns of every file side by side, in file
// order.
//
// A zipped stream is pulled by one consumer at a time (thread-compatible); the tasks it
// hands out may be awaited on any thread.

#include <memory>
#include <vector>

#include "quarn-core/error.h"
#include "quarn-encoding/decode_stream.h"

namespace quarn_table {

using quarn_core::Result;

// A pending read of one record batch and the rows it will yield.
using ReadBatchTask = quarn_encoding::BatchTask;
// The read tasks of one data file, in row order.
using ReadTaskStream = quarn_encoding::LegacyBatchStream;
using PendingBatch = quarn_encoding::Deferred<columnar::RecordBatchRef>;

// Each task of the result takes one task from every stream, in file order; its row count is
// the first stream's. The zipped stream ends as soon as any stream has no task at its turn
// (a partly taken pass is dropped). `InvalidInput` for an empty list.
Result<std::unique_ptr<ReadTaskStream>> zip_read_task_streams(
    std::vector<std::unique_ptr<ReadTaskStream>> streams);

// Awaits the reads in order and merges their columns (earlier reads' columns first). The
// first failed read is the result, the later ones are dropped; batches whose row counts
// differ are `Arrow` "Attempt to merge two RecordBatch with different sizes: <a> != <b>".
// `pending` must not be empty.
Result<columnar::RecordBatchRef> merge_read_task_batches(std::vector<PendingBatch> pending);

}  // namespace quarn_table
