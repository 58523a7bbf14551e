/*
 * Checks chunk bit-packing against a second, plain implementation that places one bit at a time.
 * Random inputs go through pack_chunk and unpack_chunk for four unsigned types at every width,
 * then through the raw function tables of each instruction set the processor supports. Hand-worked
 * chunks with a single non-zero element pin the layout itself, so a mistake shared by the
 * reference and the kernels would still show. The remaining tests cover which instruction set is
 * selected and which error is reported first, with the output left untouched.
 */
#include "quarn-encoding/bitpack_kernels.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "quarn-encoding/bitpack_kernel_sets.h"

namespace quarn_encoding {
namespace {

template <class T>
constexpr unsigned kBits = 8 * sizeof(T);
template <class T>
constexpr unsigned kLanes = ELEMS_PER_CHUNK / kBits<T>;

template <class T>
T mask(unsigned width) {
  // Full width needs its own branch because shifting a 64-bit one by 64 is undefined. Below it,
  // width 3 gives (1 << 3) - 1 = 7.
  return width == kBits<T> ? T(~T{0}) : T((std::uint64_t{1} << width) - 1);
}

// Maps a row and lane to an index in the unpacked chunk. Rows step by 128 within a group of eight,
// and kOrder, the 3-bit reversal of the group number, gives the group's offset in steps of 16. For
// 16-bit values row 10 is in group 1, so lane 5 is element 128 * 2 + 16 * 4 + 5 = 325. Rows and
// lanes together must reach each of the 1024 elements once, or packing would lose values.
unsigned element(unsigned row, unsigned lane) {
  static constexpr unsigned kOrder[8] = {0, 4, 2, 6, 1, 5, 3, 7};
  return 128 * (row % 8) + 16 * kOrder[row / 8] + lane;
}

// The layout written bit by bit: value bit j of row r of lane l is bit r * W + j of the lane's
// stream, whose bit k is bit k % T of the lane's packed word k / T.
template <class T>
std::vector<T> reference_pack(unsigned width, const std::vector<T>& values) {
  std::vector<T> words(packed_words<T>(width), 0);
  for (unsigned lane = 0; lane < kLanes<T>; ++lane) {
    for (unsigned row = 0; row < kBits<T>; ++row) {
      for (unsigned j = 0; j < width; ++j) {
        const unsigned k = row * width + j;
        const T bit = (values[element(row, lane)] >> j) & 1;
        // The lanes' words are interleaved, so word w of a lane sits at w * kLanes + lane. With
        // 16-bit values at width 3, row 5 owns stream bits 15 to 17: the first lands in bit 15 of
        // word 0, the other two in bits 0 and 1 of word 1.
        words[(k / kBits<T>)*kLanes<T> + lane] |= T(bit << (k % kBits<T>));
      }
    }
  }
  return words;
}

// Value bit j of row r of lane l read back from stream bit r * W + j.
template <class T>
std::vector<T> reference_unpack(unsigned width, const std::vector<T>& words) {
  std::vector<T> values(ELEMS_PER_CHUNK, 0);
  for (unsigned lane = 0; lane < kLanes<T>; ++lane) {
    for (unsigned row = 0; row < kBits<T>; ++row) {
      for (unsigned j = 0; j < width; ++j) {
        const unsigned k = row * width + j;
        const T bit = (words[(k / kBits<T>)*kLanes<T> + lane] >> (k % kBits<T>)) & 1;
        values[element(row, lane)] |= T(bit << j);
      }
    }
  }
  return values;
}

template <class T>
std::vector<T> random_words(std::size_t count, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  std::vector<T> words(count);
  for (T& word : words) word = T(random());
  return words;
}

template <class T>
std::vector<T> pack(unsigned width, const std::vector<T>& values) {
  std::vector<T> words(packed_words<T>(width));
  // EXPECT and not ASSERT, because a failing gtest ASSERT returns without a value and so cannot be
  // used in a function that returns one.
  EXPECT_TRUE(pack_chunk(width, values, words).has_value());
  return words;
}

template <class T>
std::vector<T> unpack(unsigned width, const std::vector<T>& words) {
  std::vector<T> values(ELEMS_PER_CHUNK);
  EXPECT_TRUE(unpack_chunk(width, words, values).has_value());
  return values;
}

template <class T>
class BitpackKernels : public testing::Test {};
using ValueTypes = testing::Types<std::uint8_t, std::uint16_t, std::uint32_t, std::uint64_t>;
TYPED_TEST_SUITE(BitpackKernels, ValueTypes);

TYPED_TEST(BitpackKernels, PackWritesTheLayoutAtEveryWidth) {
  using T = TypeParam;
  const std::vector<T> values = random_words<T>(ELEMS_PER_CHUNK, 1);
  for (unsigned width = 1; width <= kBits<T>; ++width) {
    SCOPED_TRACE(width);
    EXPECT_EQ(pack(width, values), reference_pack(width, values));
  }
}

// Output past the chunk keeps its content and input past it is ignored.
TYPED_TEST(BitpackKernels, RoundTripsAtEveryWidth) {
  using T = TypeParam;
  constexpr T kSentinel = T(0xA5A5A5A5A5A5A5A5u);
  for (unsigned width = 1; width <= kBits<T>; ++width) {
    SCOPED_TRACE(width);
    const std::size_t words = packed_words<T>(width);
    std::vector<T> values = random_words<T>(ELEMS_PER_CHUNK + 7, width);
    std::vector<T> packed(words + 10, kSentinel);
    ASSERT_TRUE(pack_chunk(width, values, packed).has_value());
    EXPECT_EQ(std::vector<T>(packed.begin() + words, packed.end()), std::vector<T>(10, kSentinel));

    std::vector<T> unpacked(1100, kSentinel);
    ASSERT_TRUE(unpack_chunk(width, packed, unpacked).has_value());
    for (std::size_t i = 0; i < ELEMS_PER_CHUNK; ++i) {
      // Packing keeps the low W bits, so the original must be masked before comparing: at width 3,
      // 0xFF comes back as 7.
      ASSERT_EQ(unpacked[i], T(values[i] & mask<T>(width))) << "element " << i;
    }
    EXPECT_EQ(std::vector<T>(unpacked.begin() + ELEMS_PER_CHUNK, unpacked.end()),
              std::vector<T>(1100 - ELEMS_PER_CHUNK, kSentinel));
  }
}

// No bit of a packed chunk is spare, so any words unpack to values below 2^W that pack back
// to the same words.
TYPED_TEST(BitpackKernels, AnyPackedWordsUnpackInRangeAndPackBack) {
  using T = TypeParam;
  for (unsigned width = 1; width <= kBits<T>; ++width) {
    SCOPED_TRACE(width);
    const std::size_t count = packed_words<T>(width);
    // Random words vary the bits, while all-ones words make each value its maximum, 2^W - 1, and
    // expose a bit lost anywhere in the chunk.
    for (const std::vector<T>& words :
         {random_words<T>(count, 100 + width), std::vector<T>(count, T(~T{0}))}) {
      const std::vector<T> values = unpack(width, words);
      for (T value : values) ASSERT_EQ(value & ~mask<T>(width), 0) << "value " << +value;
      EXPECT_EQ(pack(width, values), words);
    }
  }
}

// Every instruction set's bodies, forced one at a time, against the bit-by-bit layout in
// both directions, at every (value width, bit width) pair.
class BitpackKernelSets : public testing::TestWithParam<internal::KernelSet> {
 protected:
  // Skipping in SetUp keeps the test body from running, so kernels whose instructions this
  // processor lacks are not executed.
  void SetUp() override {
    if (!internal::kernel_set_supported(GetParam())) {
      GTEST_SKIP() << "this processor has no " << internal::kernel_set_name(GetParam());
    }
  }

