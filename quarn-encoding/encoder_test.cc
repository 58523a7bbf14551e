#include "quarn-encoding/encoder.h"

#include <gtest/gtest.h>

#include <vector>

namespace quarn_encoding {
namespace {

std::vector<int64_t> page_rows(const std::vector<std::vector<columnar::ArrayRef>>& pages) {
  std::vector<int64_t> rows;
  for (const auto& page : pages) {
    int64_t n = 0;
    for (const auto& a : page) n += a->length();
    rows.push_back(n);
  }
  return rows;
}

TEST(CutPages, SingleArraysAreCutByBytesSeveralStayOnePage) {
  // Ten rows in four parts: the rows per part round up, so the last part is short.
  std::vector<int64_t> values(10, 7);
  auto ints = columnar::Int64Array::from(values);
  auto bytes = uint64_t(ints->buffer_memory_size());
  struct Case {
    uint64_t max_page_bytes;
    std::vector<int64_t> rows;
  };
  for (const auto& c : std::vector<Case>{{bytes, {10}},
                                         {(bytes + 3) / 4, {3, 3, 3, 1}},
                                         {1, {1, 1, 1, 1, 1, 1, 1, 1, 1, 1}}}) {
    auto pages = cut_pages({ints}, c.max_page_bytes);
    ASSERT_TRUE(pages.has_value());
    EXPECT_EQ(page_rows(*pages), c.rows) << c.max_page_bytes;
  }
  auto together = cut_pages({ints, ints}, 1);
  EXPECT_EQ(page_rows(*together), (std::vector<int64_t>{20}));

  auto zero = cut_pages({ints}, 0);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error().kind(), quarn_core::QuarnErrorKind::InvalidInput);
}

TEST(ColumnIndexAllocator, NumbersAreDenseInRequestOrder) {
  ColumnIndexAllocator allocator;
  EXPECT_EQ(allocator.next_index(5), 0u);
  EXPECT_EQ(allocator.next_index(2), 1u);
  EXPECT_EQ(allocator.assignments(),
            (std::vector<std::pair<uint32_t, uint32_t>>{{5, 0}, {2, 1}}));
}

}  // namespace
}  // namespace quarn_encoding
