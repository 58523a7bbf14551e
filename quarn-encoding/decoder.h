#pragma once

// The read side's shared vocabulary for the 2.0 page layout: descriptions of the projected
// columns and pages, the I/O adapter through which page bytes are requested, and the
// interfaces of field schedulers, scheduling jobs, field decoders and page decoders.
//
// "Asynchronous" operations are plain callables: a `Deferred<T>` has already submitted its
// I/O when it is returned and blocks for the outcome when invoked, once.

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "platform/base/immortal.h"
#include "platform/columnar/array.h"
#include "platform/columnar/type.h"
#include "platform/objstore/bytes.h"
#include "quarn-core/cache.h"
#include "quarn-encoding/data.h"
#include "quarn-encoding/format.h"
#include "quarn-io/scheduler.h"

namespace quarn_encoding {

template <class T>
using Deferred = std::move_only_function<Result<T>()>;

// A deferred that submitted nothing and yields `error`.
template <class T>
Deferred<T> deferred_error(quarn_core::QuarnError error) {
  return [error = std::move(error)]() mutable -> Result<T> {
    return std::unexpected(std::move(error));
  };
}

// Half-open ranges [start, end), of rows or of bytes depending on where they are used.
struct U64Range {
  uint64_t start = 0;
  uint64_t end = 0;
  uint64_t size() const { return end - start; }
  friend bool operator==(const U64Range&, const U64Range&) = default;
};

// (position, size) of one buffer of the data file.
using BufferSpan = std::pair<uint64_t, uint64_t>;

// A page's description: `ArrayEncoding` in the 2.0 layout, `PageLayout` in the 2.1 layout.
// Immutable once made and shared by its copies: the pages of many files often hold one
// description, and an open hands each page's on to the schedulers without copying the
// message. A default one is an empty `ArrayEncoding`.
class PageDescription {
 public:
  using Value = std::variant<pb::ArrayEncoding, pb::PageLayout>;

  PageDescription();
  // Implicit: a description is its message.
  PageDescription(pb::ArrayEncoding encoding);
  PageDescription(pb::PageLayout layout);
  explicit PageDescription(std::shared_ptr<const Value> value);

  const Value& value() const { return *value_; }
  bool is_legacy() const { return value_->index() == 0; }
  Result<const pb::ArrayEncoding*> as_legacy() const;
  Result<const pb::PageLayout*> as_structural() const;
  std::string debug() const;

 private:
  std::shared_ptr<const Value> value_;
};

// An empty list that every description without entries shares: it holds no count, so a
// description made and then filled costs no allocation and no shared count for its default.
template <class T>
std::shared_ptr<const std::vector<T>> no_entries() {
  static const base::Immortal<std::vector<T>> empty;
  return std::shared_ptr<const std::vector<T>>(std::shared_ptr<void>(), &*empty);
}

struct PageInfo {
  uint64_t num_rows = 0;
  uint64_t priority = 0;
  PageDescription encoding;
  std::shared_ptr<const std::vector<BufferSpan>> buffer_offsets_and_sizes =
      no_entries<BufferSpan>();
};

inline constexpr uint32_t kHeaderColumnIndex = 4294967295u;

struct ColumnInfo {
  uint32_t index = 0;
  std::shared_ptr<const std::vector<PageInfo>> page_infos = no_entries<PageInfo>();
  std::shared_ptr<const std::vector<BufferSpan>> buffer_offsets_and_sizes =
      no_entries<BufferSpan>();
  pb::ColumnEncoding encoding;
  bool has_encoding = true;
};

// The I/O adapter shared by all schedulers of a read. Thread-safe. `request_ranges` submits
// at once (smaller priorities are served first) and returns the wait for the bytes, one
// buffer per range in request order.
class EncodingsIo : public std::enable_shared_from_this<EncodingsIo> {
 public:
  virtual ~EncodingsIo() = default;
  virtual std::string debug() const = 0;
  virtual Deferred<std::vector<objstore::Bytes>> request_ranges(std::vector<U64Range> ranges,
                                                                uint64_t priority) = 0;
  // Like `request_ranges`, but the bytes of range i go to `targets[i]` where the adapter can
  // read into caller memory; the buffers that come back then view it. By default they come
  // in buffers of their own, as from `request_ranges`: a caller must not count on the place.
  virtual Deferred<std::vector<objstore::Bytes>> request_ranges_into(
      std::vector<U64Range> ranges, std::vector<quarn_io::ReadTarget> targets, uint64_t priority) {
    (void)targets;
    return request_ranges(std::move(ranges), priority);
  }
  Deferred<objstore::Bytes> request_range(U64Range range, uint64_t priority);
  // True when reads are served on the requesting thread whenever they can be (a local file,
  // the process's memory store): scheduling a read then costs the same on any thread, and
  // a read is scheduled where it is opened rather than handed to the pool.
  virtual bool reads_on_requester() const { return false; }
};

// The three buffer lists a `Buffer` descriptor indexes: the page's, the column's, the file's.
struct BufferLocations {
  std::vector<BufferSpan> file_buffers;
  std::vector<BufferSpan> column_buffers;
  std::vector<BufferSpan> page_buffers;

