// Queries answered through scalar indices, the whole query from filter text to batch, on a
// local table of 1,000,000 rows (eight fragments of 125,000, one data file each) of three
// columns: `id` (random 32-digit hexadecimal texts, a B-tree), `caption` (3 to 8 random
// words; 2.5 % of the rows hold the word "sunset"; an n-gram index) and `size` (Int64).
// - BM_IndexLookup: a scanner over every column with the filter "id = '<id>'", collected
//   into one batch; one row comes back. 256 ids drawn from the table are asked in turn.
// - BM_SqliteLookup: the peer, sqlite3 with an index on `id` over the same rows in a
//   database file: "SELECT id, caption, size FROM t WHERE id = ?" prepared, stepped and
//   finalised per query (as our filter text is planned per query);
//   BM_SqlitePreparedLookup the same statement prepared once.
// - BM_NGramContains: the scanner with "contains(caption, 'sunset')" through the n-gram
//   index (candidate rows, then their captions read and rechecked), every column back;
//   BM_ScanContains the same scanner with index filtering off: every caption read and
//   filtered. Both must return the same 2.5 % of the rows.
// The operating system's page cache holds every file; the session (and SQLite's page
// cache) is shared by the iterations, as in a running application.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "bench/keyed_rows.h"
#include "bench/peer_report.h"
#include "bench/sqlite_peer.h"
#include "platform/base/uuid.h"
#include "quarn/builder.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/write/insert.h"
#include "quarn/index/create.h"

namespace {

constexpr int64_t kRows = 1'000'000;
constexpr int64_t kRowsPerFile = 125'000;
constexpr int64_t kWriteBatchRows = 65'536;
constexpr size_t kLookupIds = 256;
constexpr std::string_view kNeedle = "sunset";

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "lookup bench: {}\n", what);
  std::abort();
}

