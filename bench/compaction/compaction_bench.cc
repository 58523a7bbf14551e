// Compaction planning and row identities:
// - BM_Plan/<recorded>: `plan_compaction` (defaults, no indices) of a table of 10,000
//   fragments of 10 rows, each with a deletion file of 2 rows, in a local folder (the page
//   cache holds it). recorded 1: the manifest records the deleted counts, so nothing is read;
//   recorded 0: it does not, so every deletion file is read (at most `io_thread_count` at
//   once). Beside BM_ListFragments: only listing the version's fragments
//   (`dataset_fragments`), the least any plan does, and BM_ReadDeletionFiles: reading the
//   10,000 deletion files one after another.
// - BM_Transpose: `transpose_row_addresses` of 10^7 old addresses (ten fragments of 10^6
//   rows, every tenth row deleted) into nine new fragments; beside BM_FillMap: inserting the
//   same 10^7 pairs, computed beforehand, into a map reserved as large: the cost of the map
//   alone.

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench/peer_report.h"
#include "platform/base/uuid.h"
#include "quarn-table/deletion.h"
#include "quarn/commit.h"
#include "quarn/dataset/optimize/compaction_plan.h"
#include "quarn/dataset/optimize/row_identities.h"
#include "quarn/session.h"

namespace {

// Measures compaction planning and row-address transposition, each beside a simpler peer that
// handles the same number of items. The inputs are built on first use and kept in function-local
// statics: `table` holds two datasets on disk that differ in one manifest field, and
// `transpose_input` holds fragments that exist in memory alone. Each benchmark fetches its input
// before its timed loop, so setup stays out of the figures. `main` registers the benchmarks, runs
// them through one reporter, prints ratios from what it collected, and removes the folders listed
// in `made_dirs` last.
constexpr uint64_t kFragments = 10'000;
constexpr uint64_t kFragmentRows = 10;
constexpr uint64_t kOldFragments = 10;
constexpr uint64_t kOldRows = 1'000'000;

// Being `[[noreturn]]`, this lets `must` dereference its value right after the check without an
// else branch.
[[noreturn]] void fail(const std::string& what) {
  fmt::print(stderr, "compaction bench: {}\n", what);
  std::abort();
}

// Unwraps an expected value or ends the run with `what` and the error's text. The `if constexpr`
// lets the same helper accept `std::expected<void, E>`, which has nothing to move out.
template <class T, class E>
T must(std::expected<T, E> value, const char* what) {
  if (!value) fail(fmt::format("{}: {}", what, value.error().to_string()));
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

std::vector<std::filesystem::path>& made_dirs() {
  static std::vector<std::filesystem::path> dirs;
  return dirs;
}

// The table's manifest names data files that are never opened: recorded physical counts
// under a writer version are trusted.
quarn::Dataset make_table(bool recorded) {
  // The fresh UUID gives each call its own folder. Both tables number their fragments from 0, so
  // in a shared folder their files could collide.
  const std::filesystem::path dir =
      std::filesystem::temp_directory_path() /
      fmt::format("quarn-bench-compaction-{}", base::Uuid::new_v4().to_string());
  std::filesystem::create_directories(dir);
  made_dirs().push_back(dir);
  quarn_io::ResolvedStore resolved = must(quarn_io::resolve_local_file_uri(dir.string()), "store");
  quarn_core::DeletionVector deleted;
  // Offsets are positions within a fragment, so they must stay below `kFragmentRows`. One vector
  // serves every fragment.
  const uint32_t offsets[] = {1, 7};
  deleted.extend(offsets);
  std::vector<quarn_table::Fragment> fragments;
  for (uint64_t id = 0; id < kFragments; ++id) {
    quarn_table::Fragment f;
    f.id = id;
    f.files = {quarn_table::DataFile{fmt::format("{}.quarn", id), {0}, {0}, 2, 0}};
    f.physical_rows = kFragmentRows;
    // Unlike the data files, the deletion files are really written, because `BM_ReadDeletionFiles`
    // opens each of them.
    auto file =
        must(quarn_table::write_deletion_file(resolved.path, id, 1, deleted, *resolved.store),
             "deletion file");
    f.deletion_file = *file;
    // Clears only the count kept in the fragment. The file on disk stays the same, so the two
    // tables differ in nothing but this field.
    if (!recorded) f.deletion_file->num_deleted_rows.reset();
    fragments.push_back(std::move(f));
  }
  quarn_core::Schema schema =
      must(quarn_core::schema_from_arrow(*columnar::Schema::make(
               {columnar::Field::make("id", columnar::DataType::int64(), /*nullable=*/false)})),
           "schema");
  // Must come before `new_manifest` takes the schema, so that the manifest gets fields that
  // already carry ids.
  quarn_core::schema_assign_field_ids(schema);
  quarn_table::Manifest manifest = quarn_table::new_manifest(
      schema, std::make_shared<const std::vector<quarn_table::Fragment>>(std::move(fragments)),
      quarn_table::data_storage_format_new(quarn_table::QuarnFileVersion::V2_0));
  auto handler = quarn_table::conditional_put_commit_handler();
  auto committed = quarn::write_manifest_file(*resolved.store, *handler, resolved.path, manifest,
                                              nullptr, quarn::ManifestWriteConfig{},
                                              quarn_table::ManifestNamingScheme::V2);
  if (!committed) fail("manifest not written");
  const quarn_io::Path written = *committed;
  return quarn::make_dataset_from_manifest(
      resolved.store, resolved.path, dir.string(),
      std::make_shared<const quarn_table::Manifest>(std::move(manifest)), written,
      quarn::new_session(), handler, quarn_table::ManifestNamingScheme::V2);
}

// Both statics are initialised on the first call, whichever table is asked for, so that call
// writes 20,000 deletion files. Later calls only pick a reference.
quarn::Dataset& table(bool recorded) {
  static quarn::Dataset with = make_table(true);
  static quarn::Dataset without = make_table(false);
  return recorded ? with : without;
}

void BM_Plan(benchmark::State& state) {
  const quarn::Dataset& dataset = table(state.range(0) != 0);
  size_t tasks = 0;
  for (auto _ : state) {
    quarn::CompactionPlan plan = must(quarn::plan_compaction(dataset, {}), "plan");
    tasks = plan.tasks.size();
    benchmark::DoNotOptimize(plan);
  }
  // All 10,000 small fragments, 100,000 physical rows together, are expected in a single task. A
  // plan that found nothing to do, or split the work, would time something else, so it stops the
  // run.
  if (tasks != 1) fail(fmt::format("{} tasks", tasks));
  state.SetItemsProcessed(state.iterations() * kFragments);
}

void BM_ListFragments(benchmark::State& state) {
  const quarn::Dataset& dataset = table(true);
  for (auto _ : state) benchmark::DoNotOptimize(quarn::dataset_fragments(dataset));
  state.SetItemsProcessed(state.iterations() * kFragments);
}

void BM_ReadDeletionFiles(benchmark::State& state) {
  const quarn::Dataset& dataset = table(false);
  for (auto _ : state) {
    for (const quarn_table::Fragment& f : *dataset.manifest->fragments) {
      benchmark::DoNotOptimize(
          must(quarn_table::read_deletion_file(dataset.base, f, *dataset.object_store), "read"));
    }
  }
  state.SetItemsProcessed(state.iterations() * kFragments);
}

struct TransposeInput {
  quarn_core::RowIdTreeMap captured;
  std::vector<quarn_table::Fragment> old_fragments;
  std::vector<quarn_table::Fragment> new_fragments;
  std::vector<std::pair<uint64_t, std::optional<uint64_t>>> pairs;  // the expected map
};

// Old fragments get ids 1 to 10, and `captured` must use the same ids as keys. The expected pairs
// come from `transpose_row_addresses` itself, so `BM_FillMap` inserts them in that map's iteration
// order.
const TransposeInput& transpose_input() {
  static const TransposeInput input = [] {
    TransposeInput made;
    uint64_t kept = 0;
    for (uint32_t f = 0; f < kOldFragments; ++f) {
      quarn_table::Fragment old;
      old.id = f + 1;
      old.physical_rows = kOldRows;
      // No such file is written. The transposition is given no store, so it can work only from the
      // captured offsets and the fragments' metadata; the count of 100,000 must therefore match
      // the offsets skipped below.
      old.deletion_file = quarn_table::DeletionFile{1, f, {}, kOldRows / 10};
      made.old_fragments.push_back(old);
      quarn_core::Bitmap32 offsets;
      for (uint32_t i = 0; i < kOldRows; ++i) {
        if (i % 10 != 0) offsets.add(i);
      }
      // The cardinality has to be read before the next statement moves the bitmap away.
      kept += offsets.cardinality();
      made.captured.insert_bitmap(f + 1, std::move(offsets));
    }
    // Adds fragments until their rows equal the kept ones: 10 × 900,000 = 9,000,000 gives nine
    // full fragments with ids 100 to 108, clear of the old ids. Were the total not a multiple of
    // `kOldRows`, the last fragment would take the remainder.
    for (uint64_t written = 0, id = 100; written < kept; ++id) {
      quarn_table::Fragment f;
      f.id = id;
      f.physical_rows = std::min<uint64_t>(kOldRows, kept - written);
      written += *f.physical_rows;
      made.new_fragments.push_back(f);
    }
    quarn::RowAddressMap expected =
        quarn::transpose_row_addresses(made.captured, made.old_fragments, made.new_fragments);
    made.pairs.assign(expected.begin(), expected.end());
    return made;
  }();
  return input;
}

void BM_Transpose(benchmark::State& state) {
  const TransposeInput& input = transpose_input();
  for (auto _ : state) {
    quarn::RowAddressMap map =
        quarn::transpose_row_addresses(input.captured, input.old_fragments, input.new_fragments);
    // Deleted rows count too: 10,000,000 entries are expected although only 9,000,000 rows have a
    // new place.
    if (map.size() != kOldFragments * kOldRows) fail(fmt::format("{} entries", map.size()));
    // The map is moved into a block-scoped object that dies before timing resumes, so freeing the
    // entries is not measured.
    state.PauseTiming();
    { quarn::RowAddressMap dropped = std::move(map); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOldFragments * kOldRows);
}

void BM_FillMap(benchmark::State& state) {
  const TransposeInput& input = transpose_input();
  for (auto _ : state) {
    // Made anew in each iteration so that every insertion meets an empty map; the allocation by
    // `reserve` is therefore timed.
    quarn::RowAddressMap map;
    map.reserve(input.pairs.size());
    for (const auto& [from, to] : input.pairs) map.emplace(from, to);
    benchmark::DoNotOptimize(map);
    // Frees the map untimed, just as `BM_Transpose` does, so that the ratio compares building with
    // building.
    state.PauseTiming();
    { quarn::RowAddressMap dropped = std::move(map); }
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * kOldFragments * kOldRows);
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // Returning here leaves nothing to clean up, since no table is made until a benchmark first asks
  // for one.
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RegisterBenchmark("BM_Plan", BM_Plan)
      ->Arg(1)
      ->Arg(0)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Repetitions(3);
  benchmark::RegisterBenchmark("BM_ListFragments", BM_ListFragments)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Repetitions(3);
  benchmark::RegisterBenchmark("BM_ReadDeletionFiles", BM_ReadDeletionFiles)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->Repetitions(3);
  using Bench = std::pair<const char*, void (*)(benchmark::State&)>;
  // Both sides share one set of settings. The fixed count of 3 iterations keeps the library from
  // adding more to fill its minimum time, towards which the paused freeing would not count.
  for (auto [label, function] :
       {Bench{"BM_Transpose", BM_Transpose}, Bench{"BM_FillMap", BM_FillMap}}) {
    benchmark::RegisterBenchmark(label, function)
        ->Unit(benchmark::kMillisecond)
        ->UseRealTime()
        ->Iterations(3)
        ->Repetitions(3);
  }
  bench::PeerReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  fmt::print("\n(milliseconds; {} fragments, {} row addresses)\n", kFragments,
             kOldFragments * kOldRows);
  // The first name is the one the library composes from the argument, the repetitions and the
  // real-time setting, so changing any of these at registration means changing it here.
  bench::ratio_line(reporter, "plan, counts recorded", "BM_Plan/1/repeats:3/real_time",
                    "BM_ListFragments", 1e3);
  bench::ratio_line(reporter, "plan, counts read", "BM_Plan/0/repeats:3/real_time",
                    "BM_ReadDeletionFiles", 1e3);
  bench::ratio_line(reporter, "transpose 10^7", "BM_Transpose", "BM_FillMap", 1e3);
  benchmark::Shutdown();
  // Must follow the runs, which read these folders. The list is empty if a filter left out every
  // benchmark that uses a table.
  for (const auto& dir : made_dirs()) std::filesystem::remove_all(dir);
  return 0;
}
