#include "platform/base/cpus.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

namespace base {
namespace {

TEST(CgroupQuota, ReadsTheCpuMaxText) {
  struct Case {
    std::string_view text;
    std::optional<size_t> cpus;
  };
  const Case cases[] = {
      {"max 100000", std::nullopt}, {"max 100000\n", std::nullopt},
      {"200000 100000", 2},         {"150000 100000\n", 2},
      {"50000 100000", 1},          {"100000 0", std::nullopt},
      {"", std::nullopt},           {"abc 100000", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(cpus_from_cgroup_quota(c.text), c.cpus) << c.text;
  }
}

// A process confined to one CPU by its affinity mask sees one CPU, whatever the machine
// has; checked in a child so that this process keeps its own mask.
TEST(AvailableCpus, FollowsTheAffinityMask) {
  EXPECT_GE(available_cpus(), 1u);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof(mask), &mask) != 0) ::_exit(2);
    int first = 0;
    while (first < CPU_SETSIZE && !CPU_ISSET(first, &mask)) ++first;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(first, &set);
    if (::sched_setaffinity(0, sizeof(set), &set) != 0) ::_exit(2);
    ::_exit(available_cpus() == 1 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace base
