#include "quarn-encoding/structural_compression.h"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <string>

#include "quarn-encoding/encodings/physical/bitpack_fastlanes.h"

namespace quarn_encoding {

namespace {

using quarn_core::QuarnError;

QuarnError unsupported(std::string message) {
  return QuarnError::not_supported(std::make_unique<quarn_core::MessageError>(std::move(message)));
}

QuarnError damaged(std::string message) {
  return quarn_core::invalid_input_error_owned(std::move(message));
}

uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void store_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int b = 0; b < 4; ++b) out.push_back(uint8_t(v >> (8 * b)));
}

pb::ArrayEncoding flat_description(uint64_t bits_per_value) {
  pb::ArrayEncoding out;
  out.mutable_flat()->set_bits_per_value(bits_per_value);
  out.mutable_flat()->mutable_buffer()->set_buffer_index(0);
  out.mutable_flat()->mutable_buffer()->set_buffer_type(pb::Buffer::Page);
  return out;
}

Result<MiniBlockOutput> chunk_fixed(FixedWidthDataBlock block) {
  if (block.bits_per_value % 8 != 0) {
    return std::unexpected(unsupported("value chunks hold whole bytes per value"));
  }
  uint64_t bytes_per_value = block.bits_per_value / 8;
  if (2 * bytes_per_value >= kMaxMiniBlockBytes) {
    return std::unexpected(unsupported(
        fmt::format("values of {} bytes are too wide for mini-block chunks", bytes_per_value)));
  }
  uint64_t values = 2;
  uint8_t log = 1;
  while (bytes_per_value * values <= 4092 && values < 2048) {
    values *= 2;
    ++log;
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
  uint64_t last = block.data.size() - full_bytes;
  if (block.data.size() < full_bytes || last >= 65536) {
    return std::unexpected(damaged("a fixed-width block's data does not match its values"));
  }
  out.chunks.push_back({uint16_t(last), 0});
  out.data = std::move(block.data);
  return out;
}

class ValueDecompressor final : public MiniBlockDecompressor, public BlockDecompressor {
 public:
  explicit ValueDecompressor(uint64_t bytes_per_value) : bytes_per_value_(bytes_per_value) {}
  Result<DataBlock> decompress(QuarnBuffer bytes, uint64_t num_values) const override {
    if (bytes.size() / bytes_per_value_ < num_values ||
        bytes.size() != num_values * bytes_per_value_) {
      return std::unexpected(damaged(fmt::format("a value chunk of {} bytes for {} values of {}",
                                                 bytes.size(), num_values, bytes_per_value_)));
    }
    return block(std::move(bytes), num_values);
  }
  Result<DataBlock> decompress(QuarnBuffer bytes) const override {
    uint64_t n = bytes.size() / bytes_per_value_;
    return block(std::move(bytes), n);
  }

 private:
  DataBlock block(QuarnBuffer bytes, uint64_t n) const {
    FixedWidthDataBlock out;
    out.data = std::move(bytes);
    out.bits_per_value = 8 * bytes_per_value_;
    out.num_values = n;
    return DataBlock(std::move(out));
  }
  uint64_t bytes_per_value_;
};

// Offsets rebased to 0 and the bytes they cover, as a fresh block.
Result<DataBlock> variable_block(const uint8_t* offsets, uint64_t num_values, const uint8_t* data,
                                 uint64_t data_len, const char* what) {
  std::vector<uint8_t> out_offsets;
  out_offsets.reserve(4 * (num_values + 1));
  uint32_t first = load_u32(offsets);
  uint32_t prev = first;
  for (uint64_t i = 0; i <= num_values; ++i) {
    uint32_t o = load_u32(offsets + 4 * i);
    if (o < prev || o > data_len) {
      return std::unexpected(damaged(fmt::format(
          "{}: offset {} of {} is out of order or past {} bytes", what, o, i, data_len)));
    }
    prev = o;
    store_u32(out_offsets, o - first);
  }
  VariableWidthBlock block;
  block.data = QuarnBuffer::owned(std::vector<uint8_t>(data + first, data + prev));
  block.offsets = QuarnBuffer::owned(std::move(out_offsets));
  block.bits_per_offset = 32;
  block.num_values = num_values;
  return DataBlock(std::move(block));
}

class BinaryMiniBlockDecompressor final : public MiniBlockDecompressor {
 public:
  Result<DataBlock> decompress(QuarnBuffer bytes, uint64_t num_values) const override {
    if (bytes.size() < 8) return std::unexpected(damaged("assertion failed: data.len() >= 8"));
    if (bytes.size() % 4 != 0 || (num_values + 1) > bytes.size() / 4) {
      return std::unexpected(damaged("casting buffer failed during BinaryMiniBlock decompression"));
    }
    return variable_block(bytes.data(), num_values, bytes.data(), bytes.size(), "binary chunk");
  }
};

class BinaryBlockDecompressor final : public BlockDecompressor {
 public:
  Result<DataBlock> decompress(QuarnBuffer bytes) const override {
    if (bytes.size() < 8) return std::unexpected(damaged("a binary block of fewer than 8 bytes"));
    uint64_t n = load_u32(bytes.data());
    uint64_t s = load_u32(bytes.data() + 4);
    if (s > bytes.size() || s < 8 || (s - 8) / 4 != n + 1) {
      return std::unexpected(
          damaged(fmt::format("a binary block of {} values with offsets to {}", n, s)));
    }
    return variable_block(bytes.data() + 8, n, bytes.data() + s, bytes.size() - s, "binary block");
  }
};

class ConstantDecompressor final : public BlockDecompressor {
 public:
  ConstantDecompressor(std::string scalar, uint64_t num_values)
      : scalar_(std::move(scalar)), num_values_(num_values) {}
  Result<DataBlock> decompress(QuarnBuffer) const override {
    ConstantDataBlock out;
    out.data = QuarnBuffer::owned(std::vector<uint8_t>(scalar_.begin(), scalar_.end()));
    out.num_values = num_values_;
    return DataBlock(std::move(out));
  }

 private:
  std::string scalar_;
  uint64_t num_values_;
};

Result<uint64_t> flat_bytes_per_value(const pb::Flat& flat) {
  if (flat.bits_per_value() == 0 || flat.bits_per_value() % 8 != 0) {
    return std::unexpected(damaged("assertion failed: description.bits_per_value % 8 == 0"));
  }
  return flat.bits_per_value() / 8;
}

}  // namespace

Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress_value_mini_block(DataBlock block) {
  if (auto* fixed = block.get_if<FixedWidthDataBlock>()) {
    uint64_t bits = fixed->bits_per_value;
    QUARN_ASSIGN_OR_RETURN(MiniBlockOutput out, chunk_fixed(std::move(*fixed)));
    return std::pair(std::move(out), flat_description(bits));
  }
  if (auto* list = block.get_if<FixedSizeListBlock>()) {
    std::vector<uint64_t> dimensions;
    for (const FixedSizeListBlock* level = list; level;) {
      dimensions.push_back(level->dimension);
      level = level->child ? level->child->get_if<FixedSizeListBlock>() : nullptr;
    }
    FixedWidthDataBlock items = list->innermost_fixed();
    pb::ArrayEncoding description = flat_description(items.bits_per_value);
    for (size_t k = dimensions.size(); k-- > 0;) {
      pb::ArrayEncoding outer;
      outer.mutable_fixed_size_list()->set_dimension(dimensions[k]);
      *outer.mutable_fixed_size_list()->mutable_items() = std::move(description);
      description = std::move(outer);
    }
    QUARN_ASSIGN_OR_RETURN(MiniBlockOutput out, chunk_fixed(std::move(items)));
    return std::pair(std::move(out), std::move(description));
  }
  return std::unexpected(quarn_core::invalid_input_error_owned(fmt::format(
      "Cannot compress a data block of type {} with ValueEncoder", data_block_name(block))));
}

Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress_binary_mini_block(DataBlock block) {
  auto* var = block.get_if<VariableWidthBlock>();
  if (!var) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("Cannot compress a data block of type {} with BinaryMiniBlockEncoder",
                    data_block_name(block))));
  }
  if (var->bits_per_offset != 32) {
    return std::unexpected(unsupported("binary chunks need 32-bit offsets"));
  }
  uint64_t n = var->num_values;
  if (var->offsets.size() < 4 * (n + 1) || n == 0) {
    return std::unexpected(damaged("assertion failed: offsets.len() > 1"));
  }
  auto off = [&](uint64_t i) -> uint64_t { return load_u32(var->offsets.data() + 4 * i); };
  auto fits = [&](uint64_t s, uint64_t e) { return (e - s + 1) * 4 + (off(e) - off(s)) <= 4096; };
  std::vector<uint8_t> data;
  MiniBlockOutput out;
  out.num_values = n;
  uint64_t s = 0;
  while (true) {
    uint64_t take = 1;
    uint64_t candidate = 2;
    uint64_t e;
    while (true) {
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
    for (uint64_t i = s; i <= e; ++i) store_u32(data, uint32_t(off(i) - off(s) + 4 * (m + 1)));
    if (off(e) > var->data.size() || off(s) > off(e)) {
      return std::unexpected(damaged("a variable-width block's offsets pass its data"));
    }
    data.insert(data.end(), var->data.data() + off(s), var->data.data() + off(e));
    while (data.size() % 4 != 0) data.push_back(0);
    uint64_t size = data.size() - begin;
    if (size >= 65536) return std::unexpected(unsupported("a binary value too large for a chunk"));
    bool last = e == n;
    out.chunks.push_back({uint16_t(size), uint8_t(last ? 0 : std::countr_zero(m))});
    if (last) break;
    s = e;
  }
  out.data = QuarnBuffer::owned(std::move(data));
  pb::ArrayEncoding description;
  description.mutable_variable()->set_bits_per_offset(32);
  return std::pair(std::move(out), std::move(description));
}

