// The IVF indices built through the engine's build entry on a table of clustered vectors
// (100,000 rows of 128 floats and of 768 floats, the application's width; a smaller row count
// as the first argument for a quick run), each beside a peer on the same vectors held in
// memory, both measured in this one run:
// - IVF_PQ, current layout and legacy layout: ⌊√rows⌋ partitions, 8 bits a code, 16
//   sub-vectors at 128 floats and 48 at 768 (the application's), L2, 50 k-means iterations,
//   beside the peer's `IndexIVFPQ` with the same nlist, m, bits and iterations, trained on a
//   sample as large as ours (256 rows per partition, at least 256 × 256 for the codebooks);
//   recall@10 and queries per second at nprobes 10, 20 and 50, and at nprobes 20 with a refine
//   factor of 5 and 20: both sides hand k × factor candidates to one re-ranking step, exact L2
//   through the engine's kernel over the vectors in memory. Measured with one client thread
//   and with 8 client threads searching at once (both sides).
// - The application's road: the legacy IVF_PQ index committed to the table and searched
//   through the scanner's nearest query (nprobes 20, and refine 5 re-ranked from the table),
//   beside the bare index search of the same index; with refine also beside the bare search
//   whose candidates are re-ranked over vectors taken from the table, like for like. Then 500
//   rows in 20 small fragments that no index covers are appended (the application's state
//   between two folds into the index): the road over the index and those rows beside the
//   peer's IVF-PQ index with the same rows added to it.
// - IVF_FLAT (current layout) at nprobes 1, 10 and 20, beside the peer's `IndexIVFFlat`.
// - IVF_HNSW_SQ in one partition: m 16, ef_construction 100, 8-bit scalar codes; recall@10
//   and queries per second at ef 15 and 64, and with refine factors (the k × factor
//   candidates re-ranked by the same step as above). Beside it the peer of the same
//   quantisation, the IVF peer's `IndexHNSWSQ` with the same M and ef_construction over 8-bit
//   codes (once with a range per dimension, `QT_8bit`, once with one range for all,
//   `QT_8bit_uniform`, as ours), its build threads OpenMP's; its ef is swept, and each of our
//   settings is set beside the fastest peer ef whose recall is within 0.01 of ours, and beside
//   the peer's queries per second interpolated at our recall (labelled so). The main reference
//   is the peer's `HierarchicalNSW` over the raw floats with the same M and ef_construction,
//   built with AVX2 and FMA and with as many threads as ours (`compute_thread_count`:
//   QUARN_CPU_THREADS sets both), swept over ef and compared the same way; its build time
//   beside ours.
// Recall is against the exact ten nearest rows (L2) of 100 held-out queries: points of the
// same clusters that the table does not hold. Single-client searches run one query at a time
// from one thread. The searches compared at one setting (ours and the peer, and both IVF_PQ
// layouts when both sections run) are measured side by side: each is warmed once, then timed
// in rounds, every round running each of them over repeated passes for at least a quarter of
// a second, in an order that turns from round to round, and each gives its best round. A
// loaded machine's noise then falls on every side alike instead of on whichever happened to
// run while other work did. For single-thread figures on both sides run with
// QUARN_CPU_THREADS=1 (our partition searches then run one after the other, and our training
// and graph building use one thread) and OMP_NUM_THREADS=1. Beside queries per second of the
// clock each search gives its queries per second of processor time: of the searching thread
// with one client (with one thread on both sides that is the whole search's, and on a loaded
// machine it moves far less than the clock; the scanner's road hands work to other threads:
// only its clock figure is its cost), of the process with 8 clients. Our build times include
// reading the table from disk (training samples, the scan, the shuffle, the file writes) and
// are printed with the cores they kept busy; the peers start from the vectors in memory. A
// second argument runs only the sections it names ("pq", "legacy", "unindexed", "flat",
// "hnsw", joined by commas), a third only the widths it names ("128", "768", joined by
// commas), for a profile of one; each search start is said on stderr. Training is seeded,
// and when both IVF_PQ sections run the legacy index is built from the current-layout index's
// centroids and codebook (its build then trains nothing), so that the two layouts are
// compared on the same partitions and codes: their recall is the same and their ratio is the
// layouts' alone. The peer seeds its own training. The tables live in a temporary folder
// removed at exit. Built without either peer, the program says so and fails after printing
// the figures it has.

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/clustered_vectors.h"
#include "bench/peer_report.h"
#include "bench/vector_table.h"
#include "platform/base/uuid.h"
#include "quarn-core/compute_pool.h"
#include "quarn-linalg/distance.h"
#include "quarn/dataset/indices.h"
#include "quarn/dataset/scanner.h"
#include "quarn/dataset/take.h"
#include "quarn/dataset/vector_search.h"
#include "quarn/dataset/write/insert.h"
#include "quarn/index/create.h"
#include "quarn/index/vector/build.h"
#include "quarn/index/vector/ivf/train.h"
#include "quarn/index/vector/open.h"

#ifdef QUARN_BENCH_WITH_IVF_PEER
#include <faiss/IndexFlat.h>
#include <faiss/IndexHNSW.h>
#include <faiss/IndexIVFFlat.h>
#include <faiss/IndexIVFPQ.h>

#include <memory>
#endif
#ifdef QUARN_BENCH_WITH_HNSW_PEER
#include "bench/vector-index/hnsw_peer.h"
#endif

