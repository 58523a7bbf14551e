#pragma once

// HyperLogLog++ cardinality estimator (Heule, Nunkesser and Hall): 2^precision six-bit
// registers, 64-bit hashes, a sparse form at precision 25 for small inputs, empirical
// bias correction of small estimates and linear counting below the precision's threshold.
//
// Values are hashed with SipHash-1-3 under the estimator's key, so two estimators with
// different keys may estimate the same data differently. Thread-compatible.

#include <cstdint>
#include <span>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/base/error.h"
#include "platform/base/siphash.h"

namespace base {

class HyperLogLogPlus {
 public:
  static constexpr int kMinPrecision = 4;
  static constexpr int kMaxPrecision = 18;
  static constexpr int kSparsePrecision = 25;

  // InvalidInput unless kMinPrecision <= precision <= kMaxPrecision. `sparse` = false
  // starts with the registers (the estimate is the same once both forms are dense).
  static Result<HyperLogLogPlus> create(int precision, SipKey key = SipKey::random(),
                                        bool sparse = true);

  // A byte string is hashed as its length (8 bytes, little-endian) followed by its bytes.
  void insert_bytes(std::span<const std::uint8_t> bytes);
  void insert_bytes(std::string_view text) {
    insert_bytes({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  // A 128-bit value is hashed as its 16 little-endian bytes.
  void insert_u128(std::uint64_t low, std::uint64_t high);
  // Inserts an already hashed value.
  void insert_hash(std::uint64_t hash);

  double count() const;

  int precision() const { return precision_; }
  bool is_sparse() const { return sparse_active_; }

 private:
  HyperLogLogPlus(int precision, SipKey key, bool sparse);
  void to_dense();
  double dense_estimate() const;
  std::size_t sparse_limit() const;

  int precision_;
  SipKey key_;
  bool sparse_active_;
  // Sparse form: for each 25-bit index, the largest rank of the bits after the index.
  std::unordered_map<std::uint32_t, std::uint8_t> sparse_;
  std::vector<std::uint8_t> registers_;  // dense form
};

// The estimate as a stored count: values of 2^64 or more give 2^64 - 1, negative values
// and NaN give 0, others are truncated toward zero.
std::uint64_t estimate_to_count(double estimate);

}  // namespace base
