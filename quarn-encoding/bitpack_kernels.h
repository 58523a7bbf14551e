#pragma once

// Pack and unpack kernels for chunks of 1024 unsigned integers of 8, 16, 32 or 64 bits.
//
// A chunk of T-bit values packed at bit width W (1 <= W <= T) keeps the low W bits of each
// value and takes W * 1024 / T words of T bits, W * 128 bytes whatever T is. The packed
// layout is stored in data files, so it must never change:
//
// - The chunk is seen as T rows by L = 1024 / T lanes. Row r of lane l is the chunk element
//     e(r, l) = 128 * (r % 8) + 16 * kRowOrder[r / 8] + l,  kRowOrder = {0, 4, 2, 6, 1, 5, 3, 7}
//   (entry g is g with its three bits reversed; T-bit values use the first T / 8 entries).
// - Packed word p of lane l is word p * L + l of the packed chunk (0 <= p < W). Words are
//   stored little-endian.
// - The W words of a lane form one stream of W * T bits, word 0 first, least significant bit
//   first; the value of row r occupies stream bits r * W to r * W + W - 1. Every bit of a
//   packed chunk belongs to exactly one value.
//
// Values are moved as bit patterns: bits above W are dropped on packing, and unpacking never
// sign-extends. The kernels keep no state and allocate nothing; any number of threads may run
// them at once on distinct outputs.
//
// The bodies exist for several instruction sets (the x86-64 baseline, AVX2, AVX-512); the
// widest one the processor runs is chosen once per process. All sets write the same bytes.
//
// Every call checks the width first, then the input length, then the output length, and
// returns a `BitpackError` before reading any data or writing any output when one fails.
// Input past the needed prefix is not read and output past it is left as it was; neither
// direction reads its output. Input and output must not overlap.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

namespace quarn_encoding {

// Values per packed chunk.
inline constexpr std::size_t ELEMS_PER_CHUNK = 1024;

// Words of T bits in a chunk packed at `width` bits (W * L). Meaningful for 1 <= W <= T.
template <class T>
constexpr std::size_t packed_words(std::uint64_t width) {
  return static_cast<std::size_t>(width) * (ELEMS_PER_CHUNK / (8 * sizeof(T)));
}

// Bytes of a chunk packed at `width` bits, whatever the value width.
constexpr std::size_t packed_bytes(std::uint64_t width) {
  return static_cast<std::size_t>(width) * (ELEMS_PER_CHUNK / 8);
}

enum class BitpackErrorKind {
  kUnsupportedWidth,  // W outside 1 to T
  kInputTooShort,     // pack: fewer than 1024 values; unpack: fewer than W * L words
  kOutputTooShort,    // pack: fewer than W * L words; unpack: fewer than 1024 values
};

// A refused kernel call. Such a call is a fault of the caller (widths read from stored data
// must be checked before they reach a kernel), so the engine turns it into its own error
// rather than handling each kind.
struct [[nodiscard]] BitpackError {
  BitpackErrorKind kind;
  std::uint64_t width = 0;   // the width asked for
  std::size_t required = 0;  // the length needed (length errors only)
  std::size_t actual = 0;    // the length given (length errors only)

  // "internal error: entered unreachable code: Unsupported width: <W>", or
  // "range end index <required> out of range for slice of length <actual>".
  std::string message() const;

  bool operator==(const BitpackError&) const = default;
};

using BitpackResult = std::expected<void, BitpackError>;

// Packs input[0..1024) at `width` bits into output[0..W * L).
[[nodiscard]] BitpackResult fastlanes_pack_u8(std::uint64_t width,
                                              std::span<const std::uint8_t> input,
                                              std::span<std::uint8_t> output);
[[nodiscard]] BitpackResult fastlanes_pack_u16(std::uint64_t width,
                                               std::span<const std::uint16_t> input,
                                               std::span<std::uint16_t> output);
[[nodiscard]] BitpackResult fastlanes_pack_u32(std::uint64_t width,
                                               std::span<const std::uint32_t> input,
                                               std::span<std::uint32_t> output);
[[nodiscard]] BitpackResult fastlanes_pack_u64(std::uint64_t width,
                                               std::span<const std::uint64_t> input,
                                               std::span<std::uint64_t> output);

// Unpacks the chunk packed at `width` bits in input[0..W * L) into output[0..1024); every
// value written is below 2^W.
[[nodiscard]] BitpackResult fastlanes_unpack_u8(std::uint64_t width,
                                                std::span<const std::uint8_t> input,
                                                std::span<std::uint8_t> output);
[[nodiscard]] BitpackResult fastlanes_unpack_u16(std::uint64_t width,
                                                 std::span<const std::uint16_t> input,
                                                 std::span<std::uint16_t> output);
[[nodiscard]] BitpackResult fastlanes_unpack_u32(std::uint64_t width,
                                                 std::span<const std::uint32_t> input,
                                                 std::span<std::uint32_t> output);
[[nodiscard]] BitpackResult fastlanes_unpack_u64(std::uint64_t width,
                                                 std::span<const std::uint64_t> input,
                                                 std::span<std::uint64_t> output);

// The same kernels chosen by the value type, for callers that are templates over it.
[[nodiscard]] inline BitpackResult pack_chunk(std::uint64_t width,
                                              std::span<const std::uint8_t> input,
                                              std::span<std::uint8_t> output) {
  return fastlanes_pack_u8(width, input, output);
}
[[nodiscard]] inline BitpackResult pack_chunk(std::uint64_t width,
                                              std::span<const std::uint16_t> input,
                                              std::span<std::uint16_t> output) {
  return fastlanes_pack_u16(width, input, output);
}
[[nodiscard]] inline BitpackResult pack_chunk(std::uint64_t width,
                                              std::span<const std::uint32_t> input,
                                              std::span<std::uint32_t> output) {
  return fastlanes_pack_u32(width, input, output);
}
[[nodiscard]] inline BitpackResult pack_chunk(std::uint64_t width,
                                              std::span<const std::uint64_t> input,
                                              std::span<std::uint64_t> output) {
  return fastlanes_pack_u64(width, input, output);
}
[[nodiscard]] inline BitpackResult unpack_chunk(std::uint64_t width,
                                                std::span<const std::uint8_t> input,
                                                std::span<std::uint8_t> output) {
  return fastlanes_unpack_u8(width, input, output);
}
[[nodiscard]] inline BitpackResult unpack_chunk(std::uint64_t width,
                                                std::span<const std::uint16_t> input,
                                                std::span<std::uint16_t> output) {
  return fastlanes_unpack_u16(width, input, output);
}
[[nodiscard]] inline BitpackResult unpack_chunk(std::uint64_t width,
                                                std::span<const std::uint32_t> input,
                                                std::span<std::uint32_t> output) {
  return fastlanes_unpack_u32(width, input, output);
}
[[nodiscard]] inline BitpackResult unpack_chunk(std::uint64_t width,
                                                std::span<const std::uint64_t> input,
                                                std::span<std::uint64_t> output) {
  return fastlanes_unpack_u64(width, input, output);
}

}  // namespace quarn_encoding
