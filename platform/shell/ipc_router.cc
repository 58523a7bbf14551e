/*
 * Takes a message from a page and brings it to the code that answers it. `handle` reads the text,
 * gives plain commands to the command handler, and checks plugin calls against the grants for the
 * calling window before looking up the plugin. A message refused on the way is rejected here with
 * a JSON text; otherwise the responder moves on with the request, and answering becomes the
 * receiver's task.
 */
#include "platform/shell/ipc_router.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>
#include <string>

#include "platform/base/strict_json.h"

namespace shell {

namespace {

constexpr std::string_view kChannelPrefix = "__CHANNEL__:";

// The page never sends a member twice; a message that does is refused rather than read
// with the last value winning. Empty for malformed input.
std::optional<nlohmann::json> parse_message(std::string_view message, std::string& duplicate) {
  // `duplicate` is filled only for a repeated member, which lets `handle` name that cause; other
  // malformed input leaves it as it was.
  base::StrictJsonReader reader;
  bool parsed = false;
  try {
    parsed = nlohmann::json::sax_parse(message, &reader);
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (parsed) return reader.take();
  if (reader.error().starts_with("duplicate field")) duplicate = reader.error();
  return std::nullopt;
}

// Invalid UTF-8 is replaced, so a bad byte in a value cannot make the reply throw.
std::string dump(const nlohmann::json& value) {
  return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace

void Channel::send(const nlohmann::json& message) const {
  // Without a post function the message is dropped silently.
  if (post_) post_(id_, dump(message));
}

void answer(Responder& responder, const base::Result<nlohmann::json>& result) {
  if (result) {
    responder.resolve(dump(*result));
  } else {
    responder.reject(json_string(result.error().message()));
  }
}

// "__CHANNEL__:7" gives channel 7. The prefix alone, "7x" or "-1" after it, and a number beyond 64
// bits are refused, as the digits must fill the rest of the text.
base::Result<Channel> channel_argument(const PluginRequest& request, std::string_view key) {
  auto it = request.args.find(key);
  if (it != request.args.end() && it->is_string()) {
    const std::string& text = it->get_ref<const std::string&>();
    if (text.starts_with(kChannelPrefix)) {
      std::uint64_t id = 0;
      const char* first = text.data() + kChannelPrefix.size();
      const char* last = text.data() + text.size();
      auto [end, ec] = std::from_chars(first, last, id);
      if (ec == std::errc() && end == last && first != last) return Channel(id, request.channels);
    }
  }
  return base::invalid_input(fmt::format("{} must be a channel", key));
}

// Runs the function to its end and answers before returning, so the caller waits for it.
void FunctionPlugin::call(PluginRequest request) {
  answer(*request.responder, function_(request));
}

IpcRouter::IpcRouter(const Grants& grants, CommandHandler handler, AppHandle handle,
                     ChannelPost channels)
    : grants_(grants),
      handler_(std::move(handler)),
      handle_(std::move(handle)),
      channels_(std::move(channels)) {}

void IpcRouter::add_plugin(std::string name, std::shared_ptr<Plugin> plugin) {
  // A second plugin under the same name replaces the first.
  plugins_[std::move(name)] = std::move(plugin);
}

void IpcRouter::handle(std::string_view message, std::string_view window,
                       std::shared_ptr<Responder> responder) const {
  std::string duplicate;
  std::optional<nlohmann::json> read = parse_message(message, duplicate);
  if (!duplicate.empty()) {
    responder->reject(json_string("the message is not valid: " + duplicate));
    return;
  }
  if (!read || !read->is_object()) {
    responder->reject(json_string("the message is not a JSON object"));
    return;
  }
  nlohmann::json parsed = std::move(*read);
  auto cmd = parsed.find("cmd");
  if (cmd == parsed.end() || !cmd->is_string()) {
    responder->reject(json_string("the message names no command"));
    return;
  }
  std::string name = cmd->get<std::string>();
  nlohmann::json args = nlohmann::json::object();
  // Missing and null arguments both become an empty object, so receivers can look up members
  // without checking the type.
  if (auto it = parsed.find("args"); it != parsed.end() && !it->is_null()) {
    if (!it->is_object()) {
      responder->reject(json_string("the arguments of " + name + " are not an object"));
      return;
    }
    args = std::move(*it);
  }
  if (!is_plugin_call(name)) {
    route_invoke(handler_, Invoke{std::move(name), std::move(args), std::move(responder), handle_});
    return;
  }
  // Comes before the lookup, so a call without a grant gets the same error whether or not the
  // plugin exists.
  auto grant = check_plugin_call(grants_, name, window);
  if (!grant) {
    responder->reject(json_string(grant.error().message()));
    return;
  }
  auto plugin = plugins_.find(grant->plugin);
  if (plugin == plugins_.end() || !plugin->second) {
    responder->reject(json_string(fmt::format("plugin {} not found", grant->plugin)));
    return;
  }
  // The window's name is copied because a plugin may keep the request after this call, when the
  // view may no longer be valid.
  plugin->second->call(PluginRequest{std::string(grant->command), std::move(args), *grant,
                                     std::string(window), std::move(responder), channels_});
}

}  // namespace shell
