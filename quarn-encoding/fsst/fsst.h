#pragma once

// Fast static symbol table compression of string values. A table of at most 255 symbols of
// 1 to 8 bytes is learned from a sample of the values; every value is then rewritten on its
// own as one-byte codes (code 255 escapes one literal byte), so values keep their boundaries
// and decode one by one. The stored form of the table and of the codes is described in
// docs/quarn-encoding-fsst.md.
//
// Both functions are thread-safe: they keep no state between calls.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <source_location>
#include <span>
#include <string>
#include <vector>

namespace fsst {

// Stored: the serialised table is always this long; the caller's buffer past the symbols is
// left as it was (callers pass zeroed buffers).
inline constexpr std::size_t FSST_SYMBOL_TABLE_SIZE = 2312;
// Stored: bytes 4 to 7 of the table header ("TSSF" in file order).
inline constexpr std::uint64_t FSST_MAGIC = std::uint64_t{0x46535354} << 32;
// Inputs shorter than this are copied through with an uncompressed-table header.
inline constexpr std::size_t FSST_LEAST_INPUT_SIZE = std::size_t{4} << 20;
// Codes of real symbols while a table is learned start here; 0 to 255 stand for bytes.
inline constexpr std::uint16_t FSST_CODE_BASE = 256;
// Stored: the code byte that is followed by one literal byte.
inline constexpr std::uint8_t FSST_ESCAPE_CODE = 255;
// Stored: values longer than this are compressed in consecutive pieces of at most this many
// bytes; no symbol spans two pieces.
inline constexpr std::size_t FSST_PIECE_SIZE = 511;

enum class FsstErrorKind : std::uint8_t {
  InvalidInput,  // the caller's buffers or offsets are unusable
  InvalidData,   // the stored table or codes are not FSST data
};

// Immutable.
class [[nodiscard]] FsstError {
 public:
  FsstError(FsstErrorKind kind, std::string message,
            std::source_location location = std::source_location::current())
      : kind_(kind), message_(std::move(message)), location_(location) {}

  FsstErrorKind kind() const { return kind_; }
  // The display text: the message alone.
  const std::string& message() const { return message_; }
  const std::source_location& location() const { return location_; }

 private:
  FsstErrorKind kind_;
  std::string message_;
  std::source_location location_;
};

template <class T>
using Result = std::expected<T, FsstError>;

// Compresses the values `input[input_offsets[i], input_offsets[i + 1])`.
//
// `symbol_table` must be exactly FSST_SYMBOL_TABLE_SIZE bytes; on success it holds the
// serialised table. `output` and `output_offsets` are presized by the caller (their sizes
// are the room the call may use; callers give twice the input's bytes and offsets) and are
// resized on success to the compressed length and to `input_offsets.size()`.
//
// An input shorter than FSST_LEAST_INPUT_SIZE is copied through unchanged (bytes and
// offsets) under the header of a table that says so. Offsets must not decrease and must lie
// within `input`. On failure the buffers' contents are unspecified but their sizes are
// those the caller gave.
Result<void> fsst_compress(std::span<std::uint8_t> symbol_table,
                           std::span<const std::uint8_t> input,
                           std::span<const std::int32_t> input_offsets,
                           std::vector<std::uint8_t>& output,
                           std::vector<std::int32_t>& output_offsets);

// The reverse of fsst_compress. `symbol_table` is a serialised table, `input` and
// `input_offsets` the code bytes of the values. `output` must be presized to at least three
// times `input.size()` when the table says the data is compressed (the input's size when it
// is stored), and `output_offsets` to at least `input_offsets.size()`; both are resized on
// success. The decoder never writes past `output.size()`: decoded data that does not fit
// fails. Any table and code bytes are safe input; offsets that decrease or leave the input
// fail as invalid data.
Result<void> fsst_decompress(std::span<const std::uint8_t> symbol_table,
                             std::span<const std::uint8_t> input,
                             std::span<const std::int32_t> input_offsets,
                             std::vector<std::uint8_t>& output,
                             std::vector<std::int32_t>& output_offsets);

// A serialised table read once, for decoding the values of many chunks into the caller's
// memory. Codes without a symbol have length 0. Immutable.
struct DecodeTable {
  bool compressed = false;
  std::array<std::uint64_t, 256> values{};
  std::array<std::uint8_t, 256> lengths{};
};

// The table of a serialised `symbol_table`; fails as fsst_decompress does on a bad one.
Result<DecodeTable> read_decode_table(std::span<const std::uint8_t> symbol_table);

// The exact number of bytes fsst_decompress writes for these values, so that a caller can
// decode into a buffer of that size and no more. Fails as fsst_decompress does on offsets
// that decrease or leave the input and on a value that ends inside an escape.
Result<std::size_t> fsst_decompressed_size(const DecodeTable& table,
                                           std::span<const std::uint8_t> input,
                                           std::span<const std::int32_t> input_offsets);

// The end offset of every value once decoded, into `output_offsets` (`input_offsets.size()`
// entries; the first is 0 for compressed data, the input's own offsets for stored data),
// and the bytes the values decode to: the first half of a decode into memory sized once.
// Fails as fsst_decompressed_size does, and on a total past 32-bit offsets.
Result<std::size_t> fsst_decoded_offsets(const DecodeTable& table,
                                         std::span<const std::uint8_t> input,
                                         std::span<const std::int32_t> input_offsets,
                                         std::span<std::int32_t> output_offsets);

// The second half: decodes the values into `output`, which must be exactly the size that
// fsst_decoded_offsets returned for them (other sizes fail; nothing is written past it).
Result<void> fsst_decode_values(const DecodeTable& table, std::span<const std::uint8_t> input,
                                std::span<const std::int32_t> input_offsets,
                                std::span<std::uint8_t> output);

// fsst_decompress into the caller's memory: `output` is the room (decoded data that does not
// fit fails, nothing is written past it) and `output_offsets` holds `input_offsets.size()`
// entries. The bytes written.
Result<std::size_t> fsst_decompress_into(const DecodeTable& table,
                                         std::span<const std::uint8_t> input,
                                         std::span<const std::int32_t> input_offsets,
                                         std::span<std::uint8_t> output,
                                         std::span<std::int32_t> output_offsets);

}  // namespace fsst
