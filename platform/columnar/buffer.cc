#include "platform/columnar/buffer.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#if defined(__unix__)
#include <sys/mman.h>
#endif
#include <utility>
#include <vector>

namespace columnar {

namespace detail {
void buffer_abort(const char* what) {
  std::fprintf(stderr, "columnar: %s\n", what);
  std::abort();
}
}  // namespace detail

namespace {

// The one zero-length allocation every empty buffer points at, so that data() is never
// null and always aligned.
alignas(kLargeAlignment) const uint8_t kEmpty[kLargeAlignment] = {};

std::atomic<int64_t> g_allocated{0};
std::atomic<int64_t> g_peak{0};

void count_allocation(int64_t bytes) {
  int64_t now = g_allocated.fetch_add(bytes, std::memory_order_relaxed) + bytes;
  int64_t peak = g_peak.load(std::memory_order_relaxed);
  while (now > peak && !g_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
}

// Freed allocations of 1 MiB and more are kept for the next request of their size class,
// the most recent up to 256 MiB in all: a fresh large allocation costs a page fault for every 4 KiB
// page it touches, which dominates kernels that fill large buffers once, while a kept one is
// already mapped. Classes are eight per doubling, so the real block is at most 1/8
// larger than the capacity asked for; only the capacity asked for is visible.
class ReusePool {
 public:
  static constexpr int64_t kMinBytes = int64_t{1} << 20;
  static constexpr int64_t kMaxHeld = int64_t{256} << 20;

  static int64_t block_size(int64_t capacity) {
    if (capacity < kMinBytes) return capacity;
    int64_t step = std::bit_floor(static_cast<uint64_t>(capacity)) / 8;
    return (capacity + step - 1) / step * step;
  }

  void* take(int64_t block, int64_t alignment) {
    std::lock_guard lock(mu_);
    for (auto it = kept_.rbegin(); it != kept_.rend(); ++it) {
      if (it->block != block || it->alignment != alignment) continue;
      void* p = it->data;
      kept_.erase(std::next(it).base());
      held_ -= block;
      return p;
    }
    return nullptr;
  }

  // Keeps the block, freeing the oldest kept ones beyond the bound.
  void keep(void* p, int64_t block, int64_t alignment) {
    std::vector<Kept> evicted;
    {
      std::lock_guard lock(mu_);
      kept_.push_back({p, block, alignment});
      held_ += block;
      while (held_ > kMaxHeld) {
        evicted.push_back(kept_.front());
        held_ -= kept_.front().block;
        kept_.erase(kept_.begin());
      }
    }
    for (const Kept& k : evicted) ::operator delete(k.data, std::align_val_t(k.alignment));
  }

 private:
  struct Kept {
    void* data;
    int64_t block;
    int64_t alignment;
  };
  std::mutex mu_;
  std::vector<Kept> kept_;  // oldest first; few, since each is 1 MiB or more
  int64_t held_ = 0;
};

// Never destroyed: buffers may be released during static destruction.
ReusePool& reuse_pool() {
  static auto* pool = new ReusePool();
  return *pool;
}

// Freed allocations below the reuse pool's sizes are kept per thread, a few of each exact
// size, for the thread's next request of that size: a reader that decodes batch after
// batch asks for the same few sizes every batch, and the system allocator's aligned path
// (no per-thread cache, and a merge of the freed small blocks before any larger request)
// costs more than the decode of a small batch. Bounded in count and bytes; a thread's
// blocks are freed when the thread ends.
class ThreadCache {
 public:
  static constexpr int kSlots = 8;
  static constexpr int64_t kMaxHeld = int64_t{1} << 20;

  void* take(int64_t block, int64_t alignment) {
    for (int i = count_; i-- > 0;) {
      if (kept_[i].block != block || kept_[i].alignment != alignment) continue;
      void* p = kept_[i].data;
      held_ -= block;
      std::copy(kept_ + i + 1, kept_ + count_, kept_ + i);
      --count_;
      return p;
    }
    return nullptr;
  }

  // Keeps the block, freeing the oldest kept ones beyond the bounds.
  void keep(void* p, int64_t block, int64_t alignment) {
    while (count_ > 0 && (count_ == kSlots || held_ + block > kMaxHeld)) {
      ::operator delete(kept_[0].data, std::align_val_t(kept_[0].alignment));
      held_ -= kept_[0].block;
      std::copy(kept_ + 1, kept_ + count_, kept_);
      --count_;
    }
    kept_[count_++] = {p, block, alignment};
    held_ += block;
  }

  ~ThreadCache();

 private:
  struct Kept {
    void* data;
    int64_t block;
    int64_t alignment;
  };
  Kept kept_[kSlots] = {};  // oldest first
  int count_ = 0;
  int64_t held_ = 0;
};

// Set once the thread's cache is destroyed: buffers released later on the thread (by other
// thread-local or static destructors) go straight back to the system.
thread_local bool t_cache_gone = false;
thread_local ThreadCache t_cache;

ThreadCache::~ThreadCache() {
  t_cache_gone = true;
  for (int i = 0; i < count_; ++i)
    ::operator delete(kept_[i].data, std::align_val_t(kept_[i].alignment));
}

uint8_t* allocate(int64_t capacity, int64_t alignment) {
  if (capacity == 0) return const_cast<uint8_t*>(kEmpty);
  int64_t block = ReusePool::block_size(capacity);
  void* p = nullptr;
  if (block >= ReusePool::kMinBytes) {
    p = reuse_pool().take(block, alignment);
  } else if (!t_cache_gone) {
    p = t_cache.take(block, alignment);
  }
  if (!p) {
    p = ::operator new(static_cast<size_t>(block), std::align_val_t(alignment), std::nothrow);
  }
  if (!p) detail::buffer_abort("out of memory");
  count_allocation(capacity);
  return static_cast<uint8_t*>(p);
}

void release(uint8_t* p, int64_t capacity, int64_t alignment) {
  if (p == kEmpty) return;
  g_allocated.fetch_sub(capacity, std::memory_order_relaxed);
  int64_t block = ReusePool::block_size(capacity);
  if (block >= ReusePool::kMinBytes) {
    reuse_pool().keep(p, block, alignment);
    return;
  }
  if (!t_cache_gone) {
    t_cache.keep(p, block, alignment);
    return;
  }
  ::operator delete(p, std::align_val_t(alignment));
}

// Owns one allocation; never copied, so it frees exactly once.
struct Allocation {
  Allocation(uint8_t* d, int64_t c, int64_t a) : data(d), capacity(c), alignment(a) {}
  Allocation(const Allocation&) = delete;
  Allocation& operator=(const Allocation&) = delete;
  ~Allocation() { release(data, capacity, alignment); }
  uint8_t* data;
  int64_t capacity;
  int64_t alignment;
};

// Zero bytes that nothing writes. Mapped anonymously and read-only, its pages cost nothing
// until they are read, and then all map the one zero page of the system; a write would
// fault. A larger request maps a larger region (at least double), and an older one goes
// once the last view of it does.
class ZeroRegion {
 public:
  static constexpr int64_t kMinBytes = int64_t{1} << 20;

  static std::shared_ptr<const ZeroRegion> at_least(int64_t size) {
    static std::mutex mu;
    static auto* current = new std::shared_ptr<const ZeroRegion>();  // kept past exit
    std::lock_guard lock(mu);
    if (!*current || (*current)->size_ < size) {
      const int64_t want = std::max({kMinBytes, size, *current ? (*current)->size_ * 2 : 0});
      auto fresh = std::shared_ptr<const ZeroRegion>(new ZeroRegion(want));
      if (!fresh->data_) return nullptr;
      *current = std::move(fresh);
    }
    return *current;
  }

  ZeroRegion(const ZeroRegion&) = delete;
  ZeroRegion& operator=(const ZeroRegion&) = delete;
  ~ZeroRegion() {
    if (!data_) return;
#if defined(__unix__)
    ::munmap(const_cast<uint8_t*>(data_), static_cast<size_t>(size_));
#else
    ::operator delete(const_cast<uint8_t*>(data_), std::align_val_t(kLargeAlignment));
#endif
  }
  const uint8_t* data() const {
    return data_;
  }

 private:
  explicit ZeroRegion(int64_t size) : size_(round_up_to_64(size)) {
#if defined(__unix__)
    void* p =
        ::mmap(nullptr, static_cast<size_t>(size_), PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p != MAP_FAILED) data_ = static_cast<const uint8_t*>(p);
#else
    void* p =
        ::operator new(static_cast<size_t>(size_), std::align_val_t(kLargeAlignment), std::nothrow);
    if (p) {
      std::memset(p, 0, static_cast<size_t>(size_));
      data_ = static_cast<const uint8_t*>(p);
    }
#endif
  }

  const uint8_t* data_ = nullptr;
  int64_t size_;
};

}  // namespace

Buffer::Buffer() : data_(kEmpty), size_(0), capacity_(0) {}

Buffer Buffer::copy_of(std::span<const uint8_t> bytes, int64_t alignment) {
  return copy_of(bytes.data(), static_cast<int64_t>(bytes.size()), alignment);
}

Buffer Buffer::copy_of(const void* data, int64_t size, int64_t alignment) {
  MutableBuffer out(size, alignment);
  out.append(data, size);
  return out.freeze();
}

Buffer Buffer::zeroed(int64_t size, int64_t alignment) {
  MutableBuffer out(size, alignment);
  out.resize(size);
  return out.freeze();
}

Buffer Buffer::zeros(int64_t size) {
  if (size == 0) return Buffer();
  std::shared_ptr<const ZeroRegion> region = ZeroRegion::at_least(round_up_to_64(size));
  // A region that cannot be mapped leaves the plain allocation.
  if (!region) return zeroed(size);
  const uint8_t* data = region->data();
  return Buffer(data, size, size, std::shared_ptr<const void>(std::move(region)));
}

Buffer Buffer::wrap(const void* data, int64_t size, std::shared_ptr<const void> owner) {
  if (size == 0) return Buffer();
  return Buffer(static_cast<const uint8_t*>(data), size, size, std::move(owner));
}

Buffer Buffer::wrap_static(const void* data, int64_t size) {
  return wrap(data, size, nullptr);
}

Buffer Buffer::slice(int64_t offset, int64_t length) const {
  if (offset < 0 || length < 0 || offset > size_ || length > size_ - offset) {
    detail::buffer_abort("buffer slice out of range");
  }
  Buffer out = *this;
  out.data_ = data_ + offset;
  out.size_ = length;
  return out;
}

Buffer Buffer::aligned(int64_t alignment) const {
  if (is_aligned(alignment)) return *this;
  return copy_of(data_, size_, std::max(alignment, kAlignment));
}

bool Buffer::operator==(const Buffer& other) const {
  return size_ == other.size_ &&
         (data_ == other.data_ || std::memcmp(data_, other.data_, static_cast<size_t>(size_)) == 0);
}

// ---- MutableBuffer ----

MutableBuffer::MutableBuffer(int64_t capacity, int64_t alignment)
    : capacity_(round_up_to_64(capacity)), alignment_(alignment) {
  data_ = allocate(capacity_, alignment_);
  if (capacity_) std::memset(data_, 0, static_cast<size_t>(capacity_));
}

MutableBuffer::MutableBuffer(MutableBuffer&& other) noexcept
    : data_(other.data_),
      size_(other.size_),
      capacity_(other.capacity_),
      alignment_(other.alignment_) {
  other.data_ = const_cast<uint8_t*>(kEmpty);
  other.size_ = 0;
  other.capacity_ = 0;
}

MutableBuffer& MutableBuffer::operator=(MutableBuffer&& other) noexcept {
  if (this != &other) {
    release(data_, capacity_, alignment_);
    data_ = other.data_;
    size_ = other.size_;
    capacity_ = other.capacity_;
    alignment_ = other.alignment_;
    other.data_ = const_cast<uint8_t*>(kEmpty);
    other.size_ = 0;
    other.capacity_ = 0;
  }
  return *this;
}

MutableBuffer::~MutableBuffer() {
  release(data_, capacity_, alignment_);
}

void MutableBuffer::reallocate(int64_t capacity, int64_t zero_from) {
  uint8_t* data = allocate(capacity, alignment_);
  if (size_) std::memcpy(data, data_, static_cast<size_t>(size_));
  std::memset(data + zero_from, 0, static_cast<size_t>(capacity - zero_from));
  release(data_, capacity_, alignment_);
  data_ = data;
  capacity_ = capacity;
}

void MutableBuffer::grow_to(int64_t min_capacity) {
  reallocate(round_up_to_64(std::max(min_capacity, capacity_ * 2)), size_);
}

MutableBuffer MutableBuffer::for_overwrite(int64_t size, int64_t alignment) {
  MutableBuffer out(0, alignment);
  out.resize_for_overwrite(size);
  return out;
}

void MutableBuffer::resize_for_overwrite(int64_t new_size) {
  if (new_size > capacity_) reallocate(round_up_to_64(new_size), new_size);
  resize(new_size);
}

void MutableBuffer::reserve(int64_t additional) {
  if (size_ + additional > capacity_) grow_to(size_ + additional);
}

void MutableBuffer::resize(int64_t new_size) {
  // A negative size is a caller's broken rule: stop here rather than zero bytes before
  // the buffer.
  if (new_size < 0) [[unlikely]] {
    std::fprintf(stderr, "columnar: a buffer resized to %lld bytes\n",
                 static_cast<long long>(new_size));
    std::abort();
  }
  if (new_size > capacity_) grow_to(new_size);
  if (new_size < size_) std::memset(data_ + new_size, 0, static_cast<size_t>(size_ - new_size));
  size_ = new_size;
}

void MutableBuffer::append(const void* data, int64_t size) {
  if (size == 0) return;
  reserve(size);
  std::memcpy(data_ + size_, data, static_cast<size_t>(size));
  size_ += size;
}

void MutableBuffer::append_zeros(int64_t size) {
  // Bytes past size_ are kept zero, so growing is enough.
  reserve(size);
  size_ += size;
}

Buffer MutableBuffer::freeze() {
  if (capacity_ == 0) {
    size_ = 0;
    return Buffer();
  }
  auto owner = std::make_shared<Allocation>(data_, capacity_, alignment_);
  Buffer out(data_, size_, capacity_, std::shared_ptr<const void>(std::move(owner)));
  data_ = const_cast<uint8_t*>(kEmpty);
  size_ = 0;
  capacity_ = 0;
  return out;
}

int64_t allocated_bytes() {
  return g_allocated.load(std::memory_order_relaxed);
}

int64_t peak_allocated_bytes() {
  return g_peak.load(std::memory_order_relaxed);
}

void reset_peak_allocated_bytes() {
  g_peak.store(g_allocated.load(std::memory_order_relaxed), std::memory_order_relaxed);
}

}  // namespace columnar
