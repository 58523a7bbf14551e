/*
 * Checks the tensor conversions with a round trip for each supported element type, a sliced array,
 * and a table of malformed tensors whose error kind and text are compared exactly. Two small
 * builders feed the tests: one wraps values as a list, the other makes a zero-filled message from
 * a type number, a shape and a byte count that need not fit together.
 */
#include "quarn-index/vector/tensor.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quarn_index {
namespace {

using columnar::FixedSizeListArray;
using quarn::index::pb::Tensor;
using quarn_core::QuarnErrorKind;

std::shared_ptr<const FixedSizeListArray> fsl(columnar::ArrayRef values, int32_t size) {
  return FixedSizeListArray::make(std::move(values), size).value();
}

TEST(Tensor, RoundTripsKeepValuesWidthAndType) {
  // Six values at width 3 make two rows per type. The largest 16-, 32- and 64-bit integers come
  // back right only if every byte of an element is kept.
  const std::vector<columnar::ArrayRef> values = {
      columnar::Float16Array::from({0x3c00, 0x4000, 0x7e00, 0x0001, 0xc000, 0x0000}),
      columnar::Float32Array::from({1.5f, -2.0f, 3.25f, 0.0f, 1e30f, -0.0f}),
      columnar::Float64Array::from({1.5, -2.0, 3.25, 0.0, 1e300, -0.0}),
      columnar::UInt8Array::from({0, 1, 2, 254, 255, 7}),
      columnar::UInt16Array::from({0, 1, 2, 65535, 9, 7}),
      columnar::UInt32Array::from({0, 1, 2, 4294967295u, 9, 7}),
      columnar::UInt64Array::from({0, 1, 2, ~0ull, 9, 7}),
  };
  for (const auto& v : values) {
    const auto array = fsl(v, 3);
    const auto tensor = tensor_from_fixed_size_list(*array).value();
    EXPECT_EQ(std::vector<std::uint32_t>(tensor.shape().begin(), tensor.shape().end()),
              (std::vector<std::uint32_t>{2, 3}));
    const auto back = tensor_to_fixed_size_list(tensor).value();
    EXPECT_EQ(back->list_size(), 3);
    EXPECT_FALSE(back->nulls().has_value());
    EXPECT_EQ(back->value_field()->name(), "item");
    EXPECT_TRUE(back->value_field()->nullable());
    EXPECT_TRUE(columnar::array_equal(*back, *array)) << v->type().to_string();
  }
}

TEST(Tensor, SlicedArraysStoreOnlyTheirOwnRows) {
  const auto array = fsl(columnar::Float32Array::from({1, 2, 3, 4, 5, 6}), 2);
  // The slice drops row [1, 2] and leaves [3, 4] and [5, 6]: four floats, hence the 16 bytes
  // expected below.
  const auto tail = std::static_pointer_cast<const FixedSizeListArray>(array->slice(1, 2));
  const auto tensor = tensor_from_fixed_size_list(*tail).value();
  EXPECT_EQ(tensor.data().size(), 16u);
  const auto back = tensor_to_fixed_size_list(tensor).value();
  EXPECT_TRUE(columnar::array_equal(*back, *tail));
}

Tensor tensor(int type, std::vector<std::uint32_t> shape, std::size_t bytes) {
  Tensor t;
  // The cast lets a case store a number outside the supported range, such as 8 or -1.
  t.set_data_type(static_cast<quarn::index::pb::TensorDataType>(type));
  for (auto s : shape) t.add_shape(s);
  t.set_data(std::string(bytes, '\0'));
  return t;
}

TEST(Tensor, StoredTensorsThatDoNotFormAnArrayAreRefused) {
  // Two rows of three 4-byte floats need 24 bytes. This valid message from the same builder shows
  // that the cases below fail through their own type, shape or size.
  const auto ok = tensor_to_fixed_size_list(tensor(quarn::index::pb::Float32, {2, 3}, 24)).value();
  EXPECT_EQ(ok->length(), 2);
  EXPECT_EQ(ok->list_size(), 3);
  struct Case {
    Tensor tensor;
    std::string text;
  };
  // Each tensor is built to reach one particular check. Shape [1, 2, 3] has the right 24 bytes, so
  // only its dimension count can refuse it; 20 bytes make 5 floats where 6 are needed; the two
  // huge sides test that their product is not cut to 32 bits.
  const std::vector<Case> cases = {
      {tensor(quarn::index::pb::Float32, {768}, 0), "only accept 2-D tensor shape, got: [768]"},
      {tensor(quarn::index::pb::Float32, {1, 2, 3}, 24),
       "only accept 2-D tensor shape, got: [1, 2, 3]"},
      {tensor(quarn::index::pb::Float32, {2, 3}, 20),
       "Tensor shape [2, 3] does not match to data len: 5"},
      {tensor(quarn::index::pb::Float64, {2, 3}, 47),
       "Tensor shape [2, 3] does not match to data len: 5"},
      {tensor(quarn::index::pb::Float32, {4294967295u, 4294967295u}, 8),
       "Tensor shape [4294967295, 4294967295] does not match to data len: 2"},
      {tensor(quarn::index::pb::Bfloat16, {1, 2}, 4), "pb tensor type not supported: Bfloat16"},
      {tensor(8, {1, 2}, 2), "pb tensor type not supported: 8"},
      {tensor(-1, {1, 2}, 2), "pb tensor type not supported: -1"},
      {tensor(quarn::index::pb::Uint8, {3, 0}, 0), "Tensor rows of 0 elements are not supported"},
  };
  for (const auto& c : cases) {
    const auto result = tensor_to_fixed_size_list(c.tensor);
    // Stops the test here, since a successful result has no error to read in the lines below.
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().kind(), QuarnErrorKind::Index);
    EXPECT_EQ(result.error().text(), c.text);
  }
  // The writing direction refuses too: Int32 has no case in its type switch.
  const auto ints = fsl(columnar::Int32Array::from({1, 2}), 2);
  const auto refused = tensor_from_fixed_size_list(*ints);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Index);
  EXPECT_EQ(refused.error().text(), "pb tensor type not supported: Int32");
}

}  // namespace
}  // namespace quarn_index
