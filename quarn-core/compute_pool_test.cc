/*
 * Tests the thread-count rule over given inputs, the reading of the two settings, and the running
 * of jobs on the pool. The reservation and the pool are fixed once per process, so tests that need
 * a particular value look at the environment first and skip unless it was already set. Jobs are
 * held and released by semaphores or a condition variable, with ten-second limits on the timed
 * waits.
 */
#include "quarn-core/compute_pool.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <semaphore>
#include <thread>

#include "platform/base/cpus.h"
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
  // The first three rows show a setting winning over the other inputs, even when it is 0. Without
  // one, 8 less 2 gives 6; 2 less 2 and 3 less 5 give 1 with a warning, while 1 or 0 processors
  // give 1 silently.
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
  // Blanks, empty text, signs, words and a number too large for size_t are refused, and the
  // message must quote the text as given.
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
  // Later tests in the same process would otherwise inherit the 5.
  ASSERT_EQ(unsetenv("QUARN_CPU_THREADS"), 0);
}

// Runs in a process of its own with QUARN_IO_CORE_RESERVATION=0 (see CMakeLists.txt).
TEST(IoCoreReservationOnce, IsReadOnceAndKept) {
  const char* set = std::getenv("QUARN_IO_CORE_RESERVATION");
  if (set == nullptr || std::string_view(set) != "0") GTEST_SKIP() << "needs its own process";
  // A thread setting would win, and the count below would then not depend on the reservation.
  unsetenv("QUARN_CPU_THREADS");
  EXPECT_EQ(io_core_reservation().value(), 0u);
  EXPECT_EQ(compute_thread_count().value(), base::available_cpus());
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

std::string thread_name() {
  // Linux limits a thread name to 16 bytes with its terminator, so the buffer holds any name in
  // full.
  char name[16] = {};
  pthread_getname_np(pthread_self(), name, sizeof(name));
  return name;
}

TEST(SpawnComputeTask, RunsOnTheComputePoolAndYieldsWhatTheJobReturned) {
  auto named = spawn_compute_task([]() -> Result<std::string> { return thread_name(); });
  EXPECT_EQ(named.get().value(), "quarn-cpu");

  uint32_t line = 0;
  auto failing = spawn_compute_task([&line]() -> Result<int> {
    // Records the line on which the error is made, so the two statements must stay on adjacent
    // lines. The test reads the variable after get has returned, when the job has finished writing
    // it.
    line = __LINE__ + 1;
    return std::unexpected(QuarnError::schema("no"));
  });
  Result<int> result = failing.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), QuarnErrorKind::Schema);
  EXPECT_EQ(result.error().text(), "no");
  EXPECT_EQ(result.error().location()->line, line);
}

TEST(SpawnComputeTask, DroppingTheFutureLetsTheJobRunToItsEnd) {
  // Declared outside the inner block because the job still uses both semaphores after its future
  // is gone.
  std::binary_semaphore release(0), finished(0);
  {
    auto future = spawn_compute_task([&]() -> Result<void> {
      // Holds the job back until the future has been destroyed; otherwise it might finish first
      // and the test would prove nothing.
      release.acquire();
      finished.release();
      return {};
    });
  }
  release.release();
  EXPECT_TRUE(finished.try_acquire_for(std::chrono::seconds(10)));
}

// Runs in a process of its own with QUARN_CPU_THREADS=3 (see CMakeLists.txt).
TEST(ComputePoolOfThree, RunsThreeJobsAtOnceAndQueuesTheFourth) {
  const char* set = std::getenv("QUARN_CPU_THREADS");
  if (set == nullptr || std::string_view(set) != "3") GTEST_SKIP() << "needs its own process";
  std::mutex mu;
  std::condition_variable cv;
  int started = 0;
  bool released = false;
  auto job = [&]() -> Result<int> {
    std::unique_lock lock(mu);
    int order = ++started;
    cv.notify_all();
    // Waiting gives up the mutex, so the other jobs can enter and count themselves while this one
    // keeps its pool thread occupied.
    cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    return order;
  };
  std::vector<ComputeFuture<int>> futures;
  for (int i = 0; i < 4; ++i) futures.push_back(spawn_compute_task(job));
  {
    // The lock is confined to this block; if it were held through the pause, a fourth job could
    // not raise the count and would go unnoticed.
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return started == 3; }));
  }
  // Gives a fourth job, if one were started too early, time to show up in the count.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(started, 3);
    released = true;
  }
  cv.notify_all();
  for (auto& future : futures) EXPECT_TRUE(future.get().has_value());
  // Read without the mutex: each get has returned, so no job is still writing the count.
  EXPECT_EQ(started, 4);
}

// Runs in a process of its own with QUARN_CPU_THREADS=0.
TEST(ComputePoolOfZero, IsAConfigurationErrorOnEveryTry) {
  const char* set = std::getenv("QUARN_CPU_THREADS");
  if (set == nullptr || std::string_view(set) != "0") GTEST_SKIP() << "needs its own process";
  // The second try must report the same error, so a failed build is not mistaken for a finished
  // pool.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto pool = compute_runtime();
    ASSERT_FALSE(pool.has_value());
    EXPECT_EQ(pool.error().kind(), QuarnErrorKind::InvalidInput);
    EXPECT_EQ(pool.error().cause()->display(), "Max blocking threads cannot be set to 0");
  }
  // Without a pool the job is not run; its future carries the pool's error and get hands that
  // back.
  auto job = spawn_compute_task([]() -> Result<int> { return 1; });
  EXPECT_EQ(job.get().error().kind(), QuarnErrorKind::InvalidInput);
}

}  // namespace
}  // namespace quarn_core
