// The image library as it grows in the application's write pattern: batches of five rows
// (768-float embeddings) upserted on `path` through `upsert_rows`, each followed by the
// table's upkeep (compaction and index upkeep, as after every indexing batch). Figures, at
// 10,000 and 50,000 rows (or the sizes given as arguments): the batch throughput in
// pictures per second beside the same pattern's throughput on an empty table (goal: within
// 1.5x), and the median of 50 vector searches (top 10, as the search page asks) beside the
// 50 ms bound. The service is left out: the embeddings are random, and the figures are
// the table's share of indexing and search.
//
// A plain program: the library's growth is the measurement.
//   bench_library_scale [rows...]

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bench/app/library_rows.h"
#include "quarn-sql/exec.h"
#include "quarndb/query_builder.h"
#include "src/image_table.h"
#include "src/index_images.h"
#include "src/index_upkeep.h"
#include "src/path_utils.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::die;
using zelvo_client::app_error_display;

constexpr size_t kBatch = 5;
constexpr size_t kMeasuredBatches = 100;
constexpr int kSearches = 50;
constexpr double kSearchBoundMs = 50.0;
constexpr double kThroughputBound = 1.5;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

class Library {
 public:
  std::vector<float> vector() {
    std::vector<float> v(zelvo_client::kEmbeddingDimension);
    for (float& x : v) x = normal_(random_);
    return v;
  }

  // One batch as the indexing routine writes it, then the upkeep that follows it (run here
  // in line, so that its cost is in the batch's time).
  void batch() {
    const std::vector<zelvo_client::ImgIdxRow> rows = bench::library_rows(rows_, kBatch, random_);
    rows_ += kBatch;
    const auto start = Clock::now();
    bench::upsert_library_rows(*db_, rows);
    const auto upserted = Clock::now();
    zelvo_client::check_or_build_idx(db_);
    upsert_ms_ += std::chrono::duration<double, std::milli>(upserted - start).count();
    upkeep_ms_ += ms_since(upserted);
  }

  // Where the batches' time went since the last call: upserts and upkeep, in ms.
  std::pair<double, double> take_split() {
    std::pair<double, double> split{upsert_ms_, upkeep_ms_};
    upsert_ms_ = upkeep_ms_ = 0;
    return split;
  }

  // Pictures per second over `batches` batches.
  double throughput(size_t batches) {
    const auto start = Clock::now();
    for (size_t i = 0; i < batches; ++i) batch();
    return double(batches * kBatch) / (ms_since(start) / 1000.0);
  }

  void grow_to(size_t rows) {
    while (rows_ < rows) batch();
  }

  double median_search_ms() {
    std::vector<double> times;
    for (int i = 0; i < kSearches; ++i) {
      auto query = quarndb::vector_search(quarndb::new_query_builder(db_->table), vector());
      query.limit(10);
      const auto start = Clock::now();
      auto stream = quarndb::vector_query_execute(query, {});
      if (!stream) die(stream.error().to_string());
      size_t found = 0;
      while (auto item = stream->next()) {
        if (!*item) die((*item).error().to_string());
        found += static_cast<size_t>((**item)->num_rows());
      }
      times.push_back(ms_since(start));
      if (found != 10) die(fmt::format("a search found {} rows", found));
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
  }

  size_t rows() const { return rows_; }

 private:
  bench::LibraryHome home_{"library_scale_bench"};
  std::shared_ptr<zelvo_client::ImageDb> db_ = home_.db;
  std::mt19937 random_{7};
  std::normal_distribution<float> normal_;
  size_t rows_ = 0;
  double upsert_ms_ = 0, upkeep_ms_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10'000, 50'000};
  std::sort(sizes.begin(), sizes.end());

  Library library;
  const double empty = library.throughput(kMeasuredBatches);
  auto [empty_upsert, empty_upkeep] = library.take_split();
  fmt::print(
      "empty table: {:.1f} pictures/s over {} batches of {} (upserts {:.0f} ms, upkeep {:.0f} "
      "ms)\n",
      empty, kMeasuredBatches, kBatch, empty_upsert, empty_upkeep);
  fmt::print("{:>8} {:>14} {:>10} {:>14} {:>10} {:>12} {:>12}\n", "rows", "pictures/s",
             "empty/this", "search ms", "/50 ms", "upserts ms", "upkeep ms");
  bool met = true;
  for (size_t size : sizes) {
    const auto grow_start = Clock::now();
    library.grow_to(size);
    const double grown_s = ms_since(grow_start) / 1000.0;
    const double search = library.median_search_ms();
    library.take_split();
    const double rate = library.throughput(kMeasuredBatches);
    auto [upsert_ms, upkeep_ms] = library.take_split();
    const double slowdown = empty / rate;
    fmt::print(
        "{:>8} {:>14.1f} {:>10.2f} {:>14.2f} {:>10.2f} {:>12.0f} {:>12.0f}   (grown in {:.0f} s)\n",
        library.rows(), rate, slowdown, search, search / kSearchBoundMs, upsert_ms, upkeep_ms,
        grown_s);
    met = met && slowdown <= kThroughputBound && search <= kSearchBoundMs;
    std::fflush(stdout);
  }
  fmt::print("goals {}: throughput within {}x of the empty table, search under {} ms\n",
             met ? "met" : "missed", kThroughputBound, kSearchBoundMs);
  return 0;
}
