// The memory of the desktop program while it indexes a folder of pictures, beside the
// image library's own thumbnailer (`vipsthumbnail`) making thumbnails of the same folder,
// in one run. The folder is made here: large photos as JPEG (some CMYK), WebP and PNG
// (some 16-bit), and many small icons, about what a picture folder of a desktop holds.
//
// The program runs for real: under a private Xvfb display, with a profile that has been
// through the guide and holds the folder, against the local double of the vectorising
// service. It indexes the folder when it starts. Its resident size is sampled every 100 ms;
// "the last picture" is the moment the last thumbnail file appears; "at start" is its size
// when the first one appears.
//
//   bench_indexing_memory [--large N] [--small N]
//
// Goals: the program's peak within 1.5x the thumbnailer's, and back under 350 MB within
// 30 s of the last picture. A missing Xvfb or thumbnailer fails the run.

#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/shell/app_id.h"
#include "tests/e2e/child_process.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr double kPeakGoal = 1.5;
constexpr double kSettledGoalMb = 350;
constexpr auto kSettleTime = 30s;

[[noreturn]] void fail(const std::string& why) {
  fmt::print(stderr, "bench_indexing_memory: {}\n", why);
  std::exit(1);
}

std::string find_program(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
    const fs::path candidate = fs::path(dir) / name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return "";
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// ---- the folder ---------------------------------------------------------------------

// Noise blurred into soft shapes, in three bands: it compresses and decodes like a photo.
VipsImage* photo(int width, int height, int seed) {
  // libvips operations are lazy: these calls build a pipeline, and the pixels are computed when
  // the picture is saved. The seed sets the noise and also the cell size, 64 to 128 pixels: seed
  // 1003 gives 64 + 3 * 16 = 112.
  VipsImage *noise = nullptr, *soft = nullptr, *scaled = nullptr, *bands = nullptr, *rgb = nullptr;
  if (vips_perlin(&noise, width, height, "cell_size", 64 + seed % 5 * 16, "seed", seed, NULL) !=
          0 ||
      vips_gaussnoise(&soft, width, height, "sigma", 12.0, "mean", 128.0, "seed", seed, NULL) !=
          0) {
    fail("cannot make a picture");
  }
  VipsImage* parts[3] = {};
  // Perlin noise lies between -1 and 1, so v * 120 + 128 falls between 8 and 248 and fits the
  // 8-bit cast below without clipping.
  if (vips_linear1(noise, &scaled, 120.0, 128.0, NULL) != 0) fail("linear");
  parts[0] = scaled;
  parts[1] = soft;
  parts[2] = scaled;
  if (vips_bandjoin(parts, &bands, 3, NULL) != 0 ||
      vips_cast(bands, &rgb, VIPS_FORMAT_UCHAR, "shift", FALSE, NULL) != 0) {
    fail("bandjoin");
  }
  // Each later image holds its own reference to its inputs, so the local ones can go here.
  // `scaled` is released once although it fills two bands, since `parts` only borrowed it.
  g_object_unref(noise);
  g_object_unref(soft);
  g_object_unref(scaled);
  g_object_unref(bands);
  VipsImage* tagged = nullptr;
  // Marks the three bands as sRGB, which the conversions to CMYK and 16-bit RGB in save() start
  // from. The caller owns the returned image and must unref it.
  if (vips_copy(rgb, &tagged, "interpretation", VIPS_INTERPRETATION_sRGB, NULL) != 0) fail("copy");
  g_object_unref(rgb);
  return tagged;
}

enum class Kind { Jpeg, CmykJpeg, WebP, Png, Png16 };

// `out` stays null for the kinds saved straight from `image`. For the converted kinds `||` stops
// at a failed conversion, so the saver is not handed a null `out`, and a failure of either step
// leaves rc nonzero.
void save(VipsImage* image, Kind kind, const fs::path& path) {
  VipsImage* out = nullptr;
  int rc = 0;
  switch (kind) {
    case Kind::Jpeg:
      rc = vips_jpegsave(image, path.c_str(), "Q", 85, NULL);
      break;
    case Kind::CmykJpeg:
      rc = vips_colourspace(image, &out, VIPS_INTERPRETATION_CMYK, NULL) ||
           vips_jpegsave(out, path.c_str(), "Q", 85, NULL);
      break;
    case Kind::WebP:
      rc = vips_webpsave(image, path.c_str(), "Q", 80, NULL);
      break;
    case Kind::Png:
      rc = vips_pngsave(image, path.c_str(), "compression", 3, NULL);
      break;
    case Kind::Png16:
      rc = vips_colourspace(image, &out, VIPS_INTERPRETATION_RGB16, NULL) ||
           vips_pngsave(out, path.c_str(), "compression", 3, "bitdepth", 16, NULL);
      break;
  }
  if (out != nullptr) g_object_unref(out);
  if (rc != 0) fail("cannot write " + path.string() + ": " + vips_error_buffer());
}

// One row of the mix. The counts in make_folder add up to 10 a round, so the default 115 large
// pictures are eleven full rounds and then the first two rows of the twelfth, 2 + 3 JPEGs.
struct Shape {
  int width, height, count;
  Kind kind;
  const char* suffix;
};

// The large pictures (about a tenth of the folder) and the small ones.
std::vector<fs::path> make_folder(const fs::path& folder, int large, int small) {
  const Shape shapes[] = {
      {6000, 4000, 2, Kind::Jpeg, "jpg"},     {4032, 3024, 3, Kind::Jpeg, "jpg"},
      {3000, 2000, 1, Kind::CmykJpeg, "jpg"}, {4000, 3000, 1, Kind::WebP, "webp"},
      {3000, 2000, 1, Kind::Png, "png"},      {2000, 1500, 1, Kind::Png16, "png"},
      {1920, 1080, 1, Kind::Jpeg, "jpg"},
  };
  std::vector<fs::path> files;
  fs::create_directories(folder / "icons");
  int made = 0;
  for (int round = 0; made < large; ++round) {
    for (const Shape& s : shapes) {
      // Pictures of one shape in one round come from the same image, so they have equal pixels
      // under different names; the round in the seed changes the noise the next time.
      VipsImage* image = photo(s.width, s.height, round * 31 + s.width);
      for (int i = 0; i < s.count && made < large; ++i, ++made) {
        // `made` runs on across shapes and rounds, so no two photos share a stem. The thumbnailer
        // names its output by the stem alone, and a repeated one would overwrite an earlier
        // thumbnail.
        files.push_back(folder / fmt::format("photo-{:04d}.{}", made, s.suffix));
        save(image, s.kind, files.back());
      }
      g_object_unref(image);
    }
  }
  for (int i = 0; i < small; ++i) {
    const int side = 16 << (i % 5);  // 16 to 256 pixels
    VipsImage* image = photo(side, side, 1000 + i);
    files.push_back(folder / "icons" / fmt::format("icon-{:04d}.png", i));
    save(image, Kind::Png, files.back());
    g_object_unref(image);
  }
  return files;
}

// ---- the thumbnailer ----------------------------------------------------------------

// The thumbnailer over all files in one process, as `vipsthumbnail *` is run: its peak
// resident size in MB.
double thumbnailer_peak_mb(const std::string& program, const std::vector<fs::path>& files,
                           const fs::path& out) {
  fs::create_directories(out);
  std::vector<std::string> argv = {program, "--size", "512x", "-o", (out / "%s.jpg").string()};
  for (const fs::path& file : files) argv.push_back(file.string());
  // Points into the strings of argv, so argv must not change from here on. It is built before the
  // fork, which leaves the child nothing to do but exec; the null ends the list as execv requires.
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    execv(args[0], args.data());
    // Reached when execv fails. _exit skips the exit handlers and buffers inherited from the
    // parent, and the nonzero status makes the parent fail below.
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  // wait4 gives the usage of this one child, where getrusage would lump all waited children
  // together. Linux counts ru_maxrss in KiB, so 409600 is returned as 400.
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    fail("the thumbnailer failed");
  }
  return double(usage.ru_maxrss) / 1024.0;
}

