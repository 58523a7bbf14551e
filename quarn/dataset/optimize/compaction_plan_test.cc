/*
 * Checks compaction planning from the settings up to whole plans. Validation and bin splitting are
 * called directly, on plain values that need no stored table; the planning tests commit a small
 * table through a fixture, run `plan_compaction` on it and compare the tasks as nested lists of
 * fragment ids. Most fragments carry their row counts in the manifest, so a case is fully
 * described by a few numbers. The last three tests leave something out, such as data files, a
 * deletion count or an index's fragment set, to drive the paths that read storage or open an older
 * version.
 */
#include "quarn/dataset/optimize/compaction_plan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "platform/base/uuid.h"
#include "quarn/commit.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/manifest_builder.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_table::DeletionFile;
using quarn_table::Fragment;

constexpr uint64_t kTarget = 1024 * 1024;

// A fragment whose counts the manifest records, so planning reads nothing of it.
struct Spec {
  uint64_t physical = 0;
  uint64_t deleted = 0;  // > 0: a deletion file recording this count
};

// The data file entry and the physical row count are both needed: without either,
// `recorded_counts` gives no answer and the fragment joins those that must be read. With `deleted`
// at 0 no deletion file is attached, which the planner counts as zero deleted rows.
Fragment recorded_fragment(uint64_t id, Spec spec) {
  Fragment f;
  f.id = id;
  f.files = {quarn_table::DataFile{"f.quarn", {0}, {0}, 2, 0}};
  f.physical_rows = spec.physical;
  if (spec.deleted > 0) f.deletion_file = DeletionFile{1, id, {}, spec.deleted};
  return f;
}

// Passing no ids leaves the bitmap absent, and only then does `index_fragment_sets` look at
// `version`. An empty id list is different: it still records a set, one that covers no fragment.
IndexMetadata index_over(std::optional<std::vector<uint32_t>> ids, uint64_t version = 1) {
  IndexMetadata index;
  index.uuid = base::Uuid::new_v4().bytes();
  index.name = "idx";
  index.fields = {0};
  index.dataset_version = version;
  if (ids) index.fragment_bitmap = serialize_fragment_bitmap(quarn_core::Bitmap32::of(*ids));
  return index;
}

using TaskIds = std::vector<std::vector<uint64_t>>;

// Keeps the order of tasks and of fragments within a task, so an equality check on the result also
// proves table order.
TaskIds task_ids(const CompactionPlan& plan) {
  TaskIds out;
  for (const CompactionTask& task : plan.tasks) {
    std::vector<uint64_t>& ids = out.emplace_back();
    for (const DatasetFragment& f : task.fragments) ids.push_back(f.id());
  }
  return out;
}

std::vector<Spec> repeated(size_t n, Spec spec) {
  return std::vector<Spec>(n, spec);
}

TEST(CompactionSettingsTest, DefaultsAndValidation) {
  const CompactionSettings defaults;
  EXPECT_EQ(defaults.target_fragment_rows, 1'048'576u);
  EXPECT_EQ(defaults.rows_per_group, 1024u);
  EXPECT_TRUE(defaults.materialize_deletions);
  EXPECT_EQ(defaults.deletion_threshold, 0.1f);
  EXPECT_FALSE(defaults.max_file_bytes || defaults.task_concurrency || defaults.scan_batch_size);

  struct Case {
    bool materialize;
    float threshold;
    bool materialize_after;
  };
  // Validation can clear the flag but never sets it: 0.5 with the flag already off stays off. NaN
  // is not `>= 1.0f`, so that row keeps materialising on.
  const Case cases[] = {{true, 1.0f, false},
                        {true, 2.5f, false},
                        {true, 0.999f, true},
                        {true, std::numeric_limits<float>::quiet_NaN(), true},
                        {false, 0.5f, false}};
  for (const Case& c : cases) {
    CompactionSettings settings;
    settings.materialize_deletions = c.materialize;
    settings.deletion_threshold = c.threshold;
    ASSERT_TRUE(validate_compaction_settings(settings).has_value());
    EXPECT_EQ(settings.materialize_deletions, c.materialize_after) << c.threshold;
  }

  for (int which = 0; which < 2; ++which) {
    CompactionSettings settings;
    // A threshold of 1.0 would clear `materialize_deletions` if the checks let it get that far. It
    // makes the comparison with `before` able to catch a change made ahead of the refusal.
    settings.deletion_threshold = 1.0f;
    (which == 0 ? settings.target_fragment_rows : settings.task_concurrency.emplace()) = 0;
    const CompactionSettings before = settings;
    auto validated = validate_compaction_settings(settings);
    ASSERT_FALSE(validated.has_value());
    EXPECT_EQ(validated.error().kind(), QuarnErrorKind::InvalidInput);
    EXPECT_EQ(settings, before);  // refused before anything changed
  }
}

