#include "quarn-io/object_reader.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/base/immortal.h"
#include "platform/base/log.h"
#include "platform/objstore/memory_store.h"
#include "quarn-core/error.h"
#include "quarn-io/pooled_buffer.h"
#include "quarn-io/traced.h"

namespace quarn_io {
namespace {

constexpr std::string_view kReaderTarget = "quarn_io::object_reader";
constexpr int kSilentRetries = 3;

objstore::Error local_error(std::string text) {
  return objstore::Error::generic("LocalFileSystem", std::move(text));
}

// An open local file. Every positioned read of one open file from a process of many threads
// takes and drops a reference to it in the system, one shared line written twice a read by
// every thread reading the file: threads reading small ranges of one file at once spent a
// fifth of their time there. So a thread other than the file's first reader that keeps
// reading it gets an opening of its own of the same file (through the process's descriptor
// table, so the same file even when its path was replaced or removed meanwhile), shared only
// with threads of the same lane. The extra descriptors of the whole process stay within a
// share of its descriptor limit; past it, or where the file cannot be opened again, the
// thread reads through the first descriptor as before. Thread-safe.
class FileHandle {
 public:
  explicit FileHandle(int fd) : fd_(fd) {}
  ~FileHandle() {
    if (Lanes* lanes = lanes_.load(std::memory_order_acquire)) {
      for (Lane& lane : lanes->lane) {
        const int own = lane.fd.load(std::memory_order_relaxed);
        if (own >= 0) {
          ::close(own);
          extra_open().fetch_sub(1, std::memory_order_relaxed);
        }
      }
      delete lanes;
    }
    ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

  // The descriptor the calling thread reads with.
  int read_fd() {
    const uint32_t me = thread_number();
    uint32_t first = first_reader_.load(std::memory_order_relaxed);
    if (first == me) return fd_;
    if (first == 0 && first_reader_.compare_exchange_strong(first, me, std::memory_order_relaxed))
      return fd_;
    Lanes* lanes = lanes_.load(std::memory_order_acquire);
    if (lanes == nullptr) lanes = make_lanes();
    Lane& lane = lanes->lane[me % kLanes];
    const int own = lane.fd.load(std::memory_order_acquire);
    if (own >= 0) return own;
    if (own == kShared) return fd_;
    // A thread that reads the file a few times only is not worth a descriptor.
    if (lane.reads.fetch_add(1, std::memory_order_relaxed) + 1 < kReadsBeforeOwn) return fd_;
    return open_lane(lane);
  }

 private:
  static constexpr size_t kLanes = 16;
  static constexpr uint32_t kReadsBeforeOwn = 32;
  static constexpr int kNone = -1;
  static constexpr int kShared = -2;  // the lane reads through `fd_`

  struct alignas(64) Lane {
    std::atomic<int> fd{kNone};
    std::atomic<uint32_t> reads{0};
  };
  struct Lanes {
    std::array<Lane, kLanes> lane;
  };

  // From 1, in the order threads first read a local file.
  static uint32_t thread_number() {
    static std::atomic<uint32_t> next{1};
    thread_local const uint32_t mine = next.fetch_add(1, std::memory_order_relaxed);
    return mine;
  }

  // The extra descriptors open in the process, and how many there may be.
  static std::atomic<int64_t>& extra_open() {
    static std::atomic<int64_t> open{0};
    return open;
  }
  static int64_t extra_limit() {
    static const int64_t limit = [] {
      rlimit nofile{};
      if (::getrlimit(RLIMIT_NOFILE, &nofile) != 0 || nofile.rlim_cur == RLIM_INFINITY)
        return int64_t(1024);
      return int64_t(std::min<rlim_t>(nofile.rlim_cur / 8, 4096));
    }();
    return limit;
  }

  Lanes* make_lanes() {
    auto* made = new Lanes();
    Lanes* expected = nullptr;
    if (lanes_.compare_exchange_strong(expected, made, std::memory_order_acq_rel)) return made;
    delete made;
    return expected;
  }

  int open_lane(Lane& lane) {
    int own = kShared;
    if (extra_open().fetch_add(1, std::memory_order_relaxed) < extra_limit()) {
      own = reopen();
      if (own < 0) own = kShared;
    }
    if (own == kShared) extra_open().fetch_sub(1, std::memory_order_relaxed);
    int expected = kNone;
    if (lane.fd.compare_exchange_strong(expected, own, std::memory_order_acq_rel)) {
      return own >= 0 ? own : fd_;
    }
    if (own >= 0) {
      ::close(own);
      extra_open().fetch_sub(1, std::memory_order_relaxed);
    }
    return expected >= 0 ? expected : fd_;
  }

  // A new opening of this file, or -1; checked to be the same file.
  int reopen() const {
    char name[32];
    std::snprintf(name, sizeof(name), "/proc/self/fd/%d", fd_);
    int own;
    do {
      own = ::open(name, O_RDONLY | O_CLOEXEC);
    } while (own < 0 && errno == EINTR);
    if (own < 0) return -1;
    struct stat mine = {};
    struct stat theirs = {};
    if (::fstat(fd_, &mine) != 0 || ::fstat(own, &theirs) != 0 || mine.st_dev != theirs.st_dev ||
        mine.st_ino != theirs.st_ino) {
      ::close(own);
      return -1;
    }
    return own;
  }

  const int fd_;
  std::atomic<uint32_t> first_reader_{0};
  std::atomic<Lanes*> lanes_{nullptr};
};

// A buffer of `n` bytes left unfilled: every byte is written by the read that follows, so
// zero-filling it first would only touch each page twice.
std::string unfilled_buffer(size_t n) {
  std::string buffer;
  buffer.resize_and_overwrite(n, [n](char*, size_t) { return n; });
  return buffer;
}

// Read buffers are reused: a fresh one costs a page fault per page inside the read, which
// makes a scan of cached data several times slower than the copy itself, and reads on
// many threads at once would all meet in the allocator. Small buffers too: thousands of
// small results held at once and let go of together (one request of scattered ranges)
// otherwise take and give back fresh heap pages on every pass. A buffer of 64 bytes or
// more comes back, when the last share of its bytes is dropped, into a cache of the
// dropping thread. A full cache passes half its buffers of that size to the process-wide
// pool, and an empty one takes a batch from there, so threads that read and threads that
// drop meet on the shared lock once a batch rather than twice a read. The shared pool
// keeps at most `kPooledBytes`, a thread at most `kThreadBytes`. Pool threads may hand
// buffers back while the process exits, so the shared pool is never destroyed. Two kinds
// of buffer are pooled alike, each in a pool of its own: the reads' (`ReadBlock`, up to
// 192 MiB shared) and the strings that writers fill (`StringBlock`, whose part buffers of a
// few writers at once need no more than 64 MiB), so that the two keep at most 256 MiB. A pooled
// buffer holds exactly the size of its class, so that the pools count buffers without reading them:
// a buffer moved between them was let go of perhaps thousands of reads ago, and reading it there
// would be a cache miss.
//
// What is kept goes back to the system once it lies idle: a scan that ended left its buffers
// in the pool for the life of the process, tens of megabytes that no one read again. A thread
// of the pool looks every `kTrimTick`: the shared buffers, and each thread's cache, that saw
// no use since its last look are freed, and the allocator is asked to return the freed pages.
// A thread's cache is its own thread's but for that look, which takes it only when its owner
// is not using it, so a thread never waits for the trimming.
template <class Block>
class BufferPool {
 public:
  static constexpr size_t kMinPooled = 64;
  static constexpr size_t kPooledBytes = Block::kPooledBytes;
  static constexpr size_t kThreadBytes = size_t(8) << 20;
  static constexpr size_t kThreadClassBytes = size_t(4) << 20;
  static constexpr size_t kThreadBuffers = 16;
  static constexpr size_t kMinPopulated = size_t(64) << 10;
  static constexpr std::chrono::milliseconds kTrimTick{250};

