// Late materialisation, on 100,000 image-table rows (2.0 files in a local folder):
// - BM_Filtered/ByWidth and BM_Filtered/AllEarly: a scanner plan of every column with the
//   filter name LIKE '%00.jpg' (1 % of the rows); by width only name and the flags are read
//   before the filter and the rest is taken by row id for the rows that pass, all early
//   reads every column of every row. Counter `bytes_read`: bytes the store returned.
// - BM_Take1000: `take_rows` of 1,000 random row ids (every column), beside BM_RawRanges:
//   the very byte ranges that take asked the store for, requested directly from it.
// Reads go through the store (not the local-file reader) so that they can be counted. The
// session is shared across iterations, as a process's readers share it.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "bench/image_rows.h"
#include "bench/peer_report.h"
#include "platform/objstore/store_testing.h"
#include "quarn-io/object_store.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/take.h"
#include "quarn/dataset/write/write.h"

namespace {

constexpr int64_t kImageRows = 100000;

// Counts the bytes of every get and, while recording, keeps the ranges asked for.
class ByteCountingStore final : public objstore::testing::WrappingStore {
 public:
  explicit ByteCountingStore(objstore::ObjectStorePtr inner)
      : WrappingStore(inner), inner_(std::move(inner)) {}
  objstore::Result<void> before(objstore::testing::Operation) override { return {}; }
  objstore::Bytes after_bytes(objstore::testing::Operation, objstore::Bytes bytes) override {
    bytes_.fetch_add(bytes.size());
    return bytes;
  }
  objstore::Result<objstore::Bytes> get_range(const objstore::Path& location,
                                              objstore::Range range) override {
    record(location, {range});
    return WrappingStore::get_range(location, range);
  }
  objstore::Result<std::vector<objstore::Bytes>> get_ranges(
      const objstore::Path& location, std::span<const objstore::Range> ranges) override {
    record(location, std::vector<objstore::Range>(ranges.begin(), ranges.end()));
    return WrappingStore::get_ranges(location, ranges);
  }

  objstore::Result<objstore::GetResult> get_opts(const objstore::Path& location,
                                                 const objstore::GetOptions& options) override {
    if (options.range && options.range->kind == objstore::GetRange::Kind::Bounded) {
      record(location, {objstore::Range{options.range->first, options.range->second}});
    }
    return WrappingStore::get_opts(location, options);
  }

  size_t bytes() const { return bytes_.load(); }
  void start_recording() {
    std::lock_guard lock(mu_);
    recording_ = true;
    recorded_.clear();
  }
  std::vector<std::pair<objstore::Path, std::vector<objstore::Range>>> stop_recording() {
    std::lock_guard lock(mu_);
    recording_ = false;
    return std::move(recorded_);
  }
  const objstore::ObjectStorePtr& raw() const { return inner_; }

 protected:
  std::string name() const override { return "ByteCountingStore"; }

 private:
  void record(const objstore::Path& location, std::vector<objstore::Range> ranges) {
    std::lock_guard lock(mu_);
    if (recording_) recorded_.emplace_back(location, std::move(ranges));
  }

