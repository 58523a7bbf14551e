/*
 * Holds the application's grant table as constant data and decides plugin calls against it. A key
 * is split into plugin and command, the rows are searched for one that names both, and the window
 * label is then matched against the table's single pattern. An admitted call gets its row's scopes
 * back; enforcing them on paths and URLs is left to the plugin. Whatever is not listed is refused,
 * so a new plugin command stays unavailable until it is added here.
 */
#include "platform/shell/permissions.h"

#include <fmt/format.h>

#include <algorithm>

namespace shell {
namespace {

// A command name means something only together with its plugin: "open" appears under dialog, fs
// and shell, and each is granted by its own row.
constexpr std::string_view kDialog[] = {"ask", "confirm", "message", "open", "save"};
constexpr std::string_view kFs[] = {"copy_file",
                                    "create",
                                    "exists",
                                    "fstat",
                                    "ftruncate",
                                    "lstat",
                                    "mkdir",
                                    "open",
                                    "read",
                                    "read_dir",
                                    "read_file",
                                    "read_text_file",
                                    "read_text_file_lines",
                                    "read_text_file_lines_next",
                                    "remove",
                                    "rename",
                                    "seek",
                                    "stat",
                                    "truncate",
                                    "unwatch",
                                    "watch",
                                    "write",
                                    "write_file",
                                    "write_text_file"};
constexpr std::string_view kHttp[] = {"fetch", "fetch_cancel", "fetch_read_body", "fetch_send"};
constexpr std::string_view kLog[] = {"log"};
// The opener's commands are split over two arrays because a row has one command scope for all its
// commands, and only open_path gets AnyPath.
constexpr std::string_view kOpenerPaths[] = {"open_path"};
constexpr std::string_view kOpenerOther[] = {"open_url", "reveal_item_in_dir"};
constexpr std::string_view kOs[] = {"os_type"};
constexpr std::string_view kPath[] = {"basename", "dirname",   "extname", "is_absolute",
                                      "join",     "normalize", "resolve", "resolve_directory"};
constexpr std::string_view kShell[] = {"open"};
constexpr std::string_view kStore[] = {"clear", "delete", "entries", "get",   "get_store",
                                       "has",   "keys",   "length",  "load",  "reload",
                                       "reset", "save",   "set",     "values"};
constexpr std::string_view kWindow[] = {"available_monitors",
                                        "close",
                                        "current_monitor",
                                        "cursor_position",
                                        "get_all_windows",
                                        "inner_position",
                                        "inner_size",
                                        "internal_toggle_maximize",
                                        "is_always_on_top",
                                        "is_closable",
                                        "is_decorated",
                                        "is_enabled",
                                        "is_focused",
                                        "is_fullscreen",
                                        "is_maximizable",
                                        "is_maximized",
                                        "is_minimizable",
                                        "is_minimized",
                                        "is_resizable",
                                        "is_visible",
                                        "maximize",
                                        "minimize",
                                        "monitor_from_point",
                                        "outer_position",
                                        "outer_size",
                                        "primary_monitor",
                                        "scale_factor",
                                        "start_dragging",
                                        "theme",
                                        "title",
                                        "toggle_maximize"};
constexpr std::string_view kEvent[] = {"listen", "unlisten"};

// The rows hold views of the arrays above, which have to be static for that reason. The plugin
// scope is stored per row, so both opener rows repeat OpenerUrls; a row without it would hand its
// commands a different plugin scope.
constexpr PluginGrants kRows[] = {
    {"dialog", kDialog, Scope::None, Scope::None},
    {"fs", kFs, Scope::None, Scope::HomeFolder},
    {"http", kHttp, Scope::ServiceUrl, Scope::None},
    {"log", kLog, Scope::None, Scope::None},
    {"opener", kOpenerPaths, Scope::AnyPath, Scope::OpenerUrls},
    {"opener", kOpenerOther, Scope::None, Scope::OpenerUrls},
    {"os", kOs, Scope::None, Scope::None},
    {"path", kPath, Scope::None, Scope::None},
    {"shell", kShell, Scope::None, Scope::None},
    {"store", kStore, Scope::None, Scope::None},
    {"window", kWindow, Scope::None, Scope::None},
    {"event", kEvent, Scope::None, Scope::None},
};

// The pattern has no wildcard, so only a window labelled exactly "main" matches.
constexpr Grants kAppGrants{"main", kRows};

constexpr std::string_view kAppCommands[] = {"search",
                                             "rename",
                                             "delete",
                                             "modify_content",
                                             "show_all",
                                             "after_add_imgdir",
                                             "after_remove_imgdir",
                                             "after_apikey_set"};

constexpr std::string_view kPluginPrefix = "plugin:";

}  // namespace

// The table lives as long as the process, so a caller such as the router may keep the reference.
const Grants& app_grants() {
  return kAppGrants;
}

std::span<const std::string_view> app_commands() {
  return kAppCommands;
}

// Looks at the prefix alone. A malformed key such as "plugin:os" still counts as a plugin call,
// and the grant check then refuses it.
bool is_plugin_call(std::string_view key) {
  return key.starts_with(kPluginPrefix);
}

// Reports whether the pattern covers the whole text, not just a part of it.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Greedy match with one backtrack point: linear in practice, never exponential.
  size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // Remembers the star and where its run begins. The run starts out empty, so the rest of the
      // pattern is tried at this same byte first.
      star = p++;
      resume = t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the latest star takes one more byte and the rest of the pattern starts over.
      // With "a*c" and "abcc" the star first takes "b", then "bc", and the last "c" completes the
      // match. `resume` only grows, so the loop ends.
      p = star + 1;
      t = ++resume;
    } else {
      // Without an earlier star there is nothing to stretch, so the mismatch is final.
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // The text is used up, so the pattern may have only stars left: "main*" matches "main", while
  // "main?" does not.
  return p == pattern.size();
}

base::Result<Grant> check_plugin_call(const Grants& grants, std::string_view key,
                                      std::string_view window_label) {
  // Every refusal has the same text, so the page cannot tell from it whether the key was
  // malformed, the command unlisted or the window wrong.
  auto refuse = [&] {
    return base::invalid_input(fmt::format("{} not allowed on window {}", key, window_label));
  };
  // The application's own commands would be refused here too, so callers test with
  // `is_plugin_call` first and send only plugin calls this way.
  if (!is_plugin_call(key)) return refuse();
  const std::string_view rest = key.substr(kPluginPrefix.size());
  // Splits at the first bar. "plugin:os|a|b" asks plugin "os" for the command "a|b", which no row
  // lists.
  const size_t bar = rest.find('|');
  if (bar == std::string_view::npos) return refuse();
  const std::string_view plugin = rest.substr(0, bar);
  const std::string_view command = rest.substr(bar + 1);
  for (const PluginGrants& row : grants.rows) {
    if (row.plugin != plugin) continue;
    // Moves on instead of refusing, because a plugin may have several rows: "open_url" is missing
    // from the first opener row and found in the second.
    if (std::ranges::find(row.commands, command) == row.commands.end()) continue;
    // One pattern serves the whole table, so no later row could admit this window and the search
    // can stop.
    if (!glob_match(grants.window_pattern, window_label)) return refuse();
    // `command` is a view into the caller's `key`, so the grant's command must not be read once
    // that text is gone; `plugin` points into the table instead.
    return Grant{row.plugin, command, row.command_scope, row.plugin_scope};
  }
  return refuse();
}

}  // namespace shell
