// Runs the program's start-up steps before the window, then reports what they left:
//
//   startup-probe [--setup | --tight-memory] [NAME…]
//
// With --tight-memory the address space is limited, just before the context's thread is
// made, to a little more than the process uses, so that its stack cannot be had.
//
// After the steps it writes one record at Info and one at Debug (target
// `zelvo_client::server`, messages "probe info" and "probe debug"), prints "NAME=value" or
// "NAME unset" on standard output for each NAME, runs the set-up step when asked, and
// prints "ready". A failing step stops the process with its message on standard error, as
// the program does.

#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/base/log.h"
#include "src/app_setup.h"
#include "src/startup.h"

namespace {

void limit_address_space() {
  long pages = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &pages) != 1) pages = 0;
    std::fclose(statm);
  }
  const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (2 << 20);
  const rlimit tight{limit, limit};
  if (pages == 0 || setrlimit(RLIMIT_AS, &tight) != 0) std::_Exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "--tight-memory") {
    zelvo_client::load_environment_file();
    if (auto logging = zelvo_client::init_logging(zelvo_client::log_level_text()); !logging) {
      zelvo_client::stop_startup(logging.error());
    }
    limit_address_space();
    auto context = zelvo_client::build_context_on_thread();
    if (!context) zelvo_client::stop_startup(context.error());
    return 0;
  }
  auto context = zelvo_client::prepare_startup();
  if (!context) zelvo_client::stop_startup(context.error());
  base::log_info("zelvo_client::server", "probe info");
  base::log_debug("zelvo_client::server", "probe debug");
  bool setup = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--setup") {
      setup = true;
      continue;
    }
    const char* value = std::getenv(argv[i]);
    if (value == nullptr) {
      std::printf("%s unset\n", argv[i]);
    } else {
      std::printf("%s=%s\n", argv[i], value);
    }
  }
  std::fflush(stdout);
  if (setup) {
    auto state = zelvo_client::app_setup();
    if (!state) zelvo_client::stop_startup(state.error());
  }
  std::printf("ready\n");
  std::fflush(stdout);
  return 0;
}
