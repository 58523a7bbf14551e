#include "quarn-io/scheduler.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "platform/base/immortal.h"
#include "platform/base/log.h"
#include "platform/runtime/notify.h"
#include "platform/runtime/semaphore.h"
#include "quarn-core/error.h"
#include "quarn-io/io_pool.h"
#include "quarn-io/object_reader.h"

namespace quarn_io {
namespace {

constexpr std::string_view kTarget = "quarn_io::scheduler";

struct Reply {
  Priority priority = 0;
  Result<std::vector<Bytes>> result;
  size_t reads = 0;
  uint64_t bytes = 0;
  size_t shard = 0;  // of the in-flight entries
};

// A request's outcome: its buffers, or the first of its reads' errors.
Result<std::vector<Bytes>> gathered(std::vector<Bytes> buffers,
                                    std::optional<QuarnError> first_error) {
  if (!first_error) return buffers;
  return std::unexpected(
      QuarnError::wrapped(std::make_unique<quarn_core::QuarnErrorCause>(std::move(*first_error))));
}

// A read that came back with fewer bytes than its run holds.
std::unexpected<QuarnError> short_read(const Bytes& buffer, const Range& run) {
  return std::unexpected(quarn_core::io_error_from_message(fmt::format(
      "short read: {} bytes came back for the range {}..{}", buffer.size(), run.start, run.end)));
}

Result<std::optional<size_t>> read_process_limit() {
  const char* value = std::getenv("QUARN_PROCESS_IO_THREADS_LIMIT");
  if (value == nullptr) return std::optional<size_t>();
  std::string_view text(value);
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  auto parsed = parse_plus_unsigned(digits);
  if (digits.empty() || digits.front() == '+' || !parsed ||
      *parsed > (negative ? 2147483648ull : 2147483647ull)) {
    return std::unexpected(quarn_core::invalid_input_error(
        "QUARN_PROCESS_IO_THREADS_LIMIT must be a positive integer"));
  }
  if (negative || *parsed == 0) {
    return std::unexpected(quarn_core::invalid_input_error(
        "QUARN_PROCESS_IO_THREADS_LIMIT must be a positive integer.  To disable the limit, unset "
        "the environment variable"));
  }
  return std::optional<size_t>(size_t(*parsed));
}

// Pool threads may still wait on the permits while the process exits, so the limit is
// never destroyed.
struct ProcessLimit {
  ProcessLimit() : limit(read_process_limit()) {
    if (limit && *limit) permits.emplace(**limit);
  }

  Result<std::optional<size_t>> limit;
  std::optional<runtime::Semaphore> permits;
};

ProcessLimit& process_limit() {
  static base::Immortal<ProcessLimit> made;
  return *made;
}

}  // namespace

namespace internal {

class IoQueue;

// The priorities of reads whose bytes are not yet taken, and the slot and budget bytes that
// requesters reading on their own threads hold for their next reads. They are spread over
// shards, so that requesters reading inline on many threads do not meet on one lock or one
// cache line: shard 0 holds the reads the queue starts (always under the queue's lock), an
// inline read goes to its thread's shard. Only a read held back by the budget needs the
// lowest of them all.
class InFlight {
 public:
  static constexpr size_t kQueueShard = 0;
  // Enough that the threads reading at once rarely share one: a shared shard is a lock
  // and a line that both write on every read.
  static constexpr size_t kShards = 64;

  // One priority of reads in flight and how many of them there are.
  struct Entries {
    Priority priority;
    size_t count;
  };

  struct alignas(64) Shard {
    mutable std::mutex mu;
    // Guarded by mu, ascending by priority, no count 0. Counts per priority rather than an
    // entry per read: a requester's reads are mostly of one priority, so that taking and
    // giving back an entry is one comparison, and thousands of requests held at once take
    // no room.
    std::vector<Entries> sorted;
    // In requester shards only, guarded by mu: budget bytes and slots taken from the queue
    // and not in use. The queue takes them back whenever it runs short, so what they hold
    // still counts as available: a slot and budget bytes taken from the queue's shared
    // counters for every read made those counters the lines that every reading thread
    // wrote, twice a read each.
    int64_t bytes = 0;
    uint32_t slots = 0;
    // Guarded by mu, in requester shards only: set while `sorted` is not empty, so that
    // the queue outlives the requests that hold its bytes without each of them counting a
    // reference of its own on the queue's shared count.
    std::shared_ptr<IoQueue> anchor;

    void insert(Priority priority, size_t n) {
      if (!sorted.empty() && sorted.back().priority == priority) {
        sorted.back().count += n;
        return;
      }
      auto at = std::lower_bound(sorted.begin(), sorted.end(), priority,
                                 [](const Entries& e, Priority p) { return e.priority < p; });
      if (at != sorted.end() && at->priority == priority) {
        at->count += n;
      } else {
        sorted.insert(at, Entries{priority, n});
      }
    }
    // The entries are always there: each was inserted by the read it belongs to.
    void erase(Priority priority, size_t n) {
      if (n == 0) return;
      auto at = !sorted.empty() && sorted.back().priority == priority
                    ? sorted.end() - 1
                    : std::lower_bound(sorted.begin(), sorted.end(), priority,
                                       [](const Entries& e, Priority p) { return e.priority < p; });
      if (at == sorted.end() || at->priority != priority || at->count < n) {
        std::fprintf(stderr, "quarn-io: a released read was not in flight\n");
        std::abort();
      }
      at->count -= n;
      if (at->count == 0) sorted.erase(at);
    }
  };

  static size_t thread_shard() {
    static std::atomic<size_t> next{0};
    thread_local const size_t mine =
        1 + next.fetch_add(1, std::memory_order_relaxed) % (kShards - 1);
    return mine;
  }

