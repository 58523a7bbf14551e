// Spawn-and-join overhead and channel throughput of the runtime, each beside a plain
// std::thread baseline measured in the same run:
//   - spawn and join one task on a pool vs. start and join one std::thread;
//   - spawn a batch of tasks and join them all vs. a hand-written mutex/condition-variable
//     work queue on std::threads;
//   - one producer and one consumer through a bounded / unbounded channel vs. the same
//     hand-off through a std::mutex + std::condition_variable + std::deque;
//   - eight producers into one consumer through a bounded channel vs. a locked deque that
//     wakes with notify_one on two condition variables (room, items);
//   - the CPU time that the pool's threads spend on one task that comes after an idle
//     stretch (running it, then waiting for more until they sleep) vs. the same on the
//     locked queue's threads: an idle thread that spins costs a processor for nothing.

#include <benchmark/benchmark.h>
#include <time.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/peer_report.h"
#include "platform/runtime/channel.h"
#include "platform/runtime/thread_pool.h"

namespace {

runtime::ThreadPool& pool() {
  static runtime::ThreadPool instance =
      std::move(*runtime::ThreadPool::create({.name = "bench", .worker_threads = 4}));
  return instance;
}

void BM_PoolSpawnJoin(benchmark::State& state) {
  std::int64_t sum = 0;
  for (auto _ : state) sum += *pool().spawn([] { return 1; }).get();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PoolSpawnJoin)->UseRealTime();

void BM_StdThreadStartJoin(benchmark::State& state) {
  std::int64_t sum = 0;
  for (auto _ : state) {
    int value = 0;
    std::thread t([&] { value = 1; });
    t.join();
    sum += value;
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_StdThreadStartJoin)->UseRealTime();

constexpr int kBatch = 1000;

void BM_PoolSpawnJoinBatch(benchmark::State& state) {
  std::vector<runtime::Future<int>> futures;
  futures.reserve(kBatch);
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) futures.push_back(pool().spawn([i] { return i; }));
    std::int64_t sum = 0;
    for (auto& f : futures) sum += *f.get();
    futures.clear();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_PoolSpawnJoinBatch)->UseRealTime();

// Baseline: four std::threads over a locked queue of std::function jobs, joined by a
// counter under the same lock.
class LockedQueue {
 public:
  LockedQueue() {
    for (int t = 0; t < 4; ++t) threads_.emplace_back([this] { serve(); });
  }
  ~LockedQueue() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    work_cv_.notify_all();
    for (auto& t : threads_) t.join();
  }

  // Queues `job(0)` to `job(n - 1)` under one lock and waits until every one has run.
  template <class F>
  void run_all(int n, F job) {
    {
      std::lock_guard lock(mu_);
      remaining_ = n;
      for (int i = 0; i < n; ++i) jobs_.push_back([job, i] { job(i); });
    }
    work_cv_.notify_all();
    std::unique_lock lock(mu_);
    done_cv_.wait(lock, [&] { return remaining_ == 0; });
  }

 private:
  void serve() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_cv_.wait(lock, [&] { return stop_ || !jobs_.empty(); });
      if (jobs_.empty()) return;
      auto job = std::move(jobs_.front());
      jobs_.pop_front();
      lock.unlock();
      job();
      lock.lock();
      if (--remaining_ == 0) done_cv_.notify_one();
    }
  }

  std::mutex mu_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<std::function<void()>> jobs_;  // guarded by mu_
  bool stop_ = false;                       // guarded by mu_
  int remaining_ = 0;                       // guarded by mu_
  std::vector<std::thread> threads_;
};

void BM_StdThreadQueueBatch(benchmark::State& state) {
  LockedQueue queue;
  std::vector<int> results(kBatch);
  for (auto _ : state) {
    queue.run_all(kBatch, [&results](int i) { results[i] = i; });
    benchmark::DoNotOptimize(results.data());
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_StdThreadQueueBatch)->UseRealTime();

double cpu_seconds(clockid_t clock) {
  timespec t{};
  clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The CPU time of every thread but the caller's over one round of `round`, as the
// iteration's time; each round ends with a pause long enough for any thread to fall asleep.
template <class Round>
void measure_idle_cpu(benchmark::State& state, Round round) {
  constexpr auto kIdle = std::chrono::microseconds(300);
  for (auto _ : state) {
    const double process = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
    const double self = cpu_seconds(CLOCK_THREAD_CPUTIME_ID);
    round();
    std::this_thread::sleep_for(kIdle);
    const double others = (cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - process) -
                          (cpu_seconds(CLOCK_THREAD_CPUTIME_ID) - self);
    state.SetIterationTime(others);
  }
}

void BM_PoolIdleCpu(benchmark::State& state) {
  (void)pool().spawn([] { return 0; }).get();
  measure_idle_cpu(state, [] { benchmark::DoNotOptimize(*pool().spawn([] { return 1; }).get()); });
}
BENCHMARK(BM_PoolIdleCpu)->UseManualTime();

// Baseline: the locked queue's four threads, one job a round.
void BM_StdThreadQueueIdleCpu(benchmark::State& state) {
  LockedQueue queue;
  int value = 0;
  measure_idle_cpu(state, [&] {
    queue.run_all(1, [&value](int i) { value = i + 1; });
    benchmark::DoNotOptimize(value);
  });
}
BENCHMARK(BM_StdThreadQueueIdleCpu)->UseManualTime();

constexpr int kMessages = 100000;

void BM_ChannelThroughput(benchmark::State& state) {
  const bool bounded = state.range(0) > 0;
  for (auto _ : state) {
    auto [tx, rx] = bounded ? runtime::bounded_channel<std::int64_t>(state.range(0))
                            : runtime::unbounded_channel<std::int64_t>();
    std::thread producer([tx = std::move(tx)] {
      for (int i = 0; i < kMessages; ++i) (void)tx.send(i);
    });
    std::int64_t sum = 0;
    while (auto v = rx.recv()) sum += *v;
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_ChannelThroughput)->Arg(0)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

// Baseline: the same hand-off through a plain locked deque; capacity 0 means unbounded.
void BM_StdQueueThroughput(benchmark::State& state) {
  const std::size_t capacity = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::int64_t> queue;
    bool done = false;
    std::thread producer([&] {
      for (int i = 0; i < kMessages; ++i) {
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return capacity == 0 || queue.size() < capacity; });
        queue.push_back(i);
        cv.notify_all();
      }
      std::lock_guard lock(mu);
      done = true;
      cv.notify_all();
    });
    std::int64_t sum = 0;
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return done || !queue.empty(); });
      if (queue.empty()) break;
      sum += queue.front();
      queue.pop_front();
      cv.notify_all();
    }
    lock.unlock();
    producer.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kMessages);
}
BENCHMARK(BM_StdQueueThroughput)->Arg(0)->Arg(1)->Arg(64)->Arg(1024)->UseRealTime();

