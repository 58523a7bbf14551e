#pragma once

// The choice of compressor for each page of the 2.1 layout, from the page's data block and
// its statistics (computed before the choice).
//
// Mini-block pages: fixed-width values are bit-packed when every 1024-value run needs at
// least one bit and the width is 8, 16, 32 or 64, else stored as values; fixed-size lists
// of fixed-width items as values; strings and binaries (32-bit offsets) as binary chunks,
// FSST-compressed from 4 MiB of data with a longest value of at least 5 bytes; packed
// structs of fixed-width fields row by row. Full-zip pages keep fixed-width values as
// values and variable-width ones as offsets and bytes (FSST from the same bounds). Block
// buffers (dictionaries) are values or the binary block form.
//
// Refusals that ordinary input can reach (64-bit offsets, fixed-size lists over
// variable-width data, packed structs with a field that is not fixed-width, other block
// kinds) are `NotSupported` with the texts below; a block without the statistics it needs
// and a per-value or block request for a kind the page writer never asks for are
// `Internal`.
//
// Stateless: every function and strategy is thread-safe.

#include <memory>
#include <string>

#include "quarn-core/datatypes/field.h"
#include "quarn-encoding/data.h"
#include "quarn-encoding/format.h"
#include "quarn-encoding/structural_compression.h"

namespace quarn_encoding {

// From 4 MiB of string data with a longest value of 5 bytes or more, FSST pays.
inline constexpr uint64_t kFsstMinDataSize = 4 * 1024 * 1024;
inline constexpr uint64_t kFsstMinMaxLength = 5;

enum class MiniBlockCompressor { Value, Bitpack, Binary, Fsst, PackedStruct };
enum class PerValueCompressor { Value, Variable, Fsst };

Result<MiniBlockCompressor> mini_block_compressor_kind(const DataBlock& block);
Result<std::unique_ptr<MiniBlockEncoder>> choose_mini_block_compressor(const DataBlock& block);

Result<PerValueCompressor> per_value_compressor_kind(const DataBlock& block);
Result<std::unique_ptr<PerValueEncoder>> choose_per_value_compressor(const DataBlock& block);

struct BlockCompressorChoice {
  std::unique_ptr<BlockEncoder> encoder;
  pb::ArrayEncoding description;
};
Result<BlockCompressorChoice> choose_block_compressor(const DataBlock& block);

// What the structural page writer asks of its strategy, once per page and kind of
// compressor. The strategies of the file writer implement it with the choices above.
class CompressionStrategy {
 public:
  virtual ~CompressionStrategy() = default;
  virtual std::string debug() const = 0;
  virtual Result<BlockCompressorChoice> create_block_encoder(const quarn_core::Field& field,
                                                             const DataBlock& block) const = 0;
  virtual Result<std::unique_ptr<PerValueEncoder>> create_per_value_encoder(
      const quarn_core::Field& field, const DataBlock& block) const = 0;
  virtual Result<std::unique_ptr<MiniBlockEncoder>> create_mini_block_encoder(
      const quarn_core::Field& field, const DataBlock& block) const = 0;
};

}  // namespace quarn_encoding
