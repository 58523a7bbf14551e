#include "platform/shell/context.h"

namespace shell {
namespace {

constexpr WindowConfig kWindows[] = {
    {"main", "zelvo-app", "index.html", 800.0, 600.0, false},
};

// The web view reaches the asset and IPC protocols through their own schemes, so no
// local HTTP origin stands beside them. The user-interface font is embedded; the font
// hosts only keep web-font links of the pages working.
constexpr CspDirective kCsp[] = {
    {"default-src", "'self' zelvo: asset:"},
    {"img-src", "'self' asset: blob: data: file:"},
    {"connect-src", "'self' ipc:"},
    {"font-src", "'self' https://fonts.zelvo.app"},
    {"style-src", "'unsafe-inline' 'self' https://fonts.zelvo.app"},
};

constexpr std::string_view kIcons[] = {"icons/32x32.png", "icons/128x128.png",
                                       "icons/128x128@2x.png", "icons/icon.icns", "icons/icon.ico"};

}  // namespace

Context build_context() {
  return Context{
      .package = {"zelvo-app", "0.1.0", "zelvo-client", kApplicationId},
      .windows = kWindows,
      .security = {kCsp, "same-origin-allow-popups"},
      .asset_protocol = {true, "$HOME/.zelvo/thumbnails/**"},
      .icons = kIcons,
      .grants = &app_grants(),
      .assets = &embedded_assets(),
  };
}

}  // namespace shell
