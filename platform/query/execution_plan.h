#pragma once

// Execution plans. A plan is a tree of `ExecutionPlan` nodes; `execute(partition, ctx)`
// starts one output partition and returns its pulled stream of record batches. Nodes are
// immutable after construction and shared (`PlanRef`); `with_new_children` builds a copy
// over other inputs. Executing a node executes its children; every partition may be
// executed once per run, from any thread.
//
// Display: `display()` is the node's one-line text ("FilterExec: a > Int64(1)"),
// `display_plan(plan)` the indented tree, two spaces per level, one line per node with a
// trailing newline.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "platform/query/error.h"
#include "platform/query/scalar_value.h"
#include "platform/query/task_context.h"
#include "platform/runtime/stream.h"

namespace query {

using columnar::RecordBatchRef;
using columnar::SchemaRef;

// A partition's output. Errors are items; operators stop at the first error they see and
// pass it on.
using RecordBatchStream = runtime::Stream<RecordBatchRef, QueryError>;
using RecordBatchItem = runtime::StreamItem<RecordBatchRef, QueryError>;

// A stream over a fixed list of batches.
RecordBatchStream stream_of(std::vector<RecordBatchRef> batches);
// Every batch of a stream, or its first error.
Result<std::vector<RecordBatchRef>> collect_stream(RecordBatchStream stream);

// ---- statistics -----------------------------------------------------------------------

enum class Precision { Absent, Inexact, Exact };

template <class T>
struct Estimate {
  Precision precision = Precision::Absent;
  T value{};

  static Estimate exact(T v) { return {Precision::Exact, std::move(v)}; }
  static Estimate inexact(T v) { return {Precision::Inexact, std::move(v)}; }
  static Estimate absent() { return {}; }
  bool is_exact() const { return precision == Precision::Exact; }
  std::optional<T> get() const {
    if (precision == Precision::Absent) return std::nullopt;
    return value;
  }
  Estimate to_inexact() const {
    return precision == Precision::Absent ? *this : Estimate{Precision::Inexact, value};
  }
  bool operator==(const Estimate&) const = default;
};

struct ColumnStatistics {
  Estimate<int64_t> null_count;
  Estimate<ScalarValue> min;
  Estimate<ScalarValue> max;
  Estimate<ScalarValue> sum;
  Estimate<int64_t> distinct_count;

  ColumnStatistics to_inexact() const {
    return {null_count.to_inexact(), min.to_inexact(), max.to_inexact(), sum.to_inexact(),
            distinct_count.to_inexact()};
  }
};

struct Statistics {
  Estimate<int64_t> num_rows;
  Estimate<int64_t> total_byte_size;
  std::vector<ColumnStatistics> columns;

