/*
 * Works out how many threads CPU-heavy work may use and builds the process-wide pool with that
 * many blocking threads. A thread setting decides the count outright; without one, the I/O
 * reservation is taken off the processor count. The reservation and the processor count stay in
 * function statics after their first use, while the thread setting is read from the environment on
 * each call.
 */
#include "quarn-core/compute_pool.h"

#include <cstdlib>
#include <limits>
#include <mutex>
#include <string>

#include "platform/base/cpus.h"
#include "platform/base/immortal.h"
#include "platform/base/log.h"
#include "platform/runtime/once_cell.h"

namespace quarn_core {

namespace {

constexpr std::string_view kLogTarget = "quarn_core::compute_pool";
constexpr const char* kCpuThreads = "QUARN_CPU_THREADS";
constexpr const char* kIoCoreReservation = "QUARN_IO_CORE_RESERVATION";

// The view points into the environment's own storage, so it must be used before the variable is
// changed.
std::optional<std::string_view> setting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string_view(value);
}

QuarnError bad_setting(std::string_view name, std::string_view text,
                       SourceLocation where = SourceLocation::current()) {
  return invalid_input_error_owned(
      fmt::format("{} must be an unsigned decimal integer, got {:?}", name, text), where);
}

// The reservation's outcome, computed once; a failure is kept as its text so that every
// caller gets its own error.
struct Reservation {
  size_t cores = 0;
  std::optional<std::string> invalid_text;
};

const Reservation& reservation_once() {
  static const base::Immortal<Reservation> reservation([] {
    std::string_view text = setting(kIoCoreReservation).value_or("2");
    std::optional<size_t> cores = parse_unsigned_setting(text);
    // Copied, because this result outlives the environment text that the view refers to.
    if (!cores) return Reservation{0, std::string(text)};
    return Reservation{*cores, std::nullopt};
  }());
  return *reservation;
}

}  // namespace

std::optional<size_t> parse_unsigned_setting(std::string_view text) {
  if (text.empty()) return std::nullopt;
  size_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<size_t>(c - '0');
    // Tested before multiplying, so that value * 10 + digit cannot wrap. If the maximum were 255,
    // then 25 followed by 6 gives (255 - 6) / 10 = 24 and is refused, while 25 followed by 5 gives
    // 25 and passes.
    if (value > (std::numeric_limits<size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<size_t> io_core_reservation() {
  const Reservation& reservation = reservation_once();
  if (reservation.invalid_text) {
    return std::unexpected(bad_setting(kIoCoreReservation, *reservation.invalid_text));
  }
  return reservation.cores;
}

Result<size_t> compute_thread_count_from(std::optional<std::string_view> cpu_threads_setting,
                                         size_t logical_processors, size_t reservation) {
  if (cpu_threads_setting) {
    std::optional<size_t> threads = parse_unsigned_setting(*cpu_threads_setting);
    if (!threads) return std::unexpected(bad_setting(kCpuThreads, *cpu_threads_setting));
    return *threads;
  }
  // The strict comparison keeps the unsigned subtraction from wrapping and its result at least 1:
  // 8 less 2 gives 6, while 2 less 2 goes on to the fallback.
  if (logical_processors > reservation) return logical_processors - reservation;
  if (logical_processors >= 2) {
    base::log_warn(kLogTarget,
                   "Number of CPUs is less than or equal to the number of IO core reservations. "
                   "This is not a supported configuration. using 1 CPU for compute intensive "
                   "tasks.");
  }
  return 1;
}

Result<size_t> compute_thread_count() {
  std::optional<std::string_view> threads = setting(kCpuThreads);
  // The rule returns before it looks at the two zeros, so an invalid reservation does not fail a
  // call that has a thread setting.
  if (threads) return compute_thread_count_from(threads, 0, 0);
  QUARN_ASSIGN_OR_RETURN(size_t reservation, io_core_reservation());
  // Counted once: the compute pool is sized once per process, and counting reads the
  // process's cgroup files, a cost every scan plan and take would otherwise pay again.
  static const size_t cpus = base::available_cpus();
  return compute_thread_count_from(std::nullopt, cpus, reservation);
}

Result<runtime::PoolHandle> compute_runtime() {
  // The pool lives as long as the process: no thread is joined at exit.
  static base::Immortal<runtime::OnceCell<runtime::ThreadPool>> cell;
  // The count is fixed into the pool here; changing the thread setting later alters
  // compute_thread_count but not the pool.
  auto pool = cell->get_or_try_init([]() -> Result<runtime::ThreadPool> {
    QUARN_ASSIGN_OR_RETURN(size_t threads, compute_thread_count());
    auto created = runtime::ThreadPool::create(
        {.name = "quarn-cpu", .worker_threads = 1, .max_blocking_threads = threads});
    if (!created.has_value()) {
      const runtime::Error& error = created.error();
      // A refused configuration, such as 0 threads, is for the user to correct and becomes invalid
      // input; other creation failures become I/O errors.
      if (error.kind == runtime::ErrorKind::InvalidConfig) {
        return std::unexpected(invalid_input_error_owned(error.message));
      }
      return std::unexpected(io_error_from_message(error.message));
    }
    return std::move(*created);
  });
  if (!pool.has_value()) return std::unexpected(std::move(pool).error());
  return (*pool)->handle();
}

}  // namespace quarn_core
