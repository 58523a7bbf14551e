#pragma once

// The nullable wrapper: no nulls, some nulls (a validity bitmap before the values) or all
// null (no buffers at all).

#include <memory>

#include "quarn-encoding/decoder.h"
#include "quarn-encoding/encoder.h"

namespace quarn_encoding {

std::unique_ptr<ArrayEncoder> make_basic_encoder(std::unique_ptr<ArrayEncoder> values_encoder);

std::unique_ptr<PageScheduler> make_basic_all_null_scheduler();
std::unique_ptr<PageScheduler> make_basic_no_null_scheduler(std::unique_ptr<PageScheduler> values);
std::unique_ptr<PageScheduler> make_basic_some_null_scheduler(
    std::unique_ptr<PageScheduler> validity, std::unique_ptr<PageScheduler> values);

}  // namespace quarn_encoding
