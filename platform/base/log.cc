/*
 * Keeps one process-wide logging state and sends each accepted record to the installed spdlog
 * logger and to the live captures. A record first passes a lock-free level check, is formatted
 * into one line, and is checked again under the state's mutex before delivery. Installing outputs,
 * changing the level and starting or ending a capture all happen under that mutex and then refresh
 * the cached level. Outputs are built in full before they replace the old ones, so a failed setup
 * changes no logging state.
 */
#include "platform/base/log.h"

#include <spdlog/logger.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <system_error>

namespace base {

// Shared by a capture and the global list. Where both locks are needed, the global one is taken
// first and this one second; keep that order to avoid a deadlock.
struct LogCapture::State {
  mutable std::mutex mu;
  std::vector<LogRecord> records;
};

namespace {

// Records go to the spdlog logger when outputs are installed and to every live capture.
// `enabled_level` caches the filter, or 0 when nothing would receive a record, so that
// `log_enabled` is one atomic load.
struct Logging {
  std::mutex mu;
  // Also guarded by mu.
  LevelFilter filter = LevelFilter::Info;
  std::shared_ptr<spdlog::logger> logger;                    // guarded by mu
  std::vector<std::shared_ptr<LogCapture::State>> captures;  // guarded by mu
  std::atomic<int> enabled_level{0};

  // Call with mu held after changing the filter, the logger or the captures. With filter Info and
  // one receiver it stores 3; with no receiver it stores 0, which is below Error (1), so no level
  // passes.
  void refresh_enabled() {
    bool receivers = logger != nullptr || !captures.empty();
    enabled_level.store(receivers ? static_cast<int>(filter) : 0, std::memory_order_relaxed);
  }
};

Logging& logging() {
  static Logging* instance = new Logging();  // never destroyed: records may come at exit
  return *instance;
}

char ascii_upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Keep-one rotation: an oversized file from an earlier run is dropped, and the new run
// starts an empty file in its place.
Result<void> rotate_if_oversized(const LogFileOutput& output) {
  std::error_code ec;
  auto size = std::filesystem::file_size(output.path, ec);
  // A size that cannot be read, as for a file that does not exist yet, means there is nothing to
  // rotate. A file of exactly max_bytes is kept; one byte more and it is removed.
  if (ec || size <= output.max_bytes) return {};
  std::filesystem::remove(output.path, ec);
  if (ec) {
    return io_error(
        fmt::format("cannot rotate log file {}: {}", output.path.string(), ec.message()));
  }
  return {};
}

Result<std::shared_ptr<spdlog::logger>> make_logger(const LogOptions& options) {
  std::vector<spdlog::sink_ptr> sinks;
  if (options.to_stdout) sinks.push_back(std::make_shared<spdlog::sinks::stdout_sink_mt>());
  for (const auto& file : options.files) {
    QUARN_TRY(rotate_if_oversized(file));
    try {
      // The sink opens the file for appending and throws when it cannot, so the exception is
      // turned into an Io error here.
      sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(file.path.string()));
    } catch (const std::exception& e) {
      return io_error(fmt::format("cannot open log file {}: {}", file.path.string(), e.what()));
    }
  }
  auto logger = std::make_shared<spdlog::logger>("base", sinks.begin(), sinks.end());
  // The line already carries time, level and target, so spdlog must add nothing but the line end.
  logger->set_pattern("%v");
  // Filtering is done before a record gets here, so the logger itself lets everything through.
  logger->set_level(spdlog::level::trace);
  // Flushes after each record, so the last lines before a crash are not left in a buffer.
  logger->flush_on(spdlog::level::trace);
  return logger;
}

}  // namespace

std::string_view log_level_name(LogLevel level) {
  switch (level) {
    case LogLevel::Error:
      return "ERROR";
    case LogLevel::Warn:
      return "WARN";
    case LogLevel::Info:
      return "INFO";
    case LogLevel::Debug:
      return "DEBUG";
    case LogLevel::Trace:
      return "TRACE";
  }
  // Reached only for a value outside the enumerators; without it the function would end with no
  // return value.
  return "TRACE";
}

