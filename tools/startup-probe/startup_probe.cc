// Runs the program's start-up steps before the window, then reports what they left:
//
//   startup-probe [--setup] [NAME…]
//
// After the steps it writes one record at Info and one at Debug (target
// `zelvo_client::server`, messages "probe info" and "probe debug"), prints "NAME=value" or
// "NAME unset" on standard output for each NAME, runs the set-up step when asked, and
// prints "ready". A failing step stops the process with its message on standard error, as
// the program does.

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "platform/base/log.h"
#include "src/app_setup.h"
#include "src/startup.h"

int main(int argc, char** argv) {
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
