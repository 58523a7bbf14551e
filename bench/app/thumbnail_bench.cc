// `make_thumbnail` of three 4000 × 3000 pictures made here (an 8-bit JPEG, a 16-bit RGB
// PNG, a lossy WebP) beside the `vipsthumbnail` command on the same files at width 512,
// each measured as a whole process run, the way a caller of the command pays for it.

#include <benchmark/benchmark.h>
#include <vips/vips.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/peer_report.h"
#include "src/thumbnail.h"

namespace {

namespace fs = std::filesystem;

// Generates three synthetic pictures and times shrinking each of them in two ways: a library call
// inside this process on the encoded bytes, and a child process started through the shell on the
// file. A picture is made once, when a benchmark first asks for it, and carries both the bytes and
// the path, so the two sides decode identical input. All files live in one scratch folder, which
// main removes after the summary. libvips must be initialised before the first picture is made.
struct Picture {
  std::vector<uint8_t> bytes;
  fs::path path;
};

const fs::path& scratch() {
  static const fs::path& dir = *new fs::path([] {
    std::string pattern = (fs::temp_directory_path() / "thumbnail_bench.XXXXXX").string();
    // mkdtemp creates the folder and replaces the XXXXXX in place, which is why the pattern is a
    // mutable string.
    if (mkdtemp(pattern.data()) == nullptr) std::abort();
    return fs::path(pattern);
  }());
  return dir;
}

// A smooth pattern with noise on top, so that the encoders and the decoders see photo-like
// detail rather than flat colour.
VipsImage* photo_like(int width, int height, bool sixteen_bit) {
  VipsImage *xy = nullptr, *sum = nullptr, *noise = nullptr, *mixed = nullptr, *rgb = nullptr,
            *scaled = nullptr, *out = nullptr;
  VipsImage* bands[3] = {};
  if (vips_xyz(&xy, width, height, NULL) != 0) std::abort();
  // vips_xyz gives two bands holding x and y, so the mean is a diagonal ramp: the pixel at (1000,
  // 2000) becomes 1500.
  if (vips_bandmean(xy, &sum, NULL) != 0) std::abort();
  if (vips_gaussnoise(&noise, width, height, "sigma", 20.0, "mean", 0.0, NULL) != 0) std::abort();
  if (vips_add(sum, noise, &mixed, NULL) != 0) std::abort();
  for (int i = 0; i < 3; ++i) {
    VipsImage* scaled_band = nullptr;
    // Each band gets its own slope and offset and then wraps at 256. Without noise, a mean of 1500
    // gives 75, then 150 + 40 = 190, then 225 + 80 = 305, which wraps to 49.
    if (vips_linear1(mixed, &scaled_band, 0.05 * (i + 1), 40.0 * i, NULL) != 0) std::abort();
    if (vips_remainder_const1(scaled_band, &bands[i], 256.0, NULL) != 0) std::abort();
    g_object_unref(scaled_band);
  }
  if (vips_bandjoin(bands, &rgb, 3, NULL) != 0) std::abort();
  // 257 stretches 8-bit values over the 16-bit range, since 255 * 257 = 65535.
  if (vips_linear1(rgb, &scaled, sixteen_bit ? 257.0 : 1.0, 0.0, NULL) != 0) std::abort();
  if (vips_cast(scaled, &out, sixteen_bit ? VIPS_FORMAT_USHORT : VIPS_FORMAT_UCHAR, NULL) != 0) {
    std::abort();
  }
  VipsImage* tagged = nullptr;
  // Changes only the header: it marks the three bands as RGB of the right depth, so the savers do
  // not have to guess.
  if (vips_copy(out, &tagged, "interpretation",
                sixteen_bit ? VIPS_INTERPRETATION_RGB16 : VIPS_INTERPRETATION_sRGB, NULL) != 0) {
    std::abort();
  }
  // Drops only this function's references. The pipeline behind the returned image keeps what it
  // needs, and the pixels are computed when make_picture encodes it.
  for (VipsImage* image : {xy, sum, noise, mixed, rgb, scaled, out, bands[0], bands[1], bands[2]}) {
    g_object_unref(image);
  }
  return tagged;
}

Picture make_picture(const char* suffix, const char* name, bool sixteen_bit) {
  VipsImage* image = photo_like(4000, 3000, sixteen_bit);
  void* buffer = nullptr;
  size_t length = 0;
  if (vips_image_write_to_buffer(image, suffix, &buffer, &length, NULL) != 0) std::abort();
  g_object_unref(image);
  // The bytes are copied into the vector because libvips allocated the buffer with GLib, and it
  // has to go back through g_free.
  Picture picture{{static_cast<uint8_t*>(buffer), static_cast<uint8_t*>(buffer) + length},
                  scratch() / name};
  g_free(buffer);
  // The temporary stream closes at the end of this statement, so the file is complete before any
  // command reads it.
  std::ofstream(picture.path, std::ios::binary)
      .write(reinterpret_cast<const char*>(picture.bytes.data()),
             std::streamsize(picture.bytes.size()));
  return picture;
}

const Picture& jpeg() {
  static const Picture& p = *new Picture(make_picture(".jpg[Q=90]", "photo.jpg", false));
  return p;
}
const Picture& png16() {
  static const Picture& p = *new Picture(make_picture(".png[bitdepth=16]", "deep.png", true));
  return p;
}
const Picture& webp() {
  static const Picture& p = *new Picture(make_picture(".webp", "photo.webp", false));
  return p;
}

// Takes a function rather than a Picture because benchmarks are registered before main runs, when
// libvips is not yet initialised. The picture is made on the first line, outside the timed loop.
void ours(benchmark::State& state, const Picture& (*picture)()) {
  const Picture& p = picture();
  for (auto _ : state) {
    auto thumb = zelvo_client::make_thumbnail(p.bytes);
    if (!thumb) {
      state.SkipWithError(zelvo_client::app_error_display(thumb.error()).c_str());
      return;
    }
    benchmark::DoNotOptimize(thumb->bytes.data());
  }
}

// The command reads the file and writes its thumbnail next to it; quality 75 matches ours
// for JPEG, lossless for WebP.
void command(benchmark::State& state, const Picture& (*picture)(), const char* out_suffix) {
  const Picture& p = picture();
  // The quotes keep the shell from treating the brackets in the suffix as a pattern. vipsthumbnail
  // puts the input's base name in place of %s, so photo.jpg becomes out_photo.jpg, overwritten on
  // each iteration.
  const std::string line = "vipsthumbnail '" + p.path.string() + "' --size 512 -o '" +
                           (scratch() / "out_%s").string() + out_suffix + "'";
  for (auto _ : state) {
    // std::system waits for the child, so starting the shell and the program is part of each
    // iteration.
    if (std::system(line.c_str()) != 0) {
      state.SkipWithError("vipsthumbnail failed");
      return;
    }
  }
}

BENCHMARK_CAPTURE(ours, jpeg, jpeg)->Unit(benchmark::kMillisecond)->Repetitions(3);
// The first jpeg only forms the benchmark's name, command/jpeg; the second is the function that
// supplies the picture.
BENCHMARK_CAPTURE(command, jpeg, jpeg, ".jpg[Q=75,strip]")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3);
BENCHMARK_CAPTURE(ours, png16, png16)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK_CAPTURE(command, png16, png16, ".png[compression=1,strip]")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3);
BENCHMARK_CAPTURE(ours, webp, webp)->Unit(benchmark::kMillisecond)->Repetitions(3);
BENCHMARK_CAPTURE(command, webp, webp, ".webp[lossless,strip]")
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(3);

}  // namespace

int main(int argc, char** argv) {
  if (VIPS_INIT(argv[0]) != 0) return 1;
  benchmark::Initialize(&argc, argv);
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print(
      "\nsummary (ms per 4000 x 3000 picture to 512 wide; peer: the command, a whole process):\n");
  bench::ratio_line(reporter, "jpeg", "ours/jpeg", "command/jpeg", 1e3);
  bench::ratio_line(reporter, "16-bit png", "ours/png16", "command/png16", 1e3);
  bench::ratio_line(reporter, "webp", "ours/webp", "command/webp", 1e3);
  benchmark::Shutdown();
  std::error_code ignored;
  // The error_code overload keeps a failed cleanup from throwing after the results are printed.
  fs::remove_all(scratch(), ignored);
  return 0;
}
