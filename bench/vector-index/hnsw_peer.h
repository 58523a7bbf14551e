#pragma once

// The header-only HNSW peer behind a small interface, so that its one source file is built
// with the vector extensions the engine's kernels use (AVX2 and FMA) while the rest of the
// benchmark keeps the project's flags: the peer picks its distance loops by the compiler's
// instruction-set macros.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace bench {

class HnswPeer {
 public:
  virtual ~HnswPeer() = default;
  // The graph over `rows` vectors of `dim` floats (held by the caller while the peer lives),
  // with `m`, `ef_construction` and `threads` building threads; row i gets label i.
  static std::unique_ptr<HnswPeer> build(const float* vectors, std::size_t rows, std::size_t dim,
                                         std::size_t m, std::size_t ef_construction,
                                         std::size_t threads);
  virtual void set_ef(std::size_t ef) = 0;
  // The labels of the k nearest, nearest last.
  virtual void search(const float* query, std::size_t k, std::vector<std::uint64_t>& out) const = 0;
  virtual double build_seconds() const = 0;
  // The distance loops the peer was built with ("AVX", "SSE" or "scalar").
  static std::string simd();
};

}  // namespace bench
