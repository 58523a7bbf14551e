/*
 * Reports the type of a value and turns it into an array, repeating a scalar by taking slot 0 of
 * its one-slot array for each row.
 */
#include "platform/query/columnar_value.h"

#include <fmt/format.h>

#include <vector>

#include "platform/columnar/compute/selection.h"

namespace query {

const columnar::DataType& ColumnarValue::data_type() const {
  if (const auto* s = scalar()) return s->data_type();
  return (*array())->type();
}

Result<columnar::ArrayRef> ColumnarValue::to_array(int64_t rows) const {
  if (const auto* a = array()) {
    if ((*a)->length() != rows) {
      return std::unexpected(QueryError::execution(
          fmt::format("Array of {} rows where {} were expected", (*a)->length(), rows)));
    }
    return *a;
  }
  // One row needs no repeating, so the scalar's own array is enough.
  if (rows == 1) return scalar()->to_array();
  // Zero rows give an empty index list and so an empty array.
  std::vector<int32_t> zeros(static_cast<size_t>(rows), 0);
  auto indices = columnar::Int32Array::from(std::move(zeros));
  auto out = columnar::compute::take(*scalar()->to_array(), *indices);
  if (!out) return std::unexpected(arrow_error(out.error()));
  return *out;
}

}  // namespace query