  void release() {
    std::vector<Buffer> dropped;
    {
      std::lock_guard lock(mu_);
      take_all_shared(dropped);
      for (ThreadCache* cache : caches_) cache->take_all_if_free(dropped);
    }
    released_.fetch_add(1, std::memory_order_relaxed);
    dropped.clear();
    return_freed_pages();
  }

  // The bytes kept for reuse now, by the shared pool and by every thread.
  size_t kept_bytes() {
    std::lock_guard lock(mu_);
    size_t kept = pooled_;
    for (ThreadCache* cache : caches_) kept += cache->bytes();
    return kept;
  }

  static BufferPool& get() {
    static base::Immortal<BufferPool> pool;
    return *pool;
  }

  // A block with room for `n` bytes, left unfilled, and the shared count that gives it
  // back to the pool when its last owner lets go of it.
  std::pair<Block*, std::shared_ptr<const void>> take(size_t n) {
    Buffer buffer;
    size_t cls = 0;  // not pooled
    if (n >= kMinPooled) {
      cls = size_class(n);
      ThreadCache* cache = ThreadCache::mine();
      buffer = cache != nullptr ? cache->take(cls, *this) : take_shared(cls);
      if (!buffer) {
        buffer.reset(Block::make(size_t(1) << cls));
        populate(buffer->bytes(), size_t(1) << cls);
      }
    } else {
      buffer.reset(Block::make(n));
    }
    Block* block = buffer.release();
    std::shared_ptr<const void> count(
        block, [](const void*) {}, CountPlace<void>{reinterpret_cast<uintptr_t>(block) | cls});
    return {block, std::move(count)};
  }

