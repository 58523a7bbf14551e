#pragma once

// For tests: the values of a decoded fixed-width block of T-bit values, checked to hold
// exactly that many bytes.

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "quarn-encoding/data.h"

namespace quarn_encoding {

template <class T>
std::vector<T> fixed_values(const DataBlock& block) {
  const auto* fixed = block.get_if<FixedWidthDataBlock>();
  EXPECT_NE(fixed, nullptr) << block.debug();
  if (fixed == nullptr) return {};
  EXPECT_EQ(fixed->bits_per_value, 8 * sizeof(T));
  std::vector<T> out(fixed->num_values);
  EXPECT_EQ(fixed->data.size(), out.size() * sizeof(T));
  if (out.empty() || fixed->data.size() < out.size() * sizeof(T)) return out;
  std::memcpy(out.data(), fixed->data.data(), out.size() * sizeof(T));
  return out;
}

}  // namespace quarn_encoding
