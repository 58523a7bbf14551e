/*
 * Works out how many CPUs the process may use: the smaller of its scheduling affinity and its
 * cgroup v2 quota. A source that yields nothing drops out, with the hardware thread count standing
 * in for a missing affinity. The result is at least 1.
 */
#include "platform/base/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace base {

namespace {

std::optional<size_t> affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) != 0) return std::nullopt;
  int count = CPU_COUNT(&set);
  if (count <= 0) return std::nullopt;
  return static_cast<size_t>(count);
}

std::optional<size_t> parse_count(std::string_view text) {
  size_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // Text left over after the digits fails too, so "100x" gives nullopt, not 100.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// The quota of the cgroup this process belongs to (cgroup v2 only: its "0::<path>" line).
std::optional<size_t> cgroup_cpus() {
  std::ifstream membership("/proc/self/cgroup");
  std::string line;
  std::string path;
  while (std::getline(membership, line)) {
    if (line.rfind("0::", 0) == 0) path = line.substr(3);
  }
  if (path.empty()) return std::nullopt;
  std::ifstream cpu_max("/sys/fs/cgroup" + path + "/cpu.max");
  // The listed path may not exist under this mount, as can happen in a container; the mount's root
  // is tried next.
  if (!cpu_max) cpu_max.open("/sys/fs/cgroup/cpu.max");
  std::string text;
  if (!cpu_max || !std::getline(cpu_max, text)) return std::nullopt;
  return cpus_from_cgroup_quota(text);
}

}  // namespace

std::optional<size_t> cpus_from_cgroup_quota(std::string_view cpu_max) {
  size_t space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  std::string_view quota_text = cpu_max.substr(0, space);
  std::string_view period_text = cpu_max.substr(space + 1);
  while (!period_text.empty() && (period_text.back() == '\n' || period_text.back() == ' ')) {
    period_text.remove_suffix(1);
  }
  if (quota_text == "max") return std::nullopt;
  std::optional<size_t> quota = parse_count(quota_text);
  std::optional<size_t> period = parse_count(period_text);
  if (!quota || !period || *period == 0) return std::nullopt;
  // Rounds up: "150000 100000" gives 249999 / 100000 = 2, and a quota of 0 still gives 1.
  return std::max<size_t>(1, (*quota + *period - 1) / *period);
}

size_t available_cpus() {
  // hardware_concurrency() may return 0 when the count is unknown, hence the floor of 1.
  size_t cpus = affinity_cpus().value_or(std::max(1u, std::thread::hardware_concurrency()));
  if (std::optional<size_t> quota = cgroup_cpus()) cpus = std::min(cpus, *quota);
  return std::max<size_t>(cpus, 1);
}

}  // namespace base
