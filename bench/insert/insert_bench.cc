// Latency of one append of 5 rows through `insert_builder_execute` (write the data file,
// then the whole commit: existence check, transaction file, newest-version lookup, manifest)
// on local tables of 1,000 and 100,000 rows whose history holds 10 or 1,000 versions. An
// append must cost the same whatever the table's size and history: `vs_small` is the mean
// wall time divided by that of the 1,000-row, 10-version table in the same run (goal: about
// 1 everywhere). `BM_WriteOnly` writes the same 5 rows as a data file with nothing
// committed: the floor an append cannot go below; `over_write_ms` is what the commit adds
// to it.
//
// The rows go in with the first version; the later versions of the history change no data
// (empty configuration updates through the commit loop), so the row count stays as named.
// Each measured append adds a version: the 30 iterations move a table's history by 30.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "platform/base/uuid.h"
#include "platform/columnar/array.h"
#include "quarn/builder.h"
#include "quarn/commit.h"
#include "quarn/dataset/write/insert.h"

namespace {

quarn_core::Schema schema() {
  auto arrow = columnar::Schema::make({columnar::Field::make("a", columnar::DataType::int32()),
                                       columnar::Field::make("b", columnar::DataType::int32())});
  quarn_core::Schema s = *quarn_core::schema_from_arrow(*arrow);
  quarn_core::schema_assign_field_ids(s);
  return s;
}

quarn::WriteStream rows(uint32_t n) {
  static const columnar::SchemaRef arrow = quarn_core::schema_to_arrow(schema());
  std::vector<int32_t> a(n), b(n);
  for (uint32_t i = 0; i < n; ++i) {
    a[i] = int32_t(i);
    b[i] = int32_t(i) * 10;
  }
  auto batch = *columnar::RecordBatch::make(
      arrow, {columnar::Int32Array::from(std::move(a)), columnar::Int32Array::from(std::move(b))},
      n);
  return {arrow, quarn_sql::BatchStream::from_values({std::move(batch)})};
}

[[noreturn]] void fail(const quarn_core::QuarnError& error) {
  fmt::print(stderr, "{}\n", error.to_string());
  std::abort();
}

std::filesystem::path make_table(uint32_t row_count, uint64_t versions) {
  auto dir = std::filesystem::temp_directory_path() /
             ("quarn-insert-bench-" + base::Uuid::new_v4().to_string());
  std::filesystem::create_directories(dir);
  quarn::WriteSettings settings;
  settings.mode = quarn::TableWriteMode::Create;
  settings.use_v2_manifest_paths = true;
  auto made = quarn::insert_builder_execute({dir.string(), &settings}, schema(), rows(row_count));
  if (!made) fail(made.error());
  quarn::Dataset dataset = *made;
  for (uint64_t v = 2; v <= versions; ++v) {
    auto t = quarn::new_transaction(dataset.version(), quarn::UpdateConfig{});
    auto committed =
        quarn::commit_transaction(dataset, *dataset.object_store, dataset.commit_handler, t, {}, {},
                                  dataset.manifest_naming_scheme);
    if (!committed) fail(committed.error());
    dataset.manifest =
        std::make_shared<const quarn_table::Manifest>(std::move(committed->manifest));
    dataset.manifest_file = committed->path;
  }
  return dir;
}

// One table per (rows, versions), removed at exit.
const std::filesystem::path& table(uint32_t row_count, uint64_t versions) {
  struct Tables {
    std::map<std::pair<uint32_t, uint64_t>, std::filesystem::path> dirs;
    ~Tables() {
      for (const auto& [key, dir] : dirs) std::filesystem::remove_all(dir);
    }
  };
  static Tables tables;
  auto key = std::make_pair(row_count, versions);
  auto found = tables.dirs.find(key);
  if (found == tables.dirs.end())
    found = tables.dirs.emplace(key, make_table(row_count, versions)).first;
  return found->second;
}

double g_small_ms = 0;
double g_write_ms = 0;

void BM_WriteOnly(benchmark::State& state) {
  const auto& dir = table(1000, 10);
  auto resolved = *quarn_io::resolve_local_file_uri(dir.string());
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto written =
        quarn::write_fragments(*resolved.store, resolved.path, schema(), std::move(rows(5).batches),
                               quarn::WriteSettings{}, quarn_encoding::QuarnFileVersion::V2_0);
    total +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!written) fail(written.error());
    ++n;
  }
  g_write_ms = n ? total / static_cast<double>(n) : 0;
  state.counters["mean_ms"] = g_write_ms;
}
BENCHMARK(BM_WriteOnly)->Iterations(30)->Unit(benchmark::kMillisecond);

void BM_Append5Rows(benchmark::State& state) {
  const auto row_count = static_cast<uint32_t>(state.range(0));
  const auto versions = static_cast<uint64_t>(state.range(1));
  const std::string uri = table(row_count, versions).string();
  quarn::WriteSettings settings;
  settings.mode = quarn::TableWriteMode::Append;
  settings.session = quarn::new_session();
  double total = 0;
  int64_t n = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto appended = quarn::insert_builder_execute({uri, &settings}, schema(), rows(5));
    total +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!appended) fail(appended.error());
    ++n;
  }
  double mean = n ? total / static_cast<double>(n) : 0;
  if (row_count == 1000 && versions == 10) g_small_ms = mean;
  state.counters["mean_ms"] = mean;
  state.counters["vs_small"] = g_small_ms > 0 ? mean / g_small_ms : 0;
  state.counters["over_write_ms"] = mean - g_write_ms;
}
BENCHMARK(BM_Append5Rows)
    ->Args({1000, 10})
    ->Args({100000, 10})
    ->Args({1000, 1000})
    ->Args({100000, 1000})
    ->Iterations(30)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