// ---- the program --------------------------------------------------------------------

struct Status {
  double rss_mb = 0, peak_mb = 0;
};

// Takes the kernel's own figures, in kB: `VmRSS: 358400 kB` gives 350. VmHWM is the high-water
// mark, so a spike between two samples still counts. A process that has ended but is not yet
// reaped keeps its status file, in state Z; that and a missing file both return nullopt.
std::optional<Status> status_of(int pid) {
  std::ifstream in(fs::path("/proc") / std::to_string(pid) / "status");
  Status s;
  bool seen = false;
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("VmRSS:")) s.rss_mb = std::atof(line.c_str() + 6) / 1024.0, seen = true;
    if (line.starts_with("VmHWM:")) s.peak_mb = std::atof(line.c_str() + 6) / 1024.0;
    if (line.starts_with("State:") && line.find('Z') != std::string::npos) return std::nullopt;
  }
  if (!seen) return std::nullopt;
  return s;
}

// A folder that does not exist yet counts as 0, since the error goes into `ec` instead of an
// exception; the program may not have made its thumbnail folder when polling begins.
size_t count_files(const fs::path& dir) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->is_regular_file()) ++n;
  }
  return n;
}

struct ProgramRun {
  double start_mb = 0, peak_mb = 0, settled_mb = 0, seconds = 0;
};

