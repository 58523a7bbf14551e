#pragma once

// JobQueue: a pool side's first-in-first-out queue of jobs, which submitting threads and
// pool threads use without a common lock.
//
// The queue is a ring of slots, each with a sequence word that says whose turn it is: a
// submitter claims the tail by a compare-and-swap of the tail counter and then fills its
// slot, a pool thread claims the head the same way and then empties it. Submitters and
// pool threads thus only meet on the slot they hand over, and neither waits for the other
// to leave a critical section. A ring that is full spills into a locked overflow list;
// once anything lies there, later jobs go there too, and the pool threads move the oldest
// of them back into the ring as it drains, so the order holds across the spill.
//
// A claimed slot that its submitter has not filled yet reads as empty to pop(), and holds
// back the overflow list too, whose jobs are newer: the job is not there until its
// submitter's push() returns, and that submitter then does its own looking for a thread to
// run it.
//
// Thread safety: push, pop, ready and size are safe from any thread at once. A job pushed
// by one thread before it pushes another is popped before it.

#include <atomic>
#include <cstddef>
#include <deque>
#include <memory>
#include <optional>

#include "platform/runtime/internal/wait.h"
#include "platform/runtime/thread_pool.h"

namespace runtime::internal {

class JobQueue {
 public:
  // `capacity` of the ring, rounded up to a power of two (at least 2).
  explicit JobQueue(std::size_t capacity);
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;
  // Jobs still queued are dropped, which cancels their tasks.
  ~JobQueue();

  void push(JobRef job);
  // The oldest job, or nothing when none is there to take.
  std::optional<JobRef> pop();

  // True when pop() would find a job at this moment. Cheap: for spinning on.
  bool ready() const;
  // The jobs queued or being queued; at least the number pop() would find.
  std::size_t size() const;

 private:
  struct alignas(64) Slot {
    // pos: free for the push at tail pos; pos + 1: filled for the pop at head pos.
    std::atomic<std::size_t> turn{0};
    JobRef job{nullptr};
  };

  // False when the ring is full; `job` is then left as it was.
  bool try_push_ring(JobRef& job);
  std::optional<JobRef> try_pop_ring();

  const std::size_t mask_;
  const std::unique_ptr<Slot[]> slots_;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
  alignas(64) std::atomic<std::size_t> overflow_size_{0};
  SpinMutex overflow_mu_;
  std::deque<JobRef> overflow_;  // guarded by overflow_mu_
};

}  // namespace runtime::internal