  Shard& operator[](size_t shard) { return shards_[shard]; }

  std::optional<Priority> lowest() const {
    std::optional<Priority> low;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      if (!s.sorted.empty() && (!low || s.sorted.front().priority < *low)) {
        low = s.sorted.front().priority;
      }
    }
    return low;
  }

  // The entries, the idle slots and the unused bytes of every shard.
  struct Totals {
    size_t entries = 0;
    uint32_t slots = 0;
    int64_t bytes = 0;
  };
  Totals totals() const {
    Totals sum;
    for (const Shard& s : shards_) {
      std::lock_guard lock(s.mu);
      for (const Entries& e : s.sorted) sum.entries += e.count;
      sum.slots += s.slots;
      sum.bytes += s.bytes;
    }
    return sum;
  }

 private:
  std::array<Shard, kShards> shards_;
};

// The heap, the warning clock and the closed flag are guarded by `mu`; the slots, the
// budget and the in-flight priorities are atomic or sharded, so that a read run inline
// takes and gives them back without the queue's lock. Whoever gives a slot or bytes back
// wakes the dispatch job when reads are queued; `queued` is written under `mu` and read
// after every give-back (both sequentially consistent), so either the giver sees the
// queued read or the queue's next look sees what was given. A requester shard's idle slot
// and unused bytes are taken back by the queue (under the shard's lock) whenever it lacks a
// slot or bytes, and by a requester that lacks them before it gives up reading inline:
// what the shards hold is available as much as what the counters hold. The queue's lock
// may be held while a shard's is taken, never the other way round. Never held together
// with a gather's lock.
class IoQueue {
 public:
  // The runs [next, end) of one request, all of its priority. A request is queued as one
  // entry, however many runs it has: the read that starts takes the entry's first run, and
  // the entry stays at the top with the same priority until its last run starts, so that
  // starting a read of a request of thousands of runs costs no reordering of the heap. A
  // reordering a read, under the lock that every read job takes between two reads, made
  // the read jobs of such a request queue up on the lock and sleep there.
  struct QueuedRead {
    Priority priority;
    std::shared_ptr<struct Gather> gather;
    size_t next;
    size_t end;
  };
  // A read that may start: run `index` of its request.
  struct StartedRead {
    std::shared_ptr<struct Gather> gather;
    size_t index;
  };

  IoQueue(uint64_t buffer_size, uint32_t threads, std::shared_ptr<const base::Clock> clock,
          runtime::PoolHandle pool)
      : clock(std::move(clock)),
        pool(std::move(pool)),
        start(this->clock->now()),
        lease_bytes(int64_t(std::min<uint64_t>(buffer_size / kLeaseShare, kMaxLeaseBytes))),
        bytes_available(int64_t(std::min<uint64_t>(buffer_size, INT64_MAX))),
        slots(threads) {}

  void signal() {
    {
      std::lock_guard lock(mu);
      signalled = true;
    }
    wake.notify_one();
  }

  // Queues the runs of one request.
  void push(QueuedRead read) {
    bool wake_dispatch;
    {
      std::lock_guard lock(mu);
      queued.store(queued.load() + (read.end - read.next));
      heap.push_back(std::move(read));
      std::push_heap(heap.begin(), heap.end(), later);
      // With every slot taken, whoever holds one starts this read or wakes the dispatch
      // job when it ends: waking it now would only cost it a switch. An idle slot of a
      // requester's shard is free: it is taken back for the dispatch job.
      wake_dispatch = slots.load() > 0 || take_back(false, true);
      if (wake_dispatch) signalled = true;
    }
    if (wake_dispatch) wake.notify_one();
  }

  // Gives back the bytes and in-flight entries of a request whose reads have all ended, in
  // the shard that took them. A returned budget only matters to reads still queued: with
  // none, the dispatch job is left asleep. The count of queued reads is read under the
  // shard's lock, which the dispatch job takes to look at the shard's entries and bytes
  // after it saw the queued reads: either that look comes after this section and finds
  // what it gave back, or the count read here comes after the reads were queued. (The
  // queue's shard gives its bytes back to the counter first, in sequentially consistent
  // steps, as the dispatch job reads the counter after the count is written.)
  void release(Priority priority, size_t reads, uint64_t bytes, size_t shard) {
    // Let go of last, when nothing of the queue is used any more.
    std::shared_ptr<IoQueue> anchor;
    InFlight::Shard& s = in_flight[shard];
    bool waiting;
    if (shard == InFlight::kQueueShard) {
      bytes_available.fetch_add(int64_t(bytes));
      std::lock_guard lock(s.mu);
      s.erase(priority, reads);
      waiting = queued.load() != 0;
    } else {
      std::lock_guard lock(s.mu);
      s.erase(priority, reads);
      // The shard keeps what its next reads are likely to need, not a hoard.
      s.bytes += int64_t(bytes);
      if (s.bytes > 2 * lease_bytes) {
        bytes_available.fetch_add(s.bytes - lease_bytes);
        shard_bytes.fetch_sub(s.bytes - lease_bytes);
        s.bytes = lease_bytes;
      }
      if (s.sorted.empty()) anchor = std::move(s.anchor);
      waiting = queued.load() != 0;
    }
    if (waiting) signal();
  }