TEST(CompactionPlanTest, SplitsByLiveRowsAndKeepsTheLastRemainderWhole) {
  struct Case {
    std::vector<uint64_t> live;
    uint64_t target;
    std::vector<size_t> sizes;
  };
  // In the first row 6 + 6 = 12 reaches 10 and 18 rows remain, so two fragments are cut off. The
  // next two reach 12 again, but only 6 remain, so the last one joins them and the sizes are 2 and
  // 3.
  const Case cases[] = {
      {{6, 6, 6, 6, 6}, 10, {2, 3}},  // the worked example scaled down
      {{4, 4, 4}, 10, {3}},
      {{10, 10, 10}, 10, {1, 1, 1}},  // each reaches the target alone
      {{0, 0, 25, 1}, 10, {4}},       // the rest (1) cannot make a bin
      {{3}, 1, {1}},
  };
  for (const Case& c : cases) {
    CandidateBin bin;
    // An empty fragment is enough here, since the split sums `live_rows` and merely moves the rest
    // of the entry along.
    for (uint64_t rows : c.live) bin.entries.push_back({{}, Candidacy::Undersized, rows});
    std::vector<size_t> sizes;
    for (const CandidateBin& piece : split_candidate_bin(std::move(bin), c.target)) {
      sizes.push_back(piece.entries.size());
    }
    EXPECT_EQ(sizes, c.sizes) << c.live.size() << " fragments, target " << c.target;
  }
}

struct PlanCase {
  std::string name;
  std::vector<Spec> fragments;  // ids 1, 2, …
  TaskIds tasks;
  CompactionSettings settings = {};
  // Fragment-id sets of the table's indices, in list order.
  std::vector<std::vector<uint32_t>> indices = {};
};

CompactionSettings no_materialize() {
  CompactionSettings s;
  s.materialize_deletions = false;
  return s;
}
CompactionSettings threshold(float t) {
  CompactionSettings s;
  s.deletion_threshold = t;
  return s;
}

