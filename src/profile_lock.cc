/*
 * Lets one process at a time hold a profile through a non-blocking flock, and lets a refused
 * second start signal the first. `acquire` opens the lock file, takes the lock and only then
 * writes its own process id; the descriptor inside `ProfileLock` carries the lock until it is
 * closed. `raise_holder` reads that id back, but acts on it only while a probe finds the lock
 * taken and /proc shows the same executable.
 */
#include "src/profile_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <string>
#include <utility>

#include "src/path_utils.h"

namespace zelvo_client {

namespace {

// The process id the holder wrote, or "unknown" when the file says none.
std::string holder_of(int fd) {
  char text[32] = {};
  const ssize_t n = pread(fd, text, sizeof text - 1, 0);
  std::string pid = n > 0 ? std::string(text, static_cast<size_t>(n)) : std::string();
  while (!pid.empty() && (pid.back() == '\n' || pid.back() == ' ')) pid.pop_back();
  // Digits only, since the text becomes a folder name under /proc and a number to signal: "4711"
  // passes, "-1" gives "unknown".
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return "unknown";
  return pid;
}

// Empty when the link cannot be read, for example because the process has ended; `raise_holder`
// then finds no match.
std::filesystem::path executable_of(const std::string& pid) {
  std::error_code ec;
  auto path = std::filesystem::read_symlink(std::filesystem::path("/proc") / pid / "exe", ec);
  return ec ? std::filesystem::path() : path;
}

}  // namespace

std::expected<ProfileLock, std::string> ProfileLock::acquire(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / std::string(kProfileLockName);
  // No O_TRUNC: the lock is not ours yet, and truncating would wipe the holder's number.
  const int fd = open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected("Failed to lock the profile " + file.string() + ": " +
                           std::strerror(errno));
  }
  if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because the calls that build the message may change errno.
    const int error = errno;
    std::string text =
        error == EWOULDBLOCK
            ? "Zelvo is already running with the profile " + dir.string() + " (process " +
                  holder_of(fd) + "). Use its window, or close it before starting Zelvo again."
            : "Failed to lock the profile " + file.string() + ": " + std::strerror(error);
    close(fd);
    return std::unexpected(std::move(text));
  }
  // Only for the message of a second start: a failed write leaves the lock as good.
  const std::string pid = std::to_string(getpid()) + "\n";
  // Emptied first, or "789" written over "123456" would leave "789", a line break and "56".
  if (ftruncate(fd, 0) == 0) (void)!pwrite(fd, pid.data(), pid.size(), 0);
  return ProfileLock(fd);
}

// The source is left with -1, so its destructor does not close the descriptor and drop the lock.
ProfileLock::ProfileLock(ProfileLock&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

ProfileLock& ProfileLock::operator=(ProfileLock&& other) noexcept {
  if (this != &other) {
    // Closing gives up the lock held so far.
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

ProfileLock::~ProfileLock() {
  if (fd_ >= 0) close(fd_);
}

bool raise_holder(const std::filesystem::path& dir) {
  const std::filesystem::path file = dir / std::string(kProfileLockName);
  const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  // Held still: the number in the file is the holder's.
  const bool held = flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  const std::string pid = holder_of(fd);
  // Also drops the shared lock that the probe gets when nobody holds the file.
  close(fd);
  if (!held || pid == "unknown") return false;
  const std::filesystem::path ours = executable_of("self");
  if (ours.empty() || executable_of(pid) != ours) return false;
  pid_t number = 0;
  // A digit string too large for `pid_t` ends here as out of range.
  if (std::from_chars(pid.data(), pid.data() + pid.size(), number).ec != std::errc()) return false;
  return kill(number, SIGUSR2) == 0;
}

bool raise_profile_holder() {
  auto dir = data_dir();
  return dir && raise_holder(*dir);
}

std::expected<ProfileLock, std::string> lock_profile() {
  auto dir = data_dir();
  if (!dir) return std::unexpected("Failed to get the data dir: " + app_error_debug(dir.error()));
  return ProfileLock::acquire(*dir);
}

}  // namespace zelvo_client
