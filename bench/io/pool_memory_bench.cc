// What the process keeps after a read: a scan of a file of 24 MiB (in the file cache) through
// the I/O scheduler, in requests of 64 KiB and 1 MiB from 1 and 4 threads, each thread
// holding a window of 16 results as a table scan does. Printed per case: the resident size
// above the one before the scan once every result was dropped, and again one second later,
// beside the goal: read buffers that no one holds go back to the system within a second of
// idleness, so that a second after a scan the process holds at most a few MiB more than
// before it. Each case runs in a fresh process of its own, so that one case's buffers are
// not the next one's start.

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "quarn-io/object_reader.h"
#include "quarn-io/scheduler.h"
#include "quarn-io/storage_options.h"

extern char** environ;

namespace {

using quarn_io::Range;

constexpr uint64_t kFileSize = uint64_t(24) << 20;
constexpr size_t kWindow = 16;
constexpr double kGoalMiB = 4;

uint64_t resident_kib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::strtoull(line.c_str() + 6, nullptr, 10);
  }
  return 0;
}

// One scan of `path` in this process; prints "<MiB kept at the end> <MiB kept a second later>".
int run_child(const std::string& path, uint64_t request, int threads) {
  auto resolved = quarn_io::resolve_local_file_uri(path);
  if (!resolved) return 1;
  auto scheduler = quarn_io::ScanScheduler::create(
      resolved->store, *quarn_io::default_io_buffer_size(resolved->store->io_parallelism));
  if (!scheduler) return 1;
  auto file = (*scheduler)->open_file(resolved->path, 0);
  if (!file) return 1;
  const uint64_t before = resident_kib();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      std::deque<quarn_io::ReadFuture> window;
      for (uint64_t start = uint64_t(t) * request; start < kFileSize;
           start += uint64_t(threads) * request) {
        if (window.size() == kWindow) {
          (void)window.front().get_one();
          window.pop_front();
        }
        window.push_back(file->submit_one({start, std::min(kFileSize, start + request)}, 0));
      }
      for (auto& f : window) (void)f.get_one();
    });
  }
  for (auto& worker : workers) worker.join();
  const uint64_t after = resident_kib();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const uint64_t later = resident_kib();
  fmt::print("{} {}\n", double(after - std::min(after, before)) / 1024,
             double(later - std::min(later, before)) / 1024);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 5 && std::strcmp(argv[1], "--child") == 0)
    return run_child(argv[4], std::strtoull(argv[2], nullptr, 10), std::atoi(argv[3]));
  std::string path = (std::filesystem::temp_directory_path() /
                      fmt::format("quarn-pool-memory-bench-{}", ::getpid()))
                         .string();
  {
    std::string content(kFileSize, '\0');
    for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + (i * 7 + i / 4093) % 26);
    std::ofstream(path, std::ios::binary).write(content.data(), std::streamsize(content.size()));
  }
  fmt::print("resident size above the start of a scan of 24 MiB, read buffers dropped (MiB):\n");
  int status = 0;
  for (uint64_t request : {uint64_t(64) << 10, uint64_t(1) << 20}) {
    for (int threads : {1, 4}) {
      std::string request_text = std::to_string(request);
      std::string threads_text = std::to_string(threads);
      char* child_argv[] = {argv[0],
                            const_cast<char*>("--child"),
                            request_text.data(),
                            threads_text.data(),
                            path.data(),
                            nullptr};
      int fds[2];
      if (::pipe(fds) != 0) return 1;
      posix_spawn_file_actions_t actions;
      posix_spawn_file_actions_init(&actions);
      posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
      posix_spawn_file_actions_addclose(&actions, fds[0]);
      pid_t pid = 0;
      const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, child_argv, environ);
      posix_spawn_file_actions_destroy(&actions);
      ::close(fds[1]);
      std::string out;
      char chunk[256];
      for (ssize_t n; (n = ::read(fds[0], chunk, sizeof chunk)) > 0;) out.append(chunk, size_t(n));
      ::close(fds[0]);
      int child = 1;
      if (spawned == 0) ::waitpid(pid, &child, 0);
      double at_end = 0, later = 0;
      if (spawned != 0 || child != 0 || std::sscanf(out.c_str(), "%lf %lf", &at_end, &later) != 2) {
        fmt::print("  {:>4} KiB x {} threads: the scan failed\n", request >> 10, threads);
        status = 1;
        continue;
      }
      fmt::print(
          "  {:>4} KiB x {} threads: at the end {:6.1f}, a second later {:6.1f} (goal {:.0f}){}\n",
          request >> 10, threads, at_end, later, kGoalMiB, later <= kGoalMiB ? "" : " MISSED");
      if (later > kGoalMiB) status = 1;
    }
  }
  std::filesystem::remove(path);
  return status;
}