namespace {

constexpr size_t kK = 10;
constexpr size_t kQueries = 100;
constexpr size_t kIters = 50;
constexpr size_t kHnswM = 16;
constexpr size_t kEfConstruction = 100;
constexpr size_t kClients = 8;
// The rows no index covers yet in the application's state: a few hundred new rows in up
// to 31 small fragments between two folds into the index.
constexpr size_t kUnindexedRows = 500;
constexpr size_t kUnindexedFragments = 20;

// Sub-vectors of the product codes: 8 floats each at 128, the application's 48 at 768.
size_t sub_vectors(size_t dim) {
  return dim <= 128 ? dim / 8 : 48;
}

// One search setting: nprobes, an HNSW ef (0: none), a refine factor (0: none).
struct Setting {
  uint64_t nprobes = 1;
  uint64_t ef = 0;
  uint32_t refine = 0;
  std::string label() const {
    if (ef != 0 && refine != 0) return fmt::format("ef {:>3} refine {:>2}", ef, refine);
    if (ef != 0) return fmt::format("ef {:>3}", ef);
    if (refine != 0) return fmt::format("nprobes {:>2} refine {:>2}", nprobes, refine);
    return fmt::format("nprobes {:>2}", nprobes);
  }
};

const std::vector<Setting> kPqSettings = {
    {10, 0, 0}, {20, 0, 0}, {50, 0, 0}, {20, 0, 5}, {20, 0, 20}};
const std::vector<Setting> kFlatSettings = {{1, 0, 0}, {10, 0, 0}, {20, 0, 0}};
const std::vector<Setting> kRoadSettings = {{20, 0, 0}, {20, 0, 5}};
// Graph settings: plain, and re-ranked by exact distances over k × refine candidates (ef at
// least that many).
const std::vector<Setting> kHnswSettings = {{1, 15, 0}, {1, 64, 0}, {1, 64, 4}, {1, 128, 10}};
// The ef values the graph peers are swept over, to find their figure at each of our recalls.
const std::vector<Setting> kHnswSweep = {
    {1, 10, 0},  {1, 12, 0},  {1, 15, 0},  {1, 20, 0},  {1, 24, 0},  {1, 32, 0},
    {1, 40, 0},  {1, 48, 0},  {1, 64, 0},  {1, 80, 0},  {1, 96, 0},  {1, 128, 0},
    {1, 160, 0}, {1, 200, 0}, {1, 256, 0}, {1, 320, 0}, {1, 400, 0}, {1, 512, 0}};

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double cpu_seconds(clockid_t clock) {
  timespec now{};
  clock_gettime(clock, &now);
  return double(now.tv_sec) + double(now.tv_nsec) * 1e-9;
}

struct Rate {
  double wall = 0;  // queries per second
  double cpu = 0;   // queries per second of processor time (the thread's, or the process's)
};

// Queries per second of `run` (one pass of `queries` queries), passes repeated for at least
// `seconds`. A single client's searches (both sides with one compute thread) run all their
// work on this thread, so that their rate per second of its processor time leaves out the
// time the machine's other work took from it; several clients are rated by the process's
// processor time.
template <class Run>
Rate queries_per_second(const Run& run, double seconds, size_t queries, bool one_client) {
  const clockid_t clock = one_client ? CLOCK_THREAD_CPUTIME_ID : CLOCK_PROCESS_CPUTIME_ID;
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds(clock);
  size_t passes = 0;
  do {
    run();
    ++passes;
  } while (seconds_since(start) < seconds);
  const double total = double(passes * queries);
  return {total / seconds_since(start), total / (cpu_seconds(clock) - cpu_start)};
}

constexpr size_t kRounds = 8;
constexpr double kRoundSeconds = 0.25;

// The rates of searches measured side by side (each `runs` entry one pass of `queries`
// queries): each warmed once (partitions into the cache), then timed in `kRounds` rounds of
// at least `kRoundSeconds` each, the order turning from round to round; each figure is the
// search's best round, by the clock and by processor time alike.
std::vector<Rate> side_by_side_rates(const std::vector<std::function<void()>>& runs, size_t queries,
                                     bool one_client) {
  for (const auto& run : runs) run();
  std::vector<Rate> best(runs.size());
  for (size_t round = 0; round < kRounds; ++round) {
    for (size_t j = 0; j < runs.size(); ++j) {
      const size_t side = (round + j) % runs.size();
      const Rate rate = queries_per_second(runs[side], kRoundSeconds, queries, one_client);
      best[side].wall = std::max(best[side].wall, rate.wall);
      best[side].cpu = std::max(best[side].cpu, rate.cpu);
    }
  }
  return best;
}

using Found = std::vector<std::vector<uint64_t>>;
// A search at a setting: one pass over the queries, each query's rows into `found`.
using Searcher = std::function<std::function<void()>(const Setting& setting, Found& found)>;

std::filesystem::path root() {
  static const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                           ("bench-ivf-peers-" + base::Uuid::new_v4().to_string());
  return dir;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_ivf_peers: %s\n", what.c_str());
  std::filesystem::remove_all(root());
  std::exit(2);
}

size_t threads() {
  auto count = quarn_core::compute_thread_count();
  if (!count) fail(count.error().to_string());
  return std::max<size_t>(*count, 1);
}

struct Data {
  size_t dim = 0;
  size_t rows = 0;
  std::vector<float> vectors;
  // Rows of the same clusters appended later, which no index covers.
  std::vector<float> unindexed;
  // Points of the same clusters that the table does not hold.
  std::vector<float> queries;
  std::vector<std::vector<uint64_t>> exact;
  quarn::DatasetPtr table;

