// A process that exits while I/O reads, compute jobs, request signing (the crypto library)
// and log records are in flight, for
// the exit stress test. `quarn_io_exit_child return D` returns from main, `quarn_io_exit_child
// exit D` calls std::exit from a compute pool thread, D microseconds after the work was
// started (0 when not given), so that runs with different D exit at different points of it.

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/base/log.h"
#include "platform/cloud/sigv4.h"
#include "platform/objstore/memory_store.h"
#include "quarn-core/compute_pool.h"
#include "quarn-io/scheduler.h"

namespace {

// Bytes made on demand, slowly enough that reads are still running at exit.
class SlowReader final : public quarn_io::Reader {
 public:
  std::string debug() const override { return "slow"; }
  size_t memory_size() const override { return sizeof(*this); }
  const quarn_io::Path& path() const override { return path_; }
  uint64_t block_size() const override { return 4096; }
  size_t io_parallelism() const override { return 1; }
  objstore::Result<uint64_t> size() override { return uint64_t{1} << 20; }
  objstore::Result<quarn_io::Bytes> get_range(quarn_io::Range range) override {
    base::log_info("exit_stress", "read {}", range.start);
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    return quarn_io::Bytes(std::string(range.end - range.start, 'x'));
  }
  objstore::Result<quarn_io::Bytes> get_all() override { return get_range({0, 4096}); }

 private:
  quarn_io::Path path_;
};

}  // namespace

int main(int argc, char** argv) {
  const bool exit_from_pool = argc > 1 && std::strcmp(argv[1], "exit") == 0;
  const auto delay = std::chrono::microseconds(argc > 2 ? std::atoi(argv[2]) : 0);
  if (!base::log_init({.level = base::LevelFilter::Info, .to_stdout = true})) return 2;

  quarn_io::ObjectStore store;
  store.inner = objstore::new_memory_store();
  store.scheme = "memory";
  store.io_parallelism = 4;
  auto scheduler = quarn_io::ScanScheduler::create(
      std::make_shared<const quarn_io::ObjectStore>(store), 1 << 20);
  if (!scheduler) return 3;
  auto reads = (*scheduler)->open_reader(std::make_shared<SlowReader>(), 0);
  std::vector<quarn_io::ReadFuture> pending;
  for (uint64_t i = 0; i < 32; ++i) pending.push_back(reads.submit({{i * 100, i * 100 + 10}}, i));

  auto compute = quarn_core::compute_runtime();
  if (!compute) return 4;
  // Signing runs first, so that it is busy at every exit point.
  for (int i = 0; i < 2; ++i) {
    (void)compute->spawn_blocking([] {
      std::string text(4096, 's');
      for (int n = 0; n < 20000; ++n) text = cloud::hmac_sha256(cloud::sha256_hex(text), text);
    });
  }
  for (int i = 0; i < 16; ++i) {
    (void)compute->spawn_blocking([i] {
      for (int n = 0; n < 1000; ++n) base::log_info("exit_stress", "job {} step {}", i, n);
    });
  }
  if (exit_from_pool) {
    // On the worker side, so that it does not queue behind the logging jobs.
    (void)compute->spawn([delay] {
      std::this_thread::sleep_for(delay);
      std::exit(0);
    });
    std::this_thread::sleep_for(std::chrono::seconds(30));  // the exit comes first
    return 5;
  }
  std::this_thread::sleep_for(delay);
  return 0;
}
