#include "platform/runtime/internal/job_queue.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <mutex>

namespace runtime::internal {

namespace {

// Jobs moved from the overflow list into the ring at a time: enough that the pops after
// it skip the lock, few enough that submitters queueing into the list meanwhile are not
// held up long.
constexpr std::size_t kRefill = 128;

// How far `turn` is ahead of `pos`, across a wrap of the counters.
std::intptr_t lead(std::size_t turn, std::size_t pos) {
  return static_cast<std::intptr_t>(turn - pos);
}

}  // namespace

JobQueue::JobQueue(std::size_t capacity)
    : mask_(std::bit_ceil(std::max<std::size_t>(capacity, 2)) - 1), slots_(new Slot[mask_ + 1]) {
  for (std::size_t i = 0; i <= mask_; ++i) slots_[i].turn.store(i, std::memory_order_relaxed);
}

JobQueue::~JobQueue() = default;

bool JobQueue::try_push_ring(JobRef& job) {
  std::size_t pos = tail_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[pos & mask_];
    const std::intptr_t ahead = lead(slot.turn.load(std::memory_order_acquire), pos);
    if (ahead == 0) {
      if (tail_.compare_exchange_weak(pos, pos + 1, std::memory_order_seq_cst,
                                      std::memory_order_relaxed)) {
        slot.job = std::move(job);
        slot.turn.store(pos + 1, std::memory_order_release);
        return true;
      }
    } else if (ahead < 0) {
      return false;  // the slot still holds the job of the lap before: the ring is full
    } else {
      pos = tail_.load(std::memory_order_relaxed);
    }
  }
}

std::optional<JobRef> JobQueue::try_pop_ring() {
  std::size_t pos = head_.load(std::memory_order_relaxed);
  for (;;) {
    Slot& slot = slots_[pos & mask_];
    const std::intptr_t ahead = lead(slot.turn.load(std::memory_order_acquire), pos + 1);
    if (ahead == 0) {
      if (head_.compare_exchange_weak(pos, pos + 1, std::memory_order_relaxed)) {
        std::optional<JobRef> job(std::move(slot.job));
        slot.turn.store(pos + mask_ + 1, std::memory_order_release);
        return job;
      }
    } else if (ahead < 0) {
      return std::nullopt;  // not filled yet
    } else {
      pos = head_.load(std::memory_order_relaxed);
    }
  }
}

void JobQueue::push(JobRef job) {
  if (overflow_size_.load(std::memory_order_acquire) == 0 && try_push_ring(job)) return;
  std::lock_guard lock(overflow_mu_);
  overflow_.push_back(std::move(job));
  overflow_size_.store(overflow_.size(), std::memory_order_seq_cst);
}

std::optional<JobRef> JobQueue::pop() {
  if (std::optional<JobRef> job = try_pop_ring()) return job;
  if (overflow_size_.load(std::memory_order_acquire) == 0) return std::nullopt;
  std::lock_guard lock(overflow_mu_);
  // Another thread may have moved older jobs into the ring meanwhile.
  if (std::optional<JobRef> job = try_pop_ring()) return job;
  // A ring slot claimed but not filled yet holds back the jobs queued behind it in the
  // ring, and those are older than the overflow's: taking the overflow's front now would
  // pass them. The claiming submitter looks for a thread once its job is in.
  if (tail_.load(std::memory_order_seq_cst) != head_.load(std::memory_order_seq_cst)) {
    return std::nullopt;
  }
  if (overflow_.empty()) return std::nullopt;
  std::optional<JobRef> job(std::move(overflow_.front()));
  overflow_.pop_front();
  for (std::size_t n = 0; n < kRefill && !overflow_.empty() && try_push_ring(overflow_.front());
       ++n) {
    overflow_.pop_front();
  }
  overflow_size_.store(overflow_.size(), std::memory_order_release);
  return job;
}

bool JobQueue::ready() const {
  const std::size_t pos = head_.load(std::memory_order_relaxed);
  return slots_[pos & mask_].turn.load(std::memory_order_relaxed) == pos + 1 ||
         overflow_size_.load(std::memory_order_relaxed) != 0;
}

std::size_t JobQueue::size() const {
  const std::size_t head = head_.load(std::memory_order_relaxed);
  const std::size_t tail = tail_.load(std::memory_order_seq_cst);
  const std::size_t ring = lead(tail, head) > 0 ? tail - head : 0;
  return ring + overflow_size_.load(std::memory_order_seq_cst);
}

}  // namespace runtime::internal