template <class T, class E>
T must(std::expected<T, E> value, const char* what) {
  if (!value) fail(fmt::format("{}: {}", what, value.error().to_string()));
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

struct Rows : bench::KeyedRows {
  int64_t with_needle = 0;
};

Rows make_rows() {
  Rows rows;
  std::mt19937_64 random(113);
  for (int64_t i = 0; i < kRows; ++i) {
    std::string id = fmt::format("{:016x}{:016x}", random(), random());
    std::string caption;
    const size_t words = 3 + random() % 6;
    const size_t needle_at = random() % 40 == 0 ? random() % words : words;
    for (size_t w = 0; w < words; ++w) {
      if (w) caption += ' ';
      if (w == needle_at) {
        caption += kNeedle;
        continue;
      }
      const size_t letters = 3 + random() % 7;
      for (size_t l = 0; l < letters; ++l) caption += char('a' + random() % 26);
    }
    rows.with_needle += caption.find(kNeedle) != std::string::npos;
    rows.add(std::move(id), std::move(caption), int64_t(random() % 10'000'000));
  }
  return rows;
}

struct Table {
  std::filesystem::path dir;
  Rows rows;
  quarn::DatasetPtr dataset;
  std::vector<std::string> lookup_ids;
  std::unique_ptr<bench::SqliteDb> sqlite;
  ~Table() {
    sqlite.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

void write_sqlite(Table& t) {
  t.sqlite = std::make_unique<bench::SqliteDb>((t.dir / "peer.sqlite").string());
  t.rows.write_sqlite_table(*t.sqlite);
  t.sqlite->exec("CREATE INDEX t_id ON t (id)");
}

Table& table() {
  static const std::unique_ptr<Table> t = [] {
    auto owned = std::make_unique<Table>();
    Table& made = *owned;
    made.dir = std::filesystem::temp_directory_path() /
               fmt::format("quarn-lookup-bench-{}", base::Uuid::new_v4().to_string());
    std::filesystem::create_directories(made.dir);
    made.rows = make_rows();
    std::vector<columnar::RecordBatchRef> batches;
    for (int64_t start = 0; start < kRows; start += kWriteBatchRows)
      batches.push_back(made.rows.batch(start, std::min(kWriteBatchRows, kRows - start)));
    quarn_core::Schema schema =
        must(quarn_core::schema_from_arrow(*bench::keyed_rows_schema()), "schema");
    quarn_core::schema_assign_field_ids(schema);
    quarn::WriteSettings settings;
    settings.rows_per_file_limit = kRowsPerFile;
    const std::string uri = (made.dir / "table").string();
    quarn::Dataset dataset = must(
        quarn::insert_builder_execute(
            {uri, &settings}, schema,
            {bench::keyed_rows_schema(), quarn_sql::BatchStream::from_values(std::move(batches))}),
        "write");
    const std::vector<std::string> id = {"id"}, caption = {"caption"};
    must(quarn::create_index(dataset, id, quarn_index::EngineIndexType::BTree, std::nullopt,
                             quarn::ScalarIndexParams(), false),
         "B-tree");
    must(quarn::create_index(dataset, caption, quarn_index::EngineIndexType::NGram, std::nullopt,
                             quarn::ScalarIndexParams(quarn::ScalarIndexKind::NGram), false),
         "n-gram index");
    made.dataset = std::make_shared<const quarn::Dataset>(
        must(quarn::DatasetBuilder::from_uri(uri).load(), "open"));
    std::mt19937_64 random(7);
    for (size_t i = 0; i < kLookupIds; ++i)
      made.lookup_ids.push_back(made.rows.ids[random() % uint64_t(kRows)]);
    write_sqlite(made);
    return owned;
  }();
  return *t;
}

quarn::Scanner scanner_with(const Table& t, std::string filter, bool index_filtering) {
  quarn::Scanner scanner = must(quarn::new_dataset_scanner(t.dataset), "scanner");
  quarn::scanner_set_filter_text(scanner, std::move(filter));
  scanner.set_index_filtering(index_filtering);
  return scanner;
}

int64_t scanned_rows(const quarn::Scanner& scanner) {
  return must(quarn::scanner_collect_batch(scanner), "scan")->num_rows();
}

void BM_IndexLookup(benchmark::State& state) {
  Table& t = table();
  size_t next = 0;
  for (auto _ : state) {
    const std::string& id = t.lookup_ids[next++ % kLookupIds];
    const int64_t rows = scanned_rows(scanner_with(t, fmt::format("id = '{}'", id), true));
    if (rows != 1) fail(fmt::format("the lookup of {} found {} rows", id, rows));
  }
}

constexpr std::string_view kSqliteLookup = "SELECT id, caption, size FROM t WHERE id = ?";

void BM_SqliteLookup(benchmark::State& state) {
  Table& t = table();
  size_t next = 0;
  for (auto _ : state) {
    bench::SqliteStatement select(t.sqlite->get(), kSqliteLookup);
    select.bind(1, t.lookup_ids[next++ % kLookupIds]);
    if (select.run() != 1) fail("SQLite's lookup found other than one row");
  }
}

void BM_SqlitePreparedLookup(benchmark::State& state) {
  Table& t = table();
  bench::SqliteStatement select(t.sqlite->get(), kSqliteLookup);
  size_t next = 0;
  for (auto _ : state) {
    select.bind(1, t.lookup_ids[next++ % kLookupIds]);
    if (select.run() != 1) fail("SQLite's lookup found other than one row");
  }
}

void contains(benchmark::State& state, bool index_filtering) {
  Table& t = table();
  const quarn::Scanner scanner =
      scanner_with(t, fmt::format("contains(caption, '{}')", kNeedle), index_filtering);
  for (auto _ : state) {
    const int64_t rows = scanned_rows(scanner);
    if (rows != t.rows.with_needle)
      fail(fmt::format("contains found {} rows of {}", rows, t.rows.with_needle));
  }
  state.counters["rows"] = double(t.rows.with_needle);
}

void BM_NGramContains(benchmark::State& state) {
  contains(state, true);
}
void BM_ScanContains(benchmark::State& state) {
  contains(state, false);
}

BENCHMARK(BM_IndexLookup)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SqliteLookup)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_SqlitePreparedLookup)->Unit(benchmark::kMicrosecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_NGramContains)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_ScanContains)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\n(microseconds; ours = the scanner through the B-tree, peer = sqlite3's lookup)\n");
  bench::ratio_line(reporter, "point lookup (goal 20)", "BM_IndexLookup", "BM_SqliteLookup", 1e6);
  bench::ratio_line(reporter, "beside a prepared statement", "BM_IndexLookup",
                    "BM_SqlitePreparedLookup", 1e6);
  fmt::print("(milliseconds; ours = contains through the n-gram index, peer = the full scan)\n");
  bench::ratio_line(reporter, "contains, 2.5 % (goal 0.33)", "BM_NGramContains", "BM_ScanContains",
                    1e3);
  benchmark::Shutdown();
  return 0;
}
