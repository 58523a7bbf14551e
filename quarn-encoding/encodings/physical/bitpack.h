#pragma once

// The legacy bit-packed pages of the 2.0 layout (`Bitpacked`), read only.
//
// Stored layout: value r of the page takes stream bits r B to r B + B - 1 of the page
// buffer, least significant bit first (stream bit s is bit s mod 8 of byte s div 8); no
// header, no alignment, no gap. Values are widened to U bits on reading, sign-extended from
// bit B - 1 when the page is signed.
//
// Each schedule call fetches, in one I/O request, the bytes each row range touches. Widths
// that no page can hold (B of 0, B above U, U not a whole number of bytes from 8 to 64)
// fail the load before any I/O; rows that the fetched bytes do not hold (a truncated page)
// are an `InvalidInput` error, never zeros. Immutable; safe to share between threads.

#include <cstdint>
#include <memory>

#include "quarn-encoding/decoder.h"

namespace quarn_encoding {

std::unique_ptr<PageScheduler> make_legacy_bitpacked_scheduler(uint64_t bits_per_value,
                                                               uint64_t uncompressed_bits_per_value,
                                                               uint64_t buffer_offset,
                                                               bool is_signed);

}  // namespace quarn_encoding
