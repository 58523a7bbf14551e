#include "platform/columnar/compute/sort.h"

#include <gtest/gtest.h>

#include <cmath>
#include <numeric>
#include <random>

#include "platform/columnar/compute/test_arrays.h"

namespace columnar::compute {
namespace {

using namespace testing;

std::vector<uint32_t> values_of(const std::shared_ptr<const UInt32Array>& a) {
  return {a->values().begin(), a->values().end()};
}

struct SortCase {
  std::string name;
  ArrayRef input;
  SortOptions options;
  std::optional<int64_t> limit;
  std::vector<uint32_t> expected;
};

TEST(SortTest, OrdersNullsAndLimits) {
  auto N = std::nullopt;
  auto floats = f64({3, NAN, N, -1, NAN, 0, -INFINITY});
  std::vector<SortCase> cases = {
      {"asc nulls first", i32({3, N, 1, 3, 2}), {}, {}, {1, 2, 4, 0, 3}},
      {"asc nulls last", i32({3, N, 1, 3, 2}), {.nulls_first = false}, {}, {2, 4, 0, 3, 1}},
      {"desc stable ties",
       i32({3, N, 1, 3, 2}),
       {.descending = true, .nulls_first = false},
       {},
       {0, 3, 4, 2, 1}},
      {"NaN greatest", floats, {.nulls_first = false}, {}, {6, 3, 5, 0, 1, 4, 2}},
      {"NaN first when descending", floats, {.descending = true}, {}, {2, 1, 4, 0, 5, 3, 6}},
      {"top-k", floats, {.descending = true, .nulls_first = false}, 3, {1, 4, 0}},
      {"limit inside the nulls", i32({N, 1, N}), {}, 1, {0}},
      {"limit beyond the length", i32({2, 1}), {}, 10, {1, 0}},
      {"strings", str({"b", "a", "ab", ""}), {}, {}, {3, 1, 2, 0}},
      {"dictionary by value", dict({0, 1, 0}, {"z", "a"}), {}, {}, {1, 0, 2}},
      {"sliced", i32({9, 5, 4, 6})->slice(1, 3), {}, {}, {1, 0, 2}},
      {"booleans", bools({true, false, N}), {.nulls_first = false}, {}, {1, 0, 2}},
      {"empty", i32({}), {}, {}, {}},
      {"all null", i32({N, N}), {.nulls_first = false}, {}, {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(values_of(must(sort_to_indices(*c.input, c.options, c.limit))), c.expected);
  }
  QUARN_EXPECT_ARRAY(must(sort(*i32({3, 1, 2}), {}, 2)), i32({1, 2}));
  auto nested =
      sort_to_indices(*must(StructArray::make({Field::make("a", DataType::int32())}, {i32({1})})));
  EXPECT_EQ(nested.error().kind(), ErrorKind::NotImplemented);
}

TEST(RankTest, TiesShareTheHighestRank) {
  auto N = std::nullopt;
  EXPECT_EQ(values_of(must(rank(*i32({10, 20, 10, N, 5})))),
            (std::vector<uint32_t>{4, 5, 4, 1, 2}));
  EXPECT_EQ(values_of(must(rank(*str({"b", "a", "b"}), {.descending = true}))),
            (std::vector<uint32_t>{2, 3, 2}));
  EXPECT_EQ(values_of(must(rank(*i32({N, 1, N}), {.nulls_first = false}))),
            (std::vector<uint32_t>{3, 1, 3}));
}

TEST(MinMaxTest, NaNIsGreatest) {
  auto N = std::nullopt;
  EXPECT_TRUE(std::isnan(*must(max(*f64({1, NAN, N}))).value<Float64Type>()));
  EXPECT_EQ(must(min(*f64({1, NAN, -2, N}))).value<Float64Type>(), -2);
  EXPECT_TRUE(std::isnan(*must(min(*f64({NAN, N}))).value<Float64Type>()));
  EXPECT_EQ(must(max(*i32({4, 9, N})->slice(0, 1))).value<Int32Type>(), 4);
  EXPECT_EQ(must(max(*str({"pear", "apple"}))).bytes_value(), "pear");
  EXPECT_EQ(must(min(*dict({0, 1}, {"z", "a"}))).bytes_value(), "a");
  EXPECT_TRUE(must(min(*i32({N, N}))).is_null());
  EXPECT_TRUE(must(max(*i32({}))).is_null());
  EXPECT_EQ(must(max(*bools({false, true}))).bool_value(), true);
}

}  // namespace
}  // namespace columnar::compute

namespace columnar::compute {
namespace {

// Random numbers with nulls, repeats, NaN and both zeros, fully and partially sorted in
// both directions: the order is a stable sort by the total order, nulls placed as asked.
// Every fifth round is long enough for the radix sort of keys, and its numbers also span
// the whole range of their type, so that every byte of the keys is sorted on.
TEST(SortTest, NumbersAgreeWithAStableTotalOrderSort) {
  std::mt19937 rng(7);
  std::mt19937_64 wide(9);
  const double specials[] = {std::nan(""), -0.0, 0.0, 1.5, -2.0};
  for (int round = 0; round < 40; ++round) {
    const bool long_round = round % 5 == 4;
    std::vector<std::optional<double>> f;
    std::vector<std::optional<int64_t>> n;
    for (int i = 0; i < (long_round ? 6000 : 300); ++i) {
      bool null = rng() % 9 == 0;
      const bool spread = long_round && rng() % 2 == 0;
      const double x = spread ? std::ldexp(double(int64_t(wide())), -int(rng() % 80))
                              : double(int(rng() % 50) - 25);
      f.push_back(null ? std::nullopt
                       : std::optional<double>(rng() % 4 == 0 ? specials[rng() % 5] : x));
      n.push_back(null     ? std::nullopt
                  : spread ? std::optional<int64_t>(int64_t(wide()))
                           : std::optional<int64_t>(int64_t(rng() % 40) - 20));
    }
    SortOptions o{round % 2 == 1, round % 4 < 2};
    std::optional<int64_t> limit;
    if (round % 3 == 0) limit = int64_t(rng() % 20);
    auto check = [&](const ArrayRef& a, auto values, auto order) {
      std::vector<uint32_t> want(values.size());
      std::iota(want.begin(), want.end(), 0u);
      std::stable_sort(want.begin(), want.end(), [&](uint32_t x, uint32_t y) {
        const auto &vx = values[x], &vy = values[y];
        if (!vx || !vy) return !vx != !vy && (!vx == o.nulls_first);
        int c = order(*vx, *vy);
        return o.descending ? c > 0 : c < 0;
      });
      if (limit && *limit < int64_t(want.size())) want.resize(size_t(*limit));
      auto got = sort_to_indices(*a, o, limit);
      ASSERT_TRUE(got);
      EXPECT_EQ(values_of(*got), want) << a->type().to_string() << " round " << round;
    };
    auto float_order = [](double x, double y) {
      bool xn = std::isnan(x), yn = std::isnan(y);
      if (xn || yn) return xn == yn ? 0 : (xn ? 1 : -1);
      return x < y ? -1 : x > y ? 1 : 0;
    };
    auto int_order = [](int64_t x, int64_t y) { return x < y ? -1 : x > y ? 1 : 0; };
    check(Float64Array::from(std::span<const std::optional<double>>(f)), f, float_order);
    check(Int64Array::from(std::span<const std::optional<int64_t>>(n)), n, int_order);
  }
}

// Byte strings sort by their first eight bytes first and compare whole only where those
// agree: shared prefixes longer than eight bytes, strings that are prefixes of others,
// zero bytes beside shorter strings, bytes above 0x7f, ties and nulls all give the order
// of a stable sort by memcmp order.
TEST(SortTest, ByteStringsAgreeWithAStableMemcmpSort) {
  std::mt19937 rng(5);
  const std::string stems[] = {"",
                               "a",
                               "ab",
                               std::string("ab\0", 3),
                               "abcdefgh",
                               "abcdefghi",
                               "abcdefgh\xff",
                               "\xff\xfe",
                               "zzzzzzzzzzzz"};
  for (int round = 0; round < 24; ++round) {
    std::vector<std::optional<std::string>> v;
    // Every fourth round is long enough for the radix sort of the prefix words.
    for (int i = 0; i < (round % 4 == 3 ? 5000 : 400); ++i) {
      if (rng() % 11 == 0) {
        v.push_back(std::nullopt);
        continue;
      }
      std::string text = stems[rng() % std::size(stems)];
      const int tail = int(rng() % 4);
      for (int k = 0; k < tail; ++k) text += char(rng() % 3 == 0 ? 0 : 'a' + rng() % 3);
      v.push_back(std::move(text));
    }
    SortOptions o{round % 2 == 1, round % 4 < 2};
    std::vector<uint32_t> want(v.size());
    std::iota(want.begin(), want.end(), 0u);
    std::stable_sort(want.begin(), want.end(), [&](uint32_t x, uint32_t y) {
      const auto &vx = v[x], &vy = v[y];
      if (!vx || !vy) return !vx != !vy && (!vx == o.nulls_first);
      const int c = vx->compare(*vy);
      return o.descending ? c > 0 : c < 0;
    });
    std::vector<std::optional<std::string_view>> views(v.begin(), v.end());
    const std::span<const std::optional<std::string_view>> span(views);
    for (const ArrayRef& a :
         {ArrayRef(StringArray::from(span)), ArrayRef(LargeBinaryArray::from(span))}) {
      auto got = sort_to_indices(*a, o);
      ASSERT_TRUE(got);
      EXPECT_EQ(values_of(*got), want) << a->type().to_string() << " round " << round;
    }
  }
}

// The top-k selection tests blocks of slots against the worst kept key: every input shape
// (ties, runs that keep replacing the worst, a tail shorter than a block, nulls, a slice
// whose validity starts mid-byte) gives the first slots of the full sort.
TEST(SortTest, TopKIsThePrefixOfTheFullSort) {
  std::mt19937 rng(11);
  for (int shape = 0; shape < 4; ++shape) {
    for (int64_t length : {1, 15, 16, 17, 33, 1000}) {
      for (bool nulls : {false, true}) {
        std::vector<std::optional<int64_t>> v;
        for (int64_t i = 0; i < length + 3; ++i) {
          int64_t x = shape == 0   ? int64_t(rng() % 50) - 25  // random, many ties
                      : shape == 1 ? i                         // rising
                      : shape == 2 ? -i                        // falling
                                   : 7;                        // all equal
          v.push_back(nulls && rng() % 5 == 0 ? std::nullopt : std::optional<int64_t>(x));
        }
        ArrayRef whole = Int64Array::from(std::span<const std::optional<int64_t>>(v));
        ArrayRef a = whole->slice(3, length);
        for (int o = 0; o < 4; ++o) {
          SortOptions options{o % 2 == 1, o < 2};
          auto full = sort_to_indices(*a, options);
          ASSERT_TRUE(full);
          std::vector<uint32_t> all = values_of(*full);
          for (int64_t limit : {int64_t{0}, int64_t{1}, int64_t{5}, length - 1}) {
            if (limit < 0) continue;
            auto got = sort_to_indices(*a, options, limit);
            ASSERT_TRUE(got);
            std::vector<uint32_t> want(all.begin(), all.begin() + std::min<int64_t>(limit, length));
            EXPECT_EQ(values_of(*got), want)
                << "shape " << shape << " length " << length << " nulls " << nulls << " descending "
                << options.descending << " limit " << limit;
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace columnar::compute
