/*
 * Carries the process from its environment to a finished application context. `prepare_startup`
 * loads the environment file before the log level is read, so that the file can set the level, and
 * installs logging before the context is built. Failures travel upwards as plain text, which
 * `stop_startup` can print without any logging.
 */
#include "src/startup.h"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "platform/base/env_file.h"
#include "platform/base/log.h"
#include "platform/base/utf8.h"
#include "src/path_utils.h"
#include "src/settings_store.h"

namespace zelvo_client {

void load_environment_file() {
  if (!base::load_dotenv()) base::log_warn("zelvo_client", "not .env fount");
}

std::string log_level_text() {
  // The copy into a string supplies the terminating null that `getenv` needs and a view does not
  // promise.
  const char* value = std::getenv(std::string(kLogLevelVariable).c_str());
  if (value == nullptr || !base::is_valid_utf8(value)) return std::string(kDefaultLogLevel);
  return value;
}

Result<std::filesystem::path> shell_log_dir() {
  auto dir = settings_dir();
  if (!dir) return std::unexpected(AppError::internal(dir.error().message()));
  return *dir / "logs";
}

std::expected<void, std::string> init_logging(std::string_view level_text) {
  // Checked before the level is parsed, so when both are bad the folder's error is the one
  // reported.
  auto data_logs = sub_dir("logs");
  if (!data_logs) {
    return std::unexpected("Failed to get logs dir: " + app_error_debug(data_logs.error()));
  }
  auto level = base::parse_level_filter(level_text);
  if (!level) return std::unexpected(level.error().message());
  auto shell_dir = shell_log_dir();
  if (!shell_dir) {
    return std::unexpected("Failed to open log files: " + app_error_debug(shell_dir.error()));
  }
  base::LogOptions options;
  options.level = *level;
  options.to_stdout = true;
  options.files = {{*shell_dir / std::string(kLogFileName), kMaxLogFileBytes},
                   {*data_logs / std::string(kLogFileName), kMaxLogFileBytes}};
  if (auto installed = base::log_init(options); !installed) {
    return std::unexpected("Failed to open log files: " + installed.error().message());
  }
  return {};
}

namespace {

// Lives on the stack of `build_context_on_thread`. The optional lets it exist before the new
// thread has made a context.
struct ContextJob {
  std::optional<shell::Context> context;
};

void* build_context_job(void* arg) {
  // Linux refuses thread names longer than 15 characters; the present one has 12.
  pthread_setname_np(pthread_self(), std::string(kContextThreadName).c_str());
  static_cast<ContextJob*>(arg)->context = shell::build_context();
  return nullptr;
}

}  // namespace

std::expected<shell::Context, std::string> build_context_on_thread() {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  int rc = pthread_attr_setstacksize(&attr, kContextThreadStackBytes);
  ContextJob job;
  pthread_t thread;
  // Skipped when the stack size was refused, so `rc` keeps the first error. These calls return the
  // error number and do not set `errno`.
  if (rc == 0) rc = pthread_create(&thread, &attr, build_context_job, &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    return std::unexpected(std::string("unable to create thread with 8MiB stack: ") +
                           std::strerror(rc));
  }
  // The join must come before the read: it keeps `job` alive while the thread writes to it and
  // makes that write visible here.
  pthread_join(thread, nullptr);
  return *job.context;
}

std::expected<shell::Context, std::string> prepare_startup() {
  load_environment_file();
  std::string level = log_level_text();
  if (auto logging = init_logging(level); !logging) return std::unexpected(logging.error());
  return build_context_on_thread();
}

void stop_startup(std::string_view message) {
  std::fwrite(message.data(), 1, message.size(), stderr);
  std::fputc('\n', stderr);
  // `_Exit` runs no exit handlers or static destructors and need not flush streams, so the text is
  // flushed first.
  std::fflush(stderr);
  std::_Exit(1);
}

}  // namespace zelvo_client
