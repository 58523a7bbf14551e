// Optimising indices after an append beside building them afresh, on local tables in a
// temporary folder: a table of `rows` rows (default 10^6) with the image table's `id`
// (random 32-digit hexadecimal texts) and a vector column of `dim` floats (default 768),
// its B-tree `id_idx` and legacy IVF_PQ `vec_idx` (sqrt(rows) partitions, dim / 16
// sub-vectors of 8 bits). For 1 % and 10 % more rows appended, each index is
//   optimised: `optimize_indices` of that index alone (num_indices_to_merge 1), and
//   rebuilt:   `create_index` of it with replace over the whole grown table,
// and both times are printed with the ratio. One run per figure; the operating system's
// page cache holds the files.
//
// Usage: bench_index_optimize [rows] [dim]

#include <fmt/format.h>

#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "platform/base/uuid.h"
#include "quarn/builder.h"
#include "quarn/dataset/write/insert.h"
#include "quarn/index/create.h"
#include "quarn/index/optimize.h"

namespace {

// Runs two independent rounds, one per growth percentage, each in its own temporary folder. A
// round writes a table, creates both indices, appends rows, then times the optimising and the
// rebuilding of each index in turn. The optimising has to come first: a rebuild covers the
// appended rows too and would leave nothing to merge. Data comes from fixed seeds, and the first
// error anywhere ends the process through must() and fail().
constexpr int64_t kBatchRows = 65'536;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "index optimize bench: {}\n", what);
  std::abort();
}

// Unwraps a result or ends the run with `what` in front of the error. The `if constexpr` is needed
// for results without a value, where there is nothing to move out and the return would not
// compile.
template <class T, class E>
T must(std::expected<T, E> value, const char* what) {
  if (!value) fail(fmt::format("{}: {}", what, value.error().to_string()));
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

columnar::SchemaRef schema(int32_t dim) {
  using columnar::DataType;
  using columnar::Field;
  return columnar::Schema::make({
      Field::make("id", DataType::utf8(), /*nullable=*/false),
      Field::make("vec", DataType::fixed_size_list(Field::make("item", DataType::float32()), dim)),
  });
}

// Builds all batches in memory before any is written; at the default size the vectors alone take
// about 3 GB (10^6 × 768 × 4 bytes). The last batch takes what remains: 1,000,000 rows give 15
// batches of 65,536 and one of 16,960.
std::vector<columnar::RecordBatchRef> batches(int64_t rows, int32_t dim, uint64_t seed) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<float> unit(-1.0f, 1.0f);
  std::vector<columnar::RecordBatchRef> out;
  for (int64_t start = 0; start < rows; start += kBatchRows) {
    const int64_t n = std::min(kBatchRows, rows - start);
    std::vector<std::string> ids;
    ids.reserve(size_t(n));
    // Each 64-bit draw is padded with zeros to 16 digits, so every id has exactly 32.
    for (int64_t i = 0; i < n; ++i) ids.push_back(fmt::format("{:016x}{:016x}", random(), random()));
    std::vector<std::string_view> views(ids.begin(), ids.end());
    std::vector<float> values(size_t(n) * size_t(dim));
    for (float& v : values) v = unit(random);
    auto vec = must(columnar::FixedSizeListArray::make(
                        columnar::Float32Array::from(std::move(values)), dim),
                    "vectors");
    out.push_back(must(columnar::RecordBatch::make(schema(dim),
                                                   {columnar::StringArray::from(views), vec}, n),
                       "batch"));
  }
  return out;
}

// Creates the table at `uri` when `existing` is null, and otherwise appends to `existing`, in
// which case `uri` is not used. The builder holds a pointer to `settings`, so that local must live
// until the insert has run.
quarn::Dataset write(const std::string& uri, const quarn::Dataset* existing, int64_t rows,
                     int32_t dim, uint64_t seed) {
  quarn::WriteSettings settings;
  settings.mode = quarn::TableWriteMode::Append;
  quarn::InsertBuilder builder = existing
                                     ? quarn::InsertBuilder{std::make_shared<const quarn::Dataset>(*existing), &settings}
                                     : quarn::InsertBuilder{uri, nullptr};
  quarn_core::Schema table = must(quarn_core::schema_from_arrow(*schema(dim)), "schema");
  // Field ids are assigned here only for a new table; an append passes the schema as converted.
  if (!existing) quarn_core::schema_assign_field_ids(table);
  return must(quarn::insert_builder_execute(
                  builder, table,
                  {schema(dim), quarn_sql::BatchStream::from_values(batches(rows, dim, seed))}),
              "write");
}

