/*
 * Gives the quantizer families their display names and reads the product member of the variant
 * through a pointer test, so another member yields an error or zero, not an exception.
 */
#include "quarn-index/vector/quantizer.h"

namespace quarn_index {

std::string_view to_string(QuantizationType type) {
  switch (type) {
    case QuantizationType::Flat:
      return "FLAT";
    case QuantizationType::Product:
      return "PQ";
    case QuantizationType::Scalar:
      return "SQ";
  }
  // Reached only by a value outside the three enumerators.
  return "FLAT";
}

quarn_core::Result<ProductQuantizer> expect_product_quantizer(const QuantizerKind& quantizer) {
  if (const auto* pq = std::get_if<ProductQuantizer>(&quantizer)) return *pq;
  return std::unexpected(quarn_core::QuarnError::index("Expect to be a ProductQuantizer"));
}

std::size_t quantizer_memory_size(const QuantizerKind& quantizer) {
  const auto* pq = std::get_if<ProductQuantizer>(&quantizer);
  if (pq == nullptr || !pq->codebook) return 0;
  return static_cast<std::size_t>(pq->codebook->array_memory_size());
}

}  // namespace quarn_index
