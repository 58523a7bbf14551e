/*
 * Exercises the data folder, the identifiers and the renaming to a free name against real files.
 * The data folder tests share a fixture whose `home_` is where `.zelvo` is expected, and several
 * capture standard output to compare the announcement of a new folder or to keep it out of the
 * test log. The renaming tests work in a temporary folder made for each test. Where chance or
 * timing would decide, a fixed random seed or a dangling link brings about the wanted situation.
 */
#include "src/path_utils.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <set>
#include <thread>

#include "platform/base/random.h"
#include "src/home_testing.h"

namespace zelvo_client {
namespace {

namespace fs = std::filesystem;

// The digest of "abc" is a standard test vector, so wrong digit order or letter case shows up
// against an outside reference.
TEST(Identifiers, Sha256OfAbc) {
  EXPECT_EQ(sha256_hex(std::string_view("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Identifiers, HexIdLayoutOverManyDraws) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    const std::string id = new_hex_id();
    ASSERT_EQ(id.size(), 32u);
    ASSERT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    // Without hyphens the version digit sits at index 12 and the variant digit at index 16; the
    // latter has two fixed bits, which leaves 8, 9, a or b.
    ASSERT_EQ(id[12], '4') << id;
    ASSERT_NE(std::string_view("89ab").find(id[16]), std::string_view::npos) << id;
    seen.insert(id);
  }
  // A version-4 UUID has 122 random bits, so a repeat among 2000 draws would point to a broken
  // generator, not to bad luck.
  EXPECT_EQ(seen.size(), 2000u);
}

using DataFolder = TempHomeTest;

std::vector<uint8_t> bytes_of(std::string_view text) {
  return {text.begin(), text.end()};
}

TEST_F(DataFolder, FirstThumbnailMakesTheFoldersWithOneLine) {
  const auto bytes = bytes_of("png bytes");
  ::testing::internal::CaptureStdout();
  auto first = write_thumbnail("/pics", bytes, ImageFormat::Png);
  const std::string first_out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(first.has_value()) << app_error_display(first.error());

  const fs::path folder = home_ / ".zelvo" / "thumbnails" / sha256_hex(std::string_view("/pics"));
  // One line is expected although parents may be missing as well: `data_dir` makes its folder
  // silently, and `sub_dir` names only the innermost one.
  EXPECT_EQ(first_out, "create dir: " + folder.string() + "\n");
  EXPECT_EQ(first->parent_path(), folder);
  const std::string name = first->filename().string();
  // 32 identifier digits and the four characters of ".png".
  EXPECT_EQ(name.size(), 36u);
  EXPECT_EQ(first->extension(), ".png");
  std::ifstream in(*first, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "png bytes");

  ::testing::internal::CaptureStdout();
  // The folder exists by now, so this write must print nothing.
  auto second = write_thumbnail("/pics", bytes, ImageFormat::Jpeg);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  ASSERT_TRUE(second.has_value());
  EXPECT_NE(*second, *first);
  EXPECT_EQ(second->extension(), ".jpg");
}

TEST_F(DataFolder, RootTextIsHashedAsGiven) {
  std::set<fs::path> folders;
  // A trailing slash or a different letter case is enough to give another hash, so each spelling
  // has its own folder.
  for (const char* root : {"/pics", "/pics/", "/Pics"}) {
    auto path = write_thumbnail(root, bytes_of("x"), ImageFormat::Gif);
    ASSERT_TRUE(path.has_value());
    folders.insert(path->parent_path());
  }
  EXPECT_EQ(folders.size(), 3u);
}

TEST_F(DataFolder, SubDirMakesNestedFoldersAndAcceptsExistingOnes) {
  ::testing::internal::CaptureStdout();
  auto made = sub_dir("a/b");
  auto again = sub_dir("a/b");
  const std::string out = ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(made.has_value());
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(fs::is_directory(home_ / ".zelvo" / "a" / "b"));
  EXPECT_EQ(out, "create dir: " + (home_ / ".zelvo" / "a/b").string() + "\n");
}

TEST_F(DataFolder, FailuresAreInternalErrors) {
  // A file where the data folder should be.
  std::ofstream(home_ / ".zelvo") << "x";
  ::testing::internal::CaptureStdout();
  // `data_dir` accepts whatever exists at its path, even a plain file, so the error arises from
  // making `db` below it.
  auto blocked = sub_dir("db");
  ::testing::internal::GetCapturedStdout();
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().kind(), AppErrorKind::Internal);

  unsetenv("HOME");
  auto no_home = data_dir();
  ASSERT_FALSE(no_home.has_value());
  EXPECT_EQ(no_home.error(), AppError::internal("home directory not found"));
}

TEST_F(DataFolder, TakenNameGetsAFreshOne) {
  // The same seed gives the same first identifier, so the first candidate is taken.
  base::set_random_seed(7);
  const std::string taken = new_hex_id();
  ::testing::internal::CaptureStdout();
  auto dir = thumbnails_dir(sha256_hex(std::string_view("/pics")));
  ::testing::internal::GetCapturedStdout();
  ASSERT_TRUE(dir.has_value());
  std::ofstream(*dir / (taken + ".png")) << "old";
  base::set_random_seed(7);
  // Guards the premise of the test: if the seed did not repeat the identifier, no name would clash
  // and the test would pass without showing anything.
  ASSERT_EQ(new_hex_id(), taken);
  // The check above used up the first draw, so the seed is set once more to make `write_thumbnail`
  // begin with the taken name.
  base::set_random_seed(7);
  auto written = write_thumbnail("/pics", bytes_of("new"), ImageFormat::Png);
  // Drops the fixed seed so that later tests in this process do not draw from it.
  base::set_random_seed(std::nullopt);
  ASSERT_TRUE(written.has_value());
  EXPECT_NE(written->filename().string(), taken + ".png");
  std::ifstream old(*dir / (taken + ".png"));
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(old), {}), "old");
}

TEST_F(DataFolder, ConcurrentCallersAllGetTheFolder) {
  ::testing::internal::CaptureStdout();
  std::vector<std::thread> threads;
  // The threads only count failures; the verdict is given after the join, on the test's own
  // thread.
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (!sub_dir("thumbnails/same").has_value()) failures.fetch_add(1);
    });
  }
  for (auto& t : threads) t.join();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_TRUE(fs::is_directory(home_ / ".zelvo" / "thumbnails" / "same"));
}

