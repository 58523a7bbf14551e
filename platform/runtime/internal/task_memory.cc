#include "platform/runtime/internal/task_memory.h"

#include <pthread.h>

namespace runtime::internal {

namespace {

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool kKeepBlocks = false;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool kKeepBlocks = false;
#else
constexpr bool kKeepBlocks = true;
#endif
#else
constexpr bool kKeepBlocks = true;
#endif

// Blocks start on a cache line and are whole lines, so that a task state spans as few
// lines as its size allows: each is passed between the threads that use the task.
constexpr std::size_t kGrain = 64;
constexpr std::align_val_t kAlign{kGrain};
constexpr std::size_t kClasses = kMaxCachedBlock / kGrain;

struct FreeBlock {
  FreeBlock* next;
};

// Trivially destructible, so that no exit handler or thread-exit hook of the language
// touches it: a thread that ends gives its blocks back through the key below instead, and
// at process exit they go with the process.
struct ThreadCache {
  FreeBlock* head[kClasses];
  std::size_t bytes;
  bool registered;  // the key's value is set, so the thread's end gives the blocks back
  bool closed;      // the thread is ending: blocks go straight back
};

thread_local ThreadCache tls_cache{};

void give_back(void* cache_ptr) {
  auto* cache = static_cast<ThreadCache*>(cache_ptr);
  cache->closed = true;
  for (std::size_t c = 0; c < kClasses; ++c) {
    while (FreeBlock* block = cache->head[c]) {
      cache->head[c] = block->next;
      ::operator delete(block, kAlign);
    }
  }
  cache->bytes = 0;
}

pthread_key_t cache_key() {
  // A plain integer: nothing for exit to destroy.
  static const pthread_key_t key = [] {
    pthread_key_t made{};
    pthread_key_create(&made, &give_back);
    return made;
  }();
  return key;
}

std::size_t class_of(std::size_t bytes) {
  return (bytes + kGrain - 1) / kGrain - 1;
}

}  // namespace

void* allocate_task_block(std::size_t bytes) {
  if (bytes > kMaxCachedBlock) return ::operator new(bytes);
  const std::size_t c = class_of(bytes);
  ThreadCache& cache = tls_cache;
  if (FreeBlock* block = kKeepBlocks ? cache.head[c] : nullptr) {
    cache.head[c] = block->next;
    cache.bytes -= (c + 1) * kGrain;
    return block;
  }
  return ::operator new((c + 1) * kGrain, kAlign);
}

void free_task_block(void* block, std::size_t bytes) noexcept {
  if (bytes > kMaxCachedBlock) {
    ::operator delete(block);
    return;
  }
  const std::size_t c = class_of(bytes);
  const std::size_t size = (c + 1) * kGrain;
  ThreadCache& cache = tls_cache;
  if (!kKeepBlocks || cache.closed || cache.bytes + size > kThreadCacheBytes) {
    ::operator delete(block, kAlign);
    return;
  }
  if (!cache.registered) {
    cache.registered = true;
    pthread_setspecific(cache_key(), &cache);
  }
  auto* free_block = static_cast<FreeBlock*>(block);
  free_block->next = cache.head[c];
  cache.head[c] = free_block;
  cache.bytes += size;
}

}  // namespace runtime::internal