 private:
  struct Destroy {
    void operator()(Block* block) const { Block::destroy(block); }
  };
  using Buffer = std::unique_ptr<Block, Destroy>;

  // Puts the shared count in its block's room (or on the heap, were it larger), and gives
  // the block back once the count is gone: the count is destroyed after the last owner's
  // release, so nothing of the block is in use then. The block's class is kept in the low
  // bits of its address, which its alignment leaves free: the count fits the room so, and
  // giving the block back reads nothing of it.
  template <class T>
  struct CountPlace {
    using value_type = T;
    uintptr_t tagged;
    template <class U>
    CountPlace(const CountPlace<U>& other) noexcept : tagged(other.tagged) {}  // NOLINT
    explicit CountPlace(uintptr_t tagged) noexcept : tagged(tagged) {}
    Block* block() const {
      return reinterpret_cast<Block*>(tagged & ~uintptr_t(Block::kAlign - 1));
    }
    size_t cls() const { return size_t(tagged & (Block::kAlign - 1)); }
    T* allocate(size_t n) {
      if (n * sizeof(T) <= Block::kCountRoom && alignof(T) <= alignof(std::max_align_t))
        return reinterpret_cast<T*>(block()->count_room());
      return std::allocator<T>().allocate(n);
    }
    void deallocate(T* place, size_t n) noexcept {
      if (reinterpret_cast<unsigned char*>(place) != block()->count_room())
        std::allocator<T>().deallocate(place, n);
      get().give(block(), cls());
    }
    template <class U>
    bool operator==(const CountPlace<U>& other) const noexcept {
      return tagged == other.tagged;
    }
  };
  static_assert(Block::kAlign >= 64, "the class must fit in the free bits of a block's address");

  // A new buffer's pages are made present in one call: left to the read, each page of it
  // would fault inside the copy, one trap a page, which on some virtual machines costs more
  // than the copy itself and made the first pass of a scan many times slower than later
  // ones. Only the whole pages inside the buffer; where the call is not supported the read
  // faults them in as before.
  static void populate(char* bytes, size_t capacity) {
#ifdef MADV_POPULATE_WRITE
    static const size_t page = size_t(::sysconf(_SC_PAGESIZE));
    if (capacity < kMinPopulated) return;
    uintptr_t first = (reinterpret_cast<uintptr_t>(bytes) + page - 1) & ~(page - 1);
    uintptr_t last = (reinterpret_cast<uintptr_t>(bytes) + capacity) & ~(page - 1);
    if (last > first)
      (void)::madvise(reinterpret_cast<void*>(first), last - first, MADV_POPULATE_WRITE);
#else
    (void)bytes;
    (void)capacity;
#endif
  }

  // The smallest power of two at least `n`, as its exponent.
  static size_t size_class(size_t n) {
    return n <= 1 ? 0 : std::min<size_t>(size_t(std::bit_width(n - 1)), 63);
  }

  // How many buffers of a class one thread keeps: none of the largest.
  static size_t thread_limit(size_t cls) {
    return std::min(kThreadBuffers, kThreadClassBytes >> std::min<size_t>(cls, 63));
  }

  class ThreadCache {
   public:
    ThreadCache() {
      BufferPool& pool = get();
      std::lock_guard lock(pool.mu_);
      pool.caches_.push_back(this);
      pool.start_trimming();
    }

    ~ThreadCache() {
      gone_ = true;
      BufferPool& pool = get();
      std::lock_guard lock(pool.mu_);
      std::erase(pool.caches_, this);
      for (size_t cls = 0; cls < free_.size(); ++cls) {
        for (Buffer& buffer : free_[cls]) pool.keep_shared(std::move(buffer), cls);
      }
    }

    size_t bytes() const { return bytes_.load(std::memory_order_relaxed); }

    // With the pool's mu_ held: a cache unused since the last look gives up its buffers
    // (unless its owner is using it right now).
    void trim_if_idle(std::vector<Buffer>& dropped) {
      const uint64_t ops = ops_.load(std::memory_order_relaxed);
      const bool idle = ops == seen_ops_;
      seen_ops_ = ops;
      if (idle && bytes() > 0) take_all_if_free(dropped);
    }

    // With the pool's mu_ held.
    void take_all_if_free(std::vector<Buffer>& dropped) {
      if (busy_.exchange(true, std::memory_order_acquire)) return;
      for (auto& list : free_) {
        for (Buffer& buffer : list) dropped.push_back(std::move(buffer));
        list.clear();
      }
      bytes_.store(0, std::memory_order_relaxed);
      busy_.store(false, std::memory_order_release);
    }

    // Nothing once this thread's cache is destroyed (a buffer dropped at thread exit).
    static ThreadCache* mine() {
      if (gone_) return nullptr;
      thread_local ThreadCache cache;
      return &cache;
    }

