#include "src/profile_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace zelvo_client {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

class ProfileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "zelvo-lock-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

// The lock is per open file, so a second acquisition in this process stands for a second
// program (the desktop test starts two).
TEST_F(ProfileLockTest, ASecondHolderIsRefusedUntilTheFirstLetsGo) {
  {
    auto first = ProfileLock::acquire(dir_);
    ASSERT_TRUE(first.has_value()) << first.error();
    auto second = ProfileLock::acquire(dir_);
    ASSERT_FALSE(second.has_value());
    EXPECT_EQ(second.error(), "Zelvo is already running with the profile " + dir_.string() +
                                  " (process " + std::to_string(getpid()) +
                                  "). Use its window, or close it before starting Zelvo again.");
    // A moved lock is still held.
    ProfileLock moved = std::move(*first);
    EXPECT_FALSE(ProfileLock::acquire(dir_).has_value());
  }
  EXPECT_TRUE(ProfileLock::acquire(dir_).has_value());
  EXPECT_EQ(fs::status(dir_ / "zelvo.lock").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(ProfileLockTest, AFolderThatCannotHoldTheFileIsSaidInWords) {
  auto missing = ProfileLock::acquire(dir_ / "gone");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error(),
              HasSubstr("Failed to lock the profile " + (dir_ / "gone" / "zelvo.lock").string() +
                        ": No such file or directory"));
}

}  // namespace
}  // namespace zelvo_client
