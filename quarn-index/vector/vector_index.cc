/*
 * Implements what vector indices of different kinds share: naming an IVF pair, printing a query,
 * refusing operations with fixed texts, and reporting statistics. The statistics are the longest
 * path: the model gives partition sizes and centroids, the metadata texts give the sub-index
 * object, and an error from either of the last two ends the report. The base-class defaults here
 * forward a partition load to `load` and turn an index into its own shared handle. Failures are
 * returned as `Result` errors, so exceptions from the JSON parser are converted.
 */
#include "quarn-index/vector/vector_index.h"

#include <fmt/format.h>

#include <cmath>

#include "platform/base/immortal.h"
#include "quarn-core/json_error.h"

namespace quarn_index {

namespace {

// `where` is passed through from the public functions, whose default argument is evaluated at
// their call site, so the error points at the operation that refused and not at this helper.
QuarnError not_supported(std::string text, SourceLocation where) {
  return QuarnError::not_supported(quarn_core::make_boxed_error(quarn_core::MessageError(text)),
                                   where);
}

template <class T>
std::string optional_text(const std::optional<T>& value) {
  return value ? fmt::format("Some({})", *value) : std::string("None");
}

// Components are read as floats whatever the stored type, so the finite check applies to the
// narrowed value. NaN and both infinities become null.
Result<nlohmann::json> centroids_json(const IvfModel& ivf) {
  if (!ivf.centroids) return std::unexpected(QuarnError::index("Invalid centroid"));
  QUARN_ASSIGN_OR_RETURN(const auto lists, centroids_as_float_lists(*ivf.centroids));
  nlohmann::json out = nlohmann::json::array();
  for (const std::vector<float>& centroid : lists) {
    // A component that JSON cannot carry is written as null.
    nlohmann::json values = nlohmann::json::array();
    for (const float f : centroid) {
      values.push_back(std::isfinite(f) ? nlohmann::json(f) : nlohmann::json(nullptr));
    }
    out.push_back(std::move(values));
  }
  return out;
}

// Takes the first non-empty text as the description of the sub-index. Texts after it are not
// parsed, so a malformed one there goes unnoticed, and with none at all the result holds just the
// name.
Result<nlohmann::json> sub_index_statistics(std::span<const std::string> metadata,
                                            SubIndexKind kind) {
  nlohmann::json out = nlohmann::json::object();
  for (const std::string& text : metadata) {
    if (text.empty()) continue;
    try {
      out = nlohmann::json::parse(text);
    } catch (const nlohmann::json::exception& error) {
      return std::unexpected(quarn_core::json_error_to_quarn_error(error));
    }
    break;
  }
  // Only an object can carry the sub-index's name; other JSON values are replaced by one.
  if (!out.is_object()) out = nlohmann::json::object();
  // Overwrites a name already in the metadata: {"m":20,"index_type":"old"} with HNSW keeps m and
  // reports HNSW.
  out["index_type"] = std::string(to_string(kind));
  return out;
}

}  // namespace

QuantizationType quantization_type_of(const QuantizerKind& quantizer) {
  if (std::holds_alternative<ProductQuantizer>(quantizer)) return QuantizationType::Product;
  if (std::holds_alternative<ScalarQuantizer>(quantizer)) return QuantizationType::Scalar;
  // Everything that is neither product nor scalar ends here, so a new quantizer alternative would
  // be reported as Flat until it gets its own test above.
  return QuantizationType::Flat;
}

std::string ivf_index_type_name(SubIndexKind sub_index, QuantizationType quantizer) {
  const std::string_view sub = to_string(sub_index);
  const std::string_view quant = to_string(quantizer);
  // A Flat sub-index adds nothing to the name: Flat with Product gives "IVF_PQ", while HNSW with
  // Product gives "IVF_HNSW_PQ".
  if (sub_index == SubIndexKind::Flat) return fmt::format("IVF_{}", quant);
  if (sub == quant) return fmt::format("IVF_{}", sub);
  return fmt::format("IVF_{}_{}", sub, quant);
}

EngineIndexType ivf_engine_index_type(SubIndexKind sub_index, QuantizationType quantizer) {
  // Each quantizer case inside this branch returns, so the second switch decides for the other
  // sub-index kinds.
  if (sub_index == SubIndexKind::Flat) {
    switch (quantizer) {
      case QuantizationType::Flat:
        return EngineIndexType::IvfFlat;
      case QuantizationType::Scalar:
        return EngineIndexType::IvfSq;
      case QuantizationType::Product:
        return EngineIndexType::IvfPq;
    }
  }
  switch (quantizer) {
    case QuantizationType::Product:
      return EngineIndexType::IvfHnswPq;
    case QuantizationType::Scalar:
      return EngineIndexType::IvfHnswSq;
    case QuantizationType::Flat:
      // This pair has no engine kind of its own and takes the generic one below, although
      // `ivf_index_type_name` still gives it a specific name.
      break;
  }
  return EngineIndexType::Vector;
}

std::string to_string(const Query& query) {
  return fmt::format(
      "Query {{ column: \"{}\", key: {}, k: {}, lower_bound: {}, upper_bound: {}, nprobes: {}, "
      "ef: {}, refine_factor: {}, metric_type: {}, use_index: {} }}",
      query.column, query.key ? query.key->to_string() : std::string("null"), query.k,
      optional_text(query.lower_bound), optional_text(query.upper_bound), query.nprobes,
      optional_text(query.ef), optional_text(query.refine_factor),
      quarn_linalg::debug_name(query.metric_type), query.use_index);
}

Result<BoxedVectorIndex> VectorIndexOps::load_partition(quarn_io::ReaderPtr reader,
                                                        std::uint64_t offset, std::uint64_t length,
                                                        std::uint64_t /*partition*/) const {
  // The partition number is dropped because the byte range alone identifies the sub-index; a kind
  // that needs the number has to override this.
  return load(std::move(reader), offset, length);
}

Result<VectorIndexPtr> VectorIndexOps::self_as_vector_index() const {
  std::shared_ptr<const IndexCore> self = as_index();
  if (!self) {
    return std::unexpected(QuarnError::internal("a vector index is not held by a shared handle"));
  }
  // The cast is unchecked, which holds because the handle refers to this very object. The result
  // shares ownership with the existing handles.
  return std::static_pointer_cast<const VectorIndexOps>(std::move(self));
}

QuarnError sub_index_only_error(SourceLocation where) {
  return not_supported("not implemented: this method is for only sub index", where);
}
QuarnError hnsw_only_error(SourceLocation where) {
  return not_supported("not yet implemented: this method is for only IVF_HNSW_* index", where);
}
QuarnError migration_only_error(SourceLocation where) {
  return not_supported(
      "not implemented: this method is only needed for migrating older manifests, not for "
      "this new index",
      where);
}

Result<nlohmann::json> ivf_index_statistics(const IvfStatisticsInput& input) {
  static const base::Immortal<IvfModel> kEmpty;
  const IvfModel& ivf = input.ivf ? *input.ivf : *kEmpty;
  const std::size_t partitions =
      ivf.centroids ? std::size_t(ivf.centroids->length()) : ivf.offsets.size();
  nlohmann::json sizes = nlohmann::json::array();
  for (std::size_t p = 0; p < partitions; ++p) {
    // A partition without a recorded length counts as size 0. The doubled braces make a one-key
    // object; a single pair would become a two-element array.
    sizes.push_back({{"size", p < ivf.lengths.size() ? ivf.lengths[p] : 0u}});
  }
  QUARN_ASSIGN_OR_RETURN(nlohmann::json centroids, centroids_json(ivf));
  QUARN_ASSIGN_OR_RETURN(nlohmann::json sub_index,
                         sub_index_statistics(input.sub_index_metadata, input.sub_index));
  nlohmann::json out = nlohmann::json::object();
  out["index_type"] = ivf_index_type_name(input.sub_index, input.quantizer);
  out["uuid"] = input.uuid;
  out["uri"] = input.uuid;
  out["metric_type"] = std::string(quarn_linalg::to_string(input.distance_type));
  out["num_partitions"] = partitions;
  out["sub_index"] = std::move(sub_index);
  out["partitions"] = std::move(sizes);
  out["centroids"] = std::move(centroids);
  return out;
}

}  // namespace quarn_index
