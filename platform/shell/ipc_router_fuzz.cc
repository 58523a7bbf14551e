// Feeds arbitrary page messages to the router with the plugins that need no window
// system, a command handler that takes every call and answers it, and a channel sink.
// Every message must be answered exactly once, and nothing may crash.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/shell/core_plugins.h"
#include "platform/shell/ipc_router.h"
#include "platform/shell/permissions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace shell;
  static IpcRouter& router = [] -> IpcRouter& {
    auto* r = new IpcRouter(
        app_grants(),
        [](Invoke invoke) {
          if (invoke.command.size() % 2 == 0) return false;
          invoke.responder->resolve(invoke.arguments.dump(-1, ' ', false,
                                                          nlohmann::json::error_handler_t::replace));
          return true;
        },
        AppHandle{}, [](std::uint64_t, std::string) {});
    r->add_plugin("path", make_path_plugin({"app.fuzz"}));
    r->add_plugin("os", make_os_plugin());
    r->add_plugin("event", std::make_shared<EventPlugin>());
    return *r;
  }();
  // The first byte picks the calling window, so refusals by label are reached too.
  if (size == 0) return 0;
  const std::string_view window = data[0] % 4 == 0 ? "other" : "main";
  const std::string_view message(reinterpret_cast<const char*>(data) + 1, size - 1);
  int answers = 0;
  auto responder = std::make_shared<Responder>([&answers](bool, std::string) { ++answers; });
  router.handle(message, window, responder);
  if (answers != 1) std::abort();
  return 0;
}
