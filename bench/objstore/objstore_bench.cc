// Local object-store throughput beside the system calls it is built on: ranged reads
// through the store against plain pread of the same ranges, and multipart writes against
// plain write of the same bytes. Prints each store figure as a share of its raw peer.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <string>

#include "platform/objstore/local_store.h"

namespace {

namespace fs = std::filesystem;
using objstore::Bytes;
using objstore::Path;

// Measures reads and writes through a local object store against the same work done with system
// calls. A shared Fixture holds a temporary directory with one 64 MiB object, which the store
// reads by object path and the raw side by file path. Each store benchmark has a raw twin using
// the same offsets or parts. RatioReporter collects the rates and pairs the twins by name at the
// end, so names and arguments must match on both sides.
constexpr size_t kFileSize = 64 << 20;
constexpr size_t kPartSize = 5 << 20;

// Owns the temporary directory. The destructor removes it with everything the benchmarks wrote
// there, which happens at normal exit because fixture() holds the object as a static.
struct Fixture {
  fs::path root;
  objstore::ObjectStorePtr store;
  Path object = Path::from("bench/data.bin");
  fs::path file;

  Fixture() {
    // The random suffix keeps simultaneous runs out of each other's directory.
    root = fs::temp_directory_path() / ("objstore-bench-" + std::to_string(std::random_device{}()));
    fs::create_directories(root);
    store = *objstore::new_local_store_with_prefix(root);
    std::string data(kFileSize, '\0');
    std::mt19937_64 random(7);
    // Fills eight bytes at a time; 64 MiB is a multiple of 8, so no bytes are left unfilled.
    for (size_t i = 0; i + 8 <= data.size(); i += 8) {
      uint64_t word = random();
      std::memcpy(data.data() + i, &word, 8);
    }
    (void)store->put(object, Bytes(std::move(data)));
    // The store is rooted at root, so the object's path below it is also its file path.
    // BM_RangedRead_RawPread relies on this to read the same bytes.
    file = root / "bench/data.bin";
  }
  ~Fixture() { fs::remove_all(root); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

// The fixed seed gives the store and pread the same sequence of starts. range must be smaller than
// kFileSize; for 4,096 bytes the largest start is 67,104,767, so the range still ends inside the
// file.
std::vector<uint64_t> offsets(size_t range, size_t count) {
  std::mt19937_64 random(42);
  std::vector<uint64_t> out(count);
  for (auto& offset : out) offset = random() % (kFileSize - range);
  return out;
}

void BM_RangedRead_Store(benchmark::State& state) {
  auto& f = fixture();
  size_t range = size_t(state.range(0));
  auto starts = offsets(range, 1024);
  size_t i = 0;
  for (auto _ : state) {
    // Cycles through the 1,024 starts prepared before timing, so no random numbers are drawn
    // inside the loop.
    uint64_t start = starts[i++ % starts.size()];
    auto bytes = f.store->get_range(f.object, {start, start + range});
    benchmark::DoNotOptimize(bytes->data());
  }
  state.SetBytesProcessed(int64_t(state.iterations() * range));
}

void BM_RangedRead_RawPread(benchmark::State& state) {
  auto& f = fixture();
  size_t range = size_t(state.range(0));
  auto starts = offsets(range, 1024);
  int fd = ::open(f.file.c_str(), O_RDONLY);
  size_t i = 0;
  for (auto _ : state) {
    uint64_t start = starts[i++ % starts.size()];
    std::string buffer(range, '\0');  // the store allocates a fresh buffer too
    size_t done = 0;
    // pread may return fewer bytes than asked for, so the loop continues from where it stopped.
    // Zero (end of file) or an error ends it.
    while (done < range) {
      ssize_t n = ::pread(fd, buffer.data() + done, range - done, off_t(start + done));
      if (n <= 0) break;
      done += size_t(n);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations() * range));
}

// Cuts 64 MiB into 13 parts: twelve of 5 MiB and a last one of 4 MiB, which substr shortens by
// itself. Both write benchmarks build them before timing.
std::vector<Bytes> parts_of_file() {
  std::vector<Bytes> parts;
  std::string data(kFileSize, 'x');
  for (size_t offset = 0; offset < kFileSize; offset += kPartSize) {
    parts.push_back(Bytes(data.substr(offset, kPartSize)));
  }
  return parts;
}

void BM_MultipartWrite_Store(benchmark::State& state) {
  auto& f = fixture();
  auto parts = parts_of_file();
  Path target = Path::from("bench/written.bin");
  for (auto _ : state) {
    // Opening the upload, sending the parts in order and completing it are all timed, as the raw
    // twin times open, write and close.
    auto upload = *f.store->put_multipart(target);
    for (size_t i = 0; i < parts.size(); ++i) (void)upload->put_part(i, parts[i]);
    (void)upload->complete();
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kFileSize));
}

void BM_MultipartWrite_RawWrite(benchmark::State& state) {
  auto& f = fixture();
  auto parts = parts_of_file();
  fs::path target = f.root / "bench/raw.bin";
  for (auto _ : state) {
    // O_TRUNC empties the file left by the previous iteration, so each one writes the full 64 MiB
    // again.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (const auto& part : parts) {
      size_t done = 0;
      while (done < part.size()) {
        ssize_t n = ::write(fd, part.data() + done, part.size() - done);
        if (n <= 0) break;
        done += size_t(n);
      }
    }
    ::close(fd);
  }
  state.SetBytesProcessed(int64_t(state.iterations() * kFileSize));
}

// The sizes are 4 KiB, 64 KiB and 1 MiB. Each becomes a name suffix such as "/4096", so a size
// registered for only one twin gets no ratio.
BENCHMARK(BM_RangedRead_Store)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_RangedRead_RawPread)->Arg(4 << 10)->Arg(64 << 10)->Arg(1 << 20);
BENCHMARK(BM_MultipartWrite_Store)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MultipartWrite_RawWrite)->Unit(benchmark::kMillisecond);

// Collects bytes per second by name, then prints the store's share of its raw peer.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("bytes_per_second");
      // SetBytesProcessed supplies this counter. None of the registrations ask for real time, so
      // the rate is per second of CPU time.
      if (it != run.counters.end()) rates_[run.benchmark_name()] = it->second.value;
    }
  }
  void Finalize() override {
    ConsoleReporter::Finalize();
    std::printf("\nstore throughput as a share of the raw system calls:\n");
    for (const auto& [name, rate] : rates_) {
      for (const char* pair : {"RangedRead", "MultipartWrite"}) {
        std::string store_prefix = std::string("BM_") + pair + "_Store";
        // rfind with position 0 tests for a prefix. For "BM_RangedRead_Store/4096" the rest,
        // "/4096", is appended to "BM_RangedRead_RawPread" to find the twin; raw entries fail the
        // test and are skipped.
        if (name.rfind(store_prefix, 0) != 0) continue;
        std::string peer = std::string("BM_") + pair +
                           (std::string(pair) == "RangedRead" ? "_RawPread" : "_RawWrite") +
                           name.substr(store_prefix.size());
        auto other = rates_.find(peer);
        // A filter may have left the twin out, in which case no line is printed. The check for a
        // positive rate avoids a division by zero.
        if (other != rates_.end() && other->second > 0) {
          std::printf("  %-40s %6.1f%% of %s\n", name.c_str(), 100.0 * rate / other->second,
                      peer.c_str());
        }
      }
    }
  }

 private:
  std::map<std::string, double> rates_;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  return 0;
}