  // Gives back the slot of a read that a requester ran itself, to its shard, which keeps
  // it for its next read unless reads are queued: then it goes to them. Under the shard's
  // lock, which a push that finds no free slot takes to look for idle ones after it counted
  // its reads: either that look finds the slot, or the count read here comes after the
  // push. (A push that finds no shard holding a slot at all read the shards' count before
  // this read's claim added to it, both sequentially consistent, so the count read here
  // comes after the push's too.)
  void slot_back(size_t shard) {
    InFlight::Shard& s = in_flight[shard];
    {
      std::lock_guard lock(s.mu);
      if (queued.load() == 0) {
        ++s.slots;
        return;
      }
    }
    slots.fetch_add(1);
    shard_slots.fetch_sub(1);
    signal();
  }

  // Takes a slot, `bytes` of the budget and `reads` in-flight entries for reads that the
  // requester runs itself, when the dispatch job would start them at once too: nothing
  // queued (so nothing more urgent waits), a slot free and the budget not exceeded.
  // Returns the shard of the entries. `self` is this queue.
  std::optional<size_t> try_claim(const std::shared_ptr<IoQueue>& self, Priority priority,
                                  size_t reads, uint64_t bytes) {
    if (queued.load() != 0) return std::nullopt;
    const size_t shard = InFlight::thread_shard();
    InFlight::Shard& s = in_flight[shard];
    for (bool retried = false;; retried = true) {
      {
        std::lock_guard lock(s.mu);
        if (claim_in(s, int64_t(bytes))) {
          if (s.sorted.empty()) s.anchor = self;
          s.insert(priority, reads);
          return shard;
        }
      }
      // What other shards hold idle is free too; one more try with it.
      if (retried || !take_back(true, true)) return std::nullopt;
    }
  }

  void close() {
    {
      std::lock_guard lock(mu);
      closed = true;
      signalled = true;
    }
    wake.notify_one();
  }

  static bool later(const QueuedRead& a, const QueuedRead& b) { return a.priority > b.priority; }

  // The dispatch job: runs until the queue is closed and empty.
  static void dispatch_loop(std::shared_ptr<IoQueue> queue);
  // Runs `read`, then on the same thread every next read that may start at once.
  static void run_read(std::shared_ptr<IoQueue> queue, StartedRead read,
                       runtime::SemaphorePermit permit);
  // With `mu` held: takes the most urgent queued read when it may start (a slot free or
  // `have_slot`, and it is at least as urgent as everything in flight or fits the
  // budget), with its slot, bytes and in-flight entry. `note_backpressure` logs a
  // held-back read.
  std::optional<StartedRead> pop_startable(bool note_backpressure, bool have_slot);

  SchedulerStats stats() const {
    std::lock_guard lock(mu);
    InFlight::Totals held = in_flight.totals();
    return {bytes_available.load() + held.bytes, uint32_t(slots.load()) + held.slots, held.entries,
            queued.load(), last_warning};
  }

  const std::shared_ptr<const base::Clock> clock;
  const runtime::PoolHandle pool;
  const base::Clock::TimePoint start;
  // How many budget bytes a requester's shard takes beyond what its read needs when it
  // takes any from the queue, so that it takes them once for many small reads.
  const int64_t lease_bytes;

  mutable std::mutex mu;
  // The dispatch job waits here. A runtime wait, so a pool thread blocked in it hands its
  // permit on: the reads it starts run even on a pool of one thread.
  runtime::Notify wake;
  bool signalled = false;
  std::vector<QueuedRead> heap;
  uint64_t last_warning = 0;
  bool closed = false;
  // The runs left in the heap's entries: read by every inline read, written only when
  // reads are queued or start, so on a line of its own.
  alignas(64) std::atomic<size_t> queued{0};
  alignas(64) std::atomic<int64_t> bytes_available;
  std::atomic<int64_t> slots;
  // What requesters' shards hold of the budget (also of reads in flight) and of the slots
  // (also of reads running): at least what they hold idle, so that a zero here spares the
  // look at every shard.
  std::atomic<int64_t> shard_bytes{0};
  std::atomic<uint32_t> shard_slots{0};
  InFlight in_flight;

  // A shard's lease is this share of the budget, and at most `kMaxLeaseBytes`: the shards
  // together hold a small part of it.
  static constexpr uint64_t kLeaseShare = 256;
  static constexpr uint64_t kMaxLeaseBytes = uint64_t(1) << 20;

  // With `s.mu` held: a slot and `bytes` for a read of this shard, from what it holds and
  // else from the queue's counters; nothing is taken when either is missing.
  bool claim_in(InFlight::Shard& s, int64_t bytes) {
    if (s.slots > 0) {
      --s.slots;
    } else {
      if (!take_slot()) return false;
      shard_slots.fetch_add(1);
    }
    if (s.bytes >= bytes) {
      s.bytes -= bytes;
      return true;
    }
    const int64_t need = bytes - s.bytes;
    int64_t available = bytes_available.load();
    while (available >= need) {
      // With the room, once for the next reads too.
      const int64_t take = available - need >= lease_bytes ? need + lease_bytes : need;
      // Counted as the shards' before they are taken, so that a look at the count never
      // misses bytes a shard holds.
      shard_bytes.fetch_add(take);
      if (bytes_available.compare_exchange_weak(available, available - take)) {
        s.bytes += take - bytes;
        return true;
      }
      shard_bytes.fetch_sub(take);
    }
    // Short of bytes: the slot stays with the shard, idle, as it would after a read.
    ++s.slots;
    return false;
  }

  // One of the queue's slots, when one is free.
  bool take_slot() {
    int64_t free_slots = slots.load();
    do {
      if (free_slots <= 0) return false;
    } while (!slots.compare_exchange_weak(free_slots, free_slots - 1));
    return true;
  }

