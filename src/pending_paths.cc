/*
 * Decides by name which paths are pictures, and keeps the timed set of paths that wait for
 * indexing. The set is a thin layer over a cache from path text to an optional new path; expiry
 * and the clock are the cache's business, while the meaning of the values and the rule for what a
 * cancelled folder covers are settled here. Paths are handled as text alone, without touching the
 * file system.
 */
#include "src/pending_paths.h"

#include <algorithm>
#include <cctype>
#include <filesystem>

#include "platform/base/immortal.h"

namespace zelvo_client {

namespace {

constexpr char kSeparator = std::filesystem::path::preferred_separator;

bool is_separator(char c) {
  return c == kSeparator || c == '/';
}

std::string_view last_component(std::string_view path) {
  // Where the platform's separator is "/", a backslash is an ordinary character of a name. A path
  // that ends in a separator has an empty last component and hence no extension.
  const size_t slash = path.find_last_of(kSeparator == '/' ? "/" : "/\\");
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

const std::vector<std::string>& image_extensions() {
  // image_extensions_init: built once, safely against concurrent first callers.
  static const base::Immortal<std::vector<std::string>> extensions(
      std::vector<std::string>{"jpg", "jpeg", "png", "webp"});
  return *extensions;
}

std::optional<std::string_view> path_extension(std::string_view path) {
  const std::string_view name = last_component(path);
  if (name == "." || name == "..") return std::nullopt;
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  // The result points into the caller's text and is valid only as long as that text.
  return name.substr(dot + 1);
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  // Comparing sizes first keeps `equal` from reading past the end of `b`. The casts matter because
  // `tolower` is undefined for negative values, which a byte such as 0xff can be as a plain char.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower((unsigned char)x) == std::tolower((unsigned char)y);
         });
}

bool is_image_path(std::string_view path) {
  const std::optional<std::string_view> extension = path_extension(path);
  if (!extension) return false;
  for (const std::string& accepted : IMAGE_EXTENSIONS) {
    if (ascii_iequals(*extension, accepted)) return true;
  }
  return false;
}

bool is_image_path(const std::filesystem::path& path) {
  return is_image_path(std::string_view(path.native()));
}

bool pending_path_under(std::string_view path, std::string_view key) {
  if (!key.starts_with(path)) return false;
  if (key.size() == path.size()) return true;
  // A path that already ends in a separator covers everything that begins with it.
  if (!path.empty() && is_separator(path.back())) return true;
  // `key` is longer than `path` here, so the index is in range. For "/pics/a" the next character
  // is "/" in "/pics/a/x.jpg" but "b" in "/pics/ab.jpg", which is therefore not covered.
  return is_separator(key[path.size()]);
}

PendingPaths::PendingPaths(std::shared_ptr<const base::Clock> clock)
    : cache_({.time_to_live = std::chrono::duration_cast<base::Clock::Duration>(kTimeToLive),
              .clock = std::move(clock)}) {}

void PendingPaths::queue(const std::string& path) {
  cache_.insert(path, std::nullopt);
}

bool PendingPaths::is_pending(const std::string& path) const {
  return cache_.contains(path);
}

std::optional<PendingEntry> PendingPaths::read(const std::string& path) {
  // The outer optional tells whether a live entry exists, the inner one whether a rename was
  // recorded; merging them would make a queued path look absent.
  std::optional<std::optional<std::string>> value = cache_.get(path);
  if (!value) return std::nullopt;
  return PendingEntry{std::move(*value)};
}

void PendingPaths::record_rename(const std::string& old_path, std::string new_path) {
  cache_.insert(old_path, std::move(new_path));
}

bool PendingPaths::refresh_if_pending(const std::string& path) {
  return cache_.refresh_if_present(path);
}

void PendingPaths::finish(const std::string& path) {
  cache_.invalidate(path);
}

void PendingPaths::cancel_below(std::string_view path) {
  const std::string prefix(path);
  cache_.invalidate_if([&prefix](const std::string& key, const std::optional<std::string>&) {
    return pending_path_under(prefix, key);
  });
}

std::uint64_t PendingPaths::entry_count() const {
  return cache_.entry_count();
}

PendingPaths& pending_paths() {
  // pending_paths_init: kept until the process ends; detached tasks may use it at exit.
  static base::Immortal<PendingPaths> paths;
  return *paths;
}

}  // namespace zelvo_client
