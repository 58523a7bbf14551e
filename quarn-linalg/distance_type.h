#pragma once

// The one enumeration of vector distance measures. Its ordinal is stored (one byte in index
// metadata) and indexes the per-type function tables of the batch distances, so the order
// below is fixed.

#include <fmt/format.h>

#include <cstdint>
#include <string_view>

#include "quarn-linalg/error.h"

namespace quarn_linalg {

enum class DistanceType : std::uint8_t {
  L2 = 0,       // squared Euclidean distance (no square root anywhere)
  Cosine = 1,   // one minus the cosine of the angle
  Dot = 2,      // one minus the dot product
  Hamming = 3,  // number of differing bits of byte vectors
};

// "l2", "euclidean" (both L2), "cosine", "dot" or "hamming", compared after lower-casing;
// anything else is InvalidArgument "Metric type '{}' is not supported" quoting `text` as given.
Result<DistanceType> parse_distance_type(std::string_view text);

// The text form: "l2", "cosine", "dot", "hamming". It is what messages print.
std::string_view to_string(DistanceType type);

// The diagnostic form: "L2", "Cosine", "Dot", "Hamming".
std::string_view debug_name(DistanceType type);

}  // namespace quarn_linalg

// Formats as the text form.
template <>
struct fmt::formatter<quarn_linalg::DistanceType> : fmt::formatter<std::string_view> {
  template <class Context>
  auto format(quarn_linalg::DistanceType type, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(quarn_linalg::to_string(type), ctx);
  }
};
