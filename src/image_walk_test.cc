/*
 * Runs the folder walk over real trees built in a fresh temporary folder and compares the returned
 * path texts with the expected ones. The fixture makes the folder, hands out paths inside it and
 * deletes it again. The permission test needs a user whom permission bits bind, so it walks in a
 * child process and reports through the exit code. A folder locked by a test has to be noted in
 * the fixture, which unlocks it before deleting the tree.
 */
#include "src/image_walk.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "platform/base/log.h"

namespace zelvo_client {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;

class Walk : public ::testing::Test {
 protected:
  void SetUp() override {
    // `mkdtemp` overwrites the X's in place, so the text must be writable, and `dir_` takes it
    // only after the call has succeeded.
    std::string pattern = (fs::temp_directory_path() / "zelvo-walk-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    // Readable by anyone, for the walk of a user without privileges.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    std::error_code ec;
    // Access comes back before the removal, because an ordinary user cannot empty a folder without
    // permission bits. The `ec` overloads keep teardown from throwing.
    for (const auto& locked : locked_) fs::permissions(locked, fs::perms::owner_all, ec);
    fs::remove_all(dir_, ec);
  }
  // Creates missing parent folders too. The content is plain text, so a kept file shows that the
  // name decides and not the bytes.
  std::string file(const std::string& relative) {
    fs::path path = dir_ / relative;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "not decoded by the walk";
    return path.string();
  }
  std::string at(const std::string& relative) const { return (dir_ / relative).string(); }

  fs::path dir_;
  std::vector<fs::path> locked_;
};

TEST_F(Walk, KeepsRegularPictureFilesByNameAtAnyDepth) {
  const std::vector<std::string> kept = {
      file("pics/photo.jpeg"),
      file("pics/photo.webp"),
      file("pics/a.b.png"),
      file("pics/deep/er/x.jpg"),
      file("pics/folder.png/inside.png"),
      file("pics/DCIM/IMG_0001.JPG"),
      file("pics/DCIM/IMG_0002.Jpeg"),
  };
  // None of these may be listed: `.jpg` has nothing before its dot, `photo.` has nothing after it.
  for (const char* other : {"pics/photo.GIF", "pics/photo.gif", "pics/.jpg", "pics/photo.",
                            "pics/notes.txt", "pics/photo"}) {
    file(other);
  }
  // The name would pass, but the entry is a folder and not a regular file.
  fs::create_directories(at("pics/empty.jpg"));
  fs::create_directories(at("outside/linked"));
  // The targets lie outside `pics`, so only a link could bring them in. Of the four links just
  // `link.png` counts: the others lack a picture name, lead to a folder or lead nowhere.
  const std::string target = file("outside/real.png");
  file("outside/linked/never.png");
  fs::create_symlink(target, at("pics/link.png"));
  fs::create_symlink(target, at("pics/link-without-extension"));
  fs::create_symlink(at("outside/linked"), at("pics/linked"));
  fs::create_symlink(at("outside/gone.png"), at("pics/broken.png"));

  auto walked = list_image_files(at("pics"));
  ASSERT_TRUE(walked) << app_error_debug(walked.error());
  std::vector<std::string> expected = kept;
  expected.push_back(at("pics/link.png"));
  EXPECT_THAT(*walked, UnorderedElementsAreArray(expected));

  // A root that is a link is followed.
  fs::create_symlink(at("pics/deep"), at("deep-link"));
  auto through_link = list_image_files(at("deep-link"));
  ASSERT_TRUE(through_link);
  // The paths keep the root as it was given, `deep-link/er/x.jpg`, and not the link's target.
  EXPECT_EQ(*through_link, std::vector<std::string>{at("deep-link/er/x.jpg")});
}

TEST_F(Walk, RootsThatAreNoFolderWithPictures) {
  file("none/notes.txt");
  fs::create_directories(at("none/empty"));
  const std::string picture = file("one.webp");
  file("one.txt");
  struct Case {
    std::string root;
    std::vector<std::string> expected;
  };
  // A root that is a file passes through the same name test: `one.webp` yields itself, `one.txt`
  // an empty list and still success.
  const Case cases[] = {
      {at("none"), {}},
      {picture, {picture}},
      {at("one.txt"), {}},
  };
  for (const auto& c : cases) {
    auto walked = list_image_files(c.root);
    ASSERT_TRUE(walked) << c.root;
    EXPECT_EQ(*walked, c.expected) << c.root;
  }
  auto missing = list_image_files(at("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), AppErrorKind::Internal);
  EXPECT_THAT(missing.error().text(), HasSubstr("No such file or directory"));
  EXPECT_THAT(missing.error().text(), HasSubstr(at("missing")));
}

// The walk as a user without privileges, in a child process when the test runs as root.
// Exits 0 when the unreadable folder was skipped with a warning and the rest was walked.
void walk_past_locked_folder(const std::string& root, const std::vector<std::string>& expected) {
  // The group goes first: once the user id is given up, the process may no longer change its
  // group. The distinct exit codes tell which step failed.
  if (geteuid() == 0 && (setgid(65534) != 0 || setuid(65534) != 0)) std::_Exit(3);
  base::LogCapture log;
  auto walked = list_image_files(root);
  if (!walked) std::_Exit(4);
  std::vector<std::string> got = *walked;
  std::sort(got.begin(), got.end());
  if (got != expected) std::_Exit(5);
  if (!log.contains("skipped unreadable folder")) std::_Exit(6);
  std::_Exit(0);
}

TEST_F(Walk, AnUnreadableSubFolderIsSkippedAndTheRestIndexed) {
  std::vector<std::string> expected = {file("root/a.png"), file("root/z/b.png")};
  file("root/locked/hidden.png");
  // The hidden picture is created before the bits go, as nothing could be added afterwards without
  // privileges.
  fs::permissions(at("root/locked"), fs::perms::none);
  locked_.push_back(at("root/locked"));
  for (const char* readable : {"root", "root/z"}) {
    fs::permissions(at(readable),
                    fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
  }
  std::sort(expected.begin(), expected.end());
  // The privileges are dropped in the child only, so the parent can still unlock and remove the
  // tree.
  EXPECT_EXIT(walk_past_locked_folder(at("root"), expected), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelvo_client