  // Takes the unused bytes (`bytes`) and the idle slots (`slot`) of every requester shard
  // back to the queue's counters; whether there were any.
  bool take_back(bool bytes, bool slot) {
    // Mostly there is nothing to take back (a store read only by the read jobs): no look
    // at every shard then.
    bytes = bytes && shard_bytes.load() != 0;
    slot = slot && shard_slots.load() != 0;
    if (!bytes && !slot) return false;
    bool any = false;
    for (size_t i = InFlight::kQueueShard + 1; i < InFlight::kShards; ++i) {
      InFlight::Shard& s = in_flight[i];
      std::lock_guard lock(s.mu);
      if (bytes && s.bytes != 0) {
        bytes_available.fetch_add(s.bytes);
        shard_bytes.fetch_sub(s.bytes);
        s.bytes = 0;
        any = true;
      }
      if (slot && s.slots != 0) {
        const uint32_t idle = std::exchange(s.slots, 0);
        slots.fetch_add(idle);
        shard_slots.fetch_sub(idle);
        any = true;
      }
    }
    return any;
  }
};

class ReplySlot {
 public:
  explicit ReplySlot(std::shared_ptr<IoQueue> queue) : queue_(std::move(queue)) {}
  // A reply that is there from the start (a request read inline whose reads failed).
  ReplySlot(std::shared_ptr<IoQueue> queue, Reply ready)
      : queue_(std::move(queue)), reply_(std::move(ready)) {}

  void deliver(Reply reply) {
    std::unique_lock lock(mu_);
    if (abandoned_) {
      lock.unlock();
      give_back(reply);
      return;
    }
    reply_ = std::move(reply);
    lock.unlock();
    arrived_.notify_waiters();
    arrived_.notify_one();
  }

  Reply take() {
    std::unique_lock lock(mu_);
    while (!reply_) {
      lock.unlock();
      arrived_.wait();
      lock.lock();
    }
    Reply reply = std::move(*reply_);
    reply_.reset();
    taken_ = true;
    lock.unlock();
    give_back(reply);
    return reply;
  }

  bool wait_for(std::chrono::milliseconds timeout) const {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    while (!reply_ && !taken_) {
      lock.unlock();
      if (!arrived_.wait_until(deadline)) {
        lock.lock();
        return reply_.has_value() || taken_;
      }
      lock.lock();
    }
    return true;
  }

  // The requester is gone: give the reservation back now or when the reply comes.
  void abandon() {
    std::unique_lock lock(mu_);
    if (taken_) return;
    if (reply_) {
      Reply reply = std::move(*reply_);
      reply_.reset();
      taken_ = true;
      lock.unlock();
      give_back(reply);
      return;
    }
    abandoned_ = true;
  }

 private:
  void give_back(const Reply& reply) {
    queue_->release(reply.priority, reply.reads, reply.bytes, reply.shard);
  }

  std::shared_ptr<IoQueue> queue_;
  mutable std::mutex mu_;
  // Runtime waits, so a requester on a pool thread never starves the reads it waits for.
  mutable runtime::Notify arrived_;
  std::optional<Reply> reply_;  // guarded by mu_
  bool abandoned_ = false;      // guarded by mu_
  bool taken_ = false;          // guarded by mu_
};

uint64_t total_bytes(const std::vector<Range>& runs) {
  uint64_t bytes = 0;
  for (const Range& run : runs) bytes += run.size();
  return bytes;
}

// One per queued request; the reply is sent when the last of its reads lets go of it. Every
// run is read before the reply goes (the queue runs what it holds even once closed), so the
// bytes it gives back are those of all its runs.
struct Gather {
  Gather(ReaderPtr reader, std::vector<Range> runs, std::vector<ReadTarget> targets,
         Priority priority, std::shared_ptr<ReplySlot> slot)
      : reader(std::move(reader)),
        runs(std::move(runs)),
        targets(std::move(targets)),
        priority(priority),
        bytes(total_bytes(this->runs)),
        buffers(this->runs.size()),
        slot(std::move(slot)) {}
  ~Gather() {
    Reply reply{priority, gathered(std::move(buffers), std::move(first_error)), runs.size(), bytes,
                InFlight::kQueueShard};
    slot->deliver(std::move(reply));
  }

  // Where run i's bytes go: its target, or a read buffer of its own.
  ReadTarget target(size_t i) const { return targets.empty() ? ReadTarget{} : targets[i]; }

  const ReaderPtr reader;
  const std::vector<Range> runs;
  const std::vector<ReadTarget> targets;  // empty, or one per run
  const Priority priority;
  const uint64_t bytes;
  std::mutex mu;
  std::optional<QuarnError> first_error;  // guarded by mu
  // Entry i is written only by the read of run i, and read only once every read has let
  // go of the gather (the last reference's release orders the writes before the reply).
  std::vector<Bytes> buffers;
  std::shared_ptr<ReplySlot> slot;
};

// Readers may run code of other libraries that throws; the read must still end, so that
// its slot, its bytes and its requester are let go.
template <class Read>
auto guarded(Reader& reader, Range range, Read read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception& e) {
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("reading the range {}..{} of {} failed: {}", range.start, range.end,
                    reader.path().as_str(), e.what())));
  } catch (...) {
    return std::unexpected(quarn_core::io_error_from_message(fmt::format(
        "reading the range {}..{} of {} failed", range.start, range.end, reader.path().as_str())));
  }
}

Result<Bytes> read_guarded(Reader& reader, Range range, const ReadTarget& target = {}) {
  if (range.size() == 0) return Bytes();
  return guarded(reader, range, [&]() -> Result<Bytes> {
    if (target.memory) {
      char* out = target.memory->data() + target.offset;
      auto filled = reader.read_into(range, out);
      if (!filled) {
        return std::unexpected(
            quarn_core::object_storage_error_to_quarn_error(std::move(filled.error())));
      }
      return Bytes::wrap(out, size_t(range.size()), target.memory);
    }
    auto got = reader.get_range(range);
    if (got) return std::move(*got);
    return std::unexpected(quarn_core::object_storage_error_to_quarn_error(std::move(got.error())));
  });
}

