#include "platform/columnar/compute/sort.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "platform/columnar/compute/order.h"
#include "platform/columnar/compute/selection.h"
#include "platform/columnar/compute/util.h"

namespace columnar::compute {

namespace {

using internal::has_nulls;

std::unexpected<Error> not_sortable(const DataType& type) {
  return not_implemented(fmt::format("Sort not supported for data type {}", type.to_string()));
}

using internal::order_key;

// The best `want` (0 < want < valid slots) of the valid slots' keys, in a bounded max-heap
// of (key, slot): memory for those only. Slots come in order, so a key equal to the heap's
// worst never displaces it. Once the heap is full, few slots beat its worst, so slots are
// tested a block at a time without a branch and only a block holding a better key is
// offered slot by slot.
template <bool kNulls, class KeyAt>
void top_keys(uint32_t n, size_t want, const uint8_t* validity, int64_t offset, KeyAt key_at,
              std::vector<std::pair<uint64_t, uint32_t>>& keyed) {
  auto valid = [&](uint32_t i) { return !kNulls || bit_util::get_bit(validity, offset + i); };
  keyed.reserve(want);
  uint32_t i = 0;
  for (; i < n && keyed.size() < want; ++i)
    if (valid(i)) keyed.emplace_back(key_at(i), i);
  std::make_heap(keyed.begin(), keyed.end());
  uint64_t worst = keyed.front().first;
  auto offer = [&](uint32_t j) {
    if (!valid(j)) return;
    uint64_t k = key_at(j);
    if (k >= worst) return;
    std::pop_heap(keyed.begin(), keyed.end());
    keyed.back() = {k, j};
    std::push_heap(keyed.begin(), keyed.end());
    worst = keyed.front().first;
  };
  constexpr uint32_t kBlock = 16;
  for (; i + kBlock <= n; i += kBlock) {
    bool any = false;
    for (uint32_t j = i; j < i + kBlock; ++j) any |= valid(j) & (key_at(j) < worst);
    if (!any) continue;
    for (uint32_t j = i; j < i + kBlock; ++j) offer(j);
  }
  for (; i < n; ++i) offer(i);
}

// Sorts pairs that agree on the key bytes above `byte` (7 is the highest) in place: they
// are moved into buckets by that byte, as an American flag sort does, and each bucket is
// sorted the same way on the next byte, or by std::sort once it is small. The pairs are
// all distinct (no two share a slot), so the result is exactly std::sort's on the pairs.
void sort_keyed_from(std::span<std::pair<uint64_t, uint32_t>> keyed, int byte) {
  constexpr size_t kSortBelow = 1024;
  if (keyed.size() < kSortBelow || byte < 0) {
    std::sort(keyed.begin(), keyed.end());
    return;
  }
  const int shift = 8 * byte;
  auto digit = [shift](const std::pair<uint64_t, uint32_t>& pair) {
    return size_t(pair.first >> shift) & 0xff;
  };
  std::array<size_t, 256> count{};
  for (const auto& pair : keyed) ++count[digit(pair)];
  if (count[digit(keyed.front())] == keyed.size()) return sort_keyed_from(keyed, byte - 1);
  std::array<size_t, 257> start{};
  for (size_t d = 0; d < 256; ++d) start[d + 1] = start[d] + count[d];
  std::array<size_t, 256> next;
  std::copy(start.begin(), start.end() - 1, next.begin());
  for (size_t d = 0; d < 256; ++d) {
    while (next[d] < start[d + 1]) {
      auto pair = keyed[next[d]];
      for (size_t to = digit(pair); to != d; to = digit(pair)) std::swap(pair, keyed[next[to]++]);
      keyed[next[d]++] = pair;
    }
  }
  for (size_t d = 0; d < 256; ++d)
    if (count[d] > 1) sort_keyed_from(keyed.subspan(start[d], count[d]), byte - 1);
}

// (key, slot) pairs in the order of std::sort on the pairs. Past a thousand pairs they are
// bucketed by their keys' bytes from the highest in place, so that no large scratch array is
// made, whose fresh pages cost more than the sort itself, and std::sort only ever sees
// small buckets that agree on their first bytes.
void sort_keyed(std::vector<std::pair<uint64_t, uint32_t>>& keyed) {
  sort_keyed_from(keyed, 7);
}

// The plain numeric types sort as (key, slot) pairs: one comparison of two words each,
// with the same order and tie rule as the general path. False for other types.
bool sorted_by_keys(const ArrayData& d, bool descending, int64_t want, std::vector<uint32_t>& idx) {
  const bool nulls = has_nulls(d);
  const uint32_t n = static_cast<uint32_t>(d.length);
  uint32_t valid = n;
  if (nulls) {
    valid = 0;
    for (uint32_t i = 0; i < n; ++i) valid += d.is_valid(i);
  }
  // Descending order is the ascending order of the keys' complements.
  const uint64_t flip = descending ? ~uint64_t{0} : 0;
  auto run = [&]<class T>() {
    // Read by copy: a slice's values need not be aligned for T.
    const uint8_t* base = d.buffers[0].data() + d.offset * static_cast<int64_t>(sizeof(T));
    auto key_at = [base, flip](uint32_t i) {
      T v;
      std::memcpy(&v, base + size_t{i} * sizeof(T), sizeof(T));
      return order_key(v) ^ flip;
    };
    std::vector<std::pair<uint64_t, uint32_t>> keyed;
    if (want <= 0) {
      // Nothing wanted: no key is read.
    } else if (want < static_cast<int64_t>(valid)) {
      const size_t w = static_cast<size_t>(want);
      if (nulls)
        top_keys<true>(n, w, d.nulls->data(), d.offset, key_at, keyed);
      else
        top_keys<false>(n, w, nullptr, 0, key_at, keyed);
      std::sort_heap(keyed.begin(), keyed.end());
    } else {
      keyed.reserve(valid);
      for (uint32_t i = 0; i < n; ++i)
        if (!nulls || d.is_valid(i)) keyed.emplace_back(key_at(i), i);
      sort_keyed(keyed);
    }
    idx.resize(keyed.size());
    for (size_t i = 0; i < keyed.size(); ++i) idx[i] = keyed[i].second;
  };
  return internal::dispatch_order_key(d.type.id(), run);
}

// The first eight bytes of a byte string as a big-endian word, zero-padded: words order
// as the strings' first eight bytes do, and strings with equal words need a full compare.
uint64_t prefix_word(std::string_view value) {
  uint8_t bytes[8] = {};
  std::memcpy(bytes, value.data(), std::min<size_t>(8, value.size()));
  uint64_t word = 0;
  for (uint8_t byte : bytes) word = word << 8 | byte;
  return word;
}

template <class Reader>
constexpr bool kByteStrings = std::is_same_v<Reader, internal::BinaryReader<int32_t>> ||
                              std::is_same_v<Reader, internal::BinaryReader<int64_t>> ||
                              std::is_same_v<Reader, internal::FixedBinaryReader>;

// A full sort of byte strings: (prefix word, slot) pairs sorted as two words each, then
// only the runs of equal words sorted again by `less` (the general order), so that keys
// which differ in their first bytes never reach memcmp. Same order and tie rule as
// sorting everything by `less`.
template <class Reader, class Less>
void sort_by_prefix(const Reader& r, bool descending, std::vector<uint32_t>& idx, Less less) {
  const uint64_t flip = descending ? ~uint64_t{0} : 0;
  std::vector<std::pair<uint64_t, uint32_t>> keyed(idx.size());
  for (size_t i = 0; i < idx.size(); ++i) keyed[i] = {prefix_word(r.value(idx[i])) ^ flip, idx[i]};
  sort_keyed(keyed);
  for (size_t i = 0; i < keyed.size(); ++i) idx[i] = keyed[i].second;
  for (size_t start = 0; start < keyed.size();) {
    size_t end = start + 1;
    while (end < keyed.size() && keyed[end].first == keyed[start].first) ++end;
    if (end - start > 1) std::sort(idx.begin() + start, idx.begin() + end, less);
    start = end;
  }
}

// Valid slots ordered (ties by slot number, so the order is stable even for partial
// sorts), the first `want` of them at least.
Result<std::vector<uint32_t>> sorted_valid(const ArrayData& d, bool descending, int64_t want) {
  std::vector<uint32_t> idx;
  if (sorted_by_keys(d, descending, want, idx)) return idx;
  bool nulls = has_nulls(d);
  idx.reserve(static_cast<size_t>(d.length));
  for (int64_t i = 0; i < d.length; ++i) {
    if (!nulls || d.is_valid(i)) idx.push_back(static_cast<uint32_t>(i));
  }
  bool ok = internal::dispatch_reader(d.type, [&]<class Reader>() {
    Reader r(d);
    auto less = [&](uint32_t a, uint32_t b) {
      auto c = r.order(a, r, b);
      if (c == 0) return a < b;
      return descending ? c > 0 : c < 0;
    };
    if (want < static_cast<int64_t>(idx.size())) {
      auto mid = idx.begin() + want;
      std::partial_sort(idx.begin(), mid, idx.end(), less);
      idx.erase(mid, idx.end());
    } else if constexpr (kByteStrings<Reader>) {
      sort_by_prefix(r, descending, idx, less);
    } else {
      std::sort(idx.begin(), idx.end(), less);
    }
  });
  if (!ok) return not_sortable(d.type);
  return idx;
}

Result<std::vector<uint32_t>> sort_indices(const ArrayData& in, SortOptions options,
                                           int64_t limit) {
  if (in.length > static_cast<int64_t>(std::numeric_limits<uint32_t>::max())) {
    return invalid_argument(
        fmt::format("Cannot sort {} slots: at most 4294967295 are supported", in.length));
  }
  QUARN_ASSIGN_OR_RETURN(ArrayData d, internal::decode_dictionary(in));
  std::vector<uint32_t> nulls;
  if (d.type.id() == TypeId::Null) {
    nulls.resize(static_cast<size_t>(d.length));
    std::iota(nulls.begin(), nulls.end(), 0u);
    nulls.resize(static_cast<size_t>(std::min<int64_t>(limit, d.length)));
    return nulls;
  }
  if (has_nulls(d)) {
    for (int64_t i = 0; i < d.length; ++i) {
      if (d.is_null(i)) nulls.push_back(static_cast<uint32_t>(i));
    }
  }
  auto null_count = static_cast<int64_t>(nulls.size());
  int64_t want_valid = options.nulls_first ? std::max<int64_t>(0, limit - null_count) : limit;
  QUARN_ASSIGN_OR_RETURN(std::vector<uint32_t> valid,
                         sorted_valid(d, options.descending, want_valid));
  std::vector<uint32_t> out;
  out.reserve(static_cast<size_t>(std::min<int64_t>(limit, d.length)));
  auto& first = options.nulls_first ? nulls : valid;
  auto& second = options.nulls_first ? valid : nulls;
  out.insert(out.end(), first.begin(), first.end());
  out.insert(out.end(), second.begin(), second.end());
  if (static_cast<int64_t>(out.size()) > limit) out.resize(static_cast<size_t>(limit));
  return out;
}

std::shared_ptr<const UInt32Array> uint32_array(std::vector<uint32_t>&& values) {
  return UInt32Array::from(std::move(values));
}

Result<Scalar> extreme(const Array& array, bool want_max) {
  QUARN_ASSIGN_OR_RETURN(ArrayData d, internal::decode_dictionary(array.data()));
  ArrayRef decoded = make_array(d);
  if (d.type.id() == TypeId::Null) return Scalar::null(d.type);
  std::optional<int64_t> best;
  bool ok = internal::dispatch_reader(d.type, [&]<class Reader>() {
    Reader r(d);
    bool nulls = has_nulls(d);
    for (int64_t i = 0; i < d.length; ++i) {
      if (nulls && d.is_null(i)) continue;
      if (!best) {
        best = i;
        continue;
      }
      auto c = r.order(i, r, *best);
      if (want_max ? c > 0 : c < 0) best = i;
    }
  });
  if (!ok) {
    return not_implemented(
        fmt::format("Min and max not supported for data type {}", d.type.to_string()));
  }
  // The minimum skips NaN unless nothing else is there: NaN is greatest in the order, so
  // only an all-NaN array yields it.
  if (!best) return Scalar::null(d.type);
  return Scalar::from_array(decoded, *best);
}

}  // namespace

Result<std::shared_ptr<const UInt32Array>> sort_to_indices(const Array& array, SortOptions options,
                                                           std::optional<int64_t> limit) {
  int64_t n = limit ? std::max<int64_t>(0, *limit) : array.length();
  QUARN_ASSIGN_OR_RETURN(auto idx, sort_indices(array.data(), options, n));
  return uint32_array(std::move(idx));
}

Result<ArrayRef> sort(const Array& array, SortOptions options, std::optional<int64_t> limit) {
  QUARN_ASSIGN_OR_RETURN(auto idx, sort_to_indices(array, options, limit));
  return take(array, *idx);
}

Result<std::shared_ptr<const UInt32Array>> rank(const Array& array, SortOptions options) {
  QUARN_ASSIGN_OR_RETURN(auto order, sort_indices(array.data(), options, array.length()));
  QUARN_ASSIGN_OR_RETURN(ArrayData d, internal::decode_dictionary(array.data()));
  std::vector<uint32_t> ranks(order.size());
  bool ok = true;
  auto same = [&](uint32_t a, uint32_t b) {
    bool an = d.is_null(a);
    bool bn = d.is_null(b);
    if (an || bn) return an && bn;
    bool eq = false;
    ok = internal::dispatch_reader(d.type, [&]<class Reader>() {
      Reader r(d);
      eq = r.order(a, r, b) == 0;
    });
    return eq;
  };
  size_t start = 0;
  while (start < order.size()) {
    size_t end = start + 1;
    while (end < order.size() && same(order[start], order[end])) ++end;
    for (size_t k = start; k < end; ++k) ranks[order[k]] = static_cast<uint32_t>(end);
    start = end;
  }
  if (!ok) return not_sortable(d.type);
  return uint32_array(std::move(ranks));
}

Result<Scalar> min(const Array& array) {
  return extreme(array, false);
}
Result<Scalar> max(const Array& array) {
  return extreme(array, true);
}

}  // namespace columnar::compute