  Result<BufferSpan> resolve(const pb::Buffer& buffer) const;
};

// Decodes the scheduled rows of one page (the scheduled ranges laid end to end). Immutable
// once loaded and safe to share between decode tasks.
class PageValueDecoder {
 public:
  virtual ~PageValueDecoder() = default;
  virtual Result<DataBlock> decode(uint64_t rows_to_skip, uint64_t num_rows) const = 0;
  // True when decoding these rows costs less than handing the decode to another thread (a
  // queue push, a wake-up, a wait): a slice or copy of their bytes, or one pass over fewer
  // than `kLightDecodeBytes` of them; never decompression or unpacking.
  virtual bool is_light(uint64_t rows_to_skip, uint64_t num_rows) const {
    (void)rows_to_skip;
    (void)num_rows;
    return false;
  }
  // True when `decode` itself checks everything a full check of the Arrow array would
  // (offsets inside the bytes and never decreasing, strings well-formed UTF-8), so that the
  // join of a batch checks only the sizes of its buffers and passes over no value twice.
  virtual bool checks_values() const { return false; }
};

// The bytes a decode may pass over (a check) and still run on the thread that waits for it:
// a check passes over them at several GB/s, while the hand-off costs a queue push, the
// wake-up of a pool thread (which spins a while before it sleeps again) and the output
// freed on another core, as much CPU as a pass over a few hundred KiB.
inline constexpr uint64_t kLightDecodeBytes = 512 << 10;

// Schedules row ranges (counted from the page's first row) of one page. Immutable, shared.
class PageScheduler {
 public:
  virtual ~PageScheduler() = default;
  virtual std::string debug() const = 0;
  virtual Deferred<std::unique_ptr<PageValueDecoder>> schedule_ranges(
      const std::vector<U64Range>& ranges, EncodingsIo& io, uint64_t priority) const = 0;
  // W when the page stores its rows' values as W bytes each, back to back in one
  // uncompressed buffer (a validity, if any, apart): then among its requests
  // `schedule_ranges` makes one of exactly one byte range per row range, in order, of W
  // bytes a row, and decodes each row's values from its own W bytes, so those bytes may be
  // read straight into the place the rows will have in a batch.
  virtual std::optional<uint64_t> plain_bytes_per_row() const { return std::nullopt; }
};

// The I/O priority of a read: the top-level rows scheduled before the current scan line.
class PriorityRange {
 public:
  virtual ~PriorityRange() = default;
  virtual std::string debug() const = 0;
  virtual void advance(uint64_t rows) = 0;
  virtual uint64_t priority() const = 0;
  virtual std::unique_ptr<PriorityRange> clone_boxed() const = 0;
};

class SimplePriorityRange final : public PriorityRange {
 public:
  explicit SimplePriorityRange(uint64_t priority) : priority_(priority) {}
  std::string debug() const override;
  void advance(uint64_t rows) override { priority_ += rows; }
  uint64_t priority() const override { return priority_; }
  std::unique_ptr<PriorityRange> clone_boxed() const override {
    return std::make_unique<SimplePriorityRange>(priority_);
  }

