#pragma once

// The write side of the 2.0 page layout.
//
// - Array encoders turn the data block of one page into the page's buffers and its
//   `ArrayEncoding` description.
// - Column encoders (one per top-level field, possibly owning nested ones) take the arrays
//   of a column as record batches arrive, collect them until a page's worth is there, and
//   hand back encode tasks, each yielding one encoded page. At the end they hand back one
//   record per file column. They write nothing themselves: buffers that belong to no page
//   go to an `ExternalBuffers` collector, whose owner writes them.
// - `RecordBatchEncoder` is the set of column encoders of one file, built by a field
//   encoding strategy over the schema.
//
// The file writer drives a column encoder with any number of `accept_array` calls, then
// one `flush`, then one `finish`, and awaits the returned tasks in the order they were
// returned; the tasks themselves run in parallel on the compute pool.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/type.h"
#include "quarn-core/compute_pool.h"
#include "quarn-core/datatypes/field.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-encoding/buffer.h"
#include "quarn-encoding/data.h"
#include "quarn-encoding/decoder.h"
#include "quarn-encoding/format.h"
#include "quarn-encoding/repdef.h"

namespace quarn_encoding {

// `data.buffer_list()` are the page's buffers, in the order of their buffer indices.
struct EncodedBlock {
  DataBlock data;
  pb::ArrayEncoding encoding;
};

// Encoders take their buffer index from `buffer_index` (the page's counter, from 0) and
// advance it, wrappers before the wrapped encoder runs. Immutable; an encoder may encode
// several pages, also at once from several threads.
class ArrayEncoder {
 public:
  virtual ~ArrayEncoder() = default;
  virtual std::string debug() const = 0;
  virtual Result<EncodedBlock> encode(DataBlock data, const columnar::DataType& data_type,
                                      uint32_t& buffer_index) const = 0;
};

struct CompressionConfigText {
  std::string scheme;
  std::optional<int32_t> level;
};

pb::ArrayEncoding flat_encoding_with_compression(
    uint64_t bits_per_value, uint32_t buffer_index,
    const std::optional<CompressionConfigText>& compression);

// The settings every strategy and column encoder is built with; encoders copy what they
// need. The defaults are the file writer's when its options name none.
struct EncoderSettings {
  // Bytes of unencoded Arrow data (array memory size) a column collects before a page is
  // cut.
  uint64_t accumulation_bytes = 8 * 1024 * 1024;
  // Largest page (Arrow buffer bytes) cut from one collected array. Must be at least 1.
  uint64_t max_page_bytes = 32 * 1024 * 1024;
  // Collected arrays are kept as given (true) or deep-copied (false), so that the caller's
  // batch is not held on to.
  bool keep_input_arrays = false;
  // Alignment of out-of-line buffers in the file.
  uint64_t buffer_alignment = 64;
};
using ColumnEncodeSettings = EncoderSettings;

// Collects buffers that belong to no page (blob bytes). Created at the file position where
// its owner will write the buffers, in collection order, each followed by zero bytes up to
// the next multiple of `alignment` (a power of two), so the positions it hands out are the
// buffers' file positions. Thread-compatible.
class ExternalBuffers {
 public:
  // An alignment of 0 counts as 1 (no padding).
  ExternalBuffers(uint64_t base_position, uint64_t alignment)
      : position_(base_position), alignment_(alignment == 0 ? 1 : alignment) {}

  // The buffer's position; the next one follows it, padded.
  uint64_t write_external(QuarnBuffer buffer);
  std::vector<QuarnBuffer> take_buffers() { return std::move(buffers_); }
  uint64_t position() const { return position_; }
  uint64_t alignment() const { return alignment_; }

