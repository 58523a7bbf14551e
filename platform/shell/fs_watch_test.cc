/*
 * Runs folder watches against real temporary folders: a fixture builds a small tree, an action
 * changes it, and the events a collecting sink received are compared with JSON built by the
 * helpers at the top. Events arrive on the watch's own thread, so the collector guards its list
 * with a mutex and tests wait on a condition variable instead of sleeping. Comparisons of whole
 * event lists go through `events_of`, which writes a marker file to learn when the action's events
 * have arrived. Further tests cover a removed root, a missing path, option parsing and the
 * plugin's commands.
 */
#include "platform/shell/fs_watch.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace shell {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// `attrs` is an explicit empty object because a default-constructed json is null and would not
// compare equal to the event's `{}`.
json event(json type, std::vector<std::string> paths) {
  return json{{"type", std::move(type)}, {"paths", std::move(paths)}, {"attrs", json::object()}};
}
json created(const fs::path& path, std::string_view what = "file") {
  return event({{"create", {{"kind", what}}}}, {path.string()});
}
json written(const fs::path& path) {
  return event({{"modify", {{"kind", "data"}, {"mode", "any"}}}}, {path.string()});
}
json closed(const fs::path& path) {
  return event({{"access", {{"kind", "close"}, {"mode", "write"}}}}, {path.string()});
}
json removed(const fs::path& path, std::string_view what = "file") {
  return event({{"remove", {{"kind", what}}}}, {path.string()});
}
json renamed(std::string_view mode, std::vector<std::string> paths) {
  return event({{"modify", {{"kind", "rename"}, {"mode", mode}}}}, std::move(paths));
}

// Appends, so repeated calls on one file keep adding content. The stream closes on return, which
// gives a close-after-write for each call. An empty text still creates the file but writes no
// bytes.
void write_file(const fs::path& path, std::string_view text) {
  std::ofstream out(path, std::ios::app);
  out << text;
}

// Collects what a watch delivers, from the watch's thread.
class Events {
 public:
  // The returned function captures `this`, so the collector must outlive the watch, or the watch
  // must be stopped before the collector goes away.
  WatchEventSink sink() {
    return [this](json e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
      changed_.notify_all();
    };
  }
  // Waits (up to a minute, a bound for a stuck watch, not a timing claim) for an event.
  bool wait_for(const json& wanted) {
    std::unique_lock lock(mu_);
    // The predicate is checked before sleeping, so an event that was delivered before this call is
    // found as well.
    return changed_.wait_for(lock, std::chrono::minutes(1),
                             [&] { return std::ranges::find(events_, wanted) != events_.end(); });
  }
  // Returns a copy made under the lock, so the caller can walk the list without holding it.
  std::vector<json> all() {
    std::lock_guard lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  std::vector<json> events_;
};

class FsWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "shell-watch-XXXXXX").string();
    // mkdtemp replaces the six X characters in place, so it needs the string's writable buffer,
    // and `pattern` holds the real folder name afterwards.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    // Resolves symbolic links in the temporary folder's own path, so expected paths are built from
    // one spelling.
    top_ = fs::canonical(pattern);
    root_ = top_ / "pictures";
    // A sibling of the watched root under the same temporary folder, so a rename between the two
    // crosses the watch's boundary.
    outside_ = top_ / "outside";
    fs::create_directories(root_ / "sub");
    fs::create_directories(outside_);
    write_file(root_ / "a.jpg", "a");
    write_file(root_ / "sub" / "b.jpg", "b");
    write_file(outside_ / "c.jpg", "c");
  }
  void TearDown() override {
    // The error_code overload does not throw when the tree, or part of it, is already gone.
    std::error_code ec;
    fs::remove_all(top_, ec);
  }

  // Watches the root, runs `action`, and returns every event it caused: a marker file
  // written afterwards is reported no earlier than anything the action did. Without
  // `with_access`, access events are left out: whether a file written in a folder that has
  // just appeared gets one depends on whether its write came before the folder's watch.
  std::vector<json> events_of(const std::function<void(Events&)>& action, WatchOptions options,
                              bool with_access = false) {
    // Declared before `watch` and therefore destroyed after it, so the sink never writes into a
    // dead collector, even on the early return.
    Events events;
    auto watch = FolderWatch::start({root_}, options, events.sink());
    EXPECT_TRUE(watch.has_value()) << watch.error().message();
    if (!watch) return {};
    action(events);
    const fs::path marker = root_ / "zz-marker";
    write_file(marker, "");
    EXPECT_TRUE(events.wait_for(created(marker)));
    // Destroys the watch through the unique_ptr inside the result. The sink is not called after
    // that, so the list read below is final.
    watch->reset();
    std::vector<json> caused;
    for (auto& e : events.all()) {
      // Drops the marker's own events, both its creation and the close that follows, by comparing
      // paths.
      if (e["paths"] == json::array({marker.string()})) continue;
      if (!with_access && e["type"].contains("access")) continue;
      caused.push_back(std::move(e));
    }
    return caused;
  }

  fs::path top_, root_, outside_;
};

