// Indexing 2,000 small pictures of one folder (400 batches of five) against the local
// double of the service through the folder command's batching and the indexing routine,
// then `show_all` and a search on the table that leaves, beside the same rows written into
// a fresh table in one batch. Figures: the mean time of the first and the last 20
// batches (does a batch get slower as the table grows by one version per batch?), and the
// two reads on both tables (what 400 small commits cost the reads).
//
// A plain program, not a Google Benchmark loop: one indexing run is the measurement.

#include <fmt/format.h>
#include <unistd.h>
#include <vips/vips.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <numeric>

#include "quarndb/query_builder.h"
#include "src/app_setup.h"
#include "src/folder_commands.h"
#include "src/image_walk.h"
#include "src/index_images.h"
#include "src/search.h"
#include "tools/service-double/service_double.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr int kPictures = 2000;
constexpr int kEdgeBatches = 20;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

[[noreturn]] void die(const std::string& what) {
  fmt::print(stderr, "{}\n", what);
  std::exit(1);
}

void write_pictures(const fs::path& dir) {
  if (VIPS_INIT("bench_folder_index") != 0) die("vips");
  for (int i = 0; i < kPictures; ++i) {
    VipsImage* black = nullptr;
    VipsImage* shade = nullptr;
    // 64 × 48, a different shade and size per file, so every sign differs.
    if (vips_black(&black, 64 + i % 7, 48, "bands", 3, NULL) != 0 ||
        vips_linear1(black, &shade, 1.0, double(i % 256), "uchar", TRUE, NULL) != 0) {
      die("vips");
    }
    const fs::path path = dir / fmt::format("{:02}", i / 100) / fmt::format("IMG_{:04}.png", i);
    fs::create_directories(path.parent_path());
    if (vips_image_write_to_file(shade, path.c_str(), NULL) != 0) die(vips_error_buffer());
    g_object_unref(shade);
    g_object_unref(black);
  }
}

std::shared_ptr<zelvo_client::AppState> open_state(const fs::path& home,
                                                   const service_double::ServiceDouble& service) {
  setenv("HOME", home.c_str(), 1);
  setenv("XDG_DATA_HOME", (home / "data").c_str(), 1);
  const fs::path auth = home / "data" / std::string(zelvo_client::kApplicationId) / "Auth.json";
  fs::create_directories(auth.parent_path());
  std::ofstream(auth) << R"({"apikey":"bench-key"})";
  zelvo_client::SetupOptions options;
  options.server.base_url = service.base_url();
  auto state = zelvo_client::app_setup(options);
  if (!state) die(state.error());
  return *state;
}

struct Reads {
  double show_all_ms = 0;
  double search_ms = 0;
  size_t rows = 0;
};

// Best of five of each read.
Reads time_reads(const std::shared_ptr<zelvo_client::AppState>& state) {
  Reads r{1e30, 1e30, 0};
  for (int i = 0; i < 5; ++i) {
    auto start = Clock::now();
    auto all = zelvo_client::show_all(state);
    r.show_all_ms = std::min(r.show_all_ms, ms_since(start));
    if (!all) die(zelvo_client::app_error_debug(all.error()));
    r.rows = all->size();
    start = Clock::now();
    auto found = zelvo_client::search({"a grey picture", 12}, state);
    r.search_ms = std::min(r.search_ms, ms_since(start));
    if (!found) die(zelvo_client::app_error_debug(found.error()));
  }
  return r;
}

// Every row of `from` into the empty table of `to`, as one write.
void copy_in_one_batch(const zelvo_client::ImageDb& from, const zelvo_client::ImageDb& to) {
  auto stream = quarndb::query_execute(quarndb::new_query_builder(from.table));
  if (!stream) die(stream.error().to_string());
  std::vector<columnar::RecordBatchRef> batches;
  while (auto item = stream->next()) {
    if (!*item) die(item->error().to_string());
    batches.push_back(**item);
  }
  class Reader final : public quarn_sql::SyncBatchReader {
   public:
    explicit Reader(std::vector<columnar::RecordBatchRef> b) : b_(std::move(b)) {}
    columnar::SchemaRef schema() const override { return IMG_IDX_SCHEMA; }
    quarn_core::Result<columnar::RecordBatchRef> next() override {
      if (i_ == b_.size()) return columnar::RecordBatchRef();
      return b_[i_++];
    }

   private:
    std::vector<columnar::RecordBatchRef> b_;
    size_t i_ = 0;
  };
  quarndb::AddDataRequest request;
  request.data = std::make_unique<Reader>(std::move(batches));
  request.embedding_registry = to.embedding_registry;
  if (auto added = to.table->table_add(std::move(request)); !added) {
    die(added.error().to_string());
  }
}

}  // namespace

int main() {
  std::string pattern = (fs::temp_directory_path() / "zelvo-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) die("mkdtemp");
  const fs::path work = pattern;
  service_double::ServiceDouble service(768);
  service.start();

  write_pictures(work / "pics");
  auto state = open_state(work / "home-batches", service);
  auto walked = zelvo_client::list_image_files((work / "pics").string());
  if (!walked || walked->size() != kPictures) die("walk");

  std::vector<double> batch_ms;
  const zelvo_client::IndexBatch timed = [&](std::span<const fs::path> batch, std::string_view root,
                                             const zelvo_client::AppState& s, bool rename,
                                             zelvo_client::PendingPaths& pending) {
    const auto start = Clock::now();
    auto done = zelvo_client::index_images(batch, root, s, rename, pending);
    batch_ms.push_back(ms_since(start));
    return done;
  };
  const auto start = Clock::now();
  auto indexed =
      zelvo_client::index_in_batches(*walked, (work / "pics").string(), false, state, timed);
  const double total_ms = ms_since(start);
  if (!indexed) die(zelvo_client::app_error_debug(indexed.error()));
  const Reads batched = time_reads(state);

  auto single = open_state(work / "home-one", service);
  copy_in_one_batch(*state->db, *single->db);
  const Reads one = time_reads(single);

  auto mean = [](auto begin, auto end) {
    return std::accumulate(begin, end, 0.0) / double(std::distance(begin, end));
  };
  fmt::print("pictures {}, batches {}, indexing total {:.0f} ms ({:.1f} ms per batch)\n", kPictures,
             batch_ms.size(), total_ms, total_ms / double(batch_ms.size()));
  fmt::print("first {} batches: {:.1f} ms each; last {}: {:.1f} ms each (ratio {:.2f})\n",
             kEdgeBatches, mean(batch_ms.begin(), batch_ms.begin() + kEdgeBatches), kEdgeBatches,
             mean(batch_ms.end() - kEdgeBatches, batch_ms.end()),
             mean(batch_ms.end() - kEdgeBatches, batch_ms.end()) /
                 mean(batch_ms.begin(), batch_ms.begin() + kEdgeBatches));
  fmt::print("{:<28}{:>12}{:>12}{:>8}\n", "", "400 batches", "one batch", "ratio");
  fmt::print("{:<28}{:>12.1f}{:>12.1f}{:>8.2f}\n", "show_all (ms)", batched.show_all_ms,
             one.show_all_ms, batched.show_all_ms / one.show_all_ms);
  fmt::print("{:<28}{:>12.1f}{:>12.1f}{:>8.2f}\n", "search top 12 (ms)", batched.search_ms,
             one.search_ms, batched.search_ms / one.search_ms);
  fmt::print("rows: {} and {}\n", batched.rows, one.rows);
  std::error_code ec;
  fs::remove_all(work, ec);
  return 0;
}
