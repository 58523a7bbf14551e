/*
 * Turns calls of the page that need no window into JSON answers. Three functions take a request
 * and return a value or an error, and `FunctionPlugin` wraps each into a plugin; they pick a
 * branch by the command name and end in an invalid-input error for an unknown one. The readers
 * `text` and `texts` turn a missing or wrongly typed argument into an error before it is used. The
 * event plugin alone keeps state between calls: listen and unlisten change a map under its mutex,
 * and `emit` copies the matching channels out of it before it sends.
 */
#include "platform/shell/core_plugins.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <vector>

#include "platform/base/log.h"

namespace shell {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// A missing key, a value of another type and arguments that are no object all end in the same
// error, since `find` on a non-object yields `end()`. An empty text passes.
base::Result<std::string> text(const json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) {
    return base::invalid_input(fmt::format("{} must be a text", key));
  }
  return it->get<std::string>();
}

// One item of another type fails the whole list, so callers never see a partial one. An empty list
// is valid.
base::Result<std::vector<std::string>> texts(const json& args, std::string_view key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_array()) {
    return base::invalid_input(fmt::format("{} must be a list of texts", key));
  }
  std::vector<std::string> out;
  for (const json& item : *it) {
    if (!item.is_string()) return base::invalid_input(fmt::format("{} must be a list of texts", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// Takes the variable only when it holds an absolute path; unset, empty or relative values give the
// fallback. XDG_DATA_HOME=data therefore counts as not set.
std::string env_or(const char* name, std::string fallback) {
  const char* value = std::getenv(name);
  return value != nullptr && *value == '/' ? std::string(value) : fallback;
}

// Drops "." and resolves ".." lexically; keeps the root and a trailing name.
std::string normalize(std::string_view path) {
  if (path.empty()) return ".";
  std::string out = fs::path(path).lexically_normal().string();
  // Normalizing keeps a trailing slash, which is dropped here, while the size test spares the
  // root: "/a/./b/../c/" becomes "/a/c/" and then "/a/c", but "/" stays.
  if (out.size() > 1 && out.back() == '/') out.pop_back();
  return out.empty() ? "." : out;
}

// The commands fall into three groups by the argument they read: `paths`, `directory` or `path`.
// The first two groups must return before `path` is read below, because their calls need not carry
// it. An unknown command without a `path` is therefore reported as lacking the argument.
base::Result<json> path_call(const AppFolders& folders, const PluginRequest& request) {
  const json& args = request.args;
  const std::string& command = request.command;
  if (command == "join" || command == "resolve") {
    QUARN_ASSIGN_OR_RETURN(auto parts, texts(args, "paths"));
    std::error_code ec;
    // The two commands differ only in the start: resolve begins at the working folder, join at an
    // empty path. For join `ec` stays clear.
    fs::path joined = command == "resolve" ? fs::current_path(ec) : fs::path();
    if (ec) return base::io_error("cannot read the working folder: " + ec.message());
    // An absolute part replaces everything before it: "a", "/b", "c" gives "/b/c". No parts at all
    // leave the start, which for join normalizes to ".".
    for (const std::string& part : parts) joined /= part;
    return json(normalize(joined.string()));
  }
  if (command == "resolve_directory") {
    QUARN_ASSIGN_OR_RETURN(auto name, text(args, "directory"));
    const char* home_env = std::getenv("HOME");
    // HOME is required for every name, even for "temp" and for folders whose XDG variable is set,
    // because the table below is built whole before the lookup.
    if (home_env == nullptr || *home_env != '/') return base::not_found("unknown path");
    const std::string home = home_env;
    const std::string data = env_or("XDG_DATA_HOME", home + "/.local/share");
    const std::string config = env_or("XDG_CONFIG_HOME", home + "/.config");
    const std::string cache = env_or("XDG_CACHE_HOME", home + "/.cache");
    // With HOME=/home/u, no XDG variables and the identifier "x", appLog is
    // /home/u/.local/share/x/logs and appCache is /home/u/.cache/x.
    const std::map<std::string, std::string, std::less<>> dirs = {
        {"home", home},
        {"data", data},
        {"localData", data},
        {"config", config},
        {"cache", cache},
        {"appData", data + "/" + folders.identifier},
        {"appLocalData", data + "/" + folders.identifier},
        {"appConfig", config + "/" + folders.identifier},
        {"appCache", cache + "/" + folders.identifier},
        {"appLog", data + "/" + folders.identifier + "/logs"},
        {"temp", env_or("TMPDIR", "/tmp")},
    };
    auto dir = dirs.find(name);
    if (dir == dirs.end()) return base::not_found(fmt::format("unknown folder {}", name));
    std::string path;
    // `path` is optional and ignored unless it is a text. Left empty, it only adds a trailing
    // slash in the join below, which `normalize` drops again.
    if (auto it = args.find("path"); it != args.end() && it->is_string()) path = *it;
    return json(normalize((fs::path(dir->second) / path).string()));
  }
  QUARN_ASSIGN_OR_RETURN(auto path_text, text(args, "path"));
  const fs::path path(path_text);
  if (command == "normalize") return json(normalize(path_text));
  if (command == "is_absolute") return json(path.is_absolute());
  if (command == "dirname") {
    // Normalizing first makes "/a/b/" yield "/a" rather than "/a/b". A bare name has no parent and
    // fails; the root is its own parent.
    const std::string parent = fs::path(normalize(path_text)).parent_path().string();
    if (parent.empty()) return base::invalid_input("Path does not have a parent");
    return json(parent);
  }
  if (command == "extname") {
    const std::string ext = fs::path(normalize(path_text)).extension().string();
    // The extension comes with its dot, so a size below 2 means none or a lone dot. "a.tar.gz"
    // gives "gz", while ".profile" and "a." fail.
    if (ext.size() < 2) return base::invalid_input("Path does not have an extension");
    return json(ext.substr(1));
  }
  if (command == "basename") {
    std::string base = fs::path(normalize(path_text)).filename().string();
    if (base.empty() || base == "/" || base == "..") {
      return base::invalid_input("Path does not have a basename");
    }
    if (auto ext = args.find("ext"); ext != args.end() && ext->is_string()) {
      const std::string& suffix = ext->get_ref<const std::string&>();
      // The suffix is compared as sent, with no dot added: "a.txt" loses ".txt" to become "a", but
      // loses "txt" to become "a.". A name equal to the suffix is kept, so the answer cannot
      // become empty.
      if (!suffix.empty() && base.size() > suffix.size() && base.ends_with(suffix)) {
        base.resize(base.size() - suffix.size());
      }
    }
    return json(base);
  }
  return base::invalid_input(fmt::format("the path plugin has no command {}", command));
}

base::Result<json> os_call(const PluginRequest& request) {
  const std::string& command = request.command;
  if (command == "os_type") return json(std::string(os_type()));
  if (command == "platform") return json("linux");
  if (command == "family") return json("unix");
  if (command == "exe_extension") return json("");
  // Only these two ask the kernel; one `uname` call fills both fields.
  if (command == "arch" || command == "version") {
    utsname names{};
    if (uname(&names) != 0) return base::io_error("uname failed");
    return json(std::string(command == "arch" ? names.machine : names.release));
  }
  return base::invalid_input(fmt::format("the os plugin has no command {}", command));
}

base::Result<json> log_call(const PluginRequest& request) {
  if (request.command != "log") {
    return base::invalid_input(fmt::format("the log plugin has no command {}", request.command));
  }
  auto level = request.args.find("level");
  if (level == request.args.end() || !level->is_number_integer()) {
    return base::invalid_input("level must be a number from 1 to 5");
  }
  static constexpr base::LogLevel kLevels[] = {base::LogLevel::Trace, base::LogLevel::Debug,
                                               base::LogLevel::Info, base::LogLevel::Warn,
                                               base::LogLevel::Error};
  const auto n = level->get<std::int64_t>();
  // The range is checked before `n - 1` indexes the table: level 1 reads entry 0 (Trace), level 5
  // entry 4 (Error).
  if (n < 1 || n > 5) return base::invalid_input("level must be a number from 1 to 5");
  QUARN_ASSIGN_OR_RETURN(auto message, text(request.args, "message"));
  std::string target = "webview";
  // A location that is not a text is ignored, not refused, so the record still gets written.
  if (auto it = request.args.find("location"); it != request.args.end() && it->is_string()) {
    target = it->get<std::string>();
  }
  base::log(kLevels[n - 1], target, message);
  return json(nullptr);
}

}  // namespace

std::string_view os_type() {
  return "linux";
}

std::shared_ptr<Plugin> make_os_plugin() {
  return std::make_shared<FunctionPlugin>(os_call);
}

// The folders move into the closure and live as long as the plugin that holds it.
std::shared_ptr<Plugin> make_path_plugin(AppFolders folders) {
  return std::make_shared<FunctionPlugin>(
      [folders = std::move(folders)](const PluginRequest& request) {
        return path_call(folders, request);
      });
}

std::shared_ptr<Plugin> make_log_plugin() {
  return std::make_shared<FunctionPlugin>(log_call);
}

// Both commands need `event`, so it is read before the command is looked at. Each path gives one
// answer and returns.
void EventPlugin::call(PluginRequest request) {
  auto event = text(request.args, "event");
  if (!event) return answer(*request.responder, std::unexpected(event.error()));
  if (request.command == "listen") {
    auto channel = channel_argument(request, "handler");
    if (!channel) return answer(*request.responder, std::unexpected(channel.error()));
    std::uint64_t id;
    {
      // The listener is in the map before the page learns its id, so an event emitted in between
      // already reaches the channel. Ids start at 1 and are not reused after an unlisten. The lock
      // ends before the answer goes out.
      std::lock_guard lock(mu_);
      id = next_id_++;
      listeners_.emplace(id, Listener{*event, std::move(*channel)});
    }
    return answer(*request.responder, json(id));
  }
  if (request.command == "unlisten") {
    auto id = request.args.find("eventId");
    // The JSON parser stores whole numbers from zero up as unsigned, so -1 and 1.5 are refused
    // here.
    if (id == request.args.end() || !id->is_number_unsigned()) {
      return answer(*request.responder, base::invalid_input("eventId must be a number"));
    }
    std::lock_guard lock(mu_);
    auto it = listeners_.find(id->get<std::uint64_t>());
    // The id and the event name must both match. Anything else removes nothing and still answers
    // null, so a repeated unlisten is no error.
    if (it != listeners_.end() && it->second.event == *event) listeners_.erase(it);
    return answer(*request.responder, json(nullptr));
  }
  answer(*request.responder,
         base::invalid_input(fmt::format("the event plugin has no command {}", request.command)));
}

// The channels are copied under the lock and used after it, so sending does not hold up listen or
// unlisten. A listener removed in between may still get this one event.
void EventPlugin::emit(std::string_view event, const nlohmann::json& payload) {
  std::vector<std::pair<std::uint64_t, Channel>> targets;
  {
    std::lock_guard lock(mu_);
    for (auto& [id, listener] : listeners_) {
      if (listener.event == event) targets.emplace_back(id, listener.channel);
    }
  }
  for (auto& [id, channel] : targets) {
    channel.send(json{{"event", std::string(event)}, {"id", id}, {"payload", payload}});
  }
}

size_t EventPlugin::listeners(std::string_view event) const {
  std::lock_guard lock(mu_);
  size_t n = 0;
  for (auto& [id, listener] : listeners_) n += listener.event == event;
  return n;
}

}  // namespace shell
