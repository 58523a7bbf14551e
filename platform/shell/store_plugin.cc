/*
 * Runs the page's store commands on key-value files that an injected opener supplies. "load"
 * checks the name, opens the file and hands out a numeric id; later commands carry that id, which
 * file() turns back into the shared object. The mutex guards the maps and the id counter, not the
 * stores: a command given an id works on its file after the lock is released.
 */
#include "platform/shell/store_plugin.h"

#include <fmt/format.h>

namespace shell {

namespace {

base::Result<std::string> text_argument(const nlohmann::json& args, const char* name) {
  auto it = args.find(name);
  if (it == args.end() || !it->is_string()) {
    return base::invalid_input(fmt::format("{} must be a text", name));
  }
  return it->get<std::string>();
}

base::Result<StoreFileOptions> load_options(const nlohmann::json& args) {
  StoreFileOptions options{kDefaultStoreAutoSave};
  auto it = args.find("options");
  // Missing and null both keep the default of 100 ms, here and for autoSave itself.
  if (it == args.end() || it->is_null()) return options;
  if (!it->is_object()) return base::invalid_input("options must be an object");
  auto auto_save = it->find("autoSave");
  if (auto_save == it->end() || auto_save->is_null()) return options;
  if (auto_save->is_boolean()) {
    if (!auto_save->get<bool>()) options.auto_save.reset();
    return options;
  }
  // A value built in code may hold 500 as a signed integer, so both kinds are accepted; -1 and 1.5
  // fall through to the error.
  if (auto_save->is_number_unsigned() ||
      (auto_save->is_number_integer() && auto_save->get<std::int64_t>() >= 0)) {
    // Capped at INT32_MAX milliseconds, so 5000000000 becomes 2147483647.
    options.auto_save = std::chrono::milliseconds(
        std::min<std::uint64_t>(auto_save->get<std::uint64_t>(), INT32_MAX));
    return options;
  }
  return base::invalid_input("options.autoSave must be a boolean or milliseconds");
}

}  // namespace

bool is_store_name(std::string_view path) {
  if (path.empty() || path.front() == '/' || path.find('\0') != std::string_view::npos) {
    return false;
  }
  size_t start = 0;
  // Also runs when start equals the size, so that a trailing slash is caught: for "a/" the second
  // round starts at 2 and finds an empty name. "a/b" ends with start at 4.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view name = path.substr(start, end - start);
    if (name.empty() || name == "." || name == "..") return false;
    start = end + 1;
  }
  return true;
}

base::Result<std::uint32_t> StorePlugin::load(const nlohmann::json& args) {
  QUARN_ASSIGN_OR_RETURN(auto path, text_argument(args, "path"));
  if (!is_store_name(path)) {
    return base::invalid_input(
        fmt::format("store path must be a relative name within the settings folder: {}", path));
  }
  QUARN_ASSIGN_OR_RETURN(auto options, load_options(args));
  std::lock_guard lock(mu_);
  // A second load returns the first id and its options have no effect.
  if (auto found = rids_by_path_.find(path); found != rids_by_path_.end()) return found->second;
  // Opened under the lock, so two loads of one path get one id.
  QUARN_ASSIGN_OR_RETURN(auto opened, opener_(path, options));
  // The id is taken only once opening has succeeded, so a failed load leaves nothing behind in the
  // maps and can be tried again.
  const std::uint32_t rid = next_rid_++;
  files_.emplace(rid, std::move(opened));
  rids_by_path_.emplace(std::move(path), rid);
  return rid;
}

base::Result<std::shared_ptr<KeyValueFile>> StorePlugin::file(const nlohmann::json& args) const {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_unsigned()) {
    return base::invalid_input("rid must be a store id");
  }
  std::lock_guard lock(mu_);
  // Ids start at 1, so 0 finds nothing. Without the range check 4294967297 would be cut to 32 bits
  // and find store 1.
  auto found = files_.find(it->get<std::uint64_t>() > UINT32_MAX ? 0 : it->get<std::uint32_t>());
  if (found == files_.end()) {
    return base::invalid_input(fmt::format("no store with id {}", it->dump()));
  }
  return found->second;
}

base::Result<nlohmann::json> StorePlugin::call(std::string_view command,
                                               const nlohmann::json& args) {
  using nlohmann::json;
  if (!args.is_object()) return base::invalid_input("the arguments must be an object");
  if (command == "load") {
    QUARN_ASSIGN_OR_RETURN(auto rid, load(args));
    return json(rid);
  }
  if (command == "get_store") {
    QUARN_ASSIGN_OR_RETURN(auto path, text_argument(args, "path"));
    std::lock_guard lock(mu_);
    auto found = rids_by_path_.find(path);
    // Only looks the path up: a store that was not loaded gives null and is not opened.
    return found == rids_by_path_.end() ? json(nullptr) : json(found->second);
  }
  // From here on each command needs a valid id, so an unknown command without one reports the id
  // first.
  QUARN_ASSIGN_OR_RETURN(auto store, file(args));
  if (command == "set") {
    QUARN_ASSIGN_OR_RETURN(auto key, text_argument(args, "key"));
    auto value = args.find("value");
    store->set(std::move(key), value == args.end() ? json(nullptr) : *value);
    return json(nullptr);
  }
  if (command == "get" || command == "has" || command == "delete") {
    QUARN_ASSIGN_OR_RETURN(auto key, text_argument(args, "key"));
    if (command == "delete") return json(store->remove(key));
    auto value = store->get(key);
    if (command == "has") return json(value.has_value());
    // The flag separates a stored null, [null, true], from an absent key, [null, false].
    return json::array({value ? *value : json(nullptr), value.has_value()});
  }
  if (command == "clear" || command == "reset") {
    // No defaults are ever given, so a reset empties the store as a clear does.
    const json entries = store->entries();
    for (const auto& [key, value] : entries.items()) store->remove(key);
    return json(nullptr);
  }
  if (command == "keys" || command == "values" || command == "entries" || command == "length") {
    const json entries = store->entries();
    if (command == "length") return json(entries.size());
    json out = json::array();
    for (const auto& [key, value] : entries.items()) {
      if (command == "keys") {
        out.push_back(key);
      } else if (command == "values") {
        out.push_back(value);
      } else {
        out.push_back(json::array({key, value}));
      }
    }
    return out;
  }
  if (command == "reload") {
    QUARN_TRY(store->reload());
    return json(nullptr);
  }
  if (command == "save") {
    QUARN_TRY(store->save());
    return json(nullptr);
  }
  return base::invalid_input(fmt::format("the store plugin has no command {}", command));
}

}  // namespace shell