// Nothing when the bytes are not all in the file cache (some of a target's bytes may have
// been written then, with what the read that follows writes there too).
std::optional<Result<Bytes>> read_cached_guarded(Reader& reader, Range range,
                                                 const ReadTarget& target) {
  if (range.size() == 0) return Result<Bytes>(Bytes());
  return guarded(reader, range, [&]() -> std::optional<Result<Bytes>> {
    if (target.memory) {
      char* out = target.memory->data() + target.offset;
      auto filled = read_local_into_if_cached(reader, range, out);
      if (!filled) return std::nullopt;
      if (*filled) return Result<Bytes>(Bytes::wrap(out, size_t(range.size()), target.memory));
      return Result<Bytes>(std::unexpected(
          quarn_core::object_storage_error_to_quarn_error(std::move(filled->error()))));
    }
    auto got = read_local_if_cached(reader, range);
    if (!got) return std::nullopt;
    if (*got) return Result<Bytes>(std::move(**got));
    return Result<Bytes>(
        std::unexpected(quarn_core::object_storage_error_to_quarn_error(std::move(got->error()))));
  });
}

void IoQueue::run_read(std::shared_ptr<IoQueue> queue, StartedRead read,
                       runtime::SemaphorePermit permit) {
  while (true) {
    Gather& gather = *read.gather;
    Result<Bytes> outcome =
        read_guarded(*gather.reader, gather.runs[read.index], gather.target(read.index));
    // The finished read's slot (and process permit) goes straight to the next read that
    // may start, on this thread: handing it back to the dispatch job and from there to
    // another thread would cost two wake-ups a read, most of the time of a cached read.
    std::unique_lock lock(queue->mu);
    std::optional<StartedRead> next = queue->pop_startable(false, true);
    // The slot goes back under the lock, so the dispatch job's next look sees it.
    if (!next) queue->slots.fetch_add(1);
    bool waiting = !next && !queue->heap.empty();
    if (waiting) queue->signalled = true;
    lock.unlock();
    if (!next) permit.release();
    if (waiting) queue->wake.notify_one();
    if (outcome) {
      // Each read owns its buffer's place; the reply is built after the last read let go.
      gather.buffers[read.index] = std::move(*outcome);
    } else {
      std::lock_guard gather_lock(gather.mu);
      if (!gather.first_error) gather.first_error.emplace(std::move(outcome.error()));
    }
    read.gather.reset();
    if (!next) return;
    read = std::move(*next);
  }
}

std::optional<IoQueue::StartedRead> IoQueue::pop_startable(bool note_backpressure, bool have_slot) {
  if (heap.empty()) return std::nullopt;
  // The idle slots of requesters' shards are free slots too.
  if (!have_slot && !take_slot() && !(take_back(false, true) && take_slot())) return std::nullopt;
  QueuedRead& top = heap.front();
  int64_t length = int64_t(top.gather->runs[top.next].size());
  // Inline reads may take bytes meanwhile; a read that fits only by the budget takes them
  // only while they are there.
  int64_t available = bytes_available.load();
  bool urgent = false;
  bool taken_back = false;
  while (true) {
    if (length > available && !urgent && !taken_back) {
      // The unused bytes of requesters' shards are available too.
      taken_back = true;
      if (take_back(true, false)) {
        available = bytes_available.load();
        continue;
      }
    }
    if (length > available && !urgent) {
      std::optional<Priority> lowest = in_flight.lowest();
      urgent = !lowest || top.priority <= *lowest;
      if (!urgent) break;
    }
    if (bytes_available.compare_exchange_weak(available, available - length)) break;
  }
  if (length > available && !urgent) {
    if (!have_slot) slots.fetch_add(1);
    if (note_backpressure) {
      auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock->now() - start);
      uint64_t s = elapsed.count() > 0 ? uint64_t(elapsed.count()) : 0;
      if (backpressure_warning_due(last_warning, s)) {
        base::log_debug(kTarget,
                        "Backpressure throttle is full, I/O will pause until buffer is "
                        "drained.  Max I/O bandwidth will not be achieved because CPU is "
                        "falling behind");
        last_warning = s;
      }
    }
    return std::nullopt;
  }
  Priority priority = top.priority;
  StartedRead read;
  read.index = top.next++;
  if (top.next < top.end) {
    // The rest of the request keeps its place at the top: its priority did not change.
    read.gather = top.gather;
  } else {
    std::pop_heap(heap.begin(), heap.end(), later);
    read.gather = std::move(heap.back().gather);
    heap.pop_back();
  }
  queued.store(queued.load() - 1);
  {
    InFlight::Shard& shard = in_flight[InFlight::kQueueShard];
    std::lock_guard shard_lock(shard.mu);
    shard.insert(priority, 1);
  }
  if (available - length < 0) {
    base::log_debug(kTarget,
                    "Backpressure throttle temporarily exceeded by {} bytes due to priority I/O",
                    length - available);
  }
  return read;
}

