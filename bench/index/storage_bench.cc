// The partition storages over one 100,000-row partition of 768-dimension vectors, ours
// beside the peer library's index of the same kind on the same data, one thread each:
// `distance_all` of the product-quantizer storage (m = 48, 8 and 4 bits, table included)
// beside the peer's product-quantizer index search, the scalar-quantizer scorer over every
// row beside the peer's uniform 8-bit scalar-quantizer index, and the flat sub-index search
// beside the peer's flat L2 index. The peer gets our trained codebook and our codes, so
// both sides scan the same bytes. Built without the peer, the program says so and fails
// after printing our figures.

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <tbb/global_control.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "bench/clustered_vectors.h"
#include "bench/peer_report.h"
#include "quarn-index/prefilter.h"
#include "quarn-index/vector/flat/index.h"
#include "quarn-index/vector/flat/storage.h"
#include "quarn-index/vector/pq/builder.h"
#include "quarn-index/vector/pq/storage.h"
#include "quarn-index/vector/sq/storage.h"
#include "quarn-index/vector/vector_values.h"

#ifdef QUARN_BENCH_WITH_PEER
#include <faiss/IndexFlat.h>
#include <faiss/IndexPQ.h>
#include <faiss/IndexScalarQuantizer.h>
#include <omp.h>
#endif

