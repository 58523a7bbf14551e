/*
 * Starts programs by fork and exec, each in a process group of its own, and ends them by
 * signalling the whole group. A handle is either empty, with pid_ at -1, or owns one child and
 * possibly a pipe's read end; a move hands both over, and destruction goes through stop(). stop()
 * relies on wait(), which polls exited(), the one place that reaps the child and keeps its status.
 * Apart from the handles, children_of() scans /proc.
 */
#include "tests/e2e/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <thread>
#include <utility>

namespace e2e {

namespace fs = std::filesystem;

namespace {

// The pointers lead into `texts`, which must outlive them unchanged; exec needs the closing null.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& text : texts) out.push_back(text.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::optional<ChildProcess> ChildProcess::start(const Launch& launch, std::string* error) {
  // Everything the child needs is made before the fork: after it only system calls run.
  std::vector<std::string> argv = launch.argv, env = launch.env;
  std::vector<char*> argv_p = pointers(argv), env_p = pointers(env);
  const std::string cwd = launch.cwd.string();
  const std::string out = launch.out.empty() ? "/dev/null" : launch.out.string();
  const std::string err = launch.err.empty() ? "/dev/null" : launch.err.string();
  int pipe_fds[2] = {-1, -1};
  if (launch.pipe_fd >= 0 && ::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *error = std::string("pipe: ") + std::strerror(errno);
    return std::nullopt;
  }
  const pid_t parent = ::getpid();
  const pid_t pid = ::fork();
  if (pid < 0) {
    *error = std::string("fork: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // If the parent died before prctl took effect, no death signal would ever come; a changed
    // parent pid reveals that.
    if (::getppid() != parent) ::_exit(127);
    const int in_fd = ::open("/dev/null", O_RDONLY);
    // With O_APPEND, out and err may name the same file without overwriting each other.
    const int out_fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    const int err_fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    // start() has already succeeded for the caller, so setup failures show only as exit codes: 126
    // here, 125 for the directory, 127 for exec.
    if (in_fd < 0 || out_fd < 0 || err_fd < 0) ::_exit(126);
    ::dup2(in_fd, 0);
    ::dup2(out_fd, 1);
    ::dup2(err_fd, 2);
    if (launch.pipe_fd >= 0) ::dup2(pipe_fds[1], launch.pipe_fd);  // dup2 clears CLOEXEC
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) ::_exit(125);
    ::execvpe(argv_p[0], argv_p.data(), env_p.data());
    ::_exit(127);
  }
  ::setpgid(pid, pid);  // also here, so that the group exists before `start` returns
  ChildProcess child;
  child.pid_ = pid;
  // While the parent held the write end too, a child's death would never read as end of file.
  if (launch.pipe_fd >= 0) {
    ::close(pipe_fds[1]);
    child.pipe_read_ = pipe_fds[0];
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept { *this = std::move(other); }

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Ends the process held so far, which can block for the grace period and longer.
    stop();
    pid_ = std::exchange(other.pid_, -1);
    pipe_read_ = std::exchange(other.pipe_read_, -1);
    reaped_ = other.reaped_;
    status_ = other.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { stop(); }

std::optional<std::string> ChildProcess::read_pipe_line(std::chrono::milliseconds timeout) {
  if (pipe_read_ < 0) return std::nullopt;
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // Polls in 100 ms slices to recheck the deadline, and reads single bytes so that nothing past
  // the newline is consumed. End of file before a newline discards the partial line.
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{pipe_read_, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    const ssize_t n = ::read(pipe_read_, &c, 1);
    if (n <= 0) return std::nullopt;
    if (c == '\n') return line;
    line += c;
  }
  return std::nullopt;
}

bool ChildProcess::exited(int* status) {
  if (pid_ <= 0) return true;
  if (!reaped_) {
    int s = 0;
    // A child can be reaped only once, so later calls answer from the kept status.
    if (::waitpid(pid_, &s, WNOHANG) == pid_) {
      reaped_ = true;
      status_ = s;
    }
  }
  if (reaped_ && status) *status = status_;
  return reaped_;
}

bool ChildProcess::wait(std::chrono::milliseconds timeout, int* status) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!exited(status)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void ChildProcess::stop(std::chrono::milliseconds grace) {
  if (pid_ <= 0) return;
  // The group outlives its leader when the leader has started children of its own.
  ::kill(-pid_, SIGTERM);
  if (!wait(grace)) {
    ::kill(-pid_, SIGKILL);
    wait(std::chrono::milliseconds(10000));
  }
  ::kill(-pid_, SIGKILL);
  if (pipe_read_ >= 0) ::close(pipe_read_);
  pipe_read_ = -1;
  pid_ = -1;
}

std::vector<int> children_of(int pid) {
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "stat");
    std::string stat;
    std::getline(in, stat);
    // pid (comm) state ppid ...: the name may hold blanks and parentheses.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) continue;
    if (ppid == pid && state != 'Z') out.push_back(std::stoi(name));
  }
  return out;
}

}  // namespace e2e
