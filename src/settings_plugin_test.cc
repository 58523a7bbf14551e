// The store plugin over the application's settings store: what the page does to a store
// file is what the native side sees.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "platform/shell/store_plugin.h"
#include "src/home_testing.h"
#include "src/settings_store.h"

namespace zelvo_client {
namespace {

using nlohmann::json;

// A file that cannot be opened reads as an empty string.
std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The plugin gets its files from `settings_store_opener`, so a store that a test opens natively
// and one that it loads through `plugin_` are the same object when they name the same file.
class SettingsPluginTest : public TempSettingsHomeTest {
 protected:
  // For commands that must succeed. A refused one fails the test but lets it go on with a null
  // value; tests that expect a refusal use `plugin_.call` directly. The error is read only when
  // the expectation fails.
  json call(std::string_view command, json args) {
    auto answer = plugin_.call(command, args);
    EXPECT_TRUE(answer) << command << ": " << answer.error().message();
    return answer ? *answer : json();
  }

  // Needs a settings folder that can be determined, as the result is dereferenced unchecked.
  std::filesystem::path file(std::string_view name) const { return *settings_dir() / name; }

  shell::StorePlugin plugin_{settings_store_opener()};
};

TEST_F(SettingsPluginTest, APageWriteIsVisibleNativelyBeforeTheSave) {
  auto native = open_settings_store("Auth.json");  // no automatic save: the file stays as it is
  ASSERT_TRUE(native);
  // The native open came first, so its options hold. Had this load been the first, it would save
  // on its own and the check below that no file exists could fail.
  const json rid = call("load", {{"path", "Auth.json"}});
  call("set", {{"rid", rid}, {"key", "apikey"}, {"value", "token-1"}});
  call("set", {{"rid", rid}, {"key", "user"}, {"value", {{"token", "token-1"}}}});
  EXPECT_EQ((*native)->get("apikey"), json("token-1"));
  EXPECT_FALSE(std::filesystem::exists(file("Auth.json")));
  call("save", {{"rid", rid}});
  EXPECT_EQ(json::parse(read_file(file("Auth.json"))),
            (json{{"apikey", "token-1"}, {"user", {{"token", "token-1"}}}}));
  // And a native value is what the page reads.
  (*native)->set("other", 3);
  // `get` answers a pair: the value and whether the key is present.
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "other"}}), json::array({3, true}));
}

TEST_F(SettingsPluginTest, TheCommandsOfOneStore) {
  const json rid = call("load", {{"path", "ImgDirStore.json"}, {"options", {{"autoSave", false}}}});
  EXPECT_EQ(call("load", {{"path", "ImgDirStore.json"}}), rid);
  EXPECT_EQ(call("get_store", {{"path", "ImgDirStore.json"}}), rid);
  // `get_store` only looks up what is loaded; a file nobody loaded gives null and is not opened by
  // asking.
  EXPECT_EQ(call("get_store", {{"path", "Guide.json"}}), json(nullptr));
  call("set", {{"rid", rid}, {"key", "/a"}, {"value", {{"name", "a"}}}});
  call("set", {{"rid", rid}, {"key", "/b"}, {"value", nullptr}});
  // The store keeps its keys sorted, which fixes the order of all the lists here. `json::array` is
  // spelled out because a braced list of pairs that start with a string would be built as an
  // object.
  const std::pair<std::string_view, json> reads[] = {
      {"length", 2},
      {"keys", {"/a", "/b"}},
      {"values", json::array({{{"name", "a"}}, nullptr})},
      {"entries",
       json::array({json::array({"/a", {{"name", "a"}}}), json::array({"/b", nullptr})})},
  };
  for (const auto& [command, expected] : reads) {
    EXPECT_EQ(call(command, {{"rid", rid}}), expected) << command;
  }
  // A stored null is present; a missing key is absent.
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "/b"}}), json::array({nullptr, true}));
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "/c"}}), json::array({nullptr, false}));
  EXPECT_EQ(call("has", {{"rid", rid}, {"key", "/a"}}), json(true));
  EXPECT_EQ(call("delete", {{"rid", rid}, {"key", "/a"}}), json(true));
  // The answer tells whether the key was there, so a second removal is false and not an error.
  EXPECT_EQ(call("delete", {{"rid", rid}, {"key", "/a"}}), json(false));
  call("clear", {{"rid", rid}});
  EXPECT_EQ(call("length", {{"rid", rid}}), json(0));
}