  const float* query(size_t q) const { return queries.data() + q * dim; }
  // Row r of the table, the appended rows following the first `rows`.
  const float* row(size_t r) const {
    return r < rows ? vectors.data() + r * dim : unindexed.data() + (r - rows) * dim;
  }
};

std::filesystem::path table_dir(size_t dim) {
  return root() / fmt::format("table{}", dim);
}

Data make_data(size_t rows, size_t dim) {
  Data data;
  data.dim = dim;
  data.rows = rows;
  std::vector<float> all = bench::clustered_vectors(rows + kUnindexedRows + kQueries, dim);
  const auto at = [&](size_t row) { return all.begin() + std::ptrdiff_t(row * dim); };
  data.vectors.assign(at(0), at(rows));
  data.unindexed.assign(at(rows), at(rows + kUnindexedRows));
  data.queries.assign(at(rows + kUnindexedRows), all.end());
  data.exact = bench::exact_neighbours(data.vectors, data.queries, dim, kK);
  auto table =
      bench::write_vector_table(table_dir(dim), int32_t(dim), rows, [&](size_t first, size_t n) {
        return std::vector<float>(data.vectors.begin() + std::ptrdiff_t(first * dim),
                                  data.vectors.begin() + std::ptrdiff_t((first + n) * dim));
      });
  if (!table) fail(table.error().to_string());
  if ((*table)->manifest->fragments->size() != 1) {
    fail("the table has more than one fragment: row ids are not row positions");
  }
  // Every partition of every index here stays cached, as the peer holds its whole index in
  // memory: the default session's 256 entries hold fewer partitions than one index has.
  quarn::Dataset opened = **table;
  opened.session = quarn::new_session(8 * size_t(std::sqrt(double(rows))) + 64);
  data.table = std::make_shared<const quarn::Dataset>(std::move(opened));
  return data;
}

double recall(const std::vector<std::vector<uint64_t>>& found, const Data& data) {
  return bench::recall(found, data.exact, kK);
}

// The squared L2 distance of two vectors through the engine's kernel: the one re-ranking
// kernel of both sides.
float exact_l2(const Data& data, const float* a, const float* b) {
  return quarn_linalg::l2_distance(std::span<const float>(a, data.dim),
                                   std::span<const float>(b, data.dim));
}

// The k nearest of `candidates` by exact L2 over the vectors in memory: the re-ranking step
// of a refine factor, the same for our candidates and for the peer's.
std::vector<uint64_t> refined(const Data& data, size_t q, std::vector<uint64_t> candidates) {
  std::vector<std::pair<float, uint64_t>> scored;
  scored.reserve(candidates.size());
  for (uint64_t id : candidates) {
    scored.emplace_back(exact_l2(data, data.row(id), data.query(q)), id);
  }
  const size_t keep = std::min(kK, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + std::ptrdiff_t(keep), scored.end());
  std::vector<uint64_t> out;
  for (size_t i = 0; i < keep; ++i) out.push_back(scored[i].second);
  return out;
}

// The same re-ranking over the candidates' vectors taken from the table, as the scanner's
// refine step reads them.
std::vector<uint64_t> refined_from_table(const Data& data, size_t q,
                                         const std::vector<uint64_t>& candidates) {
  const std::string column = "vec";
  auto schema =
      quarn_core::project_schema_columns(data.table->manifest->schema, std::span(&column, 1));
  if (!schema) fail(schema.error().to_string());
  const auto projection = quarn::ProjectionRequest::from_schema(std::move(*schema));
  auto taken = quarn::take_rows(*data.table, candidates, projection);
  if (!taken) fail(taken.error().to_string());
  auto list = columnar::downcast<columnar::FixedSizeListArray>((*taken)->column(0));
  auto values = list ? columnar::downcast<columnar::Float32Array>(list->values()) : nullptr;
  if (!values || size_t(list->length()) != candidates.size()) fail("the take lost rows");
  std::vector<std::pair<float, uint64_t>> scored;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const float* row = values->values().data() + (size_t(list->offset()) + i) * data.dim;
    scored.emplace_back(exact_l2(data, row, data.query(q)), candidates[i]);
  }
  const size_t keep = std::min(kK, scored.size());
  std::partial_sort(scored.begin(), scored.begin() + std::ptrdiff_t(keep), scored.end());
  std::vector<uint64_t> out;
  for (size_t i = 0; i < keep; ++i) out.push_back(scored[i].second);
  return out;
}

struct Figures {
  double build_s = 0;
  std::vector<double> recall;
  std::vector<double> qps;
  std::vector<double> cpu_qps;

  void add(const Rate& rate, double found_recall) {
    qps.push_back(rate.wall);
    cpu_qps.push_back(rate.cpu);
    recall.push_back(found_recall);
  }
};

void print(const char* side, const std::vector<Setting>& settings, const Figures& f) {
  fmt::print("  {:<6} build {:>8.2f} s\n", side, f.build_s);
  for (size_t i = 0; i < settings.size(); ++i) {
    fmt::print("    {:<20} recall@10 {:.3f}  {:>9.1f} q/s  {:>9.1f} q/s of processor time\n",
               settings[i].label(), f.recall[i], f.qps[i], f.cpu_qps[i]);
  }
  std::fflush(stdout);
}

// Ours beside the peer, setting by setting: the ratio of queries per second against its goal
// (at or above the peer) and the recall gap.
void compare(const std::vector<Setting>& settings, const Figures& ours, const Figures& peer) {
  for (size_t i = 0; i < settings.size(); ++i) {
    const double ratio = ours.qps[i] / peer.qps[i];
    fmt::print(
        "    {:<20} ours / peer: {:.2f}x q/s ({:.2f}x of processor time), recall {:+.3f}; goal "
        ">= 1.00x: {}\n",
        settings[i].label(), ratio, ours.cpu_qps[i] / peer.cpu_qps[i],
        ours.recall[i] - peer.recall[i], ratio >= 1.0 ? "met" : "missed");
  }
  std::fflush(stdout);
}

// Ours beside a peer swept over `sweep`, at equal recall: for each of our settings the
// fastest peer setting whose recall is within 0.01 of ours, and the peer's queries per
// second interpolated (linearly in recall, between the two sweep points around ours) at our
// recall exactly, against the goal of at or above the peer.
void compare_at_recall(const std::vector<Setting>& settings, const Figures& ours,
                       const std::vector<Setting>& sweep, const Figures& peer) {
  for (size_t i = 0; i < settings.size(); ++i) {
    const double r = ours.recall[i];
    std::optional<size_t> matched;
    for (size_t j = 0; j < sweep.size(); ++j) {
      if (std::abs(peer.recall[j] - r) > 0.01 + 1e-9) continue;
      if (!matched || peer.qps[j] > peer.qps[*matched]) matched = j;
    }
    fmt::print("    {:<20} recall {:.3f}: ", settings[i].label(), r);
    if (matched) {
      const size_t j = *matched;
      fmt::print("peer {} (recall {:.3f}) ours / peer {:.2f}x q/s ({:.2f}x of processor time)",
                 sweep[j].label(), peer.recall[j], ours.qps[i] / peer.qps[j],
                 ours.cpu_qps[i] / peer.cpu_qps[j]);
    } else {
      fmt::print("no peer setting within 0.01 of this recall");
    }
    // The first sweep point at or above our recall and the one before it.
    std::optional<double> interpolated;
    std::optional<double> interpolated_cpu;
    for (size_t j = 0; j < sweep.size(); ++j) {
      if (peer.recall[j] < r) continue;
      if (j == 0 || peer.recall[j] == peer.recall[j - 1]) {
        if (peer.recall[j] == r) interpolated = peer.qps[j], interpolated_cpu = peer.cpu_qps[j];
      } else {
        const double t = (r - peer.recall[j - 1]) / (peer.recall[j] - peer.recall[j - 1]);
        interpolated = peer.qps[j - 1] + t * (peer.qps[j] - peer.qps[j - 1]);
        interpolated_cpu = peer.cpu_qps[j - 1] + t * (peer.cpu_qps[j] - peer.cpu_qps[j - 1]);
      }
      break;
    }
    if (interpolated) {
      const double ratio = ours.qps[i] / *interpolated;
      fmt::print(
          "; interpolated peer at recall {:.3f}: {:.1f} q/s, ours / peer {:.2f}x ({:.2f}x of "
          "processor time); goal >= 1.00x: {}",
          r, *interpolated, ratio, ours.cpu_qps[i] / *interpolated_cpu,
          ratio >= 1.0 ? "met" : "missed");
    } else {
      fmt::print("; our recall lies outside the peer's sweep");
    }
    fmt::print("\n");
  }
  std::fflush(stdout);
}

