#pragma once

// The logging facade. Every record has a level and a target naming the module that wrote
// it ("quarn_io::scheduler", "zelvo_client::image"). Thread-safe.
//
// Until `log_init` installs outputs there are none: records are dropped and `log_enabled`
// is false for every level. A record reads
//   [2025-07-21][09:05:03][DEBUG][zelvo_client::auth] after_apikey_set
// with the date and time in UTC.

#include <fmt/format.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/base/error.h"

namespace base {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most detailed level let through; `Off` lets nothing through.
enum class LevelFilter { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE".
std::string_view log_level_name(LogLevel level);

// Matches "OFF", "ERROR", "WARN", "INFO", "DEBUG" or "TRACE" without regard to ASCII case;
// the whole text must match (no trimming). Otherwise InvalidInput.
Result<LevelFilter> parse_level_filter(std::string_view text);

// A log file. At `log_init` a file larger than `max_bytes` is replaced by an empty one
// (only one file is kept); while the process runs the file grows without a check.
struct LogFileOutput {
  std::filesystem::path path;
  std::uint64_t max_bytes = 40'000;
};

struct LogOptions {
  LevelFilter level = LevelFilter::Info;
  bool to_stdout = true;
  std::vector<LogFileOutput> files = {};  // missing parent folders are created
};

// Replaces the outputs and the level filter. On failure (a file that cannot be opened)
// the previous outputs stay in place.
Result<void> log_init(const LogOptions& options);

// Removes every output (test captures excepted) and flushes them.
void log_shutdown();

void set_log_level(LevelFilter level);
LevelFilter log_level();

// Cheap: callers check it before building an expensive message.
bool log_enabled(LogLevel level, std::string_view target);

// Writes one record to every configured sink if the level is enabled for the target.
void log(LogLevel level, std::string_view target, std::string_view message);

// The line of one record, without the line end.
std::string format_log_record(std::chrono::system_clock::time_point time, LogLevel level,
                              std::string_view target, std::string_view message);

struct LogRecord {
  LogLevel level;
  std::string target;
  std::string message;
  std::string line;  // as the outputs write it
};

// Captures every record written while it lives, for tests that check logged texts. It
// sets the level filter to `level` and restores the previous filter when destroyed.
// Captures may nest; each sees the records written during its own life. Thread-safe.
class LogCapture {
 public:
  explicit LogCapture(LevelFilter level = LevelFilter::Trace);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<LogRecord> records() const;
  // True when some record's message contains `text`.
  bool contains(std::string_view text) const;

  struct State;

 private:
  std::shared_ptr<State> state_;
  LevelFilter previous_;
};

template <class... Args>
void log_format(LogLevel level, std::string_view target, fmt::format_string<Args...> format,
                Args&&... args) {
  if (!log_enabled(level, target)) return;
  log(level, target, fmt::format(format, std::forward<Args>(args)...));
}

template <class... Args>
void log_error(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_format(LogLevel::Error, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_warn(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_format(LogLevel::Warn, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_info(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_format(LogLevel::Info, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_debug(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_format(LogLevel::Debug, target, format, std::forward<Args>(args)...);
}
template <class... Args>
void log_trace(std::string_view target, fmt::format_string<Args...> format, Args&&... args) {
  log_format(LogLevel::Trace, target, format, std::forward<Args>(args)...);
}

}  // namespace base
