#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "platform/base/result.h"
#include "quarn-encoding/fsst/fsst.h"
#include "quarn-encoding/fsst/values.h"

namespace fsst {
namespace {

constexpr std::size_t kHeaderSize = 8;
constexpr unsigned kMaxSymbolLength = 8;

std::unexpected<FsstError> error(FsstErrorKind kind, std::string message,
                                 std::source_location location = std::source_location::current()) {
  return std::unexpected(FsstError(kind, std::move(message), location));
}

}  // namespace

Result<DecodeTable> read_decode_table(std::span<const std::uint8_t> bytes) {
  std::uint64_t header = 0;
  if (bytes.size() >= kHeaderSize) std::memcpy(&header, bytes.data(), kHeaderSize);
  if (bytes.size() < kHeaderSize || (header & FSST_MAGIC) != FSST_MAGIC) {
    return error(FsstErrorKind::InvalidData,
                 "the input buffer is not a valid FSST compressed data");
  }
  if (bytes.size() != FSST_SYMBOL_TABLE_SIZE) {
    return error(FsstErrorKind::InvalidInput,
                 fmt::format("the symbol table buffer for FSST decoder must have size {}",
                             FSST_SYMBOL_TABLE_SIZE));
  }
  DecodeTable table;
  table.compressed = bytes[3] != 0;
  const std::size_t n = bytes[0];
  for (std::size_t code = 0; code < n; ++code) {
    std::memcpy(&table.values[code], bytes.data() + kHeaderSize + 8 * code, 8);
    const std::uint8_t length = bytes[kHeaderSize + 8 * n + code];
    if (length == 0 || length > kMaxSymbolLength) {
      return error(FsstErrorKind::InvalidData,
                   fmt::format("the FSST symbol with code {} has length {}", code, length));
    }
    table.lengths[code] = length;
  }
  // The escape code is never a symbol, whatever the count says.
  table.lengths[FSST_ESCAPE_CODE] = 0;
  return table;
}

namespace {

// True when one of the four bytes of `word` is the escape code.
bool has_escape(std::uint32_t word) {
  const std::uint32_t inverted = ~word;
  return ((inverted - 0x01010101u) & ~inverted & 0x80808080u) != 0;
}

// Decodes values one after another into `out`, never writing past `capacity`.
class Decoder {
 public:
  Decoder(const DecodeTable& table, std::uint8_t* out, std::size_t capacity)
      : table_(table), out_(out), capacity_(capacity) {}

  std::size_t length() const { return pos_; }

  Result<void> code_value(const std::uint8_t* in, const std::uint8_t* end) {
    while (in < end) {
      // Four plain codes at once, each written as a whole word when there is room for all.
      if (end - in >= 4 && capacity_ - pos_ >= 4 * 8) {
        std::uint32_t codes;
        std::memcpy(&codes, in, 4);
        if (!has_escape(codes)) {
          for (unsigned i = 0; i < 4; ++i) put_word(in[i]);
          in += 4;
          continue;
        }
      }
      const std::uint8_t code = *in++;
      if (code == FSST_ESCAPE_CODE) {
        if (in == end) {
          return error(FsstErrorKind::InvalidData,
                       "an FSST compressed value ends inside an escape");
        }
        if (pos_ == capacity_) return too_small();
        out_[pos_++] = *in++;
        continue;
      }
      const std::size_t length = table_.lengths[code];
      if (capacity_ - pos_ >= 8) {
        put_word(code);
      } else if (capacity_ - pos_ >= length) {
        std::memcpy(out_ + pos_, &table_.values[code], length);
        pos_ += length;
      } else {
        return too_small();
      }
    }
    return {};
  }

 private:
  // Writes all 8 bytes of the symbol; the next one overwrites what is past its length.
  void put_word(std::uint8_t code) {
    std::memcpy(out_ + pos_, &table_.values[code], 8);
    pos_ += table_.lengths[code];
  }

  static std::unexpected<FsstError> too_small() {
    return error(FsstErrorKind::InvalidInput, "output buffer too small for FSST decoder");
  }

