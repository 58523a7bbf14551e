// The B-tree scalar index on a local table of 1,000,000 rows whose `id` column holds random
// 32-digit hexadecimal texts, as the image table's ids are (eight fragments of 125,000
// rows, one 2.0 data file each, in a temporary folder):
// - BM_BTree<Query><Cold|Hot>: one search of the index, `Equals` of one id, or a 1 % range
//   (`Included`(lo) .. `Excluded`(hi) over 10,000 ids). Cold is a fresh session: the index
//   store is opened, `page_lookup.quarn` read whole and the pages searched fetched from
//   `page_data.quarn`. Hot is the same loaded index searched again: its pages are cached.
// - BM_Scan<Query><Cold|Hot>: the same filter as SQL text ("id = '…'", "id >= '…' AND
//   id < '…'") over every row, without the index. There is no scanner yet, so this is the
//   dataset's filtered count path of quarn/dataset/scan.h made to collect row addresses:
//   the filter planned once with `plan_row_filter`, each fragment opened with only the
//   filter's column and `_rowaddr` and read whole with `read_all`, the predicate evaluated
//   per batch, 16 fragments in flight as `count_rows` has them, on one I/O scheduler per
//   scan. Cold is a fresh session (data-file metadata read again), hot a shared one.
//   Before timing, both answers are compared (row addresses equal) and checked against
//   `count_rows` with the same filter.
// - BM_Train/<rows>: `btree_train` of 10^5, 10^6 and 10^7 ids from an in-memory sorted
//   source (zero-copy slices of one batch) into a local index folder, beside the bound of
//   putting as many bytes as the two index files hold into the same store (BM_WriteBound).
// The operating system's page cache holds the files in every case: "cold" is the
// process's own caches only. Ratios are printed at the end: ours is the index, the peer
// the scan (or the plain write).

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench/peer_report.h"
#include "platform/base/uuid.h"
#include "quarn-index/scalar/btree.h"
#include "quarn-io/encodings/page_util.h"
#include "quarn-io/storage_options.h"
#include "quarn-table/data_file_writer.h"
#include "quarn-table/rowid_attach.h"
#include "quarn/dataset.h"
#include "quarn/dataset/fragment.h"
#include "quarn/dataset/scan.h"
#include "quarn/index/store.h"

namespace {

using columnar::RecordBatchRef;
using quarn_index::SargableQuery;

constexpr uint32_t kFragments = 8;
constexpr uint32_t kRowsPerFragment = 125'000;
constexpr uint64_t kRows = uint64_t(kFragments) * kRowsPerFragment;
constexpr uint64_t kRangeRows = kRows / 100;
constexpr size_t kFragmentsInFlight = 16;  // as `count_rows`
constexpr uint32_t kScanBatchRows = 8192;
constexpr std::string_view kIndexUuid = "bench-btree";

[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "btree bench: {}\n", what);
  std::abort();
}

