#pragma once

// Folder watching for the page: the file-system plugin's "watch" and "unwatch" commands
// over inotify.
//
// A watch covers one or more folders (or files), and with `recursive` every folder below
// them, including folders that appear while it runs. Each change becomes one event
//
//   {"type": <kind>, "paths": [<path>…], "attrs": {}}
//
// with these kinds:
//   {"create": {"kind": "file" | "folder"}}
//   {"modify": {"kind": "data", "mode": "any"}}        contents written
//   {"modify": {"kind": "metadata", "mode": "any"}}    attributes changed
//   {"modify": {"kind": "rename", "mode": "both"}}     paths: old, new
//   {"modify": {"kind": "rename", "mode": "from"}}     moved out of the watched tree: old
//   {"modify": {"kind": "rename", "mode": "to"}}       moved into the watched tree: new
//   {"remove": {"kind": "file" | "folder"}}
//   {"access": {"kind": "close", "mode": "write"}}     a file opened for writing was closed
//   "other" with attrs {"flag": "rescan"}              events were lost; look again
//
// Events are debounced per path: the events of one path are held until that path has been
// quiet for the delay, and repeats of a modification or access among them are reported
// once. The events of one path, and those of paths that fall quiet together, go out in the
// order of their first occurrence; nothing read after a move's departure goes out before
// the departure has been paired or has expired.
//
// A move is paired with its arrival by the kernel's cookie into one rename carrying both
// paths; a folder renamed inside the tree keeps being watched under its new name. Files
// found in a folder that appears while the watch runs are reported as created and
// written, since their writes may have come before the folder was watched. Paths that
// are not UTF-8 are not reported.
//
// Thread-safety: `FolderWatch` and `FsWatchPlugin` are thread-safe. Each watch runs one
// thread of its own, on which it calls its sink; the sink must not block for long and
// must not stop its own watch.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "platform/base/error.h"
#include "platform/shell/scopes.h"

namespace shell {

// The delay a watch waits for quiet when the caller names none.
inline constexpr std::chrono::milliseconds kDefaultWatchDelay{2000};

struct WatchOptions {
  bool recursive = false;
  std::chrono::milliseconds delay = kDefaultWatchDelay;
};

// Receives each event as described above.
using WatchEventSink = std::function<void(nlohmann::json event)>;

class FolderWatch {
 public:
  // Watches `paths`, each of which must exist, and with `recursive` every folder below
  // them before it returns: it walks the trees, so a large one takes a while, and a
  // window's thread should call it through a worker. NotFound for a missing path, Io
  // when the system refuses the watch of one of `paths`; nothing is watched then.
  static base::Result<std::unique_ptr<FolderWatch>> start(std::vector<std::filesystem::path> paths,
                                                          WatchOptions options,
                                                          WatchEventSink sink);
  // Stops the watch. Events still held are dropped; the sink is not called once this has
  // returned.
  virtual ~FolderWatch() = default;

 protected:
  FolderWatch() = default;
};

// The page's options object: `recursive` (default false) and `delayMs` (default
// kDefaultWatchDelay). InvalidInput for members of the wrong type.
base::Result<WatchOptions> parse_watch_options(const nlohmann::json& options);

class FsWatchPlugin {
 public:
  // Every watched path must lie in `scope`.
  explicit FsWatchPlugin(PathScope scope) : scope_(std::move(scope)) {}

  // The plugin's commands with the page's arguments:
  //   watch {paths: [text…] or text, options?: {recursive, delayMs}} → watch id; events go
  //     to `on_event`
  //     (blocking as FolderWatch::start does)
  //   unwatch {rid} → null; stops the watch (an unknown id is InvalidInput)
  // InvalidInput for a path outside the scope ("forbidden path: <path>"), a malformed
  // argument or an unknown command; the watch's own errors as they come.
  base::Result<nlohmann::json> call(std::string_view command, const nlohmann::json& args,
                                    const WatchEventSink& on_event = {});

 private:
  const PathScope scope_;
  std::mutex mu_;
  std::map<std::uint32_t, std::unique_ptr<FolderWatch>> watches_;  // guarded by mu_
  std::uint32_t next_rid_ = 1;                                     // guarded by mu_
};

}  // namespace shell
