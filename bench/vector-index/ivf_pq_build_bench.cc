// The build of the application's vector index (one IVF stage of ⌊√rows⌋ partitions, 48
// sub-vectors of 8 bits, L2, the legacy layout) through `build_vector_index` on tables of
// 768-dimensional clustered vectors, then its search: recall@10 against the exact nearest
// rows and single-query searches per second at nprobes 1, 10 and 20. Beside it the peer
// library's `IndexIVFPQ` with the same nlist, m = 48, 8 bits and nprobe on the same vectors,
// trained on a sample as large as ours (256 rows per partition) and held in memory.
//
// Our build reads the table from disk (sampling, one scan, the disk shuffle, the file
// write); the peer's starts from the vectors in memory. Threads: run once as it is (all
// cores) and once with QUARN_CPU_THREADS=1 OMP_NUM_THREADS=1 OPENBLAS_NUM_THREADS=1 (one
// thread each side). QUARN_BENCH_BUILD_ROWS lists the sizes (default
// "10000,100000,1000000"; the largest table is 3 GB on disk and 3 GB in memory). Tables
// live in a temporary folder removed at exit. The peer's training multiplies matrices
// through the system BLAS: with the reference BLAS on a loaded machine it took 15 minutes at
// 10^4 rows, so list only the sizes that fit the time at hand. Built without the peer, the
// program says so and fails after printing its own figures.

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "bench/clustered_vectors.h"
#include "bench/peer_report.h"
#include "bench/vector_table.h"
#include "platform/base/uuid.h"
#include "quarn/builder.h"
#include "quarn/index/vector/build.h"
#include "quarn/index/vector/open.h"

#ifdef QUARN_BENCH_WITH_PEER
#include <faiss/IndexFlat.h>
#include <faiss/IndexIVFPQ.h>
#endif

