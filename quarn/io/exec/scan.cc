/*
 * Turns a list of fragments into one stream of record batches. Execution either walks the
 * fragments on the consumer's thread or builds a work list, opens its items in one bounded stage
 * and decodes their batch tasks in a second. The two task-based paths differ in how they fill the
 * work list, whether a scheduler is shared and whether order may be given up. Row counts taken
 * from fragment metadata serve both to cut a range into per-fragment pieces and to report
 * statistics. The closing functions build scan nodes from a scanner's settings.
 */
#include "quarn/io/exec/scan.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "platform/base/log.h"
#include "platform/runtime/buffered.h"
#include "quarn-core/compute_pool.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/scheduler.h"
#include "quarn-io/storage_options.h"
#include "quarn-table/rowid_attach.h"
#include "quarn/dataset/fragment.h"
#include "quarn/dataset/scan.h"

namespace quarn {

using columnar::RecordBatchRef;
using quarn_core::QuarnError;
using quarn_core::Result;

namespace {

// One fragment of the work list with the live rows of it to read (all when absent).
struct WorkItem {
  DatasetFragment fragment;
  // Half-open positions counted from the fragment's own first live row, not from the start of the
  // whole scan.
  std::optional<std::pair<uint32_t, uint32_t>> range;
  uint64_t priority = 0;
};

using BatchStream = runtime::Stream<RecordBatchRef, query::QueryError>;
using TaskStream = SqlReadTaskStream;

query::QueryError join_to_sql_error(runtime::JoinError error) {
  return quarn_core::quarn_error_to_sql_error(
      quarn_core::join_error_to_quarn_error(std::move(error)));
}

// Clamps in 64 bits before narrowing: a direct cast would turn 4294967296 into 0, while here it
// becomes 4294967295.
uint32_t reader_batch_size(uint64_t batch_size) {
  // A reader asked for batches of 0 rows would never advance.
  return uint32_t(std::clamp<uint64_t>(batch_size, 1, std::numeric_limits<uint32_t>::max()));
}

std::string bool_text(bool value) {
  return value ? "true" : "false";
}

std::string optional_text(const std::optional<uint64_t>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Runs each batch-read task on the compute pool, at most `in_flight` at once, in order or
// as they finish.
Result<BatchStream> run_tasks(TaskStream tasks, size_t in_flight, bool ordered) {
  // Without a compute pool the error is returned here, before any task has been started.
  QUARN_ASSIGN_OR_RETURN(runtime::PoolHandle compute, quarn_core::compute_runtime());
  auto run = [](SqlReadBatchTask task) { return task.task(); };
  if (ordered) {
    return runtime::buffered(std::move(tasks), in_flight, compute.blocking(), run,
                             join_to_sql_error);
  }
  return runtime::buffer_unordered(std::move(tasks), in_flight, compute.blocking(), run,
                                   join_to_sql_error);
}

// Opens every item on `opens`, at most `ahead` running or finished but not yet taken,
// taken in work-list order (or as they finish), and flattens their task streams.
TaskStream open_items(std::vector<WorkItem> items, size_t ahead, bool ordered,
                      const runtime::Executor& opens, SchemaPtr projection, QuarnScanConfig config,
                      std::shared_ptr<quarn_io::ScanScheduler> scheduler) {
  // The lambda runs on other threads after this function has returned, so it owns the projection
  // and scheduler pointers and a copy of the config. The scheduler is null for legacy scans.
  auto open = [projection = std::move(projection), config, scheduler = std::move(scheduler)](
                  WorkItem item) -> std::expected<TaskStream, query::QueryError> {
    FragmentReadConfig read;
    read.scan_scheduler = scheduler;
    read.reader_priority = item.priority;
    read.with_row_id = config.with_row_id;
    read.with_row_address = config.with_row_address;
    return scan_fragment_task(item.fragment, *projection, read, config.with_make_deletions_null,
                              item.range, reader_batch_size(config.batch_size));
  };
  auto work = runtime::Stream<WorkItem, query::QueryError>::from_values(std::move(items));
  if (ordered) {
    // Opening yields a stream of tasks per fragment, not batches; flattening joins these into the
    // single task stream that `run_tasks` consumes. An open that fails becomes an error item in
    // it.
    return runtime::flatten(
        runtime::buffered(std::move(work), ahead, opens, std::move(open), join_to_sql_error));
  }
  return runtime::flatten(
      runtime::buffer_unordered(std::move(work), ahead, opens, std::move(open), join_to_sql_error));
}

}  // namespace

std::string QuarnScanConfig::debug() const {
  return fmt::format(
      "QuarnScanConfig {{ batch_size: {}, batch_readahead: {}, fragment_readahead: {}, "
      "io_buffer_size: {}, with_row_id: {}, with_row_address: {}, with_make_deletions_null: {}, "
      "ordered_output: {} }}",
      batch_size, batch_readahead, optional_text(fragment_readahead), io_buffer_size,
      bool_text(with_row_id), bool_text(with_row_address), bool_text(with_make_deletions_null),
      bool_text(ordered_output));
}

// Computes live rows from metadata alone: 100 physical rows with 30 recorded deletions give 70,
// and with no deletion file 100. An absent result means unknown, which callers must keep apart
// from a count of 0.
std::optional<uint64_t> metadata_row_count(const Dataset& dataset,
                                           const quarn_table::Fragment& fragment) {
  // Without a writer version the recorded count is not trusted (it is read from the file).
  if (fragment.files.empty() || !dataset.manifest->writer_version || !fragment.physical_rows) {
    return std::nullopt;
  }
  uint64_t deleted = 0;
  if (fragment.deletion_file) {
    // A deletion file of unrecorded size leaves the live count unknown; treating it as zero
    // deletions would overstate the rows.
    if (!fragment.deletion_file->num_deleted_rows) return std::nullopt;
    deleted = *fragment.deletion_file->num_deleted_rows;
  }
  // The subtraction is unsigned, so more deletions than physical rows must be caught first; the
  // count is then 0 instead of wrapping to a huge number.
  return *fragment.physical_rows >= deleted ? *fragment.physical_rows - deleted : 0;
}

// Builds the node in full before it is shared as const. The output schema is derived from the
// projection first, because the projection pointer is moved into the node further down.
std::shared_ptr<const QuarnScanExec> QuarnScanExec::make(DatasetPtr dataset,
                                                         FragmentListPtr fragments,
                                                         std::optional<RowRange> range,
                                                         SchemaPtr projection,
                                                         QuarnScanConfig config) {
  std::shared_ptr<QuarnScanExec> node(new QuarnScanExec());
  columnar::Fields fields = quarn_core::schema_to_arrow(*projection)->fields();
  // The order of these two appends fixes the column order of the output schema: projected columns,
  // row id, row address. Batches have to arrive in the same layout.
  if (config.with_row_id) fields.push_back(quarn_table::row_id_field());
  if (config.with_row_address) fields.push_back(quarn_table::row_addr_field());
  node->output_schema_ = columnar::Schema::make(
      std::move(fields), quarn_core::schema_to_arrow(*projection)->metadata());
  node->properties_.partitioning = query::Partitioning::unknown(1);
  node->properties_.emission = query::EmissionType::Incremental;
  node->properties_.boundedness = query::Boundedness::Bounded;
  node->dataset_ = std::move(dataset);
  node->fragments_ = std::move(fragments);
  node->range_ = range;
  node->projection_ = std::move(projection);
  node->config_ = config;
  node->metrics_ = std::make_shared<query::Metrics>();
  return node;
}

query::Result<query::PlanRef> QuarnScanExec::with_new_children(
    std::vector<query::PlanRef> children) const {
  if (!children.empty()) {
    return std::unexpected(
        query::QueryError::internal("QuarnScanExec cannot be assigned children"));
  }
  // With no children to swap the node can stand for itself. `shared_from_this` needs a node
  // already owned by a shared pointer, which the private constructor and the factory ensure.
  return shared_from_this();
}

// Stops at the first fragment that has files, so later fragments of a mixed list have no say. An
// empty list counts as legacy and therefore runs without a scheduler.
bool QuarnScanExec::is_legacy() const {
  for (const quarn_table::Fragment& fragment : *fragments_) {
    if (!fragment.files.empty()) return fragment.files.front().is_legacy_file();
  }
  return true;
}

// Builds the pipeline and hands it back wrapped for metering. The time added here covers that
// construction, not the reading done later as the stream is pulled. The partition number is
// ignored, since there is a single partition.
query::Result<query::RecordBatchStream> QuarnScanExec::execute(
    int /*partition*/, std::shared_ptr<query::TaskContext> /*context*/) const {
  const auto start = std::chrono::steady_clock::now();
  Result<query::RecordBatchStream> inner =
      in_turn_ && !range_ ? in_turn_stream() : scan_stream(quarn_io::io_pool().blocking());
  metrics_->add_elapsed(std::chrono::steady_clock::now() - start);
  if (!inner) return std::unexpected(quarn_core::quarn_error_to_sql_error(inner.error()));
  return query::metered(std::move(*inner), metrics_);
}

// The copy shares the dataset, fragment list and projection with this node but gets metrics of its
// own; otherwise the rows of both nodes would be added into one count.
std::shared_ptr<const QuarnScanExec> QuarnScanExec::scanning_in_turn() const {
  std::shared_ptr<QuarnScanExec> node(new QuarnScanExec(*this));
  node->in_turn_ = true;
  node->metrics_ = std::make_shared<query::Metrics>();
  return node;
}

// A pull-driven state machine: `tasks` holds the open fragment's remaining reads, `next` the index
// of the fragment to open after it, and `done` closes the stream for good after the end or an
// error.
Result<query::RecordBatchStream> QuarnScanExec::in_turn_stream() const {
  std::shared_ptr<quarn_io::ScanScheduler> scheduler;
  if (!is_legacy()) {
    QUARN_ASSIGN_OR_RETURN(
        scheduler, quarn_io::ScanScheduler::create(dataset_->object_store, config_.io_buffer_size));
  }
  // Captures shared pointers and copies rather than `this`, so the stream stays valid after the
  // node is gone.
  return BatchStream::from_fn([fragments = fragments_, dataset = dataset_, projection = projection_,
                               config = config_, scheduler = std::move(scheduler), next = size_t{0},
                               tasks = std::optional<TaskStream>(),
                               done = false]() mutable -> query::RecordBatchItem {
    while (!done) {
      if (!tasks) {
        // Reached only with no fragment open, so the last fragment's tasks are drained before the
        // stream ends.
        if (next == fragments->size()) break;
        FragmentReadConfig read;
        read.scan_scheduler = scheduler;
        read.reader_priority = next;
        read.with_row_id = config.with_row_id;
        read.with_row_address = config.with_row_address;
        std::expected<TaskStream, query::QueryError> opened = scan_fragment_task(
            DatasetFragment{(*fragments)[next], dataset}, *projection, read,
            config.with_make_deletions_null, std::nullopt, reader_batch_size(config.batch_size));
        ++next;
        if (!opened) {
          done = true;
          return std::unexpected(std::move(opened).error());
        }
        tasks = std::move(*opened);
      }
      runtime::StreamItem<SqlReadBatchTask, query::QueryError> task = tasks->next();
      // An empty item means the fragment is exhausted, not the scan. Looping on to the next
      // fragment passes over one without batches, where returning here would end the stream early.
      if (!task) {
        tasks.reset();
        continue;
      }
      // The task stream can itself carry an error, apart from a failure of the decode below;
      // either one ends the scan.
      if (!task->has_value()) {
        done = true;
        return std::unexpected(std::move(*task).error());
      }
      std::expected<RecordBatchRef, query::QueryError> batch = (**task).task();
      if (!batch) {
        done = true;
        return std::unexpected(std::move(batch).error());
      }
      return std::move(*batch);
    }
    // Keeps later calls returning the end of the stream.
    done = true;
    return std::nullopt;
  });
}

Result<query::RecordBatchStream> QuarnScanExec::scan_stream(const runtime::Executor& opens) const {
  return is_legacy() ? legacy_stream(opens) : v2_stream(opens);
}

// Lists every fragment whole, with equal priority and no scheduler. `ordered_output` governs both
// stages, so without it fragments as well as batches may arrive out of list order.
Result<query::RecordBatchStream> QuarnScanExec::legacy_stream(
    const runtime::Executor& opens) const {
  // The environment's read-ahead is for v2 files; legacy scans keep their own default.
  const uint64_t readahead = config_.fragment_readahead.value_or(kLegacyFragmentReadahead);
  base::log_debug(kScanLogTarget,
                  "Scanning v1 dataset with frag_readahead={} and batch_readahead={}", readahead,
                  config_.batch_readahead);
  std::vector<WorkItem> items;
  items.reserve(fragments_->size());
  for (const quarn_table::Fragment& fragment : *fragments_) {
    items.push_back(WorkItem{DatasetFragment{fragment, dataset_}, std::nullopt, 0});
  }
  // Opens are bounded by the read-ahead either way; unordered, only the tasks finish out
  // of turn.
  const size_t ahead = size_t(std::max<uint64_t>(readahead, 1));
  TaskStream tasks = open_items(std::move(items), ahead, config_.ordered_output, opens, projection_,
                                config_, nullptr);
  // A batch read-ahead of 0 is raised to 1, so at least one task can run.
  return run_tasks(std::move(tasks), size_t(std::max<uint64_t>(config_.batch_readahead, 1)),
                   config_.ordered_output);
}

// Settles the read-ahead, turns the fragments or the range into work items, then chains opening
// and decoding. Failures up to that point are returned directly rather than as stream items.
Result<query::RecordBatchStream> QuarnScanExec::v2_stream(const runtime::Executor& opens) const {
  QUARN_ASSIGN_OR_RETURN(size_t io_parallelism,
                         quarn_io::io_thread_count(dataset_->object_store->io_parallelism));
  uint64_t readahead = 0;
  if (config_.fragment_readahead) {
    readahead = *config_.fragment_readahead;
  } else {
    // The environment setting is consulted only when the config has no value, so a malformed one
    // can't fail a scan with an explicit read-ahead. With neither, 8 I/O threads give 16
    // fragments.
    QUARN_ASSIGN_OR_RETURN(std::optional<uint64_t> from_env, default_fragment_readahead_setting());
    readahead = from_env.value_or(2 * uint64_t(io_parallelism));
  }
  readahead = std::max<uint64_t>(readahead, 1);
  base::log_debug(kScanLogTarget,
                  "Given io_parallelism={} and num_columns={} we will read {} fragments at once "
                  "while scanning v2 dataset",
                  io_parallelism, projection_->fields.size(), readahead);

  std::vector<WorkItem> items;
  if (!range_) {
    for (const quarn_table::Fragment& fragment : *fragments_) {
      // The size is read before the item is appended, so priorities run 0, 1, 2 in list order.
      items.push_back(WorkItem{DatasetFragment{fragment, dataset_}, std::nullopt, items.size()});
    }
  } else {
    // An empty or reversed range leaves nothing to read: the loop stops at once, no item is made
    // and no warning is logged.
    uint64_t remaining = range_->second > range_->first ? range_->second - range_->first : 0;
    uint64_t offset = range_->first;
    // `offset` is the number of live rows still to skip, `remaining` the number still to read.
    // With counts 100, 50 and 80 and the range 120..170, the first fragment lowers the offset to
    // 20, the second gives rows 20..50 and leaves 20 to read, and the third gives rows 0..20.
    for (const quarn_table::Fragment& fragment : *fragments_) {
      // Checked before the count is looked up, so fragments past the end of the range may lack row
      // counts without failing the scan.
      if (remaining == 0) break;
      std::optional<uint64_t> count = metadata_row_count(*dataset_, fragment);
      // Without this count the positions of all later rows are unknown, so guessing would return
      // the wrong rows.
      if (!count) {
        return std::unexpected(
            QuarnError::internal("Encountered fragment without row count metadata in v2 file"));
      }
      if (offset < *count) {
        const uint64_t n = std::min(remaining, *count - offset);
        items.push_back(WorkItem{DatasetFragment{fragment, dataset_},
                                 std::pair{uint32_t(offset), uint32_t(offset + n)}, items.size()});
        remaining -= n;
        // Once the range has begun, each later fragment is read from its first live row.
        offset = 0;
      } else {
        // Can't wrap, as the offset is at least the count here. A fragment with no live rows also
        // lands here, leaving the offset unchanged and adding no item.
        offset -= *count;
      }
    }
    // A range reaching past the last row is not an error: the rows that exist are still streamed.
    if (remaining > 0) {
      base::log_warn(kScanLogTarget,
                     "Ran out of fragments before we were done scanning for range: {}..{}",
                     range_->first, range_->second);
    }
  }

  QUARN_ASSIGN_OR_RETURN(
      std::shared_ptr<quarn_io::ScanScheduler> scheduler,
      quarn_io::ScanScheduler::create(dataset_->object_store, config_.io_buffer_size));
  QUARN_ASSIGN_OR_RETURN(size_t decodes, quarn_core::compute_thread_count());
  // Both stages are ordered whatever `ordered_output` says, so positions in the output match the
  // order of the work list.
  TaskStream tasks = open_items(std::move(items), size_t(readahead), /*ordered=*/true, opens,
                                projection_, config_, std::move(scheduler));
  return run_tasks(std::move(tasks), std::max<size_t>(decodes, 1), /*ordered=*/true);
}

query::Result<query::Statistics> QuarnScanExec::statistics() const {
  query::Statistics stats = query::Statistics::unknown(*output_schema_);
  uint64_t total = 0;
  for (const quarn_table::Fragment& fragment : *fragments_) {
    std::optional<uint64_t> count = metadata_row_count(*dataset_, fragment);
    // One unknown count makes the whole total unknown; a partial sum must not be reported as
    // exact.
    if (!count) return stats;
    total += *count;
  }
  // With a range a v2 scan reads only its share of the rows; a legacy scan reads them all.
  if (range_ && !is_legacy()) {
    // With 230 rows in total, the range 200..300 is cut to 200..230 and gives 30 rows, while
    // 300..400 starts past the end and gives 0.
    const uint64_t end = std::min(range_->second, total);
    total = end > range_->first ? end - range_->first : 0;
  }
  stats.num_rows = query::Estimate<int64_t>::exact(int64_t(total));
  return stats;
}

std::string QuarnScanExec::display() const {
  // A dataset at the root has no parent path to prefix, so the data directory's name stands alone.
  const std::string uri =
      dataset_->base.is_root() ? std::string(kDataDir) : dataset_->base.child(kDataDir).as_str();
  std::string names;
  for (size_t i = 0; i < projection_->fields.size(); ++i) {
    if (i > 0) names += ", ";
    names += projection_->fields[i].name;
  }
  return fmt::format("QuarnScan: uri={}, projection=[{}], row_id={}, row_addr={}, ordered={}", uri,
                     names, bool_text(config_.with_row_id), bool_text(config_.with_row_address),
                     bool_text(config_.ordered_output));
}

std::string QuarnScanExec::debug() const {
  std::string ids;
  // Lists fragment ids in scan order instead of printing the fragments in full.
  for (const quarn_table::Fragment& fragment : *fragments_) {
    if (!ids.empty()) ids += ", ";
    ids += std::to_string(fragment.id);
  }
  const std::string range =
      range_ ? fmt::format("Some({}..{})", range_->first, range_->second) : std::string("None");
  return fmt::format(
      "QuarnScanExec {{ dataset: {}, fragments: [{}], range: {}, projection: {}, output_schema: "
      "{}, properties: {{ output_partitions: 1 }}, config: {}, metrics: {{ output_rows: {} }} }}",
      dataset_->debug(), ids, range, projection_->debug(), output_schema_->debug(), config_.debug(),
      metrics_->output_rows());
}

// Settings that can fail are resolved before the node is made, so a bad batch size or buffer size
// surfaces at planning and not during execution. The read-ahead values are copied as they stand;
// limits on them are applied when the scan runs.
Result<std::shared_ptr<const QuarnScanExec>> scan_fragments(
    const Scanner& scanner, bool with_row_id, bool with_row_address, bool make_deletions_null,
    SchemaPtr projection, FragmentListPtr fragments, std::optional<RowRange> range,
    bool ordered_output) {
  QuarnScanConfig config;
  QUARN_ASSIGN_OR_RETURN(config.batch_size, scan_batch_size(scanner));
  config.batch_readahead = scanner.batch_readahead;
  config.fragment_readahead = scanner.fragment_readahead;
  QUARN_ASSIGN_OR_RETURN(config.io_buffer_size, scan_io_buffer_size(scanner));
  config.with_row_id = with_row_id;
  config.with_row_address = with_row_address;
  config.with_make_deletions_null = make_deletions_null;
  config.ordered_output = ordered_output;
  return QuarnScanExec::make(scanner.dataset, std::move(fragments), range, std::move(projection),
                             config);
}

FragmentListPtr scan_query_fragment_list(const Scanner& scanner) {
  // The scanner's list is copied, so the scan doesn't depend on the scanner staying alive or
  // unchanged. A list that is set but empty is respected and scans nothing, instead of falling
  // back to the manifest.
  if (scanner.fragments) {
    return std::make_shared<const std::vector<quarn_table::Fragment>>(*scanner.fragments);
  }
  return scanner.dataset->manifest->fragments;
}

Result<std::shared_ptr<const QuarnScanExec>> scan_query_fragments(
    const Scanner& scanner, bool with_row_id, bool with_row_address, bool make_deletions_null,
    SchemaPtr projection, std::optional<RowRange> range) {
  return scan_fragments(scanner, with_row_id, with_row_address, make_deletions_null,
                        std::move(projection), scan_query_fragment_list(scanner), range,
                        scan_ordered_output(scanner));
}

}  // namespace quarn
