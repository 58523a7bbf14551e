// `search_results_json` over 100,000 results beside the tree way: an ordered nlohmann
// tree of the same eight members per result, dumped compact.

#include <benchmark/benchmark.h>

#include <cmath>

#include "bench/peer_report.h"
#include "src/models.h"

namespace {

// The first call builds the list and later calls return the same one, so both benchmarks read
// identical data. The heap object is not deleted, so no destructor runs for it at exit.
const std::vector<zelvo_client::ZelvoResult>& results() {
  static const auto& all = *new std::vector<zelvo_client::ZelvoResult>([] {
    std::vector<zelvo_client::ZelvoResult> out;
    out.reserve(100'000);
    for (int i = 0; i < 100'000; ++i) {
      const std::string n = std::to_string(i);
      // Row 0 has idxed false and no desc; row 1 has idxed true and a desc whose quotes need
      // escaping in JSON. The score is set and finite in each row, about 1.37 in row 100.
      out.push_back(
          {"0123456789abcdef0123456789ab" + n, "picture_" + n + ".jpg",
           "/home/ana/Pictures/holiday/picture_" + n + ".jpg", "/home/ana/Pictures/holiday",
           "/home/ana/.zelvo/thumbnails/ba7816bf8f01cfea414140de5dae2223b00361a39617"
           "7a9cb410ff61f20015ad/" +
               n + ".jpg",
           i % 3 != 0,
           i % 5 == 0 ? std::nullopt : std::optional<std::string>("a dog on a \"beach\" at dusk"),
           std::optional<float>(static_cast<float>(i) * 0.0137f)});
    }
    return out;
  }());
  return all;
}

// The whole tree is in memory before dump writes it out. ordered_json keeps insertion order, so
// the order of the assignments below is the member order in the text.
std::string tree_json(const std::vector<zelvo_client::ZelvoResult>& list) {
  nlohmann::ordered_json array = nlohmann::ordered_json::array();
  for (const auto& r : list) {
    nlohmann::ordered_json object;
    object["id"] = r.id;
    object["name"] = r.name;
    object["path"] = r.path;
    object["root"] = r.root;
    object["thumbnail"] = r.thumbnail;
    object["idxed"] = r.idxed;
    object["desc"] = r.desc ? nlohmann::ordered_json(*r.desc) : nlohmann::ordered_json(nullptr);
    // JSON has no form for NaN or infinity, so these become null like an absent score; the
    // presence test must come before the dereference.
    object["score"] = r.score && std::isfinite(*r.score) ? nlohmann::ordered_json(*r.score)
                                                         : nlohmann::ordered_json(nullptr);
    array.push_back(std::move(object));
  }
  return array.dump();
}

void BM_SearchResultsJson(benchmark::State& state) {
  // Fetched before the timed loop, so that building the list is not measured.
  const auto& list = results();
  for (auto _ : state) benchmark::DoNotOptimize(zelvo_client::search_results_json(list));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(list.size()));
}
BENCHMARK(BM_SearchResultsJson)->Unit(benchmark::kMillisecond)->Repetitions(5);

void BM_NlohmannTreeDump(benchmark::State& state) {
  const auto& list = results();
  for (auto _ : state) benchmark::DoNotOptimize(tree_json(list));
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(list.size()));
}
BENCHMARK(BM_NlohmannTreeDump)->Unit(benchmark::kMillisecond)->Repetitions(5);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::PeerReporter reporter;
  // The run fills the reporter that ratio_line takes below, so it has to come first.
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\nsummary (ms per 100,000 results):\n");
  bench::ratio_line(reporter, "results json", "BM_SearchResultsJson", "BM_NlohmannTreeDump", 1e3);
  benchmark::Shutdown();
  return 0;
}
