#pragma once

// Small batches for the vector modules' tests.

#include <memory>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-index/vector/pq/product_quantizer.h"

namespace quarn_index::testing {

inline std::shared_ptr<const columnar::FixedSizeListArray> floats(std::vector<float> values,
                                                                  std::int32_t dim) {
  return fixed_size_list_from_values(columnar::Float32Array::from(std::move(values)), dim).value();
}

// `count` values uniform in [-1, 1), the same for the same seed.
inline std::vector<float> uniform_values(std::size_t count, unsigned seed) {
  std::mt19937 random(seed);
  std::uniform_real_distribution<float> uniform(-1.0f, 1.0f);
  std::vector<float> values(count);
  for (auto& v : values) v = uniform(random);
  return values;
}

// Nullable columns of these names, in this order.
inline columnar::RecordBatchRef make_batch(
    std::vector<std::pair<std::string, columnar::ArrayRef>> columns) {
  columnar::Fields fields;
  std::vector<columnar::ArrayRef> arrays;
  for (auto& [name, array] : columns) {
    fields.push_back(columnar::Field::make(name, array->type(), true));
    arrays.push_back(array);
  }
  return columnar::RecordBatch::make(columnar::Schema::make(fields), arrays).value();
}

}  // namespace quarn_index::testing
