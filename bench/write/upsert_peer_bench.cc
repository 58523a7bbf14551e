// An upsert of 1,000 rows, 500 of them new versions of rows the table holds and 500 new,
// into local tables of 1,000, 100,000 and 1,000,000 rows with an index on the key, beside
// SQLite's INSERT ... ON CONFLICT of the same rows into the same table, in one run.
// Columns: `id` (random 32-digit hexadecimal texts, the key, a B-tree), `caption` (a few
// words) and `size` (Int64); tables written with the default settings (one data file up to
// 2^20 rows). The matched rows are clustered (500 neighbouring rows of the table, as when
// one folder is indexed again) or spread (500 rows drawn from the whole table).
// - BM_Upsert/<rows>/<spread>: `execute_merge_insert` (update matched, insert the rest),
//   committed. Between iterations, untimed, a Restore commit brings the table back to the
//   version it had, so every iteration sees the same rows.
// - BM_SqliteUpsert/<rows>/<spread>: the peer: a table with a unique index on `id` in a
//   database file with SQLite's defaults (rollback journal, full sync); the 1,000 rows
//   through one prepared "INSERT ... ON CONFLICT(id) DO UPDATE SET ..." inside BEGIN ..
//   COMMIT. Between iterations, untimed, the 500 inserted rows are deleted again.
// The summary gives each pair and its ratio (goal: within 3), and ours at each size beside
// ours at 1,000 rows (goal: 1M within 1.5).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench/keyed_rows.h"
#include "bench/peer_report.h"
#include "bench/sqlite_peer.h"
#include "platform/base/uuid.h"
#include "quarn/builder.h"
#include "quarn/commit.h"
#include "quarn/dataset/write/insert.h"
#include "quarn/dataset/write/merge_insert_exec.h"
#include "quarn/index/create.h"
#include "quarn/transaction.h"

namespace {

constexpr int64_t kSizes[] = {1'000, 100'000, 1'000'000};
constexpr int64_t kSourceRows = 1'000;
constexpr int64_t kMatchedRows = 500;
constexpr int64_t kWriteBatchRows = 65'536;

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "upsert bench: {}\n", what);
  std::abort();
}