namespace {

using quarn_linalg::DistanceType;

// Measures one query against a full partition for each kind of storage. The shared vector set
// holds the rows plus one more vector, which serves as the query for both sides and is never
// stored. Storages and peer indices are prepared before the timed loops, and most are kept in
// statics because the library may call a benchmark function several times while it settles the
// iteration count. The ratios are printed at the end from results looked up by benchmark name.
constexpr std::size_t kDimension = 768;
constexpr std::size_t kRows = 100'000;
constexpr std::size_t kSubVectors = 48;
constexpr std::size_t kTrainRows = 16'384;
constexpr std::size_t kPeerK = 10;

const std::vector<float>& vectors() {
  static const std::vector<float> values = bench::clustered_vectors(kRows + 1, kDimension);
  return values;
}
// The extra vector after the last row, starting at value 100,000 × 768 = 76,800,000.
std::span<const float> query() {
  return std::span<const float>(vectors()).subspan(kRows * kDimension, kDimension);
}
// Takes the first `rows` vectors. Callers pass at most kRows, which keeps the query out of the
// stored data.
std::shared_ptr<const columnar::FixedSizeListArray> column(std::size_t rows) {
  return quarn_index::fixed_size_list_from_values(
             columnar::Float32Array::from(
                 std::span<const float>(vectors()).first(rows * kDimension)),
             static_cast<std::int32_t>(kDimension))
      .value();
}
// Pairs the codes with row ids equal to their positions. `codes` must have exactly kRows entries,
// because the id column is always that long.
columnar::RecordBatchRef with_row_ids(const char* name, columnar::ArrayRef codes) {
  std::vector<std::uint64_t> ids(kRows);
  for (std::size_t r = 0; r < kRows; ++r) ids[r] = r;
  auto schema =
      columnar::Schema::make({columnar::Field::make("_rowid", columnar::DataType::uint64(), false),
                              columnar::Field::make(name, codes->type(), false)});
  return columnar::RecordBatch::make(schema, {columnar::UInt64Array::from(std::move(ids)), codes})
      .value();
}

// What both sides need for one code width: our quantizer and storage, and the codes row by row as
// pq_quantize returned them, which the peer index copies.
struct PqData {
  quarn_index::ProductQuantizer quantizer;
  std::vector<std::uint8_t> row_major;
  quarn_index::PQStoragePtr storage;
};

// Trains and encodes once per code width, then returns the cached result. References into a
// std::map survive later insertions, so the 8-bit data stays valid when the 4-bit data is added.
const PqData& pq_data(std::uint32_t bits) {
  static std::map<std::uint32_t, PqData> cache;
  auto found = cache.find(bits);
  if (found != cache.end()) return found->second;
  // The last value is the number of training vectors per centroid: 16,384 >> 8 = 64 for 256
  // centroids and 16,384 >> 4 = 1024 for 16. Either way the product is all 16,384 training rows.
  quarn_index::PQBuildParams params{kSubVectors, bits, 2, 1, std::nullopt, kTrainRows >> bits};
  PqData data;
  data.quantizer = quarn_index::pq_build(*column(kTrainRows), params).value();
  auto codes = quarn_index::pq_quantize(data.quantizer, *column(kRows)).value();
  const auto bytes = columnar::as<columnar::UInt8Array>(*codes->values())->values();
  data.row_major.assign(bytes.begin(), bytes.end());
  data.storage =
      quarn_index::pq_storage_from_batch(data.quantizer.codebook, with_row_ids("__pq_code", codes),
                                         bits, kSubVectors, kDimension, DistanceType::L2, false)
          .value();
  return cache.emplace(bits, std::move(data)).first->second;
}

void quarn_pq(benchmark::State& state, std::uint32_t bits) {
  const auto& data = pq_data(bits);
  const auto q = columnar::Float32Array::from(query());
  for (auto _ : state) {
    // Built inside the loop because it belongs to one query, so its setup counts towards the time
    // of each search.
    auto calculator = quarn_index::pq_dist_calculator(*data.storage, *q).value();
    auto distances = calculator->distance_all();
    benchmark::DoNotOptimize(distances.data());
  }
}
void BM_QuarnPq8(benchmark::State& state) {
  quarn_pq(state, 8);
}
void BM_QuarnPq4(benchmark::State& state) {
  quarn_pq(state, 4);
}
BENCHMARK(BM_QuarnPq8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_QuarnPq4)->Unit(benchmark::kMillisecond)->UseRealTime();

const quarn_index::ScalarQuantizationStorage& sq_storage() {
  static const quarn_index::SQStoragePtr storage = [] {
    // The bounds come from the first 16,384 rows only, while all 100,000 rows are then encoded
    // with them.
    const auto sq = quarn_index::sq_train_bounds({256, 8}, *column(kTrainRows)).value();
    auto codes = quarn_index::sq_encode_column(sq, *column(kRows)).value();
    const columnar::RecordBatchRef batches[] = {with_row_ids("__sq_code", codes)};
    return quarn_index::sq_storage_try_new(8, DistanceType::L2, sq.bounds, batches).value();
  }();
  return *storage;
}

void BM_QuarnSq(benchmark::State& state) {
  const auto& storage = sq_storage();
  const auto q = columnar::Float32Array::from(query());
  for (auto _ : state) {
    // As with the product quantizer, preparing the scorer for the query is part of the measured
    // time.
    auto scorer = storage.query_scorer(*q).value();
    auto distances = scorer->distance_all(storage.len());
    benchmark::DoNotOptimize(distances.data());
  }
}
BENCHMARK(BM_QuarnSq)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_QuarnFlat(benchmark::State& state) {
  // Static, so repeated calls of this function reuse the storage instead of wrapping the column
  // again.
  static const auto storage =
      quarn_index::flat_storage_new(column(kRows), DistanceType::L2).value();
  quarn_index::PartitionQuery q;
  q.query = columnar::Float32Array::from(query());
  q.k = kPeerK;
  for (auto _ : state) {
    auto batch = quarn_index::flat_sub_index_search(q, *quarn_index::no_prefilter(), *storage);
    benchmark::DoNotOptimize(batch->get());
  }
}
BENCHMARK(BM_QuarnFlat)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef QUARN_BENCH_WITH_PEER
// Sends a single query per iteration and reuses the two result buffers, which must hold at least
// kPeerK entries each.
void peer_search(benchmark::State& state, const faiss::Index& index) {
  std::vector<float> distances(kPeerK);
  std::vector<faiss::Index::idx_t> labels(kPeerK);
  for (auto _ : state) {
    index.search(1, query().data(), kPeerK, distances.data(), labels.data());
    benchmark::DoNotOptimize(labels.data());
  }
}

// Fills the index by hand instead of calling train and add, so the centroids, the codes,
// `is_trained` and `ntotal` must all agree. The peer reads 48 × 8 / 8 = 48 bytes per row at 8 bits
// and 48 × 4 / 8 = 24 at 4 bits, and the copied codes need that same layout.
void peer_pq(benchmark::State& state, std::uint32_t bits) {
  omp_set_num_threads(1);
  const auto& data = pq_data(bits);
  faiss::IndexPQ index(kDimension, kSubVectors, bits);
  const auto book = quarn_index::vector_values<float>(*data.quantizer.codebook);
  index.pq.centroids.assign(book.begin(), book.end());
  index.is_trained = true;
  index.codes = data.row_major;
  index.ntotal = kRows;
  peer_search(state, index);
}
void BM_PeerPq8(benchmark::State& state) {
  peer_pq(state, 8);
}
void BM_PeerPq4(benchmark::State& state) {
  peer_pq(state, 4);
}
BENCHMARK(BM_PeerPq8)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_PeerPq4)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerSq(benchmark::State& state) {
  omp_set_num_threads(1);
  // Unlike the product-quantizer pair, this index learns its own range, from the same 16,384
  // training rows, and encodes the vectors itself. It is built on the first call and never
  // deleted.
  static faiss::IndexScalarQuantizer* index = [] {
    auto* made = new faiss::IndexScalarQuantizer(
        kDimension, faiss::ScalarQuantizer::QT_8bit_uniform, faiss::METRIC_L2);
    made->train(kTrainRows, vectors().data());
    made->add(kRows, vectors().data());
    return made;
  }();
  peer_search(state, *index);
}
BENCHMARK(BM_PeerSq)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PeerFlat(benchmark::State& state) {
  omp_set_num_threads(1);
  static faiss::IndexFlatL2* index = [] {
    auto* made = new faiss::IndexFlatL2(kDimension);
    // Adds only the first kRows vectors; including the last one would let the query find itself at
    // distance 0.
    made->add(kRows, vectors().data());
    return made;
  }();
  peer_search(state, *index);
}
BENCHMARK(BM_PeerFlat)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // Lives until main returns, so it covers every benchmark on our side; the peer's functions set
  // their OpenMP thread count themselves.
  tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 1);
  (void)vectors();
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\n(milliseconds per query over {} rows of {} values, one thread)\n", kRows,
             kDimension);
  // These names must stay equal to those of the registered functions. The factor 1e3 turns seconds
  // into the milliseconds announced in the heading above.
  bench::ratio_line(reporter, "PQ m=48 8-bit distance_all", "BM_QuarnPq8", "BM_PeerPq8", 1e3);
  bench::ratio_line(reporter, "PQ m=48 4-bit distance_all", "BM_QuarnPq4", "BM_PeerPq4", 1e3);
  bench::ratio_line(reporter, "SQ scorer, every row", "BM_QuarnSq", "BM_PeerSq", 1e3);
  bench::ratio_line(reporter, "flat sub-index, k = 10", "BM_QuarnFlat", "BM_PeerFlat", 1e3);
  benchmark::Shutdown();
  return bench::peer_exit_status(bench::kBuiltWithPeer, "libfaiss-dev");
}
