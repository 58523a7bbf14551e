// The HNSW graph beside the peer library's graph with the same m (20), ef_construction (150)
// and build threads (`compute_thread_count`), on two data sets: 100,000 × 128 clustered
// Float32 vectors, and 10,000 × 64 uniform ones in [-1, 1) (the hard case of the recall
// test: no structure to exploit). For each: build rate, and recall@10 and queries per second
// (one thread) at ef 15 and 64 against the exact top ten of 200 queries. Built without the
// peer, the program says so and fails after printing our figures.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <random>
#include <set>
#include <string>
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

// Builds a layered neighbour graph per data set with two libraries, searches both with the same
// queries, and scores them against exact answers from a flat scan. The data sets live in one
// static list and are prepared while benchmarks are registered, outside any timed loop. Each build
// benchmark leaves its graph in the shared DataSet and the matching search benchmark reads it from
// there, so builds must be registered and run first. The main function then picks results out of
// the reporter by benchmark name and prints the ratios.
constexpr std::size_t kQueries = 200;
constexpr std::size_t kK = 10;
constexpr std::size_t kM = 20;
constexpr std::size_t kEfConstruction = 150;

std::size_t threads() {
  // The floor of one matters to peer_build: with zero workers its graph would hold just the first
  // point.
  return std::max<std::size_t>(quarn_core::compute_thread_count().value(), 1);
}

