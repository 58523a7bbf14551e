/*
 * Checks both round variants against fixed vectors, then checks that a message hashes the same
 * however it is cut into writes. The tables' messages and the reference key come from a helper
 * that counts bytes up from 0.
 */
#include "platform/base/siphash.h"

#include <gtest/gtest.h>

#include <numeric>
#include <vector>

namespace base {
namespace {

std::vector<std::uint8_t> counting_bytes(std::size_t n) {
  std::vector<std::uint8_t> bytes(n);
  std::iota(bytes.begin(), bytes.end(), 0);
  return bytes;
}

SipKey reference_key() {
  auto bytes = counting_bytes(16);
  return SipKey::from_bytes(std::span<const std::uint8_t, 16>(bytes.data(), 16));
}

TEST(SipHash, ReferenceVectors24) {
  // Key 00..0f, message 00..n-1.
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  // Lengths 7 and 8 lie on either side of a full word: 7 bytes all stay in the tail, 8 leave it
  // empty. 63 gives seven full words and seven bytes over.
  const Case cases[] = {
      {0, 0x726fdb47dd0e0e31},  {1, 0x74f839c593dc67fd},  {2, 0x0d6c8009d9a94f5a},
      {3, 0x85676696d7fb7e2d},  {4, 0xcf2794e0277187b7},  {5, 0x18765564cd99a68d},
      {6, 0xcbc9466e58fee3ce},  {7, 0xab0200f58b01d137},  {8, 0x93f5f5799a932462},
      {15, 0xa129ca6149be45e5}, {63, 0x958a324ceb064572},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash24(reference_key(), counting_bytes(c.length)), c.hash) << c.length;
  }
}

TEST(SipHash, Vectors13WithTheZeroKey) {
  struct Case {
    std::size_t length;
    std::uint64_t hash;
  };
  const Case cases[] = {
      {1, 0x68a914128e01e473},  {2, 0x010bac45c41e3669},  {3, 0x4d4c9a4a8ef6e0ad},
      {7, 0x2f098ab0c751325a},  {8, 0xead411e67ebe2eea},  {9, 0x75927f9d95124362},
      {15, 0xf30eb725bb91c9ea}, {16, 0x8972188433a5c5b7}, {17, 0x4883c49a2c009c1d},
      {63, 0x385d3e39e5f37359}, {64, 0x75e05fd5bbc870c6},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(siphash13(SipKey{}, counting_bytes(c.length)), c.hash) << c.length;
  }
  EXPECT_EQ(siphash13(SipKey{}, std::string_view("abc")), 0xc03bc3a0042630f2u);
}

TEST(SipHash, StreamingEqualsOneShot) {
  auto message = counting_bytes(100);
  SipKey key = reference_key();
  std::uint64_t expected = siphash13(key, message);
  // A split at 0 or 100 makes one write empty, 7 and 9 leave a part word for the second write to
  // complete, and 8 falls on a word boundary.
  for (std::size_t split : {0u, 1u, 7u, 8u, 9u, 50u, 99u, 100u}) {
    SipHasher13 hasher(key);
    hasher.write(std::span(message).first(split));
    hasher.write(std::span(message).subspan(split));
    EXPECT_EQ(hasher.finish(), expected) << split;
  }
  SipHasher13 bytewise(key);
  // One byte at a time, every word is put together in the tail and the loop over whole words never
  // runs.
  for (auto byte : message) bytewise.write(std::span(&byte, 1));
  EXPECT_EQ(bytewise.finish(), expected);

  SipHasher13 prefixed(key);
  prefixed.write_u64(3);
  prefixed.write(std::string_view("abc"));
  std::vector<std::uint8_t> manual = {3, 0, 0, 0, 0, 0, 0, 0, 'a', 'b', 'c'};
  EXPECT_EQ(prefixed.finish(), siphash13(key, manual));
  // Two independent random keys would give equal hashes here with a chance of about 1 in 2^64.
  EXPECT_NE(siphash13(SipKey::random(), manual), siphash13(SipKey::random(), manual));
}

}  // namespace
}  // namespace base
