#pragma once

// How many CPUs this process may run on. A machine's processor count overstates it
// whenever the process is confined: an affinity mask (taskset, a container's cpuset) or a
// cgroup CPU quota. Pools sized from it start more threads than can ever run at once.

#include <cstddef>
#include <optional>
#include <string_view>

namespace base {

// The smallest of the CPUs in the affinity mask and the cgroup v2 quota (rounded up), and
// never less than 1. Read afresh on each call; thread-safe.
size_t available_cpus();

// The CPUs a cgroup v2 "cpu.max" text allows ("max 100000" is no limit, "150000 100000"
// is two), or nothing when it sets no limit or cannot be read.
std::optional<size_t> cpus_from_cgroup_quota(std::string_view cpu_max);

}  // namespace base
