/*
 * Checks the comparison, null-test and Boolean-logic kernels on small arrays with known results.
 * Helpers from the testing namespace build the inputs, with nullopt marking a null slot, and must
 * unwraps a Result so that its array can be compared with the expected one. The operator test runs
 * from a table; the other tests state one property at a time, chiefly null handling, slices that
 * start at a nonzero offset, and errors for mismatched types or lengths.
 */
#include "platform/columnar/compute/compare.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/columnar/compute/test_arrays.h"

namespace columnar::compute {
namespace {

using namespace testing;

struct CompareCase {
  std::string name;
  ArrayRef left;
  ArrayRef right;
  // Expected results of Eq, NotEq, Lt, LtEq, Gt, GtEq.
  std::vector<std::shared_ptr<const BooleanArray>> expected;
};

TEST(CompareTest, AllSixOperators) {
  auto T = true;
  auto F = false;
  auto N = std::nullopt;
  // In the first row slot 0 is 1 against 2, so the six expected arrays begin F, T, T, T, F, F.
  std::vector<CompareCase> cases = {
      {"ints", i32({1, 2, 3, N}), i32({2, 2, 1, 1}),
       {bools({F, T, F, N}), bools({T, F, T, N}), bools({T, F, F, N}), bools({T, T, F, N}),
        bools({F, F, T, N}), bools({F, T, T, N})}},
      {"floats with NaN greatest", f64({NAN, NAN, 1, -0.0}), f64({NAN, INFINITY, NAN, 0.0}),
       {bools({T, F, F, T}), bools({F, T, T, F}), bools({F, F, T, F}), bools({T, F, T, T}),
        bools({F, T, F, F}), bools({T, T, F, T})}},
      {"strings", str({"a", "ab", "b", ""})->slice(0, 4), str({"ab", "ab", "a", N}),
       {bools({F, T, F, N}), bools({T, F, T, N}), bools({T, F, F, N}), bools({T, T, F, N}),
        bools({F, F, T, N}), bools({F, T, T, N})}},
      {"dictionary against values", dict({0, 1, N}, {"x", "y"}), str({"y", "y", "y"}),
       {bools({F, T, N}), bools({T, F, N}), bools({T, F, N}), bools({T, T, N}),
        bools({F, F, N}), bools({F, T, N})}},
      {"booleans", bools({F, T}), bools({T, T}),
       {bools({F, T}), bools({T, F}), bools({T, F}), bools({T, T}), bools({F, F}), bools({F, T})}},
  };
  // The order must match that of CompareCase::expected, since index k selects from both.
  const CompareOp ops[] = {CompareOp::Eq, CompareOp::NotEq, CompareOp::Lt,
                           CompareOp::LtEq, CompareOp::Gt, CompareOp::GtEq};
  for (const auto& c : cases) {
    for (int k = 0; k < 6; ++k) {
      SCOPED_TRACE(c.name + " op " + std::to_string(k));
      QUARN_EXPECT_ARRAY(must(compare(*c.left, *c.right, ops[k])), c.expected[static_cast<size_t>(k)]);
    }
  }
}

TEST(CompareTest, ScalarsSlicesAndErrors) {
  // The slice leaves 1, 7, null, 3, so the kernels have to apply the offset to the values and to
  // the validity alike.
  auto values = i32({5, 1, 7, std::nullopt, 3})->slice(1, 4);
  QUARN_EXPECT_ARRAY(must(gt(*values, Scalar::int32(2))), bools({false, true, std::nullopt, true}));
  // A null scalar makes every slot null, even those where the array has a value.
  QUARN_EXPECT_ARRAY(must(eq(*values, Scalar::null(DataType::int32()))),
                     bools({std::nullopt, std::nullopt, std::nullopt, std::nullopt}));
  QUARN_EXPECT_ARRAY(must(lt_eq(*str({"b", "c"}), Scalar::utf8("b"))), bools({true, false}));
  auto mismatch = eq(*i32({1}), *str({"a"}));
  EXPECT_EQ(mismatch.error().to_string(),
            "Invalid argument error: Invalid comparison operation: Int32 == Utf8");
  EXPECT_EQ(lt(*i32({1}), *i32({1, 2})).error().kind(), ErrorKind::InvalidArgument);
  QUARN_EXPECT_ARRAY(must(eq(*i32({}), *i32({}))), bools({}));
}

TEST(BooleanTest, KleeneAndPlainLogic) {
  auto T = true;
  auto F = false;
  auto N = std::nullopt;
  // Together l and r pair each of the three states with each of the three, nine slots in all. Slot
  // 5 is false with null, where and_kleene gives false but and_ gives null.
  auto l = bools({T, T, T, F, F, F, N, N, N});
  auto r = bools({T, F, N, T, F, N, T, F, N});
  QUARN_EXPECT_ARRAY(must(and_kleene(*l, *r)), bools({T, F, N, F, F, F, N, F, N}));
  QUARN_EXPECT_ARRAY(must(or_kleene(*l, *r)), bools({T, T, T, T, F, N, T, N, N}));
  QUARN_EXPECT_ARRAY(must(and_(*l, *r)), bools({T, F, N, F, F, N, N, N, N}));
  QUARN_EXPECT_ARRAY(must(or_(*l, *r)), bools({T, T, N, T, F, N, N, N, N}));
  QUARN_EXPECT_ARRAY(must(not_(*l)), bools({F, F, F, T, T, T, N, N, N}));
  // Sliced inputs at different bit offsets, longer than a word.
  std::vector<std::optional<bool>> a, b, both;
  for (int i = 0; i < 150; ++i) {
    a.push_back(i % 2 == 0);
    b.push_back(i % 3 == 0);
  }
  // Slot i reads a at i + 3 and b at i + 7, matching the slices below. For i = 5 these are 8,
  // which is even, and 12, a multiple of 3, so the result is true.
  for (int i = 0; i < 140; ++i) both.push_back(((i + 3) % 2 == 0) && ((i + 7) % 3 == 0));
  auto sa = std::static_pointer_cast<const BooleanArray>(bools(a)->slice(3, 140));
  auto sb = std::static_pointer_cast<const BooleanArray>(bools(b)->slice(7, 140));
  QUARN_EXPECT_ARRAY(must(and_kleene(*sa, *sb)), bools(both));
  // A failed Result converts to false, so this expects the length mismatch to be an error.
  EXPECT_FALSE(and_(*bools({T}), *bools({T, F})));
}

TEST(NullTest, IsNullUsesLogicalNulls) {
  QUARN_EXPECT_ARRAY(must(is_null(*i32({1, std::nullopt})->slice(1, 1))), bools({true}));
  QUARN_EXPECT_ARRAY(must(is_not_null(*i32({1, 2}))), bools({true, true}));
  QUARN_EXPECT_ARRAY(must(is_null(*NullArray::make(2))), bools({true, true}));
  // A key pointing at a null value is a null slot.
  auto d = dict({0, 1, std::nullopt}, {"a", std::nullopt});
  QUARN_EXPECT_ARRAY(must(is_null(*d)), bools({false, true, true}));
}

}  // namespace
}  // namespace columnar::compute