quarn_index::Query make_query(const Data& data, size_t q, const Setting& setting) {
  quarn_index::Query query;
  query.key = columnar::Float32Array::from(std::span<const float>(data.query(q), data.dim));
  query.k = kK;
  query.nprobes = setting.nprobes;
  if (setting.ef != 0) query.ef = setting.ef;
  if (setting.refine != 0) query.refine_factor = setting.refine;
  return query;
}

std::vector<uint64_t> row_ids(const columnar::RecordBatch& batch) {
  auto ids = columnar::downcast<columnar::UInt64Array>(batch.column_by_name("_rowid"));
  return {ids->values().begin(), ids->values().end()};
}

// A build's clock time and the cores it kept busy (the process's processor time over it).
struct BuildTime {
  double seconds = 0;
  double cores = 0;
};

template <class Build>
BuildTime timed_build(const Build& build) {
  const auto start = Clock::now();
  const double cpu_start = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
  build();
  const double seconds = seconds_since(start);
  return {seconds, (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - cpu_start) / seconds};
}

void print_build(const char* what, const BuildTime& time) {
  fmt::print("  {} build {:.2f} s, {:.2f} cores busy ({} compute threads asked for)\n", what,
             time.seconds, time.cores, threads());
}

// Builds index `stages` through the entry; its uuid.
std::string build(const Data& data, std::vector<quarn::BuildStage> stages,
                  quarn::IndexFormatVersion version, double* build_s) {
  const std::string uuid = base::Uuid::new_v4().to_string();
  const BuildTime time = timed_build([&] {
    auto built = quarn::build_vector_index(
        data.table, "vec", "vec_idx", uuid,
        quarn::VectorIndexParams(std::move(stages), quarn_linalg::DistanceType::L2, version));
    if (!built) fail(built.error().to_string());
  });
  print_build("ours", time);
  *build_s = time.seconds;
  return uuid;
}

// The figures of `searchers` at each setting, measured side by side; the first `builds` are
// their build times. With several `clients`, as many threads run each search's pass at
// once, each over every query; recall is the first client's, against `exact` (the table's
// first rows' when null).
using Exact = std::vector<std::vector<uint64_t>>;
std::vector<Figures> measure(const Data& data, const std::vector<Setting>& settings,
                             const std::vector<Searcher>& searchers,
                             const std::vector<double>& builds, size_t clients = 1,
                             const Exact* exact = nullptr) {
  std::vector<Figures> figures(searchers.size());
  for (size_t s = 0; s < searchers.size() && s < builds.size(); ++s) figures[s].build_s = builds[s];
  for (const Setting& setting : settings) {
    std::vector<std::vector<Found>> found(searchers.size(),
                                          std::vector<Found>(clients, Found(kQueries)));
    std::vector<std::function<void()>> runs;
    for (size_t s = 0; s < searchers.size(); ++s) {
      if (clients == 1) {
        runs.push_back(searchers[s](setting, found[s][0]));
        continue;
      }
      std::vector<std::function<void()>> passes;
      for (size_t c = 0; c < clients; ++c) passes.push_back(searchers[s](setting, found[s][c]));
      runs.push_back([passes = std::move(passes)] {
        std::vector<std::thread> workers;
        for (const auto& pass : passes) workers.emplace_back(pass);
        for (std::thread& worker : workers) worker.join();
      });
    }
    const std::vector<Rate> rates = side_by_side_rates(runs, clients * kQueries, clients == 1);
    for (size_t s = 0; s < searchers.size(); ++s) {
      figures[s].add(rates[s],
                     exact ? bench::recall(found[s][0], *exact, kK) : recall(found[s][0], data));
    }
  }
  return figures;
}

// Index `uuid` opened on `table` (the benchmark's table without it).
quarn_index::VectorIndexPtr open_index(const Data& data, const std::string& uuid,
                                       const quarn::Dataset* table = nullptr) {
  auto index = quarn::open_vector_index(table ? *table : *data.table, "vec", uuid);
  if (!index) fail(index.error().to_string());
  // On stderr, so that a profiler can start here.
  std::fprintf(stderr, "searching index %s\n", uuid.c_str());
  return std::move(*index);
}

// The bare index search of `index`. A refine factor's candidates are re-ranked over the
// vectors in memory, or with `take_from_table` over those taken from the table.
Searcher index_searcher(const Data& data, quarn_index::VectorIndexPtr index,
                        bool take_from_table = false) {
  return [&data, index, take_from_table](const Setting& setting, Found& found) {
    return [&data, index, take_from_table, setting, &found] {
      for (size_t q = 0; q < kQueries; ++q) {
        auto result = index->search(make_query(data, q, setting), nullptr);
        if (!result) fail(result.error().to_string());
        found[q] = row_ids(**result);
        if (setting.refine != 0) {
          found[q] = take_from_table ? refined_from_table(data, q, found[q])
                                     : refined(data, q, std::move(found[q]));
        }
      }
    };
  };
}

// The bare index search of index `uuid` alone, at each setting.
Figures search_index(const Data& data, const std::string& uuid,
                     const std::vector<Setting>& settings, double build_s,
                     const quarn::Dataset* table = nullptr, bool take_from_table = false) {
  return measure(data, settings,
                 {index_searcher(data, open_index(data, uuid, table), take_from_table)}, {build_s})
      .front();
}

// The position of each row address of `table` among its rows in fragment order: the
// appended fragments' rows follow the first fragment's.
std::map<uint64_t, uint64_t> fragment_starts(const quarn::Dataset& table) {
  std::map<uint64_t, uint64_t> starts;
  uint64_t next = 0;
  for (const quarn_table::Fragment& fragment : *table.manifest->fragments) {
    if (!fragment.physical_rows) fail("a fragment without a row count");
    starts[fragment.id] = next;
    next += *fragment.physical_rows;
  }
  return starts;
}