  const DecodeTable& table_;
  std::uint8_t* out_;
  std::size_t capacity_;
  std::size_t pos_ = 0;
};

}  // namespace

Result<void> fsst_decompress(std::span<const std::uint8_t> symbol_table,
                             std::span<const std::uint8_t> input,
                             std::span<const std::int32_t> input_offsets,
                             std::vector<std::uint8_t>& output,
                             std::vector<std::int32_t>& output_offsets) {
  QUARN_ASSIGN_OR_RETURN(const DecodeTable table, read_decode_table(symbol_table));
  const std::uint64_t needed = (table.compressed ? 3 : 1) * std::uint64_t(input.size());
  if (output.size() < needed) {
    return error(FsstErrorKind::InvalidInput, "output buffer too small for FSST decoder");
  }
  if (output_offsets.size() < input_offsets.size()) {
    return error(FsstErrorKind::InvalidInput, "output offsets buffer too small for FSST decoder");
  }
  if (!table.compressed) {
    output.assign(input.begin(), input.end());
    output_offsets.assign(input_offsets.begin(), input_offsets.end());
    return {};
  }
  if (!internal::offsets_are_valid(input_offsets, input.size())) {
    return error(FsstErrorKind::InvalidData,
                 "the offsets of FSST compressed data decrease or pass the data's end");
  }
  return internal::code_values<Decoder>(table, input, input_offsets, output, output_offsets);
}

Result<std::size_t> fsst_decompressed_size(const DecodeTable& table,
                                           std::span<const std::uint8_t> input,
                                           std::span<const std::int32_t> input_offsets) {
  if (!table.compressed) return input.size();
  if (!internal::offsets_are_valid(input_offsets, input.size())) {
    return error(FsstErrorKind::InvalidData,
                 "the offsets of FSST compressed data decrease or pass the data's end");
  }
  if (input_offsets.empty()) return std::size_t{0};
  // One pass over the codes of all the values, eight at a time where none is an escape. An
  // escape never spans two values in valid data; where one ends a value, the pass counts the
  // next value's first code as its literal, and decoding then fails on that value as it
  // would have without the count.
  const std::uint8_t* in = input.data() + input_offsets.front();
  const std::uint8_t* const end = input.data() + input_offsets.back();
  std::size_t size = 0;
  while (in < end) {
    if (end - in >= 8) {
      std::uint64_t codes;
      std::memcpy(&codes, in, 8);
      const std::uint64_t inverted = ~codes;
      if (((inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull) == 0) {
        size += std::size_t(table.lengths[in[0]]) + table.lengths[in[1]] + table.lengths[in[2]] +
                table.lengths[in[3]] + table.lengths[in[4]] + table.lengths[in[5]] +
                table.lengths[in[6]] + table.lengths[in[7]];
        in += 8;
        continue;
      }
    }
    const std::uint8_t code = *in++;
    if (code != FSST_ESCAPE_CODE) {
      size += table.lengths[code];
    } else if (in == end) {
      return error(FsstErrorKind::InvalidData, "an FSST compressed value ends inside an escape");
    } else {
      ++in;
      ++size;
    }
  }
  return size;
}

Result<std::size_t> fsst_decompress_into(const DecodeTable& table,
                                         std::span<const std::uint8_t> input,
                                         std::span<const std::int32_t> input_offsets,
                                         std::span<std::uint8_t> output,
                                         std::span<std::int32_t> output_offsets) {
  if (output_offsets.size() < input_offsets.size()) {
    return error(FsstErrorKind::InvalidInput, "output offsets buffer too small for FSST decoder");
  }
  if (!table.compressed) {
    if (output.size() < input.size()) {
      return error(FsstErrorKind::InvalidInput, "output buffer too small for FSST decoder");
    }
    std::copy(input.begin(), input.end(), output.begin());
    std::copy(input_offsets.begin(), input_offsets.end(), output_offsets.begin());
    return input.size();
  }
  if (!internal::offsets_are_valid(input_offsets, input.size())) {
    return error(FsstErrorKind::InvalidData,
                 "the offsets of FSST compressed data decrease or pass the data's end");
  }
  return internal::code_values_into<Decoder>(table, input, input_offsets, output.data(),
                                             output.size(), output_offsets.data());
}

}  // namespace fsst
