#pragma once

// The quantizer an IVF index holds, as one tagged union over the four kinds, and the
// display names of the quantizer families from which index type names are composed.
// Every member is an immutable value; copies share their arrays.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <variant>

#include "quarn-core/error.h"
#include "quarn-index/vector/pq/product_quantizer.h"
#include "quarn-linalg/distance_type.h"

namespace quarn_index {

// Float vectors kept as they are.
struct FlatQuantizer {
  std::uint64_t dim = 0;
  quarn_linalg::DistanceType distance_type = quarn_linalg::DistanceType::L2;
};

// Byte vectors kept as they are (compared by Hamming distance).
struct FlatBinQuantizer {
  std::uint64_t dim = 0;
  quarn_linalg::DistanceType distance_type = quarn_linalg::DistanceType::Hamming;
};

// One byte per element, measured against one value range shared by every dimension.
struct ScalarQuantizer {
  struct Bounds {
    double start = 0.0;
    double end = 0.0;
  };
  std::uint16_t num_bits = 8;
  std::uint64_t dim = 0;
  Bounds bounds;
};

using QuantizerKind =
    std::variant<FlatQuantizer, FlatBinQuantizer, ProductQuantizer, ScalarQuantizer>;

enum class QuantizationType : std::uint8_t { Flat, Product, Scalar };

// "FLAT", "PQ", "SQ".
std::string_view to_string(QuantizationType type);

// The product member; `Index` "Expect to be a ProductQuantizer" for any other.
quarn_core::Result<ProductQuantizer> expect_product_quantizer(const QuantizerKind& quantizer);

// The memory size of the product quantizer's codebook array; 0 for the other kinds.
std::size_t quantizer_memory_size(const QuantizerKind& quantizer);

}  // namespace quarn_index
