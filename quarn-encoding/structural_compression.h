#pragma once

// Compressors of the 2.1 layout's values and the decompressors that undo them.
//
// Three families, each an interface with factories below:
// - mini-block encoders cut a block into chunks (every chunk but the last holds 2^log
//   values) for mini-block pages;
// - per-value encoders keep the values one by one, for full-zip pages;
// - block encoders turn a block into one buffer (dictionaries, level buffers).
// Each encoder also describes its output as an `ArrayEncoding`; a `DecompressorStrategy`
// turns the description back into a decompressor, FSST chunks and values included; hooks
// of `CoreDecompressorStrategy` may stand in for the FSST decompressors.
//
// Stored layouts: value chunks are the values back to back; binary chunks are m + 1 u32 LE
// offsets counted from the chunk start, then the bytes, then zeros to a multiple of 4; the
// binary block form is u32 N, u32 S (8 + offset bytes), N + 1 u32 offsets, the bytes; a
// packed-struct chunk is value chunks of rows that hold each child's bytes in child order.
// A chunk of a fixed-size-list page holds items (a list may straddle two chunks) and
// decompresses to those items; the field decoder rebuilds the lists.
//
// Encoders refuse blocks they do not take with an error. Decompressors treat their bytes as
// input and return errors, never stop. All objects are immutable and thread-safe.

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "quarn-encoding/data.h"
#include "quarn-encoding/format.h"

