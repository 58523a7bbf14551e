#include "platform/base/log.h"

#include <cstdio>
#include <mutex>

namespace base {

namespace {
std::mutex& sink_mutex() {
  static std::mutex mu;
  return mu;
}
}  // namespace

bool log_enabled(LogLevel level, std::string_view) { return level <= LogLevel::Info; }

void log(LogLevel level, std::string_view target, std::string_view message) {
  if (!log_enabled(level, target)) return;
  static constexpr const char* kNames[] = {"", "ERROR", "WARN", "INFO", "DEBUG", "TRACE"};
  std::lock_guard lock(sink_mutex());
  fmt::print(stderr, "[{}][{}] {}\n", kNames[static_cast<int>(level)], target, message);
}

}  // namespace base
