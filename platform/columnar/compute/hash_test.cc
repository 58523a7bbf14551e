#include "platform/columnar/compute/hash.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/columnar/compute/test_arrays.h"

namespace columnar::compute {
namespace {

using namespace testing;

std::vector<uint64_t> hashes(ArrayRef a) {
  return must(hash_arrays(std::vector<ArrayRef>{std::move(a)}));
}

TEST(HashTest, EqualValuesHashEqual) {
  auto N = std::nullopt;
  // Slots 0/1, 2/3 and 4/5 hold equal values.
  std::vector<ArrayRef> inputs = {
      f64({NAN, -NAN, 0.0, -0.0, N, N}),
      str({"ab", "ab", "", "", N, N}),
      i32({7, 0, 7, 5, 5, 5})->slice(1, 4),  // compared separately below
  };
  auto f = hashes(inputs[0]);
  EXPECT_EQ(f[0], f[1]);
  EXPECT_EQ(f[2], f[3]);
  EXPECT_EQ(f[4], f[5]);
  EXPECT_NE(f[0], f[2]);
  auto s = hashes(inputs[1]);
  EXPECT_EQ(s[0], s[1]);
  EXPECT_NE(s[0], s[2]);
  EXPECT_EQ(s[4], f[4]);  // nulls agree across types

  // Sliced arrays hash by their slots; dictionaries by their values.
  auto sliced = hashes(inputs[2]);
  auto plain = hashes(i32({0, 7, 5, 5}));
  EXPECT_EQ(sliced, plain);
  EXPECT_EQ(hashes(dict({1, 0, N}, {"x", "y"})), hashes(str({"y", "x", N})));

  // Nested values: lists and structs by their items.
  auto lists = *ListArray::make({0, 2, 4, 5}, i32({1, 2, 1, 2, 1}));
  auto lh = hashes(lists);
  EXPECT_EQ(lh[0], lh[1]);
  EXPECT_NE(lh[0], lh[2]);
  auto st = *StructArray::make({Field::make("a", DataType::int32()), Field::make("b", DataType::utf8())},
                               {i32({1, 1, 1}), str({"x", "x", "y"})});
  auto sh = hashes(st);
  EXPECT_EQ(sh[0], sh[1]);
  EXPECT_NE(sh[0], sh[2]);
}

TEST(HashTest, RowsOverColumns) {
  std::vector<ArrayRef> cols = {i32({1, 1, 2}), str({"a", "b", "a"})};
  auto rows = must(hash_arrays(cols));
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_NE(rows[0], rows[1]);
  EXPECT_NE(rows[0], rows[2]);
  // Column order matters: (a, b) and (b, a) rows differ.
  std::vector<ArrayRef> swapped = {i32({1, 2}), i32({2, 1})};
  auto sw = must(hash_arrays(swapped));
  EXPECT_NE(sw[0], sw[1]);
  std::vector<uint64_t> wrong(2);
  EXPECT_EQ(hash_array(*i32({1}), wrong).error().kind(), ErrorKind::InvalidArgument);
}

}  // namespace
}  // namespace columnar::compute
