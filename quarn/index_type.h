#pragma once

// The engine's index kinds and their stored one-byte codes.

#include <cstdint>
#include <string_view>

namespace quarn {

enum class EngineIndexType : uint8_t {  // stored
  Scalar = 0,
  BTree = 1,
  Bitmap = 2,
  LabelList = 3,
  Inverted = 4,
  NGram = 5,
  Vector = 100,
  IvfFlat = 101,
  IvfSq = 102,
  IvfPq = 103,
  IvfHnswSq = 104,
  IvfHnswPq = 105,
};

// The variant's name ("BTree", "IvfHnswPq").
std::string_view engine_index_type_debug(EngineIndexType type);

}  // namespace quarn
