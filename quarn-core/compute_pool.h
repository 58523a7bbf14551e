#pragma once

// Sizing of the engine's compute pool: the threads (named "quarn-cpu") that keep
// CPU-heavy work off the threads serving I/O. The same count is the default degree of
// parallelism of CPU-bound stream stages.
//
// Settings: `QUARN_CPU_THREADS` (read afresh on every call) and
// `QUARN_IO_CORE_RESERVATION` (read once per process, default 2). Text that is not an
// unsigned decimal integer is a configuration error, reported as `InvalidInput` by the call
// that needs the value. Thread-safe.

#include <cstddef>
#include <optional>
#include <string_view>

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

}  // namespace quarn_core
