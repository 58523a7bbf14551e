// Index management on local tables in a temporary folder, with the image table's `id`
// column (random 32-digit hexadecimal texts, Utf8, not null):
// - BM_CreateIndex/<rows> (10^3, 10^5, 10^6): `create_index` of `id_idx` (B-tree, with
//   replace, so every iteration builds and commits a new version);
//   BM_BuildOnly/<rows>: the peer: `build_scalar_index` of the same column alone. The
//   ratio is what the name checks, the uuid and the commit add to the build.
// - BM_IndexStatistics: `index_statistics` of `id_idx` over a table of 1,000 fragments of
//   10 rows (the loaded index cached after the first call, as in a running process);
//   BM_CountRows: the peer: the table's row count alone, which the statistics also take.
// The operating system's page cache holds the files in every case.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/peer_report.h"
#include "platform/base/uuid.h"
#include "quarn/builder.h"
#include "quarn/dataset/scan.h"
#include "quarn/dataset/write/insert.h"
#include "quarn/index/create.h"
#include "quarn/index/scalar_build.h"
#include "quarn/index/statistics.h"

namespace {

// Times index creation and index statistics, each next to a cheaper operation on the same table.
// Tables are made on first use, before the timed loop of the benchmark that asks for them, and
// stay in function-level statics so that later benchmarks share them. Each table's folder is noted
// in `made_dirs`, which `main` empties from disk after the last run. The results gather in one
// reporter, from which `main` prints the ratios by run name.
constexpr int64_t kRows[] = {1'000, 100'000, 1'000'000};
constexpr int64_t kStatisticsFragments = 1'000;
constexpr int64_t kRowsPerFragment = 10;
constexpr int64_t kWriteBatchRows = 65'536;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "index management bench: {}\n", what);
  std::abort();
}

