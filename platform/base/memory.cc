/*
 * Limits how much free memory glibc's allocator holds on to, and hands it back after a quiet
 * period. Requests only move a shared deadline; one detached thread waits for it to pass and then
 * trims. The mutex guards the deadline, the start flag and the counter.
 */
#include "platform/base/memory.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include "platform/base/immortal.h"
#include "platform/base/log.h"

namespace base {

namespace {

constexpr std::string_view kTarget = "base::memory";

// One thread, started by the first request, that waits for the quiet after the last one.
class Releaser {
 public:
  void request(std::chrono::milliseconds quiet) {
    std::lock_guard lock(mu_);
    // Each request replaces the deadline: with a quiet of 2000 ms, calls at 0 and 1500 ms lead to
    // one release at about 3500 ms.
    due_ = std::chrono::steady_clock::now() + quiet;
    if (!started_) {
      started_ = true;
      std::thread([this] { run(); }).detach();
    }
    wake_.notify_one();
  }

  std::size_t releases() const {
    std::lock_guard lock(mu_);
    return releases_;
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (true) {
      wake_.wait(lock, [&] { return due_.has_value(); });
      // The predicate reads the deadline again, so if a request moved it meanwhile the result is
      // false and the loop waits anew.
      if (wake_.wait_until(lock, *due_,
                           [&] { return std::chrono::steady_clock::now() >= *due_; })) {
        // Cleared before unlocking, so a request made during the release sets a new deadline that
        // is not lost.
        due_.reset();
        lock.unlock();
        release();
        lock.lock();
        ++releases_;
      }
    }
  }

  static void release() {
#if defined(__GLIBC__)
    malloc_trim(0);
#endif
    log_debug(kTarget, "free memory handed back to the system");
  }

  mutable std::mutex mu_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> due_;  // guarded by mu_
  bool started_ = false;                                      // guarded by mu_
  std::size_t releases_ = 0;                                  // guarded by mu_
};

Releaser& releaser() {
  // The detached thread goes on using this object during exit, so it must not be destroyed.
  static Immortal<Releaser> one;
  return *one;
}

}  // namespace

void bound_allocator(int arenas, std::size_t map_threshold) {
#if defined(__GLIBC__)
  // The allocator's own settings, where someone gave them, win.
  if (std::getenv("MALLOC_ARENA_MAX") == nullptr) mallopt(M_ARENA_MAX, arenas);
  if (std::getenv("MALLOC_MMAP_THRESHOLD_") == nullptr) {
    mallopt(M_MMAP_THRESHOLD, int(map_threshold));
  }
#else
  (void)arenas;
  (void)map_threshold;
#endif
}

void release_memory_soon(std::chrono::milliseconds quiet) {
  releaser().request(quiet);
}

std::size_t memory_releases() {
  return releaser().releases();
}

}  // namespace base