TEST(CompactionPlanTest, PlansTheCasesOfTheTable) {
  // `full` is above the default target of 1,048,576 rows and has no deletions, so it is no
  // candidate and closes whatever bin is open. `small` is undersized and needs a neighbour.
  const Spec full{2'000'000};
  const Spec small{10};
  // Five times 600,000: two make 1,200,000 live rows and 1,800,000 remain, so a cut follows; after
  // the next two only 600,000 remain, so the fifth joins them. The heavy fragment with a small
  // neighbour has 1,400,000 live rows and passes the target alone, yet the 10 rows left cannot
  // fill a task and go with it. In "covered alike" fragment 3 has an empty coverage key, which
  // ends the bin of 1 and 2 and leaves 3 alone and dropped.
  const PlanCase cases[] = {
      {"five of 600,000 rows", repeated(5, {600'000}), {{1, 2}, {3, 4, 5}}},
      {"three of 400,000 rows", repeated(3, {400'000}), {{1, 2, 3}}},
      {"exactly 10% deleted is not heavy", {{2'000'000, 200'000}}, {}},
      {"10.01% deleted is heavy", {{2'000'000, 200'200}}, {{1}}},
      {"threshold 1.0 switches materialising off", {{2'000'000, 1'999'999}}, {}, threshold(1.0f)},
      {"30% deleted alone is a task", {full, {2'000'000, 600'000}, full}, {{2}}},
      {"30% deleted untouched without materialising",
       {full, {2'000'000, 600'000}, full},
       {},
       no_materialize()},
      {"a heavy fragment takes its small neighbour", {{2'000'000, 600'000}, small}, {{1, 2}}},
      {"0 physical rows is undersized", {{0}, small}, {{1, 2}}},
      {"the size test counts deleted rows",
       {small, {1'500'000, 1'000'000}, small},
       {},
       no_materialize()},
      {"a lone undersized fragment is left alone", {full, small, full}, {}},
      {"two adjacent undersized fragments", {full, small, small, full}, {{2, 3}}},
      {"covered differently", {small, small}, {}, {}, {{1}}},
      {"covered alike", {small, small, small}, {{1, 2}}, {}, {{1, 2}, {9}}},
      {"200 appends of 10 rows", repeated(200, small), {}},  // filled in below
      {"an empty table", {}, {}},
      {"full and clean", {full, full}, {}},
  };
  // Taken by value because the expected tasks of the 200-fragment case are written into the copy.
  // Its 2,000 live rows never reach the target, so all ids land in one task.
  for (PlanCase c : cases) {
    if (c.name == "200 appends of 10 rows") {
      c.tasks = {{}};
      for (uint64_t id = 1; id <= 200; ++id) c.tasks[0].push_back(id);
    }
    SCOPED_TRACE(c.name);
    testing::FragmentFixture fixture;
    std::vector<Fragment> fragments;
    for (size_t i = 0; i < c.fragments.size(); ++i) {
      fragments.push_back(recorded_fragment(i + 1, c.fragments[i]));
    }
    std::vector<IndexMetadata> indices;
    for (const auto& ids : c.indices) indices.push_back(index_over(ids));
    Dataset dataset = fixture.committed(std::move(fragments), std::move(indices));
    auto plan = plan_compaction(dataset, c.settings);
    ASSERT_TRUE(plan.has_value()) << plan.error();
    EXPECT_EQ(task_ids(*plan), c.tasks);
    EXPECT_EQ(plan->read_version, dataset.version());
    // The plan stores settings as validation left them, so the expectation goes through the same
    // step; for threshold 1.0 the raw settings would still have materialising on.
    CompactionSettings expected = c.settings;
    ASSERT_TRUE(validate_compaction_settings(expected).has_value());
    EXPECT_EQ(plan->settings, expected);
  }
}

TEST(CompactionPlanTest, RefusesBadSettingsAndReturnsTheFirstFragmentError) {
  testing::FragmentFixture fixture;
  Fragment empty = recorded_fragment(2, {10});
  empty.files.clear();
  Fragment unreadable = recorded_fragment(3, {10});
  unreadable.deletion_file = DeletionFile{1, 77, {}, std::nullopt};  // no such file
  // Fragment 1 is answered by the manifest; 2 and 3 both need a read and both fail. The error of 2
  // must win even if the read of 3 fails sooner.
  Dataset dataset = fixture.committed({recorded_fragment(1, {10}), empty, unreadable});

  CompactionSettings zero;
  zero.target_fragment_rows = 0;
  // Sampled after the commit, so an unchanged count shows that the refusal came before even the
  // index list was loaded.
  const size_t reads = fixture.reads();
  auto refused = plan_compaction(dataset, zero);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_EQ(fixture.reads(), reads);

  auto failed = plan_compaction(dataset, {});
  ASSERT_FALSE(failed.has_value());
  EXPECT_NE(failed.error().to_string().find("Fragment 2 does not contain any data"),
            std::string::npos)
      << failed.error();
}

TEST(CompactionPlanTest, DeletionFilesWithoutACountAreReadInFragmentOrder) {
  testing::FragmentFixture fixture;
  std::vector<Fragment> fragments;
  // Ids divisible by three have 6 of 10 rows deleted, a share of 0.6 against the threshold of 0.1.
  // The two fragments between them hold 2,000,000 rows without deletions, so they are no
  // candidates and keep the heavy ones in separate bins: eight tasks of one fragment.
  for (uint64_t id = 0; id < 24; ++id) {
    // Every third fragment loses 6 of its 10 rows: heavy; the others stay small.
    Fragment f = recorded_fragment(id, {id % 3 == 0 ? 10u : 2'000'000u});
    const uint32_t offsets[] = {0, 1, 2, 3, 4, 5};
    if (id % 3 == 0) f.deletion_file = fixture.write_deletions(id, offsets, /*record_count=*/false);
    fragments.push_back(std::move(f));
  }
  Dataset dataset = fixture.committed(std::move(fragments));
  auto plan = plan_compaction(dataset, {});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  TaskIds expected;
  for (uint64_t id = 0; id < 24; id += 3) expected.push_back({id});
  EXPECT_EQ(task_ids(*plan), expected);
}

TEST(CompactionPlanTest, AnIndexWithoutAFragmentSetCoversWhatItsVersionHeld) {
  testing::FragmentFixture fixture;
  const Spec small{10};
  // Version 1 holds fragments 0 and 1; version 2 adds 2 and 3 and lists an index built on
  // version 1 that records no fragment set.
  Dataset first = fixture.committed({recorded_fragment(0, small), recorded_fragment(1, small)});
  quarn_table::Manifest next = *first.manifest;
  next.version = 2;
  next.fragments = std::make_shared<const std::vector<Fragment>>(
      std::vector<Fragment>{recorded_fragment(0, small), recorded_fragment(1, small),
                            recorded_fragment(2, small), recorded_fragment(3, small)});
  // Version 1 is not the version being planned, so `index_fragment_sets` has to check it out to
  // learn the coverage.
  IndexList indices{index_over(std::nullopt, 1)};
  auto written =
      write_manifest_file(*fixture.store(), *first.commit_handler, first.base, next, &indices,
                          ManifestWriteConfig{}, quarn_table::ManifestNamingScheme::V2);
  ASSERT_TRUE(written.has_value());
  Dataset second = make_dataset_from_manifest(
      fixture.store(), first.base, first.uri, std::make_shared<const quarn_table::Manifest>(next),
      *written, first.session, first.commit_handler, quarn_table::ManifestNamingScheme::V2);

  auto plan = plan_compaction(second, {});
  ASSERT_TRUE(plan.has_value()) << plan.error();
  // Fragments 0 and 1 get the key {0}, 2 and 3 an empty one, which splits the run. Had the index
  // been taken to cover all four or none, the plan would be a single task.
  EXPECT_EQ(task_ids(*plan), (TaskIds{{0, 1}, {2, 3}}));

  // The version the index names is gone: its error ends planning.
  IndexList lost{index_over(std::nullopt, 9)};
  // The four fragments carry over from version 2; only the version number and the index list
  // differ. The test writes versions 1 to 3, so checking out 9 fails before any row count is
  // considered.
  next.version = 3;
  written = write_manifest_file(*fixture.store(), *first.commit_handler, first.base, next, &lost,
                                ManifestWriteConfig{}, quarn_table::ManifestNamingScheme::V2);
  ASSERT_TRUE(written.has_value());
  Dataset third = make_dataset_from_manifest(
      fixture.store(), first.base, first.uri, std::make_shared<const quarn_table::Manifest>(next),
      *written, first.session, first.commit_handler, quarn_table::ManifestNamingScheme::V2);
  EXPECT_FALSE(plan_compaction(third, {}).has_value());
}

}  // namespace
}  // namespace quarn
