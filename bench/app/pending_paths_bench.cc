// 10,000 picture paths queued, tested and finished by 8 threads at once, the traffic of
// several folder commands sharing the pending set, beside the same operations on a
// `std::unordered_map` behind one mutex (no expiry, no cancellation), in one run.

#include <benchmark/benchmark.h>

#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "bench/peer_report.h"
#include "src/pending_paths.h"

namespace {

constexpr int kPaths = 10'000;
constexpr int kThreads = 8;

const std::vector<std::string>& paths() {
  static const std::vector<std::string>& all = *new std::vector<std::string>([] {
    std::vector<std::string> out;
    for (int i = 0; i < kPaths; ++i) {
      out.push_back("/home/user/Pictures/2024/trip-" + std::to_string(i % 97) + "/IMG_" +
                    std::to_string(100000 + i) + ".jpg");
    }
    return out;
  }());
  return all;
}

class LockedMap {
 public:
  void queue(const std::string& path) {
    std::lock_guard lock(mu_);
    map_.insert_or_assign(path, std::nullopt);
  }
  bool is_pending(const std::string& path) const {
    std::lock_guard lock(mu_);
    return map_.contains(path);
  }
  void finish(const std::string& path) {
    std::lock_guard lock(mu_);
    map_.erase(path);
  }

 private:
  mutable std::mutex mu_;
  std::unordered_map<std::string, std::optional<std::string>> map_;
};

// Each thread takes its share of the paths: queue all, test all, finish all.
template <class Set>
void run(benchmark::State& state, Set& set) {
  const auto& all = paths();
  const size_t share = all.size() / kThreads;
  const size_t first = size_t(state.thread_index()) * share;
  for (auto _ : state) {
    size_t live = 0;
    for (size_t i = first; i < first + share; ++i) set.queue(all[i]);
    for (size_t i = first; i < first + share; ++i) live += set.is_pending(all[i]);
    for (size_t i = first; i < first + share; ++i) set.finish(all[i]);
    benchmark::DoNotOptimize(live);
  }
  state.SetItemsProcessed(state.iterations() * int64_t(share) * 3);
}

void BM_pending_set(benchmark::State& state) {
  static zelvo_client::PendingPaths& set = *new zelvo_client::PendingPaths();
  run(state, set);
}

void BM_locked_map(benchmark::State& state) {
  static LockedMap& set = *new LockedMap();
  run(state, set);
}

BENCHMARK(BM_pending_set)->Threads(kThreads)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_locked_map)->Threads(kThreads)->UseRealTime()->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\nsummary (ms per 10,000 paths queued, tested and finished by {} threads):\n",
             kThreads);
  bench::ratio_line(reporter, "queue + is pending + finish", "BM_pending_set", "BM_locked_map",
                    1e3);
  benchmark::Shutdown();
  return 0;
}