// Takes count as a number of floats, not vectors, so callers multiply by the dimension. The fixed
// seed makes every run draw the same values.
std::vector<float> uniform(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> draw(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (float& v : values) v = draw(random);
  return values;
}

#ifdef QUARN_BENCH_WITH_PEER
struct Peer {
  explicit Peer(std::size_t dim) : space(dim) {}
  // Declared before index because the index is built with a pointer to this member. Members are
  // destroyed in reverse order, so the space outlives the graph that uses it.
  hnswlib::L2Space space;
  std::unique_ptr<hnswlib::HierarchicalNSW<float>> index;
};
#endif

// One data set: rows in the graph, then the queries (not in the graph), the exact answers,
// and the graphs built over it.
struct DataSet {
  DataSet(std::string name, std::size_t rows, std::size_t dim, std::vector<float> values)
      : name(std::move(name)), rows(rows), dim(dim), values(std::move(values)) {}

  std::string name;
  std::size_t rows;
  std::size_t dim;
  // Row-major floats, rows first and queries after them, so the length must be at least (rows +
  // kQueries) * dim.
  std::vector<float> values;
  std::shared_ptr<const quarn_index::FlatFloatStorage> storage;
  // Exact nearest row ids per query, kept as sets because recall needs membership and not rank.
  std::vector<std::set<std::uint64_t>> truth;
  // Null until quarn_build has succeeded, which quarn_search checks before it starts.
  std::shared_ptr<const quarn_index::HNSW> ours;
#ifdef QUARN_BENCH_WITH_PEER
  std::unique_ptr<Peer> peer;
#endif

  std::span<const float> row(std::size_t i) const {
    return std::span<const float>(values).subspan(i * dim, dim);
  }
  // Queries sit directly behind the stored rows. In the 100,000 x 128 set, query 0 is row 100,000
  // and starts at float 12,800,000.
  std::span<const float> query(std::size_t q) const {
    return row(rows + q);
  }

  void prepare() {
    // Cuts the span off before the queries. Were they stored too, each query would find itself at
    // distance zero and the truth would be wrong.
    const std::span<const float> stored(values.data(), rows * dim);
    auto column = quarn_index::fixed_size_list_from_values(columnar::Float32Array::from(stored),
                                                           static_cast<std::int32_t>(dim))
                      .value();
    storage = quarn_index::flat_storage_new(column, quarn_linalg::DistanceType::L2).value();
    truth.resize(kQueries);
    for (std::size_t q = 0; q < kQueries; ++q) {
      quarn_index::PartitionQuery pq;
      pq.query = columnar::Float32Array::from(query(q));
      pq.k = kK;
      // The flat search compares against the stored vectors without a graph, which gives the
      // reference answers. Column 1 of its result holds the row ids, the same column quarn_search
      // reads.
      const auto batch =
          quarn_index::flat_sub_index_search(pq, *quarn_index::no_prefilter(), *storage).value();
      const auto ids = columnar::as<columnar::UInt64Array>(*batch->column(1))->values();
      truth[q] = {ids.begin(), ids.end()};
    }
  }
};

// The list is built and prepared on the first call, and later calls return the same one. Elements
// are held by pointer, so the DataSet addresses given to the benchmarks stay valid as the vector
// grows.
std::vector<std::unique_ptr<DataSet>>& data_sets() {
  static auto sets = [] {
    std::vector<std::unique_ptr<DataSet>> out;
    // 100,200 is the 100,000 rows plus kQueries, so this literal has to follow any change to
    // kQueries.
    out.push_back(std::make_unique<DataSet>("clustered_100000x128", 100'000, 128,
                                            bench::clustered_vectors(100'200, 128)));
    // The rows and queries of the recall test.
    auto rows = uniform(10'000 * 64, 7);
    // A different seed from the rows keeps the queries from repeating the first 200 rows.
    const auto queries = uniform(kQueries * 64, 8);
    rows.insert(rows.end(), queries.begin(), queries.end());
    out.push_back(std::make_unique<DataSet>("uniform_10000x64", 10'000, 64, rows));
    for (auto& set : out) set->prepare();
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

void quarn_build(benchmark::State& state, DataSet* set) {
  for (auto _ : state) {
    auto graph = quarn_index::hnsw_build(params(), *set->storage);
    if (!graph) return state.SkipWithError(graph.error().to_string().c_str());
    // Shared with quarn_search, and kept after the benchmark ends.
    set->ours = *graph;
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * set->rows));
  state.counters["threads"] = static_cast<double>(threads());
  // Average number of links per row in the bottom layer: 4,000,000 stored ids over 100,000 rows
  // would give 40. peer_build reports the same figure, so graph density can be compared.
  state.counters["degree0"] =
      static_cast<double>(set->ours->base_layer().ids.size()) / static_cast<double>(set->rows);
}

void quarn_search(benchmark::State& state, DataSet* set) {
  if (!set->ours) return state.SkipWithError("the build did not run");
  const auto ef = static_cast<std::uint32_t>(state.range(0));
  // The query objects are made ahead of the timed loop so that their setup does not count as
  // search time.
  std::vector<quarn_index::PartitionQuery> queries(kQueries);
  for (std::size_t q = 0; q < kQueries; ++q) {
    queries[q].query = columnar::Float32Array::from(set->query(q));
    queries[q].k = kK;
    queries[q].ef = ef;
  }
  std::size_t found = 0;
  for (auto _ : state) {
    // Reset on every pass, so the recall below describes one pass over the queries however many
    // iterations ran.
    found = 0;
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto batch = quarn_index::hnsw_search(*set->ours, queries[q], *set->storage,
                                            *quarn_index::no_prefilter());
      if (!batch) return state.SkipWithError(batch.error().to_string().c_str());
      for (const auto id : columnar::as<columnar::UInt64Array>(*(*batch)->column(1))->values()) {
        found += set->truth[q].count(id);
      }
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueries));
  // The divisor is 200 * 10 = 2,000 possible hits, so 1,900 found ids give a recall of 0.95.
  state.counters["recall@10"] = static_cast<double>(found) / (kQueries * kK);
}

#ifdef QUARN_BENCH_WITH_PEER
void peer_build(benchmark::State& state, DataSet* set) {
  for (auto _ : state) {
    auto p = std::make_unique<Peer>(set->dim);
    p->index = std::make_unique<hnswlib::HierarchicalNSW<float>>(&p->space, set->rows, kM,
                                                                 kEfConstruction);
    // The first point goes in alone, so the graph has an entry point before several threads insert
    // at once. The shared counter therefore starts at 1.
    p->index->addPoint(set->row(0).data(), 0);
    std::atomic<std::size_t> next{1};
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads(); ++t) {
      workers.emplace_back([&] {
        // The atomic increment hands each row to exactly one worker. A worker stops at the first
        // number past the end, so with 10,000 rows and 4 workers the counter finishes at 10,004.
        // The label is the row number, which lets peer_search look it up in truth.
        for (std::size_t i = next++; i < set->rows; i = next++) {
          p->index->addPoint(set->row(i).data(), i);
        }
      });
    }
    // The workers hold references to p and next, so all must finish before p is moved away.
    for (auto& worker : workers) worker.join();
    set->peer = std::move(p);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * set->rows));
  state.counters["threads"] = static_cast<double>(threads());
  std::size_t links = 0;
  // Walks internal ids, which follow insertion order and may differ from the labels. The sum
  // covers every point, so that does not change the average.
  for (std::size_t i = 0; i < set->rows; ++i) {
    const auto id = static_cast<hnswlib::tableint>(i);
    links += set->peer->index->getListCount(set->peer->index->get_linklist0(id));
  }
  state.counters["degree0"] = static_cast<double>(links) / static_cast<double>(set->rows);
}

void peer_search(benchmark::State& state, DataSet* set) {
  if (!set->peer) return state.SkipWithError("the build did not run");
  // The search width is a setting of the shared index, not an argument of the search, so it is set
  // again for each run.
  set->peer->index->setEf(static_cast<std::size_t>(state.range(0)));
  std::size_t found = 0;
  for (auto _ : state) {
    found = 0;
    for (std::size_t q = 0; q < kQueries; ++q) {
      auto result = set->peer->index->searchKnn(set->query(q).data(), kK);
      // The result is a priority queue of distance and label pairs. Popping order is irrelevant,
      // since hits are just counted.
      for (; !result.empty(); result.pop()) found += set->truth[q].count(result.top().second);
    }
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * kQueries));
  state.counters["recall@10"] = static_cast<double>(found) / (kQueries * kK);
}
#endif

void register_all() {
  for (auto& owned : data_sets()) {
    // The benchmarks keep this raw pointer, which stays valid because the static list owns the
    // data set.
    DataSet* set = owned.get();
    const std::string& n = set->name;
    benchmark::RegisterBenchmark(("BM_QuarnBuild/" + n).c_str(), quarn_build, set)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    // The arguments, repetitions and real-time setting become part of the benchmark name, as in
    // "/15/repeats:3/real_time". The main function spells out those suffixes, so change both
    // together.
    benchmark::RegisterBenchmark(("BM_QuarnSearch/" + n).c_str(), quarn_search, set)
        ->Arg(15)
        ->Arg(64)
        ->Repetitions(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
#ifdef QUARN_BENCH_WITH_PEER
    benchmark::RegisterBenchmark(("BM_PeerBuild/" + n).c_str(), peer_build, set)
        ->Iterations(1)
        ->Unit(benchmark::kSecond)
        ->UseRealTime();
    benchmark::RegisterBenchmark(("BM_PeerSearch/" + n).c_str(), peer_search, set)
        ->Arg(15)
        ->Arg(64)
        ->Repetitions(3)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime();
#endif
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Comes after the flag check because it generates the data and computes the exact answers, work
  // a mistyped flag should not have to wait for.
  register_all();
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print(
      "\n({} build threads, one search thread, {} queries per search run; best of the "
      "repetitions)\n",
      threads(), kQueries);
  for (const auto& set : data_sets()) {
    const std::string& n = set->name;
    fmt::print("{}\n", n);
    bench::ratio_line(reporter, "build (s)", ("BM_QuarnBuild/" + n).c_str(),
                      ("BM_PeerBuild/" + n).c_str(), 1.0);
    // These widths must match the Arg values in register_all, as they are pasted into the names
    // looked up. The factor 1e3 goes with milliseconds, where the build line uses 1.0 for seconds.
    for (const char* ef : {"15", "64"}) {
      const std::string what = fmt::format("200 queries at ef {} (ms)", ef);
      bench::ratio_line(reporter, what.c_str(),
                        ("BM_QuarnSearch/" + n + "/" + ef + "/repeats:3/real_time").c_str(),
                        ("BM_PeerSearch/" + n + "/" + ef + "/repeats:3/real_time").c_str(), 1e3);
    }
  }
  benchmark::Shutdown();
  return bench::peer_exit_status(bench::kBuiltWithPeer, "libhnswlib-dev");
}
