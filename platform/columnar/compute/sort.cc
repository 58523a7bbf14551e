#include "platform/columnar/compute/sort.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <type_traits>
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

// A value as an unsigned key in the kernel's order: integers with the sign bit flipped,
// floats in the total order (-0.0 as 0.0, every NaN one key above all numbers).
template <class T>
uint64_t order_key(T v) {
  if constexpr (std::is_floating_point_v<T>) {
    double x = static_cast<double>(v);
    if (std::isnan(x)) return ~uint64_t{0};
    if (x == 0) x = 0.0;
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    return bits >> 63 ? ~bits : bits | (uint64_t{1} << 63);
  } else if constexpr (std::is_signed_v<T>) {
    return static_cast<uint64_t>(static_cast<int64_t>(v)) ^ (uint64_t{1} << 63);
  } else {
    return static_cast<uint64_t>(v);
  }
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
  auto run = [&]<class T>() {
    // Read by copy: a slice's values need not be aligned for T.
    const uint8_t* base = d.buffers[0].data() + d.offset * static_cast<int64_t>(sizeof(T));
    auto key_at = [&](uint32_t i) {
      T v;
      std::memcpy(&v, base + size_t{i} * sizeof(T), sizeof(T));
      uint64_t k = order_key(v);
      return std::pair<uint64_t, uint32_t>(descending ? ~k : k, i);
    };
    std::vector<std::pair<uint64_t, uint32_t>> keyed;
    if (want < static_cast<int64_t>(valid)) {
      // The best `want` in a bounded heap: memory for those only, one comparison a slot.
      // Slots come in order, so a key equal to the heap's worst never displaces it.
      keyed.reserve(static_cast<size_t>(want));
      for (uint32_t i = 0; i < n; ++i) {
        if (nulls && !d.is_valid(i)) continue;
        auto p = key_at(i);
        if (keyed.size() < static_cast<size_t>(want)) {
          keyed.push_back(p);
          std::push_heap(keyed.begin(), keyed.end());
        } else if (want > 0 && p.first < keyed.front().first) {
          std::pop_heap(keyed.begin(), keyed.end());
          keyed.back() = p;
          std::push_heap(keyed.begin(), keyed.end());
        }
      }
      std::sort_heap(keyed.begin(), keyed.end());
    } else {
      keyed.reserve(valid);
      for (uint32_t i = 0; i < n; ++i)
        if (!nulls || d.is_valid(i)) keyed.push_back(key_at(i));
      std::sort(keyed.begin(), keyed.end());
    }
    idx.resize(keyed.size());
    for (size_t i = 0; i < keyed.size(); ++i) idx[i] = keyed[i].second;
    return true;
  };
  switch (d.type.id()) {
    case TypeId::Int8:
      return run.template operator()<int8_t>();
    case TypeId::Int16:
      return run.template operator()<int16_t>();
    case TypeId::Int32:
      return run.template operator()<int32_t>();
    case TypeId::Int64:
      return run.template operator()<int64_t>();
    case TypeId::UInt8:
      return run.template operator()<uint8_t>();
    case TypeId::UInt16:
      return run.template operator()<uint16_t>();
    case TypeId::UInt32:
      return run.template operator()<uint32_t>();
    case TypeId::UInt64:
      return run.template operator()<uint64_t>();
    case TypeId::Float32:
      return run.template operator()<float>();
    case TypeId::Float64:
      return run.template operator()<double>();
    default:
      return false;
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
