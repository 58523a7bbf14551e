// The HNSW graph over 100,000 × 128 Float32 vectors beside the peer library's graph with
// the same m (20), ef_construction (150) and build threads (`compute_thread_count`): build
// rate, and recall@10 and queries per second (one thread) at ef 15 and 64 against the exact
// top ten of 200 queries. Built without the peer, the program says so and fails after
// printing our figures.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include "bench/clustered_vectors.h"
#include "bench/peer_report.h"
#include "quarn-core/compute_pool.h"
#include "quarn-index/vector/flat/index.h"
#include "quarn-index/vector/hnsw/builder.h"
#include "quarn-index/vector/pq/product_quantizer.h"

#ifdef QUARN_BENCH_WITH_PEER
#include <hnswlib/hnswlib.h>
#endif

namespace {

constexpr std::size_t kRows = 100'000;
constexpr std::size_t kDim = 128;
constexpr std::size_t kQueries = 200;
constexpr std::size_t kK = 10;
constexpr std::size_t kM = 20;
constexpr std::size_t kEfConstruction = 150;

const std::vector<float>& vectors() {
  static const std::vector<float> values = bench::clustered_vectors(kRows + kQueries, kDim);
  return values;
}

std::span<const float> row(std::size_t i) {
  return std::span<const float>(vectors()).subspan(i * kDim, kDim);
}
// The queries are the last rows of the generated data, not in the graph.
std::span<const float> query(std::size_t q) {
  return row(kRows + q);
}

std::size_t threads() {
  return std::max<std::size_t>(quarn_core::compute_thread_count().value(), 1);
}

const std::shared_ptr<const quarn_index::FlatFloatStorage>& storage() {
  static const auto storage = [] {
    const std::span<const float> values(vectors().data(), kRows * kDim);
    auto column = quarn_index::fixed_size_list_from_values(columnar::Float32Array::from(values),
                                                           static_cast<std::int32_t>(kDim))
                      .value();
    return quarn_index::flat_storage_new(column, quarn_linalg::DistanceType::L2).value();
  }();
  return storage;
}

const std::vector<std::set<std::uint64_t>>& truth() {
  static const auto sets = [] {
    std::vector<std::set<std::uint64_t>> out(kQueries);
    for (std::size_t q = 0; q < kQueries; ++q) {
      quarn_index::PartitionQuery pq;
      pq.query = columnar::Float32Array::from(query(q));
      pq.k = kK;
      const auto batch =
          quarn_index::flat_sub_index_search(pq, *quarn_index::no_prefilter(), *storage()).value();
      const auto ids = columnar::as<columnar::UInt64Array>(*batch->column(1))->values();
      out[q] = {ids.begin(), ids.end()};
    }
    return out;
  }();
  return sets;
}

quarn_index::HnswBuildParams params() {
  quarn_index::HnswBuildParams p;
  p.m = kM;
  p.ef_construction = kEfConstruction;
  return p;
}

std::shared_ptr<const quarn_index::HNSW>& our_graph() {
  static std::shared_ptr<const quarn_index::HNSW> graph;
  return graph;
}

void BM_QuarnBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto graph = quarn_index::hnsw_build(params(), *storage());
    if (!graph) return state.SkipWithError(graph.error().to_string().c_str());
    our_graph() = *graph;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  state.counters["threads"] = static_cast<double>(threads());
}
BENCHMARK(BM_QuarnBuild)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_QuarnSearch(benchmark::State& state) {
  if (!our_graph()) return state.SkipWithError("the build did not run");
  const auto ef = static_cast<std::uint32_t>(state.range(0));
  std::vector<quarn_index::PartitionQuery> queries(kQueries);
  for (std::size_t q = 0; q < kQueries; ++q) {
    queries[q].query = columnar::Float32Array::from(query(q));
    queries[q].k = kK;
    queries[q].ef = ef;
  }
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto batch = quarn_index::hnsw_search(*our_graph(), queries[q], *storage(),
                                            *quarn_index::no_prefilter());
      if (!batch) return state.SkipWithError(batch.error().to_string().c_str());
      for (const auto id : columnar::as<columnar::UInt64Array>(*(*batch)->column(1))->values()) {
        found += truth()[q].count(id);
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueries));
  state.counters["recall@10"] = static_cast<double>(found) / (kQueries * kK);
}
BENCHMARK(BM_QuarnSearch)->Arg(15)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef QUARN_BENCH_WITH_PEER
struct Peer {
  hnswlib::L2Space space{kDim};
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
};

std::unique_ptr<Peer>& peer() {
  static std::unique_ptr<Peer> p;
  return p;
}

void BM_PeerBuild(benchmark::State& state) {
  for (auto _ : state) {
    auto p = std::make_unique<Peer>();
    p->index =
        std::make_unique<hnswlib::HierarchicalNSW<float>>(&p->space, kRows, kM, kEfConstruction);
    p->index->addPoint(row(0).data(), 0);
    std::atomic<std::size_t> next{1};
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads(); ++t) {
      workers.emplace_back([&] {
        for (std::size_t i = next++; i < kRows; i = next++) p->index->addPoint(row(i).data(), i);
      });
    }
    for (auto& worker : workers) worker.join();
    peer() = std::move(p);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kRows));
  state.counters["threads"] = static_cast<double>(threads());
}
BENCHMARK(BM_PeerBuild)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_PeerSearch(benchmark::State& state) {
  if (!peer()) return state.SkipWithError("the build did not run");
  peer()->index->setEf(static_cast<std::size_t>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto result = peer()->index->searchKnn(query(q).data(), kK);
      for (; !result.empty(); result.pop()) found += truth()[q].count(result.top().second);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueries));
  state.counters["recall@10"] = static_cast<double>(found) / (kQueries * kK);
}
BENCHMARK(BM_PeerSearch)->Arg(15)->Arg(64)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  (void)truth();
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\n({} build threads, one search thread, {} queries per search run)\n", threads(),
             kQueries);
  bench::ratio_line(reporter, "build 100,000 × 128 (s)", "BM_QuarnBuild", "BM_PeerBuild", 1.0);
  bench::ratio_line(reporter, "200 queries at ef 15 (ms)", "BM_QuarnSearch/15/real_time",
                    "BM_PeerSearch/15/real_time", 1e3);
  bench::ratio_line(reporter, "200 queries at ef 64 (ms)", "BM_QuarnSearch/64/real_time",
                    "BM_PeerSearch/64/real_time", 1e3);
  benchmark::Shutdown();
  return bench::peer_exit_status(bench::kBuiltWithPeer, "libhnswlib-dev");
}