void IoQueue::dispatch_loop(std::shared_ptr<IoQueue> queue) {
  ProcessLimit& limit = process_limit();
  while (true) {
    runtime::SemaphorePermit permit;
    if (limit.permits) {
      auto acquired = limit.permits->acquire();
      if (acquired) permit = std::move(*acquired);
    }
    std::unique_lock lock(queue->mu);
    std::optional<StartedRead> read = queue->pop_startable(true, false);
    if (read) {
      lock.unlock();
      (void)queue->pool.spawn_blocking(
          [queue, read = std::move(*read), permit = std::move(permit)]() mutable {
            run_read(queue, std::move(read), std::move(permit));
          });
      continue;
    }
    if (queue->closed && queue->heap.empty()) return;
    permit.release();
    while (!queue->signalled) {
      lock.unlock();
      queue->wake.wait();
      lock.lock();
    }
    queue->signalled = false;
  }
}

}  // namespace internal

std::vector<Range> coalesce_ranges(const std::vector<Range>& ranges, uint64_t block_size) {
  std::vector<Range> runs;
  for (const Range& r : ranges) {
    if (!runs.empty() && r.start <= runs.back().end + block_size) {
      runs.back().end = std::max(runs.back().end, r.end);
    } else {
      runs.push_back(r);
    }
  }
  return runs;
}

bool backpressure_warning_due(uint64_t last_warning, uint64_t seconds) {
  if (last_warning == 0 && seconds > 5 && seconds < 60) return true;
  return seconds > last_warning && seconds - last_warning > 60;
}

Result<std::optional<size_t>> process_io_threads_limit() {
  const auto& limit = process_limit().limit;
  if (!limit) return std::unexpected(quarn_core::clone_error(limit.error()));
  return *limit;
}

struct ReadFuture::Parts {
  std::shared_ptr<internal::ReplySlot> slot;
  std::vector<Bytes> ready;
  std::vector<Range> runs;
  std::vector<Range> requested;
};

ReadFuture::ReadFuture(std::shared_ptr<internal::ReplySlot> slot, std::vector<Range> runs,
                       std::vector<Range> requested)
    : parts_(new Parts{std::move(slot), {}, std::move(runs), std::move(requested)}) {}

ReadFuture::ReadFuture(internal::IoQueue* queue, Priority priority, size_t shard,
                       std::vector<Bytes> buffers, std::vector<Range> runs,
                       std::vector<Range> requested)
    : priority_(priority),
      queue_(queue),
      shard_(uint32_t(shard)),
      parts_(new Parts{nullptr, std::move(buffers), std::move(runs), std::move(requested)}) {}

ReadFuture::ReadFuture(internal::IoQueue* queue, Priority priority, size_t shard, Bytes buffer)
    : priority_(priority),
      queue_(queue),
      shard_(uint32_t(shard)),
      single_(true),
      one_(std::move(buffer)) {}

ReadFuture::ReadFuture(ReadFuture&& other) noexcept
    : priority_(other.priority_),
      queue_(std::exchange(other.queue_, nullptr)),
      shard_(other.shard_),
      single_(other.single_),
      one_(std::move(other.one_)),
      parts_(std::exchange(other.parts_, nullptr)) {}

ReadFuture& ReadFuture::operator=(ReadFuture&& other) noexcept {
  if (this != &other) {
    end();
    priority_ = other.priority_;
    queue_ = std::exchange(other.queue_, nullptr);
    shard_ = other.shard_;
    single_ = other.single_;
    one_ = std::move(other.one_);
    parts_ = std::exchange(other.parts_, nullptr);
  }
  return *this;
}

void ReadFuture::end() {
  abandon();
  delete std::exchange(parts_, nullptr);
}

void ReadFuture::abandon() {
  if (parts_ && parts_->slot) std::exchange(parts_->slot, nullptr)->abandon();
  if (queue_) {
    // The buffers go before their bytes are given back, as when they are taken.
    if (single_) {
      const uint64_t bytes = one_.size();
      one_ = Bytes();
      std::exchange(queue_, nullptr)->release(priority_, 1, bytes, shard_);
      return;
    }
    parts_->ready.clear();
    release_inline();
  }
}

void ReadFuture::release_inline() {
  if (single_) {
    std::exchange(queue_, nullptr)->release(priority_, 1, one_.size(), shard_);
  } else {
    std::exchange(queue_, nullptr)
        ->release(priority_, parts_->runs.size(), internal::total_bytes(parts_->runs), shard_);
  }
}

bool ReadFuture::wait_for(std::chrono::milliseconds timeout) const {
  return queue_ || (parts_ && parts_->slot && parts_->slot->wait_for(timeout));
}

Result<Bytes> ReadFuture::get_one() {
  if (queue_ && single_) {
    // A local read's count shares the line of its first bytes, which its taker reads or
    // drops next, often long after the read: fetched now, it comes while the reservation
    // is given back.
    __builtin_prefetch(one_.data());
    release_inline();
    return std::move(one_);
  }
  QUARN_ASSIGN_OR_RETURN(std::vector<Bytes> buffers, get());
  if (buffers.size() != 1) {
    return std::unexpected(QuarnError::internal(
        fmt::format("a request of {} ranges has no single buffer", buffers.size())));
  }
  return std::move(buffers.front());
}

