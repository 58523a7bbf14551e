#pragma once

// Integers stored in the packed chunks of the bit-packing kernels (bitpack_kernels.h):
//
// - the bit-packed-for-non-negative pages of the 2.0 layout (`BitpackedForNonNeg`): one bit
//   width W for the whole page, chunk k of the page buffer holding rows 1024 k to
//   1024 k + 1023 packed at W (W x 128 bytes per chunk, the last one zero-filled); the
//   buffer records neither the row count nor W;
// - the bit-packed mini-block chunks of the 2.1 layout (`Bitpack2`): each chunk of 1024
//   values at its own width w, stored as w in one little-endian word of the value width T,
//   then the packed chunk (T/8 + 128 w bytes).
//
// Values are packed as bit patterns: a signed value that is negative has its top bit set,
// so its page or chunk is stored at full width and comes back bit for bit.
//
// Everything here is immutable once built and safe to share between threads. Readers treat
// widths, lengths and row counts that come from stored data as input: what a page or chunk
// cannot hold is an `InvalidInput` error, never a stop.

#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "platform/columnar/array.h"
#include "quarn-encoding/decoder.h"
#include "quarn-encoding/encoder.h"
#include "quarn-encoding/structural_compression.h"

namespace quarn_encoding {

// The one width W (1 <= W <= T) that holds every non-null value of the arrays, taken as
// T-bit patterns; 1 when no array holds a non-null value or all such values are 0. The
// arrays must be non-empty and of one type among Int8 ... Int64, UInt8 ... UInt64 (a
// contract: the first array of another type stops with "BitpackedForNonNegArrayEncoder only
// supports data types of UInt8, Int8, UInt16, Int16, UInt32, Int32, UInt64, Int64").
uint64_t non_neg_bit_width(std::span<const columnar::ArrayRef> arrays);

// The 2.0 array encoder of bit-packed-for-non-negative pages at `compressed_bit_width` W.
// `encode` takes T from its data type argument (the eight integer types; any other is a
// contract stop) and accepts fixed-width blocks of T-bit values, nullable blocks over them
// (validity bitmap first, then the packed buffer) and all-null blocks (returned as they
// are). Every value must fit in W bits: the bits above are dropped.
std::unique_ptr<ArrayEncoder> make_bitpacked_for_non_neg_encoder(
    uint64_t compressed_bit_width, columnar::DataType original_data_type);

// Reads a bit-packed-for-non-negative page whose buffer starts at `buffer_offset`. Each
// schedule call asks for the chunks that hold its rows in one I/O request (row ranges that
// start in the chunk where the previous one ends share a byte range). A width W outside 1
// to T, or a T other than 8, 16, 32 or 64, fails the load before any I/O; so does a byte
// range whose bytes come back short (a truncated page).
std::unique_ptr<PageScheduler> make_bitpacked_for_non_neg_scheduler(
    uint64_t compressed_bit_width, uint64_t uncompressed_bits_per_value, uint64_t buffer_offset);

// The mini-block chunks of a fixed-width block of 8, 16, 32 or 64-bit values with its
// per-chunk `BitWidth` statistic (every entry 1 to T; the mini-block strategy sends blocks
// with a zero-width chunk to the value chunks instead), described as `Bitpack2`. Every
// chunk but the last holds 1024 values; the last holds the rest and is flagged 0, also when
// it is full. Other block kinds are `InvalidInput` "Cannot compress a data block of type
// <kind> with BitpackMiniBlockEncoder".
Result<std::pair<MiniBlockOutput, pb::ArrayEncoding>> compress_bitpack_mini_block(DataBlock block);

// The decompressor of `Bitpack2` chunks of `uncompressed_bit_width`-bit values (8, 16, 32 or
// 64; another width is `InvalidInput`). A chunk is refused when it is shorter than its width
// word, its width is 0 or above T, its packed part is not 128 w bytes, or more than 1024
// values are asked of it. Misaligned chunk bytes are copied before unpacking.
Result<std::unique_ptr<MiniBlockDecompressor>> make_bitpack_mini_block_decompressor(
    uint64_t uncompressed_bit_width);

}  // namespace quarn_encoding
