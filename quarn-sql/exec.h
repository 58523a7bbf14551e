#pragma once

// Running the engine's pipelines as query plans.
//
//   one_shot_exec_new       an existing batch stream as a plan node (the query engine's own
//                           one-shot node), so it can sit under other nodes; it hands its
//                           stream over once, a second execute fails
//   memory_pool_size        the pool limit: the caller's size, else QUARN_MEM_POOL_SIZE,
//                           else 100 MiB (an unreadable value warns and uses the default)
//   spilling_enabled        the caller's flag, unless QUARN_BYPASS_SPILLING is set (any value)
//   build_session_context   a new context; with spilling, a fair spill pool of that limit
//                           and spill files in a folder of their own under the system's
//                           temporary folder; without, an unbounded pool
//   shared_session_context  callers that keep the default size share one of two
//                           process-wide contexts (with and without spilling), and with
//                           spilling their pool limit; an explicit size gets its own
//   execute_plan            runs partition 0 of a single-partition plan
//   reader_into_stream      a blocking batch reader as a query-engine stream; each read
//                           runs on the blocking side of the caller's thread pool, never
//                           on one of its workers
//   partitioned_dataframe_stream / partition_slices_next
//                           a frame's rows, handed out as slices the consumer chose, without
//                           the partition column
//
// Thread safety: the shared contexts are built once under a lock and are immutable; a
// stream or a PartitionedRead has one consumer at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/query/execution_plan.h"
#include "platform/query/operators.h"
#include "platform/query/table_provider.h"
#include "platform/query/task_context.h"
#include "quarn-core/error.h"
#include "quarn-sql/chunker.h"

namespace quarn_sql {

// The query engine's one-shot node; `one_shot_exec_new` makes one.
using query::PlanRef;
// A session of the query engine: its configuration and runtime (pool, spill files).
using SessionContext = query::TaskContext;
using SessionContextRef = std::shared_ptr<SessionContext>;

inline constexpr uint64_t kDefaultMemoryPoolSize = 104857600;  // 100 MiB

struct ExecutionOptions {
  std::optional<uint64_t> mem_pool_size;
  bool use_spilling = false;
};

// A "OneShotExec" over `stream`, with `stream.schema` as its schema.
PlanRef one_shot_exec_new(SqlSchemaStream stream);

uint64_t memory_pool_size(std::optional<uint64_t> size);
bool spilling_enabled(bool use_spilling);

quarn_core::Result<SessionContextRef> build_session_context(const ExecutionOptions& options);
quarn_core::Result<SessionContextRef> shared_session_context(const ExecutionOptions& options);

// `plan` must have one output partition; otherwise an Internal error.
quarn_core::Result<SqlBatchStream> execute_plan(const PlanRef& plan,
                                                const ExecutionOptions& options);

// A batch source that blocks while it reads.
class SyncBatchReader {
 public:
  virtual ~SyncBatchReader() = default;
  virtual SchemaRef schema() const = 0;
  // The next batch; null at the end.
  virtual quarn_core::Result<RecordBatchRef> next() = 0;
};

// A reader of `batch` (which must not be null), then the end; its schema is the batch's.
std::unique_ptr<SyncBatchReader> one_batch_reader(RecordBatchRef batch);

// Reader errors are delivered as the query engine's Arrow errors (holding the error's
// text), in their place; the stream ends with the reader and never reads it again.
SqlSchemaStream reader_into_stream(std::unique_ptr<SyncBatchReader> reader);

struct PendingSlice {
  RecordBatchRef batch;
  int64_t first_row = 0;
  int64_t end_row = 0;
};

struct PartitionedRead {
  SqlBatchStream stream;
  // The frame's schema without the partition column.
  SchemaRef schema;
  std::string partition_column;
  // Filled by the consumer; taken from the back.
  std::vector<PendingSlice> pending;
};

query::Result<PartitionedRead> partitioned_dataframe_stream(
    const query::DataFrame& frame, const std::vector<std::string>& partition_columns);

// The last pending slice without the partition column, or null when none is left. A
// slice outside its batch is an InvalidInput error.
quarn_core::Result<RecordBatchRef> partition_slices_next(PartitionedRead& read);

}  // namespace quarn_sql
