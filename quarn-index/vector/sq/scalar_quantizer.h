#pragma once

// The scalar quantizer: every element of a vector becomes one byte, measured against one
// value range [start, end] shared by all dimensions of all vectors of an index. Codes are
// always 8 bits wide, whatever `num_bits` records.
//
// Encoding one element (stored codes depend on it; do not change): widen to double; when
// start equals end every code is 0; otherwise round(((v − start) × 255) / (end − start))
// in double, in that order, halves away from zero, clamped to [0, 255] before it becomes a
// byte; NaN gives 0.
//
// Metadata JSON (stored): {"bounds":{"end":E,"start":S},"dim":D,"num_bits":B}, keys in
// alphabetical order, S and E in the shortest text that reads back to the same double.

#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>
#include <vector>

#include "platform/columnar/array.h"
#include "quarn-core/error.h"
#include "quarn-index/vector/quantizer.h"

namespace quarn_index {

struct SQBuildParams {
  std::size_t sample_rate = 256;
  std::uint16_t num_bits = 8;
  bool operator==(const SQBuildParams&) const = default;
};

struct ScalarQuantizationMetadata {
  std::uint64_t dim = 0;
  std::uint16_t num_bits = 8;
  ScalarQuantizer::Bounds bounds;
};

// The code of one element under `bounds`.
std::uint8_t sq_encode_value(double value, const ScalarQuantizer::Bounds& bounds);

// The codes of `values` (Half, float or double), one per element.
template <class T>
std::vector<std::uint8_t> sq_encode_values(std::span<const T> values,
                                           const ScalarQuantizer::Bounds& bounds);

// Bounds from a sample (a fixed-size list of Float16, Float32 or Float64): the NaN-ignoring
// minimum and maximum of the elements of its valid rows, starting from the largest finite
// double and its negative. `Index` errors "SQ builder: input is not a FixedSizeList: <type>"
// and "SQ builder: unsupported data type: <type>".
quarn_core::Result<ScalarQuantizer> sq_train_bounds(const SQBuildParams& params,
                                                    const columnar::Array& sample);

// The codes of a vector column: a fixed-size list of UInt8 of the input's list size, one
// code per element. `Index` errors "Expect to be a FixedSizeList<float> vector array, got:
// <type> array" and "unsupported data type <type> for scalar quantizer".
quarn_core::Result<std::shared_ptr<const columnar::FixedSizeListArray>> sq_encode_column(
    const ScalarQuantizer& quantizer, const columnar::Array& vectors);

nlohmann::json sq_metadata_to_json(const ScalarQuantizer& quantizer);
// The object form (keys in any order, others ignored, each of the three required, a key
// given twice refused; `bounds` an object of `start` and `end` or an array of the two) or
// the array form [dim, num_bits, bounds]. `Arrow` errors carry the reader's text.
quarn_core::Result<ScalarQuantizationMetadata> sq_metadata_from_json(std::string_view text);

// `Index` "Expect to be a ScalarQuantizer" for any other member.
quarn_core::Result<ScalarQuantizer> expect_scalar_quantizer(const QuantizerKind& quantizer);

}  // namespace quarn_index