    Buffer take(size_t cls, BufferPool& pool) {
      Use use(*this);
      drop_if_released(pool);
      auto& list = free_[cls];
      const size_t capacity = size_t(1) << cls;
      if (list.empty()) {
        size_t batch = std::max<size_t>(1, thread_limit(cls) / 2);
        std::lock_guard lock(pool.mu_);
        pool.touch(cls);
        auto& shared = pool.free_[cls];
        while (!shared.empty() && list.size() < batch) {
          pool.pooled_ -= capacity;
          add_bytes(capacity);
          list.push_back(std::move(shared.back()));
          shared.pop_back();
        }
      }
      if (list.empty()) return nullptr;
      Buffer buffer = std::move(list.back());
      list.pop_back();
      add_bytes(-capacity);
      return buffer;
    }

    // False when the buffer is the shared pool's to keep (or drop).
    bool give(Buffer& buffer, size_t cls, BufferPool& pool) {
      Use use(*this);
      drop_if_released(pool);
      const size_t capacity = size_t(1) << cls;
      size_t limit = thread_limit(cls);
      auto& list = free_[cls];
      if (limit == 0 || bytes() + capacity > kThreadBytes) return false;
      if (list.size() >= limit) {
        std::lock_guard lock(pool.mu_);
        for (size_t n = std::max<size_t>(1, limit / 2); n > 0; --n) {
          add_bytes(-capacity);
          pool.keep_shared(std::move(list.back()), cls);
          list.pop_back();
        }
      }
      add_bytes(capacity);
      list.push_back(std::move(buffer));
      return true;
    }

   private:
    // The owner's use of its cache: it waits only while the trimming thread takes the cache's
    // buffers, which it does without waiting for the owner.
    class Use {
     public:
      explicit Use(ThreadCache& cache) : cache_(cache) {
        while (cache_.busy_.exchange(true, std::memory_order_acquire)) std::this_thread::yield();
        cache_.ops_.store(cache_.ops_.load(std::memory_order_relaxed) + 1,
                          std::memory_order_relaxed);
      }
      ~Use() { cache_.busy_.store(false, std::memory_order_release); }
      Use(const Use&) = delete;
      Use& operator=(const Use&) = delete;

     private:
      ThreadCache& cache_;
    };

    // Only the owner changes the count; the trimming thread reads it.
    void add_bytes(size_t delta) { bytes_.store(bytes() + delta, std::memory_order_relaxed); }

    // A release since this thread last used its cache frees what the cache holds.
    void drop_if_released(const BufferPool& pool) {
      const uint64_t released = pool.released_.load(std::memory_order_relaxed);
      if (released == seen_released_) return;
      seen_released_ = released;
      for (auto& list : free_) list.clear();
      add_bytes(-bytes());
    }

    static thread_local bool gone_;
    uint64_t seen_released_ = 0;
    std::array<std::vector<Buffer>, 64> free_;  // guarded by busy_
    std::atomic<size_t> bytes_{0};
    std::atomic<uint64_t> ops_{0};  // the owner's uses of the cache
    uint64_t seen_ops_ = 0;         // guarded by the pool's mu_: `ops_` at the last look
    std::atomic<bool> busy_{false};
  };

  // With mu_ held.
  void take_all_shared(std::vector<Buffer>& dropped) {
    for (auto& list : free_) {
      for (Buffer& buffer : list) dropped.push_back(std::move(buffer));
      list.clear();
    }
    pooled_ = 0;
  }

  // With mu_ held: the thread that frees idle buffers, once.
  void start_trimming() {
    if (trimming_) return;
    trimming_ = true;
    std::thread([this] { trim(); }).detach();
  }

  [[noreturn]] void trim() {
    std::unique_lock lock(mu_);
    uint64_t seen_uses = uses_;
    for (;;) {
      trim_tick_.wait_for(lock, kTrimTick);
      std::vector<Buffer> dropped;
      if (uses_ == seen_uses && pooled_ > 0) take_all_shared(dropped);
      seen_uses = uses_;
      for (ThreadCache* cache : caches_) cache->trim_if_idle(dropped);
      if (dropped.empty()) continue;
      lock.unlock();
      dropped.clear();
      return_freed_pages();
      lock.lock();
    }
  }

  // The allocator keeps freed blocks for later use, and the pages between blocks still in use
  // it never returns by itself.
  static void return_freed_pages() {
#if defined(__GLIBC__)
    ::malloc_trim(0);
#endif
  }

  Buffer take_shared(size_t cls) {
    std::lock_guard lock(mu_);
    touch(cls);
    auto& shared = free_[cls];
    if (shared.empty()) return nullptr;
    Buffer buffer = std::move(shared.back());
    shared.pop_back();
    pooled_ -= size_t(1) << cls;
    return buffer;
  }

