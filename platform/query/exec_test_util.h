/*
 * Builds small columns, batches and in-memory plans for tests, and turns result batches back into
 * strings that are easy to compare. Column helpers take optional values, with nullopt as null;
 * batch joins columns under names, and memory wraps batches as the partitions of a plan. On the
 * way back, rows renders through cell, and sorted_rows orders that output. Setup failures abort
 * the process instead of being reported as test failures.
 */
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

// Unwraps a result or prints its error and aborts. The function has to return a T, so it cannot
// use the gtest ASSERT macros, which need a void function.
template <class T>
T must(Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "unexpected error: %s\n", r.error().to_string().c_str());
    std::abort();
  }
  return std::move(*r);
}

inline columnar::ArrayRef i32(std::vector<std::optional<int32_t>> v) {
  return columnar::Int32Array::from(std::span<const std::optional<int32_t>>(v));
}
inline columnar::ArrayRef u64(std::vector<std::optional<uint64_t>> v) {
  return columnar::UInt64Array::from(std::span<const std::optional<uint64_t>>(v));
}
inline columnar::ArrayRef i64(std::vector<std::optional<int64_t>> v) {
  return columnar::Int64Array::from(std::span<const std::optional<int64_t>>(v));
}
inline columnar::ArrayRef f32(std::vector<std::optional<float>> v) {
  return columnar::Float32Array::from(std::span<const std::optional<float>>(v));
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
  // Types are read from the columns before cols is moved below. There must be at least as many
  // columns as names, since cols is indexed by the position of each name.
  columnar::Fields fields;
  for (size_t i = 0; i < names.size(); ++i)
    fields.push_back(columnar::Field::make(names[i], cols[i]->type()));
  auto b = columnar::RecordBatch::make(columnar::Schema::make(fields), std::move(cols));
  if (!b) std::abort();
  return *b;
}

inline std::string cell(const columnar::ArrayRef& a, int64_t i) {
  // Nulls are settled first, so "?" marks only a value that could not be read as a scalar.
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
// For results whose row order is not fixed. The order is that of the text, not of the values, so
// "10" comes before "9".
inline std::vector<std::string> sorted_rows(const std::vector<RecordBatchRef>& batches) {
  auto r = rows(batches);
  std::sort(r.begin(), r.end());
  return r;
}

inline PlanRef memory(std::vector<std::vector<RecordBatchRef>> parts) {
  // Needs at least one partition, though it may be empty. The loop then takes the schema of the
  // last partition that has a batch, so with an empty first partition and a filled second one the
  // second supplies it.
  SchemaRef schema = parts[0].empty() ? nullptr : parts[0][0]->schema();
  for (const auto& p : parts)
    if (!p.empty()) schema = p[0]->schema();
  return must(memory_exec(schema, std::move(parts)));
}

// The batch of the SQL semantics table (standard SQL answers for its expressions), shared
// by the engine's own run of the table and the filter planner's.
inline RecordBatchRef sql_semantics_batch() {
  // Empty braces stand for null here. The temporary vector lives until the end of the full
  // statement, so the span over it stays valid during the call.
  auto int8s = columnar::Int8Array::from(
      std::span<const std::optional<int8_t>>(std::vector<std::optional<int8_t>>{100, -1, {}, 0}));
  auto uint8s = columnar::UInt8Array::from(
      std::span<const std::optional<uint8_t>>(std::vector<std::optional<uint8_t>>{255, 0, 1, {}}));
  // Days since 1970-01-01, lined up with column t: 19753 is 2024-01-31 and 0 is 1970-01-01, so the
  // first two rows agree, while 1 is 1970-01-02 against the text 1970-01-03.
  auto dates = columnar::Date32Array::from(
      std::span<const std::optional<int32_t>>(std::vector<std::optional<int32_t>>{19753, 0, 0, 1}));
  // Columns p and q pair null with true and with false on either side, which covers the mixed
  // cases of three-valued logic.
  return batch({"i8", "u8", "z", "n", "s", "digits", "t", "d", "p", "q", "u"},
               {int8s, uint8s, i64({0, 2, std::nullopt, 5}), i64({10, 7, 3, std::nullopt}),
                str({"10", "x", std::nullopt, "2024-01-31"}), str({"10", "9", std::nullopt, "-1"}),
                str({"2024-01-31", "1970-01-01", std::nullopt, "1970-01-03"}), dates,
                bools({true, false, std::nullopt, std::nullopt}),
                bools({std::nullopt, std::nullopt, false, true}),
                str({"École", "ecole", std::nullopt, "éa"})});
}

}  // namespace query::testing
