// Union, intersection and serialisation of row-id maps of about a million rows each, beside
// peers measured in the same run: std::set_union / std::set_intersection over the same row
// addresses held as sorted vectors; for writing and reading, the bitmap library's own
// portable writer and reader over the same bitmaps (goal: within 1.5 times), with memcpy of
// the serialised bytes as the physical bound; for `union_all` of two maps, one in-place
// union with the copies it needs.
//
// Two shapes: "dense" picks half of the first 2^18 offsets of each of 8 fragments (bitset
// containers), "sparse" picks 2^17 offsets of each of 8 fragments spread over 2^26 offsets
// (array containers). Counters: rows per second of the map and of the peer, each the best
// of several runs, and `vs_peer`, the map's rate divided by the peer's.

#include <benchmark/benchmark.h>
#include <roaring/roaring.h>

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

// The fragment bitmaps of a map, as the bitmap library holds them.
std::vector<const roaring_bitmap_t*> raw_bitmaps(const RowIdTreeMap& map) {
  std::vector<const roaring_bitmap_t*> raw;
  for (const auto& [fragment, selection] : map.fragments())
    raw.push_back(selection.offsets()->raw());
  return raw;
}

double memcpy_seconds(const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> copy(bytes.size());
  return best_seconds(20, [&] {
    std::memcpy(copy.data(), bytes.data(), bytes.size());
    benchmark::ClobberMemory();
  });
}

// Runs `ours` under the library's timing, then times `ours` and `peer` alike, best of
// `runs` each, so that a shared machine's noise does not favour either. Counters: rows per
// second of each, and `vs_peer`, the map's rate over the peer's (1 is parity).
template <class Ours, class Peer>
void compare(benchmark::State& state, double rows, int runs, Ours ours, Peer peer) {
  for (auto _ : state) ours();
  const double ours_seconds = best_seconds(runs, ours);
  const double peer_seconds = best_seconds(runs, peer);
  state.counters["rows_per_s"] = rows / ours_seconds;
  state.counters["peer_rows_per_s"] = rows / peer_seconds;
  state.counters["vs_peer"] = peer_seconds / ours_seconds;
}

void BM_Union(benchmark::State& state) {
  const Inputs& in = inputs(state.range(0) != 0);
  std::vector<uint64_t> out;
  compare(
      state, double(in.a_rows.size() + in.b_rows.size()), 5,
      [&] {
        RowIdTreeMap result = in.a;
        result.union_in_place(in.b);
        benchmark::DoNotOptimize(result);
      },
      [&] {
        out.clear();
        std::set_union(in.a_rows.begin(), in.a_rows.end(), in.b_rows.begin(), in.b_rows.end(),
                       std::back_inserter(out));
        benchmark::DoNotOptimize(out.data());
      });
}

void BM_Intersection(benchmark::State& state) {
  const Inputs& in = inputs(state.range(0) != 0);
  std::vector<uint64_t> out;
  compare(
      state, double(in.a_rows.size() + in.b_rows.size()), 5,
      [&] {
        RowIdTreeMap result = in.a;
        result.intersect_in_place(in.b);
        benchmark::DoNotOptimize(result);
      },
      [&] {
        out.clear();
        std::set_intersection(in.a_rows.begin(), in.a_rows.end(), in.b_rows.begin(),
                              in.b_rows.end(), std::back_inserter(out));
        benchmark::DoNotOptimize(out.data());
      });
}

// Peer: one in-place union with the copies it needs, which is what `union_all` of two maps
// handed over by value should cost.
void BM_UnionAll(benchmark::State& state) {
  const Inputs& in = inputs(state.range(0) != 0);
  compare(
      state, double(in.a_rows.size() + in.b_rows.size()), 5,
      [&] {
        std::vector<RowIdTreeMap> maps;
        maps.reserve(2);
        maps.push_back(in.a);
        maps.push_back(in.b);
        RowIdTreeMap result = RowIdTreeMap::union_all(std::move(maps));
        benchmark::DoNotOptimize(result);
      },
      [&] {
        RowIdTreeMap result = in.a;
        result.union_in_place(in.b);
        benchmark::DoNotOptimize(result);
      });
}

// Peer: the library's portable writer over the same bitmaps.
void BM_Serialize(benchmark::State& state) {
  const Inputs& in = inputs(state.range(0) != 0);
  std::vector<uint8_t> bytes(in.a.serialized_size());
  const std::vector<const roaring_bitmap_t*> raw = raw_bitmaps(in.a);
  std::vector<char> peer_bytes(bytes.size());
  state.counters["bytes"] = double(bytes.size());
  state.counters["memcpy_rows_per_s"] = double(in.a_rows.size()) / memcpy_seconds(bytes);
  compare(
      state, double(in.a_rows.size()), 20,
      [&] {
        auto written = in.a.serialize_into(bytes);
        benchmark::DoNotOptimize(written);
        benchmark::ClobberMemory();
      },
      [&] {
        char* out = peer_bytes.data();
        for (const roaring_bitmap_t* bitmap : raw) {
          out += roaring_bitmap_portable_serialize(bitmap, out);
        }
        benchmark::ClobberMemory();
      });
}

// Peer: the library's portable reader (its checked form) over the same bitmaps, all of
// them read before any is freed, as the map holds them.
void BM_Deserialize(benchmark::State& state) {
  const Inputs& in = inputs(state.range(0) != 0);
  const std::vector<uint8_t> bytes = in.a.to_bytes();
  std::vector<std::vector<char>> stored;
  for (const roaring_bitmap_t* bitmap : raw_bitmaps(in.a)) {
    stored.emplace_back(roaring_bitmap_portable_size_in_bytes(bitmap));
    roaring_bitmap_portable_serialize(bitmap, stored.back().data());
  }
  state.counters["memcpy_rows_per_s"] = double(in.a_rows.size()) / memcpy_seconds(bytes);
  compare(
      state, double(in.a_rows.size()), 20,
      [&] {
        auto map = RowIdTreeMap::from_bytes(bytes);
        benchmark::DoNotOptimize(map);
      },
      [&] {
        std::vector<roaring_bitmap_t*> read;
        for (const std::vector<char>& one : stored) {
          read.push_back(roaring_bitmap_portable_deserialize_safe(one.data(), one.size()));
        }
        benchmark::DoNotOptimize(read.data());
        for (roaring_bitmap_t* bitmap : read) roaring_bitmap_free(bitmap);
      });
}

// 0: sparse, 1: dense.
BENCHMARK(BM_Union)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Intersection)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_UnionAll)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Serialize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Deserialize)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
