#pragma once

// The nearest rows of a partition search and of a whole-index merge, found from plain
// words: each row's distance as an unsigned key of the order wanted, in the upper 32 bits,
// over its row number in the lower ones, so that equal distances come by row.

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <span>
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
// row i) whose keys are at most `most`, without keying every row first: `out` becomes the
// `count` smallest, ascending. A bounded heap holds the best so far; once it has filled, a
// row whose key is not below the largest held cannot go in, which is almost every row,
// and row numbers rise, so an equal key never displaces a held row. The rows are looked at
// in runs of kRun: a run none of whose keys can go in, almost every run, costs one pass
// without branches, which the compiler vectorises. `key` is asked again and out of order:
// it must be a plain function of the row.
//
// With `earlier` keys (rows that come before all n rows, as an earlier partition's do in a
// merge), the heap starts with them, so that it is full from the first row when they are
// `count` and each row that goes in lowers the ceiling for the next: `out` then holds the
// rows of the n that are among the `count` smallest of both, ascending, the earlier keys
// left out. An earlier key comes first on a tie. n must then be below 2^32 − 1.
template <class Key>
void keep_smallest_of(std::size_t n, std::size_t count, const Key& key, std::uint32_t most,
                      std::span<const std::uint32_t> earlier, std::vector<std::uint64_t>& out) {
  out.clear();
  if (count == 0) return;
  // Rows are numbered from 1 beside earlier keys, which take row 0 and so come first on a tie.
  const std::uint64_t first = earlier.empty() ? 0 : 1;
  out.reserve(std::min(n + earlier.size(), count));
  for (const std::uint32_t k : earlier) {
    if (out.size() == count) break;
    out.push_back(std::uint64_t{k} << 32);
  }
  bool done = false;
  if (out.size() == count) {
    std::make_heap(out.begin(), out.end());
    const auto largest = static_cast<std::uint32_t>(out.front() >> 32);
    if (largest == 0) done = true;
    most = std::min(most, largest - 1);
  }
  constexpr std::size_t kRun = 16;
  std::size_t i = 0;
  while (i < n && !done) {
    const std::size_t end = std::min(n, i + kRun);
    if (end - i == kRun) {
      // A count, not a flag: the compiler vectorises a sum, not an or of flags.
      std::uint32_t hits = 0;
      for (std::size_t j = 0; j < kRun; ++j) hits += key(i + j) <= most ? 1u : 0u;
      if (hits == 0) {
        i = end;
        continue;
      }
    }
    for (; i < end; ++i) {
      const std::uint32_t k = key(i);
      if (k > most) continue;
      const std::uint64_t row = std::uint64_t{k} << 32 | (i + first);
      if (out.size() < count) {
        out.push_back(row);
        if (out.size() < count) continue;
        std::make_heap(out.begin(), out.end());
      } else {
        std::pop_heap(out.begin(), out.end());
        out.back() = row;
        std::push_heap(out.begin(), out.end());
      }
      // Only keys below the largest held can go in now; none is below a key of 0.
      const auto largest = static_cast<std::uint32_t>(out.front() >> 32);
      if (largest == 0) {
        done = true;
        break;
      }
      most = largest - 1;
    }
  }
  if (first != 0) {
    // The earlier keys leave before the sort, which then orders only the rows that went in:
    // with a large limit, a later partition's few rows instead of the whole heap.
    std::size_t kept = 0;
    for (const std::uint64_t row : out) {
      if ((row & 0xFFFFFFFFu) != 0) out[kept++] = row - 1;
    }
    out.resize(kept);
    std::sort(out.begin(), out.end());
  } else if (out.size() < count) {
    std::sort(out.begin(), out.end());
  } else {
    std::sort_heap(out.begin(), out.end());
  }
}

template <class Key>
void keep_smallest_of(std::size_t n, std::size_t count, const Key& key, std::uint32_t most,
                      std::vector<std::uint64_t>& out) {
  keep_smallest_of(n, count, key, most, {}, out);
}

template <class Key>
void keep_smallest_of(std::size_t n, std::size_t count, const Key& key,
                      std::vector<std::uint64_t>& out) {
  keep_smallest_of(n, count, key, 0xFFFFFFFFu, {}, out);
}

// The distances of the rows that one share of a whole-index search has taken from its
// partitions so far, as the whole-index merge orders them (`ascending_distance_key`), the
// `limit` smallest kept. Once it holds `limit` rows, a row of a later partition whose key
// is above all of them cannot be among the search's nearest: at least `limit` rows already
// taken come before it whatever the ties, and leaving it out of its partition's result
// changes neither which rows the merge keeps nor their order.
class NearestBound {
 public:
  explicit NearestBound(std::size_t limit) : limit_(limit) {}

  // For a partition that orders its rows as the merge does (`ascending_distance_key`).
  bool admits(float distance) const {
    return held_.size() < limit_ || held_.empty() ||
           ascending_distance_key(distance) <= held_.front();
  }
  // For a partition that orders its rows by total order (`total_order_ukey`): a negative
  // NaN, first there and last in the merge, stays, so that every row left out comes after
  // every row kept in the partition's own order too.
  bool admits_in_total_order(float distance) const {
    return admits(distance) || (distance != distance && std::signbit(distance));
  }
  // The largest key that `admits` lets in: a distance is admitted exactly when its
  // `ascending_distance_key` is at most this. The same number bounds the partitions of
  // `admits_in_total_order`: it is their distance admitted exactly when its
  // `total_order_ukey` is at most this (an ascending key below the top is the
  // `total_order_ukey` of a number other than -0, and -0 and the negative NaNs sort below it
  // exactly when 0 does, or always).
  std::uint32_t most_admitted_key() const {
    return held_.size() < limit_ || held_.empty() ? 0xFFFFFFFFu : held_.front();
  }
  // The keys held (at most `limit`, in no order): rows of earlier partitions, which a
  // partition's selection can start from (`keep_smallest_of` with earlier keys).
  std::span<const std::uint32_t> held_keys() const { return held_; }
  void add(float distance) {
    const std::uint32_t key = ascending_distance_key(distance);
    if (held_.size() < limit_) {
      held_.push_back(key);
      std::push_heap(held_.begin(), held_.end());
    } else if (!held_.empty() && key < held_.front()) {
      std::pop_heap(held_.begin(), held_.end());
      held_.back() = key;
      std::push_heap(held_.begin(), held_.end());
    }
  }

 private:
  std::size_t limit_;
  std::vector<std::uint32_t> held_;  // a max-heap
};

}  // namespace quarn_index
