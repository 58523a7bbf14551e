#pragma once

// Benchmark data for the vector kernels and quantizers: `rows` points of `dimension`
// floats around 1,024 random centres, so that clusters have some shape. The same
// sequence every run (a fixed xorshift generator), so figures compare across runs.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace bench {

inline std::vector<float> clustered_vectors(std::size_t rows, std::size_t dimension) {
  std::uint64_t state = 0x9e3779b97f4a7c15ull;
  const auto next = [&state] {
    state ^= state << 13, state ^= state >> 7, state ^= state << 17;
    return static_cast<float>(state >> 40) * 0x1p-24f - 0.5f;
  };
  std::vector<float> centres(1024 * dimension);
  for (float& v : centres) v = next();
  std::vector<float> out(rows * dimension);
  for (std::size_t i = 0; i < rows; ++i) {
    const std::size_t c = (state >> 20) % 1024;
    next();
    for (std::size_t e = 0; e < dimension; ++e) {
      out[i * dimension + e] = centres[c * dimension + e] + 0.2f * next();
    }
  }
  return out;
}

}  // namespace bench
