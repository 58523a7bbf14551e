#pragma once

// `ColumnarValue`: what a function is given and returns when it runs over a batch: either
// an array of the batch's rows or one scalar that stands for every row. Cheap to copy.

#include <cstdint>
#include <variant>

#include "platform/columnar/array.h"
#include "platform/query/scalar_value.h"

namespace query {

class ColumnarValue {
 public:
  ColumnarValue(columnar::ArrayRef array) : value_(std::move(array)) {}  // NOLINT: implicit
  ColumnarValue(ScalarValue scalar) : value_(std::move(scalar)) {}       // NOLINT: implicit

  bool is_scalar() const { return std::holds_alternative<ScalarValue>(value_); }
  const ScalarValue* scalar() const { return std::get_if<ScalarValue>(&value_); }
  const columnar::ArrayRef* array() const { return std::get_if<columnar::ArrayRef>(&value_); }
  const columnar::DataType& data_type() const;

  // The value as an array of `rows` slots (a scalar repeated; an array must already have
  // `rows` slots, else an Execution error).
  Result<columnar::ArrayRef> to_array(int64_t rows) const;

 private:
  std::variant<columnar::ArrayRef, ScalarValue> value_;
};

}  // namespace query
