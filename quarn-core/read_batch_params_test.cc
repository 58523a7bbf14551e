/*
 * Checks slicing, validity, conversion to offsets and the two text forms of row selections, mostly
 * on either side of a limit. Slicing and validity run through tables whose failure messages name
 * the selection, while the rest are single expectations. The helpers build index arrays with or
 * without nulls, and reduce errors and offset arrays to plain values that can be compared.
 */
#include "quarn-core/read_batch_params.h"

#include <gtest/gtest.h>

#include <limits>

namespace quarn_core {
namespace {

constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();

// Also checks the error's kind, so every test that compares a message through this helper requires
// `InvalidInput` too. The check is non-fatal, and the text is still returned for comparison.
std::string message(const QuarnError& error) {
  EXPECT_EQ(error.kind(), QuarnErrorKind::InvalidInput);
  return error.cause()->display();
}

// Values with an optional validity; a null slot keeps the value stored under it.
UInt32ArrayRef array(std::vector<uint32_t> values, std::vector<bool> validity = {}) {
  // An empty `validity` means no bitmap at all, so every value counts as present.
  std::optional<columnar::Bitmap> nulls;
  if (!validity.empty()) {
    // std::vector<bool> packs its bits and cannot be viewed as a span of bool, so the flags are
    // first copied into a real bool array.
    std::unique_ptr<bool[]> bits(new bool[validity.size()]);
    std::copy(validity.begin(), validity.end(), bits.get());
    nulls = columnar::Bitmap::from_bools(std::span<const bool>(bits.get(), validity.size()));
  }
  return columnar::UInt32Array::make(columnar::DataType::uint32(), std::move(values), nulls)
      .value();
}

ReadBatchParams indices(std::vector<uint32_t> values, std::vector<bool> validity = {}) {
  return ReadBatchParams::indices(array(std::move(values), std::move(validity)));
}

// Copies the values out, so the result remains usable after a temporary offsets array is gone.
// Validity is not looked at.
std::vector<uint32_t> values_of(const UInt32ArrayRef& offsets) {
  return {offsets->values().begin(), offsets->values().end()};
}

TEST(ReadBatchParams, SliceTable) {
  // `error` is compared only when `expected` is empty; successful cases leave it blank.
  struct Case {
    ReadBatchParams params;
    uint64_t offset, length;
    std::optional<ReadBatchParams> expected;
    std::string error;
  };
  // Cases sit in pairs around a limit: from offset 5 of 10 rows, length 5 ends at 10 and is
  // accepted, while length 6 ends at 11 and is refused. An empty slice at the very end is
  // accepted. In the RangeFrom case near 2^64, start + 3 + 3 is exactly 2^64, one more than 64
  // bits hold.
  const std::vector<Case> cases = {
      {ReadBatchParams::range(10, 20), 5, 5, ReadBatchParams::range(15, 20), ""},
      {ReadBatchParams::range(10, 20), 5, 6, std::nullopt,
       "Cannot slice from 5 with length 6 given a selection of size 10"},
      {ReadBatchParams::range(10, 20), 10, 0, ReadBatchParams::range(20, 20), ""},
      {ReadBatchParams::range_full(), 1000, 7, ReadBatchParams::range(1000, 1007), ""},
      {ReadBatchParams::range_to(8), 2, 6, ReadBatchParams::range(2, 8), ""},
      {ReadBatchParams::range_to(8), 2, 7, std::nullopt,
       "Cannot slice from 2 with length 7 given a selection of size 8"},
      {ReadBatchParams::range_from(100), 3, 2, ReadBatchParams::range(103, 105), ""},
      {indices({7, 3, 9}), 1, 2, indices({3, 9}), ""},
      {indices({7, 3, 9}), 2, 2, std::nullopt,
       "Cannot slice from 2 with length 2 given a selection of size 3"},
      {indices({7, 3, 9}), 3, 0, indices({}), ""},
      // Bounds near 2^64 are refused rather than wrapped.
      {ReadBatchParams::range(10, 20), kMax, 2, std::nullopt,
       fmt::format("Cannot slice from {} with length 2 given a selection of size 10", kMax)},
      {ReadBatchParams::range_to(8), 4, kMax - 1, std::nullopt,
       fmt::format("Cannot slice from 4 with length {} given a selection of size 8", kMax - 1)},
      {ReadBatchParams::range_full(), kMax, 1, std::nullopt,
       fmt::format("Cannot slice from {} with length 1 of RangeFull: the end lies beyond 2^64",
                   kMax)},
      {ReadBatchParams::range_from(kMax - 5), 3, 3, std::nullopt,
       fmt::format("Cannot slice from 3 with length 3 of RangeFrom({}): the end lies beyond "
                   "2^64",
                   kMax - 5)},
      {indices({1}), kMax, 1, std::nullopt,
       fmt::format("Cannot slice from {} with length 1 given a selection of size 1", kMax)},
  };
  for (const Case& c : cases) {
    std::string name =
        fmt::format("{} offset {} length {}", fmt_read_batch_params(c.params), c.offset, c.length);
    auto result = read_batch_params_slice(c.params, c.offset, c.length);
    if (c.expected) {
      // Fatal, because the next line dereferences the result. A mismatch here ends the whole
      // table, whereas a wrong value below lets the later cases run.
      ASSERT_TRUE(result.has_value()) << name << ": " << result.error();
      // Equality includes the kind, so this also proves that slices of RangeFull, RangeTo and
      // RangeFrom come back as Range.
      EXPECT_EQ(*result, *c.expected) << name;
    } else {
      ASSERT_FALSE(result.has_value()) << name;
      EXPECT_EQ(message(result.error()), c.error) << name;
    }
  }
}

TEST(ReadBatchParams, SlicedIndicesShareTheirBuffer) {
  ReadBatchParams params = indices({7, 3, 9});
  auto sliced = read_batch_params_slice(params, 1, 2);
  ASSERT_TRUE(sliced.has_value());
  const columnar::UInt32Array& original = *params.indices();
  const columnar::UInt32Array& part = *sliced->indices();
  // Comparing addresses is what shows sharing, since a copy would hold equal values. The slice
  // starts at index 1, so its data begins one element into the original buffer.
  EXPECT_EQ(part.values().data(), original.values().data() + 1);
  EXPECT_EQ(fmt_read_batch_params(*sliced), "Indices(3,9)");
}

TEST(ReadBatchParams, ValidForTable) {
  struct Case {
    ReadBatchParams params;
    uint64_t rows;
    bool valid;
  };
  // With zero rows, RangeFull, RangeTo(0) and an empty list are valid, but RangeFrom(0) is not, as
  // its start must lie below the count. In the null cases the rows checked are 0, 0 and 4: 5 rows
  // are enough despite the 99 under the null, and 4 rows fail because of the last index.
  const std::vector<Case> cases = {
      {ReadBatchParams::range(5, 5), 5, false},
      {ReadBatchParams::range(5, 5), 6, true},
      {ReadBatchParams::range(2, 2), 3, true},
      {ReadBatchParams::range(0, 4), 3, false},
      {ReadBatchParams::range_full(), 0, true},
      {ReadBatchParams::range_to(0), 0, true},
      {ReadBatchParams::range_to(4), 3, false},
      {ReadBatchParams::range_from(0), 0, false},
      {ReadBatchParams::range_from(2), 3, true},
      {indices({}), 0, true},
      {indices({0, 99, 4}, std::vector<bool>{true, false, true}), 5, true},
      {indices({0, 99, 4}, std::vector<bool>{true, false, true}), 4, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(read_batch_params_valid_for(c.params, c.rows), c.valid)
        << fmt_read_batch_params(c.params) << " for " << c.rows;
  }
}

TEST(ReadBatchParams, ToOffsets) {
  // The first dereference opens the result and the second the shared pointer inside it.
  EXPECT_TRUE((*read_batch_params_to_offsets(ReadBatchParams::range(3, 3)))->empty());
  EXPECT_EQ(values_of(*read_batch_params_to_offsets(ReadBatchParams::range_to(4))),
            (std::vector<uint32_t>{0, 1, 2, 3}));
  EXPECT_EQ(message(read_batch_params_to_offsets(ReadBatchParams::range_full()).error()),
            "cannot materialize RangeFull");
  EXPECT_EQ(message(read_batch_params_to_offsets(ReadBatchParams::range_from(1)).error()),
            "cannot materialize RangeFrom");
  ReadBatchParams with_null = indices({5, 6}, std::vector<bool>{true, false});
  auto shared = read_batch_params_to_offsets(with_null);
  ASSERT_TRUE(shared.has_value());
  // Compares the pointers, not the contents: Indices must come back as the very same array, with
  // its null intact.
  EXPECT_EQ(*shared, with_null.indices());
  EXPECT_TRUE((*shared)->is_null(1));

  EXPECT_EQ(values_of(*read_batch_params_to_offsets_within(ReadBatchParams::range_from(2), 5)),
            (std::vector<uint32_t>{2, 3, 4}));
  // A start past the total selects nothing and is not an error.
  EXPECT_TRUE((*read_batch_params_to_offsets_within(ReadBatchParams::range_from(7), 5))->empty());
  EXPECT_TRUE((*read_batch_params_to_offsets_within(ReadBatchParams::range_full(), 0))->empty());
  // The total of 9 has no effect on a range that already has an end.
  EXPECT_EQ(values_of(*read_batch_params_to_offsets_within(ReadBatchParams::range(1, 3), 9)),
            (std::vector<uint32_t>{1, 2}));

  // The last offset a u32 holds is accepted; one past it is refused, never wrapped.
  constexpr uint64_t kLimit = uint64_t{1} << 32;
  EXPECT_EQ(values_of(*read_batch_params_to_offsets(ReadBatchParams::range(kLimit - 2, kLimit))),
            (std::vector<uint32_t>{0xFFFFFFFE, 0xFFFFFFFF}));
  // The range is only two rows long, so it is the position of its end, one past the limit, that
  // causes the refusal.
  EXPECT_EQ(
      message(read_batch_params_to_offsets(ReadBatchParams::range(kLimit - 1, kLimit + 1)).error()),
      "Range(4294967295..4294967297) selects rows at or beyond 2^32, which row offsets "
      "cannot hold");
  // The total of 3 does not clip RangeTo, so its end of 2^32 + 1 is still refused.
  EXPECT_FALSE(
      read_batch_params_to_offsets_within(ReadBatchParams::range_to(kLimit + 1), 3).has_value());
}

TEST(ReadBatchParams, DisplayAndDebug) {
  EXPECT_EQ(fmt_read_batch_params(indices({1, 2, 3})), "Indices(1,2,3)");
  EXPECT_EQ(fmt_read_batch_params(indices({})), "Indices()");
  // The display form shows the 77 stored under the null, while the debug form at the end of this
  // test prints `null` for the same array.
  EXPECT_EQ(fmt_read_batch_params(indices({4, 77}, std::vector<bool>{true, false})),
            "Indices(4,77)");
  EXPECT_EQ(fmt_read_batch_params(ReadBatchParams::range(0, 10)), "Range(0..10)");
  EXPECT_EQ(fmt_read_batch_params(ReadBatchParams::range_full()), "RangeFull");
  EXPECT_EQ(fmt_read_batch_params(ReadBatchParams::range_to(5)), "RangeTo(5)");
  EXPECT_EQ(fmt_read_batch_params(ReadBatchParams::range_from(3)), "RangeFrom(3)");
  EXPECT_EQ(debug_read_batch_params(ReadBatchParams::range(0, 10)), "Range(0..10)");
  // Only the debug form marks the open side with dots; the display form of the same selection is
  // RangeTo(5).
  EXPECT_EQ(debug_read_batch_params(ReadBatchParams::range_to(5)), "RangeTo(..5)");
  EXPECT_EQ(debug_read_batch_params(ReadBatchParams::range_from(3)), "RangeFrom(3..)");
  EXPECT_EQ(debug_read_batch_params(indices({4, 77}, std::vector<bool>{true, false})),
            "Indices(PrimitiveArray<UInt32>\n[\n  4,\n  null,\n])");
}

}  // namespace
}  // namespace quarn_core
