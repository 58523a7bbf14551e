// The encoders that the bit-packing and FSST code of this library provide. Until they are
// built, each gives the plain encoder of the same input, so every page written stays
// readable by `CoreDecompressorStrategy` without hooks. Whoever builds one of them replaces
// its function here (and only here).

#include "quarn-encoding/structural_compression.h"

namespace quarn_encoding {

std::unique_ptr<MiniBlockEncoder> bitpack_mini_block_encoder() {
  return value_mini_block_encoder();
}

std::unique_ptr<MiniBlockEncoder> fsst_mini_block_encoder() {
  return binary_mini_block_encoder();
}

std::unique_ptr<PerValueEncoder> fsst_per_value_encoder() {
  return variable_per_value_encoder();
}

}  // namespace quarn_encoding