// The application's road: the scanner's nearest query over `table`, whose first vector
// index is the one searched; a refine factor re-ranks by the vectors read from the table.
// Rows come back as their positions in fragment order.
Figures search_scanner(const Data& data, const quarn::DatasetPtr& table,
                       const std::vector<Setting>& settings, const Exact* exact = nullptr) {
  std::fprintf(stderr, "searching through the scanner\n");
  const std::map<uint64_t, uint64_t> starts = fragment_starts(*table);
  const Searcher searcher = [&data, &table, &starts](const Setting& setting, Found& found) {
    auto scanner = quarn::new_dataset_scanner(table);
    if (!scanner) fail(scanner.error().to_string());
    if (auto projected = quarn::project_by_column_names(*scanner, {}); !projected) {
      fail(projected.error().to_string());
    }
    scanner->set_with_row_id();
    return [&data, &starts, setting, &found, scanner = *scanner] {
      for (size_t q = 0; q < kQueries; ++q) {
        quarn::Scanner one = scanner;
        auto key = columnar::Float32Array::from(std::span<const float>(data.query(q), data.dim));
        if (auto stored = quarn::scanner_nearest(one, "vec", key, kK); !stored) {
          fail(stored.error().to_string());
        }
        one.nearest->nprobes = setting.nprobes;
        if (setting.refine != 0) one.nearest->refine_factor = setting.refine;
        auto batch = quarn::scanner_collect_batch(one);
        if (!batch) fail(batch.error().to_string());
        found[q] = row_ids(**batch);
        for (uint64_t& id : found[q]) id = starts.at(id >> 32) + (id & 0xffffffffu);
      }
    };
  };
  return measure(data, settings, {searcher}, {}, 1, exact).front();
}

quarn::IvfBuildParams ivf_stage(uint64_t partitions) {
  quarn::IvfBuildParams ivf;
  ivf.num_partitions = partitions;
  ivf.max_iters = kIters;
  return ivf;
}

quarn_index::PQBuildParams pq_stage(const Data& data) {
  quarn_index::PQBuildParams pq;
  pq.num_sub_vectors = sub_vectors(data.dim);
  pq.num_bits = 8;
  pq.max_iters = kIters;
  pq.kmeans_redos = 1;
  pq.sample_rate = 256;
  return pq;
}

// The trained model of an IVF_PQ index, to build another index on the same partitions and
// codes.
struct TrainedModel {
  std::shared_ptr<const columnar::FixedSizeListArray> centroids;
  columnar::ArrayRef codebook;
};

TrainedModel trained_model(const Data& data, const std::string& uuid) {
  auto index = quarn::open_vector_index(*data.table, "vec", uuid);
  if (!index) fail(index.error().to_string());
  auto product = quarn_index::expect_product_quantizer((*index)->quantizer());
  if (!product) fail(product.error().to_string());
  const auto& codebook = *product->codebook;
  if (codebook.offset() != 0 ||
      codebook.values()->length() != codebook.length() * codebook.list_size()) {
    fail("the codebook is a slice of its values");
  }
  return {(*index)->ivf_model().centroids, codebook.values()};
}

size_t nlist(const Data& data) {
  return size_t(std::sqrt(double(data.rows)));
}

// The legacy IVF_PQ index created on the table (committed, so that the scanner finds it): its
// uuid and build time. With `model`, the index takes its centroids and codebook and trains
// nothing.
std::pair<std::string, double> create_application_index(Data& data, const TrainedModel* model) {
  quarn::Dataset table = *data.table;
  const std::string column = "vec";
  quarn::IvfBuildParams ivf = ivf_stage(nlist(data));
  quarn_index::PQBuildParams pq = pq_stage(data);
  if (model != nullptr) {
    ivf.centroids = model->centroids;
    pq.codebook = model->codebook;
  }
  const BuildTime time = timed_build([&] {
    auto created = quarn::create_index(
        table, std::span(&column, 1), quarn_index::EngineIndexType::Vector, std::string("vec_idx"),
        quarn::VectorIndexParams({std::move(ivf), std::move(pq)}, quarn_linalg::DistanceType::L2,
                                 quarn::IndexFormatVersion::Legacy),
        false);
    if (!created) fail(created.error().to_string());
  });
  print_build("ours", time);
  data.table = std::make_shared<const quarn::Dataset>(std::move(table));
  auto list = quarn::load_indices(*data.table);
  if (!list || (*list)->empty()) fail("the created index is not in the table's list");
  return {base::Uuid((*list)->front().uuid).to_string(), time.seconds};
}

// The table with `data.unindexed` appended in `kUnindexedFragments` fragments that no index
// covers, opened with a session as large as the table's.
quarn::DatasetPtr append_unindexed(const Data& data) {
  const int32_t dim = int32_t(data.dim);
  auto arrow = columnar::Schema::make({columnar::Field::make(
      "vec", columnar::DataType::fixed_size_list(columnar::DataType::float32(), dim), false)});
  quarn::WriteSettings settings;
  settings.mode = quarn::TableWriteMode::Append;
  settings.rows_per_file_limit = kUnindexedRows / kUnindexedFragments;
  auto list = *columnar::FixedSizeListArray::make(
      columnar::Float32Array::from(std::vector<float>(data.unindexed)), dim);
  auto batch = *columnar::RecordBatch::make(arrow, {list}, int64_t(kUnindexedRows));
  quarn::InsertBuilder builder{table_dir(data.dim).string(), &settings};
  auto appended = quarn::insert_builder_execute(
      builder, data.table->manifest->schema, {arrow, quarn_sql::BatchStream::from_values({batch})});
  if (!appended) fail(appended.error().to_string());
  auto opened = quarn::DatasetBuilder::from_uri(table_dir(data.dim).string()).load();
  if (!opened) fail(opened.error().to_string());
  if (opened->manifest->fragments->size() != 1 + kUnindexedFragments) {
    fail(fmt::format("the appended rows are in {} fragments",
                     opened->manifest->fragments->size() - 1));
  }
  opened->session = data.table->session;
  return std::make_shared<const quarn::Dataset>(std::move(*opened));
}

// The bare search of the application's index with its candidates re-ranked from the table,
// as the scanner's road does: its like for the road's figures.
Figures bare_taking_from_table(const Data& data, const std::vector<Setting>& settings) {
  auto list = quarn::load_indices(*data.table);
  if (!list || (*list)->empty()) fail("the created index is not in the table's list");
  const std::string uuid = base::Uuid((*list)->front().uuid).to_string();
  return search_index(data, uuid, settings, 0, nullptr, true);
}

