// Adding the column `x * 2` to a local table of 10^6 Int32 rows (one fragment) against
// rewriting the whole table with that column. `add_columns` reads only `x` and writes one
// new data file holding the new column beside the untouched old file; the rewrite reads
// every row, computes the new values in plain code and writes a new table of both columns.
// `vs_rewrite` is the mean time of the add divided by that of the rewrite in the same run
// (goal: well below 1, since the add writes half the bytes and copies nothing).
//
// Each iteration of the add names a new column on the latest version, so the table grows
// one file per iteration; the add only ever reads the first file.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>

#include "platform/base/uuid.h"
#include "platform/columnar/array.h"
#include "quarn/builder.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/schema_evolution/add_columns.h"
#include "quarn/dataset/write/insert.h"

namespace {

constexpr uint32_t kRows = 1000000;

[[noreturn]] void fail(const quarn_core::QuarnError& error) {
  fmt::print(stderr, "{}\n", error.to_string());
  std::abort();
}

quarn_core::Schema schema_of(std::vector<std::string> names) {
  columnar::Fields fields;
  for (std::string& name : names)
    fields.push_back(columnar::Field::make(std::move(name), columnar::DataType::int32()));
  quarn_core::Schema schema = *quarn_core::schema_from_arrow(*columnar::Schema::make(fields));
  quarn_core::schema_assign_field_ids(schema);
  return schema;
}

std::filesystem::path new_dir() {
  auto dir = std::filesystem::temp_directory_path() /
             ("quarn-add-columns-bench-" + base::Uuid::new_v4().to_string());
  std::filesystem::create_directories(dir);
  return dir;
}

quarn::Dataset write_table(const std::filesystem::path& dir, const quarn_core::Schema& schema,
                           std::vector<columnar::ArrayRef> columns) {
  const columnar::SchemaRef arrow = quarn_core::schema_to_arrow(schema);
  auto batch = *columnar::RecordBatch::make(arrow, std::move(columns), kRows);
  quarn::WriteSettings settings;
  settings.mode = quarn::TableWriteMode::Create;
  settings.use_v2_manifest_paths = true;
  auto made = quarn::insert_builder_execute(
      {dir.string(), &settings}, schema,
      {arrow, quarn_sql::BatchStream::from_values({std::move(batch)})});
  if (!made) fail(made.error());
  return *made;
}

columnar::ArrayRef x_values() {
  std::vector<int32_t> x(kRows);
  for (uint32_t i = 0; i < kRows; ++i) x[i] = int32_t(i);
  return columnar::Int32Array::from(std::move(x));
}

double g_rewrite_ms = 0;

double elapsed_ms(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_RewriteTable(benchmark::State& state) {
  const auto source_dir = new_dir();
  const quarn::Dataset source = write_table(source_dir, schema_of({"x"}), {x_values()});
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const auto dir = new_dir();
    const auto start = std::chrono::steady_clock::now();
    auto scanner = quarn::new_dataset_scanner(std::make_shared<const quarn::Dataset>(source));
    if (!scanner) fail(scanner.error());
    auto batch = quarn::scanner_collect_batch(*scanner);
    if (!batch) fail(batch.error());
    const auto& x = static_cast<const columnar::Int32Array&>(*(*batch)->column(0));
    std::vector<int32_t> y(size_t(x.length()));
    for (int64_t i = 0; i < x.length(); ++i) y[size_t(i)] = x.value(i) * 2;
    write_table(dir, schema_of({"x", "y"}),
                {(*batch)->column(0), columnar::Int32Array::from(std::move(y))});
    total += elapsed_ms(start);
    ++n;
    std::filesystem::remove_all(dir);
  }
  std::filesystem::remove_all(source_dir);
  g_rewrite_ms = n ? total / double(n) : 0;
  state.counters["mean_ms"] = g_rewrite_ms;
}
BENCHMARK(BM_RewriteTable)->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_AddColumnsExpression(benchmark::State& state) {
  const auto dir = new_dir();
  quarn::Dataset dataset = write_table(dir, schema_of({"x"}), {x_values()});
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    const std::string name = fmt::format("y{}", n);
    const auto start = std::chrono::steady_clock::now();
    auto added = quarn::add_columns(dataset, quarn::Expressions{{{name, "x * 2"}}});
    total += elapsed_ms(start);
    if (!added) fail(added.error());
    ++n;
  }
  std::filesystem::remove_all(dir);
  const double mean = n ? total / double(n) : 0;
  state.counters["mean_ms"] = mean;
  state.counters["vs_rewrite"] = g_rewrite_ms > 0 ? mean / g_rewrite_ms : 0;
}
BENCHMARK(BM_AddColumnsExpression)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
