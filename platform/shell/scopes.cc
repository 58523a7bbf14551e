/*
 * Decides whether a path or URL lies inside a scope and returns the normalised form to use in
 * place of the caller's text. Paths run through resolve_path, which also prepares the scope roots,
 * and are then compared by component; URLs are parsed, compared by part and written out again.
 * Refusals by the admit functions quote the text they were given.
 */
#include "platform/shell/scopes.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <system_error>

#include "platform/base/url.h"

namespace shell {
namespace {

namespace fs = std::filesystem;

// True when `path` is `root` or below it, comparing whole components.
bool within(const fs::path& path, const fs::path& root, bool admits_root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // the empty name after a trailing separator
    // Whole names must match: with root "/home/u", the path "/home/ux" differs at its last name
    // and is refused.
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  while (p != path.end() && p->empty()) ++p;
  // A name left over means the path lies below the root; none left means it is the root itself,
  // which counts only if admits_root is set.
  return p != path.end() || admits_root;
}

base::Result<fs::path> home() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return base::invalid_input("HOME is not set");
  return resolve_path(home);
}

// Two URLs of another scheme without ports both give nullopt, which compares equal.
std::optional<std::uint16_t> effective_port(const base::Url& url) {
  if (url.port()) return url.port();
  if (url.scheme() == "https") return 443;
  if (url.scheme() == "http") return 80;
  return std::nullopt;
}

}  // namespace

base::Result<fs::path> resolve_path(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) {
    return base::invalid_input("path holds a NUL byte");
  }
  const fs::path path(text);
  if (!path.is_absolute()) return base::invalid_input(fmt::format("relative path: {}", text));
  // Links are followed in the part that exists and the rest is resolved lexically. A
  // ".." after a missing folder can lead back into existing folders whose links the first
  // pass did not see ("missing/../link/x"), so resolve again until nothing changes.
  fs::path resolved = path;
  // For "/h/missing/../link/x" the first pass gives "/h/link/x", the second follows the link and
  // the third finds no change and returns. The limit ends a chain that never settles.
  for (int pass = 0; pass < 40; ++pass) {
    std::error_code ec;
    fs::path next = fs::weakly_canonical(resolved, ec).lexically_normal();
    if (ec) return base::invalid_input(fmt::format("cannot resolve {}: {}", text, ec.message()));
    if (next == resolved) return resolved;
    resolved = std::move(next);
  }
  return base::invalid_input(fmt::format("too many levels of links: {}", text));
}

base::Result<PathScope> PathScope::home_folder() {
  QUARN_ASSIGN_OR_RETURN(auto root, home());
  return PathScope(std::move(root), true);
}

base::Result<PathScope> PathScope::thumbnails() {
  QUARN_ASSIGN_OR_RETURN(auto root, home());
  // Resolved again, since ".zelvo" or "thumbnails" may itself be a link, and admit compares
  // resolved paths with this root.
  QUARN_ASSIGN_OR_RETURN(auto folder, resolve_path((root / ".zelvo" / "thumbnails").string()));
  return PathScope(std::move(folder), false);
}

PathScope::PathScope(fs::path root, bool admits_root)
    : root_(std::move(root)), admits_root_(admits_root) {}

base::Result<fs::path> PathScope::admit(std::string_view path) const {
  auto resolved = resolve_path(path);
  if (!resolved || !within(*resolved, root_, admits_root_)) {
    return base::invalid_input(fmt::format("forbidden path: {}", path));
  }
  return resolved;
}

base::Result<fs::path> PathScope::admit_url_path(std::string_view url_path) const {
  // Decoding comes before resolving, so "%2E%2E" counts as ".." and "%2F" as a separator.
  return admit(base::percent_decode(url_path));
}

base::Result<std::string> HttpScope::admit(std::string_view text) const {
  auto refuse = [&] {
    return base::invalid_input(fmt::format("url not allowed by the scope: {}", text));
  };
  auto base_url = base::Url::parse(base_url_());
  auto url = base::Url::parse(text);
  if (!base_url || !url || !url->host() || !base_url->host()) return refuse();
  if (url->scheme() != base_url->scheme() || *url->host() != *base_url->host() ||
      effective_port(*url) != effective_port(*base_url) ||
      url->username() != base_url->username() || url->password() != base_url->password()) {
    return refuse();
  }
  const auto prefix = base_url->path_segments();
  const auto segments = url->path_segments();
  // The size test must come first: std::equal reads as many URL segments as the prefix has.
  if (segments.size() < prefix.size() ||
      !std::equal(prefix.begin(), prefix.end(), segments.begin())) {
    return refuse();
  }
  return url->to_string();
}

base::Result<std::string> admit_opener_url(std::string_view text) {
  auto url = base::Url::parse(text);
  // "mailto:" and "tel:" URLs pass on their scheme alone, while http and https also need a
  // non-empty host.
  const bool admitted = url && (url->scheme() == "mailto" || url->scheme() == "tel" ||
                                ((url->scheme() == "http" || url->scheme() == "https") &&
                                 url->host() && !url->host()->empty()));
  if (!admitted) return base::invalid_input(fmt::format("not allowed to open url {}", text));
  return url->to_string();
}

}  // namespace shell