  objstore::ObjectStorePtr inner_;
  std::atomic<size_t> bytes_{0};
  std::mutex mu_;
  bool recording_ = false;
  std::vector<std::pair<objstore::Path, std::vector<objstore::Range>>> recorded_;
};

struct ImageTable {
  std::filesystem::path dir =
      std::filesystem::temp_directory_path() / ("quarn-bench-plan-" + std::to_string(::getpid()));
  quarn::DatasetPtr dataset;
  std::shared_ptr<ByteCountingStore> counting;
  ~ImageTable() { std::filesystem::remove_all(dir); }
};

const ImageTable& image_table() {
  static const ImageTable* made = [] {
    auto* t = new ImageTable();
    // The table lives to the end of the process; its folder goes with it.
    std::atexit([] { std::filesystem::remove_all(image_table().dir); });
    std::filesystem::create_directories(t->dir);
    auto local = quarn_io::resolve_local_path(t->dir.string(), "file").value();
    t->counting = std::make_shared<ByteCountingStore>(local.store->inner);
    auto store = std::make_shared<quarn_io::ObjectStore>(*local.store);
    store->inner = t->counting;
    const auto batches = bench::image_table_batches(kImageRows);
    auto schema = quarn_core::schema_from_arrow(*batches[0]->schema()).value();
    quarn_core::schema_assign_field_ids(schema);
    auto fragments = quarn::write_fragments(
        *store, local.path, schema, quarn_sql::BatchStream::from_values(batches),
        quarn::WriteSettings{}, quarn_encoding::QuarnFileVersion::V2_0);
    if (!fragments) std::abort();
    for (size_t i = 0; i < fragments->size(); ++i) (*fragments)[i].id = i;
    auto manifest = std::make_shared<quarn_table::Manifest>(quarn_table::new_manifest(
        schema, std::make_shared<const std::vector<quarn_table::Fragment>>(std::move(*fragments)),
        quarn_table::data_storage_format_new(quarn_table::QuarnFileVersion::V2_0)));
    // Local files are read around the store; named otherwise, every read reaches it and is
    // counted (the width threshold of "memory" is that of "file").
    auto counted = std::make_shared<quarn_io::ObjectStore>(*store);
    counted->scheme = "memory";
    t->dataset = std::make_shared<const quarn::Dataset>(quarn::make_dataset_from_manifest(
        counted, local.path, "bench", manifest, local.path.child("_versions").child("1.manifest"),
        quarn::new_session(), nullptr, quarn_table::ManifestNamingScheme::V2));
    return t;
  }();
  return *made;
}

void BM_Filtered(benchmark::State& state) {
  const ImageTable& t = image_table();
  auto scanner = quarn::new_dataset_scanner(t.dataset).value();
  quarn::scanner_set_filter_text(scanner, "name LIKE '%00.jpg'");
  if (state.range(0) == 1) {
    scanner.set_late_columns(
        quarn::LateMaterialization{quarn::LateMaterialization::Kind::AllEarly, {}});
  }
  const size_t bytes_before = t.counting->bytes();
  for (auto _ : state) {
    auto batch = quarn::scanner_collect_batch(scanner);
    if (!batch || (*batch)->num_rows() != kImageRows / 100) {
      state.SkipWithError(batch ? "wrong row count" : batch.error().to_string().c_str());
      break;
    }
  }
  state.counters["bytes_read"] =
      double(t.counting->bytes() - bytes_before) / double(std::max<int64_t>(state.iterations(), 1));
  state.SetLabel(state.range(0) == 1 ? "AllEarly" : "ByWidth");
}

std::vector<uint64_t> random_ids() {
  std::mt19937_64 random(7);
  std::uniform_int_distribution<uint64_t> pick(0, kImageRows - 1);
  std::vector<uint64_t> ids(1000);
  for (uint64_t& id : ids) id = pick(random);
  // Row ids are addresses here: fragment in the upper half, offset below.
  const uint64_t rows_per_fragment =
      (*image_table().dataset->manifest->fragments)[0].physical_rows.value_or(kImageRows);
  for (uint64_t& id : ids) id = ((id / rows_per_fragment) << 32) | (id % rows_per_fragment);
  return ids;
}

void BM_Take1000(benchmark::State& state) {
  const ImageTable& t = image_table();
  const std::vector<uint64_t> ids = random_ids();
  const auto request = quarn::ProjectionRequest::from_schema(t.dataset->manifest->schema);
  for (auto _ : state) {
    auto batch = quarn::take_rows(*t.dataset, ids, request);
    if (!batch || (*batch)->num_rows() != 1000) {
      state.SkipWithError(batch ? "wrong row count" : batch.error().to_string().c_str());
      break;
    }
  }
}

void BM_RawRanges(benchmark::State& state) {
  const ImageTable& t = image_table();
  const std::vector<uint64_t> ids = random_ids();
  t.counting->start_recording();
  if (!quarn::take_rows(*t.dataset, ids,
                        quarn::ProjectionRequest::from_schema(t.dataset->manifest->schema))) {
    state.SkipWithError("take failed");
  }
  const auto reads = t.counting->stop_recording();
  size_t requests = 0;
  for (const auto& read : reads) requests += read.second.size();
  for (auto _ : state) {
    for (const auto& [path, ranges] : reads) {
      auto bytes = t.counting->raw()->get_ranges(path, ranges);
      if (!bytes) {
        state.SkipWithError("read failed");
        break;
      }
      benchmark::DoNotOptimize(bytes->data());
    }
  }
  state.counters["ranges"] = double(requests);
}

BENCHMARK(BM_Filtered)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Take1000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RawRanges)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\nA 1 % filter over {} image-table rows, late columns by width beside all early:\n",
             kImageRows);
  bench::ratio_line(reporter, "filtered scan (ms)", "BM_Filtered/0/real_time",
                    "BM_Filtered/1/real_time", 1e3);
  fmt::print("A take of 1,000 random rows beside the raw range reads it makes:\n");
  bench::ratio_line(reporter, "take (ms)", "BM_Take1000/real_time", "BM_RawRanges/real_time", 1e3);
  benchmark::Shutdown();
  return 0;
}