namespace {

constexpr int32_t kDim = 768;
constexpr size_t kSubVectors = 48;
constexpr size_t kK = 10;
constexpr size_t kQueries = 100;
constexpr uint64_t kProbes[] = {1, 10, 20};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::filesystem::path root() {
  static const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      ("bench-ivf-pq-build-" + base::Uuid::new_v4().to_string());
  return dir;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_ivf_pq_build: %s\n", what.c_str());
  std::filesystem::remove_all(root());
  std::exit(2);
}

quarn::DatasetPtr write_table(const std::vector<float>& vectors, size_t rows) {
  auto opened = bench::write_vector_table(
      root() / std::to_string(rows), kDim, rows, [&](size_t first, size_t n) {
        return std::vector<float>(vectors.begin() + first * kDim,
                                  vectors.begin() + (first + n) * kDim);
      });
  if (!opened) fail(opened.error().to_string());
  if ((*opened)->manifest->fragments->size() != 1) {
    fail("the table has more than one fragment: row ids are not row positions");
  }
  return *opened;
}

double recall(const std::vector<std::vector<uint64_t>>& found,
              const std::vector<std::vector<uint64_t>>& exact) {
  return bench::recall(found, exact, kK);
}

struct Figures {
  double build_s = 0;
  double recall[3] = {0, 0, 0};
  double qps[3] = {0, 0, 0};
};

Figures ours(const quarn::DatasetPtr& dataset, size_t rows, const std::vector<float>& queries,
             const std::vector<std::vector<uint64_t>>& exact) {
  Figures figures;
  quarn::IvfBuildParams ivf;
  ivf.num_partitions = uint64_t(std::sqrt(double(rows)));
  ivf.max_iters = 50;
  quarn_index::PQBuildParams pq;
  pq.num_sub_vectors = kSubVectors;
  pq.num_bits = 8;
  pq.max_iters = 50;
  pq.kmeans_redos = 1;
  pq.sample_rate = 256;
  const std::string uuid = base::Uuid::new_v4().to_string();
  const auto start = Clock::now();
  auto built =
      quarn::build_vector_index(dataset, "vec", "vec_idx", uuid,
                                quarn::VectorIndexParams({ivf, pq}, quarn_linalg::DistanceType::L2,
                                                         quarn::IndexFormatVersion::Legacy));
  if (!built) fail(built.error().to_string());
  figures.build_s = seconds_since(start);
  auto index = quarn::open_vector_index(*dataset, "vec", uuid);
  if (!index) fail(index.error().to_string());
  for (size_t p = 0; p < std::size(kProbes); ++p) {
    std::vector<std::vector<uint64_t>> found(kQueries);
    const auto run = [&] {
      for (size_t q = 0; q < kQueries; ++q) {
        quarn_index::Query query;
        query.key =
            columnar::Float32Array::from(std::span<const float>(queries.data() + q * kDim, kDim));
        query.k = kK;
        query.nprobes = kProbes[p];
        auto result = (*index)->search(query, nullptr);
        if (!result) fail(result.error().to_string());
        auto ids = columnar::downcast<columnar::UInt64Array>((*result)->column_by_name("_rowid"));
        found[q].assign(ids->values().begin(), ids->values().end());
      }
    };
    run();  // partitions into the cache
    const auto timed = Clock::now();
    run();
    figures.qps[p] = double(kQueries) / seconds_since(timed);
    figures.recall[p] = recall(found, exact);
  }
  return figures;
}

#ifdef QUARN_BENCH_WITH_PEER
Figures peer(const std::vector<float>& vectors, size_t rows, const std::vector<float>& queries,
             const std::vector<std::vector<uint64_t>>& exact) {
  Figures figures;
  const size_t nlist = size_t(std::sqrt(double(rows)));
  faiss::IndexFlatL2 coarse(kDim);
  faiss::IndexIVFPQ index(&coarse, kDim, nlist, kSubVectors, 8);
  index.cp.niter = 50;
  index.pq.cp.niter = 50;
  const auto start = Clock::now();
  // A sample as large as ours: 256 rows per partition, at least 256 for the codebooks.
  const size_t sample = std::min(rows, std::max<size_t>(nlist * 256, 256 * 256));
  index.train(faiss::Index::idx_t(sample), vectors.data());
  index.add(faiss::Index::idx_t(rows), vectors.data());
  figures.build_s = seconds_since(start);
  std::vector<float> distances(kK);
  std::vector<faiss::Index::idx_t> labels(kK);
  for (size_t p = 0; p < std::size(kProbes); ++p) {
    index.nprobe = kProbes[p];
    std::vector<std::vector<uint64_t>> found(kQueries);
    const auto timed = Clock::now();
    for (size_t q = 0; q < kQueries; ++q) {
      index.search(1, queries.data() + q * kDim, kK, distances.data(), labels.data());
      for (faiss::Index::idx_t label : labels) {
        if (label >= 0) found[q].push_back(uint64_t(label));
      }
    }
    figures.qps[p] = double(kQueries) / seconds_since(timed);
    figures.recall[p] = recall(found, exact);
  }
  return figures;
}
#endif

void print(const char* side, size_t rows, const Figures& f) {
  fmt::print("{:<5} rows {:>8}  build {:>8.2f} s", side, rows, f.build_s);
  for (size_t p = 0; p < std::size(kProbes); ++p) {
    fmt::print("  | nprobes {:>2}: recall@10 {:.3f}, {:>8.1f} q/s", kProbes[p], f.recall[p],
               f.qps[p]);
  }
  fmt::print("\n");
}

std::vector<size_t> sizes() {
  const char* text = std::getenv("QUARN_BENCH_BUILD_ROWS");
  std::string list = text ? text : "10000,100000,1000000";
  std::vector<size_t> out;
  size_t at = 0;
  while (at < list.size()) {
    size_t comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    out.push_back(std::stoull(list.substr(at, comma - at)));
    at = comma + 1;
  }
  return out;
}

}  // namespace

int main() {
  fmt::print("threads: QUARN_CPU_THREADS={} OMP_NUM_THREADS={}\n",
             std::getenv("QUARN_CPU_THREADS") ? std::getenv("QUARN_CPU_THREADS") : "(all)",
             std::getenv("OMP_NUM_THREADS") ? std::getenv("OMP_NUM_THREADS") : "(all)");
  for (size_t rows : sizes()) {
    const std::vector<float> vectors = bench::clustered_vectors(rows, kDim);
    // The queries are stored rows, slightly moved.
    std::vector<float> queries;
    for (size_t q = 0; q < kQueries; ++q) {
      const size_t row = (q * 7919) % rows;
      queries.insert(queries.end(), vectors.begin() + row * kDim,
                     vectors.begin() + (row + 1) * kDim);
    }
    for (float& v : queries) v += 0.01f;
    const auto exact = bench::exact_neighbours(vectors, queries, kDim, kK);
    const quarn::DatasetPtr dataset = write_table(vectors, rows);
    print("ours", rows, ours(dataset, rows, queries, exact));
    std::fflush(stdout);
#ifdef QUARN_BENCH_WITH_PEER
    print("peer", rows, peer(vectors, rows, queries, exact));
#endif
    std::filesystem::remove_all(root() / std::to_string(rows));
    std::fflush(stdout);
  }
  std::filesystem::remove_all(root());
  return bench::peer_exit_status(bench::kBuiltWithPeer, "libfaiss-dev");
}
