#pragma once

// The fixed description of the application that the shell needs before it opens its
// window: package facts, the one window, the security policy of the pages, the scope of
// the asset protocol, the bundle icons, the grants of the plugin calls and the embedded
// asset table. Constant data fixed at build time: every view points into static storage.

#include <span>
#include <string_view>

#include "platform/shell/app_id.h"
#include "platform/shell/asset_handler.h"
#include "platform/shell/assets.h"
#include "platform/shell/permissions.h"

namespace shell {

// The URI schemes this shell registers with the web view: the application's pages, the
// thumbnail files of the asset protocol and the command channel. The policy names them.
inline constexpr std::string_view kPageScheme = "zelvo";
inline constexpr std::string_view kAssetScheme = "asset";
inline constexpr std::string_view kIpcScheme = "ipc";

struct PackageInfo {
  std::string_view product_name;
  std::string_view version;
  std::string_view package_name;
  std::string_view identifier;  // names the per-user application data folder
};

struct WindowConfig {
  std::string_view label;
  std::string_view title;
  std::string_view url;  // served from the asset table
  double width;
  double height;
  bool decorations;
  // Every option not named here keeps the shell's default.
};

struct AssetProtocol {
  bool enabled;
  std::string_view scope;  // a glob with "$HOME", checked by PathScope::thumbnails
};

struct Context {
  PackageInfo package;
  std::span<const WindowConfig> windows;
  SecurityPolicy security;
  AssetProtocol asset_protocol;
  std::span<const std::string_view> icons;
  const Grants* grants;
  const AssetTable* assets;
};

// The application's context. Reads nothing at run time and cannot fail.
Context build_context();

}  // namespace shell
