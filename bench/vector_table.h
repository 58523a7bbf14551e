#pragma once

// What the vector-index benchmarks share: a table of one non-null fixed-size float column
// "vec", written as the first version of a new table in batches and opened; the exact
// nearest rows of queries over the same vectors, and the recall of found rows against them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "quarn/builder.h"
#include "quarn/dataset/write/insert.h"

namespace bench {

// The values of rows [first, first + n), n × dim floats.
using VectorRows = std::function<std::vector<float>(std::size_t first, std::size_t n)>;

// `rows` rows of `dim` floats under `dir`, made by `values` in batches of `batch_rows`, then
// opened. A failed write or open is returned as the engine's error.
inline quarn_core::Result<quarn::DatasetPtr> write_vector_table(const std::filesystem::path& dir,
                                                                int32_t dim, std::size_t rows,
                                                                const VectorRows& values,
                                                                std::size_t batch_rows = 10'000) {
  std::filesystem::create_directories(dir);
  auto arrow = columnar::Schema::make({columnar::Field::make(
      "vec", columnar::DataType::fixed_size_list(columnar::DataType::float32(), dim), false)});
  quarn_core::Schema schema = *quarn_core::schema_from_arrow(*arrow);
  quarn_core::schema_assign_field_ids(schema);
  std::size_t written = 0;
  auto batches = quarn_sql::BatchStream::from_fn(
      [&]() -> std::optional<quarn_core::Result<columnar::RecordBatchRef>> {
        if (written == rows) return std::nullopt;
        const std::size_t n = std::min(batch_rows, rows - written);
        std::vector<float> batch = values(written, n);
        written += n;
        auto list =
            *columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::move(batch)), dim);
        return *columnar::RecordBatch::make(arrow, {list}, int64_t(n));
      });
  quarn::InsertBuilder builder{dir.string(), nullptr};
  auto inserted = quarn::insert_builder_execute(builder, schema, {arrow, std::move(batches)});
  if (!inserted) return std::unexpected(std::move(inserted).error());
  auto opened = quarn::DatasetBuilder::from_uri(dir.string()).load();
  if (!opened) return std::unexpected(std::move(opened).error());
  return std::make_shared<const quarn::Dataset>(std::move(*opened));
}

// The exact `k` nearest rows (squared L2, by position) of each of the `queries.size() / dim`
// queries among the `vectors.size() / dim` rows.
inline std::vector<std::vector<uint64_t>> exact_neighbours(const std::vector<float>& vectors,
                                                           const std::vector<float>& queries,
                                                           std::size_t dim, std::size_t k) {
  const std::size_t rows = vectors.size() / dim;
  std::vector<std::vector<uint64_t>> out(queries.size() / dim);
  std::vector<std::pair<float, uint64_t>> scored(rows);
  for (std::size_t q = 0; q < out.size(); ++q) {
    const float* query = queries.data() + q * dim;
    for (std::size_t r = 0; r < rows; ++r) {
      const float* row = vectors.data() + r * dim;
      float d = 0;
      for (std::size_t e = 0; e < dim; ++e) d += (row[e] - query[e]) * (row[e] - query[e]);
      scored[r] = {d, r};
    }
    const std::size_t kept = std::min(k, rows);
    std::partial_sort(scored.begin(), scored.begin() + kept, scored.end());
    for (std::size_t i = 0; i < kept; ++i) out[q].push_back(scored[i].second);
  }
  return out;
}

// The share of the exact rows that were found, over every query (k rows each).
inline double recall(const std::vector<std::vector<uint64_t>>& found,
                     const std::vector<std::vector<uint64_t>>& exact, std::size_t k) {
  std::size_t hits = 0;
  for (std::size_t q = 0; q < exact.size(); ++q) {
    for (uint64_t id : found[q]) {
      hits += std::count(exact[q].begin(), exact[q].end(), id) > 0 ? 1 : 0;
    }
  }
  return double(hits) / double(exact.size() * k);
}

}  // namespace bench
