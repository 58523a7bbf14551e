// Changing the type of an Int32 column `x` to Int64 on a local table of N rows (one
// fragment, default 10^6; `--rows=N` sets it) against adding the same values as a new column
// by the expression `CAST(x AS BIGINT)`. Both read `x`, convert and write one new data file;
// the type change also gives `x` a new id and drops the old file from the fragment.
// `vs_add` is the mean time of the type change divided by that of the add in the same run
// (goal: close to 1, the cast costing no more than evaluating the expression).
//
// Every iteration starts from a freshly written table (not timed).

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include "platform/base/uuid.h"
#include "platform/columnar/array.h"
#include "quarn/builder.h"
#include "quarn/dataset/schema_evolution/add_columns.h"
#include "quarn/dataset/schema_evolution/alter_columns.h"
#include "quarn/dataset/write/insert.h"

namespace {

uint32_t g_rows = 1000000;
double g_add_ms = 0;

[[noreturn]] void fail(const quarn_core::QuarnError& error) {
  fmt::print(stderr, "{}\n", error.to_string());
  std::abort();
}

// A new table of one Int32 column x = 0, 1, 2, ... in a folder of its own.
quarn::Dataset write_table(const std::filesystem::path& dir) {
  auto arrow = columnar::Schema::make({columnar::Field::make("x", columnar::DataType::int32())});
  quarn_core::Schema schema = *quarn_core::schema_from_arrow(*arrow);
  quarn_core::schema_assign_field_ids(schema);
  std::vector<int32_t> x(g_rows);
  for (uint32_t i = 0; i < g_rows; ++i) x[i] = int32_t(i);
  auto batch = *columnar::RecordBatch::make(arrow, {columnar::Int32Array::from(std::move(x))},
                                            g_rows);
  quarn::WriteSettings settings;
  settings.mode = quarn::TableWriteMode::Create;
  auto made = quarn::insert_builder_execute(
      {dir.string(), &settings}, schema,
      {arrow, quarn_sql::BatchStream::from_values({std::move(batch)})});
  if (!made) fail(made.error());
  return *made;
}

template <typename Change>
double run(benchmark::State& state, const Change& change) {
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto dir = std::filesystem::temp_directory_path() /
                     ("quarn-alter-columns-bench-" + base::Uuid::new_v4().to_string());
    std::filesystem::create_directories(dir);
    quarn::Dataset dataset = write_table(dir);
    state.ResumeTiming();
    const auto start = std::chrono::steady_clock::now();
    auto done = change(dataset);
    total += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                 .count();
    if (!done) fail(done.error());
    ++n;
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  const double mean = n ? total / double(n) : 0;
  state.counters["mean_ms"] = mean;
  state.counters["rows"] = double(g_rows);
  return mean;
}

void BM_AddColumnsCast(benchmark::State& state) {
  g_add_ms = run(state, [](quarn::Dataset& dataset) {
    return quarn::add_columns(dataset, quarn::Expressions{{{"y", "CAST(x AS BIGINT)"}}});
  });
}

void BM_AlterColumnsInt32ToInt64(benchmark::State& state) {
  const double mean = run(state, [](quarn::Dataset& dataset) {
    return quarn::alter_columns(
        dataset, {{"x", std::nullopt, std::nullopt, columnar::DataType::int64()}});
  });
  state.counters["vs_add"] = g_add_ms > 0 ? mean / g_add_ms : 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<char*> rest;
  for (int i = 0; i < argc; ++i) {
    if (std::strncmp(argv[i], "--rows=", 7) == 0) {
      g_rows = uint32_t(std::strtoul(argv[i] + 7, nullptr, 10));
    } else {
      rest.push_back(argv[i]);
    }
  }
  int count = int(rest.size());
  benchmark::RegisterBenchmark("BM_AddColumnsCast", BM_AddColumnsCast)
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  benchmark::RegisterBenchmark("BM_AlterColumnsInt32ToInt64", BM_AlterColumnsInt32ToInt64)
      ->Iterations(5)
      ->Unit(benchmark::kMillisecond);
  benchmark::Initialize(&count, rest.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