template <class T, class E>
T must(std::expected<T, E> value, const char* what) {
  if (!value) fail(fmt::format("{}: {}", what, value.error().to_string()));
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

struct Rows : bench::KeyedRows {
  void add(std::mt19937_64& random) {
    KeyedRows::add(fmt::format("{:016x}{:016x}", random(), random()),
                   fmt::format("IMG_{:06} by the river", random() % 1'000'000),
                   int64_t(random() % 10'000'000));
  }
};

struct Table {
  std::filesystem::path dir;
  Rows rows;
  quarn::Dataset dataset;  // at the version every iteration starts from
  uint64_t base_version = 0;
  std::unique_ptr<bench::SqliteDb> sqlite;
  ~Table() {
    sqlite.reset();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

void write_sqlite(Table& t) {
  t.sqlite = std::make_unique<bench::SqliteDb>((t.dir / "peer.sqlite").string());
  t.rows.write_sqlite_table(*t.sqlite);
  t.sqlite->exec("CREATE UNIQUE INDEX t_id ON t (id)");
}

std::map<int64_t, std::unique_ptr<Table>>& tables() {
  static std::map<int64_t, std::unique_ptr<Table>> made;
  return made;
}

Table& table(int64_t rows) {
  auto found = tables().find(rows);
  if (found != tables().end()) return *found->second;
  auto t = std::make_unique<Table>();
  t->dir = std::filesystem::temp_directory_path() /
           fmt::format("quarn-upsert-bench-{}-{}", rows, base::Uuid::new_v4().to_string());
  std::filesystem::create_directories(t->dir);
  std::mt19937_64 random{uint64_t(rows)};
  for (int64_t i = 0; i < rows; ++i) t->rows.add(random);
  std::vector<columnar::RecordBatchRef> batches;
  for (int64_t start = 0; start < rows; start += kWriteBatchRows)
    batches.push_back(t->rows.batch(start, std::min(kWriteBatchRows, rows - start)));
  quarn_core::Schema schema =
      must(quarn_core::schema_from_arrow(*bench::keyed_rows_schema()), "schema");
  quarn_core::schema_assign_field_ids(schema);
  const std::string uri = (t->dir / "table").string();
  t->dataset = must(
      quarn::insert_builder_execute(
          {uri, nullptr}, schema,
          {bench::keyed_rows_schema(), quarn_sql::BatchStream::from_values(std::move(batches))}),
      "write");
  const std::vector<std::string> id = {"id"};
  must(quarn::create_index(t->dataset, id, quarn_index::EngineIndexType::BTree, std::nullopt,
                           quarn::ScalarIndexParams(), false),
       "B-tree");
  t->base_version = t->dataset.version();
  write_sqlite(*t);
  return *tables().emplace(rows, std::move(t)).first->second;
}

// The source: the matched rows (new captions and sizes), then new rows, shuffled.
struct Source {
  Rows rows;
  std::vector<std::string> new_ids;
  columnar::RecordBatchRef batch;
};

Source make_source(const Table& t, bool spread) {
  const int64_t table_rows = int64_t(t.rows.ids.size());
  std::mt19937_64 random(uint64_t(table_rows) * 2 + spread);
  std::vector<int64_t> matched;
  if (spread) {
    std::vector<int64_t> all(static_cast<size_t>(table_rows));
    std::iota(all.begin(), all.end(), 0);
    std::shuffle(all.begin(), all.end(), random);
    matched.assign(all.begin(), all.begin() + kMatchedRows);
  } else {
    const int64_t first = table_rows / 2 - kMatchedRows / 2;
    for (int64_t i = 0; i < kMatchedRows; ++i) matched.push_back(first + i);
  }
  Source source;
  for (int64_t row : matched) {
    source.rows.add(random);
    source.rows.ids.back() = t.rows.ids[size_t(row)];
  }
  for (int64_t i = kMatchedRows; i < kSourceRows; ++i) {
    source.rows.add(random);
    source.new_ids.push_back(source.rows.ids.back());
  }
  std::vector<size_t> order(static_cast<size_t>(kSourceRows));
  std::iota(order.begin(), order.end(), 0);
  std::shuffle(order.begin(), order.end(), random);
  Rows shuffled;
  for (size_t i : order) {
    shuffled.ids.push_back(source.rows.ids[i]);
    shuffled.captions.push_back(source.rows.captions[i]);
    shuffled.sizes.push_back(source.rows.sizes[i]);
  }
  source.rows = std::move(shuffled);
  source.batch = source.rows.batch(0, kSourceRows);
  return source;
}

void BM_Upsert(benchmark::State& state) {
  Table& t = table(state.range(0));
  const Source source = make_source(t, state.range(1) != 0);
  for (auto _ : state) {
    quarn::MergeInsertRequest request = quarn::new_merge_insert_builder(nullptr, "id");
    request.update_matched = true;
    request.insert_unmatched = true;
    auto merged =
        must(quarn::execute_merge_insert(std::make_shared<const quarn::Dataset>(t.dataset), request,
                                         quarn_sql::one_batch_reader(source.batch)),
             "upsert");
    state.PauseTiming();
    if (merged.counts.updated_rows != uint64_t(kMatchedRows) ||
        merged.counts.inserted_rows != uint64_t(kSourceRows - kMatchedRows)) {
      fail(fmt::format("the upsert updated {} and inserted {} rows", merged.counts.updated_rows,
                       merged.counts.inserted_rows));
    }
    quarn::Dataset restored = std::move(merged.dataset);
    must(quarn::commit_and_checkout(
             restored, quarn::new_transaction(restored.version(), quarn::Restore{t.base_version}),
             20),
         "restore");
    t.dataset = std::move(restored);
    state.ResumeTiming();
  }
}

void BM_SqliteUpsert(benchmark::State& state) {
  Table& t = table(state.range(0));
  const Source source = make_source(t, state.range(1) != 0);
  sqlite3* db = t.sqlite->get();
  bench::SqliteStatement upsert(db,
                                "INSERT INTO t (id, caption, size) VALUES (?, ?, ?) "
                                "ON CONFLICT(id) DO UPDATE SET caption = excluded.caption, "
                                "size = excluded.size");
  bench::SqliteStatement remove(db, "DELETE FROM t WHERE id = ?");
  for (auto _ : state) {
    t.sqlite->exec("BEGIN");
    for (int64_t i = 0; i < kSourceRows; ++i) {
      upsert.bind(1, source.rows.ids[size_t(i)]);
      upsert.bind(2, source.rows.captions[size_t(i)]);
      upsert.bind(3, source.rows.sizes[size_t(i)]);
      upsert.run();
    }
    t.sqlite->exec("COMMIT");
    state.PauseTiming();
    t.sqlite->exec("BEGIN");
    for (const std::string& id : source.new_ids) {
      remove.bind(1, id);
      remove.run();
    }
    t.sqlite->exec("COMMIT");
    state.ResumeTiming();
  }
}

std::string name(const char* function, int64_t rows, bool spread) {
  return fmt::format("{}/{}/{}/iterations:{}/real_time", function, rows, int(spread),
                     rows >= 1'000'000 ? 10 : 20);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  for (int64_t rows : kSizes) {
    for (int64_t spread : {0, 1}) {
      using Run = void (*)(benchmark::State&);
      for (auto [function, run] :
           {std::pair<const char*, Run>{"BM_Upsert", BM_Upsert},
            std::pair<const char*, Run>{"BM_SqliteUpsert", BM_SqliteUpsert}}) {
        benchmark::RegisterBenchmark(function, run)
            ->Args({rows, spread})
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime()
            ->Iterations(rows >= 1'000'000 ? 10 : 20);
      }
    }
  }
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print(
      "\n(milliseconds; ours = execute_merge_insert through the B-tree, peer = SQLite's "
      "INSERT ... ON CONFLICT; goal: within 3)\n");
  for (int64_t rows : kSizes) {
    for (bool spread : {false, true}) {
      const std::string what = fmt::format("{} rows, {}", rows, spread ? "spread" : "clustered");
      bench::ratio_line(reporter, what.c_str(), name("BM_Upsert", rows, spread).c_str(),
                        name("BM_SqliteUpsert", rows, spread).c_str(), 1e3);
    }
  }
  fmt::print("(milliseconds; ours at each size beside ours at 1,000 rows; goal: 1M within 1.5)\n");
  for (int64_t rows : kSizes) {
    for (bool spread : {false, true}) {
      const std::string what = fmt::format("{} rows, {}", rows, spread ? "spread" : "clustered");
      bench::ratio_line(reporter, what.c_str(), name("BM_Upsert", rows, spread).c_str(),
                        name("BM_Upsert", 1'000, spread).c_str(), 1e3);
    }
  }
  benchmark::Shutdown();
  tables().clear();
  return 0;
}
