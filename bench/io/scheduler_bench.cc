// The I/O scheduler against direct positioned reads of the same ranges of one local file,
// in the same run: 10,000 small ranges (scattered, so that few coalesce), large
// sequential ranges, and a scan of the whole (cached) file in requests of 4 KiB, 64 KiB
// and 1 MiB from 1 and 8 threads. Every figure is wall time (bytes per second of real
// time), so the two paths compare as a caller waiting for them sees them. Each scheduler
// scan runs next to its `pread` scan. Every figure is taken warm (file cache, read buffers,
// pool threads) on both paths alike, with one untimed pass each, so that a short run
// measures the steady state and not one cold pass. Each figure also counts the page faults
// of the whole process per pass ("faults"): fresh pages per read show there. The summary
// at the end gives every scheduler case beside `pread` of the same ranges as a share of
// its throughput (1.00: as fast as `pread`). A caller of the scheduler holds many results at
// once (a scan its window of 16, a request of small ranges all 10,000), so each case is also
// given beside `pread` into as many buffers, reused from pass to pass as the scheduler's read
// buffers are ("window", "held"): the same destinations on both paths. A request per range is
// also given beside `pread` into a counted buffer of its own per range ("counted"): what a
// caller holding that many shared results pays for them without the scheduler. The scans also read
// into the caller's own buffers (`submit_into`) beside `pread` into as many buffers, and the scans
// in 1 MiB requests once more with every result looked at by its caller: a way of handing results
// over that does not fetch their bytes shows there what its caller pays to read them.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "bench/peer_report.h"
#include "quarn-io/scheduler.h"

namespace {

namespace fs = std::filesystem;
using quarn_io::Range;

constexpr uint64_t kFileSize = 256ull << 20;

const fs::path& bench_file() {
  // Never destroyed: the exit hook below reads it, and it is registered before this
  // static finishes construction, so it would run after the static's destructor.
  static const fs::path& path = *new fs::path([] {
    fs::path p = fs::temp_directory_path() / ("quarn-io-bench-" + std::to_string(::getpid()));
    std::ofstream out(p, std::ios::binary);
    std::string block(1 << 20, '\0');
    std::mt19937_64 random(7);
    for (char& c : block) c = char(random());
    for (uint64_t i = 0; i < kFileSize / block.size(); ++i) out.write(block.data(), block.size());
    std::atexit([] { fs::remove(bench_file()); });
    return p;
  }());
  return path;
}

std::vector<Range> small_ranges() {
  std::vector<Range> ranges;
  std::mt19937_64 random(11);
  for (int i = 0; i < 10000; ++i) {
    uint64_t start = random() % (kFileSize - 512);
    ranges.push_back({start, start + 64 + random() % 448});
  }
  std::sort(ranges.begin(), ranges.end(),
            [](const Range& a, const Range& b) { return a.start < b.start; });
  return ranges;
}

std::vector<Range> large_ranges() {
  std::vector<Range> ranges;
  for (uint64_t start = 0; start < kFileSize; start += 8 << 20)
    ranges.push_back({start, start + (8 << 20)});
  return ranges;
}

uint64_t total(const std::vector<Range>& ranges) {
  uint64_t sum = 0;
  for (const Range& r : ranges) sum += r.size();
  return sum;
}

long process_minor_faults() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_minflt;
}

// Returns once all `threads` threads of the run have called it.
void all_threads_arrive(int threads) {
  static std::mutex mu;
  static std::condition_variable arrived_all;
  static int arrived = 0;
  static uint64_t generation = 0;
  std::unique_lock lock(mu);
  const uint64_t mine = generation;
  if (++arrived == threads) {
    arrived = 0;
    ++generation;
    arrived_all.notify_all();
    return;
  }
  arrived_all.wait(lock, [&] { return generation != mine; });
}

