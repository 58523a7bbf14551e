#pragma once

// FSST string compression as page encodings, one per layout. Each compresses the values of
// a variable-width block (32-bit offsets) with one symbol table learned for the block, hands
// the code bytes to an inner binary encoding, and describes its output as an `Fsst` whose
// `binary` is the inner description and whose `symbol_table` is the 2312 table bytes:
// - 2.0 pages: the array encoder wraps a binary encoder; the page scheduler reads the codes
//   through a binary page scheduler and decompresses the rows it decodes;
// - 2.1 mini-block pages: the codes are cut into binary chunks;
// - 2.1 full-zip pages: the codes are kept one value at a time.
// The 2.1 encoders and decompressors are declared with the other compressors of that layout
// (structural_compression.h) and defined here.
// Blocks under 4 MiB are stored uncompressed under a table that says so (the codec's rule).
//
// Codec failures become `IO` errors holding the codec's error. Stored tables and codes are
// input: every check returns an error. All objects are immutable and thread-safe.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "quarn-encoding/data.h"
#include "quarn-encoding/decoder.h"
#include "quarn-encoding/encoder.h"
#include "quarn-encoding/format.h"

namespace quarn_encoding {

struct FsstCompressedBlock {
  VariableWidthBlock codes;  // 32-bit offsets, the block's value count, fresh statistics
  std::string symbol_table;  // the stored table, 2312 bytes
};

// `block` must be `VariableWidth` with 32-bit offsets; any other kind is `InvalidInput`
// "Cannot compress a data block of type <kind> with FsstEncoder".
Result<FsstCompressedBlock> fsst_compress_block(DataBlock block);

// Decodes the code bytes of `codes` (32-bit offsets) with `symbol_table`, giving a
// variable-width block of as many values with 32-bit offsets starting at 0. The decoded
// bytes are sized exactly from the codes; more than 32-bit offsets address fails.
Result<VariableWidthBlock> fsst_decompress_block(std::span<const uint8_t> symbol_table,
                                                 const VariableWidthBlock& codes);

// 2.0: `inner` is the binary encoder of the code bytes. Takes `VariableWidth` (32-bit
// offsets) and `Nullable` over it; an `AllNull` block has no bytes to compress and is
// handed to `inner` as it is (a plain binary page).
std::unique_ptr<ArrayEncoder> make_fsst_array_encoder(std::unique_ptr<ArrayEncoder> inner);

// 2.0: `inner` reads the code bytes as binary rows (32-bit offsets, no UTF-8 check);
// with `validate_utf8` every decoded row must be UTF-8. A table that is not 2312 bytes is
// `InvalidInput`.
Result<std::unique_ptr<PageScheduler>> make_fsst_page_scheduler(
    std::shared_ptr<const PageScheduler> inner, std::string symbol_table, bool validate_utf8);

}  // namespace quarn_encoding
