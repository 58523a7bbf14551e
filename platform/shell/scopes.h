#pragma once

// The scopes that plugins check the paths and URLs of a call against. Every check compares
// normalised values, never raw text: a path has "." and ".." resolved and its links
// followed before it is compared component by component with the scope's root (itself
// resolved the same way); a URL is parsed and compared by scheme, host, port and path
// segments. A check that admits a path returns the resolved path, and the plugin uses
// that one, so a text that named something else cannot slip past. Immutable after
// construction; thread-safe.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "platform/base/error.h"

namespace shell {

// `path` made absolute-normal: "." and ".." resolved and links followed as far as the
// path exists, the rest resolved lexically. InvalidInput for a relative path or a NUL byte.
base::Result<std::filesystem::path> resolve_path(std::string_view path);

// Paths within one folder.
class PathScope {
 public:
  // The home folder and everything below it ("$HOME", "$HOME/**"); InvalidInput when HOME
  // is unset or relative.
  static base::Result<PathScope> home_folder();
  // Every file below "$HOME/.zelvo/thumbnails" (not the folder itself).
  static base::Result<PathScope> thumbnails();

  PathScope(std::filesystem::path root, bool admits_root);

  // The resolved path; InvalidInput "forbidden path: <path>" outside the scope.
  base::Result<std::filesystem::path> admit(std::string_view path) const;
  // The same for the path of an asset-protocol URL, percent-escaped as the page's
  // file-to-URL conversion writes it ("/home/u/.zelvo/thumbnails/a/b%20c.jpg").
  base::Result<std::filesystem::path> admit_url_path(std::string_view url_path) const;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;  // resolved
  bool admits_root_;
};

// URLs under the service's base URL: the same scheme, host and port (default ports
// filled in), the same user information, and the base URL's path segments as a prefix of
// the URL's. The base URL is read at each check, so a changed setting applies at once.
class HttpScope {
 public:
  explicit HttpScope(std::function<std::string()> base_url) : base_url_(std::move(base_url)) {}

  // The URL as parsed and written again, which is what the plugin must request, so that
  // no other parser's reading of the text can reach another host. InvalidInput "url not
  // allowed by the scope: <url>" otherwise (or when the base URL itself does not parse).
  base::Result<std::string> admit(std::string_view url) const;

 private:
  std::function<std::string()> base_url_;
};

// The opener's URL patterns "mailto:*", "tel:*", "http://*" and "https://*", over the
// parsed URL. Like HttpScope::admit, the URL written again from its parsed form (what
// the opener hands on); InvalidInput "not allowed to open url <url>" otherwise.
base::Result<std::string> admit_opener_url(std::string_view url);

}  // namespace shell
