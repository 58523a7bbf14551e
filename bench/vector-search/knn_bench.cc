// A flat nearest-vector search, k = 10 under L2, of one 768-float query over 100,000 rows
// of 768 Float32 values (307 MB of vectors) in current-layout files on a memory store,
// through the scanner's whole plan (scan with row ids, distance node, top-k sort), beside:
// - the peer library's exact flat L2 index (`IndexFlatL2`) searching the same vectors,
//   held in its own memory;
// - the memory-bandwidth bound: one read of every vector byte from memory, the least any
//   exact search must do.
// Each runs on one thread (Arg 1) and on every processor (Arg 0). Our thread count is the
// compute thread setting (`QUARN_CPU_THREADS`, read at every execution), the peer's its
// OpenMP thread count, the bound's a plain split of the bytes. Our figure includes decoding
// the pages into batches; the peer's and the bound's read vectors already in place. The
// peer searches one query on one thread whatever its thread count (it splits the work by
// query). Built without the peer, the program says so and fails after printing.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/peer_report.h"
#include "bench/read_bandwidth.h"
#include "quarn-io/object_store.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/vector_search.h"
#include "quarn/dataset/write/write.h"

#ifdef QUARN_BENCH_WITH_PEER
#include <faiss/IndexFlat.h>
#include <omp.h>
#endif

namespace {

constexpr size_t kRows = 100'000;
constexpr int32_t kDim = 768;
constexpr uint64_t kK = 10;
constexpr size_t kWriteBatch = 10'000;

struct Data {
  std::vector<float> vectors;
  std::vector<float> query;
  quarn::DatasetPtr dataset;
};

float next_value(uint64_t& state) {
  state ^= state << 13, state ^= state >> 7, state ^= state << 17;
  return static_cast<float>(state >> 40) * 0x1p-24f - 0.5f;
}

quarn::DatasetPtr memory_table(const std::vector<float>& vectors) {
  auto store = std::make_shared<quarn_io::ObjectStore>();
  store->inner = quarn_io::new_memory_store();
  store->scheme = "memory";
  const quarn_io::Path base = quarn_io::Path::from("bench-knn");
  auto arrow = columnar::Schema::make(
      {columnar::Field::make("id", columnar::DataType::int32(), false),
       columnar::Field::make(
           "emb", columnar::DataType::fixed_size_list(columnar::DataType::float32(), kDim))});
  quarn_core::Schema schema = *quarn_core::schema_from_arrow(*arrow);
  quarn_core::schema_assign_field_ids(schema);
  std::vector<columnar::RecordBatchRef> batches;
  for (size_t first = 0; first < kRows; first += kWriteBatch) {
    std::vector<int32_t> ids;
    for (size_t i = first; i < first + kWriteBatch; ++i) ids.push_back(int32_t(i));
    std::vector<float> values(vectors.begin() + std::ptrdiff_t(first * kDim),
                              vectors.begin() + std::ptrdiff_t((first + kWriteBatch) * kDim));
    auto emb =
        *columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::move(values)), kDim);
    batches.push_back(*columnar::RecordBatch::make(
        arrow, {columnar::Int32Array::from(std::move(ids)), emb}, int64_t(kWriteBatch)));
  }
  auto fragments = quarn::write_fragments(
      *store, base, schema, quarn_sql::BatchStream::from_values(std::move(batches)),
      quarn::WriteSettings{}, quarn_encoding::QuarnFileVersion::V2_0);
  if (!fragments) {
    fmt::print(stderr, "write failed: {}\n", fragments.error().to_string());
    std::abort();
  }
  for (size_t i = 0; i < fragments->size(); ++i) (*fragments)[i].id = i;
  auto manifest = std::make_shared<quarn_table::Manifest>(quarn_table::new_manifest(
      schema, std::make_shared<const std::vector<quarn_table::Fragment>>(std::move(*fragments)),
      quarn_table::data_storage_format_new(quarn_table::QuarnFileVersion::V2_0)));
  return std::make_shared<const quarn::Dataset>(quarn::make_dataset_from_manifest(
      store, base, "memory://bench-knn", manifest, base.child("_versions").child("1.manifest"),
      quarn::new_session(), nullptr, quarn_table::ManifestNamingScheme::V2));
}

