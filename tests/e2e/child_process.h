#pragma once

// Child processes of the end-to-end test: each runs in a process group of its own with
// exactly the environment it is given, its output in files, and is killed with its whole
// group when the handle goes (and by the kernel when the test process dies first).

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace e2e {

struct Launch {
  std::vector<std::string> argv;           // argv[0] is a path or a name found on PATH
  std::vector<std::string> env;            // "NAME=value", the whole environment
  std::filesystem::path cwd;               // empty: the test's own
  std::filesystem::path out, err;          // empty: /dev/null
  // A pipe whose read end the parent keeps and whose write end is this descriptor in the
  // child (Xvfb's -displayfd); -1 for none.
  int pipe_fd = -1;
};

class ChildProcess {
 public:
  static std::optional<ChildProcess> start(const Launch& launch, std::string* error);
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ~ChildProcess();

  int pid() const { return pid_; }
  // The first line the child writes to its pipe, within `timeout`.
  std::optional<std::string> read_pipe_line(std::chrono::milliseconds timeout);
  // Whether it has ended; its status then in `status` (as waitpid gives it).
  bool exited(int* status = nullptr);
  // Waits up to `timeout` for the end.
  bool wait(std::chrono::milliseconds timeout, int* status = nullptr);
  // SIGTERM to the group, SIGKILL after `grace`, then reaps.
  void stop(std::chrono::milliseconds grace = std::chrono::milliseconds(3000));

 private:
  ChildProcess() = default;
  int pid_ = -1;
  int pipe_read_ = -1;
  bool reaped_ = false;
  int status_ = 0;
};

// The pids of the living processes whose parent is `pid`.
std::vector<int> children_of(int pid);

}  // namespace e2e
