/*
 * Maps a data block to the compressor for one of three page uses: mini-block, per-value or block.
 * The two kind functions decide from the block's variant and its statistics and return an enum or
 * an error; their choose counterparts turn that enum into an encoder object. Statistics must
 * already be on the block, because a missing one becomes an Internal error instead of being
 * computed here. The block choice reads no statistics and hands back the encoder together with its
 * description.
 */
#include "quarn-encoding/compression_strategy.h"

#include <fmt/format.h>

#include <string>

#include "quarn-encoding/internal/structural_common.h"
#include "quarn-encoding/statistics.h"

namespace quarn_encoding {

namespace {

using internal::flat_description;
using internal::not_supported;

constexpr const char* kLargeOffsets =
    "not yet implemented: Implement MiniBlockCompression for VariableWidth DataBlock with 64 "
    "bits offsets.";

quarn_core::QuarnError missing_stat(const DataBlock& block, Stat stat) {
  return quarn_core::QuarnError::internal(fmt::format("{} DataBlock does not have `{}` statistics.",
                                                      data_block_name(block), stat_name(stat)));
}

// Turns an absent statistic, which get_stat reports as a null value, into an error, so callers may
// dereference the result without a check.
Result<StatValue> stat_of(const DataBlock& block, Stat stat) {
  StatValue value = get_stat(block, stat);
  if (!value) return std::unexpected(missing_stat(block, stat));
  return value;
}

// Only for statistics that describe the whole block in one number; BitWidth may hold several
// values and is read through stat_of instead.
Result<uint64_t> single_stat(const DataBlock& block, Stat stat) {
  QUARN_ASSIGN_OR_RETURN(StatValue value, stat_of(block, stat));
  if (value->length() != 1) {
    return std::unexpected(quarn_core::QuarnError::internal(
        fmt::format("{} DataBlock does not have exactly one value for `{}` statistics.",
                    data_block_name(block), stat_name(stat))));
  }
  return value->value(0);
}

// Whether a string block is large and long enough for FSST; refuses 64-bit offsets.
Result<bool> wants_fsst(const DataBlock& block) {
  // The dereference has no null check, so callers must have matched kind() to VariableWidth first.
  const auto& var = *block.get_if<VariableWidthBlock>();
  // Checked before the statistics, so a 64-bit block is NotSupported even when it carries none.
  if (var.bits_per_offset != 32) return std::unexpected(not_supported(kLargeOffsets));
  QUARN_ASSIGN_OR_RETURN(uint64_t data_size, single_stat(block, Stat::DataSize));
  QUARN_ASSIGN_OR_RETURN(uint64_t max_length, single_stat(block, Stat::MaxLength));
  // Both bounds are inclusive: 524288 strings of 8 bytes make exactly 4194304 bytes and pass,
  // while 1048576 strings of 4 bytes reach the same size but fail on the length of 5.
  return data_size >= kFsstMinDataSize && max_length >= kFsstMinMaxLength;
}

quarn_core::QuarnError unreachable(const DataBlock& block, const char* what) {
  return quarn_core::QuarnError::internal(
      fmt::format("internal error: entered unreachable code ({} for a {} block)", what,
                  data_block_name(block)));
}

}  // namespace

Result<MiniBlockCompressor> mini_block_compressor_kind(const DataBlock& block) {
  switch (block.kind()) {
    case DataBlockKind::FixedWidth: {
      QUARN_ASSIGN_OR_RETURN(StatValue widths, stat_of(block, Stat::BitWidth));
      // One zero width is enough to rule out bit-packing for the whole block, whatever the other
      // entries say.
      for (int64_t i = 0; i < widths->length(); ++i) {
        if (widths->value(i) == 0) return MiniBlockCompressor::Value;
      }
      uint64_t bits = block.get_if<FixedWidthDataBlock>()->bits_per_value;
      bool packable = bits == 8 || bits == 16 || bits == 32 || bits == 64;
      return packable ? MiniBlockCompressor::Bitpack : MiniBlockCompressor::Value;
    }
    case DataBlockKind::FixedSizeList:
      // is_variable looks through nested lists, so a list of lists of strings is refused here too.
      if (block.is_variable()) {
        return std::unexpected(not_supported(
            "not yet implemented: Implement MiniBlockCompression for variable width FSL"));
      }
      return MiniBlockCompressor::Value;
    case DataBlockKind::VariableWidth: {
      QUARN_ASSIGN_OR_RETURN(bool fsst, wants_fsst(block));
      return fsst ? MiniBlockCompressor::Fsst : MiniBlockCompressor::Binary;
    }
    case DataBlockKind::Struct:
      // A nullable or nested struct child is refused like a string one; with no children the loop
      // rejects nothing and the answer is PackedStruct.
      for (const DataBlock& child : block.get_if<StructDataBlock>()->children) {
        if (child.kind() != DataBlockKind::FixedWidth) {
          return std::unexpected(
              not_supported("packed struct encoding currently only supports fixed-width fields."));
        }
      }
      return MiniBlockCompressor::PackedStruct;
    default:
      return std::unexpected(not_supported(fmt::format(
          "Mini-block compression not yet supported for block type {}", data_block_name(block))));
  }
}

Result<std::unique_ptr<MiniBlockEncoder>> choose_mini_block_compressor(const DataBlock& block) {
  QUARN_ASSIGN_OR_RETURN(MiniBlockCompressor kind, mini_block_compressor_kind(block));
  switch (kind) {
    case MiniBlockCompressor::Bitpack:
      return bitpack_mini_block_encoder();
    case MiniBlockCompressor::Binary:
      return binary_mini_block_encoder();
    case MiniBlockCompressor::Fsst:
      return fsst_mini_block_encoder();
    case MiniBlockCompressor::PackedStruct:
      return packed_struct_mini_block_encoder();
    case MiniBlockCompressor::Value:
      break;
  }
  return value_mini_block_encoder();
}

Result<PerValueCompressor> per_value_compressor_kind(const DataBlock& block) {
  switch (block.kind()) {
    case DataBlockKind::FixedWidth:
      // No statistics are read here, so a fixed-width block without BitWidth is accepted for
      // full-zip pages but fails in the mini-block choice.
      return PerValueCompressor::Value;
    case DataBlockKind::VariableWidth: {
      QUARN_ASSIGN_OR_RETURN(bool fsst, wants_fsst(block));
      return fsst ? PerValueCompressor::Fsst : PerValueCompressor::Variable;
    }
    default:
      return std::unexpected(unreachable(block, "a per-value compressor"));
  }
}

Result<std::unique_ptr<PerValueEncoder>> choose_per_value_compressor(const DataBlock& block) {
  QUARN_ASSIGN_OR_RETURN(PerValueCompressor kind, per_value_compressor_kind(block));
  switch (kind) {
    case PerValueCompressor::Variable:
      return variable_per_value_encoder();
    case PerValueCompressor::Fsst:
      return fsst_per_value_encoder();
    case PerValueCompressor::Value:
      break;
  }
  return value_per_value_encoder();
}

Result<BlockCompressorChoice> choose_block_compressor(const DataBlock& block) {
  BlockCompressorChoice out;
  if (const auto* fixed = block.get_if<FixedWidthDataBlock>()) {
    out.encoder = value_block_encoder();
    out.description = flat_description(fixed->bits_per_value);
    return out;
  }
  // The offset width is only recorded, not checked, so the 64-bit offsets that wants_fsst refuses
  // get through this choice.
  if (const auto* var = block.get_if<VariableWidthBlock>()) {
    out.encoder = variable_block_encoder();
    out.description.mutable_variable()->set_bits_per_offset(var->bits_per_offset);
    return out;
  }
  return std::unexpected(unreachable(block, "a block compressor"));
}

}  // namespace quarn_encoding
