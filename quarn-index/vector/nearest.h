#pragma once

// The nearest rows of a partition search and of a whole-index merge, found from plain
// words: each row's distance as an unsigned key of the order wanted, in the upper 32 bits,
// over its row number in the lower ones, so that equal distances come by row.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <vector>

#include "quarn-index/vector/storage.h"

namespace quarn_index {

// `total_order_key` as an unsigned key of the same order.
inline std::uint32_t total_order_ukey(float value) {
  return static_cast<std::uint32_t>(total_order_key(value)) ^ 0x80000000u;
}

// The float whose `total_order_ukey` is `key`.
inline float total_order_value(std::uint32_t key) {
  const auto bits = static_cast<std::int32_t>(key ^ 0x80000000u);
  return std::bit_cast<float>(
      bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1));
}

// A distance's key in the order the engine's sort gives floats: -0 equal to 0, every NaN
// equal and above all numbers.
inline std::uint32_t ascending_distance_key(float value) {
  if (value != value) return 0xFFFFFFFFu;
  return total_order_ukey(value == 0.0f ? 0.0f : value);
}

// Keyed rows, each a key in the upper 32 bits and a row in the lower ones: the `count`
// smallest (all of them if fewer) are moved to the front in ascending order, so that equal
// keys come by row, and the others dropped.
void keep_smallest(std::vector<std::uint64_t>& keyed, std::size_t count);

// What `keep_smallest` keeps of the n keyed rows key(i) << 32 | i (key(i) a 32-bit key of
// row i), without keying every row first: `out` becomes the `count` smallest, ascending.
// A bounded heap holds the best so far; a row whose key is not below the largest held
// costs one comparison, which is almost every row once the heap has filled, and row
// numbers rise, so an equal key never displaces a held row.
template <class Key>
void keep_smallest_of(std::size_t n, std::size_t count, const Key& key,
                      std::vector<std::uint64_t>& out) {
  out.clear();
  const std::size_t held = std::min(n, count);
  if (held == 0) return;
  out.resize(held);
  for (std::size_t i = 0; i < held; ++i) out[i] = std::uint64_t{key(i)} << 32 | i;
  if (held == n) {
    std::sort(out.begin(), out.end());
    return;
  }
  std::make_heap(out.begin(), out.end());
  auto bound = static_cast<std::uint32_t>(out.front() >> 32);
  for (std::size_t i = held; i < n; ++i) {
    const std::uint32_t k = key(i);
    if (k >= bound) continue;
    std::pop_heap(out.begin(), out.end());
    out.back() = std::uint64_t{k} << 32 | i;
    std::push_heap(out.begin(), out.end());
    bound = static_cast<std::uint32_t>(out.front() >> 32);
  }
  std::sort_heap(out.begin(), out.end());
}

}  // namespace quarn_index