// Covers formats whose extension is not simply their name in lower case.
TEST(ThumbnailExtension, JpegIsAlwaysJpg) {
  EXPECT_EQ(thumbnail_extension(ImageFormat::Jpeg), "jpg");
  EXPECT_EQ(thumbnail_extension(ImageFormat::Pnm), "pbm");
  EXPECT_EQ(thumbnail_extension(ImageFormat::Farbfeld), "ff");
  EXPECT_EQ(thumbnail_extension(ImageFormat::OpenExr), "exr");
}

TEST(PlainFileName, OneComponentOnly) {
  // Only "." and ".." are special among names made of full stops, so "..." is an ordinary name.
  for (const char* name : {"beach", "beach sunset", "a.b", "...", "é", "D", ".hidden"}) {
    EXPECT_TRUE(is_plain_file_name(name)) << name;
  }
  for (const char* name : {"", ".", "..", "..\\x", "a/b", "/x", "\\x", "D:x", "c:", "z:\\x"}) {
    EXPECT_FALSE(is_plain_file_name(name)) << name;
  }
  // Without the explicit length the text would end at the NUL and be tested as "a", which is
  // accepted.
  EXPECT_FALSE(is_plain_file_name(std::string_view("a\0b", 3)));
}

// Gives each test an empty folder and removes it with its contents afterwards. `make` writes a
// file, replacing an older one, and returns its full path; `content` yields an empty text when the
// file cannot be opened.
class FreeName : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (std::filesystem::temp_directory_path() / "zelvo-rename-XXXXXX").string();
    // `mkdtemp` replaces the X's in place, so it needs a writable buffer, and `dir_` can be set
    // only after it.
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path make(const std::string& name, const std::string& content) {
    std::ofstream(dir_ / name) << content;
    return dir_ / name;
  }
  std::string content(const std::string& name) const {
    std::ifstream in(dir_ / name);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  std::filesystem::path dir_;
};

TEST_F(FreeName, TakesTheFirstFreeNameAndKeepsTheExtension) {
  make("beach.png", "one");
  make("beach_1.png", "two");
  // "beach.png" and "beach_1.png" are both taken, so the third candidate, with n = 2, wins.
  auto moved = rename_with_free_name(make("IMG_0012.png", "mine"), "beach");
  ASSERT_TRUE(moved) << app_error_display(moved.error());
  EXPECT_EQ(*moved, dir_ / "beach_2.png");
  EXPECT_EQ(content("beach_2.png"), "mine");
  EXPECT_EQ(content("beach.png"), "one");
  EXPECT_EQ(content("beach_1.png"), "two");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "IMG_0012.png"));

  auto bare = rename_with_free_name(make("README", "text"), "notes");
  ASSERT_TRUE(bare);
  EXPECT_EQ(*bare, dir_ / "notes");
}

TEST_F(FreeName, AFileAlreadyNamedSoStays) {
  // In the first round the file is recognised at n = 0. In the second, "beach.png" is another file
  // and is skipped, and n = 1 is the file itself; without that recognition it would move on to
  // "beach_2.png".
  for (const char* own : {"beach.png", "beach_1.png"}) {
    make("beach.png", "first");
    const auto path = make(own, "own");
    auto kept = rename_with_free_name(path, "beach");
    ASSERT_TRUE(kept);
    EXPECT_EQ(*kept, path) << own;
    EXPECT_EQ(content(own), "own");
  }
  EXPECT_FALSE(std::filesystem::exists(dir_ / "beach_2.png"));
}

TEST_F(FreeName, SomethingAtTheNameThatTheCheckMissesIsNeverReplaced) {
  // A dangling link reads as free by its followed metadata, as a file made between the
  // check and the move would: the move must still refuse it and take the next name.
  std::filesystem::create_symlink(dir_ / "nowhere", dir_ / "beach.png");
  auto moved = rename_with_free_name(make("a.png", "mine"), "beach");
  ASSERT_TRUE(moved);
  EXPECT_EQ(*moved, dir_ / "beach_1.png");
  EXPECT_TRUE(std::filesystem::is_symlink(dir_ / "beach.png"));
  EXPECT_EQ(content("beach_1.png"), "mine");
}

TEST_F(FreeName, AMissingFileIsAnInternalError) {
  // The source is not checked beforehand: the target reads as free, and the failing move supplies
  // the error text.
  auto moved = rename_with_free_name(dir_ / "gone.png", "beach");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error(), AppError::internal("No such file or directory"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "beach.png"));
}

}  // namespace
}  // namespace zelvo_client
