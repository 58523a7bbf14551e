#include "quarn-encoding/structural_decode_stream.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/log.h"
#include "platform/columnar/array.h"
#include "quarn-core/compute_pool.h"
#include "quarn-encoding/internal/batch_group.h"
#include "quarn-encoding/internal/spawn.h"
#include "quarn-encoding/structural_decoder.h"

namespace quarn_encoding {
namespace {

using quarn_core::QuarnError;

constexpr std::string_view kTarget = "quarn_encoding::decoder";

// Batches that read at most this many loaded bytes decode where they are waited for: the
// hand-off to a pool thread (a task, a wake-up, the output written on one core and freed on
// another) costs more CPU than the decode of a small batch. Heavier batches still go to the
// pool, so that a scan decodes the batches it reads ahead in parallel; but not those that
// only copy bytes into place, as the other layout's slices and copies never go there: on a
// pool thread the copy writes an output last written on another core, which cost a read of
// a whole file of fixed-size lists half as much CPU again as the same copy here.
constexpr uint64_t kLightBatchBytes = 256 * 1024;

struct StructuralMessage {
  std::vector<UnloadedPage> items;
  uint64_t total_rows_scheduled = 0;
};
using StructuralItem = std::expected<StructuralMessage, QuarnError>;

bool send(const runtime::Sender<StructuralItem>& sink, StructuralItem item) {
  return sink.send(std::move(item)).has_value();
}

void schedule(const std::vector<ColumnInfo>& columns, const RowSelection& selection,
              const std::string& filter, const std::vector<uint32_t>& positions,
              const columnar::SchemaRef& schema, const DecodeStreamConfig& config,
              const runtime::Sender<StructuralItem>& sink) {
  if (positions.empty()) {
    send(sink, std::unexpected(quarn_core::invalid_input_error(
                   "there were more fields in the schema than provided column indices / infos")));
    return;
  }
  auto strategy = std::make_shared<const CoreDecompressorStrategy>();
  columnar::Field root("root", columnar::DataType::struct_(schema->fields()), false);
  ColumnCursor cursor(columns, positions);
  auto scheduler = create_structural_scheduler(root, cursor, strategy);
  if (!scheduler) {
    send(sink, std::unexpected(std::move(scheduler.error())));
    return;
  }
  SchedulingContext context(config.io, config.cache);
  if (auto init = (*scheduler)->initialize(filter, context)(); !init) {
    send(sink, std::unexpected(std::move(init.error())));
    return;
  }
  std::vector<U64Range> ranges;
  if (selection.by_indices) {
    for (uint64_t i : selection.indices) ranges.push_back({i, i + 1});
  } else {
    ranges = selection.ranges;
  }
  auto job = (*scheduler)->schedule_ranges(ranges, filter);
  if (!job) {
    send(sink, std::unexpected(std::move(job.error())));
    return;
  }
  uint64_t sent = 0;
  while (true) {
    auto line = (*job)->next_scan_line(context);
    if (!line) {
      send(sink, std::unexpected(std::move(line.error())));
      return;
    }
    if (!*line) return;
    base::log_trace(kTarget, "Scheduled scan line of {} rows and {} decoders",
                    (*line)->rows_scheduled, (*line)->items.size());
    sent += (*line)->rows_scheduled;
    if (!send(sink, StructuralMessage{std::move((*line)->items), sent})) {
      base::log_debug(kTarget,
                      "schedule_ranges aborting early since decoder appears to have been dropped");
      return;
    }
  }
}

// Invoked once, like every deferred: the error goes out as it is, with its kind.
Deferred<columnar::RecordBatchRef> failed(QuarnError error) {
  return [error = std::move(error)]() mutable -> Result<columnar::RecordBatchRef> {
    return std::unexpected(std::move(error));
  };
}

class StructuralBatchStream final : public LegacyBatchStream {
 public:
  StructuralBatchStream(runtime::Receiver<StructuralItem> receiver, columnar::SchemaRef schema,
                        Result<std::unique_ptr<StructuralFieldDecoder>> root, uint64_t rows,
                        uint32_t batch_size, std::string path)
      : receiver_(std::move(receiver)),
        schema_(std::move(schema)),
        path_(std::move(path)),
        root_(std::move(root)),
        rows_remaining_(rows),
        rows_requested_(rows),
        rows_per_batch_(batch_size),
        group_(batch_size, internal::fixed_row_bits(schema_->fields())) {}

  ~StructuralBatchStream() override {
    receiver_.close();
    scheduling_.finish();
  }

  void start(internal::SchedulingJob scheduling) { scheduling_ = std::move(scheduling); }