// Runs the timed passes, after one untimed one, and counts the process's page faults per
// timed pass (taken by the first thread, over its passes, for every thread of the run). The
// untimed pass fills the file cache and the read buffer pools; on 8 threads it can take
// longer than the warm-up time, so that the warm-up alone would time a cold pass. The count
// starts once every thread is done with its untimed pass: the first touches of another
// thread's buffers are not faults of the timed passes.
template <class Pass>
void timed_passes(benchmark::State& state, Pass& pass) {
  bool warm = false;
  long faults = 0;
  for (auto _ : state) {
    if (!warm) {
      state.PauseTiming();
      pass();
      all_threads_arrive(state.threads());
      faults = process_minor_faults();
      state.ResumeTiming();
    }
    warm = true;
    pass();
  }
  if (state.thread_index() == 0 && state.iterations() > 0) {
    state.counters["faults"] = double(process_minor_faults() - faults) / double(state.iterations());
  }
}

// What a caller that uses a result reads of it: a byte of every cache line, so that every
// line of the result is fetched as a decoder reading it would.
uint64_t look_at(const char* data, size_t n) {
  uint64_t sum = 0;
  for (size_t i = 0; i < n; i += 64) sum += uint8_t(data[i]);
  return sum;
}

// `buffers` > 1: the reads go to that many buffers in turn, as a caller keeping that many
// results at once would need. `look`: each result is looked at (`look_at`) once read.
void direct_pread(benchmark::State& state, const std::vector<Range>& ranges, size_t buffers = 1,
                  bool look = false) {
  int fd = ::open(bench_file().c_str(), O_RDONLY);
  std::vector<std::string> held(buffers);
  auto pass = [&] {
    size_t next = 0;
    for (const Range& r : ranges) {
      std::string& buffer = held[next];
      next = next + 1 == held.size() ? 0 : next + 1;
      buffer.resize(r.size());
      benchmark::DoNotOptimize(::pread(fd, buffer.data(), buffer.size(), off_t(r.start)));
      if (look) benchmark::DoNotOptimize(look_at(buffer.data(), buffer.size()));
    }
  };
  timed_passes(state, pass);
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations() * total(ranges)));
}

// How a scheduler case asks for its ranges.
enum class Requests {
  kOne,             // one request of them all
  kPerRange,        // a request per range (`submit_one`, `get_one`)
  kPerRangeAsList,  // the same through lists of one range (`submit`, `get`)
};

void scheduled(benchmark::State& state, const std::vector<Range>& ranges, Requests requests) {
  auto resolved = quarn_io::resolve_local_file_uri(bench_file().string());
  auto scheduler = *quarn_io::ScanScheduler::create(
      resolved->store, *quarn_io::default_io_buffer_size(resolved->store->io_parallelism));
  auto file = *scheduler->open_file(resolved->path, 0);
  // Kept from pass to pass, as `pread` keeps its buffers: growing it afresh on every pass
  // faults in its pages, which counted as the scheduler's.
  std::vector<quarn_io::ReadFuture> futures;
  auto pass = [&] {
    switch (requests) {
      case Requests::kOne:
        benchmark::DoNotOptimize(file.submit(ranges, 0).get());
        break;
      case Requests::kPerRange:
        for (const Range& r : ranges) futures.push_back(file.submit_one(r, 0));
        for (auto& f : futures) benchmark::DoNotOptimize(f.get_one());
        futures.clear();
        break;
      case Requests::kPerRangeAsList:
        for (const Range& r : ranges) futures.push_back(file.submit({r}, 0));
        for (auto& f : futures) benchmark::DoNotOptimize(f.get());
        futures.clear();
        break;
    }
  };
  timed_passes(state, pass);
  state.SetBytesProcessed(int64_t(state.iterations() * total(ranges)));
}

