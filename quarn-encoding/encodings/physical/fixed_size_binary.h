#pragma once

// Fixed-size binary: string or binary values that all have `byte_width` bytes, stored as
// their bytes back to back without offsets; value i is bytes [i * w, (i + 1) * w).

#include <memory>

#include "quarn-encoding/decoder.h"
#include "quarn-encoding/encoder.h"

namespace quarn_encoding {

// Encodes a variable-width block whose values all have `byte_width` bytes.
std::unique_ptr<ArrayEncoder> make_fixed_size_binary_encoder(
    std::unique_ptr<ArrayEncoder> bytes_encoder, uint64_t byte_width);

// Decodes to variable-width blocks with offsets of `bytes_per_offset` bytes (4 or 8).
std::unique_ptr<PageScheduler> make_fixed_size_binary_scheduler(
    std::unique_ptr<PageScheduler> bytes_scheduler, uint32_t byte_width, uint32_t bytes_per_offset);

}  // namespace quarn_encoding
