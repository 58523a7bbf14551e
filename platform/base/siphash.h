#pragma once

// SipHash with c compression and d finalisation rounds, 64-bit output. SipHash-1-3 is the
// keyed hash of hash tables, cardinality estimates and token sharding; SipHash-2-4 is
// here for its reference vectors. A hasher is thread-compatible; the free functions are
// pure.

#include <cstdint>
#include <span>
#include <string_view>

namespace base {

struct SipKey {
  std::uint64_t k0 = 0;
  std::uint64_t k1 = 0;
  // A fresh key from the random source (`random_u64`).
  static SipKey random();
  // The key whose 16 little-endian bytes are `bytes`.
  static SipKey from_bytes(std::span<const std::uint8_t, 16> bytes);
};

// Hashes the concatenation of everything written, as one message.
template <int C, int D>
class SipHasher {
 public:
  explicit SipHasher(SipKey key = {});

  void write(std::span<const std::uint8_t> bytes);
  void write(std::string_view text) {
    write({reinterpret_cast<const std::uint8_t*>(text.data()), text.size()});
  }
  void write_u64(std::uint64_t value);  // 8 little-endian bytes

  // The hash of the message so far; writing may go on afterwards.
  std::uint64_t finish() const;

 private:
  std::uint64_t v_[4];
  std::uint64_t tail_ = 0;    // pending bytes, little-endian
  int tail_length_ = 0;       // 0..7
  std::uint64_t length_ = 0;  // bytes written
};

using SipHasher13 = SipHasher<1, 3>;
using SipHasher24 = SipHasher<2, 4>;

std::uint64_t siphash13(SipKey key, std::span<const std::uint8_t> bytes);
std::uint64_t siphash13(SipKey key, std::string_view text);
std::uint64_t siphash24(SipKey key, std::span<const std::uint8_t> bytes);

extern template class SipHasher<1, 3>;
extern template class SipHasher<2, 4>;

}  // namespace base
