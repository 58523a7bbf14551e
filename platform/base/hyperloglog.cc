#include "platform/base/hyperloglog.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "platform/base/hyperloglog_tables.h"

namespace base {
namespace {

constexpr int kHashBits = 64;

// Largest estimate that linear counting answers, per precision 4..18 (from the published
// algorithm's empirical study).
constexpr double kThresholds[] = {10,   20,   40,    80,    220,   400,    900,   1800,
                                  3100, 6500, 11500, 20000, 50000, 120000, 350000};

std::uint8_t rank(std::uint64_t bits_after_index, int index_bits) {
  // Position of the first 1 in the bits after the index, counting from 1.
  if (bits_after_index == 0) return static_cast<std::uint8_t>(kHashBits - index_bits + 1);
  return static_cast<std::uint8_t>(std::countl_zero(bits_after_index) + 1);
}

double linear_counting(double registers, double zero_registers) {
  return registers * std::log(registers / zero_registers);
}

double alpha(double m) {
  if (m == 16) return 0.673;
  if (m == 32) return 0.697;
  if (m == 64) return 0.709;
  return 0.7213 / (1.0 + 1.079 / m);
}

// The mean bias of the six raw estimates nearest to `estimate` in the empirical table.
double estimate_bias(double estimate, const BiasTable& table) {
  const auto& raw = table.raw_estimates;
  std::size_t n = raw.size();
  std::size_t k = std::min<std::size_t>(6, n);
  // The table is ascending: the nearest neighbours form a window around the insertion point.
  std::size_t hi = std::lower_bound(raw.begin(), raw.end(), estimate) - raw.begin();
  std::size_t lo = hi;
  while (hi - lo < k) {
    if (lo == 0) {
      ++hi;
    } else if (hi == n) {
      --lo;
    } else if (estimate - raw[lo - 1] <= raw[hi] - estimate) {
      --lo;
    } else {
      ++hi;
    }
  }
  double sum = 0;
  for (std::size_t i = lo; i < hi; ++i) sum += table.biases[i];
  return sum / static_cast<double>(k);
}

}  // namespace

Result<HyperLogLogPlus> HyperLogLogPlus::create(int precision, SipKey key, bool sparse) {
  if (precision < kMinPrecision || precision > kMaxPrecision) {
    return invalid_input(fmt::format("HyperLogLog++ precision must be between {} and {}, not {}",
                                     kMinPrecision, kMaxPrecision, precision));
  }
  return HyperLogLogPlus(precision, key, sparse);
}

HyperLogLogPlus::HyperLogLogPlus(int precision, SipKey key, bool sparse)
    : precision_(precision), key_(key), sparse_active_(sparse) {
  if (!sparse) registers_.assign(std::size_t{1} << precision, 0);
}

void HyperLogLogPlus::insert_bytes(std::span<const std::uint8_t> bytes) {
  SipHasher13 hasher(key_);
  hasher.write_u64(bytes.size());
  hasher.write(bytes);
  insert_hash(hasher.finish());
}

void HyperLogLogPlus::insert_u128(std::uint64_t low, std::uint64_t high) {
  SipHasher13 hasher(key_);
  hasher.write_u64(low);
  hasher.write_u64(high);
  insert_hash(hasher.finish());
}

// The sparse form costs about four bytes per entry; once that passes the six bits per
// register of the dense form, the estimator switches, as the published algorithm does.
std::size_t HyperLogLogPlus::sparse_limit() const {
  return (std::size_t{6} << precision_) / 32;
}

void HyperLogLogPlus::insert_hash(std::uint64_t hash) {
  if (sparse_active_) {
    auto index = static_cast<std::uint32_t>(hash >> (kHashBits - kSparsePrecision));
    std::uint8_t r = rank(hash << kSparsePrecision, kSparsePrecision);
    auto [it, inserted] = sparse_.try_emplace(index, r);
    if (!inserted) it->second = std::max(it->second, r);
    if (sparse_.size() > sparse_limit()) to_dense();
    return;
  }
  std::size_t index = hash >> (kHashBits - precision_);
  std::uint8_t r = rank(hash << precision_, precision_);
  registers_[index] = std::max(registers_[index], r);
}

void HyperLogLogPlus::to_dense() {
  registers_.assign(std::size_t{1} << precision_, 0);
  int extra_bits = kSparsePrecision - precision_;
  for (auto [sparse_index, sparse_rank] : sparse_) {
    std::size_t index = sparse_index >> extra_bits;
    std::uint32_t extra = sparse_index & ((std::uint32_t{1} << extra_bits) - 1);
    // The rank at the dense precision: within the extra index bits when one of them is
    // set, otherwise past them, where the sparse rank continues.
    auto r = static_cast<std::uint8_t>(extra != 0 ? std::countl_zero(extra) - (32 - extra_bits) + 1
                                                  : extra_bits + sparse_rank);
    registers_[index] = std::max(registers_[index], r);
  }
  sparse_.clear();
  sparse_active_ = false;
}

double HyperLogLogPlus::dense_estimate() const {
  double m = static_cast<double>(registers_.size());
  double sum = 0;
  std::size_t zeros = 0;
  for (std::uint8_t r : registers_) {
    sum += std::ldexp(1.0, -r);
    zeros += r == 0;
  }
  double raw = alpha(m) * m * m / sum;
  const BiasTable* table = bias_table(precision_);
  double corrected = raw;
  if (table != nullptr && raw <= 5 * m) corrected = raw - estimate_bias(raw, *table);

  if (table == nullptr) {
    // Without an empirical table the raw estimate is biased up to 2.5 m, where linear
    // counting takes over as in the original algorithm.
    if (zeros > 0 && raw <= 2.5 * m) return linear_counting(m, static_cast<double>(zeros));
    return raw;
  }
  double small = zeros > 0 ? linear_counting(m, static_cast<double>(zeros)) : corrected;
  return small <= kThresholds[precision_ - kMinPrecision] ? small : corrected;
}

double HyperLogLogPlus::count() const {
  if (!sparse_active_) return dense_estimate();
  double m = std::ldexp(1.0, kSparsePrecision);
  return linear_counting(m, m - static_cast<double>(sparse_.size()));
}

std::uint64_t estimate_to_count(double estimate) {
  if (!(estimate > 0)) return 0;  // negative or NaN
  if (estimate >= 0x1p64) return UINT64_MAX;
  return static_cast<std::uint64_t>(estimate);
}

}  // namespace base
