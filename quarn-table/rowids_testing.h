#pragma once

// Helpers for the row-id tests.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "quarn-table/rowids.h"

namespace quarn_table::testing {

// A sequence of `Range` segments [a, b).
inline RowIdSequence ranges(std::vector<std::pair<uint64_t, uint64_t>> rs) {
  RowIdSequence s;
  for (auto [a, b] : rs) s.segments.push_back(U64Segment{U64Segment::Range{a, b}});
  return s;
}

// Runs `check` in a forked child whose address space may grow by at most `extra_bytes`
// beyond what it has mapped at the fork, and which is killed after `seconds`. True when
// `check` returned true there; an allocation past the limit ends the child, and so fails.
inline bool passes_within(uint64_t extra_bytes, unsigned seconds,
                          const std::function<bool()>& check) {
  std::fflush(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    uint64_t mapped_kib = 0;
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
      if (line.rfind("VmSize:", 0) == 0) mapped_kib = std::stoull(line.substr(7));
    }
    const rlim_t limit = mapped_kib * 1024 + extra_bytes;
    const rlimit rl{limit, limit};
    if (mapped_kib == 0 || ::setrlimit(RLIMIT_AS, &rl) != 0) ::_exit(3);
    // An allocation past the limit ends the child at once, before anything can unwind
    // into the test runner it is a copy of.
    std::set_new_handler([] { ::_exit(2); });
    ::alarm(seconds);
    ::_exit(check() ? 0 : 1);
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid) return false;
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quarn_table::testing
