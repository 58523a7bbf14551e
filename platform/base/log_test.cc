/*
 * Exercises the logging facade end to end: line format, level parsing, filtering, captures, file
 * rotation and standard output. The logger and filter are process-wide, so tests that install
 * outputs remove them again, and the test that needs none shuts logging down first. File tests
 * read their logs after shutdown, when the sinks have been flushed and released. Captures and
 * files carry the current time, so those checks compare only the end of a line or one file with
 * another.
 */
#include "platform/base/log.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace base {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string.
std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A folder for one test, removed with its contents at scope end. The process id and test name keep
// parallel runs apart; it must be built inside a running test, since the name comes from the
// current test.
class TempDir {
 public:
  TempDir() {
    path_ = fs::temp_directory_path() /
            fmt::format("base_log_{}_{}", ::getpid(),
                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier process with the same id may have left behind.
    fs::remove_all(path_);
    fs::create_directories(path_);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

TEST(Log, RecordFormat) {
  // 2025-07-21T09:05:03Z
  auto time = std::chrono::system_clock::time_point(std::chrono::seconds(1753088703));
  EXPECT_EQ(format_log_record(time, LogLevel::Debug, "zelvo_client::auth", "after_apikey_set"),
            "[2025-07-21][09:05:03][DEBUG][zelvo_client::auth] after_apikey_set");
  // The 999 ms are dropped, not rounded up to second 04, and an empty message still leaves the
  // space after the target.
  EXPECT_EQ(format_log_record(time + std::chrono::milliseconds(999), LogLevel::Warn, "t", ""),
            "[2025-07-21][09:05:03][WARN][t] ");
}

TEST(Log, ParseLevelFilter) {
  struct Case {
    std::string_view text;
    // Empty when the text must be rejected.
    std::optional<LevelFilter> expected;
  };
  const Case cases[] = {
      {"off", LevelFilter::Off},     {"ERROR", LevelFilter::Error}, {"Warn", LevelFilter::Warn},
      {"info", LevelFilter::Info},   {"debug", LevelFilter::Debug}, {"DeBuG", LevelFilter::Debug},
      {"TRACE", LevelFilter::Trace}, {"verbose", std::nullopt},     {" info", std::nullopt},
      {"info ", std::nullopt},       {"warning", std::nullopt},     {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto parsed = parse_level_filter(c.text);
    if (c.expected) {
      ASSERT_TRUE(parsed.has_value()) << c.text;
      EXPECT_EQ(*parsed, *c.expected) << c.text;
    } else {
      ASSERT_FALSE(parsed.has_value()) << c.text;
      EXPECT_EQ(parsed.error().kind(), ErrorKind::InvalidInput);
    }
  }
}

TEST(Log, NothingIsEnabledWithoutOutputs) {
  // An earlier test in the same process may have left outputs installed.
  log_shutdown();
  EXPECT_FALSE(log_enabled(LogLevel::Error, "zelvo_client"));
  log_warn("zelvo_client", "not .env fount");  // reaches nothing, must not crash
}

TEST(Log, CaptureSeesRecordsAtOrAboveTheFilter) {
  // The capture is a receiver by itself, so records are enabled without log_init.
  LogCapture capture(LevelFilter::Info);
  EXPECT_TRUE(log_enabled(LogLevel::Info, "a"));
  EXPECT_FALSE(log_enabled(LogLevel::Debug, "a"));
  log_info("quarn_io::scheduler", "queued {} requests", 3);
  log_debug("quarn_io::scheduler", "hidden");
  log_error("zelvo_client::image", "failed: {}", "boom");
  auto records = capture.records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].level, LogLevel::Info);
  EXPECT_EQ(records[0].target, "quarn_io::scheduler");
  EXPECT_EQ(records[0].message, "queued 3 requests");
  // Only the end is compared because the line starts with the current time.
  EXPECT_TRUE(records[1].line.ends_with("[ERROR][zelvo_client::image] failed: boom"));
  EXPECT_TRUE(capture.contains("boom"));
  EXPECT_FALSE(capture.contains("hidden"));
}

TEST(Log, CaptureRestoresTheFilter) {
  // Differs from the default Info, so the final check can tell a restored filter from a reset one.
  set_log_level(LevelFilter::Warn);
  {
    LogCapture capture(LevelFilter::Trace);
    EXPECT_EQ(log_level(), LevelFilter::Trace);
  }
  EXPECT_EQ(log_level(), LevelFilter::Warn);
  // Puts the default back for the tests that follow in this process.
  set_log_level(LevelFilter::Info);
}

TEST(Log, FileOutputsAndKeepOneRotation) {
  TempDir dir;
  auto big = dir.path() / "big.log";
  auto small = dir.path() / "small.log";
  // 101 bytes is one over the limit of 100 used below. The temporary stream closes at the end of
  // the statement, so the bytes are on disk before log_init measures the file.
  std::ofstream(big) << std::string(101, 'x');
  std::ofstream(small) << "kept\n";
  ASSERT_TRUE(
      log_init(
          {.level = LevelFilter::Debug, .to_stdout = false, .files = {{big, 100}, {small, 100}}})
          .has_value());
  log_debug("zelvo_client::auth", "after_apikey_set");
  log_trace("zelvo_client::auth", "too detailed");
  log_shutdown();

  std::string big_text = read_file(big);
  std::string small_text = read_file(small);
  EXPECT_EQ(big_text.find('x'), std::string::npos);  // the oversized file was replaced
  EXPECT_TRUE(big_text.ends_with("[DEBUG][zelvo_client::auth] after_apikey_set\n")) << big_text;
  EXPECT_TRUE(small_text.starts_with("kept\n["));  // a file under the limit is appended to
  // Skipping the 5 bytes of "kept\n" leaves exactly what the other file received, since both sinks
  // get the same line.
  EXPECT_EQ(small_text.substr(5), big_text);
  // A single line end shows that the trace record was filtered out.
  EXPECT_EQ(std::count(big_text.begin(), big_text.end(), '\n'), 1);
}

TEST(Log, UnopenableFileKeepsPreviousOutputs) {
  TempDir dir;
  auto ok = dir.path() / "ok.log";
  ASSERT_TRUE(log_init({.to_stdout = false, .files = {{ok}}}).has_value());
  // A regular file cannot act as a parent folder, so the open fails whatever rights the test runs
  // with.
  auto failed = log_init({.files = {{ok / "x.log"}}});  // under a regular file
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().kind(), ErrorKind::Io);
  // Goes through the logger of the first log_init, which the failed call did not replace.
  log_info("t", "still here");
  log_shutdown();
  EXPECT_TRUE(read_file(ok).ends_with("[INFO][t] still here\n"));
}

TEST(Log, StandardOutput) {
  ASSERT_TRUE(log_init({.level = LevelFilter::Info, .files = {}}).has_value());
  ::testing::internal::CaptureStdout();
  // The capture began after the sink was created; the line is still caught because the sink writes
  // to the redirected standard output.
  log_info("zelvo_client::server", "listening");
  log_shutdown();
  std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_TRUE(out.ends_with("[INFO][zelvo_client::server] listening\n")) << out;
}

}  // namespace
}  // namespace base