 private:
  std::vector<QuarnBuffer> buffers_;
  uint64_t position_;
  uint64_t alignment_;
};
using OutOfLineBufferSet = ExternalBuffers;

// One encoded page, ready to be written into column `column_index`.
struct PageOutput {
  // In the order the description numbers them (buffer index 0 first).
  std::vector<QuarnBuffer> buffers;
  // `ArrayEncoding` for the 2.0 layout, `PageLayout` for the 2.1 layout.
  PageDescription description;
  // Rows in the page; for a 2.0 primitive column, the number of values.
  uint64_t num_rows = 0;
  // The page's first row in the column; 0 from every 2.0 encoder.
  uint64_t first_row = 0;
  uint32_t column_index = 0;
};
using PageEncodeResult = PageOutput;

// What a column hands back once it is finished.
struct ColumnOutput {
  // Buffers of the column as a whole (a `Buffer` of type `Column` indexes them).
  std::vector<QuarnBuffer> shared_buffers;
  pb::ColumnEncoding encoding;
  // Pages that exist only once the column is finished (a struct's header page).
  std::vector<PageOutput> trailing_pages;
};
using ColumnFinishResult = ColumnOutput;

// The wait for one encoded page. The work has started when the task is made (on the
// compute pool) or is already done. `get` is called once; it blocks until the page is
// encoded and yields the page or the encoder's error (a task the pool lost is `Internal`).
// Destroying an unawaited task abandons its result. Thread-compatible.
class PageEncodeTask {
 public:
  explicit PageEncodeTask(quarn_core::ComputeFuture<PageOutput> future)
      : state_(std::move(future)) {}
  static PageEncodeTask ready(Result<PageOutput> page) { return PageEncodeTask(std::move(page)); }

  Result<PageOutput> get();
  bool is_ready() const;

 private:
  explicit PageEncodeTask(Result<PageOutput> page) : state_(std::move(page)) {}
  std::variant<quarn_core::ComputeFuture<PageOutput>, Result<PageOutput>> state_;
};

// While one lives on a thread, the pages that thread's writers cut are encoded at once on
// it instead of on the compute pool: for a writer that keeps what it allocates on its own
// thread's heap, since a pool thread's heap keeps the pages of the large, short-lived
// buffers it encoded into after they are freed. Scopes nest. Not movable.
class EncodeOnThisThread {
 public:
  EncodeOnThisThread();
  ~EncodeOnThisThread();
  EncodeOnThisThread(const EncodeOnThisThread&) = delete;
  EncodeOnThisThread& operator=(const EncodeOnThisThread&) = delete;

  static bool active();

 private:
  bool was_active_;
};

// Starts the encoding of one page: `job` (returning `Result<PageOutput>`) runs on the
// compute pool, or at once within an `EncodeOnThisThread` scope.
template <class F>
PageEncodeTask start_page_encode(F job) {
  if (EncodeOnThisThread::active()) return PageEncodeTask::ready(job());
  return PageEncodeTask(quarn_core::spawn_compute_task(std::move(job)));
}

// The repetition and definition levels handed (empty) to every top-level array; 2.0
// encoders ignore them.
using RepDefCollector = LevelBuilder;

// The column encoder of one field: owned by the `RecordBatchEncoder` or by a parent
// encoder and used by one thread at a time (the tasks it returns may go anywhere). Errors
// of choosing an encoding come back from `accept_array` and `flush`; errors of encoding
// come back from the tasks.
class ColumnEncoder {
 public:
  virtual ~ColumnEncoder() = default;
  // `row_number`: the file row of the array's first top-level row; `num_rows`: the
  // top-level rows it represents (for a top-level field, its length). May only buffer the
  // array and return no task.
  virtual Result<std::vector<PageEncodeTask>> accept_array(const columnar::ArrayRef& array,
                                                           ExternalBuffers& external_buffers,
                                                           LevelBuilder repdef, uint64_t row_number,
                                                           uint64_t num_rows) = 0;
  // Tasks for everything still buffered.
  virtual Result<std::vector<PageEncodeTask>> flush(ExternalBuffers& external_buffers) = 0;
  // One record per file column of this encoder, in column order. Called once, last.
  virtual Result<std::vector<ColumnOutput>> finish(ExternalBuffers& external_buffers) = 0;
  virtual uint32_t num_columns() const = 0;
};
using FieldColumnEncoder = ColumnEncoder;

// Hands out dense file column numbers in the order encoders ask for them; one allocator
// serves the whole schema of a file. Thread-compatible.
class ColumnIndexAllocator {
 public:
  uint32_t next_index(uint32_t field_id) {
    assignments_.emplace_back(field_id, next_value_);
    return next_value_++;
  }
  // (field id, column index), in allocation order.
  const std::vector<std::pair<uint32_t, uint32_t>>& assignments() const { return assignments_; }

