// The disk the library takes as it grows in the application's write pattern: batches of
// five rows (768-float embeddings) upserted on `path` through `upsert_rows`, each followed
// by the table's upkeep, which compacts, keeps the indices up to date and prunes the
// versions no reader can still use. Figures, every 10,000 rows up to 50,000 (or the
// sizes given as arguments): the size of the data folder's `db` beside the live data, the
// same rows written into a fresh table with the same indices, and the ratio beside its
// goal of 1.5; then the same after the library has been idle for the grace and one more
// batch ran. No thumbnails are written: they are the same files in both.
//
// The grace is scaled to the bench's pace: the application keeps what was the newest in
// the last 10 s (and 10 s beside), which at an indexing pace of 25 pictures a second
// (five batches a second, faster than the service answers) is the last 100 batches; the
// bench keeps the same number of batches at its own pace.
//
// A plain program: the library's growth is the measurement.
//   bench_profile_disk [rows...]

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
#include <vector>

#include "bench/app/library_rows.h"
#include "src/index_upkeep.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using bench::die;

constexpr size_t kBatch = 5;
constexpr double kGoal = 1.5;
constexpr double kAppBatchesPerSecond = 5.0;
constexpr size_t kPaceBatches = 200;

uint64_t folder_bytes(const fs::path& folder) {
  uint64_t bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(folder)) {
    if (entry.is_regular_file()) bytes += entry.file_size();
  }
  return bytes;
}

size_t manifests(const fs::path& db) {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator(db / "img_idx.quarn" / "_versions")) {
    n += entry.path().extension() == ".manifest";
  }
  return n;
}

std::string mb(uint64_t bytes) {
  return fmt::format("{:.1f} MB", double(bytes) / 1e6);
}

using Home = bench::LibraryHome;

class Library {
 public:
  void batch(const zelvo_client::UpkeepOptions& options) {
    bench::upsert_library_rows(*home_.db, bench::library_rows(rows_, kBatch, random_));
    rows_ += kBatch;
    zelvo_client::check_or_build_idx(home_.db, options);
  }

  // The live rows written into a fresh table at once, with the upkeep's indices.
  uint64_t live_bytes() const {
    const std::string here = home_.path.string();
    uint64_t bytes = 0;
    {
      Home fresh("profile_disk_bench");
      auto stream = quarndb::query_execute(quarndb::new_query_builder(home_.db->table), {});
      if (!stream) die(stream.error().to_string());
      std::vector<columnar::RecordBatchRef> batches;
      while (auto item = stream->next()) {
        if (!*item) die((*item).error().to_string());
        batches.push_back(**item);
      }
      for (const columnar::RecordBatchRef& b : batches) {
        quarndb::AddDataRequest request;
        request.data = quarn_sql::one_batch_reader(b);
        request.embedding_registry = fresh.db->embedding_registry;
        auto added = fresh.db->table->table_add(std::move(request));
        if (!added) die(added.error().to_string());
      }
      quarndb::TableOptimizeAction::CompactFiles compact;
      compact.settings.target_fragment_rows = zelvo_client::kCompactTargetRows;
      auto compacted = fresh.db->table->compact_and_optimize({compact});
      if (!compacted) die(compacted.error().to_string());
      zelvo_client::check_or_build_idx(fresh.db);
      // Only the newest version is live: everything before it goes.
      quarndb::TableOptimizeAction::PruneVersions prune;
      prune.min_age = quarndb::TimeSpan{0, 0};
      prune.remove_unverified = true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      auto pruned = fresh.db->table->compact_and_optimize({prune});
      if (!pruned) die(pruned.error().to_string());
      bytes = folder_bytes(fresh.db_folder());
    }
    setenv("HOME", here.c_str(), 1);
    return bytes;
  }

  uint64_t db_bytes() const { return folder_bytes(home_.db_folder()); }
  size_t manifest_count() const { return manifests(home_.db_folder()); }
  size_t rows() const { return rows_; }

 private:
  Home home_{"profile_disk_bench"};
  std::mt19937 random_{7};
  size_t rows_ = 0;
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {10'000, 20'000, 30'000, 40'000, 50'000};
  std::sort(sizes.begin(), sizes.end());

  Library library;
  // The bench's own pace, with the application's grace, decides the bench's grace.
  const auto pace_start = Clock::now();
  for (size_t i = 0; i < kPaceBatches; ++i) library.batch({});
  const double pace =
      double(kPaceBatches) / std::chrono::duration<double>(Clock::now() - pace_start).count();
  const double app_grace_s = std::chrono::duration<double>(zelvo_client::kPruneGrace).count();
  const double grace_s = app_grace_s * kAppBatchesPerSecond / pace;
  const zelvo_client::UpkeepOptions options{
      .prune_grace = std::chrono::duration_cast<std::chrono::nanoseconds>(
          std::chrono::duration<double>(grace_s))};
  fmt::print(
      "pace {:.0f} batches/s; grace {:.2f} s here for the application's {:.0f} s at {:.0f} "
      "batches/s\n",
      pace, grace_s, app_grace_s, kAppBatchesPerSecond);
  fmt::print("{:>8} {:>12} {:>12} {:>8} {:>8} {:>10}\n", "rows", "db folder", "live", "ratio",
             "/1.5", "manifests");
  double worst = 0;
  for (size_t size : sizes) {
    while (library.rows() < size) library.batch(options);
    const uint64_t db = library.db_bytes();
    const uint64_t live = library.live_bytes();
    const double ratio = double(db) / double(live);
    worst = std::max(worst, ratio);
    fmt::print("{:>8} {:>12} {:>12} {:>8.2f} {:>8.2f} {:>10}\n", library.rows(), mb(db), mb(live),
               ratio, ratio / kGoal, library.manifest_count());
    std::fflush(stdout);
  }
  // Idle for the grace, then one more batch: what stays on disk between sessions.
  std::this_thread::sleep_for(std::chrono::duration<double>(2.5 * grace_s));
  for (size_t i = 0; i < zelvo_client::kPruneEveryVersions; ++i) library.batch(options);
  const uint64_t db = library.db_bytes();
  const uint64_t live = library.live_bytes();
  fmt::print("{:>8} {:>12} {:>12} {:>8.2f} {:>8.2f} {:>10}   (after an idle grace)\n",
             library.rows(), mb(db), mb(live), double(db) / double(live),
             double(db) / double(live) / kGoal, library.manifest_count());
  fmt::print("goal {}: the db folder within {}x of the live data (worst {:.2f})\n",
             worst <= kGoal ? "met" : "missed", kGoal, worst);
  return 0;
}