Result<QuarnBuffer> compress_binary_block(const VariableWidthBlock& block) {
  if (block.bits_per_offset != 32 || block.num_values >= (uint64_t(1) << 32) ||
      block.offsets.size() < 4 * (block.num_values + 1)) {
    return std::unexpected(unsupported(
        "BinaryBlockEncoder only works with 32 bits per offset VariableWidth DataBlock."));
  }
  std::vector<uint8_t> out;
  uint64_t offset_bytes = 4 * (block.num_values + 1);
  out.reserve(8 + offset_bytes + block.data.size());
  store_u32(out, uint32_t(block.num_values));
  store_u32(out, uint32_t(8 + offset_bytes));
  out.insert(out.end(), block.offsets.data(), block.offsets.data() + offset_bytes);
  out.insert(out.end(), block.data.data(), block.data.data() + block.data.size());
  return QuarnBuffer::owned(std::move(out));
}

Result<std::unique_ptr<MiniBlockDecompressor>> CoreDecompressorStrategy::for_mini_block(
    const pb::ArrayEncoding& description) const {
  switch (description.array_encoding_case()) {
    case pb::ArrayEncoding::kFlat: {
      QUARN_ASSIGN_OR_RETURN(uint64_t width, flat_bytes_per_value(description.flat()));
      return std::make_unique<ValueDecompressor>(width);
    }
    case pb::ArrayEncoding::kVariable:
      return std::make_unique<BinaryMiniBlockDecompressor>();
    case pb::ArrayEncoding::kBitpack2:
      return make_bitpack_mini_block_decompressor(
          description.bitpack2().uncompressed_bits_per_value());
    default:
      if (extra_) return extra_(description);
      return std::unexpected(unsupported(
          fmt::format("not yet implemented: mini-block decompressor for encoding case {}",
                      int(description.array_encoding_case()))));
  }
}

Result<std::unique_ptr<BlockDecompressor>> CoreDecompressorStrategy::for_block(
    const pb::ArrayEncoding& description) const {
  switch (description.array_encoding_case()) {
    case pb::ArrayEncoding::kFlat: {
      QUARN_ASSIGN_OR_RETURN(uint64_t width, flat_bytes_per_value(description.flat()));
      return std::make_unique<ValueDecompressor>(width);
    }
    case pb::ArrayEncoding::kConstant:
      return std::make_unique<ConstantDecompressor>(description.constant().value(),
                                                    description.constant().num_values());
    case pb::ArrayEncoding::kVariable:
      return std::make_unique<BinaryBlockDecompressor>();
    default:
      return std::unexpected(unsupported("not yet implemented"));
  }
}

}  // namespace quarn_encoding
