#pragma once

// One running program per profile. Two programs on one data folder would both index a new
// picture and leave two rows for it, so start-up takes an advisory lock on
// "<data folder>/zelvo.lock" and keeps it for the life of the process; the system gives
// it up when the process ends, however it ends, so no stale lock survives a crash. The
// file holds the holder's process id, for the second start's message.
//
// The descriptor is not inherited by programs the application starts (the opener's
// helpers), which therefore never keep the lock. Thread-compatible; movable.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace zelvo_client {

inline constexpr std::string_view kProfileLockName = "zelvo.lock";

class ProfileLock {
 public:
  // The lock of `dir` (which must exist). Held elsewhere: "Zelvo is already running with
  // the profile <dir> (process <pid>). Use its window, or close it before starting Zelvo
  // again." Any other failure: "Failed to lock the profile <file>: <system error>".
  static std::expected<ProfileLock, std::string> acquire(const std::filesystem::path& dir);

  ProfileLock(ProfileLock&& other) noexcept;
  ProfileLock& operator=(ProfileLock&& other) noexcept;
  ProfileLock(const ProfileLock&) = delete;
  ProfileLock& operator=(const ProfileLock&) = delete;
  ~ProfileLock();

 private:
  explicit ProfileLock(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// The lock of the data folder (`data_dir`), or the text start-up stops with.
std::expected<ProfileLock, std::string> lock_profile();

// Asks the program that holds the lock of `dir` to bring its window to the front: the
// process named in the lock file gets SIGUSR2, provided it still holds the lock and runs
// this same executable (a number left by another program is never signalled). True when
// the request was sent.
bool raise_holder(const std::filesystem::path& dir);
// `raise_holder` of the data folder.
bool raise_profile_holder();

}  // namespace zelvo_client
