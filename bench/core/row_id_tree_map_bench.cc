// Union, intersection and serialisation of row-id maps of about a million rows each, beside
// peers measured in the same run: std::set_union / std::set_intersection over the same row
// addresses held as sorted vectors, and memcpy of the serialised bytes.
//
// Two shapes: "dense" picks half of the first 2^18 offsets of each of 8 fragments (bitset
// containers), "sparse" picks 2^17 offsets of each of 8 fragments spread over 2^26 offsets
// (array containers). Counters: rows per second, and `vs_peer`, the map's rate divided by
// the peer's.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <vector>

#include "quarn-core/mask.h"

namespace {

using quarn_core::RowIdTreeMap;

constexpr uint32_t kFragments = 8;
constexpr uint32_t kRowsPerFragment = 1 << 17;

std::vector<uint64_t> make_rows(bool dense, uint64_t seed) {
  std::mt19937_64 random(seed);
  const uint64_t span = dense ? 2 * kRowsPerFragment : uint64_t{1} << 26;
  std::vector<uint64_t> rows;
  for (uint32_t fragment = 0; fragment < kFragments; ++fragment) {
    std::vector<uint64_t> offsets;
    while (offsets.size() < kRowsPerFragment) {
      offsets.push_back(random() % span);
      if (offsets.size() == kRowsPerFragment) {
        std::sort(offsets.begin(), offsets.end());
        offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
      }
    }
    for (uint64_t offset : offsets) rows.push_back((uint64_t{fragment} << 32) | offset);
  }
  return rows;
}

struct Inputs {
  std::vector<uint64_t> a_rows, b_rows;
  RowIdTreeMap a, b;
};

const Inputs& inputs(bool dense) {
  static const Inputs shapes[2] = {
      [] {
        Inputs in{make_rows(false, 1), make_rows(false, 2), {}, {}};
        in.a = RowIdTreeMap::from_ids(in.a_rows);
        in.b = RowIdTreeMap::from_ids(in.b_rows);
        return in;
      }(),
      [] {
        Inputs in{make_rows(true, 1), make_rows(true, 2), {}, {}};
        in.a = RowIdTreeMap::from_ids(in.a_rows);
        in.b = RowIdTreeMap::from_ids(in.b_rows);
        return in;
      }(),
  };
  return shapes[dense ? 1 : 0];
}

// Seconds per run of `work`, best of `runs`.
template <class Work>
double best_seconds(int runs, Work work) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    work();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  return best;
}

void report(benchmark::State& state, double rows, double peer_seconds) {
  state.counters["rows_per_s"] =
      benchmark::Counter(rows * state.iterations(), benchmark::Counter::kIsRate);
  state.counters["peer_rows_per_s"] = rows / peer_seconds;
  // The map's rate over the peer's, from the iteration time that the library measured.
  state.counters["vs_peer"] =
      benchmark::Counter(peer_seconds * state.iterations(), benchmark::Counter::kIsRate);
}

void BM_Union(benchmark::State& state) {
  const Inputs& in = inputs(state.range(0) != 0);
  const double rows = double(in.a_rows.size() + in.b_rows.size());
  for (auto _ : state) {
    RowIdTreeMap result = in.a;
    result.union_in_place(in.b);
    benchmark::DoNotOptimize(result);
  }
  std::vector<uint64_t> out;
  double peer = best_seconds(5, [&] {
    out.clear();
    std::set_union(in.a_rows.begin(), in.a_rows.end(), in.b_rows.begin(), in.b_rows.end(),
                   std::back_inserter(out));
    benchmark::DoNotOptimize(out.data());
  });
  report(state, rows, peer);
}

void BM_Intersection(benchmark::State& state) {
  const Inputs& in = inputs(state.range(0) != 0);
  const double rows = double(in.a_rows.size() + in.b_rows.size());
  for (auto _ : state) {
    RowIdTreeMap result = in.a;
    result.intersect_in_place(in.b);
    benchmark::DoNotOptimize(result);
  }
  std::vector<uint64_t> out;
  double peer = best_seconds(5, [&] {
    out.clear();
    std::set_intersection(in.a_rows.begin(), in.a_rows.end(), in.b_rows.begin(), in.b_rows.end(),
                          std::back_inserter(out));
    benchmark::DoNotOptimize(out.data());
  });
  report(state, rows, peer);
}

void BM_Serialize(benchmark::State& state) {
  const Inputs& in = inputs(state.range(0) != 0);
  std::vector<uint8_t> bytes(in.a.serialized_size());
  for (auto _ : state) {
    auto written = in.a.serialize_into(bytes);
    benchmark::DoNotOptimize(written);
    benchmark::ClobberMemory();
  }
  std::vector<uint8_t> copy(bytes.size());
  double peer = best_seconds(20, [&] {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  });
  state.SetBytesProcessed(int64_t(bytes.size()) * state.iterations());
  state.counters["bytes"] = double(bytes.size());
  report(state, double(in.a_rows.size()), peer);
}

void BM_Deserialize(benchmark::State& state) {
  const Inputs& in = inputs(state.range(0) != 0);
  const std::vector<uint8_t> bytes = in.a.to_bytes();
  for (auto _ : state) {
    auto map = RowIdTreeMap::from_bytes(bytes);
    benchmark::DoNotOptimize(map);
  }
  std::vector<uint8_t> copy(bytes.size());
  double peer = best_seconds(20, [&] {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  });
  state.SetBytesProcessed(int64_t(bytes.size()) * state.iterations());
  report(state, double(in.a_rows.size()), peer);
}

// 0: sparse, 1: dense.
BENCHMARK(BM_Union)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Intersection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serialize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Deserialize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
