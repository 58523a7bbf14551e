/*
 * Computes SipHash over a message given in pieces. Writing gathers bytes into 8-byte little-endian
 * words, mixes each full word into four state words and keeps up to seven bytes pending; finishing
 * works on a copy of the state. The one-shot functions wrap a hasher, so both ways give the same
 * hash.
 */
#include "platform/base/siphash.h"

#include <bit>

#include "platform/base/random.h"

namespace base {
namespace {

void sip_round(std::uint64_t* v) {
  v[0] += v[1];
  v[1] = std::rotl(v[1], 13);
  v[1] ^= v[0];
  v[0] = std::rotl(v[0], 32);
  v[2] += v[3];
  v[3] = std::rotl(v[3], 16);
  v[3] ^= v[2];
  v[0] += v[3];
  v[3] = std::rotl(v[3], 21);
  v[3] ^= v[0];
  v[2] += v[1];
  v[1] = std::rotl(v[1], 17);
  v[1] ^= v[2];
  v[2] = std::rotl(v[2], 32);
}

template <int C>
void compress(std::uint64_t* v, std::uint64_t m) {
  v[3] ^= m;
  for (int i = 0; i < C; ++i) sip_round(v);
  v[0] ^= m;
}

std::uint64_t load_le64(const std::uint8_t* p) {
  std::uint64_t value = 0;
  for (int i = 7; i >= 0; --i) value = (value << 8) | p[i];
  return value;
}

}  // namespace

SipKey SipKey::random() {
  return SipKey{random_u64(), random_u64()};
}

SipKey SipKey::from_bytes(std::span<const std::uint8_t, 16> bytes) {
  return SipKey{load_le64(bytes.data()), load_le64(bytes.data() + 8)};
}

template <int C, int D>
SipHasher<C, D>::SipHasher(SipKey key)
    : v_{key.k0 ^ 0x736f6d6570736575ULL, key.k1 ^ 0x646f72616e646f6dULL,
         key.k0 ^ 0x6c7967656e657261ULL, key.k1 ^ 0x7465646279746573ULL} {}

template <int C, int D>
void SipHasher<C, D>::write(std::span<const std::uint8_t> bytes) {
  length_ += bytes.size();
  std::size_t i = 0;
  // Completes a word begun by an earlier write; if the input ends before that, the loops below
  // have nothing left to do.
  while (tail_length_ > 0 && i < bytes.size()) {
    tail_ |= static_cast<std::uint64_t>(bytes[i++]) << (8 * tail_length_);
    if (++tail_length_ == 8) {
      compress<C>(v_, tail_);
      tail_ = 0;
      tail_length_ = 0;
    }
  }
  for (; i + 8 <= bytes.size(); i += 8) compress<C>(v_, load_le64(bytes.data() + i));
  // At most seven bytes are left and the tail is empty if there are any, so it never fills up
  // here.
  for (; i < bytes.size(); ++i) {
    tail_ |= static_cast<std::uint64_t>(bytes[i]) << (8 * tail_length_++);
  }
}

template <int C, int D>
void SipHasher<C, D>::write_u64(std::uint64_t value) {
  std::uint8_t bytes[8];
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  write(bytes);
}

template <int C, int D>
std::uint64_t SipHasher<C, D>::finish() const {
  std::uint64_t v[4] = {v_[0], v_[1], v_[2], v_[3]};
  // The top byte of the last word is the message length modulo 256; the tail takes at most the
  // lower seven, so the two do not overlap. For "abc" the word is 0x0300000000636261.
  compress<C>(v, tail_ | (length_ << 56));
  v[2] ^= 0xFF;
  for (int i = 0; i < D; ++i) sip_round(v);
  return v[0] ^ v[1] ^ v[2] ^ v[3];
}

// The member templates are defined in this file, so another pair of round counts needs its own
// instantiation here to link.
template class SipHasher<1, 3>;
template class SipHasher<2, 4>;

std::uint64_t siphash13(SipKey key, std::span<const std::uint8_t> bytes) {
  SipHasher13 hasher(key);
  hasher.write(bytes);
  return hasher.finish();
}

std::uint64_t siphash13(SipKey key, std::string_view text) {
  SipHasher13 hasher(key);
  hasher.write(text);
  return hasher.finish();
}

std::uint64_t siphash24(SipKey key, std::span<const std::uint8_t> bytes) {
  SipHasher24 hasher(key);
  hasher.write(bytes);
  return hasher.finish();
}

}  // namespace base
