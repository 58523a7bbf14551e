#pragma once

// The grants of the page's plugin calls. A plugin call names its command as
// "plugin:<plugin>|<command>"; the shell refuses it unless a grant lists the command for
// the calling window, and then hands the grant's scopes to the plugin, which checks the
// paths and URLs of the call against them (see scopes.h). The application's own commands
// are no plugin calls and need no grant. Constant data and pure functions; thread-safe.

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/base/error.h"

namespace shell {

// What a grant lets a plugin touch beyond the command itself.
enum class Scope : std::uint8_t {
  None,
  HomeFolder,  // paths: the home folder and everything below it
  ServiceUrl,  // URLs under the vectorising service's base URL
  AnyPath,     // paths: anything
  OpenerUrls,  // URLs: mailto:, tel:, and http(s) with a host
};

// Commands of one plugin that share their scopes.
struct PluginGrants {
  std::string_view plugin;
  std::span<const std::string_view> commands;
  Scope command_scope;
  Scope plugin_scope;  // applies to every command of the plugin
};

struct Grants {
  std::string_view window_pattern;  // a glob over window labels ("*" and "?")
  std::span<const PluginGrants> rows;
};

// The resolved grant of one admitted call.
struct Grant {
  std::string_view plugin;
  std::string_view command;
  Scope command_scope;
  Scope plugin_scope;
};

// The grants of the application's window `main`.
const Grants& app_grants();

// The application's eight commands, answered by its dispatcher without any grant.
std::span<const std::string_view> app_commands();

// True for "plugin:…" keys, the calls that need a grant.
bool is_plugin_call(std::string_view key);

// The grant of `key` for the window labelled `window_label`; InvalidInput with the text
// "<key> not allowed on window <label>" when no grant lists the command (a malformed key
// included) or the window does not match.
base::Result<Grant> check_plugin_call(const Grants& grants, std::string_view key,
                                      std::string_view window_label);

// Glob match with "*" (any run) and "?" (one byte).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace shell