Result<std::vector<Bytes>> ReadFuture::get() {
  Result<std::vector<Bytes>> result;
  if (queue_ && single_) {
    release_inline();
    std::vector<Bytes> out;
    out.push_back(std::move(one_));
    return out;
  }
  if (queue_) {
    result = std::exchange(parts_->ready, {});
    release_inline();
  } else if (parts_ && parts_->slot) {
    result = std::exchange(parts_->slot, nullptr)->take().result;
  } else {
    return std::unexpected(QuarnError::internal("the read's result was already taken"));
  }
  if (!result) return std::unexpected(std::move(result.error()));
  std::vector<Bytes>& buffers = *result;
  const std::vector<Range>& runs = parts_->runs;
  const std::vector<Range>& requested = parts_->requested;
  // Each run exactly one requested range (a request of one range, or of ranges too far
  // apart to coalesce): the buffers are the result as they are.
  if (requested.empty()) {
    for (size_t i = 0; i < buffers.size(); ++i) {
      if (buffers[i].size() < runs[i].size()) return short_read(buffers[i], runs[i]);
      if (buffers[i].size() > runs[i].size()) buffers[i] = buffers[i].slice(0, runs[i].size());
    }
    return std::move(buffers);
  }
  std::vector<Bytes> out;
  out.reserve(requested.size());
  size_t j = 0, k = 0;
  while (j < runs.size() && k < requested.size()) {
    const Range& run = runs[j];
    const Range& want = requested[k];
    if (run.start <= want.start && want.end <= run.end) {
      uint64_t offset = want.start - run.start;
      if (offset + want.size() > buffers[j].size()) return short_read(buffers[j], run);
      out.push_back(buffers[j].slice(size_t(offset), size_t(want.size())));
      ++k;
    } else {
      ++j;
    }
  }
  if (out.size() != requested.size()) {
    return std::unexpected(quarn_core::invalid_input_error(
        "ranges must be half-open and given in ascending order of their start"));
  }
  return out;
}

FileScheduler::FileScheduler(ReaderPtr reader, std::shared_ptr<ScanScheduler> root,
                             uint64_t block_size, uint64_t base_priority)
    : reader_(std::move(reader)),
      root_(std::move(root)),
      block_size_(block_size),
      base_priority_(base_priority),
      // An object of the process's memory store is read inline too: its reads never wait
      // on a device or the network, so a hand-over to a read job and back would cost more
      // than any of them.
      memory_reads_(is_memory_reader(*reader_)),
      inline_reads_(memory_reads_ || is_local_reader(*reader_)) {}

std::string FileScheduler::debug() const {
  return fmt::format("FileScheduler {{ reader: {}, block_size: {}, base_priority: {} }}",
                     reader_->debug(), block_size_, base_priority_);
}

ReadFuture FileScheduler::submit(std::vector<Range> ranges, uint64_t priority) {
  // Ranges that do not coalesce are their own runs: the request keeps one list of them.
  if (ranges.size() <= 1) return queue_runs(std::move(ranges), {}, {}, priority);
  std::vector<Range> runs = coalesce_ranges(ranges, block_size_);
  if (runs.size() == ranges.size()) return queue_runs(std::move(ranges), {}, {}, priority);
  return queue_runs(std::move(runs), {}, std::move(ranges), priority);
}

ReadFuture FileScheduler::submit_into(std::vector<Range> ranges, std::vector<ReadTarget> targets,
                                      uint64_t priority) {
  if (targets.size() != ranges.size()) {
    // A caller's broken rule, not stored input.
    std::fprintf(stderr, "quarn-io: submit_into needs one target per range\n");
    std::abort();
  }
  return queue_runs(std::move(ranges), std::move(targets), {}, priority);
}

ReadFuture FileScheduler::queue_runs(std::vector<Range>&& runs, std::vector<ReadTarget>&& targets,
                                     std::vector<Range>&& ranges, uint64_t priority) {
  Priority full = make_priority(base_priority_, priority);
  if (inline_reads_ && !runs.empty()) {
    return read_inline(std::move(runs), std::move(targets), std::move(ranges), full);
  }
  return queue_reads(std::move(runs), std::move(targets), std::move(ranges), full);
}

ReadFuture FileScheduler::queue_reads(std::vector<Range>&& runs, std::vector<ReadTarget>&& targets,
                                      std::vector<Range>&& ranges, Priority full) {
  auto& queue = root_->queue_;
  auto slot = std::make_shared<internal::ReplySlot>(queue);
  if (runs.empty()) {
    slot->deliver({full, std::vector<Bytes>(), 0, 0, internal::InFlight::kQueueShard});
    return ReadFuture(std::move(slot), std::move(runs), std::move(ranges));
  }
  auto gather = std::make_shared<internal::Gather>(reader_, runs, std::move(targets), full, slot);
  base::log_trace(kTarget,
                  "Inserting I/O request of {} runs for {} bytes with priority ({},{}) into I/O "
                  "queue",
                  runs.size(), gather->bytes, base_priority_, uint64_t(full));
  queue->push({full, std::move(gather), 0, runs.size()});
  return ReadFuture(std::move(slot), std::move(runs), std::move(ranges));
}

namespace {

// The future of a request of one range read inline into `buffer`: its bytes, cut to the range,
// or the short read that `get` reports, with the reservation given back once it is taken.
ReadFuture held_one(const std::shared_ptr<internal::IoQueue>& queue, Priority priority,
                    size_t shard, Bytes buffer, Range run) {
  if (buffer.size() > run.size()) buffer = buffer.slice(0, size_t(run.size()));
  if (buffer.size() == run.size())
    return ReadFuture(queue.get(), priority, shard, std::move(buffer));
  Reply reply{priority, short_read(buffer, run), 1, run.size(), shard};
  return ReadFuture(std::make_shared<internal::ReplySlot>(queue, std::move(reply)), {run}, {});
}

}  // namespace

