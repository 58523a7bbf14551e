#pragma once

// What the benchmarks that race a peer library share: a console reporter that keeps each
// benchmark's time for the summary table, and the exit that fails the run when the peer
// was not built in (a missing peer is a missing figure, not a skipped line).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

// Keeps, per benchmark, the best real time of an iteration over its repetitions: on a
// shared machine the slower repetitions measure the neighbours. Times are looked up by
// the full benchmark name ("BM_X/8/real_time") or by the bare function name ("BM_X").
class PeerReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.error_occurred || run.run_type != Run::RT_Iteration || run.iterations == 0) continue;
      const double seconds = run.real_accumulated_time / static_cast<double>(run.iterations);
      keep(run.benchmark_name(), seconds);
      keep(run.run_name.function_name, seconds);
    }
  }

  std::optional<double> seconds(const std::string& name) const {
    const auto found = seconds_.find(name);
    if (found == seconds_.end()) return std::nullopt;
    return found->second;
  }

 private:
  void keep(const std::string& name, double seconds) {
    const auto [it, added] = seconds_.emplace(name, seconds);
    if (!added) it->second = std::min(it->second, seconds);
  }

  std::map<std::string, double> seconds_;
};

// One summary line: both sides' times in the unit `what` names (`scale` turns seconds into
// it) and their ratio, "-" where a side did not run.
inline void ratio_line(const PeerReporter& reporter, const char* what, const char* ours,
                       const char* peer, double scale) {
  const auto in_unit = [&](const char* name) -> std::optional<double> {
    const auto seconds = reporter.seconds(name);
    if (!seconds) return std::nullopt;
    return *seconds * scale;
  };
  const auto a = in_unit(ours);
  const auto b = in_unit(peer);
  fmt::print("  {:<30} ours {:>10} peer {:>10} ours/peer {:>6}\n", what,
             a ? fmt::format("{:.3f}", *a) : "-", b ? fmt::format("{:.3f}", *b) : "-",
             a && b ? fmt::format("{:.2f}", *a / *b) : "-");
}

// The exit status of a peer benchmark: 0 when the peer ran beside ours, 1 with the reason
// when the build found no peer library.
inline int peer_exit_status(bool built_with_peer, const char* package) {
  if (built_with_peer) return 0;
  fmt::print(stderr,
             "\nerror: built without the peer library ({} was not found when the build was "
             "configured): its figures are missing\n",
             package);
  return 1;
}

#ifdef QUARN_BENCH_WITH_PEER
inline constexpr bool kBuiltWithPeer = true;
#else
inline constexpr bool kBuiltWithPeer = false;
#endif

}  // namespace bench