// Unwraps a result or ends the process with `what` and the error's text. The value is moved out,
// so types that can't be copied work too; for a void result the return is compiled away and only
// the check remains.
template <class T, class E>
T must(std::expected<T, E> value, const char* what) {
  if (!value) fail(fmt::format("{}: {}", what, value.error().to_string()));
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

columnar::SchemaRef id_schema() {
  return columnar::Schema::make(
      {columnar::Field::make("id", columnar::DataType::utf8(), /*nullable=*/false)});
}

struct Table {
  std::filesystem::path dir;
  quarn::Dataset dataset;
};

// `make_table` adds a folder here before it writes to it, so the list covers every table made.
std::vector<std::filesystem::path>& made_dirs() {
  static std::vector<std::filesystem::path> dirs;
  return dirs;
}

// `rows` random ids in files of at most `rows_per_file` rows.
Table make_table(int64_t rows, uint64_t rows_per_file) {
  Table made;
  made.dir = std::filesystem::temp_directory_path() /
             fmt::format("quarn-bench-index-{}-{}", rows, base::Uuid::new_v4().to_string());
  std::filesystem::create_directories(made.dir);
  made_dirs().push_back(made.dir);
  // Seeding with the row count gives a table of a given size the same ids on each run of the
  // program.
  std::mt19937_64 random{static_cast<uint64_t>(rows)};
  std::vector<columnar::RecordBatchRef> batches;
  for (int64_t start = 0; start < rows; start += kWriteBatchRows) {
    // The last batch takes the remainder: 100,000 rows become batches of 65,536 and 34,464.
    // Batches don't decide the files; `rows_per_file_limit` does.
    const int64_t n = std::min(kWriteBatchRows, rows - start);
    std::vector<std::string> ids;
    for (int64_t i = 0; i < n; ++i)
      ids.push_back(fmt::format("{:016x}{:016x}", random(), random()));
    std::vector<std::string_view> views(ids.begin(), ids.end());
    batches.push_back(must(
        columnar::RecordBatch::make(id_schema(), {columnar::StringArray::from(views)}), "batch"));
  }
  quarn_core::Schema schema = must(quarn_core::schema_from_arrow(*id_schema()), "schema");
  quarn_core::schema_assign_field_ids(schema);
  quarn::WriteSettings settings = quarn::write_settings_default();
  settings.rows_per_file_limit = rows_per_file;
  // The builder holds the address of `settings`, which must therefore outlive the insert.
  quarn::InsertBuilder builder{made.dir.string(), &settings};
  must(quarn::insert_builder_execute(
           builder, schema, {id_schema(), quarn_sql::BatchStream::from_values(std::move(batches))}),
       "write");
  // The dataset is opened anew from its folder; the one returned by the insert is dropped.
  made.dataset = must(quarn::DatasetBuilder::from_uri(made.dir.string()).load(), "open");
  return made;
}

// Looks the size up before calling `make_table`, because `emplace` would evaluate its arguments,
// and so write a whole table, even for a key already present. References into a `std::map` survive
// later insertions, so callers may keep the result.
Table& build_table(int64_t rows) {
  static std::map<int64_t, Table> tables;
  auto found = tables.find(rows);
  if (found == tables.end())
    found = tables.emplace(rows, make_table(rows, quarn::kDefaultRowsPerFile)).first;
  return found->second;
}

// Replacement is needed because every call after the first on a table meets the index made before.
// No name is passed, so `BM_IndexStatistics` depends on the default name being `id_idx`.
void create_id_idx(quarn::Dataset& dataset) {
  std::vector<std::string> columns{"id"};
  must(quarn::create_index(dataset, columns, quarn_index::EngineIndexType::BTree, std::nullopt,
                           quarn::ScalarIndexParams(), /*replace=*/true),
       "create_index");
}

void BM_CreateIndex(benchmark::State& state) {
  Table& t = build_table(state.range(0));
  for (auto _ : state) create_id_idx(t.dataset);
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

void BM_BuildOnly(benchmark::State& state) {
  Table& t = build_table(state.range(0));
  // The build works from a const copy taken before timing, so `t.dataset` stays as it was.
  auto dataset = std::make_shared<const quarn::Dataset>(t.dataset);
  for (auto _ : state) {
    // A fresh uuid gives each build its own folder under `_indices`. That folder is deleted with
    // the clock stopped, so builds don't pile up on disk and the deletion isn't counted.
    const std::string uuid = base::Uuid::new_v4().to_string();
    benchmark::DoNotOptimize(must(
        quarn::build_scalar_index(dataset, "id", uuid, quarn::ScalarIndexKind::BTree), "build"));
    state.PauseTiming();
    std::filesystem::remove_all(t.dir / "_indices" / uuid);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}

Table& statistics_table() {
  static Table table = [] {
    Table made = make_table(kStatisticsFragments * kRowsPerFragment, kRowsPerFragment);
    // Makes sure the writer really cut the 10,000 rows into 1,000 fragments, as the printed
    // figures claim that number.
    if (made.dataset.manifest->fragments->size() != size_t(kStatisticsFragments))
      fail(fmt::format("{} fragments", made.dataset.manifest->fragments->size()));
    create_id_idx(made.dataset);
    return made;
  }();
  return table;
}

void BM_IndexStatistics(benchmark::State& state) {
  Table& t = statistics_table();
  for (auto _ : state)
    benchmark::DoNotOptimize(must(quarn::index_statistics(t.dataset, "id_idx"), "statistics"));
}

void BM_CountRows(benchmark::State& state) {
  Table& t = statistics_table();
  for (auto _ : state) benchmark::DoNotOptimize(must(quarn::count_rows(t.dataset), "count"));
}

// 1,000,000 rows get 3 iterations, the smaller tables 10. `name` calls this too, so registration
// and lookup agree on the count.
int64_t iterations(int64_t rows) {
  return rows >= 1'000'000 ? 3 : 10;
}

// Rebuilds the name the benchmark library gives a run from its settings, for example
// `BM_CreateIndex/1000/iterations:10/real_time`. A change to the registration in `main`, such as
// dropping `UseRealTime`, must be repeated here.
std::string name(const char* function, int64_t rows) {
  return fmt::format("{}/{}/iterations:{}/real_time", function, rows, iterations(rows));
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // `Initialize` has removed the library's own flags by now, so whatever is left is unknown. No
  // table exists yet, so leaving here needs no cleanup.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (int64_t rows : kRows) {
    using Bench = std::pair<const char*, void (*)(benchmark::State&)>;
    // Both functions use the same table for a row count, and the one registered first pays for
    // making it, outside its timed loop.
    for (auto [label, function] :
         {Bench{"BM_CreateIndex", BM_CreateIndex}, Bench{"BM_BuildOnly", BM_BuildOnly}}) {
      benchmark::RegisterBenchmark(label, function)
          ->Arg(rows)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime()
          ->Iterations(iterations(rows));
    }
  }
  benchmark::RegisterBenchmark("BM_IndexStatistics", BM_IndexStatistics)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Repetitions(3);
  benchmark::RegisterBenchmark("BM_CountRows", BM_CountRows)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Repetitions(3);
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print(
      "\n(milliseconds; create_index beside build_scalar_index; index_statistics over "
      "{} fragments beside count_rows)\n",
      kStatisticsFragments);
  // The ratios can only be read once the run above has filled the reporter.
  for (int64_t rows : kRows) {
    const std::string what = fmt::format("id_idx, {} rows", rows);
    bench::ratio_line(reporter, what.c_str(), name("BM_CreateIndex", rows).c_str(),
                      name("BM_BuildOnly", rows).c_str(), 1e3);
  }
  bench::ratio_line(reporter, "statistics, 1000 fragments", "BM_IndexStatistics", "BM_CountRows",
                    1e3);
  benchmark::Shutdown();
  // The folders go last, since the benchmarks read from them until the run ends.
  for (const auto& dir : made_dirs()) std::filesystem::remove_all(dir);
  return 0;
}
