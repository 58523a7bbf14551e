#pragma once

// The nearest rows of a partition search and of a whole-index merge, found from plain
// words: each row's distance as an unsigned key of the order wanted, in the upper 32 bits,
// over its row number in the lower ones, so that equal distances come by row.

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

}  // namespace quarn_index
