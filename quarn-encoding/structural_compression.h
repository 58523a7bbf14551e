#pragma once

// Compressors of the 2.1 layout's values and the decompressors that undo them.
//
// Mini-block encoders cut a block into chunks (every chunk but the last holds 2^log values);
// block encoders turn a block into one buffer. Each encoder also describes its output as an
// `ArrayEncoding`; `CoreDecompressorStrategy` turns the description back into a
// decompressor. Bit-packed chunks (`Bitpack2`) are read by the decompressor of
// encodings/physical/bitpack_fastlanes.h; FSST chunks register through
// `MiniBlockDecompressorHook`, and without one their pages are refused as not supported.
//
// Stored layouts: value chunks are the values back to back; binary chunks are m + 1 u32 LE
// offsets counted from the chunk start, then the bytes, then zeros to a multiple of 4; the
// binary block form is u32 N, u32 S (8 + offset bytes), N + 1 u32 offsets, the bytes.
//
// Decompressors treat their bytes as input and return errors, never stop. Immutable,
// thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "quarn-encoding/data.h"
#include "quarn-encoding/format.h"

namespace quarn_encoding {

// The most bytes of one value chunk (a mini-block chunk is at most 8 KiB less its header).
inline constexpr uint64_t kMaxMiniBlockBytes = 8 * 1024 - 6;

struct ChunkEntry {
  uint16_t size_bytes = 0;
  uint8_t log_values = 0;
  friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

struct MiniBlockOutput {
  QuarnBuffer data;
  std::vector<ChunkEntry> chunks;
  uint64_t num_values = 0;
};

// Value chunks of a fixed-width block (or the innermost items of fixed-size lists).
Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress_value_mini_block(DataBlock block);
// Binary chunks of a variable-width block with 32-bit offsets.
Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress_binary_mini_block(DataBlock block);
// The binary block form.
Result<QuarnBuffer> compress_binary_block(const VariableWidthBlock& block);

class MiniBlockDecompressor {
 public:
  virtual ~MiniBlockDecompressor() = default;
  virtual Result<DataBlock> decompress(QuarnBuffer bytes, uint64_t num_values) const = 0;
};

class BlockDecompressor {
 public:
  virtual ~BlockDecompressor() = default;
  virtual Result<DataBlock> decompress(QuarnBuffer bytes) const = 0;
};

// Builds the decompressor of a description that this file does not know (FSST).
using MiniBlockDecompressorHook =
    std::function<Result<std::unique_ptr<MiniBlockDecompressor>>(const pb::ArrayEncoding&)>;

class CoreDecompressorStrategy {
 public:
  CoreDecompressorStrategy() = default;
  explicit CoreDecompressorStrategy(MiniBlockDecompressorHook extra) : extra_(std::move(extra)) {}
  Result<std::unique_ptr<MiniBlockDecompressor>> for_mini_block(
      const pb::ArrayEncoding& description) const;
  Result<std::unique_ptr<BlockDecompressor>> for_block(const pb::ArrayEncoding& description) const;

 private:
  MiniBlockDecompressorHook extra_;
};

}  // namespace quarn_encoding
