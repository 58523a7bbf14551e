#pragma once

// Fixed-size lists: the items of all lists as one sequence, list i at [i * d, (i + 1) * d).

#include <memory>

#include "quarn-encoding/decoder.h"
#include "quarn-encoding/encoder.h"

namespace quarn_encoding {

std::unique_ptr<ArrayEncoder> make_fsl_encoder(std::unique_ptr<ArrayEncoder> items_encoder,
                                               uint32_t dimension);
std::unique_ptr<PageScheduler> make_fixed_list_scheduler(std::unique_ptr<PageScheduler> items,
                                                         uint32_t dimension);

}  // namespace quarn_encoding