constexpr int kFanInProducers = 8;
constexpr int kFanInMessages = 200000;  // in all, split among the producers
constexpr std::size_t kFanInCapacity = 64;

void BM_ChannelFanIn(benchmark::State& state) {
  for (auto _ : state) {
    auto [tx, rx] = runtime::bounded_channel<std::int64_t>(kFanInCapacity);
    std::vector<std::thread> producers;
    for (int p = 0; p < kFanInProducers; ++p) {
      producers.emplace_back([tx = tx] {
        for (int i = 0; i < kFanInMessages / kFanInProducers; ++i) (void)tx.send(i);
      });
    }
    { auto gone = std::move(tx); }
    std::int64_t sum = 0;
    while (auto v = rx.recv()) sum += *v;
    for (auto& t : producers) t.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kFanInMessages);
}
BENCHMARK(BM_ChannelFanIn)->UseRealTime();

// Baseline: the same fan-in through a locked deque whose every change wakes one thread.
void BM_StdQueueFanInNotifyOne(benchmark::State& state) {
  for (auto _ : state) {
    std::mutex mu;
    std::condition_variable room;
    std::condition_variable items;
    std::deque<std::int64_t> queue;
    int producing = kFanInProducers;
    std::vector<std::thread> producers;
    for (int p = 0; p < kFanInProducers; ++p) {
      producers.emplace_back([&] {
        for (int i = 0; i < kFanInMessages / kFanInProducers; ++i) {
          std::unique_lock lock(mu);
          room.wait(lock, [&] { return queue.size() < kFanInCapacity; });
          queue.push_back(i);
          items.notify_one();
        }
        std::lock_guard lock(mu);
        if (--producing == 0) items.notify_one();
      });
    }
    std::int64_t sum = 0;
    std::unique_lock lock(mu);
    for (;;) {
      items.wait(lock, [&] { return producing == 0 || !queue.empty(); });
      if (queue.empty()) break;
      sum += queue.front();
      queue.pop_front();
      room.notify_one();
    }
    lock.unlock();
    for (auto& t : producers) t.join();
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * kFanInMessages);
}
BENCHMARK(BM_StdQueueFanInNotifyOne)->UseRealTime();

}  // namespace

// Each figure of the runtime beside its plain baseline from the same run, as time per item
// (microseconds): ours/peer above 1 is the runtime being slower.
int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print(
      "\n(microseconds per iteration; ours = the runtime, peer = the plain baseline; goals: a "
      "batch of 1000 tasks within 3x, and the CPU of pool threads a wake within a few "
      "microseconds of the peer's)\n");
  bench::ratio_line(reporter, "spawn+join one task", "BM_PoolSpawnJoin/real_time",
                    "BM_StdThreadStartJoin/real_time", 1e6);
  bench::ratio_line(reporter, "batch of 1000 tasks", "BM_PoolSpawnJoinBatch/real_time",
                    "BM_StdThreadQueueBatch/real_time", 1e6);
  bench::ratio_line(reporter, "CPU of pool threads a wake", "BM_PoolIdleCpu/manual_time",
                    "BM_StdThreadQueueIdleCpu/manual_time", 1e6);
  for (const char* arg : {"0", "1", "64", "1024"}) {
    const std::string ours = fmt::format("BM_ChannelThroughput/{}/real_time", arg);
    const std::string peer = fmt::format("BM_StdQueueThroughput/{}/real_time", arg);
    const std::string what = fmt::format("channel capacity {}", arg);
    bench::ratio_line(reporter, what.c_str(), ours.c_str(), peer.c_str(), 1e6);
  }
  bench::ratio_line(reporter, "fan-in of 8 producers", "BM_ChannelFanIn/real_time",
                    "BM_StdQueueFanInNotifyOne/real_time", 1e6);
  benchmark::Shutdown();
  return 0;
}
