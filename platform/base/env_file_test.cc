/*
 * Tests the environment-file parser on literal texts, then the search and loading on real files.
 * The parser tests are tables of text and expected result. The others use a fixture that builds a
 * small folder tree and restores the working folder, since `load_dotenv` starts from there.
 */
#include "platform/base/env_file.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

namespace base {
namespace {

namespace fs = std::filesystem;

TEST(EnvFile, ParsesEntries) {
  struct Case {
    std::string_view text;
    std::vector<EnvEntry> expected;
  };
  const Case cases[] = {
      {"A=1\nB=two\n", {{"A", "1"}, {"B", "two"}}},
      {"\xEF\xBB\xBF"
       "A=1",
       {{"A", "1"}}},
      {"# comment\n\n   \n  A = 1  # trailing\r\nexport B=2\n", {{"A", "1"}, {"B", "2"}}},
      {"A=\nB=x#y\nC= # only a comment", {{"A", ""}, {"B", "x#y"}, {"C", ""}}},
      {"A='it''s'", {}},  // text after the closing quote: bad line
      {"A='$HOME \\n #x' # c", {{"A", "$HOME \\n #x"}}},
      {"A=\"q \\\"x\\\" \\\\ \\n\\t$B\"", {{"A", "q \"x\" \\ \n\t$B"}}},
      {"A=\"line1\nline2\"\nB=3", {{"A", "line1\nline2"}, {"B", "3"}}},
      {"my.key_2=v", {{"my.key_2", "v"}}},
      {"export=1", {{"export", "1"}}},
      {"A=\"\"", {{"A", ""}}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_env_text(c.text);
    // Only the entries are compared, so the text with a bad line passes by giving an empty list.
    EXPECT_EQ(parsed.entries, c.expected) << c.text;
  }
}

TEST(EnvFile, StopsAtTheFirstBadLine) {
  struct Case {
    std::string_view text;
    std::size_t good_entries;
    std::size_t bad_line;
  };
  const Case cases[] = {
      {"A=1\nB=2\nnot a line\nC=3\n", 2, 3},
      {"A=1\nB=a b\n", 1, 2},    // unquoted blank without a comment
      {"A='open\nB=2\n", 0, 1},  // unterminated quote runs to the end
      {"A=1\n=2\n", 1, 2},       // no key
      {"A=1\nB\n", 1, 2},        // no '='
      {"A=\"\\q\"\n", 0, 1},     // unknown escape
      {"A=1\nexport\n", 1, 2},
      {"A=1\nK-EY=1\n", 1, 2},
  };
  for (const auto& c : cases) {
    auto parsed = parse_env_text(c.text);
    EXPECT_EQ(parsed.entries.size(), c.good_entries) << c.text;
    ASSERT_TRUE(parsed.error.has_value()) << c.text;
    EXPECT_EQ(parsed.error->line, c.bad_line) << c.text;
  }
}

class EnvDir : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time apart; the removal below
    // clears what an earlier run with the same id may have left.
    root_ = fs::temp_directory_path() / ("base_env_" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "a" / "b");
    saved_cwd_ = fs::current_path();
  }
  void TearDown() override {
    // Comes before the removal because a test may have moved into `root_`, and the next `SetUp`
    // needs a working folder that still exists.
    fs::current_path(saved_cwd_);
    fs::remove_all(root_);
  }
  void write(const fs::path& path, std::string_view text) {
    std::ofstream(path, std::ios::binary) << text;
  }
  fs::path root_;
  fs::path saved_cwd_;
};

TEST_F(EnvDir, FindsTheNearestRegularFile) {
  write(root_ / ".env", "X=1");
  EXPECT_EQ(find_env_file(root_ / "a" / "b"), root_ / ".env");
  fs::create_directory(root_ / "a" / ".env");  // a folder named .env is skipped
  EXPECT_EQ(find_env_file(root_ / "a" / "b"), root_ / ".env");
  write(root_ / "a" / "b" / ".env", "X=2");
  EXPECT_EQ(find_env_file(root_ / "a" / "b"), root_ / "a" / "b" / ".env");
}

// The variables are set or cleared first, since a value inherited from outside would be left alone
// by the loader and change the result.
TEST_F(EnvDir, LoadsWithoutOverridingAndKeepsLinesBeforeABadOne) {
  ::setenv("BASE_ENV_TEST_EXISTING", "mine", 1);
  ::unsetenv("BASE_ENV_TEST_NEW");
  ::unsetenv("BASE_ENV_TEST_SECOND");
  ::unsetenv("BASE_ENV_TEST_LATE");
  write(root_ / ".env",
        "BASE_ENV_TEST_EXISTING=theirs\nBASE_ENV_TEST_NEW='a b'\nbroken line\n"
        "BASE_ENV_TEST_LATE=1\n");
  // Two levels below the file, so the search has to climb through `a` to reach it.
  fs::current_path(root_ / "a" / "b");
  auto loaded = load_dotenv();
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), ErrorKind::InvalidInput);
  EXPECT_NE(loaded.error().message().find(":3:"), std::string::npos) << loaded.error().message();
  EXPECT_STREQ(::getenv("BASE_ENV_TEST_EXISTING"), "mine");
  EXPECT_STREQ(::getenv("BASE_ENV_TEST_NEW"), "a b");
  EXPECT_EQ(::getenv("BASE_ENV_TEST_LATE"), nullptr);

  // This file is nearer to `a/b` than the broken one in `root_`, so the search ends here and the
  // second load succeeds.
  write(root_ / "a" / ".env", "BASE_ENV_TEST_SECOND=near");
  EXPECT_EQ(load_dotenv().value(), root_ / "a" / ".env");
  EXPECT_STREQ(::getenv("BASE_ENV_TEST_SECOND"), "near");
}

TEST_F(EnvDir, ExistingValueThatIsNotUtf8IsReplaced) {
  ::setenv("BASE_ENV_TEST_BYTES", "\xff\xfe", 1);
  write(root_ / "x.env", "BASE_ENV_TEST_BYTES=text");
  ASSERT_TRUE(load_env_file(root_ / "x.env").has_value());
  EXPECT_STREQ(::getenv("BASE_ENV_TEST_BYTES"), "text");
}

TEST_F(EnvDir, MissingFiles) {
  EXPECT_EQ(load_env_file(root_ / "none").error().kind(), ErrorKind::Io);
  fs::current_path(root_ / "a" / "b");
  // A folder above the temporary one may hold a `.env` of its own, and then NotFound cannot be
  // expected.
  if (!find_env_file(root_)) {
    EXPECT_EQ(load_dotenv().error().kind(), ErrorKind::NotFound);
  }
}

}  // namespace
}  // namespace base
