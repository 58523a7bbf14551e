// Two current-layout IVF indices built through `build_vector_index` on a table of 128-float
// clustered vectors (100,000 rows; a smaller count as the first argument for a quick run),
// each beside a peer on the same vectors held in memory, both measured in this one run:
// - IVF_PQ (`V3`): ⌊√rows⌋ partitions, 16 sub-vectors of 8 bits, L2, 50 k-means iterations,
//   beside the peer's `IndexIVFPQ` with the same nlist, m, bits and iterations, trained on a
//   sample as large as ours (256 rows per partition, at least 256 × 256 for the codebooks);
//   recall@10 and queries per second at nprobes 8 and 32.
// - IVF_HNSW_SQ in one partition: m 16, ef_construction 100, 8-bit scalar codes, beside the
//   peer's `HierarchicalNSW` over the raw floats with the same M and ef_construction, built
//   with as many threads as ours (`compute_thread_count`: QUARN_CPU_THREADS sets both);
//   recall@10 and queries per second at ef 15 and 64.
// Recall is against the exact ten nearest rows (L2) of 100 queries, stored rows slightly
// moved; searches run one query at a time on one thread, each side warmed once and then
// timed over repeated passes for at least a second. Our build times include reading the
// table from disk (training samples, the scan, the shuffle, the file writes); the peers
// start from the vectors in memory. The table lives in a temporary folder removed at exit. Built without either peer, the program says so and fails after
// printing the figures it has.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "bench/clustered_vectors.h"
#include "bench/peer_report.h"
#include "bench/vector_table.h"
#include "platform/base/uuid.h"
#include "quarn-core/compute_pool.h"
#include "quarn/index/vector/build.h"
#include "quarn/index/vector/open.h"

#ifdef QUARN_BENCH_WITH_IVF_PEER
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#endif
#ifdef QUARN_BENCH_WITH_HNSW_PEER
#include <hnswlib/hnswlib.h>
#endif

namespace {

constexpr int32_t kDim = 128;
constexpr size_t kK = 10;
constexpr size_t kQueries = 100;
constexpr size_t kSubVectors = 16;
constexpr size_t kIters = 50;
constexpr uint64_t kProbes[] = {8, 32};
constexpr size_t kHnswM = 16;
constexpr size_t kEfConstruction = 100;
constexpr uint64_t kEfs[] = {15, 64};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Queries per second of `run` (one pass over the queries), passes repeated for at least a
// second so that a loaded machine's noise evens out.
template <class Run>
double queries_per_second(const Run& run) {
  const auto start = Clock::now();
  size_t passes = 0;
  do {
    run();
    ++passes;
  } while (seconds_since(start) < 1.0);
  return double(passes * kQueries) / seconds_since(start);
}

std::filesystem::path root() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("bench-ivf-peers-" + base::Uuid::new_v4().to_string());
  return dir;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_ivf_peers: %s\n", what.c_str());
  std::filesystem::remove_all(root());
  std::exit(2);
}

size_t threads() {
  auto count = quarn_core::compute_thread_count();
  if (!count) fail(count.error().to_string());
  return std::max<size_t>(*count, 1);
}

struct Data {
  size_t rows = 0;
  std::vector<float> vectors;
  std::vector<float> queries;
  std::vector<std::vector<uint64_t>> exact;
  quarn::DatasetPtr table;

  const float* query(size_t q) const { return queries.data() + q * kDim; }
};

Data make_data(size_t rows) {
  Data data;
  data.rows = rows;
  data.vectors = bench::clustered_vectors(rows, kDim);
  for (size_t q = 0; q < kQueries; ++q) {
    const size_t row = (q * 7919) % rows;
    data.queries.insert(data.queries.end(), data.vectors.begin() + row * kDim,
                        data.vectors.begin() + (row + 1) * kDim);
  }
  for (float& v : data.queries) v += 0.01f;
  data.exact = bench::exact_neighbours(data.vectors, data.queries, kDim, kK);
  auto table = bench::write_vector_table(root() / "table", kDim, rows, [&](size_t first, size_t n) {
    return std::vector<float>(data.vectors.begin() + first * kDim,
                              data.vectors.begin() + (first + n) * kDim);
  });
  if (!table) fail(table.error().to_string());
  if ((*table)->manifest->fragments->size() != 1) {
    fail("the table has more than one fragment: row ids are not row positions");
  }
  data.table = *table;
  return data;
}

