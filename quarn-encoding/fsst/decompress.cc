#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <limits>
#include <memory>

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

// A byte of 0x80 at the position of every escape code in the eight codes of `word`; exact
// at the lowest one (the bytes above it may be flagged falsely).
std::uint64_t escape_bytes(std::uint64_t word) {
  const std::uint64_t inverted = ~word;
  return (inverted - 0x0101010101010101ull) & ~inverted & 0x8080808080808080ull;
}

std::uint64_t load_codes(const std::uint8_t* in) {
  std::uint64_t codes;
  std::memcpy(&codes, in, 8);
  return codes;
}

std::unexpected<FsstError> too_small() {
  return error(FsstErrorKind::InvalidInput, "output buffer too small for FSST decoder");
}

std::unexpected<FsstError> ends_in_escape() {
  return error(FsstErrorKind::InvalidData, "an FSST compressed value ends inside an escape");
}

std::unexpected<FsstError> bad_offsets() {
  return error(FsstErrorKind::InvalidData,
               "the offsets of FSST compressed data decrease or pass the data's end");
}

// The decoded end of every value of codes without escapes, where a value's length is the
// sum of its codes' lengths. Each eight codes' lengths (at most 8 each) are packed into the
// bytes of a word, whose product with 0x0101…01 holds in byte i the sum of the first i + 1;
// a running total per eight and those in-eight sums give any value's end with one load and
// a shift, whatever the value's length: the per-value loops mispredicted on short values of
// varied lengths. The codes past the last whole eight are summed one by one, so that no
// code past the input's end is read.
Result<std::size_t> offsets_without_escapes(const DecodeTable& table, const std::uint8_t* codes,
                                            std::span<const std::int32_t> input_offsets,
                                            std::int32_t* output_offsets) {
  constexpr std::size_t kMaxSize = std::size_t(std::numeric_limits<std::int32_t>::max());
  constexpr std::uint64_t kBytes = 0x0101010101010101ull;
  const std::size_t n = std::size_t(input_offsets.back() - input_offsets.front());
  const std::size_t whole = n / 8;
  // Per eight: the total before it, and in byte i the sum of its first i codes (byte 0 is 0).
  struct Eight {
    std::size_t before;
    std::uint64_t within;
  };
  // Left uninitialised: every entry is written before it is read.
  const std::unique_ptr<Eight[]> eights(new Eight[whole + 1]);
  std::size_t running = 0;
  for (std::size_t k = 0; k < whole; ++k) {
    const std::uint8_t* const at = codes + 8 * k;
    const auto length = [&](unsigned i) { return std::uint64_t(table.lengths[at[i]]) << (8 * i); };
    const std::uint64_t lengths = length(0) | length(1) | length(2) | length(3) | length(4) |
                                  length(5) | length(6) | length(7);
    const std::uint64_t sums = lengths * kBytes;  // byte i: the first i + 1, at most 64
    eights[k] = {running, sums << 8};
    running += sums >> 56;
  }
  eights[whole] = {running, 0};
  // The decoded length of the first `q` codes, those past the last whole eight summed one
  // by one: for the ends in the codes' last, partial eight.
  const auto exact_end = [&](std::size_t q) {
    std::size_t size = eights[q / 8].before;
    for (std::size_t i = q & ~std::size_t(7); i < q; ++i) size += table.lengths[codes[i]];
    return size;
  };
  const std::size_t total = exact_end(n);
  if (total > kMaxSize) return too_small();
  if (!output_offsets) return total;
  output_offsets[0] = 0;
  const std::int32_t first = input_offsets.front();
  for (std::size_t v = 1; v < input_offsets.size(); ++v) {
    const std::size_t q = std::size_t(input_offsets[v] - first);
    if (q / 8 >= whole) {
      output_offsets[v] = std::int32_t(exact_end(q));
      continue;
    }
    const Eight& eight = eights[q / 8];
    output_offsets[v] = std::int32_t(eight.before + ((eight.within >> (8 * (q & 7))) & 0xFF));
  }
  return total;
}

