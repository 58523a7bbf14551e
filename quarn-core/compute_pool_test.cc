#include "quarn-core/compute_pool.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include "platform/base/log.h"

namespace quarn_core {
namespace {

const std::string kWarning =
    "Number of CPUs is less than or equal to the number of IO core reservations. This is not a "
    "supported configuration. using 1 CPU for compute intensive tasks.";

TEST(ComputeThreadCount, Rule) {
  struct Case {
    std::optional<std::string_view> setting;
    size_t cpus, reservation, threads;
    bool warns;
  };
  const Case cases[] = {
      {"3", 8, 2, 3, false},          {"3", 1, 9, 3, false},
      {"0", 8, 2, 0, false},          {std::nullopt, 8, 2, 6, false},
      {std::nullopt, 2, 2, 1, true},  {std::nullopt, 1, 2, 1, false},
      {std::nullopt, 0, 2, 1, false}, {std::nullopt, 4, 0, 4, false},
      {std::nullopt, 3, 5, 1, true},
  };
  for (const Case& c : cases) {
    base::LogCapture capture;
    auto threads = compute_thread_count_from(c.setting, c.cpus, c.reservation);
    ASSERT_TRUE(threads.has_value());
    EXPECT_EQ(*threads, c.threads) << c.cpus << " cpus, reservation " << c.reservation;
    EXPECT_EQ(capture.contains(kWarning), c.warns) << c.cpus << " cpus";
    for (const base::LogRecord& record : capture.records()) {
      EXPECT_EQ(record.level, base::LogLevel::Warn);
      EXPECT_EQ(record.target, "quarn_core::compute_pool");
    }
  }
}

TEST(ComputeThreadCount, SettingsThatDoNotParseAreConfigurationErrors) {
  for (std::string_view text : {" 4", "4 ", "", "-1", "+4", "four", "99999999999999999999999"}) {
    auto threads = compute_thread_count_from(text, 8, 2);
    ASSERT_FALSE(threads.has_value()) << text;
    EXPECT_EQ(threads.error().kind(), QuarnErrorKind::InvalidInput);
    EXPECT_EQ(threads.error().cause()->display(),
              fmt::format("QUARN_CPU_THREADS must be an unsigned decimal integer, got {:?}", text));
  }
}

TEST(ComputeThreadCount, CpuThreadsIsReadOnEveryCall) {
  ASSERT_EQ(setenv("QUARN_CPU_THREADS", "3", 1), 0);
  EXPECT_EQ(compute_thread_count().value(), 3u);
  ASSERT_EQ(setenv("QUARN_CPU_THREADS", "5", 1), 0);
  EXPECT_EQ(compute_thread_count().value(), 5u);
  ASSERT_EQ(unsetenv("QUARN_CPU_THREADS"), 0);
}

// Runs in a process of its own with QUARN_IO_CORE_RESERVATION=0 (see CMakeLists.txt).
TEST(IoCoreReservationOnce, IsReadOnceAndKept) {
  const char* set = std::getenv("QUARN_IO_CORE_RESERVATION");
  if (set == nullptr || std::string_view(set) != "0") GTEST_SKIP() << "needs its own process";
  unsetenv("QUARN_CPU_THREADS");
  EXPECT_EQ(io_core_reservation().value(), 0u);
  size_t cpus = std::thread::hardware_concurrency();
  EXPECT_EQ(compute_thread_count().value(), cpus > 0 ? cpus : 1);
  ASSERT_EQ(setenv("QUARN_IO_CORE_RESERVATION", "7", 1), 0);
  EXPECT_EQ(io_core_reservation().value(), 0u);
}

// Runs in a process of its own with QUARN_IO_CORE_RESERVATION=" 1".
TEST(IoCoreReservationInvalid, IsAConfigurationError) {
  const char* set = std::getenv("QUARN_IO_CORE_RESERVATION");
  if (set == nullptr || std::string_view(set) != " 1") GTEST_SKIP() << "needs its own process";
  unsetenv("QUARN_CPU_THREADS");
  auto threads = compute_thread_count();
  ASSERT_FALSE(threads.has_value());
  EXPECT_EQ(threads.error().cause()->display(),
            "QUARN_IO_CORE_RESERVATION must be an unsigned decimal integer, got \" 1\"");
}

}  // namespace
}  // namespace quarn_core
