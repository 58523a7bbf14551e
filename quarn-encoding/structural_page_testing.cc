/*
 * Decodes a page decoder's drains and copies block values out for tests. The EXPECT macros record
 * a failure but do not return, so each helper tests the condition again and gives back what it has
 * so far, or nothing.
 */
#include "quarn-encoding/structural_page_testing.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quarn_encoding {

std::vector<DecodedPage> decode_drains(StructuralPageDecoder& decoder,
                                       const std::vector<uint64_t>& drains) {
  std::vector<DecodedPage> out;
  for (uint64_t n : drains) {
    auto task = decoder.drain(n);
    EXPECT_TRUE(task.has_value()) << task.error();
    if (!task) return out;
    auto page = std::move(**task).decode();
    EXPECT_TRUE(page.has_value()) << page.error();
    if (!page) return out;
    out.push_back(std::move(*page));
  }
  return out;
}

std::vector<uint32_t> u32_values(const DataBlock& block) {
  const auto* fixed = block.get_if<FixedWidthDataBlock>();
  EXPECT_NE(fixed, nullptr);
  if (!fixed) return {};
  EXPECT_EQ(fixed->bits_per_value, 32u);
  std::vector<uint32_t> out(fixed->num_values);
  // An empty vector may have a null data pointer, which `memcpy` should not be given.
  if (!out.empty()) std::memcpy(out.data(), fixed->data.data(), out.size() * 4);
  return out;
}

}  // namespace quarn_encoding