const Data& data() {
  static const Data* made = [] {
    auto* d = new Data();
    uint64_t state = 0x9e3779b97f4a7c15ull;
    d->vectors.resize(kRows * kDim);
    for (float& v : d->vectors) v = next_value(state);
    d->query.resize(kDim);
    for (float& v : d->query) v = next_value(state);
    d->dataset = memory_table(d->vectors);
    return d;
  }();
  return *made;
}

size_t all_threads() {
  return std::max<size_t>(std::thread::hardware_concurrency(), 1);
}

size_t threads_of(const benchmark::State& state) {
  return state.range(0) == 0 ? all_threads() : size_t(state.range(0));
}

void label(benchmark::State& state) {
  state.SetLabel(fmt::format("{} threads", threads_of(state)));
  state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kRows * kDim * sizeof(float)));
}

void BM_Quarn(benchmark::State& state) {
  const Data& d = data();
  const std::string threads = std::to_string(threads_of(state));
  ::setenv("QUARN_CPU_THREADS", threads.c_str(), 1);
  quarn::Scanner scanner = *quarn::new_dataset_scanner(d.dataset);
  if (!quarn::project_by_column_names(scanner, {"id"})) std::abort();
  auto stored = quarn::scanner_nearest(scanner, "emb", columnar::Float32Array::from(d.query), kK);
  if (!stored) {
    state.SkipWithError(stored.error().to_string().c_str());
    return;
  }
  scanner.set_batch_readahead(threads_of(state));
  for (auto _ : state) {
    auto batch = quarn::scanner_collect_batch(scanner);
    if (!batch || (*batch)->num_rows() != int64_t(kK)) {
      state.SkipWithError(batch ? "wrong row count" : batch.error().to_string().c_str());
      break;
    }
  }
  label(state);
}

void BM_Bandwidth(benchmark::State& state) {
  const Data& d = data();
  const size_t threads = threads_of(state);
  const size_t n = d.vectors.size();
  std::vector<float> sums(threads);
  for (auto _ : state) {
    std::vector<std::thread> readers;
    for (size_t t = 0; t < threads; ++t) {
      readers.emplace_back([&, t] {
        const size_t first = n / threads * t / 32 * 32;
        const size_t last = t + 1 == threads ? n : n / threads * (t + 1) / 32 * 32;
        sums[t] = bench::read_all(d.vectors.data() + first, last - first);
      });
    }
    for (std::thread& reader : readers) reader.join();
    benchmark::DoNotOptimize(sums.data());
  }
  label(state);
}

#ifdef QUARN_BENCH_WITH_PEER
void BM_Peer(benchmark::State& state) {
  const Data& d = data();
  static faiss::IndexFlatL2* index = [&] {
    auto* made = new faiss::IndexFlatL2(kDim);
    made->add(faiss::Index::idx_t(kRows), d.vectors.data());
    return made;
  }();
  omp_set_num_threads(int(threads_of(state)));
  std::vector<float> distances(kK);
  std::vector<faiss::Index::idx_t> labels(kK);
  for (auto _ : state) {
    index->search(1, d.query.data(), faiss::Index::idx_t(kK), distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
  label(state);
}
BENCHMARK(BM_Peer)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// All threads first: the compute pool takes its size from the setting when it is first
// used, and the one-thread run then bounds the work in flight through the same setting.
BENCHMARK(BM_Quarn)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Bandwidth)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond)->UseRealTime();

void print_summary(const bench::PeerReporter& reporter) {
  fmt::print("\nk = {} of {} x {} Float32 vectors, milliseconds (best repetition)\n", kK, kRows,
             kDim);
  for (const char* arg : {"1", "0"}) {
    const std::string what = std::string(arg) == "1" ? "one thread" : "all threads";
    const std::string ours = fmt::format("BM_Quarn/{}/real_time", arg);
    bench::ratio_line(reporter, (what + ": vs peer flat L2").c_str(), ours.c_str(),
                      fmt::format("BM_Peer/{}/real_time", arg).c_str(), 1e3);
    bench::ratio_line(reporter, (what + ": vs bandwidth").c_str(), ours.c_str(),
                      fmt::format("BM_Bandwidth/{}/real_time", arg).c_str(), 1e3);
  }
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  print_summary(reporter);
  benchmark::Shutdown();
  return bench::peer_exit_status(bench::kBuiltWithPeer, "libfaiss-dev");
}
