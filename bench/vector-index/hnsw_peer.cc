/*
 * Builds an hnswlib graph under squared L2 distance and answers k-nearest queries from it. The
 * constructor does the whole build and times it, so a returned peer is ready to search.
 */
#include "bench/vector-index/hnsw_peer.h"

#include <hnswlib/hnswlib.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace bench {
namespace {

class Peer final : public HnswPeer {
 public:
  Peer(const float* vectors, std::size_t rows, std::size_t dim, std::size_t m,
       std::size_t ef_construction, std::size_t threads)
      : space_(dim), index_(&space_, rows, m, ef_construction) {
    const auto start = std::chrono::steady_clock::now();
    // Row 0 goes in alone, giving the graph its entry point before the threads start.
    index_.addPoint(vectors, 0);
    std::atomic<std::size_t> next{1};
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        // Each `next++` hands out a row once: with 3 rows, two threads take 1 and 2, then draw 3
        // and 4 and stop.
        for (std::size_t i = next++; i < rows; i = next++) index_.addPoint(vectors + i * dim, i);
      });
    }
    for (std::thread& worker : workers) worker.join();
    build_s_ = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  }

  void set_ef(std::size_t ef) override { index_.setEf(ef); }
  void search(const float* query, std::size_t k, std::vector<std::uint64_t>& out) const override {
    auto result = index_.searchKnn(query, k);
    out.clear();
    // The queue's top is the farthest match, so popping yields farthest first.
    for (; !result.empty(); result.pop()) out.push_back(result.top().second);
  }
  double build_seconds() const override { return build_s_; }

 private:
  // Declared before `index_`, which keeps pointers into it.
  hnswlib::L2Space space_;
  mutable hnswlib::HierarchicalNSW<float> index_;
  double build_s_ = 0;
};

}  // namespace

std::unique_ptr<HnswPeer> HnswPeer::build(const float* vectors, std::size_t rows, std::size_t dim,
                                          std::size_t m, std::size_t ef_construction,
                                          std::size_t threads) {
  return std::make_unique<Peer>(vectors, rows, dim, m, ef_construction, threads);
}

// Widest first, since hnswlib defines the narrower macros too.
std::string HnswPeer::simd() {
#if defined(USE_AVX512)
  return "AVX-512";
#elif defined(USE_AVX)
  return "AVX";
#elif defined(USE_SSE)
  return "SSE";
#else
  return "scalar";
#endif
}

}  // namespace bench
