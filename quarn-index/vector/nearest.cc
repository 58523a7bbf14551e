#include "quarn-index/vector/nearest.h"

#include <algorithm>

namespace quarn_index {

namespace {

// Moves the `count` smallest of a[0, n) to the front, in no order. A quickselect whose
// partition has no branch on the keys: in a partition search the comparisons go either way
// at random, and mispredicted branches cost more than the compares. Runs of equal keys end
// in the library's selection.
void select_smallest(std::uint64_t* a, std::size_t n, std::size_t count) {
  std::size_t lo = 0;
  std::size_t hi = n;
  // [0, lo) holds only keys among the `count` smallest, [hi, n) none of them.
  while (hi - lo > 32 && lo < count && count < hi) {
    const std::uint64_t x = a[lo], y = a[lo + (hi - lo) / 2], z = a[hi - 1];
    const std::uint64_t pivot = std::max(std::min(x, y), std::min(std::max(x, y), z));
    std::size_t w = lo;
    for (std::size_t i = lo; i < hi; ++i) {
      const std::uint64_t v = a[i];
      a[i] = a[w];
      a[w] = v;
      w += v < pivot ? 1 : 0;
    }
    if (w == lo) break;
    (w >= count ? hi : lo) = w;
  }
  if (lo < count && count < hi) {
    std::nth_element(a + lo, a + count, a + hi);
  }
}

}  // namespace

void keep_smallest(std::vector<std::uint64_t>& keyed, std::size_t count) {
  if (count < keyed.size()) {
    select_smallest(keyed.data(), keyed.size(), count);
    keyed.resize(count);
  }
  std::sort(keyed.begin(), keyed.end());
}

}  // namespace quarn_index