  // With mu_ held: the class is in use now.
  void touch(size_t cls) {
    last_use_[cls] = ++uses_;
  }

  // With mu_ held. A full pool makes room by dropping buffers of the sizes used longest
  // ago: kept by the first come, the buffers of an earlier phase (a few large reads, say)
  // held the whole pool, and every buffer of the next phase's size was dropped and its
  // pages faulted in afresh on every read.
  void keep_shared(Buffer buffer, size_t cls) {
    const size_t capacity = size_t(1) << cls;
    touch(cls);
    if (capacity > kPooledBytes) return;
    while (pooled_ + capacity > kPooledBytes) {
      size_t oldest = cls;
      for (size_t c = 0; c < free_.size(); ++c) {
        if (!free_[c].empty() && last_use_[c] < last_use_[oldest]) oldest = c;
      }
      if (oldest == cls) return;
      pooled_ -= size_t(1) << oldest;
      free_[oldest].pop_back();
    }
    pooled_ += capacity;
    free_[cls].push_back(std::move(buffer));
  }

  void give(Block* done, size_t cls) {
    Buffer buffer(done);
    const size_t capacity = size_t(1) << cls;
    if (capacity < kMinPooled || !done->holds(capacity)) return;
    ThreadCache* cache = ThreadCache::mine();
    if (cache != nullptr && cache->give(buffer, cls, *this)) return;
    std::lock_guard lock(mu_);
    keep_shared(std::move(buffer), cls);
  }

  std::mutex mu_;
  std::array<std::vector<Buffer>, 64> free_;  // guarded by mu_
  size_t pooled_ = 0;                         // guarded by mu_
  std::array<uint64_t, 64> last_use_{};       // guarded by mu_: when a class was last used
  uint64_t uses_ = 0;                         // guarded by mu_
  std::atomic<uint64_t> released_{0};         // how many releases there were
  std::vector<ThreadCache*> caches_;          // guarded by mu_: every thread's cache
  bool trimming_ = false;                     // guarded by mu_
  std::condition_variable trim_tick_;
};

template <class Block>
thread_local bool BufferPool<Block>::ThreadCache::gone_ = false;

// A read's buffer: its shared count in the first bytes of its block and its bytes right
// after, in the same cache line. A caller that holds thousands of results lets go of each
// one long after its read: a count on a line of its own is a miss on every drop, while the
// line of the first bytes is one that a caller reading them has just fetched (and that
// `ReadFuture::get_one` fetches ahead). The bytes are 32-byte aligned, more than the
// allocator's 16.
struct ReadBlock {
  static constexpr size_t kPooledBytes = size_t(192) << 20;
  static constexpr size_t kCountRoom = 32;
  static constexpr size_t kAlign = 64;
  static ReadBlock* make(size_t capacity) {
    return static_cast<ReadBlock*>(::operator new(kCountRoom + capacity, std::align_val_t(kAlign)));
  }
  static void destroy(ReadBlock* block) { ::operator delete(block, std::align_val_t(kAlign)); }
  unsigned char* count_room() { return reinterpret_cast<unsigned char*>(this); }
  char* bytes() { return reinterpret_cast<char*>(this) + kCountRoom; }
  bool holds(size_t) const { return true; }
};

// A string that a writer fills (`take_pooled_buffer`), with room for its shared count: the
// string and its count fill one cache line of their own. Its owner may lower its size but
// not grow it past its capacity; one that did is not pooled again.
struct alignas(64) StringBlock : std::string {
  static constexpr size_t kPooledBytes = size_t(64) << 20;
  static constexpr size_t kAlign = 64;
  alignas(std::max_align_t) unsigned char count[64 - sizeof(std::string)];
  static constexpr size_t kCountRoom = sizeof(count);
  static StringBlock* make(size_t capacity) {
    auto* block = new StringBlock();
    block->reserve(capacity);
    return block;
  }
  static void destroy(StringBlock* block) { delete block; }
  unsigned char* count_room() { return count; }
  char* bytes() { return data(); }
  bool holds(size_t capacity) const { return this->capacity() == capacity; }
};
static_assert(sizeof(StringBlock) == 64);

using ReadBufferPool = BufferPool<ReadBlock>;
using StringBufferPool = BufferPool<StringBlock>;

// A read buffer of exactly `n` bytes, left unfilled: where to read them, and the bytes once
// they are there.
struct ReadBuffer {
  char* data;
  size_t size;
  std::shared_ptr<const void> count;
  Bytes bytes() && { return Bytes::wrap(data, size, std::move(count)); }
};

ReadBuffer take_read_buffer(size_t n) {
  auto [block, count] = ReadBufferPool::get().take(n);
  return {block->bytes(), n, std::move(count)};
}

// The C library's positioned reads are cancellation points: in a process of many threads each
// call marks the thread's cancellation state before and after the system call, two atomic
// updates of every read, which also wait for the stores before them (a request per small
// range spent a twentieth of its time there). No thread here is ever cancelled, so the reads
// go to the system directly where its calling convention passes the offset whole.
#if defined(__LP64__) && defined(SYS_pread64) && defined(SYS_preadv2)
ssize_t positioned_read(int fd, char* out, size_t n, uint64_t offset) {
  return ssize_t(::syscall(SYS_pread64, fd, out, n, off_t(offset)));
}
ssize_t positioned_read_nowait(int fd, char* out, size_t n, uint64_t offset) {
  iovec part{out, n};
  return ssize_t(::syscall(SYS_preadv2, fd, &part, 1, off_t(offset), 0, RWF_NOWAIT));
}
#else
ssize_t positioned_read(int fd, char* out, size_t n, uint64_t offset) {
  return ::pread(fd, out, n, off_t(offset));
}
ssize_t positioned_read_nowait(int fd, char* out, size_t n, uint64_t offset) {
  iovec part{out, n};
  return ::preadv2(fd, &part, 1, off_t(offset), RWF_NOWAIT);
}
#endif

// Fills `out` from `offset`; a short file is the unexpected-end-of-file error.
objstore::Result<void> pread_exact(int fd, char* out, size_t n, uint64_t offset) {
  size_t done = 0;
  while (done < n) {
    ssize_t got = positioned_read(fd, out + done, n - done, offset + done);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(local_error(std::strerror(errno)));
    }
    if (got == 0) {
      return std::unexpected(local_error(
          fmt::format("failed to fill whole buffer. Expected {} bytes, got {}", n, done)));
    }
    done += size_t(got);
  }
  return {};
}

class LocalObjectReader final : public Reader {
 public:
  LocalObjectReader(std::shared_ptr<FileHandle> file, Path path, std::optional<uint64_t> size,
                    uint64_t block_size)
      : file_(std::move(file)), path_(std::move(path)), size_(size), block_size_(block_size) {}

