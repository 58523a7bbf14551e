/*
 * Gives the variant name of a stored index kind, with a fallback for bytes that match none.
 */
#include "quarn/index_type.h"

namespace quarn {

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
  // Reached by a value outside the enumerators, such as a stored 6 cast to the type. Without a
  // default label, compilers can warn about a variant missing above.
  return "Unknown";
}

}  // namespace quarn
