#pragma once

// The logging facade. Every record has a level and a target naming the module that wrote
// it ("quarn_io::scheduler", "zelvo_client::image"). Thread-safe.

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <utility>

namespace base {

enum class LogLevel { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// Cheap: callers check it before building an expensive message.
bool log_enabled(LogLevel level, std::string_view target);

// Writes one record to every configured sink if the level is enabled for the target.
void log(LogLevel level, std::string_view target, std::string_view message);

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
