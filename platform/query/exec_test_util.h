#pragma once

// Small tables and result renderings for the execution tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "platform/columnar/array.h"
#include "platform/query/execution_plan.h"
#include "platform/query/operators.h"

namespace query::testing {

template <class T>
T must(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "unexpected error: %s\n", r.error().to_string().c_str());
    std::abort();
  }
  return std::move(*r);
}

inline columnar::ArrayRef i64(std::vector<std::optional<int64_t>> v) {
  return columnar::Int64Array::from(std::span<const std::optional<int64_t>>(v));
}
inline columnar::ArrayRef f64(std::vector<std::optional<double>> v) {
  return columnar::Float64Array::from(std::span<const std::optional<double>>(v));
}
inline columnar::ArrayRef str(std::vector<std::optional<std::string_view>> v) {
  return columnar::StringArray::from(std::span<const std::optional<std::string_view>>(v));
}
inline columnar::ArrayRef bools(std::vector<std::optional<bool>> v) {
  return columnar::BooleanArray::from(std::span<const std::optional<bool>>(v));
}

// A batch whose schema is made of the columns' types under the given names.
inline RecordBatchRef batch(std::vector<std::string> names, std::vector<columnar::ArrayRef> cols) {
  columnar::Fields fields;
  for (size_t i = 0; i < names.size(); ++i)
    fields.push_back(columnar::Field::make(names[i], cols[i]->type()));
  auto b = columnar::RecordBatch::make(columnar::Schema::make(fields), std::move(cols));
  if (!b) std::abort();
  return *b;
}

inline std::string cell(const columnar::ArrayRef& a, int64_t i) {
  if (a->is_null(i)) return "NULL";
  auto v = ScalarValue::from_array(a, i);
  if (!v) return "?";
  std::string s = v->scalar().to_string();
  return s;
}

// Every row as "v1|v2|...", in output order.
inline std::vector<std::string> rows(const std::vector<RecordBatchRef>& batches) {
  std::vector<std::string> out;
  for (const auto& b : batches)
    for (int64_t r = 0; r < b->num_rows(); ++r) {
      std::string line;
      for (int c = 0; c < b->num_columns(); ++c) line += (c ? "|" : "") + cell(b->column(c), r);
      out.push_back(line);
    }
  return out;
}
inline std::vector<std::string> sorted_rows(const std::vector<RecordBatchRef>& batches) {
  auto r = rows(batches);
  std::sort(r.begin(), r.end());
  return r;
}

inline PlanRef memory(std::vector<std::vector<RecordBatchRef>> parts) {
  SchemaRef schema = parts[0].empty() ? nullptr : parts[0][0]->schema();
  for (const auto& p : parts)
    if (!p.empty()) schema = p[0]->schema();
  return must(memory_exec(schema, std::move(parts)));
}

}  // namespace query::testing
