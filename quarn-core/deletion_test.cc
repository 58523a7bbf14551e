/*
 * Checks which form a deletion vector takes as it grows and in what order its offsets come out.
 * The first test feeds sized and unsized sources around the threshold of 5000; the second compares
 * the iterators of a set and of a bitmap with one ascending list. A sized source goes in as a
 * vector through the span overload, an unsized one through an iterator that keeps the default
 * hint.
 */
#include "quarn-core/deletion.h"

#include <gtest/gtest.h>

#include <numeric>

namespace quarn_core {
namespace {

// A source that does not know how long it is.
class UnsizedIterator final : public U32Iterator {
 public:
  explicit UnsizedIterator(std::vector<uint32_t> values) : values_(std::move(values)) {}
  std::optional<uint32_t> next() override {
    if (pos_ == values_.size()) return std::nullopt;
    return values_[pos_++];
  }

 private:
  std::vector<uint32_t> values_;
  size_t pos_ = 0;
};

// The values 0 to n - 1 are distinct, so the length after extend must equal the count.
std::vector<uint32_t> iota(uint32_t n) {
  std::vector<uint32_t> values(n);
  std::iota(values.begin(), values.end(), 0);
  return values;
}

std::vector<uint32_t> drain(U32Iterator& it) {
  std::vector<uint32_t> values;
  while (auto v = it.next()) values.push_back(*v);
  return values;
}

TEST(DeletionVector, FormChosenByTheThreshold) {
  struct Case {
    const char* name;
    uint32_t count;
    bool sized;
    bool bitmap;
  };
  const Case cases[] = {
      {"4999 sized", 4999, true, false},
      {"5000 sized", 5000, true, true},
      {"5000 unsized", 5000, false, false},
      {"5001 unsized", 5001, false, true},
  };
  for (const Case& c : cases) {
    DeletionVector vector;
    std::vector<uint32_t> values = iota(c.count);
    if (c.sized) {
      vector.extend(values);
    } else {
      UnsizedIterator it(values);
      vector.extend(it);
    }
    EXPECT_EQ(vector.is_bitmap(), c.bitmap) << c.name;
    EXPECT_EQ(vector.is_set(), !c.bitmap) << c.name;
    EXPECT_EQ(vector.len(), c.count) << c.name;
  }

  DeletionVector none;
  // An empty span reports an upper bound of 0, which makes extend return before it creates a set.
  none.extend(std::span<const uint32_t>());
  EXPECT_TRUE(none.is_none());
  EXPECT_EQ(none.len(), 0u);

  // A set grows into a bitmap once past the threshold, and a bitmap stays a bitmap.
  DeletionVector growing;
  growing.extend(iota(4999));
  // Lies outside 0 to 4998, so the set really grows to 5000, which is not yet over the limit.
  std::vector<uint32_t> one_more = {7000};
  growing.extend(one_more);
  EXPECT_TRUE(growing.is_set());
  EXPECT_EQ(growing.len(), 5000u);
  std::vector<uint32_t> another = {7001};
  growing.extend(another);
  EXPECT_TRUE(growing.is_bitmap());
  EXPECT_EQ(growing.len(), 5001u);
  DeletionVector big(Bitmap32::of(one_more));
  // 7000 is already present, so the length stays 1.
  big.extend(one_more);
  EXPECT_TRUE(big.is_bitmap());
  EXPECT_EQ(big.len(), 1u);
}

TEST(DeletionVector, IterationOrder) {
  DeletionVector set;
  std::vector<uint32_t> shuffled = {90, 3, 41, 7, 12};
  set.extend(shuffled);
  ASSERT_TRUE(set.is_set());
  std::vector<uint32_t> ascending = {3, 7, 12, 41, 90};
  EXPECT_EQ(drain(*set.to_sorted_iter()), ascending);
  EXPECT_EQ(set.sorted_offsets(), ascending);
  auto borrowed = drain(*set.iter());
  // Hash order is unspecified, so the values are sorted before comparing.
  std::sort(borrowed.begin(), borrowed.end());
  EXPECT_EQ(borrowed, ascending);
  // Passed by value, so the set is copied and can still be queried below.
  EXPECT_EQ(drain(*deletion_vector_iter(set)), ascending);

  DeletionVector bitmap(Bitmap32::of(shuffled));
  EXPECT_EQ(drain(*bitmap.iter()), ascending);
  EXPECT_EQ(drain(*deletion_vector_sorted_offsets(bitmap)), ascending);
  EXPECT_TRUE(drain(*DeletionVector().to_sorted_iter()).empty());
  EXPECT_TRUE(bitmap.contains(41));
  EXPECT_FALSE(set.contains(42));
}

}  // namespace
}  // namespace quarn_core