void BM_SmallRanges_Pread(benchmark::State& state) {
  direct_pread(state, small_ranges());
}
// Into a buffer per range, kept from pass to pass, as the scheduler's caller holds every
// result at once (and the scheduler reuses its read buffers from pass to pass).
void BM_SmallRanges_PreadHeld(benchmark::State& state) {
  const std::vector<Range> ranges = small_ranges();
  direct_pread(state, ranges, ranges.size());
}
// Into a buffer of its own per range, counted (`std::shared_ptr`) and made afresh on every
// pass, all held until the pass's last read and then dropped in the order they were read: what
// a caller that reads each range into a shared buffer of its own pays for those buffers, as
// a request per range through the scheduler gives each result such a buffer.
void BM_SmallRanges_PreadCounted(benchmark::State& state) {
  const std::vector<Range> ranges = small_ranges();
  int fd = ::open(bench_file().c_str(), O_RDONLY);
  std::vector<std::shared_ptr<std::string>> held(ranges.size());
  auto pass = [&] {
    for (size_t i = 0; i < ranges.size(); ++i) {
      const size_t n = size_t(ranges[i].size());
      held[i] = std::make_shared<std::string>();
      held[i]->resize_and_overwrite(n, [n](char*, size_t) { return n; });
      benchmark::DoNotOptimize(::pread(fd, held[i]->data(), n, off_t(ranges[i].start)));
    }
    for (auto& buffer : held) buffer.reset();
  };
  timed_passes(state, pass);
  ::close(fd);
  state.SetBytesProcessed(int64_t(state.iterations() * total(ranges)));
}
void BM_SmallRanges_SchedulerOneRequest(benchmark::State& state) {
  scheduled(state, small_ranges(), Requests::kOne);
}
void BM_SmallRanges_SchedulerRequestPerRange(benchmark::State& state) {
  scheduled(state, small_ranges(), Requests::kPerRange);
}
void BM_SmallRanges_SchedulerRequestPerRangeAsList(benchmark::State& state) {
  scheduled(state, small_ranges(), Requests::kPerRangeAsList);
}
void BM_LargeSequential_Pread(benchmark::State& state) {
  direct_pread(state, large_ranges());
}
void BM_LargeSequential_Scheduler(benchmark::State& state) {
  scheduled(state, large_ranges(), Requests::kPerRange);
}

// Each scanning thread keeps this many requests through the scheduler in flight.
constexpr size_t kWindow = 16;

// The scan: thread t of n reads the requests t, t + n, t + 2n, ... of the whole file.
std::vector<Range> scan_share(uint64_t request, int thread, int threads) {
  std::vector<Range> ranges;
  for (uint64_t start = uint64_t(thread) * request; start < kFileSize;
       start += uint64_t(threads) * request) {
    ranges.push_back({start, std::min(kFileSize, start + request)});
  }
  return ranges;
}

void BM_Scan_Pread(benchmark::State& state) {
  std::vector<Range> ranges =
      scan_share(uint64_t(state.range(0)), state.thread_index(), state.threads());
  direct_pread(state, ranges);
}

// The same into as many buffers as a scheduler scan's window holds (and one more, being
// filled): what the scheduler path costs for the results its caller keeps at once, not for
// its own work, shows in the difference.
void BM_Scan_PreadWindow(benchmark::State& state) {
  std::vector<Range> ranges =
      scan_share(uint64_t(state.range(0)), state.thread_index(), state.threads());
  direct_pread(state, ranges, kWindow + 1);
}

// One scheduler for every thread of a scan benchmark and the bench file opened through it;
// thread 0 makes them.
void open_shared_file(std::shared_ptr<quarn_io::ScanScheduler>& scheduler,
                      std::optional<quarn_io::FileScheduler>& file) {
  auto resolved = quarn_io::resolve_local_file_uri(bench_file().string());
  scheduler = *quarn_io::ScanScheduler::create(
      resolved->store, *quarn_io::default_io_buffer_size(resolved->store->io_parallelism));
  file.emplace(*scheduler->open_file(resolved->path, 0));
}

// The scan's results looked at as they are read (`look_at`), through `pread` into the
// window's buffers and through the scheduler: what a caller that reads its results pays
// on each path, whether the bytes were copied to it or not.
void BM_Scan_PreadWindowLook(benchmark::State& state) {
  std::vector<Range> ranges =
      scan_share(uint64_t(state.range(0)), state.thread_index(), state.threads());
  direct_pread(state, ranges, kWindow + 1, true);
}

