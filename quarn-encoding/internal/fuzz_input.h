#pragma once

// For fuzz targets: the input bytes taken from the front, zeros once they run out.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

namespace quarn_encoding::internal {

struct FuzzInput {
  std::span<const uint8_t> bytes;

  uint8_t byte() {
    if (bytes.empty()) return 0;
    uint8_t b = bytes[0];
    bytes = bytes.subspan(1);
    return b;
  }
  uint64_t u16() { return byte() | uint64_t(byte()) << 8; }
  std::span<const uint8_t> take(size_t n) {
    n = std::min(n, bytes.size());
    auto out = bytes.first(n);
    bytes = bytes.subspan(n);
    return out;
  }
};

}  // namespace quarn_encoding::internal
