/*
 * Translates the engine's index kinds to and from their one-byte codes, gives each kind a display
 * text and a code name, and builds the error for a refused vector cast. The functions share no
 * state. A stored code enters through `engine_index_type_from_code`, which turns down unknown
 * numbers; the others take a kind already formed. The range checks rest on the enum's numbering,
 * so a new kind touches those bounds as well as the switches.
 */
#include "quarn-index/index.h"

#include <fmt/format.h>

namespace quarn_index {

// Not reversible: a caller that must tell 100 from 103, both "IVF_PQ", needs the code or
// `engine_index_type_debug`.
std::string_view to_string(EngineIndexType type) {
  switch (type) {
    case EngineIndexType::Scalar:
    case EngineIndexType::BTree:
      return "BTree";
    case EngineIndexType::Bitmap:
      return "Bitmap";
    case EngineIndexType::LabelList:
      return "LabelList";
    case EngineIndexType::Inverted:
      return "Inverted";
    case EngineIndexType::NGram:
      return "NGram";
    case EngineIndexType::Vector:
    case EngineIndexType::IvfPq:
      return "IVF_PQ";
    case EngineIndexType::IvfFlat:
      return "IVF_FLAT";
    case EngineIndexType::IvfSq:
      return "IVF_SQ";
    case EngineIndexType::IvfHnswSq:
      return "IVF_HNSW_SQ";
    case EngineIndexType::IvfHnswPq:
      return "IVF_HNSW_PQ";
  }
  // Reached only by a value that is no enumerator, such as one cast from 42. Having no `default`
  // lets compilers that check enum switches report a kind left out.
  return "unknown";
}

std::optional<EngineIndexType> engine_index_type_from_code(uint8_t code) {
  // The check must come before the cast, which would accept any byte: 50 would become a value with
  // no name.
  if (code <= 5 || (code >= 100 && code <= 105)) return EngineIndexType(code);
  return std::nullopt;
}

bool is_scalar_index_type(EngineIndexType type) {
  return uint8_t(type) <= 5;
}
bool is_vector_index_type(EngineIndexType type) {
  // Tests the lower bound only, so a value cast from 106 would pass here although the decoder
  // refuses that code.
  return uint8_t(type) >= 100;
}

QuarnError not_a_vector_index(EngineIndexType type, SourceLocation where) {
  // Puts the text in a boxed cause, so callers read it through `cause()`.
  auto not_supported = [&](std::string_view text) {
    return QuarnError::not_supported(
        quarn_core::make_boxed_error(quarn_core::MessageError(std::string(text))), where);
  };
  switch (type) {
    case EngineIndexType::Scalar:
      return not_supported("FlatIndex is not vector index");
    case EngineIndexType::BTree:
      return not_supported("BTreeIndex is not vector index");
    case EngineIndexType::Bitmap:
      return not_supported("BitmapIndex is not a vector index");
    case EngineIndexType::LabelList:
      return not_supported("LabeListIndex is not a vector index");
    case EngineIndexType::Inverted:
      return quarn_core::invalid_input_error("inverted index cannot be cast to vector index",
                                             where);
    case EngineIndexType::NGram:
      return quarn_core::invalid_input_error("NGramIndex is not a vector index", where);
    // Takes the vector kinds: for IvfPq the text begins "a IVF_PQ index is a vector index".
    default:
      return QuarnError::internal(
          fmt::format("a {} index is a vector index; it was refused as one", to_string(type)),
          where);
  }
}

std::string_view engine_index_type_debug(EngineIndexType type) {
  switch (type) {
    case EngineIndexType::Scalar:
      return "Scalar";
    case EngineIndexType::BTree:
      return "BTree";
    case EngineIndexType::Bitmap:
      return "Bitmap";
    case EngineIndexType::LabelList:
      return "LabelList";
    case EngineIndexType::Inverted:
      return "Inverted";
    case EngineIndexType::NGram:
      return "NGram";
    case EngineIndexType::Vector:
      return "Vector";
    case EngineIndexType::IvfFlat:
      return "IvfFlat";
    case EngineIndexType::IvfSq:
      return "IvfSq";
    case EngineIndexType::IvfPq:
      return "IvfPq";
    case EngineIndexType::IvfHnswSq:
      return "IvfHnswSq";
    case EngineIndexType::IvfHnswPq:
      return "IvfHnswPq";
  }
  return "Unknown";
}

}  // namespace quarn_index
