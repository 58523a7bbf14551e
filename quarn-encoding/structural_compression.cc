/*
 * Cuts blocks of values into the forms that pages store: chunks of bounded size, values kept one
 * by one, or a single buffer. The encoder classes hold no state; the mini-block ones hand their
 * block to the compress functions, which the same factories' callers can also use directly.
 * Fixed-width values, fixed-size list items and packed struct rows all end in `chunk_fixed`, which
 * sends single bits on to `chunk_bits`, while variable-width values have a chunking loop of their
 * own. Chunk sizes and value counts go into `ChunkEntry` records, and the last chunk is marked by
 * a log of 0, its count being what the total leaves over. Blocks are taken by value and usually
 * moved from, so widths and type checks are read before the move.
 */
#include "quarn-encoding/structural_compression.h"

#include <fmt/format.h>

#include <algorithm>
#include <bit>
#include <string>

#include "quarn-encoding/internal/structural_common.h"

namespace quarn_encoding {

namespace {

using internal::damaged;
using internal::flat_description;
using internal::load_u32;
using internal::not_supported;
using internal::store_u32;

// Booleans: chunks of 2,048 values (256 bytes), so that the levels of a chunk (two bytes
// a value each) stay well inside a chunk too.
constexpr uint8_t kLogBitChunkValues = 11;

// `max_log`: at most 2^max_log values a chunk (fewer than the default chunks hold).
Result<MiniBlockOutput> chunk_bits(FixedWidthDataBlock block, uint8_t max_log = 255) {
  // The limit can only shrink a chunk; the default of 255 leaves 2^11 values in force.
  const uint8_t log = std::min(kLogBitChunkValues, max_log);
  const uint64_t values = uint64_t(1) << log;
  MiniBlockOutput out;
  out.num_values = block.num_values;
  // Checked once up front, so that the bit reads below need no bounds test of their own. Ten
  // values need (10 + 7) / 8 = 2 bytes.
  if (block.data.size() < (block.num_values + 7) / 8) {
    return std::unexpected(damaged("a bit block's data does not match its values"));
  }
  std::vector<uint8_t> bytes;
  uint64_t start = 0;
  // Runs at least once: a block of no values still yields one chunk, of 0 bytes. A count that is
  // an exact multiple ends with a full chunk marked as last, so 4,096 values give two chunks with
  // logs 11 and 0.
  while (true) {
    const uint64_t n = std::min(values, block.num_values - start);
    const bool last = start + n == block.num_values;
    const size_t begin = bytes.size();
    // New bytes start as zeros because the loop below only sets bits. Chunks begin on a byte
    // boundary even where a small `max_log` makes them shorter than a byte: with 4 values a chunk,
    // bits 4 to 7 of the source move to bits 0 to 3 of a second byte.
    bytes.resize(begin + (n + 7) / 8, 0);
    for (uint64_t i = 0; i < n; ++i) {
      const uint64_t bit = start + i;
      if ((block.data.data()[bit / 8] >> (bit % 8)) & 1u)
        bytes[begin + i / 8] |= uint8_t(1u << (i % 8));
    }
    out.chunks.push_back({uint16_t(bytes.size() - begin), last ? uint8_t(0) : log});
    start += n;
    if (last) break;
  }
  out.data = QuarnBuffer::owned(std::move(bytes));
  return out;
}

// Picks one power of two as the chunk's value count and records the cuts; the bytes themselves are
// not touched, since back-to-back values already are back-to-back chunks. Unlike `chunk_bits`, an
// exact multiple ends with an empty last chunk: 2,048 values of 4 bytes give two chunks of 4,096
// bytes and one of 0.
Result<MiniBlockOutput> chunk_fixed(FixedWidthDataBlock block, uint8_t max_log = 255) {
  if (block.bits_per_value == 1) return chunk_bits(std::move(block), max_log);
  if (block.bits_per_value % 8 != 0) {
    return std::unexpected(not_supported("value chunks hold whole bytes per value"));
  }
  uint64_t bytes_per_value = block.bits_per_value / 8;
  // Even the smallest default chunk, two values, has to fit. Values of 4,092 bytes pass (8,184 is
  // below 8,186), values of 4,093 do not.
  if (2 * bytes_per_value >= kMaxMiniBlockBytes) {
    return std::unexpected(not_supported(
        fmt::format("values of {} bytes are too wide for mini-block chunks", bytes_per_value)));
  }
  uint64_t values = 2;
  uint8_t log = 1;
  // Doubles while the present chunk is at most 4,092 bytes, so the final doubling gives at most
  // 8,184. For 4-byte values it stops at 1,024 values (4,096 bytes, log 10); for 3-byte values at
  // 2,048 values (6,144 bytes); for 1-byte values the cap of 2,048 values stops it.
  while (bytes_per_value * values <= 4092 && values < 2048) {
    values *= 2;
    ++log;
  }
  // Applied after the size search, so a caller's limit lowers the count but never raises it. With
  // a limit of 5, 4-byte values go into chunks of 32 values and 128 bytes.
  if (log > max_log) {
    log = max_log;
    values = uint64_t(1) << log;
  }
  uint64_t chunk_bytes = bytes_per_value * values;
  MiniBlockOutput out;
  out.num_values = block.num_values;
  uint64_t remaining = block.num_values;
  uint64_t full_bytes = 0;
  while (remaining >= values) {
    out.chunks.push_back({uint16_t(chunk_bytes), log});
    remaining -= values;
    full_bytes += chunk_bytes;
  }
  // The subtraction wraps when the data is too short; the first half of the test below catches
  // that before `last` is used. The second half keeps the size within the 16 bits of a chunk
  // entry.
  uint64_t last = block.data.size() - full_bytes;
  if (block.data.size() < full_bytes || last >= 65536) {
    return std::unexpected(damaged("a fixed-width block's data does not match its values"));
  }
  out.chunks.push_back({uint16_t(last), 0});
  out.data = std::move(block.data);
  return out;
}

// For a block of the wrong kind handed in by the caller. It reads the block's type name, so the
// block must not have been moved from yet.
quarn_core::QuarnError wrong_block(const DataBlock& block, const char* encoder) {
  return quarn_core::invalid_input_error_owned(fmt::format(
      "Cannot compress a data block of type {} with {}", data_block_name(block), encoder));
}

// The per-value and block forms are only asked for fixed-width blocks.
quarn_core::QuarnError not_fixed_width(const DataBlock& block) {
  return quarn_core::QuarnError::internal(
      fmt::format("not implemented: Cannot compress block of type {} with ValueEncoder",
                  data_block_name(block)));
}

class ValueMiniBlockEncoder final : public MiniBlockEncoder {
 public:
  std::string debug() const override { return "ValueEncoder"; }
  Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress(DataBlock block) const override {
    return compress_value_mini_block(std::move(block));
  }
};

// Passes the block through unchanged; only the description is new. It is built first, while the
// block still holds its width.
class ValuePerValueEncoder final : public PerValueEncoder {
 public:
  std::string debug() const override { return "ValueEncoder"; }
  Result<std::pair<PerValueOutput, pb::ArrayEncoding>> compress(DataBlock block) const override {
    auto* fixed = block.get_if<FixedWidthDataBlock>();
    if (!fixed) {
      return std::unexpected(not_fixed_width(block));
    }
    pb::ArrayEncoding description = flat_description(fixed->bits_per_value);
    return std::pair(PerValueOutput{std::move(*fixed)}, std::move(description));
  }
};

// Returns the value bytes alone. Neither the width nor the value count is stored in the buffer, so
// a reader has to get them from elsewhere.
class ValueBlockEncoder final : public BlockEncoder {
 public:
  std::string debug() const override { return "ValueEncoder"; }
  Result<QuarnBuffer> compress(DataBlock block) const override {
    auto* fixed = block.get_if<FixedWidthDataBlock>();
    if (!fixed) {
      return std::unexpected(not_fixed_width(block));
    }
    return std::move(fixed->data);
  }
};

class BinaryMiniBlockEncoder final : public MiniBlockEncoder {
 public:
  std::string debug() const override { return "BinaryMiniBlockEncoder"; }
  Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress(DataBlock block) const override {
    return compress_binary_mini_block(std::move(block));
  }
};

// Accepts whatever offset width the block has and records it in the description, whereas the
// binary chunk and binary block forms take 32-bit offsets only.
class VariablePerValueEncoder final : public PerValueEncoder {
 public:
  std::string debug() const override { return "VariableEncoder"; }
  Result<std::pair<PerValueOutput, pb::ArrayEncoding>> compress(DataBlock block) const override {
    auto* var = block.get_if<VariableWidthBlock>();
    if (!var) {
      return std::unexpected(quarn_core::QuarnError::internal(
          "BinaryPerValueCompressor can only work with Variable Width DataBlock."));
    }
    pb::ArrayEncoding description;
    description.mutable_variable()->set_bits_per_offset(var->bits_per_offset);
    return std::pair(PerValueOutput{std::move(*var)}, std::move(description));
  }
};

class VariableBlockEncoder final : public BlockEncoder {
 public:
  std::string debug() const override { return "VariableEncoder"; }
  Result<QuarnBuffer> compress(DataBlock block) const override {
    auto* var = block.get_if<VariableWidthBlock>();
    if (!var) {
      return std::unexpected(quarn_core::QuarnError::internal(
          "BinaryBlockEncoder can only work with Variable Width DataBlock."));
    }
    return compress_binary_block(*var);
  }
};

// Zips the children into rows and then treats a row as one wide fixed-width value. Children of 32
// and 64 bits make rows of 12 bytes, which `chunk_fixed` cuts into chunks of 512 rows (6,144
// bytes, log 9) unless `max_log` is lower.
Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress_packed_struct(DataBlock block,
                                                                             uint8_t max_log) {
  {
    auto* st = block.get_if<StructDataBlock>();
    if (!st) return std::unexpected(wrong_block(block, "PackedStructFixedWidthBlockEncoder"));
    std::vector<uint32_t> bits_per_values;
    std::vector<std::pair<QuarnBuffer, uint64_t>> columns;
    // The first child sets the row count for the zip and for the chunks.
    uint64_t rows = st->children.empty() ? 0 : st->children.front().num_values();
    uint64_t row_bits = 0;
    for (DataBlock& child : st->children) {
      auto* fixed = child.get_if<FixedWidthDataBlock>();
      // Rows are laid out in whole bytes, so a boolean child (1 bit) is refused here, as is a
      // child of width 0.
      if (!fixed || fixed->bits_per_value % 8 != 0 || fixed->bits_per_value == 0) {
        return std::unexpected(
            not_supported("packed struct encoding currently only supports fixed-width fields."));
      }
      bits_per_values.push_back(uint32_t(fixed->bits_per_value));
      row_bits += fixed->bits_per_value;
      // Takes the child's buffer out of the block, which is why the widths are collected
      // separately for the description.
      columns.emplace_back(std::move(fixed->data), fixed->bits_per_value);
    }
    if (columns.empty()) return std::unexpected(not_supported("a packed struct without fields"));
    QUARN_ASSIGN_OR_RETURN(QuarnBuffer rows_bytes,
                           QuarnBuffer::zip_into_one(std::move(columns), rows));
    FixedWidthDataBlock packed;
    packed.data = std::move(rows_bytes);
    packed.bits_per_value = row_bits;
    packed.num_values = rows;
    QUARN_ASSIGN_OR_RETURN(MiniBlockOutput out, chunk_fixed(std::move(packed), max_log));
    pb::ArrayEncoding description;
    // The flat part gives the width of a whole row, 96 bits in the example above, and the list
    // gives the children's widths in order, 32 and 64. Without the list a row could not be split
    // into its fields again.
    auto* message = description.mutable_packed_struct_fixed_width_mini_block();
    *message->mutable_flat() = flat_description(row_bits);
    for (uint32_t bits : bits_per_values) message->add_bits_per_values(bits);
    return std::pair(std::move(out), std::move(description));
  }
}

class PackedStructMiniBlockEncoder final : public MiniBlockEncoder {
 public:
  std::string debug() const override { return "PackedStructFixedWidthMiniBlockEncoder"; }
  Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress(DataBlock block) const override {
    return compress_packed_struct(std::move(block), 255);
  }
};

}  // namespace

std::unique_ptr<MiniBlockEncoder> value_mini_block_encoder() {
  return std::make_unique<ValueMiniBlockEncoder>();
}
std::unique_ptr<PerValueEncoder> value_per_value_encoder() {
  return std::make_unique<ValuePerValueEncoder>();
}
std::unique_ptr<BlockEncoder> value_block_encoder() {
  return std::make_unique<ValueBlockEncoder>();
}
std::unique_ptr<MiniBlockEncoder> binary_mini_block_encoder() {
  return std::make_unique<BinaryMiniBlockEncoder>();
}
std::unique_ptr<PerValueEncoder> variable_per_value_encoder() {
  return std::make_unique<VariablePerValueEncoder>();
}
std::unique_ptr<BlockEncoder> variable_block_encoder() {
  return std::make_unique<VariableBlockEncoder>();
}
std::unique_ptr<MiniBlockEncoder> packed_struct_mini_block_encoder() {
  return std::make_unique<PackedStructMiniBlockEncoder>();
}

// Takes structs and plain fixed-width blocks only; fixed-size lists and variable-width blocks are
// refused. The descriptions equal those of the default chunks, since the chunk length is kept in
// the chunk entries.
Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress_in_small_chunks(DataBlock block,
                                                                               uint8_t max_log) {
  if (block.kind() == DataBlockKind::Struct)
    return compress_packed_struct(std::move(block), max_log);
  if (auto* fixed = block.get_if<FixedWidthDataBlock>()) {
    uint64_t bits = fixed->bits_per_value;
    QUARN_ASSIGN_OR_RETURN(MiniBlockOutput out, chunk_fixed(std::move(*fixed), max_log));
    return std::pair(std::move(out), flat_description(bits));
  }
  return std::unexpected(wrong_block(block, "ValueEncoder (in small chunks)"));
}

Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress_value_mini_block(DataBlock block) {
  if (auto* fixed = block.get_if<FixedWidthDataBlock>()) {
    uint64_t bits = fixed->bits_per_value;
    QUARN_ASSIGN_OR_RETURN(MiniBlockOutput out, chunk_fixed(std::move(*fixed)));
    return std::pair(std::move(out), flat_description(bits));
  }
  if (auto* list = block.get_if<FixedSizeListBlock>()) {
    std::vector<uint64_t> dimensions;
    const DataBlock* inner = nullptr;
    // Walks down nested lists, noting dimensions from the outermost inwards. `inner` ends as the
    // first child that is not a list, or null where a list has no child.
    for (const FixedSizeListBlock* level = list; level;) {
      dimensions.push_back(level->dimension);
      inner = level->child.get();
      level = inner ? inner->get_if<FixedSizeListBlock>() : nullptr;
    }
    if (!inner || !inner->get_if<FixedWidthDataBlock>()) {
      return std::unexpected(
          wrong_block(inner ? *inner : block, "ValueEncoder (below a fixed-size list)"));
    }
    FixedWidthDataBlock items = list->innermost_fixed();
    pb::ArrayEncoding description = flat_description(items.bits_per_value);
    // Wraps the description from the inside out, so the outermost list ends on top. For lists of 2
    // lists of 3 items the dimensions are 2, 3: the flat items are wrapped in 3 first, then in 2.
    // The test decrements `k` after comparing, which lets an unsigned index reach 0.
    for (size_t k = dimensions.size(); k-- > 0;) {
      pb::ArrayEncoding outer;
      outer.mutable_fixed_size_list()->set_dimension(uint32_t(dimensions[k]));
      *outer.mutable_fixed_size_list()->mutable_items() = std::move(description);
      description = std::move(outer);
    }
    QUARN_ASSIGN_OR_RETURN(MiniBlockOutput out, chunk_fixed(std::move(items)));
    return std::pair(std::move(out), std::move(description));
  }
  return std::unexpected(wrong_block(block, "ValueEncoder"));
}

// Cuts greedily: each chunk takes the largest power of two of values that fits 4,096 bytes with
// its offsets, and the last takes all that is left once that fits. With 600 values of 10 bytes the
// chunks hold 256, 256 and 88 values, with logs 8, 8 and 0.
Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress_binary_mini_block(DataBlock block) {
  auto* var = block.get_if<VariableWidthBlock>();
  if (!var) return std::unexpected(wrong_block(block, "BinaryMiniBlockEncoder"));
  if (var->bits_per_offset != 32) {
    return std::unexpected(not_supported("binary chunks need 32-bit offsets"));
  }
  uint64_t n = var->num_values;
  // There is one offset more than there are values. An empty block is refused, where `chunk_fixed`
  // would give an empty chunk; the loop below relies on at least one value being left.
  if (var->offsets.size() < 4 * (n + 1) || n == 0) {
    return std::unexpected(damaged("assertion failed: offsets.len() > 1"));
  }
  auto off = [&](uint64_t i) -> uint64_t { return load_u32(var->offsets.data() + 4 * i); };
  // Bytes of a chunk of values [s, e) before padding: e - s + 1 offsets, then the values. For 256
  // values of 10 bytes that is 1,028 + 2,560 = 3,588.
  auto fits = [&](uint64_t s, uint64_t e) { return (e - s + 1) * 4 + (off(e) - off(s)) <= 4096; };
  std::vector<uint8_t> data;
  MiniBlockOutput out;
  out.num_values = n;
  uint64_t s = 0;
  while (true) {
    // One value is taken without a size test, so progress is certain: a value of 5,000 bytes gets
    // a chunk of its own, of 5,008 bytes.
    uint64_t take = 1;
    uint64_t candidate = 2;
    uint64_t e;
    while (true) {
      // Fewer than `candidate` values are left. Either the whole rest fits and closes the block,
      // or the last count that fitted is taken, which keeps chunks before the last at a power of
      // two.
      if (s + candidate >= n + 1) {
        e = fits(s, n) ? n : s + take;
        break;
      }
      if (!fits(s, s + candidate)) {
        e = s + take;
        break;
      }
      take = candidate;
      candidate *= 2;
    }
    uint64_t m = e - s;
    size_t begin = data.size();
    // Offsets are rebased to the chunk's start, past the offset table itself. Values of 2 and 3
    // bytes get the offsets 12, 14 and 17, and the chunk is padded from 17 to 20 bytes.
    for (uint64_t i = s; i <= e; ++i) store_u32(data, uint32_t(off(i) - off(s) + 4 * (m + 1)));
    // Must come before the copy, which reads from off(s) up to off(e).
    if (off(e) > var->data.size() || off(s) > off(e)) {
      return std::unexpected(damaged("a variable-width block's offsets pass its data"));
    }
    data.insert(data.end(), var->data.data() + off(s), var->data.data() + off(e));
    while (data.size() % 4 != 0) data.push_back(0);
    uint64_t size = data.size() - begin;
    // Only a chunk of one long value can get here; the size would not fit the 16 bits of its
    // entry.
    if (size >= 65536) {
      return std::unexpected(not_supported("a binary value too large for a chunk"));
    }
    bool last = e == n;
    // Before the last chunk `m` is a power of two, so its trailing zero bits are its logarithm:
    // 256 gives 8. A chunk of one value also has log 0, without being the last.
    out.chunks.push_back({uint16_t(size), uint8_t(last ? 0 : std::countr_zero(m))});
    if (last) break;
    s = e;
  }
  out.data = QuarnBuffer::owned(std::move(data));
  pb::ArrayEncoding description;
  description.mutable_variable()->set_bits_per_offset(32);
  return std::pair(std::move(out), std::move(description));
}

// Copies offsets and data as they stand. Nothing is rebased, so offsets that do not start at 0
// still match, because the data goes along whole. No values is allowed as long as the single
// offset is there.
Result<QuarnBuffer> compress_binary_block(const VariableWidthBlock& block) {
  if (block.bits_per_offset != 32 || block.num_values >= (uint64_t(1) << 32) ||
      block.offsets.size() < 4 * (block.num_values + 1)) {
    return std::unexpected(not_supported(
        "BinaryBlockEncoder only works with 32 bits per offset VariableWidth DataBlock."));
  }
  std::vector<uint8_t> out;
  // Counts only the offsets in use, leaving out spare bytes at the end of the offset buffer. Three
  // values have 16 offset bytes, so the data starts at byte 24, the number stored second.
  uint64_t offset_bytes = 4 * (block.num_values + 1);
  out.reserve(8 + offset_bytes + block.data.size());
  store_u32(out, uint32_t(block.num_values));
  store_u32(out, uint32_t(8 + offset_bytes));
  out.insert(out.end(), block.offsets.data(), block.offsets.data() + offset_bytes);
  out.insert(out.end(), block.data.data(), block.data.data() + block.data.size());
  return QuarnBuffer::owned(std::move(out));
}

}  // namespace quarn_encoding
