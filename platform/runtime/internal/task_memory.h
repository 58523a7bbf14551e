#pragma once

// Memory for task states: one block per spawned task, made and let go of at a high rate,
// often a thousand at a time. Each thread keeps the blocks it lets go of for its next
// tasks, up to a bound, instead of handing them back to the system allocator, which
// returns a heap top freed by such a burst to the system and faults the pages in again
// for the next one.
//
// Blocks of up to kMaxCachedBlock bytes are kept, in classes of 64 bytes, up to
// kThreadCacheBytes a thread; a thread that ends hands its blocks back. Builds with a
// sanitizer keep no blocks, so that the sanitizer sees every use after free.
//
// Thread safety: each thread uses its own blocks; a block may be let go of by another
// thread than the one that took it.

#include <cstddef>
#include <new>

namespace runtime::internal {

inline constexpr std::size_t kMaxCachedBlock = 512;
inline constexpr std::size_t kThreadCacheBytes = 256 * 1024;

void* allocate_task_block(std::size_t bytes);
void free_task_block(void* block, std::size_t bytes) noexcept;

// An allocator over those blocks, for std::allocate_shared.
template <class T>
class TaskAllocator {
 public:
  using value_type = T;

  TaskAllocator() = default;
  template <class U>
  TaskAllocator(const TaskAllocator<U>&) noexcept {}  // NOLINT: rebinding converts

  T* allocate(std::size_t n) {
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      return static_cast<T*>(::operator new(n * sizeof(T), std::align_val_t(alignof(T))));
    } else {
      return static_cast<T*>(allocate_task_block(n * sizeof(T)));
    }
  }
  void deallocate(T* block, std::size_t n) noexcept {
    if constexpr (alignof(T) > __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      ::operator delete(block, std::align_val_t(alignof(T)));
    } else {
      free_task_block(block, n * sizeof(T));
    }
  }

  template <class U>
  bool operator==(const TaskAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace runtime::internal