template <class T, class E>
T must(std::expected<T, E> value, const char* what) {
  if (!value) fail(fmt::format("{}: {}", what, value.error().to_string()));
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

// Sorted pairs of (id text, row id), built from random 128-bit numbers so that sorting
// compares integers, not texts; the texts share one buffer.
struct SortedIds {
  std::string bytes;
  std::vector<std::string_view> ids;
  std::vector<uint64_t> row_ids;

  columnar::ArrayRef values() const { return columnar::StringArray::from(ids); }
};

constexpr size_t kIdChars = 32;

void write_hex(uint64_t number, char* out) {
  for (int i = 15; i >= 0; --i, number >>= 4) out[i] = "0123456789abcdef"[number & 15];
}

// `count` random ids; row i of the table (row id `row_id_of(i)`) holds the i-th one drawn.
template <class RowIdOf>
SortedIds sorted_ids(uint64_t count, uint64_t seed, RowIdOf row_id_of) {
  struct Drawn {
    uint64_t hi, lo, row;
  };
  std::mt19937_64 random(seed);
  std::vector<Drawn> drawn(count);
  for (uint64_t i = 0; i < count; ++i) drawn[i] = {random(), random(), row_id_of(i)};
  std::sort(drawn.begin(), drawn.end(), [](const Drawn& a, const Drawn& b) {
    return a.hi != b.hi ? a.hi < b.hi : a.lo < b.lo;
  });
  SortedIds out;
  out.bytes.resize(count * kIdChars);
  out.ids.reserve(count);
  out.row_ids.reserve(count);
  for (uint64_t i = 0; i < count; ++i) {
    char* at = out.bytes.data() + i * kIdChars;
    write_hex(drawn[i].hi, at);
    write_hex(drawn[i].lo, at + 16);
    out.ids.emplace_back(at, kIdChars);
    out.row_ids.push_back(drawn[i].row);
  }
  return out;
}

// Training input already in order, cut into chunks as a source must.
class SortedSource final : public quarn_index::TrainingData {
 public:
  explicit SortedSource(const SortedIds& ids) {
    auto schema =
        columnar::Schema::make({columnar::Field::make("value", columnar::DataType::utf8()),
                                columnar::Field::make("row_id", columnar::DataType::uint64())});
    batch_ = must(columnar::RecordBatch::make(
                      schema, {ids.values(), columnar::UInt64Array::from(std::span(ids.row_ids))}),
                  "training batch");
  }
  quarn_core::Result<quarn_index::BatchStream> ordered_chunks(uint32_t chunk_size) override {
    std::vector<RecordBatchRef> chunks;
    for (int64_t at = 0; at < batch_->num_rows(); at += chunk_size) {
      chunks.push_back(
          must(batch_->slice(at, std::min<int64_t>(chunk_size, batch_->num_rows() - at)), "slice"));
    }
    return quarn_index::BatchStream::from_values(std::move(chunks));
  }
  quarn_core::Result<quarn_index::BatchStream> unordered_chunks(uint32_t chunk_size) override {
    return ordered_chunks(chunk_size);
  }

 private:
  RecordBatchRef batch_;
};

std::filesystem::path fresh_dir(std::string_view what) {
  auto dir = std::filesystem::temp_directory_path() /
             fmt::format("quarn-btree-bench-{}-{}", what, base::Uuid::new_v4().to_string());
  std::filesystem::create_directories(dir);
  return dir;
}

// Folders made by this run, removed at exit.
struct Folders {
  std::vector<std::filesystem::path> dirs;
  ~Folders() {
    for (const auto& dir : dirs) std::filesystem::remove_all(dir);
  }
};
Folders g_folders;

quarn_core::Schema table_schema() {
  auto arrow = columnar::Schema::make({columnar::Field::make("id", columnar::DataType::utf8())});
  quarn_core::Schema schema = must(quarn_core::schema_from_arrow(*arrow), "schema");
  quarn_core::schema_assign_field_ids(schema);
  return schema;
}

struct Table {
  quarn_io::ObjectStorePtr store;
  quarn_io::Path base;
  quarn_table::ManifestPtr manifest;
  std::string uri;
  std::vector<std::string_view> ids_by_row;  // the id of row (fragment, offset), row-major
  SortedIds sorted;                          // with row addresses
};

uint64_t row_address(uint64_t row) {
  return (row / kRowsPerFragment) << 32 | (row % kRowsPerFragment);
}

quarn::Dataset open_table(const Table& t, quarn::SessionPtr session) {
  return quarn::make_dataset_from_manifest(
      t.store, t.base, t.uri, t.manifest, t.base.child("_versions").child("1.manifest"),
      std::move(session), nullptr, quarn_table::ManifestNamingScheme::V2);
}

Table make_table() {
  Table t;
  auto dir = fresh_dir("table");
  g_folders.dirs.push_back(dir);
  t.uri = dir.string();
  auto resolved = must(quarn_io::resolve_local_file_uri(t.uri), "resolve");
  t.store = resolved.store;
  t.base = resolved.path;
  t.sorted = sorted_ids(kRows, 75, row_address);
  // Back from sorted order to row order: row r holds the id whose row address is r's.
  t.ids_by_row.resize(kRows);
  for (uint64_t i = 0; i < kRows; ++i) {
    const uint64_t address = t.sorted.row_ids[i];
    t.ids_by_row[(address >> 32) * kRowsPerFragment + (address & 0xffffffffu)] = t.sorted.ids[i];
  }
  const quarn_core::Schema schema = table_schema();
  const columnar::SchemaRef arrow = quarn_core::schema_to_arrow(schema);
  std::vector<quarn_table::Fragment> fragments;
  for (uint32_t f = 0; f < kFragments; ++f) {
    std::span<const std::string_view> rows(t.ids_by_row.data() + uint64_t(f) * kRowsPerFragment,
                                           kRowsPerFragment);
    const std::vector<RecordBatchRef> batch{must(
        columnar::RecordBatch::make(arrow, {columnar::StringArray::from(rows)}), "table batch")};
    auto writer = must(quarn_table::open_data_file_writer(*t.store, schema, t.base,
                                                          quarn_table::QuarnFileVersion::V2_0),
                       "data file writer");
    must(writer->write(batch), "write");
    auto finished = must(writer->finish(), "finish");
    fragments.push_back(quarn_table::Fragment{f, {finished.second}, {}, {}, kRowsPerFragment});
  }
  t.manifest = std::make_shared<quarn_table::Manifest>(quarn_table::new_manifest(
      schema, std::make_shared<const std::vector<quarn_table::Fragment>>(std::move(fragments)),
      quarn_table::data_storage_format_new(quarn_table::QuarnFileVersion::V2_0)));
  // The index, trained from the table's ids with their row addresses.
  auto index_store =
      must(quarn::index_store_for(open_table(t, quarn::new_session()), kIndexUuid), "index store");
  SortedSource source(t.sorted);
  must(quarn_index::btree_train(source, quarn_index::FlatIndexMetadata(columnar::DataType::utf8()),
                                *index_store),
       "train");
  return t;
}

const Table& table() {
  static const Table made = make_table();
  return made;
}

// One query both as an index query and as the filter text.
struct Query {
  SargableQuery index;
  std::string filter;
  uint64_t rows;
};

std::string quoted(std::string_view id) {
  return fmt::format("'{}'", id);
}

Query equals_query(const Table& t) {
  const std::string_view id = t.ids_by_row[kRows / 2 + 12'345];
  return {SargableQuery::equals(query::ScalarValue::utf8(std::string(id))),
          fmt::format("id = {}", quoted(id)), 1};
}

Query range_query(const Table& t) {
  const uint64_t first = kRows / 3;
  const std::string_view lo = t.sorted.ids[first];
  const std::string_view hi = t.sorted.ids[first + kRangeRows];
  return {
      SargableQuery::range(quarn_index::Bound::included(query::ScalarValue::utf8(std::string(lo))),
                           quarn_index::Bound::excluded(query::ScalarValue::utf8(std::string(hi)))),
      fmt::format("id >= {} AND id < {}", quoted(lo), quoted(hi)), kRangeRows};
}

std::vector<uint64_t> index_search(const quarn_index::BTreeIndex& index, const Query& q) {
  auto outcome = must(index.search(q.index), "search");
  if (outcome.kind != quarn_index::SearchOutcomeKind::Exact) fail("the B-tree answered inexactly");
  auto ids = outcome.row_ids.row_ids();
  if (!ids) fail("the B-tree answered whole fragments");
  return std::move(*ids);
}

std::shared_ptr<const quarn_index::BTreeIndex> load_index(const quarn::Dataset& dataset) {
  return must(quarn_index::btree_load(must(quarn::index_store_for(dataset, kIndexUuid), "store")),
              "load");
}

// The row addresses of one fragment's rows that match.
quarn_core::Result<std::vector<uint64_t>> scan_fragment(const quarn::DatasetFragment& fragment,
                                                        const quarn::RowFilter& filter,
                                                        const quarn::FragmentReadConfig& config) {
  QUARN_ASSIGN_OR_RETURN(quarn::FragmentReader reader, fragment.open(filter.projection, config));
  QUARN_ASSIGN_OR_RETURN(quarn::TaskStreamPtr tasks, reader.read_all(kScanBatchRows));
  std::vector<uint64_t> matched;
  while (auto task = tasks->next()) {
    QUARN_ASSIGN_OR_RETURN(RecordBatchRef batch, task->task());
    auto values = filter.predicate->evaluate(*batch);
    if (!values) return std::unexpected(quarn_core::sql_error_to_quarn_error(values.error()));
    const auto* keep = dynamic_cast<const columnar::BooleanArray*>(values->get());
    const auto* addresses =
        dynamic_cast<const columnar::UInt64Array*>(batch->column(batch->num_columns() - 1).get());
    if (!keep || !addresses) fail("unexpected scan batch");
    for (int64_t i = 0; i < keep->length(); ++i) {
      if (keep->get(i).value_or(false)) matched.push_back(addresses->value(i));
    }
  }
  return matched;
}

std::vector<uint64_t> full_scan(const quarn::Dataset& dataset, const Query& q) {
  auto filter = std::make_shared<const quarn::RowFilter>(
      must(quarn::plan_row_filter(dataset.manifest->schema, q.filter), "filter"));
  auto fragments = std::make_shared<const std::vector<quarn::DatasetFragment>>(
      quarn::dataset_fragments(dataset));
  quarn::FragmentReadConfig config;
  config.with_row_address = true;
  config.scan_scheduler = must(
      quarn_io::ScanScheduler::create(
          dataset.object_store,
          must(quarn_io::default_io_buffer_size(dataset.object_store->io_parallelism), "budget")),
      "scheduler");
  auto parts = must(quarn_io::read_in_order<std::vector<uint64_t>>(
                        fragments->size(), kFragmentsInFlight,
                        [fragments, filter, config](size_t i) {
                          return scan_fragment((*fragments)[i], *filter, config);
                        }),
                    "scan");
  std::vector<uint64_t> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  std::sort(all.begin(), all.end());
  return all;
}

// Both answers, once, before anything is timed.
void check_answers(const Query& q) {
  const Table& t = table();
  quarn::Dataset dataset = open_table(t, quarn::new_session());
  auto by_index = index_search(*load_index(dataset), q);
  auto by_scan = full_scan(dataset, q);
  auto counted = must(quarn::count_rows(dataset, q.filter), "count_rows");
  if (by_index != by_scan || by_index.size() != q.rows || counted != q.rows) {
    fail(fmt::format("answers differ for {}: index {} rows, scan {} rows, count_rows {}, want {}",
                     q.filter, by_index.size(), by_scan.size(), counted, q.rows));
  }
}

using MakeQuery = Query (*)(const Table&);

void BM_BTreeCold(benchmark::State& state, MakeQuery make) {
  const Table& t = table();
  const Query q = make(t);
  check_answers(q);
  for (auto _ : state) {
    quarn::Dataset dataset = open_table(t, quarn::new_session());
    auto found = index_search(*load_index(dataset), q);
    if (found.size() != q.rows) state.SkipWithError("wrong answer");
  }
}

void BM_BTreeHot(benchmark::State& state, MakeQuery make) {
  const Table& t = table();
  const Query q = make(t);
  quarn::Dataset dataset = open_table(t, quarn::new_session());
  auto index = load_index(dataset);
  index_search(*index, q);  // fills the page cache
  for (auto _ : state) {
    auto found = index_search(*index, q);
    if (found.size() != q.rows) state.SkipWithError("wrong answer");
  }
}

void BM_ScanCold(benchmark::State& state, MakeQuery make) {
  const Table& t = table();
  const Query q = make(t);
  for (auto _ : state) {
    auto found = full_scan(open_table(t, quarn::new_session()), q);
    if (found.size() != q.rows) state.SkipWithError("wrong answer");
  }
}

void BM_ScanHot(benchmark::State& state, MakeQuery make) {
  const Table& t = table();
  const Query q = make(t);
  quarn::Dataset dataset = open_table(t, quarn::new_session());
  full_scan(dataset, q);  // fills the session's file-metadata cache
  for (auto _ : state) {
    auto found = full_scan(dataset, q);
    if (found.size() != q.rows) state.SkipWithError("wrong answer");
  }
}

// ---- training ----

struct TrainInput {
  SortedIds ids;
  uint64_t file_bytes = 0;  // of page_data.quarn and page_lookup.quarn, once trained
};

TrainInput& train_input(uint64_t rows) {
  static std::map<uint64_t, TrainInput> inputs;
  auto found = inputs.find(rows);
  if (found == inputs.end()) {
    found = inputs.emplace(rows, TrainInput{sorted_ids(rows, rows, [](uint64_t i) { return i; })})
                .first;
  }
  return found->second;
}

std::shared_ptr<const quarn_index::QuarnIndexStore> local_index_store(
    const std::filesystem::path& dir) {
  auto resolved = must(quarn_io::resolve_local_file_uri(dir.string()), "resolve");
  return must(quarn_index::QuarnIndexStore::create(resolved.store, resolved.path), "store");
}

uint64_t folder_bytes(const std::filesystem::path& dir) {
  uint64_t total = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

void BM_Train(benchmark::State& state) {
  TrainInput& input = train_input(uint64_t(state.range(0)));
  const quarn_index::FlatIndexMetadata pages(columnar::DataType::utf8());
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = fresh_dir("train");
    auto store = local_index_store(dir);
    SortedSource source(input.ids);
    state.ResumeTiming();
    must(quarn_index::btree_train(source, pages, *store), "train");
    state.PauseTiming();
    input.file_bytes = folder_bytes(dir);
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.file_bytes));
}

// One put of as many bytes as training wrote, into the same kind of store.
void BM_WriteBound(benchmark::State& state) {
  TrainInput& input = train_input(uint64_t(state.range(0)));
  if (input.file_bytes == 0) fail("BM_WriteBound runs after BM_Train");
  const objstore::Bytes bytes(std::string(input.file_bytes, 'x'));
  for (auto _ : state) {
    state.PauseTiming();
    auto dir = fresh_dir("write");
    auto resolved = must(quarn_io::resolve_local_file_uri(dir.string()), "resolve");
    state.ResumeTiming();
    must(resolved.store->inner->put(resolved.path.child("page_data.quarn"), bytes), "put");
    state.PauseTiming();
    std::filesystem::remove_all(dir);
    state.ResumeTiming();
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(input.file_bytes));
}

constexpr int64_t kTrainRows[] = {100'000, 1'000'000, 10'000'000};

int64_t train_iterations(int64_t rows) {
  return rows >= 10'000'000 ? 2 : 5;
}

// The name the reporter keeps of one training run.
std::string train_name(const char* function, int64_t rows) {
  return fmt::format("{}/{}/iterations:{}/real_time", function, rows, train_iterations(rows));
}

void register_all() {
  const std::pair<const char*, MakeQuery> queries[] = {{"Equals", equals_query},
                                                       {"Range", range_query}};
  for (const auto& [name, make] : queries) {
    benchmark::RegisterBenchmark(fmt::format("BM_BTree{}Cold", name).c_str(), BM_BTreeCold, make)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(50);
    benchmark::RegisterBenchmark(fmt::format("BM_BTree{}Hot", name).c_str(), BM_BTreeHot, make)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(200);
    benchmark::RegisterBenchmark(fmt::format("BM_Scan{}Cold", name).c_str(), BM_ScanCold, make)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(10);
    benchmark::RegisterBenchmark(fmt::format("BM_Scan{}Hot", name).c_str(), BM_ScanHot, make)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(10);
  }
  for (int64_t rows : kTrainRows) {
    const int64_t iterations = train_iterations(rows);
    benchmark::RegisterBenchmark("BM_Train", BM_Train)
        ->Arg(rows)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(iterations);
    benchmark::RegisterBenchmark("BM_WriteBound", BM_WriteBound)
        ->Arg(rows)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(iterations);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  register_all();
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\n(milliseconds; ours = the B-tree, peer = a full scan with the same filter)\n");
  for (const char* query : {"Equals", "Range"}) {
    for (const char* heat : {"Cold", "Hot"}) {
      const std::string what = fmt::format("{} {} ({} rows)", query, heat, kRows);
      bench::ratio_line(reporter, what.c_str(), fmt::format("BM_BTree{}{}", query, heat).c_str(),
                        fmt::format("BM_Scan{}{}", query, heat).c_str(), 1e3);
    }
  }
  fmt::print("(milliseconds; ours = btree_train, peer = one put of the bytes it wrote)\n");
  for (int64_t rows : kTrainRows) {
    const std::string what = fmt::format("train {} rows", rows);
    bench::ratio_line(reporter, what.c_str(), train_name("BM_Train", rows).c_str(),
                      train_name("BM_WriteBound", rows).c_str(), 1e3);
  }
  benchmark::Shutdown();
  return 0;
}
