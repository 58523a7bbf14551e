#pragma once

// Small pieces shared by the 2.1 compressors, decompressors and page readers.

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "quarn-core/error.h"
#include "quarn-encoding/format.h"

namespace quarn_encoding::internal {

inline quarn_core::QuarnError not_supported(std::string message) {
  return quarn_core::QuarnError::not_supported(
      std::make_unique<quarn_core::MessageError>(std::move(message)));
}

// Stored bytes or a description that contradicts itself.
inline quarn_core::QuarnError damaged(std::string message) {
  return quarn_core::invalid_input_error_owned(std::move(message));
}

inline uint32_t load_u32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

inline void store_u32(std::vector<uint8_t>& out, uint32_t v) {
  for (int b = 0; b < 4; ++b) out.push_back(uint8_t(v >> (8 * b)));
}

// `Flat` of page buffer 0 without compression.
inline pb::ArrayEncoding flat_description(uint64_t bits_per_value) {
  pb::ArrayEncoding out;
  out.mutable_flat()->set_bits_per_value(bits_per_value);
  out.mutable_flat()->mutable_buffer()->set_buffer_index(0);
  out.mutable_flat()->mutable_buffer()->set_buffer_type(pb::Buffer::Page);
  return out;
}

}  // namespace quarn_encoding::internal