// One scheduler for every thread, as the threads of one scan share it; each thread keeps
// a window of requests in flight and takes them in order; `look`: it looks at each result
// it takes.
void scan_scheduled(benchmark::State& state, bool look) {
  static std::shared_ptr<quarn_io::ScanScheduler> scheduler;
  static std::optional<quarn_io::FileScheduler> file;
  if (state.thread_index() == 0) open_shared_file(scheduler, file);
  std::vector<Range> ranges =
      scan_share(uint64_t(state.range(0)), state.thread_index(), state.threads());
  auto take = [&](quarn_io::ReadFuture& future) {
    auto got = future.get_one();
    if (look && got) benchmark::DoNotOptimize(look_at(got->data(), got->size()));
    benchmark::DoNotOptimize(got);
  };
  auto pass = [&] {
    std::deque<quarn_io::ReadFuture> window;
    for (const Range& r : ranges) {
      if (window.size() == kWindow) {
        take(window.front());
        window.pop_front();
      }
      window.push_back(file->submit_one(r, 0));
    }
    for (auto& f : window) take(f);
  };
  timed_passes(state, pass);
  state.SetBytesProcessed(int64_t(state.iterations() * total(ranges)));
  if (state.thread_index() == 0) {
    file.reset();
    scheduler.reset();
  }
}

void BM_Scan_Scheduler(benchmark::State& state) {
  scan_scheduled(state, false);
}
void BM_Scan_SchedulerLook(benchmark::State& state) {
  scan_scheduled(state, true);
}

// Caller memory that reads fill in place: one buffer of a thread's ring.
class RingSlot final : public quarn_io::ReadDestination {
 public:
  explicit RingSlot(size_t size) : bytes_(size, '\0') {}
  char* data() override { return bytes_.data(); }

 private:
  std::string bytes_;
};

// The scheduler scan with each request read straight into the next of as many caller
// buffers as the window holds (`submit_into`), as `BM_Scan_PreadWindow` reads into its
// buffers: what the scheduler itself costs over `pread` once the results need no buffers
// of their own.
void BM_Scan_SchedulerInto(benchmark::State& state) {
  static std::shared_ptr<quarn_io::ScanScheduler> scheduler;
  static std::optional<quarn_io::FileScheduler> file;
  if (state.thread_index() == 0) open_shared_file(scheduler, file);
  const uint64_t request = uint64_t(state.range(0));
  std::vector<Range> ranges = scan_share(request, state.thread_index(), state.threads());
  std::vector<std::shared_ptr<RingSlot>> ring;
  for (size_t i = 0; i < kWindow + 1; ++i) ring.push_back(std::make_shared<RingSlot>(request));
  auto pass = [&] {
    std::deque<quarn_io::ReadFuture> window;
    size_t next = 0;
    for (const Range& r : ranges) {
      if (window.size() == kWindow) {
        benchmark::DoNotOptimize(window.front().get());
        window.pop_front();
      }
      window.push_back(file->submit_into({r}, {{ring[next], 0}}, 0));
      next = next + 1 == ring.size() ? 0 : next + 1;
    }
    for (auto& f : window) benchmark::DoNotOptimize(f.get());
  };
  timed_passes(state, pass);
  state.SetBytesProcessed(int64_t(state.iterations() * total(ranges)));
  if (state.thread_index() == 0) {
    file.reset();
    scheduler.reset();
  }
}

BENCHMARK(BM_SmallRanges_Pread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallRanges_PreadHeld)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallRanges_PreadCounted)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallRanges_SchedulerOneRequest)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallRanges_SchedulerRequestPerRange)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_SmallRanges_SchedulerRequestPerRangeAsList)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_LargeSequential_Pread)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_LargeSequential_Scheduler)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// One summary line: the scheduler's throughput as a share of `pread`'s over the same
// ranges (their times per pass in milliseconds beside it), "-" where a side did not run.
void share_line(const bench::PeerReporter& reporter, const std::string& what,
                const std::string& ours, const std::string& pread) {
  const auto a = reporter.seconds(ours);
  const auto b = reporter.seconds(pread);
  fmt::print("  {:<34} scheduler {:>9} pread {:>9} scheduler/pread {:>5}\n", what,
             a ? fmt::format("{:.3f}", *a * 1e3) : "-", b ? fmt::format("{:.3f}", *b * 1e3) : "-",
             a && b ? fmt::format("{:.2f}", *b / *a) : "-");
}

