// Latency of one commit (an append of one fragment, committed from the latest version) on
// a local table whose history holds 10, 1,000 or 10,000 versions, beside the commit
// handler's lookup of the newest version alone on the same tables. A commit must cost the
// same whatever the history: `vs_10` is the mean latency (wall and CPU) divided by that of
// the 10-version table in the same run (goal: about 1). `loop_ms` is the commit's wall
// time less the one lookup it makes (before its first attempt; no race happens here),
// which is the part the commit loop itself owns.
//
// The history is made by writing each version's manifest through the commit handler, the
// same files a commit writes, with one fragment in the table throughout; only the measured
// commits run the whole loop.
//
// The physical bound, measured in the same run beside each table: the raw durable write of
// a file of the committed manifest's size in its folder, by plain system calls. `vs_raw`
// divides the commit's latency by a new file made durable (written, fdatasync, its folder
// fsync: what a new name needs to survive a power loss); `vs_file_sync` by the write and
// fdatasync alone. Goal: `vs_file_sync` within 6.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <map>

#include "platform/base/uuid.h"
#include "quarn/builder.h"
#include "quarn/commit.h"

namespace {

using quarn::Transaction;

quarn::Fragment one_fragment() {
  quarn::Fragment f;
  f.files.push_back(quarn_table::DataFile{"x.quarn", {0}, {0}, 2, 0});
  f.physical_rows = 100;
  return f;
}

quarn_core::Schema schema() {
  auto arrow = columnar::Schema::make({columnar::Field::make("a", columnar::DataType::int32())});
  quarn_core::Schema s = *quarn_core::schema_from_arrow(*arrow);
  quarn_core::schema_assign_field_ids(s);
  return s;
}

// A table of `versions` versions in a fresh folder.
std::filesystem::path make_history(uint64_t versions) {
  auto dir = std::filesystem::temp_directory_path() /
             ("quarn-commit-bench-" + base::Uuid::new_v4().to_string());
  std::filesystem::create_directories(dir);
  auto resolved = *quarn_io::resolve_local_file_uri(dir.string());
  auto handler = quarn_table::rename_commit_handler();
  quarn_table::Manifest manifest;
  for (uint64_t v = 1; v <= versions; ++v) {
    // One fragment, then versions that change no data: the history grows, the table not.
    Transaction t =
        v == 1 ? quarn::new_transaction(0, quarn::Overwrite{{one_fragment()}, schema(), {}})
               : quarn::new_transaction(v - 1, quarn::UpdateConfig{});
    std::string name = *quarn::write_transaction_file(*resolved.store, resolved.path, t);
    quarn_table::Manifest next = quarn::build_manifest_from_transaction(
                                     v == 1 ? nullptr : &manifest, {}, t, name, {}, std::nullopt)
                                     ->first;
    next.version = v;
    if (!quarn::write_manifest_file(*resolved.store, *handler, resolved.path, next, nullptr, {},
                                    quarn_table::ManifestNamingScheme::V2)) {
      std::abort();
    }
    manifest = std::move(next);
  }
  return dir;
}

// One table per history length, shared by both benchmarks and removed at exit.
const std::filesystem::path& history(uint64_t versions) {
  struct Tables {
    std::map<uint64_t, std::filesystem::path> dirs;
    ~Tables() {
      for (const auto& [n, dir] : dirs) std::filesystem::remove_all(dir);
    }
  };
  static Tables tables;
  auto found = tables.dirs.find(versions);
  if (found == tables.dirs.end())
    found = tables.dirs.emplace(versions, make_history(versions)).first;
  return found->second;
}

double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Mean milliseconds of writing `size` bytes to a new file in `folder` and syncing it (and
// the folder, with `sync_folder`), `rounds` times; the files are removed untimed.
double raw_durable_write_ms(const std::filesystem::path& folder, size_t size, bool sync_folder,
                            int rounds) {
  std::string bytes(size, 'm');
  int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) std::abort();
  double total = 0;
  for (int i = 0; i < rounds; ++i) {
    std::filesystem::path file = folder / ("raw-" + base::Uuid::new_v4().to_string());
    auto start = std::chrono::steady_clock::now();
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fdatasync(fd) != 0 || ::close(fd) != 0 || (sync_folder && ::fsync(dir) != 0)) {
      std::abort();
    }
    total +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    std::filesystem::remove(file);
  }
  ::close(dir);
  return total / rounds;
}

