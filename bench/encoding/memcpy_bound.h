#pragma once

// The physical bound of a pass that reads every byte once, measured in the same run.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

namespace bench_encoding {

// Bytes per second of memcpy over `bytes` bytes, best of 20 copies.
inline double memcpy_bytes_per_second(size_t bytes) {
  const std::vector<char> from(bytes, 1);
  std::vector<char> to(bytes);
  double best = 0;
  for (int i = 0; i < 20; ++i) {
    const auto start = std::chrono::steady_clock::now();
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::ClobberMemory();
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, double(bytes) / took.count());
  }
  return best;
}

}  // namespace bench_encoding
