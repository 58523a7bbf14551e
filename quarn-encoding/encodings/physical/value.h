#pragma once

// The value encoding: fixed-width values stored back to back (`Flat` with whole bytes).

#include <memory>

#include "quarn-encoding/decoder.h"
#include "quarn-encoding/encoder.h"

namespace quarn_encoding {

std::unique_ptr<ArrayEncoder> make_value_encoder();

// `compressed` pages are read whole; the scheme text is checked by the caller.
std::unique_ptr<PageScheduler> make_value_page_scheduler(uint64_t bytes_per_value,
                                                         uint64_t buffer_offset,
                                                         uint64_t buffer_size);

}  // namespace quarn_encoding