double g_mean_at_10 = 0;
double g_cpu_at_10 = 0;
std::map<uint64_t, double> g_lookup_ms;

void BM_LatestLookup(benchmark::State& state) {
  const uint64_t versions = static_cast<uint64_t>(state.range(0));
  quarn::Dataset dataset = *quarn::DatasetBuilder::from_uri(history(versions).string()).load();
  double total_ms = 0;
  int64_t lookups = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto location =
        dataset.commit_handler->latest_manifest_location(dataset.base, *dataset.object_store);
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (!location) {
      state.SkipWithError(location.error().to_string().c_str());
      break;
    }
    ++lookups;
  }
  g_lookup_ms[versions] = lookups ? total_ms / static_cast<double>(lookups) : 0;
  state.counters["mean_ms"] = g_lookup_ms[versions];
}
BENCHMARK(BM_LatestLookup)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

void BM_CommitLatency(benchmark::State& state) {
  const uint64_t versions = static_cast<uint64_t>(state.range(0));
  quarn::Dataset dataset = *quarn::DatasetBuilder::from_uri(history(versions).string()).load();
  double total_ms = 0;
  double total_cpu = 0;
  double total_raw = 0;
  double total_file_sync = 0;
  size_t manifest_size = 0;
  const std::filesystem::path versions_dir = history(versions) / "_versions";
  int64_t commits = 0;
  for (auto _ : state) {
    Transaction t = quarn::new_transaction(dataset.version(), quarn::Append{{one_fragment()}});
    double cpu_start = cpu_ms();
    auto start = std::chrono::steady_clock::now();
    auto committed =
        quarn::commit_transaction(dataset, *dataset.object_store, dataset.commit_handler, t, {}, {},
                                  dataset.manifest_naming_scheme);
    total_ms +=
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    total_cpu += cpu_ms() - cpu_start;
    if (!committed) {
      state.SkipWithError(committed.error().to_string().c_str());
      break;
    }
    dataset.manifest =
        std::make_shared<const quarn_table::Manifest>(std::move(committed->manifest));
    dataset.manifest_file = committed->path;
    ++commits;
    // The bound beside each commit, so that both see the same load.
    manifest_size =
        std::filesystem::file_size(versions_dir / std::string(committed->path.filename()));
    total_raw += raw_durable_write_ms(versions_dir, manifest_size, true, 1);
    total_file_sync += raw_durable_write_ms(versions_dir, manifest_size, false, 1);
  }
  double n = commits ? static_cast<double>(commits) : 1;
  double mean = total_ms / n;
  double raw = total_raw / n;
  double file_sync = total_file_sync / n;
  double cpu = total_cpu / n;
  if (versions == 10) {
    g_mean_at_10 = mean;
    g_cpu_at_10 = cpu;
  }
  state.counters["mean_ms"] = mean;
  state.counters["cpu_ms"] = cpu;
  state.counters["vs_10"] = g_mean_at_10 > 0 ? mean / g_mean_at_10 : 0;
  state.counters["cpu_vs_10"] = g_cpu_at_10 > 0 ? cpu / g_cpu_at_10 : 0;
  state.counters["loop_ms"] = mean - g_lookup_ms[versions];
  state.counters["manifest_bytes"] = static_cast<double>(manifest_size);
  state.counters["raw_ms"] = raw;
  state.counters["file_sync_ms"] = file_sync;
  state.counters["vs_raw"] = mean / raw;
  state.counters["vs_file_sync"] = mean / file_sync;
}
BENCHMARK(BM_CommitLatency)
    ->Arg(10)
    ->Arg(1000)
    ->Arg(10000)
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
