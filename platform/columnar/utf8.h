#pragma once

// UTF-8 validation for string arrays.

#include <cstdint>
#include <optional>

namespace columnar {

// The byte position of the first invalid sequence, or nothing when the bytes are
// well-formed UTF-8 (no overlong forms, surrogates or code points beyond U+10FFFF).
std::optional<int64_t> find_invalid_utf8(const uint8_t* data, int64_t size);

// True when byte `b` continues a multi-byte sequence (10xxxxxx).
inline bool is_utf8_continuation(uint8_t b) {
  return (b & 0xc0) == 0x80;
}

}  // namespace columnar