namespace quarn_encoding {

// Twice the bytes of one value must stay below this (a chunk is at most 8 KiB less its
// header).
inline constexpr uint64_t kMaxMiniBlockBytes = 8 * 1024 - 6;

struct ChunkEntry {
  uint16_t size_bytes = 0;
  uint8_t log_values = 0;
  friend bool operator==(const ChunkEntry&, const ChunkEntry&) = default;
};

struct MiniBlockOutput {
  QuarnBuffer data;  // every chunk back to back, chunk 0 first
  std::vector<ChunkEntry> chunks;
  uint64_t num_values = 0;
};
using CompressedMiniBlocks = MiniBlockOutput;

struct PerValueOutput {
  std::variant<FixedWidthDataBlock, VariableWidthBlock> value;
};

class MiniBlockEncoder {
 public:
  virtual ~MiniBlockEncoder() = default;
  virtual std::string debug() const = 0;
  virtual Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress(DataBlock block) const = 0;
};

class PerValueEncoder {
 public:
  virtual ~PerValueEncoder() = default;
  virtual std::string debug() const = 0;
  virtual Result<std::pair<PerValueOutput, pb::ArrayEncoding>> compress(DataBlock block) const = 0;
};

// Its description comes from the compression strategy, with the encoder.
class BlockEncoder {
 public:
  virtual ~BlockEncoder() = default;
  virtual std::string debug() const = 0;
  virtual Result<QuarnBuffer> compress(DataBlock block) const = 0;
};

// `ValueEncoder`: fixed-width blocks (and, as mini-block encoder, fixed-size lists of
// fixed-width items) as their bytes.
std::unique_ptr<MiniBlockEncoder> value_mini_block_encoder();
std::unique_ptr<PerValueEncoder> value_per_value_encoder();
std::unique_ptr<BlockEncoder> value_block_encoder();
// `BinaryMiniBlockEncoder`: variable-width blocks with 32-bit offsets.
std::unique_ptr<MiniBlockEncoder> binary_mini_block_encoder();
// `VariableEncoder`: variable-width blocks, one value at a time or as the binary block form.
std::unique_ptr<PerValueEncoder> variable_per_value_encoder();
std::unique_ptr<BlockEncoder> variable_block_encoder();
// `PackedStructFixedWidthMiniBlockEncoder`: structs of fixed-width children, row by row.
std::unique_ptr<MiniBlockEncoder> packed_struct_mini_block_encoder();

// Encoders built by other parts of the library: bit-packed chunks
// (structural_compression_defaults.cc), FSST chunks and FSST values
// (encodings/physical/fsst.cc).
std::unique_ptr<MiniBlockEncoder> bitpack_mini_block_encoder();
std::unique_ptr<MiniBlockEncoder> fsst_mini_block_encoder();
std::unique_ptr<PerValueEncoder> fsst_per_value_encoder();

// The same chunking as the encoders above, as functions.
Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress_value_mini_block(DataBlock block);
Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress_binary_mini_block(DataBlock block);
Result<QuarnBuffer> compress_binary_block(const VariableWidthBlock& block);
// Fixed-width values (bits included) or a packed struct as plain chunks of at most
// 2^`max_log` values: for pages whose levels are too long for the default chunks.
Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress_in_small_chunks(DataBlock block,
                                                                               uint8_t max_log);

class MiniBlockDecompressor {
 public:
  virtual ~MiniBlockDecompressor() = default;
  virtual std::string debug() const { return "MiniBlockDecompressor"; }
  // `bytes`: one chunk's values; `num_values`: the chunk's value count.
  virtual Result<DataBlock> decompress(QuarnBuffer bytes, uint64_t num_values) const = 0;
  // The width in bits (a multiple of 8, or 1) of the values every chunk decompresses to where
  // `decompress_into` writes them straight into a caller's buffer; 0 where only `decompress`
  // reads the chunks (variable-width values, structs).
  virtual uint64_t bits_per_value_into() const { return 0; }
  // Whether `decompress_into` only copies whole bytes of the chunk (no unpacking and no
  // decompression).
  virtual bool copies_values() const { return false; }
  // Values [first, first + count) of a chunk of `num_values`, decompressed to `out` from
  // value `at` on (bit `at` for single bits, whose other bits are kept). `out` has room for
  // them; `bytes` may lie at any alignment. Checks the chunk as `decompress` does.
  virtual Result<void> decompress_into(std::span<const uint8_t> bytes, uint64_t num_values,
                                       uint64_t first, uint64_t count, uint8_t* out,
                                       uint64_t at) const;
  // Whether chunks hold variable-width values that the two calls below write into a caller's
  // buffers: first the ends of the values, so that the bytes are sized once, then the bytes.
  virtual bool variable_into() const { return false; }
  // The ends of values [first, first + count) of a chunk as `base` plus their bytes so far,
  // written to `ends` (`count` entries); returns the bytes of the whole range. Refuses ends
  // that would pass 32 bits.
  virtual Result<uint64_t> variable_ends_into(std::span<const uint8_t> bytes, uint64_t num_values,
                                              uint64_t first, uint64_t count, uint32_t* ends,
                                              uint64_t base) const;
  // The bytes of those values, exactly `size` of them (what `variable_ends_into` returned),
  // written to `out`. Called only after `variable_ends_into` of the same values succeeded:
  // checks of the values' structure made there need not be repeated, while the bounds that
  // keep reads and writes inside `bytes` and `out` still are.
  virtual Result<void> variable_values_into(std::span<const uint8_t> bytes, uint64_t num_values,
                                            uint64_t first, uint64_t count, uint8_t* out,
                                            uint64_t size) const;
};

// The offsets of a binary chunk's values [first, first + count] (count + 1 of them, counted
// from the chunk's start), checked to rise and to stay inside the chunk; `out` receives them.
Result<void> binary_chunk_offsets(std::span<const uint8_t> bytes, uint64_t num_values,
                                  uint64_t first, uint64_t count, std::span<uint32_t> out);

class FixedWidthPerValueDecompressor {
 public:
  virtual ~FixedWidthPerValueDecompressor() = default;
  virtual std::string debug() const = 0;
  virtual Result<DataBlock> decompress(FixedWidthDataBlock block) const = 0;
  virtual uint64_t bits_per_value() const = 0;
  // Whether `decompress` hands the values on as they are.
  virtual bool copies_values() const { return false; }
};

class PerValueDecompressor {
 public:
  virtual ~PerValueDecompressor() = default;
  virtual std::string debug() const = 0;
  virtual Result<DataBlock> decompress(VariableWidthBlock block) const = 0;
};

class BlockDecompressor {
 public:
  virtual ~BlockDecompressor() = default;
  virtual std::string debug() const { return "BlockDecompressor"; }
  virtual Result<DataBlock> decompress(QuarnBuffer bytes) const = 0;
};

// Shared by every scheduler of a read; immutable, thread-safe.
class DecompressorStrategy {
 public:
  virtual ~DecompressorStrategy() = default;
  virtual std::string debug() const = 0;
  virtual Result<std::unique_ptr<MiniBlockDecompressor>> for_mini_block(
      const pb::ArrayEncoding& description) const = 0;
  virtual Result<std::unique_ptr<FixedWidthPerValueDecompressor>> for_fixed_width_values(
      const pb::ArrayEncoding& description) const = 0;
  virtual Result<std::unique_ptr<PerValueDecompressor>> for_variable_width_values(
      const pb::ArrayEncoding& description) const = 0;
  virtual Result<std::unique_ptr<BlockDecompressor>> for_block(
      const pb::ArrayEncoding& description) const = 0;
};

// The built-in decompressors of an `Fsst` description (encodings/physical/fsst.cc): FSST
// chunks, FSST values; a table that is not 2312 bytes is `InvalidInput`.
Result<std::unique_ptr<MiniBlockDecompressor>> fsst_mini_block_decompressor(
    const pb::Fsst& description);
Result<std::unique_ptr<PerValueDecompressor>> fsst_per_value_decompressor(
    const pb::Fsst& description);

// Build the decompressor of an `Fsst` description in place of the built-in one: FSST chunks
// (mini-block hook), FSST values (per-value hook).
using MiniBlockDecompressorHook =
    std::function<Result<std::unique_ptr<MiniBlockDecompressor>>(const pb::ArrayEncoding&)>;
using PerValueDecompressorHook =
    std::function<Result<std::unique_ptr<PerValueDecompressor>>(const pb::ArrayEncoding&)>;

// Descriptions a page cannot hold (no variant, or one of another family) are refused with
// `NotSupported`; descriptions that contradict themselves with `InvalidInput`.
class CoreDecompressorStrategy final : public DecompressorStrategy {
 public:
  CoreDecompressorStrategy() = default;
  explicit CoreDecompressorStrategy(MiniBlockDecompressorHook mini_block,
                                    PerValueDecompressorHook per_value = {})
      : mini_block_hook_(std::move(mini_block)), per_value_hook_(std::move(per_value)) {}

  std::string debug() const override { return "CoreDecompressorStrategy"; }
  Result<std::unique_ptr<MiniBlockDecompressor>> for_mini_block(
      const pb::ArrayEncoding& description) const override;
  Result<std::unique_ptr<FixedWidthPerValueDecompressor>> for_fixed_width_values(
      const pb::ArrayEncoding& description) const override;
  Result<std::unique_ptr<PerValueDecompressor>> for_variable_width_values(
      const pb::ArrayEncoding& description) const override;
  Result<std::unique_ptr<BlockDecompressor>> for_block(
      const pb::ArrayEncoding& description) const override;

 private:
  MiniBlockDecompressorHook mini_block_hook_;
  PerValueDecompressorHook per_value_hook_;
};

}  // namespace quarn_encoding