#ifdef QUARN_BENCH_WITH_IVF_PEER
// One pass of the queries through the peer's `searched`, each query's `k` rows into `found`.
void peer_pass(const Data& data, faiss::Index& searched, Found& found, size_t k = kK) {
  std::vector<float> distances(k);
  std::vector<faiss::Index::idx_t> labels(k);
  for (size_t q = 0; q < kQueries; ++q) {
    searched.search(1, data.query(q), faiss::Index::idx_t(k), distances.data(), labels.data());
    found[q].clear();
    for (faiss::Index::idx_t label : labels) {
      if (label >= 0) found[q].push_back(uint64_t(label));
    }
  }
}

// A peer IVF index (IVF-PQ or IVF-flat) with its coarse quantizer.
struct PeerIvf {
  std::unique_ptr<faiss::IndexFlatL2> coarse;
  std::unique_ptr<faiss::IndexIVF> index;
  double build_s = 0;

  // The search at a setting: nprobes on the IVF index; with a refine factor, k × factor
  // candidates re-ranked by the step ours takes. The index's nprobe is set when the search
  // is made, so that concurrent passes only read it. The peer must outlive the searcher.
  Searcher searcher(const Data& data) {
    return [this, &data](const Setting& setting, Found& found) {
      index->nprobe = setting.nprobes;
      return [this, &data, setting, &found] {
        if (setting.refine == 0) {
          peer_pass(data, *index, found);
          return;
        }
        peer_pass(data, *index, found, kK * setting.refine);
        for (size_t q = 0; q < kQueries; ++q) found[q] = refined(data, q, std::move(found[q]));
      };
    };
  }
};

std::unique_ptr<PeerIvf> peer_ivf_pq(const Data& data) {
  auto peer = std::make_unique<PeerIvf>();
  peer->coarse = std::make_unique<faiss::IndexFlatL2>(data.dim);
  auto index = std::make_unique<faiss::IndexIVFPQ>(peer->coarse.get(), data.dim, nlist(data),
                                                   sub_vectors(data.dim), 8);
  index->cp.niter = kIters;
  index->pq.cp.niter = kIters;
  const BuildTime time = timed_build([&] {
    const size_t sample = std::min(data.rows, std::max<size_t>(nlist(data) * 256, 256 * 256));
    index->train(faiss::Index::idx_t(sample), data.vectors.data());
    index->add(faiss::Index::idx_t(data.rows), data.vectors.data());
  });
  print_build("peer", time);
  peer->build_s = time.seconds;
  peer->index = std::move(index);
  return peer;
}

// The peer's graph over 8-bit scalar codes (`quantizer` a per-dimension or a uniform range),
// with our M and ef_construction, its codes trained on every row; searched at each ef of
// `kHnswSweep`.
Figures peer_hnsw_sq(const Data& data, faiss::ScalarQuantizer::QuantizerType quantizer) {
  faiss::IndexHNSWSQ index(int(data.dim), quantizer, int(kHnswM));
  index.hnsw.efConstruction = int(kEfConstruction);
  const BuildTime time = timed_build([&] {
    index.train(faiss::Index::idx_t(data.rows), data.vectors.data());
    index.add(faiss::Index::idx_t(data.rows), data.vectors.data());
  });
  print_build("peer", time);
  const Searcher searcher = [&](const Setting& setting, Found& found) {
    return [&index, &data, setting, &found] {
      index.hnsw.efSearch = int(setting.ef);
      peer_pass(data, index, found);
    };
  };
  return measure(data, kHnswSweep, {searcher}, {time.seconds}).front();
}

std::unique_ptr<PeerIvf> peer_ivf_flat(const Data& data) {
  auto peer = std::make_unique<PeerIvf>();
  peer->coarse = std::make_unique<faiss::IndexFlatL2>(data.dim);
  auto index = std::make_unique<faiss::IndexIVFFlat>(peer->coarse.get(), data.dim, nlist(data));
  index->cp.niter = kIters;
  const BuildTime time = timed_build([&] {
    const size_t sample = std::min(data.rows, nlist(data) * 256);
    index->train(faiss::Index::idx_t(sample), data.vectors.data());
    index->add(faiss::Index::idx_t(data.rows), data.vectors.data());
  });
  print_build("peer", time);
  peer->build_s = time.seconds;
  peer->index = std::move(index);
  return peer;
}
#endif

#ifdef QUARN_BENCH_WITH_HNSW_PEER
// The peer's graph over the raw floats with our M and ef_construction and as many building
// threads as ours, swept over `kHnswSweep`.
Figures peer_hnsw(const Data& data) {
  const std::unique_ptr<bench::HnswPeer> index = bench::HnswPeer::build(
      data.vectors.data(), data.rows, data.dim, kHnswM, kEfConstruction, threads());
  fmt::print("  peer build {:.2f} s with {} threads, distance loops {}\n", index->build_seconds(),
             threads(), bench::HnswPeer::simd());
  const Searcher searcher = [&](const Setting& setting, Found& found) {
    return [&index, &data, setting, &found] {
      index->set_ef(setting.ef);
      for (size_t q = 0; q < kQueries; ++q) index->search(data.query(q), kK, found[q]);
    };
  };
  return measure(data, kHnswSweep, {searcher}, {index->build_seconds()}).front();
}
#endif

#ifdef QUARN_BENCH_WITH_IVF_PEER
constexpr bool kWithIvfPeer = true;
#else
constexpr bool kWithIvfPeer = false;
#endif
#ifdef QUARN_BENCH_WITH_HNSW_PEER
constexpr bool kWithHnswPeer = true;
#else
constexpr bool kWithHnswPeer = false;
#endif

using Wanted = std::function<bool(std::string_view)>;

