#pragma once

// The value encoding: fixed-width values stored back to back (`Flat` with whole bytes).

#include <memory>

#include "quarn-encoding/decoder.h"
#include "quarn-encoding/encoder.h"
#include "quarn-encoding/encodings/physical/block_compress.h"

namespace quarn_encoding {

std::unique_ptr<ArrayEncoder> make_value_encoder();

// A page compressed with any scheme but none is read whole and decompressed once per
// decoder, on its first `decode`.
std::unique_ptr<PageScheduler> make_value_page_scheduler(uint64_t bytes_per_value,
                                                         uint64_t buffer_offset,
                                                         uint64_t buffer_size,
                                                         CompressionConfig compression = {});

}  // namespace quarn_encoding
