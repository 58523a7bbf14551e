#pragma once

// The summary of a benchmark beside its peer: a console reporter that keeps each
// benchmark's adjusted real time by name, and one line per comparison with both figures
// and their ratio ("-" where a side did not run).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace bench {

class CollectingReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      if (!run.error_occurred) times_[run.run_name.function_name] = run.GetAdjustedRealTime();
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::optional<double> get(const std::string& name) const {
    const auto found = times_.find(name);
    if (found == times_.end()) return std::nullopt;
    return found->second;
  }

 private:
  std::map<std::string, double> times_;
};

inline void ratio_line(const CollectingReporter& reporter, const char* what, const char* ours,
                       const char* peer) {
  const auto a = reporter.get(ours);
  const auto b = reporter.get(peer);
  fmt::print("  {:<30} ours {:>10} peer {:>10} ours/peer {:>6}\n", what,
             a ? fmt::format("{:.3f}", *a) : "-", b ? fmt::format("{:.3f}", *b) : "-",
             a && b ? fmt::format("{:.2f}", *a / *b) : "-");
}

// The program's exit code: a benchmark built without its peer library reports the
// missing figures as an error.
inline int peer_exit_code(bool built_with_peer) {
  if (built_with_peer) return 0;
  fmt::print(stderr,
             "\nerror: built without the peer library (libfaiss-dev was not found when the build "
             "was configured): its figures are missing\n");
  return 1;
}

}  // namespace bench
