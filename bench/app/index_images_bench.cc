// One batch of five 4000 × 3000 JPEGs through `index_images` against the local double of
// the vectorising service, and the same batch split into its phases, each measured on its
// own in the same run: hashing (read and SHA-256), thumbnails (make and write), the upload
// of the five thumbnails, and the upsert of five rows. The plain read of the five files is
// the physical bound of the hashing phase.

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/peer_report.h"
#include "src/image_index_upload.h"
#include "src/index_images.h"
#include "src/path_utils.h"
#include "src/thumbnail.h"
#include "tools/service-double/service_double.h"

namespace {

namespace fs = std::filesystem;
using zelvo_client::app_error_display;

// Times an indexing batch and its separate steps on one shared set of pictures, thumbnails, table
// and local service. `main` starts vips, builds that set through `fixture()`, runs the benchmarks,
// prints their ratios and removes the temporary folder. The benchmarks run in registration order
// on the same table, so the rows from `BM_upsert` are already there when `BM_index_images` starts
// on the same paths. The steps are timed independently and two of them read the files themselves,
// so their shares need not add up to the whole batch.
constexpr int kFiles = 5;

// Filled once by `fixture()`. `pictures` and `thumbnails` are parallel: index i in both belongs to
// the same photo, which `BM_upsert` relies on when it builds its rows.
struct Fixture {
  fs::path home;
  std::vector<fs::path> pictures;
  std::vector<fs::path> thumbnails;
  service_double::ServiceDouble service;
  std::shared_ptr<zelvo_client::AppState> state;
  std::string root;
};

// A file that can't be opened gives an empty vector, not an error.
std::vector<uint8_t> read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// A photo-like picture: a smooth pattern with noise, so that the codecs see real detail.
std::vector<uint8_t> photo_jpeg(int seed) {
  // Vips operations are lazy here: most of the pixel work happens when the JPEG is written to the
  // buffer at the end.
  VipsImage *xy = nullptr, *mean = nullptr, *noise = nullptr, *mixed = nullptr, *rgb = nullptr,
            *out = nullptr;
  VipsImage* bands[3] = {};
  if (vips_xyz(&xy, 4000, 3000, NULL) != 0) std::abort();
  // The mean of the x and y coordinates is a diagonal ramp from 0 to about 3499.
  if (vips_bandmean(xy, &mean, NULL) != 0) std::abort();
  // `seed` is the mean of the noise, not a random seed; it shifts the brightness a little from
  // photo to photo.
  if (vips_gaussnoise(&noise, 4000, 3000, "sigma", 20.0, "mean", double(seed), NULL) != 0) {
    std::abort();
  }
  if (vips_add(mean, noise, &mixed, NULL) != 0) std::abort();
  for (int i = 0; i < 3; ++i) {
    VipsImage* scaled = nullptr;
    if (vips_linear1(mixed, &scaled, 0.05 * (i + 1), 40.0 * i + seed, NULL) != 0) std::abort();
    // Wrapping at 256 keeps the bands within the range of a byte, where the cast would otherwise
    // clip most of the ramp to white. With seed 0 and no noise, a mean of 1500 gives 75, 190 and
    // 305, and the last wraps to 49.
    if (vips_remainder_const1(scaled, &bands[i], 256.0, NULL) != 0) std::abort();
    // `bands[i]` holds its own reference to its input, so this one can go.
    g_object_unref(scaled);
  }
  if (vips_bandjoin(bands, &rgb, 3, NULL) != 0) std::abort();
  if (vips_cast(rgb, &out, VIPS_FORMAT_UCHAR, NULL) != 0) std::abort();
  void* buffer = nullptr;
  size_t length = 0;
  if (vips_image_write_to_buffer(out, ".jpg[Q=90]", &buffer, &length, NULL) != 0) std::abort();
  // Copied out because the buffer belongs to glib and is freed on the next line.
  std::vector<uint8_t> bytes(static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length);
  g_free(buffer);
  for (VipsImage* image : {xy, mean, noise, mixed, rgb, out, bands[0], bands[1], bands[2]}) {
    g_object_unref(image);
  }
  return bytes;
}

// Built on the first call and deliberately never deleted, so no destructor runs at exit and `main`
// has to remove the folder itself. A failed step aborts, since no benchmark could run without it.
Fixture& fixture() {
  static Fixture& f = *[] {
    auto* made = new Fixture();
    std::string pattern = (fs::temp_directory_path() / "index_images_bench.XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    made->home = pattern;
    // Must come before `open_db`, so that the table is created in the temporary home and not in
    // the user's own.
    setenv("HOME", pattern.c_str(), 1);
    fs::create_directories(made->home / "pics");
    made->root = (made->home / "pics").string();
    for (int i = 0; i < kFiles; ++i) {
      const fs::path path = made->home / "pics" / ("photo_" + std::to_string(i) + ".jpg");
      const std::vector<uint8_t> bytes = photo_jpeg(i);
      // The temporary stream closes at the end of this statement, so the file is complete before
      // anything reads it.
      std::ofstream(path, std::ios::binary)
          .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
      made->pictures.push_back(path);
      auto thumbnail = zelvo_client::make_thumbnail(bytes);
      if (!thumbnail) std::abort();
      auto written = zelvo_client::write_thumbnail(made->root, thumbnail->bytes, thumbnail->format);
      if (!written) std::abort();
      made->thumbnails.push_back(*written);
    }
    made->service.start();
    auto db = zelvo_client::open_db();
    if (!db) std::abort();
    zelvo_client::ServerOptions options;
    options.base_url = made->service.base_url();
    made->state.reset(new zelvo_client::AppState{
        nullptr, std::make_shared<zelvo_client::ImageDb>(std::move(*db)),
        zelvo_client::ServerSlot(std::make_shared<const zelvo_client::ServerClient>("k", options),
                                 options)});
    return made;
  }();
  return f;
}

void BM_plain_read(benchmark::State& state) {
  for (auto _ : state) {
    for (const fs::path& path : fixture().pictures) benchmark::DoNotOptimize(read_file(path));
  }
}

// Reads the files inside the timed loop just as `BM_plain_read` does, so the difference between
// the two is the cost of the digest.
void BM_hashing(benchmark::State& state) {
  for (auto _ : state) {
    for (const fs::path& path : fixture().pictures) {
      benchmark::DoNotOptimize(zelvo_client::sha256_hex(read_file(path)));
    }
  }
}

void BM_thumbnails(benchmark::State& state) {
  for (auto _ : state) {
    for (const fs::path& path : fixture().pictures) {
      auto thumbnail = zelvo_client::make_thumbnail(read_file(path));
      if (!thumbnail) return state.SkipWithError(app_error_display(thumbnail.error()).c_str());
      auto written =
          zelvo_client::write_thumbnail(fixture().root, thumbnail->bytes, thumbnail->format);
      if (!written) return state.SkipWithError(app_error_display(written.error()).c_str());
    }
  }
}

void BM_upload(benchmark::State& state) {
  // Taken once outside the loop, so getting the client is not part of the upload time.
  const auto reader = fixture().state->server.read();
  for (auto _ : state) {
    auto answers = zelvo_client::index_thumbnails(*reader.client, fixture().thumbnails, false);
    if (!answers) return state.SkipWithError(app_error_display(answers.error()).c_str());
  }
}

// The rows are built before the loop, so only new ids and the upsert are timed. The paths stay the
// same and the upsert is keyed on `path`, so after the first pass the five rows are updated and
// the table gains no further pictures.
void BM_upsert(benchmark::State& state) {
  std::vector<zelvo_client::ImgIdxRow> rows;
  for (int i = 0; i < kFiles; ++i) {
    zelvo_client::ImgIdxRow row;
    row.path = fixture().pictures[size_t(i)].string();
    row.name = fixture().pictures[size_t(i)].filename().string();
    row.root = fixture().root;
    // A placeholder of 64 characters, the length of a SHA-256 in hex; it isn't the hash of the
    // picture.
    row.sign = std::string(64, 'a');
    row.thumbnail = fixture().thumbnails[size_t(i)].string();
    row.desc = "a picture";
    row.embedding.emplace(zelvo_client::kEmbeddingDimension, 0.25f * float(i));
    row.idxed = true;
    rows.push_back(std::move(row));
  }
  for (auto _ : state) {
    for (auto& row : rows) row.id = zelvo_client::new_hex_id();
    auto done = zelvo_client::upsert_rows(rows, fixture().state->db);
    if (!done) return state.SkipWithError(app_error_display(done.error()).c_str());
  }
}

void BM_index_images(benchmark::State& state) {
  for (auto _ : state) {
    // Queued again on each pass, so that every batch starts with its five paths pending; this
    // small cost is within the measured time.
    for (const fs::path& path : fixture().pictures) PENDING_PATHS.queue(path.string());
    auto done =
        zelvo_client::index_images(fixture().pictures, fixture().root, *fixture().state, false);
    if (!done) return state.SkipWithError(app_error_display(done.error()).c_str());
  }
}

// Real time is used because CPU time would leave out waiting on the disk, the service and other
// threads.
BENCHMARK(BM_plain_read)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_hashing)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_thumbnails)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_upload)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_upsert)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);
BENCHMARK(BM_index_images)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  // Has to precede `fixture()`, which draws the photos with vips.
  if (VIPS_INIT(argv[0]) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  fixture();  // the pictures are made before anything is timed
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print(
      "\nsummary (ms per batch of five 4000 x 3000 JPEGs; each phase beside the whole "
      "batch, hashing also beside the plain read):\n");
  // The names are looked up as strings, so renaming a benchmark function means changing them here
  // and in the list below.
  bench::ratio_line(reporter, "hashing / plain read", "BM_hashing", "BM_plain_read", 1e3);
  for (const char* phase : {"BM_hashing", "BM_thumbnails", "BM_upload", "BM_upsert"}) {
    bench::ratio_line(reporter, phase, phase, "BM_index_images", 1e3);
  }
  benchmark::Shutdown();
  // With an error code, a failed removal is ignored instead of throwing after the results are
  // printed.
  std::error_code ignored;
  fs::remove_all(fixture().home, ignored);
  return 0;
}
