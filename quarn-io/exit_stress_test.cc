#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace quarn_io {
namespace {

// Runs the child to its end; a child still running after `limit` counts as hung and is
// killed. Returns the wait status, or -1 when it hung.
int run_child(const char* mode, int delay_us, std::chrono::seconds limit) {
  std::vector<std::string> env_text = {"QUARN_PROCESS_IO_THREADS_LIMIT=1", "QUARN_CPU_THREADS=2"};
  std::vector<char*> env;
  for (char** e = environ; *e != nullptr; ++e) env.push_back(*e);
  for (auto& text : env_text) env.push_back(text.data());
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  std::string path = QUARN_IO_EXIT_CHILD;
  std::string delay = std::to_string(delay_us);
  char* argv[] = {path.data(), const_cast<char*>(mode), delay.data(), nullptr};
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv, env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -2;
  const auto until = std::chrono::steady_clock::now() + limit;
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() >= until) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return status;
}

// Exiting while reads, compute jobs and log records are in flight must neither crash nor
// hang: whatever the pool threads touch outlives the exit handlers. The runs exit at
// points spread over the first two milliseconds of the work (its start, reads and jobs
// running, logging at full tilt), so that each run meets the threads in another state;
// a fault that struck one run in eight of the same exit is missed by 100 such runs with
// odds of about one in a million.
TEST(ProcessExit, ExitsCleanlyWhileWorkIsInFlight) {
  constexpr int kRuns = 100;
  for (const char* mode : {"return", "exit"}) {
    int crashes = 0;
    for (int run = 0; run < kRuns; ++run) {
      int delay_us = run * 2000 / kRuns;
      int status = run_child(mode, delay_us, std::chrono::seconds(20));
      ASSERT_NE(status, -2) << "cannot start " << QUARN_IO_EXIT_CHILD;
      ASSERT_NE(status, -1) << mode << ": run " << run << " (" << delay_us << " us) hung";
      if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        ++crashes;
        ADD_FAILURE() << mode << ": run " << run << " (" << delay_us << " us) ended with status "
                      << status;
      }
    }
    EXPECT_EQ(crashes, 0) << mode;
  }
}

}  // namespace
}  // namespace quarn_io