// Every section that `wanted` names, over `rows` rows of `dim` floats.
void run_width(size_t rows, size_t dim, const Wanted& wanted) {
  fmt::print("\n{} rows × {} floats\n", rows, dim);
  Data data = make_data(rows, dim);
  quarn::set_training_seed_for_testing(1);

  double build_s = 0;
  std::optional<TrainedModel> model;
  // The current-layout index, kept for the legacy section to measure beside its own.
  quarn_index::VectorIndexPtr current_index;
  double current_build_s = 0;
#ifdef QUARN_BENCH_WITH_IVF_PEER
  std::unique_ptr<PeerIvf> peer_pq;
#endif
  if (wanted("pq")) {
    fmt::print("IVF_PQ, current layout: {} partitions, m {}, 8 bits\n", nlist(data),
               sub_vectors(dim));
    const std::string current = build(data, {ivf_stage(nlist(data)), pq_stage(data)},
                                      quarn::IndexFormatVersion::V3, &current_build_s);
    model = trained_model(data, current);
    current_index = open_index(data, current);
    std::vector<Searcher> searchers = {index_searcher(data, current_index)};
    std::vector<double> builds = {current_build_s};
#ifdef QUARN_BENCH_WITH_IVF_PEER
    peer_pq = peer_ivf_pq(data);
    searchers.push_back(peer_pq->searcher(data));
    builds.push_back(peer_pq->build_s);
#endif
    const std::vector<Figures> figures = measure(data, kPqSettings, searchers, builds);
    print("ours", kPqSettings, figures[0]);
#ifdef QUARN_BENCH_WITH_IVF_PEER
    print("peer", kPqSettings, figures[1]);
    compare(kPqSettings, figures[0], figures[1]);
#endif
    fmt::print("  {} client threads searching at once, each over every query:\n", kClients);
    const std::vector<Figures> many = measure(data, kPqSettings, searchers, builds, kClients);
    print("ours", kPqSettings, many[0]);
#ifdef QUARN_BENCH_WITH_IVF_PEER
    print("peer", kPqSettings, many[1]);
    compare(kPqSettings, many[0], many[1]);
#endif

    // The same index through a session of the default size, as a table opened without one
    // gets: partitions are evicted and read again while the queries go round.
    quarn::Dataset small = *data.table;
    small.session = quarn::new_session();
    const std::vector<Setting> one = {kPqSettings[1]};
    const Figures evicting = search_index(data, current, one, current_build_s, &small);
    fmt::print("  ours with the default index cache (256 entries for {} partitions):\n",
               nlist(data));
    print("ours", one, evicting);
  }

  std::optional<std::string> application_index;
  if (wanted("legacy")) {
    fmt::print("IVF_PQ, legacy layout (the application's index), bare index search{}\n",
               model ? " (the current layout's centroids and codebook: no training)" : "");
    const auto [uuid, legacy_build_s] = create_application_index(data, model ? &*model : nullptr);
    application_index = uuid;
    // Measured beside the peer, and beside the current layout when its section ran.
    std::vector<Searcher> searchers = {index_searcher(data, open_index(data, uuid))};
    std::vector<double> builds = {legacy_build_s};
    std::optional<size_t> current_side;
    if (current_index) {
      current_side = searchers.size();
      searchers.push_back(index_searcher(data, current_index));
      builds.push_back(current_build_s);
    }
#ifdef QUARN_BENCH_WITH_IVF_PEER
    if (!peer_pq) peer_pq = peer_ivf_pq(data);
    const size_t peer_side = searchers.size();
    searchers.push_back(peer_pq->searcher(data));
    builds.push_back(peer_pq->build_s);
#endif
    const std::vector<Figures> figures = measure(data, kPqSettings, searchers, builds);
    const Figures& legacy = figures[0];
    print("ours", kPqSettings, legacy);
#ifdef QUARN_BENCH_WITH_IVF_PEER
    fmt::print("  the peer, measured again beside it:\n");
    print("peer", kPqSettings, figures[peer_side]);
    compare(kPqSettings, legacy, figures[peer_side]);
#endif
    if (current_side) {
      const Figures& current = figures[*current_side];
      fmt::print("  the current layout, measured again beside it:\n");
      print("ours", kPqSettings, current);
      for (size_t i = 0; i < kPqSettings.size(); ++i) {
        fmt::print("    {:<20} current / legacy layout: {:.2f}x q/s ({:.2f}x of processor time)\n",
                   kPqSettings[i].label(), current.qps[i] / legacy.qps[i],
                   current.cpu_qps[i] / legacy.cpu_qps[i]);
      }
    }
    const Figures road = search_scanner(data, data.table, kRoadSettings);
    fmt::print("The application's road: the scanner's nearest query on the legacy IVF_PQ index\n");
    print("ours", kRoadSettings, road);
    // With a refine factor the road reads the candidates' vectors from the table; the bare
    // search beside it re-ranks from memory, and again from the table (like for like).
    const Figures taking = bare_taking_from_table(data, kRoadSettings);
    fmt::print("  bare index search, refined from the table:\n");
    print("bare", kRoadSettings, taking);
    for (size_t i = 0; i < kRoadSettings.size(); ++i) {
      const Setting& setting = kRoadSettings[i];
      const auto bare = std::find_if(kPqSettings.begin(), kPqSettings.end(), [&](const Setting& s) {
        return s.nprobes == setting.nprobes && s.refine == setting.refine;
      });
      // Beside the bare search measured as the road is, one pass after it: the figures of
      // the alternating rounds above are each side's best round, which a single pass of the
      // road would be held against unfairly.
      fmt::print("    {:<20} scanner time / bare index: {:.2f}x", setting.label(),
                 taking.qps[i] / road.qps[i]);
      if (setting.refine != 0) {
        const double bare_qps = legacy.qps[size_t(bare - kPqSettings.begin())];
        fmt::print(" (refined from the table), {:.2f}x (refined from memory, best round)",
                   bare_qps / road.qps[i]);
      }
      fmt::print("\n");
    }
  }

  if (wanted("unindexed")) {
    if (!application_index) {
      fmt::print("IVF_PQ, legacy layout (the application's index)\n");
      application_index = create_application_index(data, model ? &*model : nullptr).first;
    }
    fmt::print(
        "The application's road with {} rows in {} small fragments that no index covers, beside "
        "the peer's IVF-PQ index with the same rows added\n",
        kUnindexedRows, kUnindexedFragments);
    const quarn::DatasetPtr appended = append_unindexed(data);
    std::vector<float> all = data.vectors;
    all.insert(all.end(), data.unindexed.begin(), data.unindexed.end());
    const Exact exact = bench::exact_neighbours(all, data.queries, dim, kK);
    const Figures without = search_scanner(data, data.table, kRoadSettings);
    const Figures with = search_scanner(data, appended, kRoadSettings, &exact);
    print("ours", kRoadSettings, with);
    for (size_t i = 0; i < kRoadSettings.size(); ++i) {
      fmt::print("    {:<20} with / without the unindexed rows: {:.2f}x the time\n",
                 kRoadSettings[i].label(), without.qps[i] / with.qps[i]);
    }
#ifdef QUARN_BENCH_WITH_IVF_PEER
    if (!peer_pq) peer_pq = peer_ivf_pq(data);
    peer_pq->index->add(faiss::Index::idx_t(kUnindexedRows), data.unindexed.data());
    const Figures peer =
        measure(data, kRoadSettings, {peer_pq->searcher(data)}, {}, 1, &exact).front();
    print("peer", kRoadSettings, peer);
    compare(kRoadSettings, with, peer);
#endif
  }
#ifdef QUARN_BENCH_WITH_IVF_PEER
  peer_pq.reset();
#endif

  if (wanted("flat")) {
    fmt::print("IVF_FLAT, current layout: {} partitions\n", nlist(data));
    const std::string flat =
        build(data, {ivf_stage(nlist(data))}, quarn::IndexFormatVersion::V3, &build_s);
    std::vector<Searcher> searchers = {index_searcher(data, open_index(data, flat))};
    std::vector<double> builds = {build_s};
#ifdef QUARN_BENCH_WITH_IVF_PEER
    const std::unique_ptr<PeerIvf> peer_flat = peer_ivf_flat(data);
    searchers.push_back(peer_flat->searcher(data));
    builds.push_back(peer_flat->build_s);
#endif
    const std::vector<Figures> figures = measure(data, kFlatSettings, searchers, builds);
    print("ours", kFlatSettings, figures[0]);
#ifdef QUARN_BENCH_WITH_IVF_PEER
    print("peer", kFlatSettings, figures[1]);
    compare(kFlatSettings, figures[0], figures[1]);
#endif
  }

  if (wanted("hnsw")) {
    fmt::print("IVF_HNSW_SQ in one partition: m {}, ef_construction {}\n", kHnswM, kEfConstruction);
    quarn_index::HnswBuildParams hnsw;
    hnsw.m = kHnswM;
    hnsw.ef_construction = kEfConstruction;
    const std::string graph = build(data, {ivf_stage(1), hnsw, quarn_index::SQBuildParams{}},
                                    quarn::IndexFormatVersion::V3, &build_s);
    const Figures ours_hnsw = search_index(data, graph, kHnswSettings, build_s);
    print("ours", kHnswSettings, ours_hnsw);
    const auto reached = std::max_element(ours_hnsw.recall.begin(), ours_hnsw.recall.end());
    fmt::print("    highest recall {:.3f}; goal: a setting at 0.99 or above: {}\n", *reached,
               *reached >= 0.99 ? "met" : "missed");
#ifdef QUARN_BENCH_WITH_HNSW_PEER
    fmt::print("  the peer's `HierarchicalNSW` over the raw floats, swept over ef:\n");
    const Figures peer_graph = peer_hnsw(data);
    print("peer", kHnswSweep, peer_graph);
    compare_at_recall(kHnswSettings, ours_hnsw, kHnswSweep, peer_graph);
    const double ratio = build_s / peer_graph.build_s;
    fmt::print("    build ours / peer: {:.2f}x the time; goal <= 1.00x: {}\n", ratio,
               ratio <= 1.0 ? "met" : "missed");
#endif
#ifdef QUARN_BENCH_WITH_IVF_PEER
    // The peer's graph over codes of the same width: per-dimension ranges (its usual 8-bit
    // quantizer), and one range for every dimension, as ours has.
    const std::pair<const char*, faiss::ScalarQuantizer::QuantizerType> quantizers[] = {
        {"8-bit codes, a range per dimension", faiss::ScalarQuantizer::QT_8bit},
        {"8-bit codes, one range for all dimensions", faiss::ScalarQuantizer::QT_8bit_uniform}};
    for (const auto& [name, quantizer] : quantizers) {
      fmt::print("  peer HNSW over scalar codes ({}), swept over ef:\n", name);
      const Figures peer_sq = peer_hnsw_sq(data, quantizer);
      print("peer", kHnswSweep, peer_sq);
      compare_at_recall(kHnswSettings, ours_hnsw, kHnswSweep, peer_sq);
    }
#endif
  }
}

}  // namespace

