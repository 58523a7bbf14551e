#pragma once

// Test helpers for the 2.1 page readers: draining a page decoder and reading the values of
// decoded blocks. Failures are reported as test failures.

#include <cstdint>
#include <vector>

#include "quarn-encoding/structural_page.h"

namespace quarn_encoding {

// Drains `decoder` once per entry of `drains` (rows per drain) and decodes every task; stops
// at the first error.
std::vector<DecodedPage> decode_drains(StructuralPageDecoder& decoder,
                                       const std::vector<uint64_t>& drains);

// The values of a fixed-width block of 32-bit values.
std::vector<uint32_t> u32_values(const DataBlock& block);

}  // namespace quarn_encoding
