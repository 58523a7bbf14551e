#pragma once

// The plugins that need no window system: operating-system facts (`os`), path handling
// (`path`), the page's log records (`log`) and the page's event subscriptions (`event`).
// Each answers at once on the receiving thread. Thread-safe.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/shell/ipc_router.h"

namespace shell {

// "linux" here; the page picks its window-button style by it.
std::string_view os_type();

// os_type, platform, family, arch, version (the kernel release), exe_extension.
std::shared_ptr<Plugin> make_os_plugin();

// The folders `path|resolve_directory` names, given the application's identifier.
struct AppFolders {
  std::string identifier;
};

// basename {path, ext?}, dirname {path}, extname {path}, is_absolute {path},
// join {paths}, normalize {path}, resolve {paths}, resolve_directory {directory, path?}.
// Lexical: nothing touches the file system. InvalidInput for a malformed argument, a
// path without the asked-for part, or a folder that cannot be found.
std::shared_ptr<Plugin> make_path_plugin(AppFolders folders);

// log {level 1 trace … 5 error, message, location?}: one record of the target
// "webview" (or `location` when given) through the logging facade.
std::shared_ptr<Plugin> make_log_plugin();

// listen {event, handler: channel} → id; unlisten {event, eventId}. `emit` sends
// {event, id, payload} to every listener of the event, from any thread.
class EventPlugin final : public Plugin {
 public:
  void call(PluginRequest request) override;
  void emit(std::string_view event, const nlohmann::json& payload);
  size_t listeners(std::string_view event) const;

 private:
  struct Listener {
    std::string event;
    Channel channel;
  };
  mutable std::mutex mu_;
  std::map<std::uint64_t, Listener> listeners_;  // guarded by mu_
  std::uint64_t next_id_ = 1;                    // guarded by mu_
};

}  // namespace shell
