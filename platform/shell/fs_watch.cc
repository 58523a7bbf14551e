/*
 * Turns inotify records for files and folders into JSON change events, and starts and stops such
 * watches by numeric id. Roots are registered first; then a thread per watch polls the inotify
 * descriptor together with an eventfd that signals the stop. Records become typed events, folded
 * per path and held until that path has been quiet for the delay, then passed to the sink sorted
 * by sequence number. The departing half of a rename waits separately for an arrival with its
 * cookie. A watch's tables have no lock, because they are filled before its thread starts and
 * belong to that thread afterwards.
 */
#include "platform/shell/fs_watch.h"

#include <fmt/format.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "platform/base/log.h"
#include "platform/base/utf8.h"

namespace shell {

namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kTarget = "shell::fs_watch";

// IN_EXCL_UNLINK stops reports about files already unlinked from a watched folder but still held
// open by some process.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                     IN_ATTRIB | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF |
                                     IN_MOVE_SELF | IN_EXCL_UNLINK;

// The kernel queues a move's arrival right after its departure, within the same call, so
// a departure still unpaired this long after it was read left the watched tree.
constexpr auto kMoveWindow = std::chrono::milliseconds(100);

// kind("create", "file") gives {"create": {"kind": "file"}}; the overload below adds a "mode"
// beside "kind".
json kind(std::string_view name, std::string_view detail) {
  return json{{name, json{{"kind", detail}}}};
}
json kind(std::string_view name, std::string_view detail, std::string_view mode) {
  return json{{name, json{{"kind", detail}, {"mode", mode}}}};
}

// Creations, removals and renames change what a path is; repeats are folded only between
// two of them.
bool changes_identity(const json& type) {
  // The rescan notice has a plain string as its type and counts as a boundary, since events were
  // lost around it.
  if (!type.is_object()) return true;
  if (type.contains("create") || type.contains("remove")) return true;
  auto modify = type.find("modify");
  return modify != type.end() && modify->value("kind", "") == "rename";
}

// Roots are stored without a trailing slash, "/w/a/" as "/w/a", because child paths are built by
// appending "/" and a name.
std::string normal_text(const fs::path& path) {
  std::string text = path.lexically_normal().string();
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  return text;
}

// The separator check keeps siblings apart: "/a/bc" starts with "/a/b" but is not under it, while
// "/a/b/c" is.
bool under(std::string_view path, std::string_view prefix) {
  return path == prefix ||
         (path.size() > prefix.size() && path.starts_with(prefix) && path[prefix.size()] == '/');
}

class InotifyWatch final : public FolderWatch {
 public:
  // Takes ownership of both descriptors; the destructor closes them.
  InotifyWatch(int inotify_fd, int wake_fd, WatchOptions options, WatchEventSink sink)
      : inotify_fd_(inotify_fd), wake_fd_(wake_fd), options_(options), sink_(std::move(sink)) {}

  // Must not run on the watch's own thread, for example from inside the sink, since a thread
  // cannot join itself. Events still held at this point are dropped, not sent.
  ~InotifyWatch() override {
    if (thread_.joinable()) {
      const std::uint64_t one = 1;
      [[maybe_unused]] auto written = ::write(wake_fd_, &one, sizeof one);
      // The join comes before the closes, so the loop cannot poll or read a descriptor number that
      // has been closed and reused.
      thread_.join();
    }
    ::close(inotify_fd_);
    ::close(wake_fd_);
  }

  // Must be called before run, as it writes the tables without a lock. Unlike add_watch it follows
  // a symbolic link, so a linked root is watched at its target but reported under the given path.
  base::Result<void> add_root(const fs::path& path, bool is_dir) {
    std::string text = normal_text(path);
    int wd = inotify_add_watch(inotify_fd_, text.c_str(), kWatchMask);
    if (wd < 0) {
      return base::io_error(fmt::format("cannot watch {}: {}", text, std::strerror(errno)));
    }
    root_wds_.insert(wd);
    if (is_dir) root_folder_wds_.insert(wd);
    dirs_[wd] = text;
    if (is_dir && options_.recursive) add_below(text, /*report=*/false);
    return {};
  }

  // Call once, after the last add_root; from here on the tables belong to the new thread.
  void run() {
    thread_ = std::thread([this] { loop(); });
  }

