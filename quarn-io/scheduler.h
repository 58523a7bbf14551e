#pragma once

// The I/O scheduler. One `ScanScheduler` serves one `ObjectStore`; files opened through it
// (`FileScheduler`) submit lists of byte ranges with a priority and get back a
// `ReadFuture` of the bytes. The scheduler coalesces the ranges of a request that lie
// within the store's block size of each other, starts reads strictly in priority order
// (smaller first: the file's base priority, then the request's), keeps at most the I/O
// thread count of reads in flight (and at most `QUARN_PROCESS_IO_THREADS_LIMIT` in the
// whole process), and stops starting reads while the bytes read but not yet taken by
// their requesters exceed the byte budget, except for reads at least as urgent as every
// read in flight.
//
// Threads: one dispatch job per scheduler and one job per read it starts, all on the
// blocking side of the scheduler's pool; a job whose read is done goes on with the next
// read that may start then (its slot passes over), so a busy queue costs no hand-over
// per read. A small request of a local file that could start at once is read on the
// requester's thread instead, under the same slot, budget and process limit
// (`FileScheduler::kInlineReadBytes`), and so is any request of an object of the process's
// memory store, and a larger one of a local file whose bytes are all in the file cache
// (`FileScheduler::kInlineCachedReadBytes`); such a read takes and gives back its slot,
// bytes and in-flight entry without the queue's lock, from and to a share of its thread that
// keeps an idle slot and some budget bytes for its next read, and which the queue takes back
// whenever it lacks them (they count as available all along). Dropping the last reference to a
// scheduler closes its queue: reads already queued still run and their requesters get
// their results. Thread-safe.

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "platform/base/clock.h"
#include "platform/runtime/thread_pool.h"
#include "quarn-io/object_store.h"
#include "quarn-io/traits.h"

namespace quarn_io {

using Priority = unsigned __int128;

inline Priority make_priority(uint64_t base, uint64_t request) {
  return (Priority(base) << 64) | Priority(request);
}

// Runs of `ranges` (ascending by start): a range joins the run before it when it starts
// at most `block_size` bytes after the run's end.
std::vector<Range> coalesce_ranges(const std::vector<Range>& ranges, uint64_t block_size);

// Whether the back-pressure warning is due `seconds` after the queue's start, the last
// one having been issued at `last_warning` (0: never).
bool backpressure_warning_due(uint64_t last_warning, uint64_t seconds);

namespace internal {
class IoQueue;
class ReplySlot;
}  // namespace internal

struct SchedulerOptions {
  std::shared_ptr<const base::Clock> clock = base::Clock::steady();
  std::optional<runtime::PoolHandle> pool;  // default: `io_pool()`
};

// What the queue holds now (for tests and diagnostics).
struct SchedulerStats {
  int64_t bytes_available = 0;
  uint32_t slots_available = 0;
  size_t in_flight = 0;
  size_t queued = 0;
  uint64_t last_warning = 0;
};

// Memory that reads fill in place (`FileScheduler::submit_into`). It is made when the first
// read into it starts, so that the memory of queued requests follows the reads in flight as
// read buffers do. Thread-safe.
class ReadDestination {
 public:
  virtual ~ReadDestination() = default;
  // The first byte of the memory, made on the first call; later calls return the same.
  virtual char* data() = 0;
};

// Where one range's bytes go: from `offset` of `memory`; without memory, to a read buffer
// of their own as with `submit`.
struct ReadTarget {
  std::shared_ptr<ReadDestination> memory;
  uint64_t offset = 0;
};

// The bytes of one request. `get` blocks for them once; dropping the future without
// taking them gives their reservation back as soon as the reads end. A request read on its
// requester's thread carries its result itself, with no reply to wait on. A request of one
// range read so holds nothing but its buffer and what it gives back: callers hold such
// futures by the thousand, so each one is small and makes no allocation of its own.
class ReadFuture {
 public:
  // `requested` empty: each run is one requested range.
  ReadFuture(std::shared_ptr<internal::ReplySlot> slot, std::vector<Range> runs,
             std::vector<Range> requested);
  // A request whose runs were all read: its bytes of `queue` (those of its runs), taken at
  // `priority` with as many in-flight entries in `shard`, go back when they are taken. The
  // shard keeps the queue alive while it holds entries.
  ReadFuture(internal::IoQueue* queue, Priority priority, size_t shard, std::vector<Bytes> buffers,
             std::vector<Range> runs, std::vector<Range> requested);
  // The same for a request of one range, read into `buffer`, which holds exactly its bytes.
  ReadFuture(internal::IoQueue* queue, Priority priority, size_t shard, Bytes buffer);
  ReadFuture(ReadFuture&&) noexcept;
  ReadFuture& operator=(ReadFuture&&) noexcept;
  // Most futures that end were taken or moved from: nothing to give back, no call.
  ~ReadFuture() {
    if (queue_ != nullptr || parts_ != nullptr) end();
  }