int main(int argc, char** argv) {
  size_t rows = 100'000;
  if (argc > 1) {
    auto parsed = quarn_core::parse_unsigned_setting(argv[1]);
    if (!parsed || *parsed < 1000) fail("the row count must be a whole number of at least 1000");
    rows = *parsed;
  }
  // A second argument names the sections to run, for a profile of one of them: any of
  // "pq" (current-layout IVF_PQ), "legacy" (the legacy index and the scanner road),
  // "unindexed" (the road with rows no index covers), "flat" and "hnsw", joined by commas. A
  // third names the widths, "128" and "768". Without them every section runs at both.
  const std::string sections = argc > 2 ? argv[2] : "pq,legacy,unindexed,flat,hnsw";
  const std::string widths = argc > 3 ? argv[3] : "128,768";
  const auto listed = [](const std::string& list, std::string_view name) {
    return fmt::format(",{},", list).find(fmt::format(",{},", name)) != std::string::npos;
  };
  const Wanted wanted = [&](std::string_view name) { return listed(sections, name); };
  const char* omp = std::getenv("OMP_NUM_THREADS");
  fmt::print(
      "{} compute threads (QUARN_CPU_THREADS={}, OMP_NUM_THREADS={}); one search thread unless "
      "said\n",
      threads(), std::getenv("QUARN_CPU_THREADS") ? std::getenv("QUARN_CPU_THREADS") : "(unset)",
      omp ? omp : "(unset)");
#ifdef QUARN_BENCH_WITH_IVF_PEER
  // Read the IVF ratios with the peer's build in mind: the distribution's package is built
  // for the baseline instruction set (SSE, no AVX2 variant), while our kernels use AVX2 and
  // FMA; the re-ranking of a refine factor is one step for both sides.
  fmt::print("IVF peer: FAISS {}.{}.{} as packaged (a baseline SSE build: no AVX2 variant)\n",
             FAISS_VERSION_MAJOR, FAISS_VERSION_MINOR, FAISS_VERSION_PATCH);
#endif
  for (const size_t dim : {size_t{128}, size_t{768}}) {
    if (listed(widths, std::to_string(dim))) run_width(rows, dim, wanted);
  }
  std::filesystem::remove_all(root());
  const int ivf_peer = bench::peer_exit_status(kWithIvfPeer, "libfaiss-dev");
  const int hnsw_peer = bench::peer_exit_status(kWithHnswPeer, "libhnswlib-dev");
  return ivf_peer != 0 || hnsw_peer != 0 ? 1 : 0;
}