  std::string debug() const override {
    return fmt::format("LocalObjectReader {{ file: {}, path: \"{}\", block_size: {} }}",
                       file_->fd(), path_.as_str(), block_size_);
  }
  size_t memory_size() const override { return sizeof(*this); }
  const Path& path() const override { return path_; }
  uint64_t block_size() const override { return block_size_; }
  size_t io_parallelism() const override { return 8; }

  objstore::Result<uint64_t> size() override {
    return size_.get_or_try_init([&]() -> objstore::Result<uint64_t> {
      struct stat st {};
      if (::fstat(file_->fd(), &st) != 0) return std::unexpected(local_error(std::strerror(errno)));
      return uint64_t(st.st_size);
    });
  }

  objstore::Result<Bytes> get_range(Range range) override {
    QUARN_TRY(check_range(range));
    ReadBuffer buffer = take_read_buffer(size_t(range.size()));
    QUARN_TRY(pread_exact(file_->read_fd(), buffer.data, buffer.size, range.start));
    return std::move(buffer).bytes();
  }

  objstore::Result<void> read_into(Range range, char* out) override {
    QUARN_TRY(check_range(range));
    return pread_exact(file_->read_fd(), out, size_t(range.size()), range.start);
  }

  std::optional<objstore::Result<Bytes>> get_range_if_cached(Range range) {
    if (!cache_reads_.load(std::memory_order_relaxed)) return std::nullopt;
    if (auto checked = check_range(range); !checked) {
      return objstore::Result<Bytes>(std::unexpected(std::move(checked.error())));
    }
    ReadBuffer buffer = take_read_buffer(size_t(range.size()));
    if (!fill_if_cached(range, buffer.data)) return std::nullopt;
    return objstore::Result<Bytes>(std::move(buffer).bytes());
  }

  std::optional<objstore::Result<void>> read_into_if_cached(Range range, char* out) {
    if (!cache_reads_.load(std::memory_order_relaxed)) return std::nullopt;
    if (auto checked = check_range(range); !checked) {
      return objstore::Result<void>(std::unexpected(std::move(checked.error())));
    }
    if (!fill_if_cached(range, out)) return std::nullopt;
    return objstore::Result<void>();
  }

  void read_ahead(Range range) {
    if (range.end <= range.start) return;
    (void)::posix_fadvise(file_->fd(), off_t(range.start), off_t(range.size()),
                          POSIX_FADV_WILLNEED);
  }

  objstore::Result<Bytes> get_all() override {
    struct stat st {};
    if (::fstat(file_->fd(), &st) != 0) return std::unexpected(local_error(std::strerror(errno)));
    std::string buffer = unfilled_buffer(size_t(st.st_size));
    QUARN_TRY(pread_exact(file_->fd(), buffer.data(), buffer.size(), 0));
    return Bytes(std::move(buffer));
  }

