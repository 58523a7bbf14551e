/*
 * Turns literal C++ values into arrays and unwraps results, so a test can state input and expected
 * output on one line. The typed helpers go through `opt` or a `from` factory, where `std::nullopt`
 * marks a null slot; `dict` combines two of them. `must` takes the value out of a `Result`, and
 * the macro compares two arrays by logical equality and prints both on a mismatch.
 */
#pragma once

// Small array literals for the kernel tests.

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/columnar/pretty.h"

namespace columnar::compute::testing {

// C defaults to the array's own value type, so a braced list such as {3, std::nullopt, 1} converts
// to optionals without naming it. The span points into the by-value parameter `v` and is good only
// during the call.
template <class A, class C = typename A::CType>
ArrayRef opt(std::vector<std::optional<C>> v) {
  return A::from(std::span<const std::optional<C>>(v));
}
inline ArrayRef i32(std::vector<std::optional<int32_t>> v) { return opt<Int32Array>(std::move(v)); }
inline ArrayRef u32(std::vector<std::optional<uint32_t>> v) { return opt<UInt32Array>(std::move(v)); }
inline ArrayRef f32(std::vector<std::optional<float>> v) { return opt<Float32Array>(std::move(v)); }
inline ArrayRef f64(std::vector<std::optional<double>> v) { return opt<Float64Array>(std::move(v)); }
inline ArrayRef str(std::vector<std::optional<std::string_view>> v) {
  return StringArray::from(std::span<const std::optional<std::string_view>>(v));
}
// Keeps the concrete BooleanArray type, unlike its neighbours. A vector of optional<bool> is not
// the bit-packed vector<bool>, so a span can cover it.
inline std::shared_ptr<const BooleanArray> bools(std::vector<std::optional<bool>> v) {
  return BooleanArray::from(std::span<const std::optional<bool>>(v));
}
// A dictionary of strings with Int8 keys.
inline ArrayRef dict(std::vector<std::optional<int8_t>> keys,
                     std::vector<std::optional<std::string_view>> values) {
  // Keys are positions in `values`: keys {0, 1, 0} over {"z", "a"} read as z, a, z.
  auto d = DictionaryArray::make(opt<Int8Array>(std::move(keys)), str(std::move(values)));
  EXPECT_TRUE(d.has_value());
  return *d;
}

// The value of a result that the test expects to succeed (stops the test program with
// the error's text otherwise, since nothing useful can follow).
template <class T>
T must(Result<T> r) {
  if (!r) {
    ADD_FAILURE() << r.error().to_string();
    // Printed directly as well, because the abort ends the process before the test framework can
    // write its summary.
    std::fprintf(stderr, "unexpected error: %s\n", r.error().to_string().c_str());
    std::abort();
  }
  return std::move(*r);
}

// Each argument is bound once, so an expression like `must(sort(...))` runs a single time, and its
// temporary lives until the message is built.
#define QUARN_EXPECT_ARRAY(actual, expected)                                        \
  do {                                                                              \
    const auto& quarn_a_ = (actual);                                                \
    const auto& quarn_e_ = (expected);                                              \
    EXPECT_TRUE(array_equal(*quarn_a_, *quarn_e_))                                  \
        << "actual " << array_debug(*quarn_a_) << "\nexpected " << array_debug(*quarn_e_); \
  } while (false)

}  // namespace columnar::compute::testing
