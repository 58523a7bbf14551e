/*
 * Sets up query sessions and moves record batches between blocking readers, plans and streams.
 * execute_plan takes its context from shared_session_context, which either reuses a process-wide
 * one or has build_session_context make a new one, both going by the environment as well as the
 * caller's options. In the other direction, reader_into_stream wraps a blocking reader as a stream
 * whose schema and batches one_shot_exec_new can place under a plan. A partitioned read is
 * separate: partitioned_dataframe_stream starts the query, the consumer pulls batches and queues
 * row ranges in pending, and partition_slices_next cuts them out one per call.
 */
#include "quarn-sql/exec.h"

#include <cstdlib>
#include <mutex>
#include <string_view>
#include <utility>

#include "platform/base/immortal.h"
#include "platform/base/log.h"
#include "platform/query/disk_manager.h"
#include "platform/query/memory_pool.h"
#include "platform/runtime/thread_pool.h"
#include "quarn-arrow/record_batch.h"

namespace quarn_sql {

namespace {

constexpr std::string_view kTarget = "quarn_sql::exec";

using quarn_core::QuarnError;
using quarn_core::Result;
using query::QueryError;

// One lazily built context per spilling choice. A failed build is not kept, so a later
// caller tries again.
struct SharedContext {
  std::mutex mu;
  // Null until a build succeeds; read and written only with mu held.
  SessionContextRef context;
};

// Each slot has its own mutex, so building the spilling context does not hold up callers that want
// the other one.
SharedContext& shared_slot(bool spilling) {
  static base::Immortal<SharedContext> with_spilling;
  static base::Immortal<SharedContext> without_spilling;
  return spilling ? *with_spilling : *without_spilling;
}

}  // namespace

PlanRef one_shot_exec_new(SqlSchemaStream stream) {
  return query::one_shot_exec(std::move(stream.schema), std::move(stream.batches));
}

uint64_t memory_pool_size(std::optional<uint64_t> size) {
  // Tests presence, not value: an explicit 0 is returned as 0 and the environment is not read.
  if (size) return *size;
  const char* text = std::getenv("QUARN_MEM_POOL_SIZE");
  if (text == nullptr) return kDefaultMemoryPoolSize;
  auto parsed = query::parse_memory_pool_size(text);
  if (!parsed) {
    base::log_warn(kTarget, "Failed to parse QUARN_MEM_POOL_SIZE: {}, using default",
                   parsed.error().to_string());
    return kDefaultMemoryPoolSize;
  }
  return *parsed;
}

bool spilling_enabled(bool use_spilling) {
  if (!use_spilling) return false;
  if (std::getenv("QUARN_BYPASS_SPILLING") != nullptr) {
    base::log_info(kTarget, "Bypassing spilling because QUARN_BYPASS_SPILLING is set");
    return false;
  }
  return true;
}

Result<SessionContextRef> build_session_context(const ExecutionOptions& options) {
  query::SessionConfig config;
  // Resolved once, so that the config flag and the kind of runtime built below agree even when the
  // environment overrides the caller.
  bool spilling = spilling_enabled(options.use_spilling);
  config.spill_enabled = spilling;
  std::shared_ptr<query::RuntimeEnv> runtime;
  if (spilling) {
    auto disk = query::DiskManager::make();
    if (!disk) return std::unexpected(quarn_core::sql_error_to_quarn_error(disk.error()));
    // The size matters only on this branch; without spilling, mem_pool_size has no effect on the
    // runtime.
    runtime = query::RuntimeEnv::make(
        query::make_fair_spill_pool(memory_pool_size(options.mem_pool_size)), *disk);
  } else {
    runtime = query::RuntimeEnv::make_default();
  }
  if (!runtime->pool)
    return std::unexpected(QuarnError::internal("the query thread pool could not be started"));
  return std::make_shared<SessionContext>(std::move(config), std::move(runtime));
}

Result<SessionContextRef> shared_session_context(const ExecutionOptions& options) {
  // Compares the resolved size, so a size from QUARN_MEM_POOL_SIZE counts like an explicit one:
  // with 2048 there, each call builds a context of its own. Passing 104857600 explicitly still
  // leads to the shared slot.
  if (memory_pool_size(options.mem_pool_size) != kDefaultMemoryPoolSize)
    return build_session_context(options);
  bool spilling = spilling_enabled(options.use_spilling);
  SharedContext& slot = shared_slot(spilling);
  // Held through the build, so callers that arrive together wait and then receive the same context
  // instead of building several.
  std::lock_guard lock(slot.mu);
  if (!slot.context) {
    // On failure this returns before the slot is filled, which leaves it null for the next caller
    // to retry.
    QUARN_ASSIGN_OR_RETURN(slot.context, build_session_context({.mem_pool_size = std::nullopt,
                                                                .use_spilling = spilling}));
  }
  return slot.context;
}

Result<SqlBatchStream> execute_plan(const PlanRef& plan, const ExecutionOptions& options) {
  if (base::log_enabled(base::LogLevel::Debug, kTarget))
    base::log_debug(kTarget, "Executing plan:\n{}", query::display_plan(*plan));
  QUARN_ASSIGN_OR_RETURN(SessionContextRef context, shared_session_context(options));
  // Only partition 0 is executed below, so a plan with more partitions would silently lose the
  // rows of the others.
  if (plan->output_partitions() != 1)
    return std::unexpected(QuarnError::internal(fmt::format(
        "execute_plan needs a plan of one partition, got {}", plan->output_partitions())));
  auto stream = plan->execute(0, std::move(context));
  if (!stream) return std::unexpected(quarn_core::sql_error_to_quarn_error(stream.error()));
  return std::move(*stream);
}

std::unique_ptr<SyncBatchReader> one_batch_reader(RecordBatchRef batch) {
  class OneBatch final : public SyncBatchReader {
   public:
    // schema_ is declared before batch_ and so is initialised first, while the parameter still
    // holds the batch. Swapping the two members would read the schema through a moved-from
    // pointer.
    explicit OneBatch(RecordBatchRef batch) : schema_(batch->schema()), batch_(std::move(batch)) {}
    SchemaRef schema() const override { return schema_; }
    // The first call hands over the batch and leaves null behind, so later calls report the end.
    quarn_core::Result<RecordBatchRef> next() override { return std::exchange(batch_, nullptr); }

   private:
    SchemaRef schema_;
    RecordBatchRef batch_;
  };
  return std::make_unique<OneBatch>(std::move(batch));
}

SqlSchemaStream reader_into_stream(std::unique_ptr<SyncBatchReader> reader) {
  SchemaRef schema = reader->schema();
  // Shared ownership makes the read callable copyable: the stream keeps one copy and each blocking
  // task gets another, which keeps the reader alive while it runs.
  std::shared_ptr<SyncBatchReader> shared(std::move(reader));
  auto read = [shared]() -> SqlBatchStream::Item {
    auto next = shared->next();
    if (!next) return std::unexpected(QueryError::arrow(next.error().to_string()));
    if (*next == nullptr) return std::nullopt;
    return std::move(*next);
  };
  return SqlSchemaStream{
      schema, SqlBatchStream::from_fn([read, done = false]() mutable -> SqlBatchStream::Item {
        if (done) return std::nullopt;
        SqlBatchStream::Item item;
        // Reads block, so they go to the blocking side of the caller's pool; outside a
        // pool the caller's own thread is no pool worker and reads itself.
        if (auto pool = runtime::PoolHandle::current()) {
          // Waiting for the result here keeps reads one at a time and in order, as the reader is
          // never asked for a batch while another read is running.
          auto result = pool->spawn_blocking(read).get();
          if (!result)
            return std::unexpected(QueryError::execution(
                fmt::format("reading a batch failed: {}", result.error().to_string())));
          item = std::move(*result);
        } else {
          item = read();
        }
        if (!item) done = true;
        return item;
      })};
}

query::Result<PartitionedRead> partitioned_dataframe_stream(
    const query::DataFrame& frame, const std::vector<std::string>& partition_columns) {
  if (partition_columns.empty())
    return std::unexpected(QueryError::execution("No partition columns specified"));
  if (partition_columns.size() > 1)
    return std::unexpected(QueryError::not_implemented("Only one partition column supported"));
  // The column checks come before execute_stream, so a refused request never starts the query.
  const std::string& name = partition_columns.front();
  SchemaRef schema = frame.schema();
  columnar::Fields kept;
  bool found = false;
  for (const auto& field : schema->fields()) {
    if (field->name() == name) {
      found = true;
    } else {
      kept.push_back(field);
    }
  }
  if (!found)
    return std::unexpected(
        QueryError::execution(fmt::format("Partition column '{}' not found", name)));
  QUARN_ASSIGN_OR_RETURN(auto stream, frame.execute_stream());
  // The stream still carries the partition column, since the consumer needs its values to choose
  // slices; schema describes the batches after that column is dropped.
  return PartitionedRead{std::move(stream), columnar::Schema::make(std::move(kept)), name, {}};
}

Result<RecordBatchRef> partition_slices_next(PartitionedRead& read) {
  if (read.pending.empty()) {
    read.pending = {};
    return RecordBatchRef{};
  }
  // Taken off the list before it is checked, so a bad slice is reported once and the next call
  // goes on with the one before it.
  PendingSlice slice = std::move(read.pending.back());
  read.pending.pop_back();
  // Ranges are half open: for a batch of 3 rows, [2, 3) is its last row, [3, 3) is empty but
  // accepted, and [2, 9) is refused.
  if (!slice.batch || slice.first_row < 0 || slice.end_row < slice.first_row ||
      slice.end_row > slice.batch->num_rows())
    return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
        "partition slice [{}, {}) lies outside its batch", slice.first_row, slice.end_row)));
  auto sliced = slice.batch->slice(slice.first_row, slice.end_row - slice.first_row);
  if (!sliced) return std::unexpected(quarn_core::arrow_error_to_quarn_error(sliced.error()));
  auto dropped = quarn_arrow::batch_drop_column(**sliced, read.partition_column);
  if (!dropped) return std::unexpected(quarn_core::arrow_error_to_quarn_error(dropped.error()));
  return std::move(*dropped);
}

}  // namespace quarn_sql