ReadFuture FileScheduler::read_one_inline(Range range, Priority priority) {
  // Only with a process-wide limit: making and dropping an empty permit was work of every
  // read.
  std::optional<runtime::SemaphorePermit> permit;
  ProcessLimit& limit = process_limit();
  if (limit.permits) {
    auto acquired = limit.permits->try_acquire();
    if (!acquired) return queue_reads({range}, {}, {}, priority);
    permit.emplace(std::move(*acquired));
  }
  const std::shared_ptr<internal::IoQueue>& queue = root_->queue_;
  std::optional<size_t> shard = queue->try_claim(queue, priority, 1, range.size());
  if (!shard) return queue_reads({range}, {}, {}, priority);
  Result<Bytes> got = internal::read_guarded(*reader_, range);
  permit.reset();
  queue->slot_back(*shard);
  if (got) return held_one(queue, priority, *shard, std::move(*got), range);
  Reply reply{priority, gathered({}, std::move(got.error())), 1, range.size(), *shard};
  return ReadFuture(std::make_shared<internal::ReplySlot>(queue, std::move(reply)), {range}, {});
}

ReadFuture FileScheduler::read_inline(std::vector<Range>&& runs, std::vector<ReadTarget>&& targets,
                                      std::vector<Range>&& ranges, Priority priority) {
  const uint64_t bytes = internal::total_bytes(runs);
  // A read out of memory is a copy whatever its size.
  bool small = bytes <= kInlineReadBytes || memory_reads_;
  if (!small && bytes > kInlineCachedReadBytes) {
    return queue_reads(std::move(runs), std::move(targets), std::move(ranges), priority);
  }
  // One buffer of a request of one range, which needs no list of them.
  const bool single = runs.size() == 1 && ranges.empty();
  if (single && small && targets.empty()) {
    // The most common request, read without the bookkeeping of many runs.
    return read_one_inline(runs[0], priority);
  }
  std::optional<runtime::SemaphorePermit> permit;
  ProcessLimit& limit = process_limit();
  if (limit.permits) {
    auto acquired = limit.permits->try_acquire();
    if (!acquired)
      return queue_reads(std::move(runs), std::move(targets), std::move(ranges), priority);
    permit.emplace(std::move(*acquired));
  }
  auto& queue = root_->queue_;
  std::optional<size_t> shard = queue->try_claim(queue, priority, runs.size(), bytes);
  if (!shard) return queue_reads(std::move(runs), std::move(targets), std::move(ranges), priority);
  std::vector<Bytes> buffers(single ? 0 : runs.size());
  Bytes one;
  std::optional<QuarnError> first_error;
  static const base::Immortal<ReadTarget> kOwnBuffer;
  for (size_t i = 0; i < runs.size(); ++i) {
    const ReadTarget& target = targets.empty() ? *kOwnBuffer : targets[i];
    std::optional<Result<Bytes>> outcome;
    if (small) {
      outcome.emplace(internal::read_guarded(*reader_, runs[i], target));
    } else {
      outcome = internal::read_cached_guarded(*reader_, runs[i], target);
    }
    if (!outcome) {
      // Not all in the file cache: a read job waits for the disk instead of the requester.
      permit.reset();
      queue->slot_back(*shard);
      queue->release(priority, runs.size(), bytes, *shard);
      return queue_reads(std::move(runs), std::move(targets), std::move(ranges), priority);
    }
    if (*outcome) {
      (single ? one : buffers[i]) = std::move(**outcome);
    } else if (!first_error) {
      first_error.emplace(std::move(outcome->error()));
    }
  }
  permit.reset();
  queue->slot_back(*shard);
  if (single && !first_error) return held_one(queue, priority, *shard, std::move(one), runs[0]);
  if (first_error) {
    Reply reply{priority, gathered(std::move(buffers), std::move(first_error)), runs.size(), bytes,
                *shard};
    return ReadFuture(std::make_shared<internal::ReplySlot>(queue, std::move(reply)),
                      std::move(runs), std::move(ranges));
  }
  return ReadFuture(queue.get(), priority, *shard, std::move(buffers), std::move(runs),
                    std::move(ranges));
}

ReadFuture FileScheduler::submit_one(Range range, uint64_t priority) {
  const Priority full = make_priority(base_priority_, priority);
  if (inline_reads_ && (range.size() <= kInlineReadBytes || memory_reads_)) {
    return read_one_inline(range, full);
  }
  return queue_runs({range}, {}, {}, priority);
}

Result<Bytes> FileScheduler::read_single(Range range) {
  return submit_one(range, 0).get_one();
}

Result<std::shared_ptr<ScanScheduler>> ScanScheduler::create(ObjectStorePtr store,
                                                             uint64_t io_buffer_size,
                                                             SchedulerOptions options) {
  QUARN_ASSIGN_OR_RETURN(size_t threads, io_thread_count(store->io_parallelism));
  QUARN_TRY(process_io_threads_limit());
  runtime::PoolHandle pool = options.pool ? *options.pool : io_pool();
  auto queue = std::make_shared<internal::IoQueue>(
      io_buffer_size, uint32_t(std::min<size_t>(threads, UINT32_MAX)), options.clock, pool);
  (void)pool.spawn_blocking([queue] { internal::IoQueue::dispatch_loop(queue); });
  std::shared_ptr<ScanScheduler> made(new ScanScheduler(std::move(store), std::move(queue)));
  made->self_ = made;
  return made;
}

ScanScheduler::~ScanScheduler() {
  queue_->close();
}

Result<FileScheduler> ScanScheduler::open_file(const Path& path, uint64_t base_priority) {
  QUARN_ASSIGN_OR_RETURN(ReaderPtr reader, open_object_reader(*store_, path));
  return open_reader(std::move(reader), base_priority);
}

FileScheduler ScanScheduler::open_reader(ReaderPtr reader, uint64_t base_priority) {
  return FileScheduler(std::move(reader), self_.lock(), store_->block_size, base_priority);
}

SchedulerStats ScanScheduler::stats() const {
  return queue_->stats();
}

}  // namespace quarn_io