// The end offset of every value once decoded, written to `output_offsets` (the first is 0)
// unless it is null, from one pass over the codes, eight at a time where none is an escape; the
// total. The input offsets must be valid. A value that ends inside an escape fails, as does a total
// that 32-bit offsets cannot address.
Result<std::size_t> decoded_offsets(const DecodeTable& table, const std::uint8_t* input,
                                    std::span<const std::int32_t> input_offsets,
                                    std::int32_t* output_offsets) {
  constexpr std::size_t kMaxSize = std::size_t(std::numeric_limits<std::int32_t>::max());
  const std::uint8_t* in = input + input_offsets.front();
  const std::uint8_t* const input_end = input + input_offsets.back();
  std::size_t size = 0;
  if (output_offsets) output_offsets[0] = 0;
  std::size_t v = 1;
  // No codes may come as a null pointer, which memchr must not be given.
  if (in == input_end ||
      std::memchr(in, FSST_ESCAPE_CODE, std::size_t(input_end - in)) == nullptr) {
    return offsets_without_escapes(table, in, input_offsets, output_offsets);
  }
  for (; v < input_offsets.size(); ++v) {
    const std::uint8_t* const end = input + input_offsets[v];
    while (in < end) {
      if (end - in >= 8 && escape_bytes(load_codes(in)) == 0) {
        size += std::size_t(table.lengths[in[0]]) + table.lengths[in[1]] + table.lengths[in[2]] +
                table.lengths[in[3]] + table.lengths[in[4]] + table.lengths[in[5]] +
                table.lengths[in[6]] + table.lengths[in[7]];
        in += 8;
        continue;
      }
      const std::uint8_t code = *in++;
      if (code != FSST_ESCAPE_CODE) {
        size += table.lengths[code];
      } else if (in == end) {
        return ends_in_escape();
      } else {
        ++in;
        ++size;
      }
    }
    if (size > kMaxSize) return too_small();
    if (output_offsets) output_offsets[v] = std::int32_t(size);
  }
  return size;
}

// Writes the symbol's eight bytes at `out`, the length of the symbol further on.
inline std::uint8_t* put_symbol(const DecodeTable& table, std::uint8_t code, std::uint8_t* out) {
  std::memcpy(out, &table.values[code], 8);
  return out + table.lengths[code];
}

// Decodes the codes [in, end) of values one after another (no escape spans two of them, as
// `decoded_offsets` checked) into exactly `size` bytes at `output`. Every symbol is stored
// as a whole word where the room allows, the next one overwriting what lies past its length,
// and eight codes are taken at once up to the first escape among them. Never writes past
// `size` bytes; codes that decode to another length fail.
Result<void> decode_codes(const DecodeTable& table, const std::uint8_t* in,
                          const std::uint8_t* const end, std::uint8_t* out, std::size_t size) {
  std::uint8_t* const out_end = out + size;
  // Eight words and an escaped byte.
  constexpr std::ptrdiff_t kFastRoom = 8 * 8 + 1;
  while (end - in >= 10 && out_end - out >= kFastRoom) {
    const std::uint64_t escapes = escape_bytes(load_codes(in));
    if (escapes == 0) {
      out = put_symbol(table, in[0], out);
      out = put_symbol(table, in[1], out);
      out = put_symbol(table, in[2], out);
      out = put_symbol(table, in[3], out);
      out = put_symbol(table, in[4], out);
      out = put_symbol(table, in[5], out);
      out = put_symbol(table, in[6], out);
      out = put_symbol(table, in[7], out);
      in += 8;
      continue;
    }
    // The codes before the first escape, then the escape and its byte (which lie before
    // `end`: at most nine of the ten codes are taken).
    const unsigned plain = unsigned(std::countr_zero(escapes)) / 8;
    for (unsigned i = 0; i < plain; ++i) out = put_symbol(table, in[i], out);
    in += plain;
    *out++ = in[1];
    in += 2;
  }
  while (in < end) {
    const std::uint8_t code = *in++;
    if (code == FSST_ESCAPE_CODE) {
      if (in == end) return ends_in_escape();
      if (out == out_end) return too_small();
      *out++ = *in++;
      continue;
    }
    const std::size_t length = table.lengths[code];
    if (out_end - out >= 8) {
      out = put_symbol(table, code, out);
    } else if (std::size_t(out_end - out) >= length) {
      std::memcpy(out, &table.values[code], length);
      out += length;
    } else {
      return too_small();
    }
  }
  if (out != out_end) {
    return error(FsstErrorKind::InvalidData,
                 fmt::format("FSST codes decoded to {} bytes where their lengths make {}",
                             size - std::size_t(out_end - out), size));
  }
  return {};
}

