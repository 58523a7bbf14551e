#pragma once

// The router of the page's calls. Every message the page posts on the IPC channel is one
// JSON object {"cmd": <name>, "args": <object>}; the router answers it exactly once
// through the call's `Responder`. A "plugin:<plugin>|<command>" name passes the grant
// check for the calling window first (refused: the check's text) and then goes to the
// plugin registered under that name; every other name goes to the command handler, which
// declines unknown names with "Command <name> not found". A message that is no such
// object is refused with a text that says why; nothing in a message can stop the shell.
// A member named twice anywhere in the message is refused ("the message is not valid:
// duplicate field `<name>`") rather than read with the last value winning.
//
// Channels: a page value made with `new Channel(...)` travels inside the arguments as the
// text "__CHANNEL__:<id>"; `channel_argument` turns it into a `Channel` through which a
// plugin sends messages to the page for as long as it likes.
//
// The router is used on the thread that receives the page's messages (the main thread);
// `Channel` and `Responder` are thread-safe, so plugins answer from any thread.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/shell/command.h"
#include "platform/shell/permissions.h"

namespace shell {

// Sends one JSON message (text) to the page's channel `id`. Thread-safe.
using ChannelPost = std::function<void(std::uint64_t id, std::string json)>;

class Channel {
 public:
  Channel(std::uint64_t id, ChannelPost post) : id_(id), post_(std::move(post)) {}
  void send(const nlohmann::json& message) const;
  std::uint64_t id() const { return id_; }

 private:
  std::uint64_t id_;
  ChannelPost post_;
};

// One admitted plugin call.
struct PluginRequest {
  std::string command;     // without the "plugin:<name>|" prefix
  nlohmann::json args;     // an object
  Grant grant;             // its scopes
  std::string window;      // label of the calling window
  std::shared_ptr<Responder> responder;
  ChannelPost channels;    // for `channel_argument`
};

// A plugin. `call` runs on the receiving thread and must not block: work that waits goes
// to a thread of its own or the runtime, and answers from there.
class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual void call(PluginRequest request) = 0;
};

// Answers a plugin call with a value (as JSON) or an error (its message as a JSON string).
void answer(Responder& responder, const base::Result<nlohmann::json>& result);

// The channel an argument names; InvalidInput "<key> must be a channel" otherwise.
base::Result<Channel> channel_argument(const PluginRequest& request, std::string_view key);

// Plugins that answer at once from a function: `call(command, args)`.
class FunctionPlugin final : public Plugin {
 public:
  using Function = std::function<base::Result<nlohmann::json>(const PluginRequest&)>;
  explicit FunctionPlugin(Function function) : function_(std::move(function)) {}
  void call(PluginRequest request) override;

 private:
  Function function_;
};

class IpcRouter {
 public:
  IpcRouter(const Grants& grants, CommandHandler handler, AppHandle handle, ChannelPost channels);

  // Later registrations under one name replace earlier ones.
  void add_plugin(std::string name, std::shared_ptr<Plugin> plugin);

  // One message of the page, posted by the window labelled `window`.
  void handle(std::string_view message, std::string_view window,
              std::shared_ptr<Responder> responder) const;

 private:
  const Grants& grants_;
  CommandHandler handler_;
  AppHandle handle_;
  ChannelPost channels_;
  std::map<std::string, std::shared_ptr<Plugin>, std::less<>> plugins_;
};

}  // namespace shell
