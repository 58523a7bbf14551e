#pragma once

// A fresh empty folder as `HOME` for one test, restored afterwards.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

namespace zelvo_client {

class TempHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("HOME");
    if (old != nullptr) old_home_ = old;
    std::string pattern = (std::filesystem::temp_directory_path() / "zelvo-home-XXXXXX").string();
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    home_ = pattern;
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override {
    if (old_home_) {
      setenv("HOME", old_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    std::error_code ec;
    std::filesystem::remove_all(home_, ec);
  }

  std::filesystem::path home_;
  std::optional<std::string> old_home_;
};

// The same, with the settings files in that home too (`XDG_DATA_HOME` unset meanwhile).
class TempSettingsHomeTest : public TempHomeTest {
 protected:
  void SetUp() override {
    TempHomeTest::SetUp();
    if (const char* old = std::getenv("XDG_DATA_HOME")) old_data_home_ = old;
    unsetenv("XDG_DATA_HOME");
  }
  void TearDown() override {
    if (old_data_home_) setenv("XDG_DATA_HOME", old_data_home_->c_str(), 1);
    TempHomeTest::TearDown();
  }

  std::optional<std::string> old_data_home_;
};

}  // namespace zelvo_client
