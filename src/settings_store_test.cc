/*
 * Exercises the settings store on real files, each test in a temporary folder of its own. Stores
 * stay registered until the process ends, so the fresh folder is what lets several tests use a
 * name such as "Auth.json" without meeting each other's entries. The tests follow a store from
 * opening and sharing through explicit and automatic saves to the failures, and end with the
 * choice of the settings folder.
 */
#include "src/settings_store.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <thread>

namespace zelvo_client {
namespace {

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class SettingsStoreTest : public ::testing::Test {
 protected:
  // `mkdtemp` creates the folder and writes its name over the X's in the string's own buffer, so
  // `dir_` is taken from `pattern` only afterwards.
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelvo-store-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path dir_;
};

TEST_F(SettingsStoreTest, OneObjectPerFileAndSavedWhole) {
  auto first = SettingsStore::open(dir_ / "Auth.json");
  ASSERT_TRUE(first);
  // No file exists yet, which opens as an empty store and not as an error.
  EXPECT_FALSE((*first)->get("apikey"));
  (*first)->set("apikey", "k1");
  (*first)->set("user", {{"token", "k1"}, {"n", 2}});
  // Another spelling of the same file gets the same object and sees the unsaved value.
  auto second = SettingsStore::open(dir_ / "." / "Auth.json");
  ASSERT_TRUE(second);
  EXPECT_EQ(first->get(), second->get());
  EXPECT_EQ((*second)->get("apikey"), nlohmann::json("k1"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "Auth.json"));
  // Saved through the second reference, yet the file must hold what was set through the first.
  ASSERT_TRUE((*second)->save());
  EXPECT_EQ(nlohmann::json::parse(read_file(dir_ / "Auth.json")),
            (nlohmann::json{{"apikey", "k1"}, {"user", {{"token", "k1"}, {"n", 2}}}}));
  EXPECT_TRUE((*first)->remove("user"));
  EXPECT_FALSE((*first)->remove("user"));
  EXPECT_EQ((*first)->keys(), std::vector<std::string>{"apikey"});
  // Nothing but the file is left behind.
  size_t files = 0;
  // Counts what is in the folder; a temporary file left by the save would make it two.
  for (auto& entry : std::filesystem::directory_iterator(dir_)) files += entry.exists();
  EXPECT_EQ(files, 1u);
}

TEST_F(SettingsStoreTest, AFileIsLoadedAndAMalformedOneIsAnErrorLeftAlone) {
  std::ofstream(dir_ / "Guide.json") << R"({"step": 2, "done": false})";
  auto loaded = SettingsStore::open(dir_ / "Guide.json");
  ASSERT_TRUE(loaded);
  EXPECT_EQ((*loaded)->entries(), (nlohmann::json{{"step", 2}, {"done", false}}));
  // The first and last texts do not parse at all; the array and the string are valid JSON but not
  // objects. All four must give the same kind of error.
  for (const char* text : {"{\"apikey\": ", "[1, 2]", "\"k\"", ""}) {
    // The hash gives each text a file of its own.
    const std::string name = "Bad" + std::to_string(std::hash<std::string>{}(text)) + ".json";
    std::ofstream(dir_ / name) << text;
    auto bad = SettingsStore::open(dir_ / name);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().kind(), base::ErrorKind::InvalidInput);
    // A refused file keeps its bytes, so its contents can still be recovered by hand.
    EXPECT_EQ(read_file(dir_ / name), text);
  }
}

TEST_F(SettingsStoreTest, AChangeIsSavedAfterTheAutoSaveDelay) {
  SettingsStoreOptions options;
  // Long enough for both changes below to fall within one delay, so the file is expected to hold
  // the second value.
  options.auto_save = std::chrono::milliseconds(100);
  auto store = SettingsStore::open(dir_ / "Auto.json", options).value();
  store->set("apikey", "k2");
  store->set("apikey", "k3");
  // Polls for up to about five seconds and stops as soon as the file appears.
  for (int i = 0; i < 500 && !std::filesystem::exists(dir_ / "Auto.json"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(std::filesystem::exists(dir_ / "Auto.json"));
  EXPECT_EQ(nlohmann::json::parse(read_file(dir_ / "Auto.json")),
            (nlohmann::json{{"apikey", "k3"}}));
}

TEST_F(SettingsStoreTest, ASavedFileIsTheUsersAlone) {
  // Also a file that was readable by others before: the save replaces it.
  std::ofstream(dir_ / "Auth.json") << "{}";
  std::filesystem::permissions(dir_ / "Auth.json", std::filesystem::perms::all);
  auto store = SettingsStore::open(dir_ / "Auth.json").value();
  store->set("apikey", "secret");
  ASSERT_TRUE(store->save());
  // The renamed file brings its own mode of 0600; the wide permissions belonged to the file it
  // replaced.
  EXPECT_EQ(std::filesystem::status(dir_ / "Auth.json").permissions(),
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
}

TEST_F(SettingsStoreTest, AFailedSaveIsAnErrorAndLeavesNoTemporaryFile) {
  // Opened while nothing is at the path, so the store starts empty; the obstacle is put there
  // afterwards.
  auto store = SettingsStore::open(dir_ / "Keep.json").value();
  store->set("a", 1);
  // A non-empty folder in the file's place refuses the rename.
  std::filesystem::create_directories(dir_ / "Keep.json" / "inside");
  EXPECT_FALSE(store->save());
  size_t entries = 0;
  for (auto& entry : std::filesystem::directory_iterator(dir_)) entries += entry.exists();
  // The one entry is the folder "Keep.json" itself; a leftover temporary file would be a second.
  EXPECT_EQ(entries, 1u);
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "Keep.json" / "inside"));
}

TEST_F(SettingsStoreTest, TheFolderIsNamedAfterTheApplication) {
  const char* old_xdg = getenv("XDG_DATA_HOME");
  // Copied into strings, because the pointers from `getenv` may no longer be valid once the
  // variables are changed. The environment belongs to the whole process, so the old values are put
  // back at the end for the tests that follow.
  std::optional<std::string> saved_xdg =
      old_xdg ? std::optional<std::string>(old_xdg) : std::nullopt;
  const std::string old_home = getenv("HOME") ? getenv("HOME") : "";
  setenv("XDG_DATA_HOME", dir_.c_str(), 1);
  EXPECT_EQ(settings_dir().value(), dir_ / std::string(kApplicationId));
  // With this variable gone the choice falls to HOME, below which ".local/share" is added.
  unsetenv("XDG_DATA_HOME");
  setenv("HOME", dir_.c_str(), 1);
  EXPECT_EQ(settings_dir().value(), dir_ / ".local" / "share" / std::string(kApplicationId));
  setenv("HOME", old_home.c_str(), 1);
  // The variable is unset at this point, so there is something to restore only if it was set
  // before.
  if (saved_xdg) setenv("XDG_DATA_HOME", saved_xdg->c_str(), 1);
}

}  // namespace
}  // namespace zelvo_client
