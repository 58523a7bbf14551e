#pragma once

// The dense bitmap: one bit per row, least significant bit first (`Flat` of 1 bit).

#include <memory>

#include "quarn-encoding/decoder.h"

namespace quarn_encoding {

std::unique_ptr<PageScheduler> make_dense_bitmap_scheduler(uint64_t buffer_offset);

}  // namespace quarn_encoding
