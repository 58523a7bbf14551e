#pragma once

// Which files are pictures, and which picture paths are queued for indexing right now.
//
// `IMAGE_EXTENSIONS` is immutable. `PendingPaths` is the set of queued paths that the
// folder commands and the indexing routine share without any lock of their own: keys are
// path texts compared byte for byte; each entry holds either nothing (queued) or the
// file's new path (a rename was reported while it waited). An entry counts as absent 60
// seconds after its last insertion, once finished, or once a cancellation covers it.
//
// Thread-safe: every operation is atomic with respect to the others; nothing more is
// promised across two calls (an entry may expire or be finished between them).
// `PENDING_PATHS` is built on first use and never destroyed, so that detached tasks still
// running at process exit find it alive.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base/cache.h"
#include "platform/base/clock.h"

namespace zelvo_client {

// "jpg", "jpeg", "png", "webp", in this order.
const std::vector<std::string>& image_extensions();
#define IMAGE_EXTENSIONS (::zelvo_client::image_extensions())

// The extension of the path's last component: the text after its last full stop. None for
// a component without a full stop, one whose only full stop leads (".jpg"), and ".." (and
// "."); empty for a component that ends in a full stop.
std::optional<std::string_view> path_extension(std::string_view path);

// Whether two texts are equal when ASCII letters are compared without regard to case.
bool ascii_iequals(std::string_view a, std::string_view b);

// A picture path: the extension is one of `IMAGE_EXTENSIONS`, ASCII letter case ignored,
// since cameras and phones name their pictures "IMG_0001.JPG". Looks at the name alone.
bool is_image_path(std::string_view path);
bool is_image_path(const std::filesystem::path& path);

// One live entry: `new_path` is the file's new path after a reported rename.
struct PendingEntry {
  std::optional<std::string> new_path;
  bool operator==(const PendingEntry&) const = default;
};

class PendingPaths {
 public:
  static constexpr std::chrono::seconds kTimeToLive{60};

  explicit PendingPaths(std::shared_ptr<const base::Clock> clock = base::Clock::steady());
  PendingPaths(const PendingPaths&) = delete;
  PendingPaths& operator=(const PendingPaths&) = delete;

  // Adds or replaces the entry with an empty value; its 60 seconds start again and a
  // recorded rename is cleared.
  void queue(const std::string& path);
  // True while the entry is live; changes nothing.
  bool is_pending(const std::string& path) const;
  // The live entry, if any.
  std::optional<PendingEntry> read(const std::string& path);
  // Keeps the entry under `old_path`, now holding `new_path`; its 60 seconds start again.
  // Adds the entry when there is none.
  void record_rename(const std::string& old_path, std::string new_path);
  // Starts a live entry's 60 seconds again, keeping its value, in one step: an entry that
  // is finished, cancelled or expired stays absent. True when the entry was live.
  bool refresh_if_pending(const std::string& path);
  // Removes the entry if there is one.
  void finish(const std::string& path);
  // Removes every entry present now whose key is `path` itself or lies below it: `path`
  // followed by a separator (when `path` ends in a separator, any key beginning with it).
  // So cancelling "/pics/a" leaves "/pics/ab.jpg". Later insertions are not affected.
  void cancel_below(std::string_view path);

  // The number of entries held, expired ones included until housekeeping removes them.
  std::uint64_t entry_count() const;

 private:
  mutable base::Cache<std::string, std::optional<std::string>> cache_;
};

// Whether the key `key` is `path` itself or lies below it, component-wise.
bool pending_path_under(std::string_view path, std::string_view key);

// The process-wide set, on the steady clock.
PendingPaths& pending_paths();
#define PENDING_PATHS (::zelvo_client::pending_paths())

}  // namespace zelvo_client