// Decodes valid offsets of compressed values into the room of `output`: the offsets pass,
// then the codes into exactly the bytes it counted.
Result<std::size_t> decode_compressed(const DecodeTable& table, std::span<const std::uint8_t> input,
                                      std::span<const std::int32_t> input_offsets,
                                      std::span<std::uint8_t> output,
                                      std::int32_t* output_offsets) {
  if (input_offsets.empty()) return std::size_t{0};
  QUARN_ASSIGN_OR_RETURN(const std::size_t size,
                         decoded_offsets(table, input.data(), input_offsets, output_offsets));
  if (size > output.size()) return too_small();
  QUARN_TRY(decode_codes(table, input.data() + input_offsets.front(),
                         input.data() + input_offsets.back(), output.data(), size));
  return size;
}

}  // namespace

Result<void> fsst_decompress(std::span<const std::uint8_t> symbol_table,
                             std::span<const std::uint8_t> input,
                             std::span<const std::int32_t> input_offsets,
                             std::vector<std::uint8_t>& output,
                             std::vector<std::int32_t>& output_offsets) {
  QUARN_ASSIGN_OR_RETURN(const DecodeTable table, read_decode_table(symbol_table));
  const std::uint64_t needed = (table.compressed ? 3 : 1) * std::uint64_t(input.size());
  if (output.size() < needed) return too_small();
  if (output_offsets.size() < input_offsets.size()) {
    return error(FsstErrorKind::InvalidInput, "output offsets buffer too small for FSST decoder");
  }
  if (!table.compressed) {
    output.assign(input.begin(), input.end());
    output_offsets.assign(input_offsets.begin(), input_offsets.end());
    return {};
  }
  if (!internal::offsets_are_valid(input_offsets, input.size())) return bad_offsets();
  QUARN_ASSIGN_OR_RETURN(const std::size_t size, decode_compressed(table, input, input_offsets,
                                                                   output, output_offsets.data()));
  output.resize(size);
  output_offsets.resize(input_offsets.size());
  return {};
}

Result<std::size_t> fsst_decompressed_size(const DecodeTable& table,
                                           std::span<const std::uint8_t> input,
                                           std::span<const std::int32_t> input_offsets) {
  if (!table.compressed) return input.size();
  if (!internal::offsets_are_valid(input_offsets, input.size())) return bad_offsets();
  if (input_offsets.empty()) return std::size_t{0};
  return decoded_offsets(table, input.data(), input_offsets, nullptr);
}

Result<std::size_t> fsst_decoded_offsets(const DecodeTable& table,
                                         std::span<const std::uint8_t> input,
                                         std::span<const std::int32_t> input_offsets,
                                         std::span<std::int32_t> output_offsets) {
  if (output_offsets.size() < input_offsets.size()) {
    return error(FsstErrorKind::InvalidInput, "output offsets buffer too small for FSST decoder");
  }
  if (!internal::offsets_are_valid(input_offsets, input.size())) return bad_offsets();
  if (input_offsets.empty()) return std::size_t{0};
  if (!table.compressed) {
    std::copy(input_offsets.begin(), input_offsets.end(), output_offsets.begin());
    return input.size();
  }
  return decoded_offsets(table, input.data(), input_offsets, output_offsets.data());
}

Result<void> fsst_decode_values(const DecodeTable& table, std::span<const std::uint8_t> input,
                                std::span<const std::int32_t> input_offsets,
                                std::span<std::uint8_t> output) {
  if (!table.compressed) {
    if (output.size() != input.size()) return too_small();
    std::copy(input.begin(), input.end(), output.begin());
    return {};
  }
  if (!internal::offsets_are_valid(input_offsets, input.size())) return bad_offsets();
  if (input_offsets.empty()) {
    if (!output.empty()) return too_small();
    return {};
  }
  return decode_codes(table, input.data() + input_offsets.front(),
                      input.data() + input_offsets.back(), output.data(), output.size());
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
    if (output.size() < input.size()) return too_small();
    std::copy(input.begin(), input.end(), output.begin());
    std::copy(input_offsets.begin(), input_offsets.end(), output_offsets.begin());
    return input.size();
  }
  if (!internal::offsets_are_valid(input_offsets, input.size())) return bad_offsets();
  return decode_compressed(table, input, input_offsets, output, output_offsets.data());
}

}  // namespace fsst