double recall(const std::vector<std::vector<uint64_t>>& found, const Data& data) {
  return bench::recall(found, data.exact, kK);
}

struct Figures {
  double build_s = 0;
  double recall[2] = {0, 0};
  double qps[2] = {0, 0};
};

void print(const char* side, const char* setting, const uint64_t (&values)[2], const Figures& f) {
  fmt::print("  {:<5} build {:>8.2f} s", side, f.build_s);
  for (size_t i = 0; i < 2; ++i) {
    fmt::print("  | {} {:>2}: recall@10 {:.3f}, {:>8.1f} q/s", setting, values[i], f.recall[i],
               f.qps[i]);
  }
  fmt::print("\n");
  std::fflush(stdout);
}

// Builds index `stages` through the entry, then for each of the two settings runs the
// queries once to warm the cache and once timed.
Figures ours(const Data& data, std::vector<quarn::BuildStage> stages, bool by_ef) {
  Figures figures;
  const std::string uuid = base::Uuid::new_v4().to_string();
  const auto start = Clock::now();
  auto built = quarn::build_vector_index(
      data.table, "vec", "vec_idx", uuid,
      quarn::VectorIndexParams(std::move(stages), quarn_linalg::DistanceType::L2,
                               quarn::IndexFormatVersion::V3));
  if (!built) fail(built.error().to_string());
  figures.build_s = seconds_since(start);
  auto index = quarn::open_vector_index(*data.table, "vec", uuid);
  if (!index) fail(index.error().to_string());
  for (size_t s = 0; s < 2; ++s) {
    std::vector<std::vector<uint64_t>> found(kQueries);
    const auto run = [&] {
      for (size_t q = 0; q < kQueries; ++q) {
        quarn_index::Query query;
        query.key = columnar::Float32Array::from(std::span<const float>(data.query(q), kDim));
        query.k = kK;
        if (by_ef) {
          query.nprobes = 1;
          query.ef = kEfs[s];
        } else {
          query.nprobes = kProbes[s];
        }
        auto result = (*index)->search(query, nullptr);
        if (!result) fail(result.error().to_string());
        auto ids = columnar::downcast<columnar::UInt64Array>((*result)->column_by_name("_rowid"));
        found[q].assign(ids->values().begin(), ids->values().end());
      }
    };
    run();  // partitions into the cache
    figures.qps[s] = queries_per_second(run);
    figures.recall[s] = recall(found, data);
  }
  return figures;
}

Figures ours_ivf_pq(const Data& data) {
  quarn::IvfBuildParams ivf;
  ivf.num_partitions = uint64_t(std::sqrt(double(data.rows)));
  ivf.max_iters = kIters;
  quarn_index::PQBuildParams pq;
  pq.num_sub_vectors = kSubVectors;
  pq.num_bits = 8;
  pq.max_iters = kIters;
  pq.kmeans_redos = 1;
  pq.sample_rate = 256;
  return ours(data, {ivf, pq}, false);
}

Figures ours_hnsw_sq(const Data& data) {
  quarn::IvfBuildParams ivf;
  ivf.num_partitions = 1;
  ivf.max_iters = kIters;
  quarn_index::HnswBuildParams hnsw;
  hnsw.m = kHnswM;
  hnsw.ef_construction = kEfConstruction;
  return ours(data, {ivf, hnsw, quarn_index::SQBuildParams{}}, true);
}