  template <class T>
  void expect_reference_at_every_width() {
    const internal::BodyTable<T>& bodies = internal::bodies<T>(internal::kernel_table(GetParam()));
    for (unsigned width = 1; width <= kBits<T>; ++width) {
      SCOPED_TRACE(testing::Message() << "T=" << kBits<T> << " W=" << width);
      const std::vector<T> values = random_words<T>(ELEMS_PER_CHUNK, 500 + width);
      std::vector<T> packed(packed_words<T>(width));
      // The tables are indexed from zero but widths start at one. The bodies get bare pointers and
      // no lengths, so both vectors must already have their full size for the width.
      bodies.pack[width - 1](values.data(), packed.data());
      ASSERT_EQ(packed, reference_pack(width, values));

      // Unpacking starts from fresh random words and not from packed, so a pack error and a
      // matching unpack error cannot cancel out.
      const std::vector<T> words = random_words<T>(packed_words<T>(width), 900 + width);
      std::vector<T> unpacked(ELEMS_PER_CHUNK);
      bodies.unpack[width - 1](words.data(), unpacked.data());
      ASSERT_EQ(unpacked, reference_unpack(width, words));
    }
  }
};

TEST_P(BitpackKernelSets, MatchTheLayoutAtEveryWidth) {
  expect_reference_at_every_width<std::uint8_t>();
  expect_reference_at_every_width<std::uint16_t>();
  expect_reference_at_every_width<std::uint32_t>();
  expect_reference_at_every_width<std::uint64_t>();
}

INSTANTIATE_TEST_SUITE_P(All, BitpackKernelSets, testing::ValuesIn(internal::kKernelSets),
                         [](const testing::TestParamInfo<internal::KernelSet>& info) {
                           return std::string(internal::kernel_set_name(info.param));
                         });

TEST(BitpackKernelSelection, PicksTheWidestSupportedSet) {
  internal::KernelSet widest = internal::KernelSet::kSse2;
  for (internal::KernelSet set : internal::kKernelSets) {
    // The last supported entry wins, which relies on kKernelSets being listed from narrowest to
    // widest.
    if (internal::kernel_set_supported(set)) widest = set;
  }
  EXPECT_EQ(internal::selected_kernel_set(), widest);
}

// With 8-bit values there are eight rows of 128 lanes, so row r of lane l is element 128 * r + l,
// which is also its packed word number.
TEST(BitpackLayout, EightBitValuesAtFullWidthAreTheIdentity) {
  const std::vector<std::uint8_t> values = random_words<std::uint8_t>(ELEMS_PER_CHUNK, 7);
  EXPECT_EQ(pack(8, values), values);
  EXPECT_EQ(unpack(8, values), values);
}

TEST(BitpackLayout, SixteenBitValuesAtFullWidthAreReordered) {
  std::vector<std::uint16_t> values(ELEMS_PER_CHUNK);
  for (unsigned i = 0; i < ELEMS_PER_CHUNK; ++i) values[i] = std::uint16_t(i);
  const std::vector<std::uint16_t> words = pack(16, values);
  // At full width a row fills one word per lane. Word 64 + l is row 1, holding element 128 + l;
  // word 512 + l is row 8, the first of group 1, holding element 64 + l.
  for (unsigned l = 0; l < 64; ++l) {
    EXPECT_EQ(words[l], l);
    EXPECT_EQ(words[64 + l], 128 + l);
    EXPECT_EQ(words[512 + l], 64 + l);
  }
}

// A chunk holding one non-zero element packs to exactly the words given.
struct SingleElementCase {
  unsigned element;
  std::uint64_t value;
  std::map<unsigned, std::uint64_t> words;  // packed word number -> content
};

template <class T>
void expect_single_element(unsigned width, const std::vector<SingleElementCase>& cases) {
  for (const SingleElementCase& c : cases) {
    SCOPED_TRACE(c.element);
    std::vector<T> values(ELEMS_PER_CHUNK, 0);
    values[c.element] = T(c.value);
    const std::vector<T> words = pack(width, values);
    for (unsigned i = 0; i < words.size(); ++i) {
      const auto it = c.words.find(i);
      EXPECT_EQ(words[i], it == c.words.end() ? 0 : T(it->second)) << "word " << i;
    }
  }
}

TEST(BitpackLayout, SixteenBitValuesAtThreeBits) {
  constexpr unsigned l = 5;
  // Row 5 (element 640 + l) starts at stream bit 15 and so splits: value 5, binary 101, puts its
  // low bit in word 0 and 0x0002 in word 1. Element 320 + l is row 10, bits 30 to 32, which
  // crosses from word 1 to word 2. Element 960 + l is row 15, whose bits 45 to 47 end the lane's
  // stream.
  expect_single_element<std::uint16_t>(3, {{l, 0xFFFF, {{l, 0x0007}}},
                                           {640 + l, 7, {{l, 0x8000}, {64 + l, 0x0003}}},
                                           {640 + l, 5, {{l, 0x8000}, {64 + l, 0x0002}}},
                                           {64 + l, 7, {{64 + l, 0x0700}}},
                                           {320 + l, 7, {{64 + l, 0xC000}, {128 + l, 0x0001}}},
                                           {960 + l, 7, {{128 + l, 0xE000}}}});
}

TEST(BitpackLayout, SixtyFourBitValuesAtOneBit) {
  constexpr unsigned l = 11;
  const std::uint64_t all = ~std::uint64_t{0};
  // At width 1 a lane is one word and row r is its bit r, so the shifts spell out the row order:
  // element 16 + l is row 32 and 1008 + l is row 63. The last case stores 2, whose low bit is
  // zero, so no word is set.
  expect_single_element<std::uint64_t>(1, {{l, all, {{l, 1}}},
                                           {128 + l, all, {{l, 1u << 1}}},
                                           {896 + l, all, {{l, 1u << 7}}},
                                           {64 + l, all, {{l, 1u << 8}}},
                                           {32 + l, all, {{l, 1u << 16}}},
                                           {16 + l, all, {{l, std::uint64_t{1} << 32}}},
                                           {1008 + l, all, {{l, std::uint64_t{1} << 63}}},
                                           {1008 + l, 2, {}}});
}

TEST(BitpackLayout, HighBitsAreDropped) {
  // Width 3 takes 1024 * 3 / 8 = 384 bytes, all ones here because 0xFF and 7 share their low three
  // bits.
  const std::vector<std::uint8_t> expected(packed_bytes(3), 0xFF);
  EXPECT_EQ(pack(3, std::vector<std::uint8_t>(ELEMS_PER_CHUNK, 0xFF)), expected);
  EXPECT_EQ(pack(3, std::vector<std::uint8_t>(ELEMS_PER_CHUNK, 7)), expected);
}

struct ErrorCase {
  unsigned bits;  // value width
  bool unpack;
  // Kept at 64 bits so that a case can pass 2^32 + 5, which would look like the valid width 5 if
  // it were cut to 32 bits.
  std::uint64_t width;
  std::size_t input;
  std::size_t output;
  BitpackErrorKind kind;
  std::string message;
};

template <class T>
BitpackResult call(const ErrorCase& c, std::vector<T>& output) {
  const std::vector<T> input(c.input, T(~T{0}));
  return c.unpack ? unpack_chunk(c.width, input, output) : pack_chunk(c.width, input, output);
}

template <class T>
void expect_refused(const ErrorCase& c) {
  std::vector<T> output(c.output, T(0x5A));
  const BitpackResult result = call<T>(c, output);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, c.kind);
  EXPECT_EQ(result.error().message(), c.message);
  EXPECT_EQ(output, std::vector<T>(c.output, T(0x5A)));
}

TEST(BitpackErrors, RefusedBeforeAnyOutputChanges) {
  constexpr auto kWidth = BitpackErrorKind::kUnsupportedWidth;
  constexpr auto kInput = BitpackErrorKind::kInputTooShort;
  constexpr auto kOutput = BitpackErrorKind::kOutputTooShort;
  const std::string unsupported = "internal error: entered unreachable code: Unsupported width: ";
  // Required lengths follow from the width: 32-bit values at width 5 need 1024 * 5 / 32 = 160
  // packed words, and 8-bit values at width 3 need 384. The unpacked side needs 1024 elements at
  // any width.
  const std::vector<ErrorCase> cases = {
      {8, false, 0, 1024, 1024, kWidth, unsupported + "0"},
      {8, true, 9, 1024, 1024, kWidth, unsupported + "9"},
      {8, false, 256, 1024, 1024, kWidth, unsupported + "256"},
      {16, true, 0, 1024, 1024, kWidth, unsupported + "0"},
      {16, false, 17, 1024, 1024, kWidth, unsupported + "17"},
      {32, true, 33, 1024, 1024, kWidth, unsupported + "33"},
      {64, false, 65, 1024, 1024, kWidth, unsupported + "65"},
      {64, true, (std::uint64_t{1} << 32) + 5, 1024, 1024, kWidth, unsupported + "4294967301"},
      // The width is checked first, then the input, then the output.
      {32, true, 0, 0, 0, kWidth, unsupported + "0"},
      {32, true, 5, 159, 1100, kInput, "range end index 160 out of range for slice of length 159"},
      {32, true, 5, 159, 10, kInput, "range end index 160 out of range for slice of length 159"},
      {32, true, 5, 160, 1023, kOutput,
       "range end index 1024 out of range for slice of length 1023"},
      {8, false, 3, 1023, 384, kInput,
       "range end index 1024 out of range for slice of length 1023"},
      {8, false, 3, 1024, 383, kOutput, "range end index 384 out of range for slice of length 383"},
      {64, false, 64, 1024, 0, kOutput, "range end index 1024 out of range for slice of length 0"},
      {16, true, 16, 1023, 1024, kInput,
       "range end index 1024 out of range for slice of length 1023"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(testing::Message()
                 << "T=" << c.bits << " unpack=" << c.unpack << " W=" << c.width);
    // Turns the run-time bit count into a template argument. A case must use 8, 16, 32 or 64,
    // since another number matches no label and checks nothing.
    switch (c.bits) {
      case 8:
        expect_refused<std::uint8_t>(c);
        break;
      case 16:
        expect_refused<std::uint16_t>(c);
        break;
      case 32:
        expect_refused<std::uint32_t>(c);
        break;
      case 64:
        expect_refused<std::uint64_t>(c);
        break;
    }
  }
}

}  // namespace
}  // namespace quarn_encoding