  std::optional<BatchTask> next() override {
    if (auto queued = grouped_.pop()) return queued;
    if (rows_remaining_ == 0) return std::nullopt;
    auto drained = next_task();
    if (!drained) {
      // The decoders may hold part of the failed batch; later rows could be misplaced.
      rows_remaining_ = 0;
      return BatchTask{failed(internal::preparation_failure(path_, std::move(drained.error()))), 0};
    }
    auto [task, rows] = std::move(*drained);
    const uint64_t input_bytes = task->input_bytes();
    group_.learn(input_bytes, rows);
    const bool light = input_bytes <= kLightBatchBytes || task->copies_only();
    auto shared = std::shared_ptr<StructuralDecodeTask>(std::move(task));
    auto decode = [shared, schema = schema_, path = path_]() -> Result<columnar::RecordBatchRef> {
      auto decoded = std::move(*shared).decode();
      if (!decoded) return std::unexpected(internal::decode_failure(path, decoded.error()));
      // The root struct's children become the columns: the root has no nulls, so only
      // its window of rows (row 0 onwards as decoded) needs to carry over to them.
      const auto& root = decoded->array;
      const int64_t length = root.length;
      std::vector<columnar::ArrayRef> columns;
      columns.reserve(root.children.size());
      for (auto& child : decoded->array.children) {
        // A child too short for the window is left as it is for the batch to refuse.
        if ((root.offset != 0 || child.length != length) && child.length >= root.offset + length)
          child = child.slice(root.offset, length);
        columns.push_back(columnar::make_array(std::move(child)));
      }
      return internal::checked_batch(path, schema, std::move(columns), length);
    };
    return internal::batches_of_task(std::move(decode), light, rows, rows_per_batch_, grouped_);
  }

 private:
  // The task of the next batch, or of a group of batches that starts with it.
  Result<std::pair<std::unique_ptr<StructuralDecodeTask>, uint64_t>> next_task() {
    if (!root_) return std::unexpected(quarn_core::clone_error(root_.error()));
    const uint64_t first = std::min<uint64_t>(rows_remaining_, rows_per_batch_);
    const uint64_t desired = rows_drained_ + first;
    if (rows_scheduled_ < desired) scheduling_.run_here_if_unstarted();
    while (!scheduling_finished_ && rows_scheduled_ < desired) {
      auto item = receiver_.recv();
      if (!item) {
        scheduling_finished_ = true;
        break;
      }
      if (!item->has_value()) return std::unexpected(std::move(item->error()));
      rows_scheduled_ = (*item)->total_rows_scheduled;
      for (auto& unloaded : (*item)->items) {
        QUARN_ASSIGN_OR_RETURN(LoadedPage page, unloaded());
        QUARN_TRY((*root_)->add_loaded_page(std::move(page)));
      }
    }
    if (rows_scheduled_ < desired)
      return std::unexpected(QuarnError::internal(fmt::format(
          "scheduling ended after {} of the {} rows requested", rows_scheduled_, rows_requested_)));
    // Only rows already scheduled join the group: waiting for more would delay this batch.
    const uint64_t to_take =
        group_.group_rows(first, rows_scheduled_ - rows_drained_, rows_remaining_);
    rows_remaining_ -= to_take;
    QUARN_ASSIGN_OR_RETURN(auto task, (*root_)->drain(to_take));
    rows_drained_ += to_take;
    return std::pair(std::move(task), to_take);
  }

  runtime::Receiver<StructuralItem> receiver_;
  columnar::SchemaRef schema_;
  std::string path_;
  Result<std::unique_ptr<StructuralFieldDecoder>> root_;
  uint64_t rows_remaining_;
  uint64_t rows_requested_;
  uint32_t rows_per_batch_;
  uint64_t rows_scheduled_ = 0;
  uint64_t rows_drained_ = 0;
  bool scheduling_finished_ = false;
  internal::GroupSizer group_;
  internal::GroupBatches grouped_;  // the batches of the last group not yet handed out
  internal::SchedulingJob scheduling_;
};

}  // namespace

std::unique_ptr<LegacyBatchStream> open_structural_decode_stream(
    std::vector<ColumnInfo> columns, RowSelection selection, std::string filter,
    std::vector<uint32_t> top_level_positions, columnar::SchemaRef target_schema,
    DecodeStreamConfig config) {
  auto [sender, receiver] = runtime::unbounded_channel<StructuralItem>();
  const uint64_t rows = selection.num_rows();
  auto root =
      create_structural_struct_decoder(target_schema->fields(), config.should_validate, true);
  auto stream = std::make_unique<StructuralBatchStream>(
      std::move(receiver), target_schema, std::move(root), rows, config.batch_size, config.path);
  // A read of one batch, or one whose bytes come on the requesting thread, is scheduled
  // here: the first wait for rows would claim the job and do the same work, and handing
  // it to the pool would only wake a pool thread for nothing.
  const bool here = rows <= config.batch_size || (config.io && config.io->reads_on_requester());
  // Scheduling never waits for the decode side (the channel is unbounded), so the job
  // ends on its own once every row is scheduled or the stream is gone.
  auto job = [sender = std::move(sender), columns = std::move(columns),
              selection = std::move(selection), filter = std::move(filter),
              positions = std::move(top_level_positions), schema = std::move(target_schema),
              config = std::move(config)]() mutable {
    schedule(columns, selection, filter, positions, schema, config, sender);
  };
  stream->start(here ? internal::SchedulingJob::run_here(std::move(job))
                     : internal::SchedulingJob(std::move(job)));
  return stream;
}

}  // namespace quarn_encoding