// Each scan through the scheduler runs right after `pread` of the same requests from as
// many threads, so that what else a shared machine runs meanwhile falls on both alike.
int main(int argc, char** argv) {
  for (int64_t request : {int64_t(4) << 10, int64_t(64) << 10, int64_t(1) << 20}) {
    for (int threads : {1, 8}) {
      for (auto [name, run] : {std::pair{"BM_Scan_Pread", &BM_Scan_Pread},
                               std::pair{"BM_Scan_PreadWindow", &BM_Scan_PreadWindow},
                               std::pair{"BM_Scan_Scheduler", &BM_Scan_Scheduler},
                               std::pair{"BM_Scan_SchedulerInto", &BM_Scan_SchedulerInto}}) {
        benchmark::RegisterBenchmark(name, run)
            ->Arg(request)
            ->Threads(threads)
            ->MinWarmUpTime(0.05)
            ->Unit(benchmark::kMillisecond)
            ->UseRealTime();
      }
    }
  }
  for (int threads : {1, 8}) {
    for (auto [name, run] : {std::pair{"BM_Scan_PreadWindowLook", &BM_Scan_PreadWindowLook},
                             std::pair{"BM_Scan_SchedulerLook", &BM_Scan_SchedulerLook}}) {
      benchmark::RegisterBenchmark(name, run)
          ->Arg(int64_t(1) << 20)
          ->Threads(threads)
          ->MinWarmUpTime(0.05)
          ->Unit(benchmark::kMillisecond)
          ->UseRealTime();
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print(
      "\n(milliseconds per pass; scheduler/pread = the scheduler's throughput as a share of "
      "pread's over the same ranges; the window pread reads into {} buffers in turn, as many as "
      "a scan's window of results holds)\n",
      kWindow + 1);
  share_line(reporter, "small ranges, one request", "BM_SmallRanges_SchedulerOneRequest/real_time",
             "BM_SmallRanges_Pread/real_time");
  share_line(reporter, "small ranges, request per range",
             "BM_SmallRanges_SchedulerRequestPerRange/real_time", "BM_SmallRanges_Pread/real_time");
  share_line(reporter, "small ranges, one request, held",
             "BM_SmallRanges_SchedulerOneRequest/real_time", "BM_SmallRanges_PreadHeld/real_time");
  share_line(reporter, "small ranges, per range, held",
             "BM_SmallRanges_SchedulerRequestPerRange/real_time",
             "BM_SmallRanges_PreadHeld/real_time");
  share_line(reporter, "small ranges, per range, counted",
             "BM_SmallRanges_SchedulerRequestPerRange/real_time",
             "BM_SmallRanges_PreadCounted/real_time");
  share_line(reporter, "small ranges, per range, as lists",
             "BM_SmallRanges_SchedulerRequestPerRangeAsList/real_time",
             "BM_SmallRanges_Pread/real_time");
  share_line(reporter, "small ranges, per range, lists, held",
             "BM_SmallRanges_SchedulerRequestPerRangeAsList/real_time",
             "BM_SmallRanges_PreadHeld/real_time");
  share_line(reporter, "large sequential", "BM_LargeSequential_Scheduler/real_time",
             "BM_LargeSequential_Pread/real_time");
  for (int64_t request : {int64_t(4) << 10, int64_t(64) << 10, int64_t(1) << 20}) {
    for (int threads : {1, 8}) {
      const auto name = [&](const char* function) {
        return fmt::format("{}/{}/min_warmup_time:0.050/real_time/threads:{}", function, request,
                           threads);
      };
      const std::string size = request >= (int64_t(1) << 20) ? fmt::format("{} MiB", request >> 20)
                                                             : fmt::format("{} KiB", request >> 10);
      share_line(reporter, fmt::format("scan {} x {} threads", size, threads),
                 name("BM_Scan_Scheduler"), name("BM_Scan_Pread"));
      share_line(reporter, fmt::format("scan {} x {} threads, window", size, threads),
                 name("BM_Scan_Scheduler"), name("BM_Scan_PreadWindow"));
      share_line(reporter, fmt::format("scan {} x {} threads, into window", size, threads),
                 name("BM_Scan_SchedulerInto"), name("BM_Scan_PreadWindow"));
    }
  }
  for (int threads : {1, 8}) {
    const auto name = [&](const char* function) {
      return fmt::format("{}/{}/min_warmup_time:0.050/real_time/threads:{}", function, 1 << 20,
                         threads);
    };
    share_line(reporter, fmt::format("scan 1 MiB x {} threads, looked at", threads),
               name("BM_Scan_SchedulerLook"), name("BM_Scan_PreadWindowLook"));
  }
  benchmark::Shutdown();
  return 0;
}