 private:
  uint32_t next_value_ = 0;
  std::vector<std::pair<uint32_t, uint32_t>> assignments_;
};

// Chooses the array encoder tree of one page from its arrays (never empty) and the field.
// Immutable and shared by all column encoders of a file; called on the writer's thread.
class ArrayEncodingStrategy {
 public:
  virtual ~ArrayEncodingStrategy() = default;
  virtual std::string debug() const = 0;
  virtual Result<std::unique_ptr<ArrayEncoder>> pick_array_encoder(
      std::span<const columnar::ArrayRef> arrays, const quarn_core::Field& field) const = 0;
};

// Builds the column encoder of one field, taking its column numbers from `column_index`.
// Strategies that build nested encoders pass `root` (the strategy at the top of the tree)
// down, so a wrapping strategy sees every nested field. Immutable and shared.
class FieldEncodingStrategy {
 public:
  virtual ~FieldEncodingStrategy() = default;
  virtual std::string debug() const = 0;
  virtual Result<std::unique_ptr<ColumnEncoder>> new_column_encoder(
      const FieldEncodingStrategy& root, const quarn_core::Field& field,
      ColumnIndexAllocator& column_index, const EncoderSettings& options) const = 0;
};

// The column encoders of one file: one per top-level field, in schema order. `max_page_bytes`
// 0 is InvalidInput; otherwise the first error of the strategy ends the creation.
class RecordBatchEncoder {
 public:
  static Result<RecordBatchEncoder> create(const quarn_core::Schema& schema,
                                           const FieldEncodingStrategy& strategy,
                                           const EncoderSettings& options);

  std::vector<std::unique_ptr<ColumnEncoder>>& field_encoders() { return field_encoders_; }
  // (field id, column index) of every column, in column order.
  const std::vector<std::pair<uint32_t, uint32_t>>& column_assignments() const {
    return column_assignments_;
  }
  uint32_t num_columns() const;

 private:
  std::vector<std::unique_ptr<ColumnEncoder>> field_encoders_;
  std::vector<std::pair<uint32_t, uint32_t>> column_assignments_;
};

// Collects the arrays of one column until more than `threshold_bytes` (array memory size)
// are pending. Thread-compatible.
class PageAccumulator {
 public:
  struct Page {
    std::vector<columnar::ArrayRef> arrays;
    uint64_t row_number = 0;
    uint64_t num_rows = 0;
  };

  PageAccumulator(uint64_t threshold_bytes, bool keep_input_arrays, uint32_t column_index)
      : threshold_bytes_(threshold_bytes),
        keep_input_arrays_(keep_input_arrays),
        column_index_(column_index) {}

  // A page once the threshold is passed (the array that passes it is kept as given, never
  // copied); else the array is buffered (deep-copied unless `keep_input_arrays`). A failed
  // copy is an `Arrow` error and leaves the accumulator as it was.
  Result<std::optional<Page>> add(const columnar::ArrayRef& array, uint64_t row_number,
                                  uint64_t num_rows);
  // What is buffered, if anything; the accumulator is empty afterwards.
  std::optional<Page> flush();

  bool empty() const { return arrays_.empty(); }
  uint64_t pending_bytes() const { return pending_bytes_; }
  // The row of the first buffered array; none while empty.
  std::optional<uint64_t> first_row() const;

 private:
  Page take();

  uint64_t threshold_bytes_;
  bool keep_input_arrays_;
  uint32_t column_index_;
  std::vector<columnar::ArrayRef> arrays_;
  uint64_t pending_bytes_ = 0;
  uint64_t first_row_ = kNoRow;
  uint64_t num_rows_ = 0;

  static constexpr uint64_t kNoRow = UINT64_MAX;
};

// The pages of one accumulated flush: several arrays stay one page whatever their size;
// a single array is cut into ceil(bytes / max_page_bytes) slices of equal rows (the last
// shorter), never more slices than rows; a single dictionary array, or each slice of one,
// keeps only the entries its keys name. `max_page_bytes` 0 is InvalidInput.
Result<std::vector<std::vector<columnar::ArrayRef>>> cut_pages(
    std::vector<columnar::ArrayRef> arrays, uint64_t max_page_bytes);

// Starts the encoding of one page of `column_index` on the compute pool: the arrays become
// one data block, which `encoder` encodes with a buffer counter from 0.
PageEncodeTask spawn_page_encode(std::vector<columnar::ArrayRef> arrays,
                                 std::shared_ptr<const ArrayEncoder> encoder,
                                 columnar::DataType data_type, uint32_t column_index);

}  // namespace quarn_encoding