TEST_F(FsWatchTest, SeveralWritesWithinTheDelayAreOneEvent) {
  const fs::path file = root_ / "new.jpg";
  auto events = events_of(
      [&](Events&) {
        // Four rounds of open, write and close cause one creation, four writes and four closes.
        // Within the 500 ms delay the repeats merge, leaving three events in the order of their
        // first occurrence.
        for (int i = 0; i < 4; ++i) write_file(file, "more");
      },
      {.recursive = true, .delay = std::chrono::milliseconds(500)}, /*with_access=*/true);
  EXPECT_EQ(events, (std::vector<json>{created(file), written(file), closed(file)}));
}

TEST_F(FsWatchTest, ReportsEachChangeOnce) {
  const auto p = [](const fs::path& path) { return path.string(); };
  // Each case runs in a fresh tree, so actions and expectations name it when they run.
  using Expected = std::function<std::vector<json>()>;
  struct Case {
    const char* name;
    std::function<void(Events&)> action;
    Expected expected;
    bool recursive = true;
  };
  const std::vector<Case> cases = {
      {"rename inside", [&](Events&) { fs::rename(root_ / "a.jpg", root_ / "z.jpg"); },
       [&] {
         return std::vector{renamed("both", {p(root_ / "a.jpg"), p(root_ / "z.jpg")})};
       }},
      {"rename in a sub-folder",
       [&](Events&) { fs::rename(root_ / "sub" / "b.jpg", root_ / "sub" / "y.jpg"); },
       [&] {
         return std::vector{
             renamed("both", {p(root_ / "sub" / "b.jpg"), p(root_ / "sub" / "y.jpg")})};
       }},
      {"delete", [&](Events&) { fs::remove(root_ / "a.jpg"); },
       [&] { return std::vector{removed(root_ / "a.jpg")}; }},
      {"delete a sub-folder", [&](Events&) { fs::remove_all(root_ / "sub"); },
       [&] {
         // remove_all empties a folder before deleting it, so the file's removal comes first.
         return std::vector{removed(root_ / "sub" / "b.jpg"), removed(root_ / "sub", "folder")};
       }},
      {"move out", [&](Events&) { fs::rename(root_ / "a.jpg", outside_ / "a.jpg"); },
       [&] { return std::vector{renamed("from", {p(root_ / "a.jpg")})}; }},
      {"move in", [&](Events&) { fs::rename(outside_ / "c.jpg", root_ / "c.jpg"); },
       [&] { return std::vector{renamed("to", {p(root_ / "c.jpg")})}; }},
      {"new sub-folder",
       [&](Events&) {
         fs::create_directory(root_ / "new");
         write_file(root_ / "new" / "x.jpg", "x");
       },
       [&] {
         return std::vector{created(root_ / "new", "folder"), created(root_ / "new" / "x.jpg"),
                            written(root_ / "new" / "x.jpg")};
       }},
      {"renamed sub-folder keeps being watched",
       [&](Events&) {
         fs::rename(root_ / "sub", root_ / "sub2");
         fs::remove(root_ / "sub2" / "b.jpg");
       },
       [&] {
         // The removal must carry the folder's new name, which shows that the watch followed the
         // rename.
         return std::vector{renamed("both", {p(root_ / "sub"), p(root_ / "sub2")}),
                            removed(root_ / "sub2" / "b.jpg")};
       }},
      {"moved-in folder is watched",
       [&](Events& events) {
         fs::rename(outside_, root_ / "came");
         // The folder is watched once its arrival has been read.
         ASSERT_TRUE(events.wait_for(renamed("to", {p(root_ / "came")})));
         fs::remove(root_ / "came" / "c.jpg");
       },
       [&] {
         return std::vector{renamed("to", {p(root_ / "came")}), removed(root_ / "came" / "c.jpg")};
       }},
      // Its path could not travel to the page as JSON text.
      {"a name that is not UTF-8", [&](Events&) { write_file(root_ / "\xff.jpg", "x"); },
       [] { return std::vector<json>{}; }},
      {"not recursive", [&](Events&) { fs::remove(root_ / "sub" / "b.jpg"); },
       [] { return std::vector<json>{}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // gtest has already called SetUp once for this test, so that tree is removed before `top_` is
    // overwritten. The case lambdas read the fixture's paths only when called, so they see the new
    // tree.
    TearDown();
    SetUp();
    auto events =
        events_of(c.action, {.recursive = c.recursive, .delay = std::chrono::milliseconds(100)});
    EXPECT_EQ(json(events), json(c.expected()));
  }
}

TEST_F(FsWatchTest, FilesOfACopiedFolderAreReportedWritten) {
  // The folders and the file are mostly made before the watch has read the first
  // folder's creation, so the file is found by looking into the new folder.
  const fs::path copy = root_ / "copy";
  auto events = events_of(
      [&](Events&) {
        fs::create_directories(copy / "deep");
        write_file(copy / "deep" / "d.jpg", "d");
      },
      {.recursive = true, .delay = std::chrono::milliseconds(100)});
  // Looks for the one event instead of comparing the whole list, since timing decides which events
  // surround it.
  EXPECT_NE(std::ranges::find(events, written(copy / "deep" / "d.jpg")), events.end())
      << json(events).dump();
}

TEST_F(FsWatchTest, RemovedRootIsReported) {
  Events events;
  auto watch = FolderWatch::start(
      {root_}, {.recursive = true, .delay = std::chrono::milliseconds(50)}, events.sink());
  ASSERT_TRUE(watch.has_value()) << watch.error().message();
  fs::remove_all(root_);
  // Waits for each removal separately, so the test makes no claim about their order.
  EXPECT_TRUE(events.wait_for(removed(root_, "folder")));
  EXPECT_TRUE(events.wait_for(removed(root_ / "sub", "folder")));
}

TEST(FsWatchStart, MissingPathIsNotFound) {
  auto watch = FolderWatch::start({"/nonexistent/folder/of/pictures"}, {}, [](json) {});
  ASSERT_FALSE(watch.has_value());
  EXPECT_EQ(watch.error().kind(), base::ErrorKind::NotFound);
}

TEST(FsWatchOptions, ParsesThePageOptions) {
  struct Case {
    json options;
    bool ok;
    bool recursive = false;
    std::chrono::milliseconds delay = kDefaultWatchDelay;
  };
  // Null options, an empty object and null members all give the defaults. A delay must be a
  // non-negative whole number, so -1 and 1.5 are refused, and an array does not count as an
  // options object.
  const std::vector<Case> cases = {
      {nullptr, true},
      {json::object(), true},
      {{{"recursive", true}, {"delayMs", 500}}, true, true, std::chrono::milliseconds(500)},
      {{{"recursive", nullptr}, {"delayMs", nullptr}}, true},
      {{{"recursive", "yes"}}, false},
      {{{"delayMs", -1}}, false},
      {{{"delayMs", 1.5}}, false},
      {json::array(), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.options.dump());
    auto parsed = parse_watch_options(c.options);
    ASSERT_EQ(parsed.has_value(), c.ok);
    // A refused parse holds no options, so the comparisons below would read a missing value.
    if (!c.ok) continue;
    EXPECT_EQ(parsed->recursive, c.recursive);
    EXPECT_EQ(parsed->delay, c.delay);
  }
}

TEST_F(FsWatchTest, PluginWatchesInsideItsScopeOnly) {
  FsWatchPlugin plugin(PathScope(root_, true));
  Events events;
  auto refused = plugin.call("watch", {{"paths", {outside_.string()}}}, events.sink());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "forbidden path: " + outside_.string());
  // The text of this path begins with the root but names its sibling, so comparing prefixes alone
  // would let it through.
  auto escaping =
      plugin.call("watch", {{"paths", {(root_ / ".." / "outside").string()}}}, events.sink());
  EXPECT_FALSE(escaping.has_value());
  EXPECT_FALSE(plugin.call("watch", {{"paths", {root_.string()}}}).has_value());  // no channel
  EXPECT_FALSE(plugin.call("watch", {{"paths", json::array()}}, events.sink()).has_value());
  // No watch has started at this point, so 7 cannot be a known id.
  EXPECT_FALSE(plugin.call("unwatch", {{"rid", 7}}).has_value());
  EXPECT_FALSE(plugin.call("stat", {{"path", root_.string()}}).has_value());

  auto rid = plugin.call(
      "watch", {{"paths", {root_.string()}}, {"options", {{"recursive", true}, {"delayMs", 50}}}},
      events.sink());
  ASSERT_TRUE(rid.has_value()) << rid.error().message();
  fs::remove(root_ / "sub" / "b.jpg");
  EXPECT_TRUE(events.wait_for(removed(root_ / "sub" / "b.jpg")));
  // Stopping the watch here also protects `events`: it is declared after `plugin`, so it is
  // destroyed first, and a running watch would still call into it.
  EXPECT_EQ(plugin.call("unwatch", {{"rid", *rid}}).value(), json(nullptr));
  // The id is gone after the first unwatch, so repeating it is an error rather than a silent
  // success.
  EXPECT_FALSE(plugin.call("unwatch", {{"rid", *rid}}).has_value());
}

}  // namespace
}  // namespace shell