  // Nothing known, one column entry per field.
  static Statistics unknown(const columnar::Schema& schema);
  Statistics to_inexact() const;
};

// Exact statistics of batches held in memory.
Statistics statistics_of_batches(const columnar::Schema& schema,
                                 const std::vector<RecordBatchRef>& batches);

// ---- metrics --------------------------------------------------------------------------

// Counters an operator updates while it runs; thread-safe (relaxed atomics: values are
// read after the run, not used to synchronise).
class Metrics {
 public:
  void add_output_rows(int64_t n) { output_rows_.fetch_add(n, std::memory_order_relaxed); }
  void add_elapsed(std::chrono::nanoseconds d) {
    elapsed_ns_.fetch_add(d.count(), std::memory_order_relaxed);
  }
  void add_spill(int64_t count, int64_t bytes) {
    spill_count_.fetch_add(count, std::memory_order_relaxed);
    spilled_bytes_.fetch_add(bytes, std::memory_order_relaxed);
  }
  void mark_end() {
    end_time_ns_.store(std::chrono::system_clock::now().time_since_epoch().count(),
                       std::memory_order_relaxed);
  }
  int64_t output_rows() const { return output_rows_.load(std::memory_order_relaxed); }
  std::chrono::nanoseconds elapsed_compute() const {
    return std::chrono::nanoseconds(elapsed_ns_.load(std::memory_order_relaxed));
  }
  int64_t spill_count() const { return spill_count_.load(std::memory_order_relaxed); }
  int64_t spilled_bytes() const { return spilled_bytes_.load(std::memory_order_relaxed); }
  // Clock ticks of system_clock since its epoch when the last partition ended; 0 before.
  int64_t end_time() const { return end_time_ns_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> output_rows_{0};
  std::atomic<int64_t> elapsed_ns_{0};
  std::atomic<int64_t> spill_count_{0};
  std::atomic<int64_t> spilled_bytes_{0};
  std::atomic<int64_t> end_time_ns_{0};
};

// Wraps a stream so that its rows, the time spent in next() and the end reach `metrics`.
// With a context, each next() first checks the run's cancellation token: once it is
// cancelled the stream yields TaskContext::cancelled_error() instead of pulling `input`.
RecordBatchStream metered(RecordBatchStream input, std::shared_ptr<Metrics> metrics,
                          std::shared_ptr<const TaskContext> context = nullptr);

// ---- properties -----------------------------------------------------------------------

struct SortExprDesc;  // physical sort key, see physical_expr.h

enum class PartitioningKind { RoundRobin, Hash, Unknown };
struct Partitioning {
  PartitioningKind kind = PartitioningKind::Unknown;
  int count = 1;
  static Partitioning unknown(int n) { return {PartitioningKind::Unknown, n}; }
  static Partitioning round_robin(int n) { return {PartitioningKind::RoundRobin, n}; }
};

// When a node emits: as input arrives, only at the end, or both.
enum class EmissionType { Incremental, Final, Both };
enum class Boundedness { Bounded, Unbounded };

struct PlanProperties {
  Partitioning partitioning;
  // Output order of every partition, if known (names of the sort keys as displayed).
  std::vector<std::string> ordering;
  // Groups of output columns known to hold equal values.
  std::vector<std::vector<std::string>> equivalences;
  EmissionType emission = EmissionType::Incremental;
  Boundedness boundedness = Boundedness::Bounded;

  int output_partitions() const { return partitioning.count; }
};

// ---- the node interface ---------------------------------------------------------------

class ExecutionPlan;
using PlanRef = std::shared_ptr<const ExecutionPlan>;

class ExecutionPlan : public std::enable_shared_from_this<ExecutionPlan> {
 public:
  virtual ~ExecutionPlan() = default;

  virtual std::string name() const = 0;
  virtual SchemaRef schema() const = 0;
  virtual const PlanProperties& properties() const = 0;
  virtual std::vector<PlanRef> children() const = 0;
  // A copy of this node over `children` (as many as children() has; Internal otherwise).
  virtual Result<PlanRef> with_new_children(std::vector<PlanRef> children) const = 0;
  // Starts output partition `partition` (< output_partitions(); Internal otherwise).
  virtual Result<RecordBatchStream> execute(int partition,
                                            std::shared_ptr<TaskContext> context) const = 0;
  virtual Result<Statistics> statistics() const { return Statistics::unknown(*schema()); }
  // Null when the node records nothing.
  virtual std::shared_ptr<const Metrics> metrics() const { return nullptr; }
  // One line, no trailing newline.
  virtual std::string display() const = 0;

  int output_partitions() const { return properties().output_partitions(); }

  template <class T>
  const T* as() const {
    return dynamic_cast<const T*>(this);
  }
};

// The indented tree: "Node: ...\n  Child: ...\n".
std::string display_plan(const ExecutionPlan& plan);

// Runs every partition in turn and gathers the batches (partition order).
Result<std::vector<RecordBatchRef>> collect(const PlanRef& plan,
                                            std::shared_ptr<TaskContext> context);
// One partition's batches.
Result<std::vector<RecordBatchRef>> collect_partition(const PlanRef& plan, int partition,
                                                      std::shared_ptr<TaskContext> context);
// Checks the partition index against the node's partition count.
Result<void> check_partition(const ExecutionPlan& plan, int partition);
// Checks that `children` has `expected` entries.
Result<void> check_children(const ExecutionPlan& plan, const std::vector<PlanRef>& children,
                            size_t expected);

}  // namespace query
