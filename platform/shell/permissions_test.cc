/*
 * Checks the table of plugin commands granted to windows by looking up keys and window labels. A
 * lookup yields the grant with its two scopes, or an error whose text names the key and the label.
 * One test probes chosen rows, another walks the whole table and pins its size, and the last
 * covers the glob matcher by itself.
 */
#include "platform/shell/permissions.h"

#include <gtest/gtest.h>

#include "platform/shell/context.h"

namespace shell {
namespace {

TEST(Permissions, GrantedCommandsOfMainOnly) {
  const Grants& grants = build_context().grants[0];
  struct Case {
    std::string_view key;
    std::string_view label;
    bool allowed;
    // The scopes default to None, so a row spells them out only where the grant carries one;
    // refused rows never have theirs compared.
    Scope command_scope = Scope::None;
    Scope plugin_scope = Scope::None;
  };
  const Case cases[] = {
      {"plugin:fs|watch", "main", true, Scope::None, Scope::HomeFolder},
      {"plugin:http|fetch", "main", true, Scope::ServiceUrl},
      {"plugin:opener|open_path", "main", true, Scope::AnyPath, Scope::OpenerUrls},
      {"plugin:opener|open_url", "main", true, Scope::None, Scope::OpenerUrls},
      {"plugin:window|start_dragging", "main", true},
      {"plugin:store|get_store", "main", true},
      {"plugin:fs|watch", "other", false},
      {"plugin:fs|watch", "main2", false},
      {"plugin:fs|watch", "", false},
      {"plugin:os|version", "main", false},  // the system's version: not granted
      {"plugin:app|version", "main", false},
      {"plugin:webview|create_webview", "main", false},
      {"plugin:fs|", "main", false},
      {"plugin:fs", "main", false},
      {"plugin:|watch", "main", false},
      {"plugin:fs|watch|x", "main", false},
      {"plugin:FS|watch", "main", false},
      {"fs|watch", "main", false},
      {"search", "main", false},  // no plugin call: the dispatcher answers it
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " on " + std::string(c.label));
    auto grant = check_plugin_call(grants, c.key, c.label);
    // An ASSERT, unlike the EXPECTs below, ends the test at the first row with the wrong outcome.
    ASSERT_EQ(grant.has_value(), c.allowed);
    if (grant) {
      EXPECT_EQ(grant->command_scope, c.command_scope);
      EXPECT_EQ(grant->plugin_scope, c.plugin_scope);
    } else {
      EXPECT_EQ(grant.error().message(),
                std::string(c.key) + " not allowed on window " + std::string(c.label));
    }
  }
}

TEST(Permissions, NinetyFourGrantedCommandsAndEightOwn) {
  size_t granted = 0;
  for (const PluginGrants& row : app_grants().rows) {
    for (std::string_view command : row.commands) {
      // Counts table entries, not distinct names, so a command listed twice would raise the total.
      ++granted;
      const std::string key = "plugin:" + std::string(row.plugin) + "|" + std::string(command);
      EXPECT_TRUE(check_plugin_call(app_grants(), key, "main").has_value()) << key;
    }
  }
  EXPECT_EQ(granted, 94u);
  ASSERT_EQ(app_commands().size(), 8u);
  for (std::string_view command : app_commands()) EXPECT_FALSE(is_plugin_call(command));
}

TEST(Permissions, GlobOverLabels) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "Main"));
  EXPECT_TRUE(glob_match("m*", "main"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("m?in", "main"));
  // '?' stands for exactly one character, so "m?in" needs four and "min" has three; '*' may also
  // match none, as with the empty label above.
  EXPECT_FALSE(glob_match("m?in", "min"));
  EXPECT_TRUE(glob_match("*a*b*", "xxaxxbxx"));
  EXPECT_FALSE(glob_match("*a*b", "xxaxxbxxc"));
}

}  // namespace
}  // namespace shell
