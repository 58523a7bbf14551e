#pragma once

// The 2.0 read path's entry: the decode scheduler (the scheduler tree of a projection, its
// synthetic root header column, scan lines sent to the decode side) and the stream of
// batch tasks that drains the root struct decoder in row order.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/columnar/record_batch.h"
// g++ 12 misreads the item a failed send hands back as uninitialised.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include "platform/runtime/channel.h"
#pragma GCC diagnostic pop
#include <span>

#include "quarn-encoding/decoder.h"

namespace quarn_encoding {

struct SchedulerMessage {
  std::vector<DecoderReady> items;
  uint64_t total_rows_scheduled = 0;
};
using SchedulerItem = std::expected<SchedulerMessage, quarn_core::QuarnError>;
using SchedulerSink = runtime::Sender<SchedulerItem>;

// Walks the projected columns while a scheduler tree is built.
// It borrows the columns, which must outlive it; `header`, when given, comes before them.
class ColumnCursor {
 public:
  ColumnCursor(std::span<const ColumnInfo> columns, std::vector<uint32_t> top_level,
               const ColumnInfo* header = nullptr);
  Result<const ColumnInfo*> take_next();
  void advance_top_level();

 private:
  size_t size() const { return columns_.size() + (header_ != nullptr ? 1 : 0); }

  std::span<const ColumnInfo> columns_;
  const ColumnInfo* header_;
  std::vector<uint32_t> top_level_;
  size_t position_ = 0;
  size_t entry_ = 0;
};

struct RowSelection {
  // Exactly one is used: `indices` when `by_indices`, else `ranges`.
  std::vector<U64Range> ranges;
  std::vector<uint64_t> indices;
  bool by_indices = false;
  uint64_t num_rows() const;
};

// Builds the 2.0 scheduler of `field` from the cursor's columns.
Result<std::shared_ptr<const FieldScheduler>> create_legacy_scheduler(
    const columnar::Field& field, ColumnCursor& cursor,
    const std::vector<BufferSpan>& file_buffers);

// The root of one read. Thread-compatible; used for one schedule call.
class DecodeScheduler {
 public:
  // `num_rows` must be above 0. The 2.0 root struct is built over `fields` with a synthetic
  // header column in front of `columns`.
  static Result<DecodeScheduler> create(const columnar::Fields& fields,
                                        const std::vector<uint32_t>& top_level_positions,
                                        const std::vector<ColumnInfo>& columns, uint64_t num_rows,
                                        std::shared_ptr<EncodingsIo> io, const std::string& filter);

  // Run to completion without waiting for the decode side; every outcome goes to `sink`.
  // A receiver that is gone ends scheduling quietly.
  void schedule_ranges(const std::vector<U64Range>& ranges, const std::string& filter,
                       const SchedulerSink& sink);
  void schedule_indices(const std::vector<uint64_t>& indices, const std::string& filter,
                        const SchedulerSink& sink);

  const FieldScheduler& root() const { return *root_; }
  // The stream that reads the scheduled rows cuts a batch every `rows` of them (see
  // `SchedulingContext::batch_rows`).
  void set_batch_rows(uint64_t rows) { batch_rows_ = rows; }

 private:
  std::shared_ptr<const FieldScheduler> root_;
  std::shared_ptr<EncodingsIo> io_;
  std::optional<uint64_t> batch_rows_;
};

// One stream item: the rows it will hold and the wait for its decoded batch.
struct BatchTask {
  Deferred<columnar::RecordBatchRef> task;
  uint32_t num_rows = 0;
};

struct DecodeStreamConfig {
  DecodeStreamConfig(std::shared_ptr<EncodingsIo> io = nullptr, uint32_t batch_size = 1024,
                     quarn_core::FileMetadataCache cache = {}, bool should_validate = false)
      : io(std::move(io)),
        batch_size(batch_size),
        cache(std::move(cache)),
        should_validate(should_validate) {}

  std::shared_ptr<EncodingsIo> io;
  uint32_t batch_size = 1024;
  // The file's metadata cache: 2.1 reads keep each column's page state there, so a second
  // read of the same file and column does no initialisation I/O. Without storage nothing
  // is kept.
  quarn_core::FileMetadataCache cache;
  // Validate decoded arrays (2.1 reads; the 2.0 path decodes without validation). Either
  // way every decoded column's structure (buffers, offsets, children) is checked before
  // its batch is handed out.
  bool should_validate = false;
  // The file's path, which the CorruptFile error of a batch that fails to decode names.
  std::string path;
};

// Pulled by one consumer. Destroying it closes the channel, so scheduling ends at its next
// send; decode tasks already spawned run on and their results are dropped.
class LegacyBatchStream {
 public:
  virtual ~LegacyBatchStream() = default;
  // The next batch in row order, or nothing at the end. An item whose preparation failed
  // (scheduling, I/O, fewer rows scheduled than asked) carries the error and is the last;
  // a batch whose decoding fails does not end the stream.
  virtual std::optional<BatchTask> next() = 0;
};

// `batch_size` 0 is InvalidInput. A selection of no rows gives a stream without items.
Result<std::unique_ptr<LegacyBatchStream>> open_decode_stream(
    std::vector<ColumnInfo> columns, RowSelection selection, std::string filter,
    std::vector<uint32_t> top_level_positions, columnar::SchemaRef target_schema,
    DecodeStreamConfig config);
// The same over columns shared with their owner (a reader's cached file metadata), which a
// 2.0 read schedules from in place instead of copying every column's description.
Result<std::unique_ptr<LegacyBatchStream>> open_decode_stream(
    std::shared_ptr<const std::vector<ColumnInfo>> columns, RowSelection selection,
    std::string filter, std::vector<uint32_t> top_level_positions,
    columnar::SchemaRef target_schema, DecodeStreamConfig config);

}  // namespace quarn_encoding
