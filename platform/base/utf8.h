#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace base {

// The byte position of the first invalid sequence, or nothing when `text` is well-formed
// UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
std::optional<std::size_t> find_invalid_utf8(std::string_view text);

inline bool is_valid_utf8(std::string_view text) {
  return !find_invalid_utf8(text);
}

// `text` with each ill-formed sequence (its longest prefix that could still have begun a
// valid one, or else one byte) replaced by U+FFFD; valid text comes back unchanged.
std::string repair_utf8(std::string_view text);

// True when byte `b` continues a multi-byte sequence (10xxxxxx).
inline bool is_utf8_continuation(std::uint8_t b) {
  return (b & 0xc0) == 0x80;
}

}  // namespace base