 private:
  uint64_t priority_;
};

class DecodeArrayTask {
 public:
  virtual ~DecodeArrayTask() = default;
  virtual Result<columnar::ArrayData> decode() && = 0;
  // The child arrays of the struct this task decodes, without the struct around them: the
  // root of a read makes its record batch of them directly.
  virtual Result<std::vector<columnar::ArrayRef>> decode_fields() &&;
  // True when every page decode of the task is light (see `PageValueDecoder::is_light`):
  // the task then runs on the thread that waits for it.
  virtual bool is_light() const { return false; }
  // True when the decode checks its values (see `PageValueDecoder::checks_values`).
  virtual bool checks_values() const { return false; }
};

struct DrainedTask {
  std::unique_ptr<DecodeArrayTask> task;
  uint64_t num_rows = 0;
};

struct DecoderReady;

// A 2.0 field decoder, owned by its parent decoder or by the decode stream; used by one
// thread at a time.
class LegacyFieldDecoder {
 public:
  virtual ~LegacyFieldDecoder() = default;
  virtual std::string debug() const = 0;
  virtual Result<void> receive_child(DecoderReady child);
  virtual Result<void> wait_for_rows(uint64_t loaded_need) = 0;
  virtual uint64_t rows_loaded() const = 0;
  uint64_t rows_not_loaded() const { return num_rows() - rows_loaded(); }
  virtual uint64_t num_rows() const = 0;
  virtual uint64_t rows_drained() const = 0;
  uint64_t rows_undrained() const { return num_rows() - rows_drained(); }
  virtual Result<DrainedTask> drain(uint64_t num_rows) = 0;
  virtual columnar::DataType data_type() const = 0;
};

// The child positions that lead from the decoder that receives a scheduled decoder down to
// the decoder's parent, taken from the front as it is handed down. Paths are as deep as the
// schema's nesting, so a few positions are held in place: a read makes one path for every
// page it schedules, and a heap block each cost more than scheduling the page.
class DecoderPath {
 public:
  DecoderPath() = default;
  explicit DecoderPath(std::span<const uint32_t> positions);

  bool empty() const { return head_ == size_; }
  size_t size() const { return size_ - head_; }
  uint32_t front() const { return data()[head_]; }
  void pop_front() { ++head_; }

 private:
  static constexpr size_t kInline = 6;
  const uint32_t* data() const { return heap_.empty() ? held_.data() : heap_.data(); }

  std::array<uint32_t, kInline> held_{};
  std::vector<uint32_t> heap_;  // the positions of a path deeper than `kInline`
  uint32_t head_ = 0;
  uint32_t size_ = 0;
};

struct DecoderReady {
  DecoderPath path;
  std::unique_ptr<LegacyFieldDecoder> decoder;
};

struct ScanLine {
  std::vector<DecoderReady> items;
  uint64_t rows_scheduled = 0;
};

// Handed to every step of every job; its path is empty between scan lines.
class SchedulingContext {
 public:
  explicit SchedulingContext(std::shared_ptr<EncodingsIo> io,
                             quarn_core::FileMetadataCache cache = {})
      : io_(std::move(io)), cache_(std::move(cache)) {}
  EncodingsIo& io() const { return *io_; }
  // The file's metadata cache; its storage may be absent, which disables caching.
  const quarn_core::FileMetadataCache& cache() const { return cache_; }
  const std::shared_ptr<EncodingsIo>& io_handle() const { return io_; }
  // The rows of each batch of the stream that reads the top-level rows scheduled here, when
  // its batches are cut every that many rows of the selection: a top-level column whose
  // pages are plain then reads them straight into its batches' buffers.
  std::optional<uint64_t> batch_rows() const { return batch_rows_; }
  void set_batch_rows(uint64_t rows) { batch_rows_ = rows; }
  void enter_child(std::string name, uint32_t index);
  void leave_child();
  DecoderReady place_decoder(std::unique_ptr<LegacyFieldDecoder> decoder) const;
  const std::vector<uint32_t>& path() const { return path_; }
  const std::vector<std::string>& path_names() const { return path_names_; }

 private:
  std::shared_ptr<EncodingsIo> io_;
  quarn_core::FileMetadataCache cache_;
  std::vector<uint32_t> path_;
  std::vector<std::string> path_names_;
  std::optional<uint64_t> batch_rows_;
};

class SchedulingJob {
 public:
  virtual ~SchedulingJob() = default;
  virtual std::string debug() const = 0;
  virtual Result<ScanLine> next_scan_line(SchedulingContext& context,
                                          const PriorityRange& priority) = 0;
  virtual uint64_t num_rows() const = 0;
};

// A 2.0 field scheduler: immutable after `initialize`, shared by the jobs it makes.
class FieldScheduler {
 public:
  virtual ~FieldScheduler() = default;
  virtual std::string debug() const = 0;
  virtual Result<void> initialize(const std::string& filter, SchedulingContext& context);
  // The job borrows this scheduler, which must outlive it.
  virtual Result<std::unique_ptr<SchedulingJob>> schedule_ranges(
      const std::vector<U64Range>& ranges, const std::string& filter) const = 0;
  virtual uint64_t num_rows() const = 0;
};

std::string debug_ranges(const std::vector<U64Range>& ranges);

}  // namespace quarn_encoding