ProgramRun run_program(const fs::path& top, const fs::path& folder, size_t pictures) {
  std::string error;
  const std::string xvfb = find_program("Xvfb");
  if (xvfb.empty()) fail("needs Xvfb (package xvfb)");
  // With -displayfd the server picks a free display itself and writes its number to descriptor 3,
  // the one set as pipe_fd. Waiting for that line also means that the server is up before a client
  // needs it.
  auto display = e2e::ChildProcess::start(
      {.argv = {xvfb, "-displayfd", "3", "-nolisten", "tcp", "-screen", "0", "1280x800x24"},
       .env = {"PATH=/usr/bin:/bin"},
       .cwd = {},
       .out = {},
       .err = top / "xvfb.log",
       .pipe_fd = 3},
      &error);
  if (!display) fail(error);
  const auto number = display->read_pipe_line(30s);
  if (!number) fail("Xvfb gave no display");

  auto service =
      e2e::ChildProcess::start({.argv = {ZELVO_SERVICE_DOUBLE, "--key", "bench=bench-token"},
                                .env = {"PATH=/usr/bin:/bin"},
                                .cwd = {},
                                .out = top / "service.out",
                                .err = top / "service.err"},
                               &error);
  if (!service) fail(error);
  std::string base_url;
  // The first line the double prints is taken as its address. Waiting for the newline keeps a
  // half-written address from being used.
  for (auto until = Clock::now() + 30s; Clock::now() < until && base_url.empty();) {
    const std::string out = read_file(top / "service.out");
    if (out.find('\n') != std::string::npos) base_url = out.substr(0, out.find('\n'));
    std::this_thread::sleep_for(50ms);
  }
  if (base_url.empty()) fail("the service double did not start");

  const fs::path home = top / "home", run = top / "run";
  const fs::path store = home / ".local" / "share" / std::string(shell::kApplicationId);
  // The same token as in the --key given to the double above. The profile must be in place before
  // the program starts, because indexing begins at its start.
  write_file(store / "Auth.json", R"({"apikey":"bench-token"})");
  write_file(store / "Guide.json", R"({"current":"finished"})");
  write_file(store / "ImgDirStore.json",
             nlohmann::json{{folder.string(),
                             {{"name", "pictures"},
                              {"root", folder.string()},
                              {"enableRename", false},
                              {"createTime", "2026-01-01T00:00:00.000Z"}}}}
                 .dump());
  fs::create_directories(run);
  // The XDG specification wants the runtime folder open to its owner alone, mode 0700.
  fs::permissions(run, fs::perms::owner_all);
  // HOME leads to the profile written above. The bus address names a socket that nothing here
  // creates, which keeps the program off the desktop's session bus.
  auto program = e2e::ChildProcess::start(
      {.argv = {ZELVO_APP},
       .env = {"PATH=/usr/bin:/bin", "HOME=" + home.string(), "DISPLAY=:" + *number,
               "XDG_RUNTIME_DIR=" + run.string(), "NO_AT_BRIDGE=1", "GTK_A11Y=none",
               "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (run / "no-bus").string(),
               "WEBKIT_DISABLE_DMABUF_RENDERER=1", "ZELVO_SERVICE_URL=" + base_url},
       .cwd = top,
       .out = top / "program.out",
       .err = top / "program.err"},
      &error);
  if (!program) fail(error);

  const fs::path thumbnails = home / ".zelvo" / "thumbnails";
  ProgramRun result;
  const auto started = Clock::now();
  std::optional<Clock::time_point> last_picture;
  size_t seen = 0;
  while (true) {
    const auto now = Clock::now();
    auto s = status_of(program->pid());
    if (!s) fail("the program ended: " + read_file(top / "program.err").substr(0, 2000));
    // Until the child has become the program, its figures are this process's.
    std::error_code ec;
    if (fs::read_symlink(fs::path("/proc") / std::to_string(program->pid()) / "exe", ec) !=
        fs::path(ZELVO_APP)) {
      std::this_thread::sleep_for(10ms);
      continue;
    }
    result.peak_mb = std::max(result.peak_mb, s->peak_mb);
    if (!last_picture) {
      seen = count_files(thumbnails);
      // Zero stands for "not taken yet", so the first sample that finds a thumbnail sets the start
      // size and later ones leave it.
      if (seen > 0 && result.start_mb == 0) result.start_mb = s->rss_mb;
      // One thumbnail file per picture is expected, in a home folder that began without any. Once
      // they are all there, files are no longer counted and the loop waits out the settling time,
      // still following the peak.
      if (seen >= pictures) {
        last_picture = now;
        result.seconds = std::chrono::duration<double>(now - started).count();
      } else if (now - started > 30min) {
        fail(fmt::format("{} of {} thumbnails after half an hour", seen, pictures));
      }
    } else if (now - *last_picture >= kSettleTime) {
      result.settled_mb = s->rss_mb;
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  // The program goes first, as it still uses the service and the display.
  program->stop();
  service->stop();
  display->stop();
  return result;
}

}  // namespace

int main(int argc, char** argv) {
  int large = 115, small = 1100;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i];
    if (flag == "--large")
      large = std::atoi(argv[i + 1]);
    else if (flag == "--small")
      small = std::atoi(argv[i + 1]);
    else
      fail("unknown flag " + flag);
  }
  if (VIPS_INIT(argv[0]) != 0) fail("cannot start the image library");
  const std::string thumbnailer = find_program("vipsthumbnail");
  if (thumbnailer.empty()) fail("needs the thumbnailer vipsthumbnail (package libvips-tools)");

  // mkdtemp replaces the X's in `pattern` itself, so `top` must be taken from it after the call.
  std::string pattern = (fs::temp_directory_path() / "bench-indexing-memory-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) fail("no scratch folder");
  const fs::path top = pattern;
  const fs::path folder = top / "home" / "Pictures";
  const auto made_at = Clock::now();
  const std::vector<fs::path> files = make_folder(folder, large, small);
  fmt::print("folder: {} pictures ({} large, {} small), made in {:.0f} s\n", files.size(), large,
             small, std::chrono::duration<double>(Clock::now() - made_at).count());

  const auto peer_at = Clock::now();
  // Runs to its end before the program starts, so the two do not compete for memory. Its output
  // goes outside the picture folder, or the program would index those thumbnails too.
  const double peer_mb = thumbnailer_peak_mb(thumbnailer, files, top / "peer");
  const double peer_s = std::chrono::duration<double>(Clock::now() - peer_at).count();
  const ProgramRun ours = run_program(top, folder, files.size());

  fmt::print("thumbnailer: peak {:.0f} MB, {:.1f} s\n", peer_mb, peer_s);
  fmt::print(
      "program:     at the first picture {:.0f} MB, peak {:.0f} MB, {:.0f} MB {} s after the last "
      "picture, indexed in {:.1f} s\n",
      ours.start_mb, ours.peak_mb, ours.settled_mb, kSettleTime.count(), ours.seconds);
  // A missed goal is only printed; the exit status stays 0.
  fmt::print("  peak ours/thumbnailer {:>6.2f}   goal <= {:.1f}  {}\n", ours.peak_mb / peer_mb,
             kPeakGoal, ours.peak_mb / peer_mb <= kPeakGoal ? "met" : "MISSED");
  fmt::print("  settled               {:>6.0f} MB goal < {:.0f} MB {}\n", ours.settled_mb,
             kSettledGoalMb, ours.settled_mb < kSettledGoalMb ? "met" : "MISSED");
  std::error_code ec;
  fs::remove_all(top, ec);
  return 0;
}
