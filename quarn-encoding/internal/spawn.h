#pragma once

// Work that a scheduler hands off so that scheduling never waits for it: the job runs on
// the compute pool at once and the returned wait yields its result, once.

#include <atomic>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <utility>

#include "quarn-core/compute_pool.h"
#include "quarn-encoding/decoder.h"

namespace quarn_encoding::internal {

// Runs a job of the decoders. Their allocations are sized from stored bytes, which are
// checked against what the pages declare, but an allocation can still fail: it becomes an
// error value at the job's boundary rather than an exception through whoever waits.
template <class F>
auto run_guarded(F& job) -> std::invoke_result_t<F&> {
  try {
    return job();
  } catch (const std::bad_alloc&) {
    return std::unexpected(quarn_core::io_error_from_message("out of memory while decoding"));
  } catch (const std::length_error&) {
    return std::unexpected(quarn_core::io_error_from_message("out of memory while decoding"));
  }
}

template <class F>
auto spawn_deferred(F job) -> Deferred<typename std::invoke_result_t<F&>::value_type> {
  using T = typename std::invoke_result_t<F&>::value_type;
  auto future = quarn_core::spawn_compute_task(
      [job = std::move(job)]() mutable -> Result<T> { return run_guarded(job); });
  return [future = std::move(future)]() mutable -> Result<T> { return future.get(); };
}

// A job handed to the compute pool that its waiter runs itself when no pool thread has
// started it yet: a waiter that would otherwise block (spinning, then sleeping) for a job
// still queued behind others does the work in that time instead, and a small job costs no
// wake-up of a pool thread. Exactly one of the two runs the job; the other side finds it
// claimed and does nothing. The wait may be called once; dropping it leaves the queued
// side to run the job to its end, as with `spawn_deferred`.
template <class F>
auto spawn_claimable(F job) -> Deferred<typename std::invoke_result_t<F&>::value_type> {
  using T = typename std::invoke_result_t<F&>::value_type;
  struct Claim {
    explicit Claim(F f) : job(std::move(f)) {}
    std::atomic<bool> claimed{false};
    F job;
    bool take() { return !claimed.exchange(true, std::memory_order_acq_rel); }
    Result<T> run() { return run_guarded(job); }
  };
  auto claim = std::make_shared<Claim>(std::move(job));
  auto future = quarn_core::spawn_compute_task([claim]() -> Result<T> {
    if (!claim->take())
      return std::unexpected(quarn_core::QuarnError::internal("the job ran on its waiter"));
    return claim->run();
  });
  return [claim, future = std::move(future)]() mutable -> Result<T> {
    if (claim->take()) return claim->run();
    return future.get();
  };
}

// The shared handle of an I/O adapter, which the handed-off work keeps alive. Every
// adapter of a read is owned by a shared pointer (the scheduling context's).
inline Result<std::shared_ptr<EncodingsIo>> shared_io(EncodingsIo& io) {
  auto shared = io.weak_from_this().lock();
  if (!shared)
    return std::unexpected(
        quarn_core::QuarnError::internal("an I/O adapter is not owned by a shared pointer"));
  return shared;
}

// The scheduling side of one read, run as a job of the compute pool's blocking side rather
// than on a thread of its own: a scan of many small files would otherwise start a thread
// per file. The job must not wait for anything that only the owner of this handle does
// (it feeds an unbounded channel), so queueing it behind other jobs delays it but cannot
// stall it; a pool thread that waits for its results lends its permit to the queue.
// The owner about to wait for the job's first results runs it itself when no pool thread
// has started it yet (`run_here_if_unstarted`): a small file's whole scheduling costs less
// than the two hand-overs between threads it would otherwise wait for. Whichever side runs
// the job drops it at its end, and with it the channel's sender, so the owner sees the end.
// Destroying the handle cancels the job if it has not started and otherwise waits for it
// to end; the owner closes the job's channel first so that a running job stops at its
// next send. When the pool cannot be had, the job runs at once on the caller's thread.
// Thread-compatible.
class SchedulingJob {
 public:
  SchedulingJob() = default;
  template <class F>
  explicit SchedulingJob(F job) {
    auto pool = quarn_core::compute_runtime();
    if (!pool) {
      job();
      return;
    }
    claim_ = std::make_shared<Claim>(std::move(job));
    future_ = pool->spawn_blocking([claim = claim_] { claim->run_if_unclaimed(); });
  }
  // Runs `job` to its end on this thread before returning: for a read whose first batch
  // needs every row the job schedules, the owner would wait for all of it anyway, and a
  // hand-off to the pool would add a pool thread's wake-up and the claim to that wait.
  template <class F>
  static SchedulingJob run_here(F job) {
    job();
    return SchedulingJob();
  }
  SchedulingJob(SchedulingJob&&) noexcept = default;
  SchedulingJob& operator=(SchedulingJob&& other) noexcept {
    if (this != &other) {
      finish();
      claim_ = std::move(other.claim_);
      future_ = std::move(other.future_);
    }
    return *this;
  }
  ~SchedulingJob() { finish(); }

  // Runs the job on this thread unless a pool thread has taken it.
  void run_here_if_unstarted() {
    if (claim_) claim_->run_if_unclaimed();
  }

  // Cancels the job if it has not started, otherwise waits for its end. Idempotent.
  void finish() {
    if (!future_.valid()) return;
    future_.cancel();
    future_.wait();
    future_ = {};
    claim_.reset();
  }

  // Lets go of a job without waiting for its end, for an owner that has received the job's
  // last send: what is left of the job touches only what it owns, and waiting for it would
  // cost the owner a wake-up (and a spin when the job's thread is preempted) for nothing.
  void release() { future_ = {}; }

 private:
  struct Claim {
    explicit Claim(std::move_only_function<void()> f) : job(std::move(f)) {}
    std::atomic<bool> claimed{false};
    std::move_only_function<void()> job;  // touched only by the side that claimed it
    void run_if_unclaimed() {
      if (claimed.exchange(true, std::memory_order_acq_rel)) return;
      job();
      job = nullptr;
    }
  };
  std::shared_ptr<Claim> claim_;
  runtime::Future<void> future_;
};

}  // namespace quarn_encoding::internal