 private:
  // One event waiting to be sent; seq is its place in the order of reading.
  struct Held {
    std::uint64_t seq;
    json type;
    std::vector<std::string> paths;
    json attrs;
  };
  // last is the newest time anything was queued for the path, and the quiet delay counts from it.
  struct PathEvents {
    Clock::time_point last;
    std::vector<Held> events;
  };
  // A departure whose arrival has not been read; it reserves its sequence number at once so later
  // events can be ordered after it.
  struct Move {
    std::string path;
    bool is_dir;
    std::uint64_t seq;
    Clock::time_point at;
  };

  void loop() {
    for (;;) {
      pollfd fds[2] = {{inotify_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
      int ready = ::poll(fds, 2, timeout_ms(Clock::now()));
      if (ready < 0 && errno != EINTR) {
        base::log_error(kTarget, "watching stopped: {}", std::strerror(errno));
        return;
      }
      // The stop signal is checked first, so a steady stream of file events cannot delay the end
      // of the watch.
      if (ready > 0 && fds[1].revents != 0) return;
      if (ready > 0 && (fds[0].revents & POLLIN) != 0) read_events();
      const auto now = Clock::now();
      // Reading comes before expiry, so an arrival already in the queue is still paired even when
      // the thread woke late. Expiry comes before flushing because it releases the events that an
      // unpaired departure was holding back.
      expire_moves(now);
      flush(now);
    }
  }

  // Milliseconds until the next event or departure falls due, or -1 to block until a descriptor is
  // ready.
  int timeout_ms(Clock::time_point now) const {
    std::optional<Clock::time_point> due;
    auto consider = [&](Clock::time_point at) { due = due ? std::min(*due, at) : at; };
    for (const auto& [path, held] : held_) {
      // Due events held back by a departure go out when it pairs or expires.
      const auto at = held.last + options_.delay;
      // Counting an overdue path while a departure blocks it would give a timeout of 0 over and
      // over and spin the loop.
      if (at > now || moves_.empty()) consider(at);
    }
    for (const auto& [cookie, move] : moves_) consider(move.at + kMoveWindow);
    if (!due) return -1;
    if (*due <= now) return 0;
    // Rounded up, so a remaining 0.4 ms waits 1 ms; rounding down would poll with 0 until the time
    // had passed.
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - now).count();
    return static_cast<int>(std::min<decltype(wait)>(wait, INT_MAX));
  }

  void read_events() {
    alignas(inotify_event) char buffer[64 * 1024];
    for (;;) {
      ssize_t got = ::read(inotify_fd_, buffer, sizeof buffer);
      if (got <= 0) return;  // EAGAIN: drained
      for (ssize_t at = 0; at < got;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        handle(*event);
        // Records vary in length: a 16-byte header followed by a name padded to 16 bytes moves the
        // position by 32.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

  void handle(const inotify_event& event) {
    // An overflow record belongs to no watched folder, so it must be handled before the descriptor
    // lookup. It is queued under the empty key with no paths, and the flag tells the receiver to
    // look at the tree afresh.
    if ((event.mask & IN_Q_OVERFLOW) != 0) {
      queue("", "other", {}, json{{"flag", "rescan"}});
      return;
    }
    auto dir = dirs_.find(event.wd);
    // Records still queued for a watch that forget_tree removed end here, including the closing
    // IN_IGNORED.
    if (dir == dirs_.end()) return;
    if ((event.mask & IN_IGNORED) != 0) {
      dirs_.erase(dir);
      root_wds_.erase(event.wd);
      root_folder_wds_.erase(event.wd);
      return;
    }
    // A name is present when the record concerns an entry of a watched folder; without one it
    // concerns the watched item itself. A subfolder's attribute change can arrive both ways,
    // yields the same path, and is folded by queue.
    const std::string path = event.len > 0 ? dir->second + "/" + event.name : dir->second;
    const bool is_dir = (event.mask & IN_ISDIR) != 0;
    const bool is_root = root_wds_.contains(event.wd) && event.len == 0;
    const std::string_view what = is_dir ? "folder" : "file";
    if ((event.mask & IN_CREATE) != 0) {
      queue(path, kind("create", what), {path});
      // Entries may have been made before this watch existed, so the scan reports what it finds.
      // If the kernel reports them as well, queue drops the repeats.
      if (is_dir && options_.recursive) add_tree(path, /*report=*/true);
    }
    if ((event.mask & IN_MODIFY) != 0) queue(path, kind("modify", "data", "any"), {path});
    if ((event.mask & IN_ATTRIB) != 0) queue(path, kind("modify", "metadata", "any"), {path});
    if ((event.mask & IN_CLOSE_WRITE) != 0) queue(path, kind("access", "close", "write"), {path});
    if ((event.mask & IN_DELETE) != 0) queue(path, kind("remove", what), {path});
    // A subfolder's removal is already reported through its parent's IN_DELETE, so self-deletion
    // counts for roots alone. The kind comes from what add_root recorded.
    if ((event.mask & IN_DELETE_SELF) != 0 && is_root) {
      queue(path, kind("remove", root_folder_wds_.contains(event.wd) ? "folder" : "file"), {path});
    }
    if ((event.mask & IN_MOVE_SELF) != 0 && is_root) {
      // The root went elsewhere; what is below it can no longer be named.
      queue(path, kind("modify", "rename", "from"), {path});
      forget_tree(path);
    }
    if ((event.mask & IN_MOVED_FROM) != 0) {
      // Nothing is queued yet: arrived turns this into a "both" rename, or expire_moves into a
      // "from".
      moves_[event.cookie] = Move{path, is_dir, next_seq_++, Clock::now()};
    }
    if ((event.mask & IN_MOVED_TO) != 0) arrived(event.cookie, path, is_dir);
  }

  void arrived(std::uint32_t cookie, const std::string& path, bool is_dir) {
    auto move = moves_.find(cookie);
    // No departure is known, so the item came from outside the watched folders. Its contents are
    // watched but not reported as created, since they moved in with it.
    if (move == moves_.end()) {
      queue(path, kind("modify", "rename", "to"), {path});
      if (is_dir && options_.recursive) add_tree(path, /*report=*/false);
      return;
    }
    const std::string old_path = std::move(move->second.path);
    const std::uint64_t seq = move->second.seq;
    moves_.erase(move);
    // The departure's number is reused, so within one flush the rename sorts before what was read
    // after the departure, such as a new file at the old path.
    queue(old_path, kind("modify", "rename", "both"), {old_path, path}, json::object(), seq);
    if (is_dir) rename_tree(old_path, path);
  }

  void expire_moves(Clock::time_point now) {
    for (auto it = moves_.begin(); it != moves_.end();) {
      if (it->second.at + kMoveWindow > now) {
        ++it;
        continue;
      }
      // Held from when it was read, so it goes out no later than what was read after it.
      queue(it->second.path, kind("modify", "rename", "from"), {it->second.path}, json::object(),
            it->second.seq, it->second.at);
      // The folder is now outside the tree, and its watches would otherwise go on reporting under
      // the old path.
      if (it->second.is_dir) forget_tree(it->second.path);
      it = moves_.erase(it);
    }
  }

  void add_tree(const std::string& dir, bool report) {
    if (add_watch(dir) < 0) return;
    add_below(dir, report);
  }

  // Watches every folder below `dir`; with `report`, what is found there is reported as
  // created (and files as written), because it may have come before the watch did.
  void add_below(const std::string& dir, bool report) {
    std::error_code ec;
    fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      const std::string path = it->path().string();
      // Such a name cannot be put in a JSON string, so the entry is skipped and, if it is a
      // folder, everything below it too.
      if (!base::is_valid_utf8(path)) {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code status_ec;
      // Links are not followed: a link to a folder counts as a file here and is not descended
      // into, which also rules out cycles.
      const auto status = it->symlink_status(status_ec);
      if (status_ec) continue;
      if (fs::is_directory(status)) {
        // A folder that cannot be watched is not searched further, though it is still reported
        // when report is set.
        if (add_watch(path) < 0) it.disable_recursion_pending();
        if (report) queue(path, kind("create", "folder"), {path});
      } else if (report) {
        queue(path, kind("create", "file"), {path});
        if (fs::is_regular_file(status)) queue(path, kind("modify", "data", "any"), {path});
      }
    }
  }

  int add_watch(const std::string& dir) {
    int wd = inotify_add_watch(inotify_fd_, dir.c_str(), kWatchMask | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) {
      // Past the system's limit every further folder fails alike: say it once.
      if (errno != ENOSPC || !limit_reported_) {
        base::log_warn(kTarget, "cannot watch {}: {}", dir, std::strerror(errno));
      }
      limit_reported_ = limit_reported_ || errno == ENOSPC;
      return -1;
    }
    // inotify returns the existing descriptor for a folder it already watches, so a repeated call
    // just refreshes the stored path.
    dirs_[wd] = dir;
    return wd;
  }

  // Drops the watches on prefix and everything below it, roots included.
  void forget_tree(const std::string& prefix) {
    for (auto it = dirs_.begin(); it != dirs_.end();) {
      if (under(it->second, prefix)) {
        inotify_rm_watch(inotify_fd_, it->first);
        root_wds_.erase(it->first);
        root_folder_wds_.erase(it->first);
        it = dirs_.erase(it);
      } else {
        ++it;
      }
    }
  }

  // A watch follows the folder itself, not its name, so descriptors stay valid and just the stored
  // paths change: moving "/w/a" to "/w/b" turns "/w/a/sub" into "/w/b/sub".
  void rename_tree(const std::string& from, const std::string& to) {
    for (auto& [wd, path] : dirs_) {
      if (under(path, from)) path = to + path.substr(from.size());
    }
  }

  void queue(const std::string& key, json type, std::vector<std::string> paths,
             json attrs = json::object(), std::optional<std::uint64_t> seq = std::nullopt,
             std::optional<Clock::time_point> at = std::nullopt) {
    for (const auto& path : paths) {
      if (!base::is_valid_utf8(path)) return;
    }
    auto [found, fresh] = held_.try_emplace(key);
    PathEvents& held = found->second;
    const auto when = at ? *at : Clock::now();
    // This happens even when the event is then folded away, so continued writing to a file keeps
    // postponing its events.
    held.last = fresh ? when : std::max(held.last, when);
    // Searches back to the latest identity change, which is itself still compared. After create,
    // modify, a second create or modify is dropped; after modify, remove, a new modify is kept
    // because it concerns a different file.
    for (auto it = held.events.rbegin(); it != held.events.rend(); ++it) {
      if (it->type == type && it->paths == paths) return;
      if (changes_identity(it->type)) break;
    }
    held.events.push_back(
        Held{seq ? *seq : next_seq_++, std::move(type), std::move(paths), std::move(attrs)});
  }

  // Sends the events of every path that has been quiet for the delay, except those read
  // after a departure that may still be paired: they wait for it.
  void flush(Clock::time_point now) {
    std::uint64_t limit = UINT64_MAX;
    // With no departure pending the limit stays at the maximum and nothing is held back.
    for (const auto& [cookie, move] : moves_) limit = std::min(limit, move.seq);
    std::vector<Held> due;
    for (auto it = held_.begin(); it != held_.end();) {
      auto& events = it->second.events;
      if (it->second.last + options_.delay > now) {
        ++it;
        continue;
      }
      // With a departure at 5 pending, events 4 and 6 of a quiet path are split: 4 goes out now,
      // while 6 stays until the departure is settled.
      auto waiting =
          std::ranges::stable_partition(events, [&](const Held& held) { return held.seq < limit; });
      for (auto held = events.begin(); held != waiting.begin(); ++held) {
        due.push_back(std::move(*held));
      }
      events.erase(events.begin(), waiting.begin());
      it = events.empty() ? held_.erase(it) : std::next(it);
    }
    // The map was walked in path order; sorting restores the reading order across paths within
    // this batch.
    std::ranges::sort(due, {}, &Held::seq);
    for (auto& held : due) {
      // The sink runs on the watch's thread, so no further records are read until it returns.
      sink_(json{{"type", std::move(held.type)},
                 {"paths", std::move(held.paths)},
                 {"attrs", std::move(held.attrs)}});
    }
  }

  // Constant after construction.
  const int inotify_fd_;
  const int wake_fd_;
  const WatchOptions options_;
  const WatchEventSink sink_;
  std::thread thread_;

  // Set up by `start`, then owned by the watch's thread.
  std::unordered_map<int, std::string> dirs_;  // watch descriptor → its path
  std::unordered_set<int> root_wds_;
  std::unordered_set<int> root_folder_wds_;
  std::map<std::uint32_t, Move> moves_;     // departures by cookie, awaiting arrival
  std::map<std::string, PathEvents> held_;  // events held per path until it is quiet
  // Shared by held events and departures, which is what lets flush compare the two.
  std::uint64_t next_seq_ = 0;
  bool limit_reported_ = false;
};

// Accepts a non-negative integer that fits 32 bits; -1, 1.5 and "1" are refused.
base::Result<std::uint32_t> rid_argument(const nlohmann::json& args) {
  auto it = args.find("rid");
  if (it == args.end() || !it->is_number_unsigned() || it->get<std::uint64_t>() > UINT32_MAX) {
    return base::invalid_input("rid must be a watch id");
  }
  return it->get<std::uint32_t>();
}

// A single string becomes a list of one; an empty list is refused, as is a list with any element
// that is not a string.
base::Result<std::vector<std::string>> path_texts(const nlohmann::json& args) {
  auto it = args.find("paths");
  if (it != args.end() && it->is_string()) return std::vector<std::string>{it->get<std::string>()};
  if (it == args.end() || !it->is_array() || it->empty()) {
    return base::invalid_input("paths must be a path or a list of paths");
  }
  std::vector<std::string> texts;
  for (const auto& path : *it) {
    if (!path.is_string()) return base::invalid_input("paths must be a path or a list of paths");
    texts.push_back(path.get<std::string>());
  }
  return texts;
}

}  // namespace

base::Result<std::unique_ptr<FolderWatch>> FolderWatch::start(std::vector<fs::path> paths,
                                                              WatchOptions options,
                                                              WatchEventSink sink) {
  int inotify_fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (inotify_fd < 0) {
    return base::io_error(fmt::format("cannot start watching: {}", std::strerror(errno)));
  }
  int wake_fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd < 0) {
    // Saved first because close may overwrite errno.
    int error = errno;
    ::close(inotify_fd);
    return base::io_error(fmt::format("cannot start watching: {}", std::strerror(error)));
  }
  // The watch owns both descriptors from here, so the early returns below close them through its
  // destructor, with no thread to join yet.
  auto watch = std::make_unique<InotifyWatch>(inotify_fd, wake_fd, options, std::move(sink));
  for (const auto& path : paths) {
    std::error_code ec;
    const auto status = fs::status(path, ec);
    if (ec || !fs::exists(status)) {
      return base::not_found(fmt::format("no such file or folder: {}", path.string()));
    }
    QUARN_TRY(watch->add_root(path, fs::is_directory(status)));
  }
  watch->run();
  return std::unique_ptr<FolderWatch>(std::move(watch));
}

// Null, for the whole object or for one option, keeps the default; unknown keys are ignored.
base::Result<WatchOptions> parse_watch_options(const nlohmann::json& options) {
  WatchOptions parsed;
  if (options.is_null()) return parsed;
  if (!options.is_object()) return base::invalid_input("options must be an object");
  if (auto it = options.find("recursive"); it != options.end() && !it->is_null()) {
    if (!it->is_boolean()) return base::invalid_input("options.recursive must be a boolean");
    parsed.recursive = it->get<bool>();
  }
  if (auto it = options.find("delayMs"); it != options.end() && !it->is_null()) {
    if (!it->is_number_integer() || it->get<std::int64_t>() < 0) {
      return base::invalid_input("options.delayMs must be milliseconds");
    }
    // Larger values are capped, not refused: 3000000000 becomes 2147483647, about 24.8 days.
    parsed.delay =
        std::chrono::milliseconds(std::min<std::uint64_t>(it->get<std::uint64_t>(), INT32_MAX));
  }
  return parsed;
}

base::Result<nlohmann::json> FsWatchPlugin::call(std::string_view command,
                                                 const nlohmann::json& args,
                                                 const WatchEventSink& on_event) {
  if (!args.is_object()) return base::invalid_input("the arguments must be an object");
  if (command == "watch") {
    QUARN_ASSIGN_OR_RETURN(auto texts, path_texts(args));
    std::vector<fs::path> paths;
    for (const auto& text : texts) {
      // Each path must be admitted by the scope before anything is watched; one refusal fails the
      // whole call.
      QUARN_ASSIGN_OR_RETURN(auto admitted, scope_.admit(text));
      paths.push_back(std::move(admitted));
    }
    auto options = args.find("options");
    QUARN_ASSIGN_OR_RETURN(auto parsed,
                           parse_watch_options(options == args.end() ? json() : *options));
    if (!on_event) return base::invalid_input("watch needs a channel for its events");
    // Started before the lock is taken, so scanning a large tree does not block other calls.
    // Events may reach the channel before the caller has received the id.
    QUARN_ASSIGN_OR_RETURN(auto watch, FolderWatch::start(std::move(paths), parsed, on_event));
    std::lock_guard lock(mu_);
    const std::uint32_t rid = next_rid_++;
    watches_.emplace(rid, std::move(watch));
    return json(rid);
  }
  if (command == "unwatch") {
    QUARN_ASSIGN_OR_RETURN(const std::uint32_t rid, rid_argument(args));
    std::unique_ptr<FolderWatch> stopped;
    {
      std::lock_guard lock(mu_);
      auto found = watches_.find(rid);
      if (found == watches_.end())
        return base::invalid_input(fmt::format("no watch with id {}", rid));
      // Ownership leaves the table under the lock, so of two simultaneous calls for one id the
      // second finds nothing and gets the error.
      stopped = std::move(found->second);
      watches_.erase(found);
    }
    stopped.reset();  // joins the watch's thread outside the lock
    return json(nullptr);
  }
  return base::invalid_input(fmt::format("the fs plugin has no command {}", command));
}

}  // namespace shell
