/*
 * Tests of `Uuid` and of the random generators behind it. They cover text and byte conversion, the
 * version and variant bits, and repeatable draws from a seeded `Random` or from the seed set with
 * `set_random_seed`. The seed test changes state that `new_v4` and `random_u64` draw from, so it
 * clears the seed again before it ends.
 */
#include "platform/base/uuid.h"

#include <gtest/gtest.h>

#include <array>
#include <set>
#include <thread>

#include "platform/base/random.h"

namespace base {
namespace {

TEST(Uuid, TextAndBytes) {
  auto uuid = Uuid::parse("67E55044-10b1-426f-9247-bb680e5fe0c8").value();
  EXPECT_EQ(uuid.to_string(), "67e55044-10b1-426f-9247-bb680e5fe0c8");
  EXPECT_EQ(uuid.bytes()[0], 0x67);
  EXPECT_EQ(uuid.bytes()[15], 0xc8);
  EXPECT_EQ(Uuid::from_bytes(uuid.bytes()).value(), uuid);
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
  // In turn: no hyphens, one digit short, "_" in place of the last hyphen, a letter that is no hex
  // digit, and empty text.
  for (std::string_view bad :
       {"67e5504410b1426f9247bb680e5fe0c8", "67e55044-10b1-426f-9247-bb680e5fe0c",
        "67e55044-10b1-426f-9247_bb680e5fe0c8", "g7e55044-10b1-426f-9247-bb680e5fe0c8", ""}) {
    EXPECT_FALSE(Uuid::parse(bad).has_value()) << bad;
  }
  std::uint8_t fifteen[15] = {};
  EXPECT_EQ(Uuid::from_bytes(fifteen).error().kind(), ErrorKind::InvalidInput);
}

TEST(Uuid, V4SetsVersionAndVariant) {
  std::set<Uuid> seen;
  for (int i = 0; i < 200; ++i) {
    Uuid uuid = Uuid::new_v4();
    EXPECT_EQ(uuid.version(), 4);
    EXPECT_EQ(uuid.bytes()[8] & 0xC0, 0x80);
    std::string text = uuid.to_string();
    // Twelve digits and two hyphens come before index 14, which makes it the high nibble of byte
    // 6, the version.
    EXPECT_EQ(text[14], '4');
    EXPECT_TRUE(seen.insert(uuid).second);
  }
}

TEST(Uuid, FromAGeneratorOfTheCaller) {
  Random a(11), b(11);
  Uuid uuid = Uuid::new_v4(a);
  EXPECT_EQ(Uuid::new_v4(b), uuid);
  EXPECT_EQ(uuid.version(), 4);
  // The first call advanced `a`, so a second UUID from it differs.
  EXPECT_NE(Uuid::new_v4(a), uuid);
}

TEST(Random, SeedMakesDrawsRepeatable) {
  set_random_seed(42);
  Uuid first = Uuid::new_v4();
  std::uint64_t first_word = random_u64();
  // Setting the same seed restarts the stream, and the two draws must then come in the same order
  // as before.
  set_random_seed(42);
  EXPECT_EQ(Uuid::new_v4(), first);
  EXPECT_EQ(random_u64(), first_word);
  // Another thread gets a stream of its own.
  std::uint64_t other = 0;
  std::thread([&] { other = random_u64(); }).join();
  EXPECT_NE(other, first_word);
  set_random_seed(std::nullopt);
  EXPECT_NE(Uuid::new_v4(), first);
}

TEST(Random, GeneratorIsDeterministicAndInRange) {
  Random a(7), b(7), c(8);
  EXPECT_EQ(a.next_u64(), b.next_u64());
  EXPECT_NE(a.next_u64(), c.next_u64());
  int counts[3] = {};
  for (int i = 0; i < 3000; ++i) {
    std::uint64_t x = a.below(3);
    ASSERT_LT(x, 3u);
    ++counts[x];
    double d = a.next_double();
    ASSERT_GE(d, 0.0);
    ASSERT_LT(d, 1.0);
  }
  // About 1000 draws per value are expected from 3000; the bound of 800 leaves room for chance,
  // and the fixed seed keeps the outcome the same on each run.
  for (int count : counts) EXPECT_GT(count, 800);
  // Thirteen is no multiple of eight, so the fill also has to handle a partial word at the end.
  std::uint8_t bytes[13] = {};
  a.fill(bytes);
  EXPECT_TRUE(std::any_of(std::begin(bytes), std::end(bytes), [](auto x) { return x != 0; }));
}

TEST(Random, FromStateTakesTheWholeState) {
  std::array<std::uint8_t, 32> a{};
  std::array<std::uint8_t, 32> b{};
  a[8] = 1;  // the second word, which the first draw reads
  b[8] = 2;
  Random ra = Random::from_state(a);
  Random rb = Random::from_state(b);
  EXPECT_NE(ra.next_u64(), rb.next_u64());
  // The all-zero state would only give zeros: it is the stream of seed 0 instead.
  Random zero = Random::from_state(std::array<std::uint8_t, 32>{});
  Random seeded(0);
  const std::uint64_t first = zero.next_u64();
  EXPECT_EQ(first, seeded.next_u64());
  EXPECT_NE(first | zero.next_u64(), 0u);
}

}  // namespace
}  // namespace base
