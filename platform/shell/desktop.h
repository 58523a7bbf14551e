#pragma once

// The desktop shell on GTK 3 and WebKitGTK 4.1: one undecorated window per context
// window with one web view, the page scheme answering from the asset table, the asset
// scheme for files inside the asset-protocol scope, and the IPC channel (a script message
// handler with reply) into the `IpcRouter`. Every scheme is registered secure and
// CORS-enabled. The web view keeps its website data (local storage: the page's theme) in
// a folder of its own, so it survives a restart.
//
// `Builder` collects plugins, the command handler and the set-up hook; `run` builds the
// application and runs the event loop on the calling thread, which must be the process's
// main thread. When the loop starts, the window exists and the set-up hook runs once;
// no page message reaches the router before the hook has returned. Answers and channel
// messages are handed to the GLib main context, so plugins answer from any thread.
// While the loop runs, SIGUSR2 brings the window to the front (mapped, deiconified and
// focused): a second start of the program sends it to the first. (SIGUSR1 is the
// JavaScript engine's, which stops its threads with it for collection.)

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/base/error.h"
#include "platform/runtime/thread_pool.h"
#include "platform/shell/command.h"
#include "platform/shell/context.h"
#include "platform/shell/ipc_router.h"

namespace shell {

class App;

struct ShellOptions {
  // Website data of the web view (local storage, caches).
  std::filesystem::path web_data_dir;
  // Handed to the page at load.
  std::string base_url;
  // Threads of the runtime the shell starts for commands and plugins (0: the core count).
  size_t worker_threads = 0;
};

// What a plugin factory may use of the application.
class App {
 public:
  virtual ~App() = default;
  virtual runtime::PoolHandle runtime() const = 0;
  virtual std::shared_ptr<StateManager> state() const = 0;
  virtual AppHandle handle() const = 0;
  // Ends the event loop; `run` then returns 0.
  virtual void exit() = 0;
};

using PluginFactory = std::function<base::Result<std::shared_ptr<Plugin>>(App&)>;
using SetupHook = std::function<base::Result<void>(App&)>;

class Builder {
 public:
  Builder() = default;

  // Plugins are initialised in the order they are registered.
  Builder& plugin(std::string name, PluginFactory factory);
  Builder& plugin(std::string name, std::shared_ptr<Plugin> plugin);
  Builder& invoke_handler(CommandHandler handler);
  Builder& setup(SetupHook hook);

  // Builds the application from `context` and runs its event loop until the application
  // exits (0). An error when the display cannot be opened or a plugin fails to
  // initialise; a failing set-up hook stops the process with "error while running
  // setup hook: <message>" on standard error.
  base::Result<int> run(const Context& context, ShellOptions options) &&;

 private:
  std::vector<std::pair<std::string, PluginFactory>> plugins_;
  CommandHandler handler_;
  SetupHook setup_;
};

}  // namespace shell
