/*
 * Learns a value range from sample vectors, codes float vectors as bytes against it, and converts
 * the quantizer's metadata to and from JSON. Training produces the bounds that the column encoder
 * later hands down to the per-element formula. Both column functions pick the element type at run
 * time and widen to double, so the three float types share one calculation. On the JSON side, the
 * object and array forms meet in one helper and therefore get the same value checks. Nothing is
 * kept between calls.
 */
#include "quarn-index/vector/sq/scalar_quantizer.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <vector>

#include "quarn-index/vector/errors.h"
#include "quarn-index/vector/json_fields.h"
#include "quarn-index/vector/pq/product_quantizer.h"
#include "quarn-index/vector/vector_values.h"

namespace quarn_index {
namespace {

using columnar::FixedSizeListArray;
using quarn_core::QuarnError;
using quarn_core::Result;
using Json = nlohmann::json;

// These overloads let the templates below treat Half, float and double alike. Widening to double
// is exact for all three.
double widen(quarn_linalg::Half value) {
  return static_cast<double>(value.to_float());
}
double widen(float value) {
  return value;
}
double widen(double value) {
  return value;
}

// Stretches the given bounds in place, so the caller must preset them to an inverted range;
// starting from zeros would force 0 into every trained range.
template <class T>
void fold_bounds(const FixedSizeListArray& sample, ScalarQuantizer::Bounds& bounds) {
  const auto values = vector_values<T>(sample);
  const auto size = static_cast<std::size_t>(sample.list_size());
  // The size test comes first because a list size of zero would otherwise divide by zero.
  for (std::size_t row = 0; size != 0 && row < values.size() / size; ++row) {
    // The slots beneath a null row carry no meaningful values and must not widen the range.
    if (sample.is_null(static_cast<std::int64_t>(row))) continue;
    for (std::size_t k = row * size; k < (row + 1) * size; ++k) {
      const double v = widen(values[k]);
      if (std::isnan(v)) continue;
      bounds.start = std::min(bounds.start, v);
      bounds.end = std::max(bounds.end, v);
    }
  }
}

// Accepts a pair [start, end] or an object with those two keys. Whether start is below end is not
// checked here.
Result<ScalarQuantizer::Bounds> bounds_from_json(const Json& value) {
  if (value.is_array()) {
    if (value.size() != 2) {
      return std::unexpected(QuarnError::arrow(
          fmt::format("invalid length {}, expected struct Range with 2 elements", value.size())));
    }
    QUARN_ASSIGN_OR_RETURN(double start, json_double(value[0], "start"));
    QUARN_ASSIGN_OR_RETURN(double end, json_double(value[1], "end"));
    return ScalarQuantizer::Bounds{start, end};
  }
  if (!value.is_object()) {
    return std::unexpected(QuarnError::arrow(fmt::format(
        "invalid type: {} `{}`, expected struct Range", value.type_name(), value.dump())));
  }
  QUARN_ASSIGN_OR_RETURN(const Json* start, json_member(value, "start"));
  QUARN_ASSIGN_OR_RETURN(const Json* end, json_member(value, "end"));
  QUARN_ASSIGN_OR_RETURN(double s, json_double(*start, "start"));
  QUARN_ASSIGN_OR_RETURN(double e, json_double(*end, "end"));
  return ScalarQuantizer::Bounds{s, e};
}

// Shared by both JSON layouts, so a field is held to the same type and range whichever way it was
// written.
Result<ScalarQuantizationMetadata> metadata_from_values(const Json& dim, const Json& num_bits,
                                                        const Json& bounds) {
  ScalarQuantizationMetadata metadata;
  QUARN_ASSIGN_OR_RETURN(metadata.dim, json_unsigned(dim, "dim"));
  // The UINT16_MAX limit is what keeps the cast below from dropping bits.
  QUARN_ASSIGN_OR_RETURN(std::uint64_t bits, json_unsigned(num_bits, "num_bits", UINT16_MAX));
  metadata.num_bits = static_cast<std::uint16_t>(bits);
  QUARN_ASSIGN_OR_RETURN(metadata.bounds, bounds_from_json(bounds));
  return metadata;
}

}  // namespace

// With bounds [0, 10], the value 2.5 scales to 63.75 and becomes 64, -1 scales to -25.5 and
// becomes 0, and 12 scales to 306 and becomes 255.
std::uint8_t sq_encode_value(double value, const ScalarQuantizer::Bounds& bounds) {
  // Equal ends would make the divisor below zero.
  if (bounds.start == bounds.end) return 0;
  const double scaled = std::round(((value - bounds.start) * 255.0) / (bounds.end - bounds.start));
  // Written so that NaN (from the element or from an inverted, untrained range) gives 0.
  if (!(scaled > 0.0)) return 0;
  // The limit must come before the cast, because converting a double that does not fit the byte is
  // undefined behaviour.
  if (scaled > 255.0) return 255;
  return static_cast<std::uint8_t>(scaled);
}

template <class T>
std::vector<std::uint8_t> sq_encode_values(std::span<const T> values,
                                           const ScalarQuantizer::Bounds& bounds) {
  std::vector<std::uint8_t> codes(values.size());
  for (std::size_t k = 0; k < values.size(); ++k)
    codes[k] = sq_encode_value(widen(values[k]), bounds);
  return codes;
}
// The template body lives in this source file, so other files can link only against the element
// types instantiated here. A new type needs its own line.
template std::vector<std::uint8_t> sq_encode_values(std::span<const quarn_linalg::Half>,
                                                    const ScalarQuantizer::Bounds&);
template std::vector<std::uint8_t> sq_encode_values(std::span<const float>,
                                                    const ScalarQuantizer::Bounds&);
template std::vector<std::uint8_t> sq_encode_values(std::span<const double>,
                                                    const ScalarQuantizer::Bounds&);

// Reads only num_bits from the parameters; the sample is used whole, so any sampling has to happen
// before the call.
Result<ScalarQuantizer> sq_train_bounds(const SQBuildParams& params,
                                        const columnar::Array& sample) {
  const auto* vectors = columnar::as<FixedSizeListArray>(sample);
  if (vectors == nullptr) {
    return index_error(
        fmt::format("SQ builder: input is not a FixedSizeList: {}", sample.type().to_string()));
  }
  // If no element counts, these inverted bounds remain. In encoding, end - start then overflows to
  // minus infinity, as does an ordinary value minus start times 255, and their quotient is NaN,
  // which is coded as 0.
  ScalarQuantizer::Bounds bounds{std::numeric_limits<double>::max(),
                                 -std::numeric_limits<double>::max()};
  const auto& value_type = vectors->values()->type();
  // The first callback runs with the matching C++ type and the second for any other type id, so
  // the returned bool tells whether the bounds were computed at all.
  const bool known = dispatch_float_type(
      value_type.id(),
      [&]<class T>() {
        fold_bounds<T>(*vectors, bounds);
        return true;
      },
      [] { return false; });
  if (!known) {
    return index_error(
        fmt::format("SQ builder: unsupported data type: {}", value_type.to_string()));
  }
  // The bit width is only recorded; the encoding formula does not take it.
  return ScalarQuantizer{params.num_bits, static_cast<std::uint64_t>(vectors->list_size()), bounds};
}

Result<std::shared_ptr<const FixedSizeListArray>> sq_encode_column(const ScalarQuantizer& quantizer,
                                                                   const columnar::Array& vectors) {
  const auto* list = columnar::as<FixedSizeListArray>(vectors);
  if (list == nullptr) {
    return index_error(
        fmt::format("Expect to be a FixedSizeList<float> vector array, got: {} array",
                    vectors.type().to_string()));
  }
  const auto& value_type = list->values()->type();
  std::vector<std::uint8_t> codes;
  const bool known = dispatch_float_type(
      value_type.id(),
      [&]<class T>() {
        // Every slot is coded, those under null rows included, which keeps the codes aligned with
        // the input rows.
        codes = sq_encode_values(vector_values<T>(*list), quantizer.bounds);
        return true;
      },
      [] { return false; });
  if (!known) {
    return index_error(
        fmt::format("unsupported data type {} for scalar quantizer", value_type.to_string()));
  }
  return fixed_size_list_from_values(columnar::UInt8Array::from(std::move(codes)),
                                     list->list_size());
}

// Writes the bounds as an object, one of the two forms that the reader below accepts.
Json sq_metadata_to_json(const ScalarQuantizer& quantizer) {
  // nlohmann's object keeps its keys sorted, which is the stored order.
  Json bounds = Json::object();
  bounds["start"] = quantizer.bounds.start;
  bounds["end"] = quantizer.bounds.end;
  Json json = Json::object();
  json["dim"] = quantizer.dim;
  json["num_bits"] = quantizer.num_bits;
  json["bounds"] = std::move(bounds);
  return json;
}

Result<ScalarQuantizationMetadata> sq_metadata_from_json(std::string_view text) {
  // Plain nlohmann parsing would silently accept a repeated key, so a stricter reader is used.
  QUARN_ASSIGN_OR_RETURN(Json json, parse_json_unique_keys(text));
  if (json.is_array()) {
    if (json.size() != 3) {
      return std::unexpected(QuarnError::arrow(fmt::format(
          "invalid length {}, expected struct ScalarQuantizationMetadata with 3 elements",
          json.size())));
    }
    // The array form is positional, in the order dim, num_bits, bounds, which is not the sorted
    // key order of the object form.
    return metadata_from_values(json[0], json[1], json[2]);
  }
  if (!json.is_object()) {
    return std::unexpected(QuarnError::arrow(
        fmt::format("invalid type: {} `{}`, expected struct ScalarQuantizationMetadata",
                    json.type_name(), json.dump())));
  }
  // These pointers refer into the parsed document, which stays alive until the helper has copied
  // the values out.
  QUARN_ASSIGN_OR_RETURN(const Json* dim, json_member(json, "dim"));
  QUARN_ASSIGN_OR_RETURN(const Json* num_bits, json_member(json, "num_bits"));
  QUARN_ASSIGN_OR_RETURN(const Json* bounds, json_member(json, "bounds"));
  return metadata_from_values(*dim, *num_bits, *bounds);
}

// Returns a copy, so the result does not depend on the variant's lifetime.
Result<ScalarQuantizer> expect_scalar_quantizer(const QuantizerKind& quantizer) {
  if (const auto* sq = std::get_if<ScalarQuantizer>(&quantizer)) return *sq;
  return index_error("Expect to be a ScalarQuantizer");
}

}  // namespace quarn_index