Result<LevelFilter> parse_level_filter(std::string_view text) {
  // The order must match the numeric values of LevelFilter, because the index is cast to the
  // result: "DeBuG" matches index 4, which is Debug.
  static constexpr std::string_view kNames[] = {"OFF", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    if (std::ranges::equal(text, kNames[i], {}, ascii_upper)) return static_cast<LevelFilter>(i);
  }
  return invalid_input(fmt::format(
      "attempted to convert a string that doesn't match an existing log level: {}", text));
}

Result<void> log_init(const LogOptions& options) {
  // Runs before the lock is taken, so slow file work does not hold up logging and an error returns
  // with the old logger still installed.
  QUARN_ASSIGN_OR_RETURN(auto logger, make_logger(options));
  auto& state = logging();
  std::shared_ptr<spdlog::logger> previous;
  {
    std::lock_guard lock(state.mu);
    // The old logger is moved out so that its flush and its release happen after the mutex is
    // free.
    previous = std::exchange(state.logger, std::move(logger));
    state.filter = options.level;
    state.refresh_enabled();
  }
  if (previous) previous->flush();
  return {};
}

void log_shutdown() {
  auto& state = logging();
  std::shared_ptr<spdlog::logger> previous;
  {
    std::lock_guard lock(state.mu);
    previous = std::exchange(state.logger, nullptr);
    // Live captures still count as receivers, so the level stays enabled for them after the
    // outputs are gone.
    state.refresh_enabled();
  }
  if (previous) previous->flush();
}

void set_log_level(LevelFilter level) {
  auto& state = logging();
  std::lock_guard lock(state.mu);
  state.filter = level;
  state.refresh_enabled();
}

LevelFilter log_level() {
  auto& state = logging();
  std::lock_guard lock(state.mu);
  // This is the filter as set, even when no receiver exists and log_enabled is false for each
  // level.
  return state.filter;
}

bool log_enabled(LogLevel level, std::string_view) {
  return static_cast<int>(level) <= logging().enabled_level.load(std::memory_order_relaxed);
}

std::string format_log_record(std::chrono::system_clock::time_point time, LogLevel level,
                              std::string_view target, std::string_view message) {
  std::time_t seconds = std::chrono::system_clock::to_time_t(time);
  std::tm utc{};
  gmtime_r(&seconds, &utc);
  // tm_year counts from 1900 and tm_mon from 0, so July 2025 is held as 125 and 6.
  return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", utc.tm_year + 1900,
                     utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                     log_level_name(level), target, message);
}

void log(LogLevel level, std::string_view target, std::string_view message) {
  if (!log_enabled(level, target)) return;
  // Formatted before locking to keep the critical section short; lines from different threads may
  // therefore be written slightly out of time order.
  std::string line = format_log_record(std::chrono::system_clock::now(), level, target, message);
  auto& state = logging();
  std::lock_guard lock(state.mu);
  // The filter may have changed since the lock-free check, so the value under the lock decides.
  if (static_cast<int>(level) > static_cast<int>(state.filter)) return;
  // The spdlog level is fixed because the real one is already part of the text.
  if (state.logger) state.logger->log(spdlog::level::info, spdlog::string_view_t(line));
  for (const auto& capture : state.captures) {
    std::lock_guard capture_lock(capture->mu);
    capture->records.push_back(LogRecord{level, std::string(target), std::string(message), line});
  }
}

LogCapture::LogCapture(LevelFilter level) : state_(std::make_shared<State>()) {
  auto& state = logging();
  std::lock_guard lock(state.mu);
  // The new filter applies to installed outputs too, not just to this capture.
  previous_ = std::exchange(state.filter, level);
  state.captures.push_back(state_);
  state.refresh_enabled();
}

LogCapture::~LogCapture() {
  auto& state = logging();
  std::lock_guard lock(state.mu);
  std::erase(state.captures, state_);
  // Nested captures must end in reverse order of creation, as scopes do; otherwise a later one
  // would put back a filter that an earlier one had set.
  state.filter = previous_;
  state.refresh_enabled();
}

std::vector<LogRecord> LogCapture::records() const {
  std::lock_guard lock(state_->mu);
  // Returns a copy, so the caller can inspect it while other threads go on logging.
  return state_->records;
}

bool LogCapture::contains(std::string_view text) const {
  std::lock_guard lock(state_->mu);
  return std::ranges::any_of(state_->records, [&](const LogRecord& record) {
    return record.message.find(text) != std::string::npos;
  });
}

}  // namespace base
