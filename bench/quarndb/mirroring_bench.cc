// 1,000 puts of 64 KiB through the mirroring store (a memory primary mirrored to a local
// folder) beside the same puts made to the two stores one after the other by hand, in
// the same run: the mirroring store's own cost is the difference.

#include <benchmark/benchmark.h>

#include <filesystem>

#include "platform/base/uuid.h"
#include "platform/objstore/local_store.h"
#include "platform/objstore/memory_store.h"
#include "quarndb/mirroring_store.h"

namespace {

constexpr int kPuts = 1000;
constexpr size_t kPayload = 64 * 1024;

// A fresh mirror folder per run, removed at its end.
struct Folder {
  Folder()
      : path(std::filesystem::temp_directory_path() /
             ("quarndb-mirror-bench-" + base::Uuid::new_v4().to_string())) {
    std::filesystem::create_directories(path);
  }
  ~Folder() { std::filesystem::remove_all(path); }
  std::filesystem::path path;
};

objstore::Path object(int i) {
  return objstore::Path::from("t.quarn/data/" + std::to_string(i) + ".quarn");
}

void BM_MirroringPuts(benchmark::State& state) {
  Folder folder;
  auto store =
      quarndb::MirroringObjectStoreWrapper(*objstore::new_local_store_with_prefix(folder.path))
          .mirroring_wrap(objstore::new_memory_store());
  const objstore::Bytes payload(std::string(kPayload, 'm'));
  for (auto _ : state) {
    for (int i = 0; i < kPuts; ++i) {
      if (!store->put(object(i), payload)) state.SkipWithError("put failed");
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPuts * kPayload);
}

void BM_TwoStoresByHand(benchmark::State& state) {
  Folder folder;
  auto secondary = *objstore::new_local_store_with_prefix(folder.path);
  auto primary = objstore::new_memory_store();
  const objstore::Bytes payload(std::string(kPayload, 'm'));
  for (auto _ : state) {
    for (int i = 0; i < kPuts; ++i) {
      if (!secondary->put(object(i), payload) || !primary->put(object(i), payload)) {
        state.SkipWithError("put failed");
      }
    }
  }
  state.SetBytesProcessed(int64_t(state.iterations()) * kPuts * kPayload);
}

BENCHMARK(BM_MirroringPuts)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_TwoStoresByHand)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