 private:
  // Stored lengths and positions reach here unchecked, so a range is held against the
  // file's size before anything is allocated.
  objstore::Result<void> check_range(Range range) {
    // Every read asks: the common answer without making a result of the size.
    if (auto known = size_.known(); known && range.end <= *known) return {};
    QUARN_ASSIGN_OR_RETURN(uint64_t file_size, size());
    if (range.end <= file_size) return {};
    uint64_t there = file_size > range.start ? file_size - range.start : 0;
    return std::unexpected(local_error(fmt::format(
        "failed to fill whole buffer. Expected {} bytes, got {}: the range {}..{} runs past "
        "the end of {}, which holds {} bytes",
        range.size(), there, range.start, range.end, path_.as_str(), file_size)));
  }

  // Fills `out` with the range (checked) when the file cache holds all of it; false when it
  // does not, having written some of `out` perhaps.
  bool fill_if_cached(Range range, char* out) {
    const size_t n = size_t(range.size());
    const int fd = file_->read_fd();
    size_t done = 0;
    while (done < n) {
      ssize_t got = positioned_read_nowait(fd, out + done, n - done, range.start + done);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0 && (errno == EOPNOTSUPP || errno == EINVAL || errno == ENOSYS)) {
        cache_reads_.store(false, std::memory_order_relaxed);
      }
      // Not cached (or failing: the plain read that follows reports why).
      if (got <= 0) return false;
      done += size_t(got);
    }
    return true;
  }

  std::shared_ptr<FileHandle> file_;
  Path path_;
  SizeCell size_;
  uint64_t block_size_;
  // Cleared when the file system cannot read without waiting.
  std::atomic<bool> cache_reads_{true};
};

class CloudObjectReader final : public Reader {
 public:
  CloudObjectReader(std::shared_ptr<objstore::ObjectStore> store, Path path,
                    std::optional<uint64_t> size, uint64_t block_size, size_t retries)
      : store_(std::move(store)),
        path_(std::move(path)),
        size_(size),
        block_size_(block_size),
        download_retry_count_(retries),
        // The engine's stores come wrapped for tracing; the wrapper does not change what
        // a read of the memory store costs.
        in_memory_(store_ && objstore::is_memory_store(untraced(*store_))) {}

  bool in_memory() const { return in_memory_; }

  std::string debug() const override {
    return fmt::format(
        "CloudObjectReader {{ object_store: {}, path: \"{}\", block_size: {}, "
        "download_retry_count: {} }}",
        store_->to_string(), path_.as_str(), block_size_, download_retry_count_);
  }
  size_t memory_size() const override { return sizeof(*this); }
  const Path& path() const override { return path_; }
  uint64_t block_size() const override { return block_size_; }
  size_t io_parallelism() const override { return 64; }

  objstore::Result<uint64_t> size() override {
    return size_.get_or_try_init([&]() -> objstore::Result<uint64_t> {
      auto meta = store_->head(path_);
      for (int retry = 0; !meta && retry < kSilentRetries; ++retry) meta = store_->head(path_);
      if (!meta) return std::unexpected(std::move(meta.error()));
      return meta->size;
    });
  }

  objstore::Result<Bytes> get_range(Range range) override { return download(range); }
  objstore::Result<Bytes> get_all() override { return download(std::nullopt); }

 private:
  // A get's own failures come before any body: sent again at once, silently. A body that
  // broke off is the download's failure, left to the download retries.
  objstore::Result<objstore::GetResult> request(const std::optional<Range>& range) {
    objstore::GetOptions options;
    if (range) options.range = objstore::GetRange::bounded(range->start, range->end);
    auto got = store_->get_opts(path_, options);
    for (int retry = 0; !got && !got.error().body_failed() && retry < kSilentRetries; ++retry) {
      got = store_->get_opts(path_, options);
    }
    return got;
  }

  // The body of an answer: its bytes when they are all there. A range the object does not
  // hold is no transient failure and is not retried.
  objstore::Result<Bytes> body(const std::optional<Range>& range, objstore::GetResult got,
                               bool& retryable) {
    retryable = false;
    uint64_t expected = got.meta.size;
    if (range) {
      if (got.range != *range) {
        return std::unexpected(objstore::Error::generic(
            store_->to_string(),
            fmt::format("the range {}..{} runs past the end of {}, which holds {} bytes",
                        range->start, range->end, path_.as_str(), got.meta.size)));
      }
      expected = range->size();
    }
    if (got.bytes.size() == expected) return std::move(got.bytes);
    retryable = true;
    return std::unexpected(objstore::Error::generic(
        store_->to_string(),
        fmt::format("the body held {} of {} bytes", got.bytes.size(), expected)));
  }

