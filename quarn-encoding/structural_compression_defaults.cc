// The encoder that the bit-packing code of this library provides. Its chunks are read by
// `CoreDecompressorStrategy` itself.

#include <memory>
#include <string>
#include <utility>

#include "quarn-encoding/encodings/physical/bitpack_fastlanes.h"
#include "quarn-encoding/structural_compression.h"

namespace quarn_encoding {

namespace {

class BitpackMiniBlockEncoder final : public MiniBlockEncoder {
 public:
  std::string debug() const override { return "BitpackMiniBlockEncoder"; }
  Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress(DataBlock block) const override {
    return compress_bitpack_mini_block(std::move(block));
  }
};

}  // namespace

std::unique_ptr<MiniBlockEncoder> bitpack_mini_block_encoder() {
  return std::make_unique<BitpackMiniBlockEncoder>();
}

}  // namespace quarn_encoding