  // One buffer per requested range, in the order given, sharing the read buffers.
  Result<std::vector<Bytes>> get();
  // The buffer of a request of one range (`submit_one`), without a list to hold it; an
  // internal error for a request of another number of ranges.
  Result<Bytes> get_one();
  // True when the reply arrived within `timeout`.
  bool wait_for(std::chrono::milliseconds timeout) const;

 private:
  // What a request that is not one range held here keeps: its reply slot, or the buffers
  // read on the requester's thread, and its runs and requested ranges.
  struct Parts;
  void abandon();
  // Abandons the request and lets go of its parts.
  void end();
  // Gives back what a request read on the requester's thread holds of the queue.
  void release_inline();
  Priority priority_ = 0;
  // Set while the buffers of a request read on the requester's thread are held here.
  internal::IoQueue* queue_ = nullptr;
  uint32_t shard_ = 0;
  // A request of one range read on the requester's thread: its buffer is `one_`.
  bool single_ = false;
  Bytes one_;
  Parts* parts_ = nullptr;  // owned
};

class ScanScheduler;

class FileScheduler {
 public:
  FileScheduler(ReaderPtr reader, std::shared_ptr<ScanScheduler> root, uint64_t block_size,
                uint64_t base_priority);

  // `ranges` half-open, ascending by start; they may overlap or touch. Queued at once.
  ReadFuture submit(std::vector<Range> ranges, uint64_t priority);
  // Like `submit`, but range i is read into `targets[i]`, which must hold its bytes; the
  // ranges are not coalesced, as each has its own place, and the buffers `get` returns view
  // that memory (and keep it alive). Saves the copy out of a read buffer for a caller that
  // would put the bytes there anyway.
  ReadFuture submit_into(std::vector<Range> ranges, std::vector<ReadTarget> targets,
                         uint64_t priority);
  // A request of one range, taken with `ReadFuture::get_one`: as `submit({range}, priority)`
  // without a list of ranges or of buffers to make.
  ReadFuture submit_one(Range range, uint64_t priority);
  // One range at priority 0.
  Result<Bytes> read_single(Range range);

  const ReaderPtr& reader() const { return reader_; }
  uint64_t block_size() const { return block_size_; }
  uint64_t base_priority() const { return base_priority_; }
  std::string debug() const;

  // Requests of local files up to this many bytes are read on the requester's thread when
  // they could start at once: a cached read of this size takes less time than handing it
  // to another thread and back.
  static constexpr uint64_t kInlineReadBytes = uint64_t(64) << 10;
  // Larger ones up to this many bytes too, when the file cache holds all their bytes: a
  // copy out of memory of this size (a column page of a few hundred thousand values) still
  // costs less than the wake-ups and waits of two hand-overs, while a read that would wait
  // for the disk goes to a read job, so the requester is not held up.
  static constexpr uint64_t kInlineCachedReadBytes = uint64_t(4) << 20;

 private:
  // A request read on this thread when it may be, else queued.
  ReadFuture read_inline(std::vector<Range>&& runs, std::vector<ReadTarget>&& targets,
                         std::vector<Range>&& ranges, Priority priority);
  // A request of one small range of a file read inline: read on this thread when it may be,
  // else queued.
  ReadFuture read_one_inline(Range range, Priority priority);
  ReadFuture queue_runs(std::vector<Range>&& runs, std::vector<ReadTarget>&& targets,
                        std::vector<Range>&& ranges, uint64_t priority);
  // A request queued for the read jobs.
  ReadFuture queue_reads(std::vector<Range>&& runs, std::vector<ReadTarget>&& targets,
                         std::vector<Range>&& ranges, Priority full);

  ReaderPtr reader_;
  std::shared_ptr<ScanScheduler> root_;
  uint64_t block_size_;
  uint64_t base_priority_;
  // An object of the memory store, all of whose reads are cheap enough to run inline.
  bool memory_reads_;
  // That, or a local file, whose small reads are.
  bool inline_reads_;
};

class ScanScheduler {
 public:
  // `InvalidInput` when `QUARN_IO_THREADS` or `QUARN_PROCESS_IO_THREADS_LIMIT` is malformed.
  static Result<std::shared_ptr<ScanScheduler>> create(ObjectStorePtr store,
                                                       uint64_t io_buffer_size,
                                                       SchedulerOptions options = {});
  ~ScanScheduler();

  // Opens `path` on the store (`open_object_reader`).
  Result<FileScheduler> open_file(const Path& path, uint64_t base_priority);
  // A file over a reader the caller opened.
  FileScheduler open_reader(ReaderPtr reader, uint64_t base_priority);

  SchedulerStats stats() const;
  const ObjectStorePtr& object_store() const { return store_; }

 private:
  friend class FileScheduler;
  ScanScheduler(ObjectStorePtr store, std::shared_ptr<internal::IoQueue> queue)
      : store_(std::move(store)), queue_(std::move(queue)) {}
  ObjectStorePtr store_;
  std::shared_ptr<internal::IoQueue> queue_;
  std::weak_ptr<ScanScheduler> self_;
};

// The process-wide limit on reads in flight, read once per process: none when unset.
Result<std::optional<size_t>> process_io_threads_limit();

}  // namespace quarn_io
