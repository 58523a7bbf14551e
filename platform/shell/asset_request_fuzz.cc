// Feeds arbitrary request paths to the asset handler and arbitrary paths, URLs and command
// keys to the permission checks. The handler must answer every path from the table; an
// admitted path must lie inside its scope, and an admitted URL must be admitted again in
// the form the check handed on.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "platform/shell/asset_handler.h"
#include "platform/shell/context.h"
#include "platform/shell/permissions.h"
#include "platform/shell/scopes.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  static const shell::Context& context = *new shell::Context(shell::build_context());

  auto response = shell::serve_asset(*context.assets, context.security, input);
  if (!response || context.assets->find(response->key) == nullptr) std::abort();

  static const shell::PathScope& thumbnails =
      *new shell::PathScope("/nonexistent-fuzz-home/.zelvo/thumbnails", false);
  if (auto path = thumbnails.admit_url_path(input)) {
    const std::string text = path->string();
    if (!text.starts_with("/nonexistent-fuzz-home/.zelvo/thumbnails/")) std::abort();
  }
  (void)thumbnails.admit(input);

  static const shell::HttpScope& http =
      *new shell::HttpScope([] { return std::string("https://svc.example.com/api"); });
  if (auto url = http.admit(input)) {
    if (!http.admit(*url)) std::abort();
  }
  if (auto url = shell::admit_opener_url(input)) {
    if (!shell::admit_opener_url(*url)) std::abort();
  }
  (void)shell::check_plugin_call(shell::app_grants(), input, "main");
  return 0;
}
