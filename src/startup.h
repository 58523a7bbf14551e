#pragma once

// The start-up steps that come before the window, in the order the process runs them:
//
//   1. `load_environment_file`: ".env" from the working folder upwards; variables already
//      set keep their values. Its warning goes to the logging facade before any output
//      exists, so it reaches none.
//   2. `log_level_text`: the text of LOG_LEVEL, "info" when unset or not UTF-8.
//   3. `init_logging`: the three outputs (standard output, the shell's log folder, the
//      data folder's "logs"), each file kept to kMaxLogFileBytes when it is opened, and
//      the level filter parsed from the text of step 2.
//   4. `build_context_on_thread`: the application context, built on a thread of its own
//      with an 8 MiB stack, joined before it returns.
//
// A step that fails yields the text the process stops with; `stop_startup` writes it to
// standard error and ends the process. `prepare_startup` runs the four steps in order.
//
// All of it runs on the process's main thread before any other thread of the program
// exists: the environment is changed without locks.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/shell/context.h"
#include "src/error.h"

namespace zelvo_client {

inline constexpr std::string_view kLogLevelVariable = "LOG_LEVEL";
inline constexpr std::string_view kDefaultLogLevel = "info";
// The log files are cut back (to nothing, one file kept) when they pass this at start.
inline constexpr std::uint64_t kMaxLogFileBytes = 50'000;
// The name of the log file in each log folder.
inline constexpr std::string_view kLogFileName = "zelvo-app.log";
inline constexpr std::size_t kContextThreadStackBytes = 8'388'608;
inline constexpr std::string_view kContextThreadName = "make-context";

// Step 1. Never fails: a missing, unreadable or malformed file only warns
// "not .env fount" (target `zelvo_client`); the lines before a malformed one stay set.
void load_environment_file();

// Step 2. The value of LOG_LEVEL when it is set and valid UTF-8, else "info".
std::string log_level_text();

// The shell's per-application log folder: "logs" in the application's data folder
// (`settings_dir`). Not created here.
Result<std::filesystem::path> shell_log_dir();

// Step 3. Installs the outputs with the level parsed from `level_text` (whole text, ASCII
// case ignored). The stop text otherwise: "Failed to get logs dir: " and the error when the
// data folder's "logs" cannot be had; the level parser's message for a text that names no
// level; "Failed to open log files: " and the error when a file cannot be opened. Nothing
// is installed on failure.
std::expected<void, std::string> init_logging(std::string_view level_text);

// Step 4. The context, built by `shell::build_context` on a thread named
// kContextThreadName with a kContextThreadStackBytes stack. The stop text
// "unable to create thread with 8MiB stack: " and the system's error when that thread
// cannot be started.
std::expected<shell::Context, std::string> build_context_on_thread();

// Steps 1 to 4 in order; the first stop text on failure.
std::expected<shell::Context, std::string> prepare_startup();

// Writes `message` and a line end to standard error and ends the process with status 1.
[[noreturn]] void stop_startup(std::string_view message);

}  // namespace zelvo_client
