// The stable-form deletion mask's fold: 1,000,000 row ids over 100 fragments (each a range
// of 10,000 ids with every tenth row deleted), turned into one allow list, beside a plain
// CRoaring union of the same live-id bitmaps, measured in the same run.

#include <benchmark/benchmark.h>
#include <roaring/roaring.h>

#include <memory>
#include <utility>
#include <vector>

#include "bench/peer_report.h"
#include "quarn-core/deletion.h"
#include "quarn-table/rowids.h"
#include "quarn/index/prefilter.h"

namespace {

// Times folding per-fragment row ids and deletions into one map of live ids against a CRoaring
// union that reaches the same 900,000 ids. `fragments` builds the fold's input once, while the
// union rebuilds its bitmaps from the same two constants on each call, so a change to the deletion
// pattern has to be made in both places. `main` runs both through one reporter, then looks their
// times up by function name.
constexpr uint64_t kFragments = 100;
constexpr uint64_t kRowsPerFragment = 10000;

using Pairs = std::vector<std::pair<quarn::RowIdSequencePtr, quarn::DeletionVectorPtr>>;

const Pairs& fragments() {
  static const Pairs pairs = [] {
    Pairs out;
    for (uint64_t f = 0; f < kFragments; ++f) {
      quarn_table::RowIdSequence sequence;
      const uint64_t first = f * kRowsPerFragment;
      sequence.segments.push_back(
          {quarn_table::U64Segment::Range{first, first + kRowsPerFragment}});
      std::vector<uint32_t> deleted;
      // Deletions are offsets inside the fragment, not row ids: in fragment 3, whose ids start at
      // 30000, offset 20 stands for row id 30020, the id the union benchmark removes.
      for (uint32_t i = 0; i < kRowsPerFragment; i += 10) deleted.push_back(i);
      quarn_core::DeletionVector vector;
      vector.extend(deleted);
      out.emplace_back(std::make_shared<const quarn_table::RowIdSequence>(std::move(sequence)),
                       std::make_shared<const quarn_core::DeletionVector>(std::move(vector)));
    }
    return out;
  }();
  return pairs;
}

void BM_StableMaskFold(benchmark::State& state) {
  const Pairs& pairs = fragments();
  for (auto _ : state) {
    quarn_core::RowIdTreeMap map = quarn::fold_live_row_ids(pairs);
    benchmark::DoNotOptimize(map);
  }
  state.SetItemsProcessed(int64_t(state.iterations() * kFragments * kRowsPerFragment));
}

// The peer gets the live ids ready as bitmaps: only the union is measured.
void BM_RoaringUnion(benchmark::State& state) {
  std::vector<roaring_bitmap_t*> bitmaps;
  for (uint64_t f = 0; f < kFragments; ++f) {
    roaring_bitmap_t* bitmap = roaring_bitmap_create();
    const uint64_t first = f * kRowsPerFragment;
    roaring_bitmap_add_range(bitmap, first, first + kRowsPerFragment);
    for (uint64_t i = 0; i < kRowsPerFragment; i += 10)
      roaring_bitmap_remove(bitmap, uint32_t(first + i));
    bitmaps.push_back(bitmap);
  }
  for (auto _ : state) {
    roaring_bitmap_t* out = roaring_bitmap_create();
    // `out` starts empty on every pass, so creating and freeing it are timed too; the input
    // bitmaps are only read and serve all passes.
    for (const roaring_bitmap_t* bitmap : bitmaps) roaring_bitmap_or_inplace(out, bitmap);
    benchmark::DoNotOptimize(out);
    roaring_bitmap_free(out);
  }
  for (roaring_bitmap_t* bitmap : bitmaps) roaring_bitmap_free(bitmap);
  state.SetItemsProcessed(int64_t(state.iterations() * kFragments * kRowsPerFragment));
}

BENCHMARK(BM_StableMaskFold)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RoaringUnion)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\nstable-form fold of 1,000,000 row ids over 100 fragments:\n");
  // The names need no "/real_time" suffix because the reporter also keeps times under the bare
  // function name. The scale 1e3 turns 0.002 s into 2.000 ms.
  bench::ratio_line(reporter, "fold vs plain union (ms)", "BM_StableMaskFold", "BM_RoaringUnion",
                    1e3);
  benchmark::Shutdown();
  return 0;
}