TEST_F(SettingsPluginTest, ReloadReadsTheFileAndKeepsEntriesOfABadOne) {
  // Automatic saving is off so that no save can overwrite the file that the test writes by hand
  // below.
  const json rid = call("load", {{"path", "Guide.json"}, {"options", {{"autoSave", false}}}});
  call("set", {{"rid", rid}, {"key", "step"}, {"value", 1}});
  // Nothing has been saved yet, so the folder may be absent, and opening a stream creates no
  // folders.
  std::filesystem::create_directories(file("Guide.json").parent_path());
  std::ofstream(file("Guide.json")) << R"({"step": 2, "done": false})";
  call("reload", {{"rid", rid}});
  // The unsaved `step` of 1 is gone: a reload replaces the entries and does not merge them.
  EXPECT_EQ(call("entries", {{"rid", rid}}),
            json::array({json::array({"done", false}), json::array({"step", 2})}));
  std::ofstream(file("Guide.json")) << "[1, 2";
  auto reloaded = plugin_.call("reload", {{"rid", rid}});
  ASSERT_FALSE(reloaded);
  EXPECT_EQ(reloaded.error().kind(), base::ErrorKind::InvalidInput);
  // The 2 comes from the last good reload, since the broken text fails to parse before the entries
  // are touched.
  EXPECT_EQ(call("get", {{"rid", rid}, {"key", "step"}}), json::array({2, true}));
}

TEST_F(SettingsPluginTest, ALoadWithoutOptionsSavesOnItsOwn) {
  const json rid = call("load", {{"path", "Saved.json"}});
  call("set", {{"rid", rid}, {"key", "k"}, {"value", "v"}});
  // Waits for the automatic save; the test only fails if it never comes.
  for (int i = 0; i < 1000 && !std::filesystem::exists(file("Saved.json")); ++i) {
    // At most 1000 rounds of 10 ms, about ten seconds.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The save renames a finished file into place, so a file that exists already holds the whole
  // object.
  EXPECT_EQ(json::parse(read_file(file("Saved.json"))), (json{{"k", "v"}}));
}

TEST_F(SettingsPluginTest, RefusedArguments) {
  // Paths that climb out, are absolute, contain a dot step or are empty; an option of the wrong
  // type; an unknown and a missing `rid`; and an unknown command. All give the same kind of error.
  const std::pair<std::string_view, json> cases[] = {
      {"load", {{"path", "../escape.json"}}},
      {"load", {{"path", "/etc/settings.json"}}},
      {"load", {{"path", "a/./b.json"}}},
      {"load", {{"path", ""}}},
      {"load", {{"path", "Auth.json"}, {"options", {{"autoSave", "soon"}}}}},
      {"get", {{"rid", 999}, {"key", "k"}}},
      {"get", {{"key", "k"}}},
      {"frobnicate", {{"rid", 1}}},
  };
  for (const auto& [command, args] : cases) {
    auto answer = plugin_.call(command, args);
    ASSERT_FALSE(answer) << command << " " << args.dump();
    EXPECT_EQ(answer.error().kind(), base::ErrorKind::InvalidInput);
  }
  EXPECT_FALSE(std::filesystem::exists(home_ / "escape.json"));
  // A refusal comes before anything is written: not even the settings folder is created.
  EXPECT_FALSE(std::filesystem::exists(*settings_dir()));
}

}  // namespace
}  // namespace zelvo_client