// Uses the steady clock, so a change of the system time during a long build cannot distort the
// figure.
double seconds_of(const std::function<void()>& run) {
  const auto start = std::chrono::steady_clock::now();
  run();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// `params` is a factory: each create or rebuild gets its own parameter object, which lives until
// the end of the calling statement.
struct Index {
  std::string name;
  std::string column;
  quarn_index::EngineIndexType type;
  std::function<std::unique_ptr<quarn::IndexParams>()> params;
};

}  // namespace

int main(int argc, char** argv) {
  const int64_t rows = argc > 1 ? std::atoll(argv[1]) : 1'000'000;
  const int32_t dim = argc > 2 ? std::atoi(argv[2]) : 768;
  // Text that is not a number is read as 0 by atoll and atoi, and so is refused here. The multiple
  // of 16 lets the vector divide evenly into dim / 16 sub-vectors of 16 floats, 48 of them for
  // 768.
  if (rows < 256 || dim < 16 || dim % 16 != 0) fail("rows >= 256 and dim a multiple of 16");

  const std::vector<Index> indices = {
      {"id_idx", "id", quarn_index::EngineIndexType::BTree,
       [] { return std::make_unique<quarn::ScalarIndexParams>(); }},
      {"vec_idx", "vec", quarn_index::EngineIndexType::Vector,
       [rows, dim] {
         quarn::IvfBuildParams ivf;
         // Rounded down, and taken from the starting row count: 10^6 rows give 1000 partitions,
         // and the rebuild over 1,100,000 rows still uses 1000.
         ivf.num_partitions = uint64_t(std::sqrt(double(rows)));
         ivf.max_iters = 20;
         quarn_index::PQBuildParams pq;
         pq.num_sub_vectors = size_t(dim / 16);
         pq.num_bits = 8;
         pq.max_iters = 20;
         pq.kmeans_redos = 1;
         pq.sample_rate = 256;
         return std::make_unique<quarn::VectorIndexParams>(
             std::vector<quarn::BuildStage>{ivf, pq}, quarn_linalg::DistanceType::L2,
             quarn::IndexFormatVersion::Legacy);
       }},
  };

  fmt::print("rows {} dim {}\n", rows, dim);
  fmt::print("{:<8} {:>6} {:>12} {:>12} {:>8}\n", "index", "more", "optimise s", "rebuild s",
             "ratio");
  for (int percent : {1, 10}) {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quarn-optimize-bench-" + base::Uuid::new_v4().to_string());
    quarn::Dataset dataset = write(dir.string(), nullptr, rows, dim, 1);
    for (const Index& index : indices) {
      const std::string column = index.column;
      must(quarn::create_index(dataset, std::span(&column, 1), index.type, index.name,
                               *index.params(), false),
           "create");
    }
    // With 10^6 rows this appends 10,000 or 100,000. The other seed keeps the new rows from
    // repeating the first ones.
    dataset = write(dir.string(), &dataset, rows * percent / 100, dim, 2);
    for (const Index& index : indices) {
      const double optimise = seconds_of([&] {
        must(quarn::optimize_indices(dataset, quarn::OptimizeOptions{1, {{index.name}}}),
             "optimize");
      });
      const std::string column = index.column;
      const double rebuild = seconds_of([&] {
        must(quarn::create_index(dataset, std::span(&column, 1), index.type, index.name,
                                 *index.params(), true),
             "rebuild");
      });
      // A ratio above 1 means that optimising was the faster of the two.
      fmt::print("{:<8} {:>5}% {:>12.3f} {:>12.3f} {:>8.2f}\n", index.name, percent, optimise,
                 rebuild, rebuild / optimise);
    }
    std::filesystem::remove_all(dir);
  }
  return 0;
}
