#pragma once

// A 16-byte UUID. Immutable value type.

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/error.h"
#include "platform/base/random.h"

namespace base {

class Uuid {
 public:
  using Bytes = std::array<std::uint8_t, 16>;

  constexpr Uuid() = default;  // the nil UUID
  explicit constexpr Uuid(const Bytes& bytes) : bytes_(bytes) {}

  // A random version-4 UUID (RFC 4122 variant) from `random_bytes`.
  static Uuid new_v4();
  // The same from a generator of the caller's.
  static Uuid new_v4(Random& random);
  // InvalidInput unless exactly 16 bytes.
  static Result<Uuid> from_bytes(std::span<const std::uint8_t> bytes);
  // The 36-character hyphenated form, either letter case; InvalidInput otherwise.
  static Result<Uuid> parse(std::string_view text);

  const Bytes& bytes() const { return bytes_; }
  int version() const { return bytes_[6] >> 4; }
  // "67e55044-10b1-426f-9247-bb680e5fe0c8": lower case, 36 characters.
  std::string to_string() const;

  auto operator<=>(const Uuid&) const = default;

 private:
  Bytes bytes_{};
};

}  // namespace base
