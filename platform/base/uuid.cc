/*
 * Makes, parses and prints 16-byte UUIDs. Both `new_v4` overloads fill a byte array with random
 * data and pass it through the same bit fixing, while `from_bytes` and `parse` check their input
 * and report InvalidInput on a mismatch. `parse` accepts either letter case and `to_string` writes
 * lower case, so a round trip normalises the text.
 */
#include "platform/base/uuid.h"

#include <fmt/format.h>

#include <algorithm>

#include "platform/base/random.h"

namespace base {
namespace {

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_hyphen_position(std::size_t i) {
  return i == 8 || i == 13 || i == 18 || i == 23;
}

// Overwrites the version nibble and the two variant bits, keeping the other 122 bits: 0xAB in byte
// 6 becomes 0x4B, and 0xFF in byte 8 becomes 0xBF.
Uuid with_v4_bits(Uuid::Bytes bytes) {
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
  return Uuid(bytes);
}

}  // namespace

Uuid Uuid::new_v4() {
  Bytes bytes;
  random_bytes(bytes);
  return with_v4_bits(bytes);
}

Uuid Uuid::new_v4(Random& random) {
  Bytes bytes;
  random.fill(bytes);
  return with_v4_bits(bytes);
}

Result<Uuid> Uuid::from_bytes(std::span<const std::uint8_t> bytes) {
  if (bytes.size() != 16) {
    return invalid_input(fmt::format("a UUID has 16 bytes, not {}", bytes.size()));
  }
  Bytes out;
  std::ranges::copy(bytes, out.begin());
  return Uuid(out);
}

Result<Uuid> Uuid::parse(std::string_view text) {
  auto bad = [&] { return invalid_input(fmt::format("invalid UUID text: {}", text)); };
  if (text.size() != 36) return bad();
  Bytes out;
  std::size_t nibble = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (is_hyphen_position(i)) {
      if (text[i] != '-') return bad();
      continue;
    }
    int value = hex_digit(text[i]);
    if (value < 0) return bad();
    // The high nibble assigns the whole byte before the low one is merged in, so `out` needs no
    // initial value.
    auto& byte = out[nibble / 2];
    byte = nibble % 2 == 0 ? static_cast<std::uint8_t>(value << 4)
                           : static_cast<std::uint8_t>(byte | value);
    ++nibble;
  }
  return Uuid(out);
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // Hyphens before these bytes land at text positions 8, 13, 18 and 23, where `parse` expects
    // them.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0F]);
  }
  return out;
}

}  // namespace base