  // What a download fetches, for its messages: made only when one is written, since most
  // reads are of a few bytes and never fail.
  static std::string what(const std::optional<Range>& range) {
    return range ? fmt::format("range {}..{}", range->start, range->end) : "read_all";
  }

  // Every try starts with a fresh get; a body that fails to arrive whole is retried
  // `download_retry_count` times, with a message each time.
  objstore::Result<Bytes> download(const std::optional<Range>& range) {
    if (range && range->end <= range->start) return Bytes();
    size_t remaining = download_retry_count_;
    while (true) {
      auto got = request(range);
      if (!got && !got.error().body_failed()) return std::unexpected(std::move(got.error()));
      bool retryable = !got;
      auto bytes = got ? body(range, std::move(*got), retryable)
                       : objstore::Result<Bytes>(std::unexpected(std::move(got.error())));
      if (bytes || !retryable) return bytes;
      objstore::Error failure = std::move(bytes.error());
      if (remaining == 0) {
        base::log_warn(kReaderTarget,
                       "Failed to download {} from {} after {} attempts.  This may indicate that "
                       "cloud storage is overloaded or your timeout settings are too "
                       "restrictive.  Error details: {}",
                       what(range), path_.as_str(), download_retry_count_, failure.to_string());
        return std::unexpected(std::move(failure));
      }
      base::log_debug(kReaderTarget,
                      "Retrying {} from {} (remaining retries: {}).  Error details: {}",
                      what(range), path_.as_str(), remaining, failure.to_string());
      --remaining;
    }
  }

  std::shared_ptr<objstore::ObjectStore> store_;
  Path path_;
  SizeCell size_;
  uint64_t block_size_;
  size_t download_retry_count_;
  bool in_memory_;
};

}  // namespace

Result<ReaderPtr> open_local_reader(const Path& path, uint64_t block_size,
                                    std::optional<uint64_t> known_size) {
  auto local = path.to_filesystem_path("/");
  if (!local) return std::unexpected(quarn_core::path_error_to_quarn_error(local.error()));
  int fd;
  do {
    fd = ::open(local->c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) {
    if (errno == ENOENT) return std::unexpected(QuarnError::not_found(path.as_str()));
    return std::unexpected(quarn_core::errno_to_quarn_error(errno, "open " + local->string()));
  }
  return ReaderPtr(std::make_shared<LocalObjectReader>(std::make_shared<FileHandle>(fd), path,
                                                       known_size, block_size));
}

ReaderPtr make_cloud_reader(std::shared_ptr<objstore::ObjectStore> store, Path path,
                            std::optional<uint64_t> known_size, uint64_t block_size,
                            size_t download_retry_count) {
  return std::make_shared<CloudObjectReader>(std::move(store), std::move(path), known_size,
                                             block_size, download_retry_count);
}

Result<ReaderPtr> open_object_reader(const ObjectStore& store, const Path& path,
                                     std::optional<uint64_t> known_size) {
  if (store.scheme == "file") return open_local_reader(path, store.block_size, known_size);
  return make_cloud_reader(store.inner, path, known_size, store.block_size,
                           store.download_retry_count);
}

void release_pooled_read_buffers() {
  ReadBufferPool::get().release();
  StringBufferPool::get().release();
}

size_t pooled_read_buffer_bytes() {
  return ReadBufferPool::get().kept_bytes() + StringBufferPool::get().kept_bytes();
}

std::shared_ptr<std::string> take_pooled_buffer(size_t n) {
  auto [block, count] = StringBufferPool::get().take(n);
  block->resize_and_overwrite(n, [n](char*, size_t) { return n; });
  return std::shared_ptr<std::string>(std::move(count), block);
}

bool is_local_reader(const Reader& reader) {
  return dynamic_cast<const LocalObjectReader*>(&reader) != nullptr;
}

bool is_memory_reader(const Reader& reader) {
  const auto* cloud = dynamic_cast<const CloudObjectReader*>(&reader);
  return cloud != nullptr && cloud->in_memory();
}

std::optional<objstore::Result<Bytes>> read_local_if_cached(Reader& reader, Range range) {
  auto* local = dynamic_cast<LocalObjectReader*>(&reader);
  if (local == nullptr) return std::nullopt;
  return local->get_range_if_cached(range);
}

void read_local_ahead(Reader& reader, Range range) {
  if (auto* local = dynamic_cast<LocalObjectReader*>(&reader)) local->read_ahead(range);
}

std::optional<objstore::Result<void>> read_local_into_if_cached(Reader& reader, Range range,
                                                                char* out) {
  auto* local = dynamic_cast<LocalObjectReader*>(&reader);
  if (local == nullptr) return std::nullopt;
  return local->read_into_if_cached(range, out);
}

}  // namespace quarn_io
