#include "src/profile_lock.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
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

namespace zelvo_client {
namespace {

std::atomic<int> raise_requests{0};

// Only a holder that still holds the lock and runs this same executable is asked to show
// its window: here this test process, which holds the lock through a second open file.
TEST_F(ProfileLockTest, OnlyALiveHolderOfThisProgramIsAskedToShowItsWindow) {
  EXPECT_FALSE(raise_holder(dir_)) << "no lock file yet";
  struct sigaction counting {};
  counting.sa_handler = [](int) { raise_requests.fetch_add(1); };
  struct sigaction before {};
  ASSERT_EQ(sigaction(SIGUSR2, &counting, &before), 0);
  {
    auto held = ProfileLock::acquire(dir_);
    ASSERT_TRUE(held.has_value()) << held.error();
    EXPECT_TRUE(raise_holder(dir_));
    for (int i = 0; i < 200 && raise_requests.load() == 0; ++i) usleep(5000);
    EXPECT_EQ(raise_requests.load(), 1);
    // A number that names another program (the system's first process) is left alone.
    std::ofstream(dir_ / std::string(kProfileLockName), std::ios::trunc) << "1\n";
    EXPECT_FALSE(raise_holder(dir_));
  }
  // Given up: nobody to ask, whatever the file says.
  std::ofstream(dir_ / std::string(kProfileLockName), std::ios::trunc) << getpid() << "\n";
  EXPECT_FALSE(raise_holder(dir_));
  EXPECT_EQ(raise_requests.load(), 1);
  sigaction(SIGUSR2, &before, nullptr);
}

}  // namespace
}  // namespace zelvo_client
