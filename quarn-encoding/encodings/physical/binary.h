#pragma once

// The binary encoding of the 2.0 layout: per row the running end offset of its bytes (plus
// the page's `null_adjustment` for a null row: no validity buffer is stored), then every
// row's bytes back to back, optionally compressed as one buffer. The FSST encoding wraps
// this one on both sides: its encoder hands the compressed strings to a binary encoder,
// and its scheduler reads them back through `make_binary_page_scheduler`.

#include <memory>
#include <optional>

#include "quarn-encoding/decoder.h"
#include "quarn-encoding/encoder.h"
#include "quarn-encoding/encodings/physical/block_compress.h"

namespace quarn_encoding {

// Takes `VariableWidth`, `Nullable` over `VariableWidth`, or `AllNull` blocks (of a Binary,
// LargeBinary, Utf8 or LargeUtf8 type). The indices go through `indices_encoder` as u64
// values; with a config the bytes buffer is compressed and its `Flat` records the config.
std::unique_ptr<ArrayEncoder> make_binary_encoder(std::unique_ptr<ArrayEncoder> indices_encoder,
                                                  std::optional<CompressionConfig> compression);

// Decoded blocks are `VariableWidth` (32-bit offsets for `offsets_64` false), wrapped in
// `Nullable` where a decoded row is null. With `validate_utf8` every decoded row must be
// UTF-8 (an `InvalidInput` error otherwise). Stored ends that decrease, or that point past
// the bytes buffer, are `InvalidInput`.
std::unique_ptr<PageScheduler> make_binary_page_scheduler(
    std::shared_ptr<const PageScheduler> indices_scheduler,
    std::shared_ptr<const PageScheduler> bytes_scheduler, bool offsets_64, uint64_t null_adjustment,
    bool validate_utf8);

}  // namespace quarn_encoding
