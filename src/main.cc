// zelvo-app: the desktop application. Start-up runs in a fixed order on the main thread:
// the environment file, the profile's single-instance lock (a second start on the same
// profile says so, brings the first one's window to the front and ends before it touches
// the logs or the table), the log-level text, the shell builder with its plugins (the
// command dispatcher between the HTTP and the file-system plugin, logging installed with
// the log plugin), the set-up hook, the context on a thread of its own, and then the
// shell's event loop, which runs until the window closes.

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "platform/base/log.h"
#include "platform/base/memory.h"
#include "platform/shell/app_id.h"
#include "platform/shell/core_plugins.h"
#include "platform/shell/desktop.h"
#include "platform/shell/fs_watch.h"
#include "platform/shell/http_plugin.h"
#include "platform/shell/scopes.h"
#include "platform/shell/store_plugin.h"
#include "platform/shell/system_plugins.h"
#include "src/api_key.h"
#include "src/app_setup.h"
#include "src/base_url.h"
#include "src/dispatcher.h"
#include "src/profile_lock.h"
#include "src/search.h"
#include "src/service_retry.h"
#include "src/settings_store.h"
#include "src/startup.h"

namespace zelvo_client {
namespace {

base::Result<void> setup(shell::App& app) {
  auto state = app_setup();
  if (!state) return base::invalid_input(state.error());
  // Pictures stored while the service was away get their search data once it is back.
  start_service_retry(*state);
  app.state()->manage(std::move(*state));
  return {};
}

int run() {
  load_environment_file();
  // A second start asks the first to show its window (the shell answers SIGUSR2 once its
  // loop runs); until then the request is ignored rather than ending this process.
  std::signal(SIGUSR2, SIG_IGN);
  // Held until the process ends.
  static auto profile = lock_profile();
  if (!profile) {
    raise_profile_holder();
    stop_startup(profile.error());
  }
  const std::string level = log_level_text();

  shell::Builder builder;
  builder.plugin("opener", shell::make_opener_plugin());
  if (auto logging = init_logging(level); !logging) stop_startup(logging.error());
  builder.plugin("log", shell::make_log_plugin());
  builder.plugin("http", [](shell::App& app) -> base::Result<std::shared_ptr<shell::Plugin>> {
    return shell::make_http_adapter(std::make_shared<shell::HttpPlugin>(service_http_scope()),
                                    app.runtime());
  });
  builder.invoke_handler(make_invoke_handler(app_command_bodies()));
  builder.plugin("fs", [](shell::App&) -> base::Result<std::shared_ptr<shell::Plugin>> {
    QUARN_ASSIGN_OR_RETURN(auto home, shell::PathScope::home_folder());
    return shell::make_fs_adapter(std::make_shared<shell::FsWatchPlugin>(std::move(home)));
  });
  builder.plugin("dialog", shell::make_dialog_plugin());
  builder.plugin("os", shell::make_os_plugin());
  builder.plugin("shell", shell::make_shell_plugin());
  builder.plugin("store", shell::make_store_adapter(
                              std::make_shared<shell::StorePlugin>(settings_store_opener())));
  builder.plugin("path", shell::make_path_plugin({std::string(shell::kApplicationId)}));
  builder.setup(setup);

  auto built = build_context_on_thread();
  if (!built) stop_startup(built.error());
  // The shell keeps views into the context for the life of the process.
  static const shell::Context& context = *new shell::Context(*built);

  shell::ShellOptions options;
  if (auto dir = settings_dir()) options.web_data_dir = *dir / "webview";
  options.base_url = service_base_url();
  auto ran = std::move(builder).run(context, std::move(options));
  if (!ran) {
    std::fprintf(stderr, "error while running application: %s\n", ran.error().message().c_str());
    return 1;
  }
  return *ran;
}

}  // namespace
}  // namespace zelvo_client

int main() {
  // Before any thread exists: a decoding burst on every core must not stay in the arenas.
  base::bound_allocator();
  const int status = zelvo_client::run();
  // Nothing is torn down: tasks of the runtime may still run, and the process just ends.
  base::log_shutdown();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}
