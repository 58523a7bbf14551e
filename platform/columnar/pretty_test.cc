/*
 * Pins the exact texts of array_debug and value_to_string, including line breaks, commas and the
 * omission line, by comparing them with literal strings. Arrays are built with the library's own
 * factories and builders, so a change of layout in the printer shows up here.
 */
#include "platform/columnar/pretty.h"

#include <gtest/gtest.h>

#include <cmath>

#include "platform/columnar/builder.h"

namespace columnar {
namespace {

TEST(PrettyTest, PrimitiveAndStringDebugTexts) {
  std::vector<std::optional<int32_t>> v = {1, std::nullopt, 3};
  EXPECT_EQ(array_debug(*Int32Array::from(std::span<const std::optional<int32_t>>(v))),
            "PrimitiveArray<Int32>\n[\n  1,\n  null,\n  3,\n]");
  // 0.1f must print as "0.1", which holds only if it is formatted as a float and not widened to
  // double.
  EXPECT_EQ(array_debug(*Float32Array::from({1.0f, 0.1f, std::nanf(""), INFINITY})),
            "PrimitiveArray<Float32>\n[\n  1.0,\n  0.1,\n  NaN,\n  inf,\n]");
  EXPECT_EQ(array_debug(*StringArray::from({"a", "b\"c"})),
            "StringArray\n[\n  \"a\",\n  \"b\\\"c\",\n]");
  EXPECT_EQ(array_debug(*NullArray::make(2)), "NullArray(2)");
  EXPECT_EQ(array_debug(*BinaryArray::from({"\x01\x02"})), "BinaryArray\n[\n  [1, 2],\n]");
  Decimal128Builder d(DataType::decimal128(5, 2), 0);
  // At scale 2, -5 needs zeros in front of its single digit, while 12345 only needs the point
  // inserted.
  d.append(-5);
  d.append(12345);
  EXPECT_EQ(array_debug(*d.finish()), "PrimitiveArray<Decimal128>\n[\n  -0.05,\n  123.45,\n]");
}

TEST(PrettyTest, LongArraysShowTheOmissionLine) {
  // With 25 slots, 10 are shown at each end and 5 are left out.
  std::vector<int64_t> v(25);
  for (int i = 0; i < 25; ++i) v[static_cast<size_t>(i)] = i;
  std::string text = array_debug(*Int64Array::from(std::move(v)));
  std::string expected = "PrimitiveArray<Int64>\n[\n";
  for (int i = 0; i < 10; ++i) expected += fmt::format("  {},\n", i);
  expected += "  ...5 elements...,\n";
  for (int i = 15; i < 25; ++i) expected += fmt::format("  {},\n", i);
  expected += "]";
  EXPECT_EQ(text, expected);
  // Twenty is the largest length that prints without an omission line.
  std::vector<int64_t> twenty(20, 1);
  EXPECT_EQ(array_debug(*Int64Array::from(std::move(twenty))).find("..."), std::string::npos);
}

TEST(PrettyTest, NestedDebugAndValueTexts) {
  auto fsl = *FixedSizeListArray::make(Int8Array::from({1, 2, 3, 4}), 2);
  // Only the first line of each inner array is indented; its values and closing bracket are not.
  EXPECT_EQ(array_debug(*fsl),
            "FixedSizeListArray<2>\n[\n  PrimitiveArray<Int8>\n[\n  1,\n  2,\n],\n  "
            "PrimitiveArray<Int8>\n[\n  3,\n  4,\n],\n]");
  EXPECT_EQ(value_to_string(*fsl, 1), "[3, 4]");
  auto st = *StructArray::make({Field::make("a", DataType::utf8())}, {StringArray::from({"x"})});
  EXPECT_EQ(value_to_string(*st, 0), "{a: x}");
  EXPECT_EQ(array_debug(*st),
            "StructArray\n-- validity: \n[\n  valid,\n]\n[\n-- child 0: \"a\" (Utf8)\n"
            "StringArray\n[\n  \"x\",\n]\n]");
  auto dict = *DictionaryArray::make(Int8Array::from({1, 0}), StringArray::from({"p", "q"}));
  EXPECT_EQ(value_to_string(*dict, 0), "q");
  // The byte 0x0a checks that the leading zero is kept.
  EXPECT_EQ(value_to_string(*BinaryArray::from({"\x0a\xff"}), 0), "0aff");
}

}  // namespace
}  // namespace columnar
