#pragma once

// The engine's compute pool: one process-wide pool whose threads are named "quarn-cpu",
// with one worker thread and a blocking side of `compute_thread_count()` threads (read when
// the pool is built), that keeps CPU-heavy work off the threads serving I/O. The same count
// is the default degree of parallelism of CPU-bound stream stages. The pool is built on
// first use and never shut down.
//
// Settings: `QUARN_CPU_THREADS` (read afresh on every call) and
// `QUARN_IO_CORE_RESERVATION` (read once per process, default 2). Text that is not an
// unsigned decimal integer is a configuration error, reported as `InvalidInput` by the call
// that needs the value. Thread-safe.

#include <cstddef>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "platform/runtime/thread_pool.h"
#include "quarn-core/error.h"

namespace quarn_core {

// `QUARN_CPU_THREADS` when set (unchanged, even 0); otherwise the logical processor count
// less the I/O core reservation, and at least 1.
Result<size_t> compute_thread_count();

// The reserved I/O core count, read on the first call and kept for the life of the process.
Result<size_t> io_core_reservation();

// The rule of `compute_thread_count` over given inputs: the setting's text when it is set,
// the logical processor count and the reservation. Logs a warning when more than one
// processor is left with none for computing.
Result<size_t> compute_thread_count_from(std::optional<std::string_view> cpu_threads_setting,
                                         size_t logical_processors, size_t reservation);

// Parses an unsigned decimal integer: digits only, no sign, no blanks, no overflow.
std::optional<size_t> parse_unsigned_setting(std::string_view text);

// The compute pool. A configuration error (a setting that does not parse, a pool size of
// 0: "Max blocking threads cannot be set to 0") is `InvalidInput`, a refused thread ("OS
// can't spawn worker thread: ...") `IO`; the next caller tries again.
Result<runtime::PoolHandle> compute_runtime();

// What a compute job returned, delivered once. Destroying it abandons the result; the job
// runs to its end. Thread-compatible.
template <class T>
class [[nodiscard]] ComputeFuture {
 public:
  explicit ComputeFuture(runtime::Future<Result<T>> future) : future_(std::move(future)) {}
  explicit ComputeFuture(QuarnError error) : error_(std::move(error)) {}

  // Blocks until the job has run and yields exactly what it returned. A job that was lost
  // (its pool dropped it, or third-party code in it threw) is `Internal`.
  Result<T> get() {
    if (error_) return std::unexpected(std::move(*error_));
    auto joined = future_.get();
    if (!joined.has_value()) {
      return std::unexpected(QuarnError::internal(
          fmt::format("compute task was lost: {}", joined.error().to_string())));
    }
    return std::move(*joined);
  }
  bool ready() const { return error_.has_value() || future_.ready(); }
  void wait() const {
    if (!error_) future_.wait();
  }

 private:
  runtime::Future<Result<T>> future_;
  std::optional<QuarnError> error_;
};

// Runs `job` (a callable returning `Result<T>`, movable to another thread) on the blocking
// side of the compute pool. At most as many jobs run at once as that side has threads; the
// others wait in submission order. Callable from any thread.
template <class F>
auto spawn_compute_task(F job) -> ComputeFuture<typename std::invoke_result_t<F&>::value_type> {
  using T = typename std::invoke_result_t<F&>::value_type;
  Result<runtime::PoolHandle> pool = compute_runtime();
  if (!pool.has_value()) return ComputeFuture<T>(std::move(pool).error());
  return ComputeFuture<T>(pool->spawn_blocking(std::move(job)));
}

}  // namespace quarn_core