#ifdef QUARN_BENCH_WITH_IVF_PEER
Figures peer_ivf_pq(const Data& data) {
  Figures figures;
  const size_t nlist = size_t(std::sqrt(double(data.rows)));
  faiss::IndexFlatL2 coarse(kDim);
  faiss::IndexIVFPQ index(&coarse, kDim, nlist, kSubVectors, 8);
  index.cp.niter = kIters;
  index.pq.cp.niter = kIters;
  const auto start = Clock::now();
  const size_t sample = std::min(data.rows, std::max<size_t>(nlist * 256, 256 * 256));
  index.train(faiss::Index::idx_t(sample), data.vectors.data());
  index.add(faiss::Index::idx_t(data.rows), data.vectors.data());
  figures.build_s = seconds_since(start);
  std::vector<float> distances(kK);
  std::vector<faiss::Index::idx_t> labels(kK);
  for (size_t s = 0; s < 2; ++s) {
    index.nprobe = kProbes[s];
    std::vector<std::vector<uint64_t>> found(kQueries);
    const auto run = [&] {
      for (size_t q = 0; q < kQueries; ++q) {
        index.search(1, data.query(q), kK, distances.data(), labels.data());
        found[q].clear();
        for (faiss::Index::idx_t label : labels) {
          if (label >= 0) found[q].push_back(uint64_t(label));
        }
      }
    };
    run();
    figures.qps[s] = queries_per_second(run);
    figures.recall[s] = recall(found, data);
  }
  return figures;
}
#endif

#ifdef QUARN_BENCH_WITH_HNSW_PEER
Figures peer_hnsw(const Data& data) {
  Figures figures;
  hnswlib::L2Space space(kDim);
  hnswlib::HierarchicalNSW<float> index(&space, data.rows, kHnswM, kEfConstruction);
  const auto start = Clock::now();
  index.addPoint(data.vectors.data(), 0);
  std::atomic<size_t> next{1};
  std::vector<std::thread> workers;
  for (size_t t = 0; t < threads(); ++t) {
    workers.emplace_back([&] {
      for (size_t i = next++; i < data.rows; i = next++) {
        index.addPoint(data.vectors.data() + i * kDim, i);
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  figures.build_s = seconds_since(start);
  for (size_t s = 0; s < 2; ++s) {
    index.setEf(kEfs[s]);
    std::vector<std::vector<uint64_t>> found(kQueries);
    const auto run = [&] {
      for (size_t q = 0; q < kQueries; ++q) {
        auto result = index.searchKnn(data.query(q), kK);
        found[q].clear();
        for (; !result.empty(); result.pop()) found[q].push_back(result.top().second);
      }
    };
    run();
    figures.qps[s] = queries_per_second(run);
    figures.recall[s] = recall(found, data);
  }
  return figures;
}
#endif

#ifdef QUARN_BENCH_WITH_IVF_PEER
constexpr bool kWithIvfPeer = true;
#else
constexpr bool kWithIvfPeer = false;
#endif
#ifdef QUARN_BENCH_WITH_HNSW_PEER
constexpr bool kWithHnswPeer = true;
#else
constexpr bool kWithHnswPeer = false;
#endif

}  // namespace

int main(int argc, char** argv) {
  size_t rows = 100'000;
  if (argc > 1) {
    auto parsed = quarn_core::parse_unsigned_setting(argv[1]);
    if (!parsed || *parsed < 1000) fail("the row count must be a whole number of at least 1000");
    rows = *parsed;
  }
  fmt::print("{} rows × {} floats; {} build threads (QUARN_CPU_THREADS={}), one search thread\n",
             rows, kDim, threads(),
             std::getenv("QUARN_CPU_THREADS") ? std::getenv("QUARN_CPU_THREADS") : "(unset)");
  const Data data = make_data(rows);
  fmt::print("IVF_PQ: {} partitions, m {}, 8 bits\n", size_t(std::sqrt(double(rows))),
             kSubVectors);
  print("ours", "nprobes", kProbes, ours_ivf_pq(data));
#ifdef QUARN_BENCH_WITH_IVF_PEER
  print("peer", "nprobes", kProbes, peer_ivf_pq(data));
#endif
  fmt::print("IVF_HNSW_SQ in one partition: m {}, ef_construction {} (peer over raw floats)\n",
             kHnswM, kEfConstruction);
  print("ours", "ef", kEfs, ours_hnsw_sq(data));
#ifdef QUARN_BENCH_WITH_HNSW_PEER
  print("peer", "ef", kEfs, peer_hnsw(data));
#endif
  std::filesystem::remove_all(root());
  const int ivf_peer = bench::peer_exit_status(kWithIvfPeer, "libfaiss-dev");
  const int hnsw_peer = bench::peer_exit_status(kWithHnswPeer, "libhnswlib-dev");
  return ivf_peer != 0 || hnsw_peer != 0 ? 1 : 0;
}
