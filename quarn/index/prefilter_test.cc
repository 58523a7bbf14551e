/*
 * Checks the prefilter against small tables whose fragments hold ten rows each, and checks the
 * fold of live row ids on hand-made sequences. The `PrefilterTest` helpers build fragments, a
 * dataset and a prefilter in that order; each test then waits and probes single row ids in the
 * mask. Both mask forms are covered, as are caching, the combination with a filter, many threads
 * waiting at once and a filter load that fails. The `FoldLiveRowIdsTest` cases call
 * `fold_live_row_ids` directly and need no storage.
 */
#include "quarn/index/prefilter.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "quarn-table/deletion.h"
#include "quarn-table/rowids.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/manifest_builder.h"

namespace quarn {
namespace {

using quarn_core::Bitmap32;
using quarn_core::QuarnError;
using quarn_core::QuarnErrorKind;
using quarn_core::row_address;
using quarn_core::RowIdMask;
using quarn_core::RowIdTreeMap;
using quarn_table::Fragment;

// Only the fragment bitmap matters here; the prefilter code does not read the name.
quarn_table::IndexMetadata index_over(std::vector<uint32_t> covered) {
  quarn_table::IndexMetadata index;
  index.name = "vec_idx";
  index.fragment_bitmap = serialize_fragment_bitmap(Bitmap32::of(covered));
  return index;
}

// A filter whose load the test decides.
class FixedLoader final : public FilterMaskLoader {
 public:
  // The callable runs on a background task, so it should own what it captures; the tests capture
  // by value.
  explicit FixedLoader(std::function<Result<RowIdMask>()> make) : make_(std::move(make)) {}
  Result<RowIdMask> load() override { return make_(); }

 private:
  std::function<Result<RowIdMask>()> make_;
};

class PrefilterTest : public ::testing::Test {
 protected:
  // Builds a fragment of ten rows. `deleted` writes a real deletion file through the fixture, and
  // `first_row_id` gives the rows the ids from that value up to nine above it, so row offset i has
  // id `first_row_id` + i.
  Fragment fragment(uint64_t id, std::optional<std::vector<uint32_t>> deleted = std::nullopt,
                    std::optional<uint64_t> first_row_id = std::nullopt) {
    Fragment f;
    f.id = id;
    f.physical_rows = 10;
    if (deleted) f.deletion_file = fixture_.write_deletions(id, *deleted);
    if (first_row_id) {
      quarn_table::RowIdSequence sequence;
      sequence.segments.push_back(
          {quarn_table::U64Segment::Range{*first_row_id, *first_row_id + 10}});
      f.row_id_meta = quarn_table::row_id_sequence_to_pb(sequence);
    }
    return f;
  }
  DatasetPtr dataset(std::vector<Fragment> fragments, uint64_t flags = 0) {
    return std::make_shared<const Dataset>(fixture_.dataset(std::move(fragments), flags));
  }
  std::shared_ptr<DatasetPrefilter> prefilter(DatasetPtr ds,
                                              const quarn_table::IndexMetadata& index,
                                              FilterMaskLoaderPtr filter = nullptr) {
    auto made = DatasetPrefilter::make(std::move(ds), index, std::move(filter));
    // An `EXPECT`, because the `ASSERT` macros work only in functions that return void.
    EXPECT_TRUE(made.has_value());
    return *made;
  }

  testing::FragmentFixture fixture_;
};

// The stable row id flag is the one that makes `build_deletion_mask` choose the allow list.
constexpr uint64_t kStable = quarn_table::kFlagStableRowIds | quarn_table::kFlagDeletionFiles;

TEST_F(PrefilterTest, AddressFormBlocksDeletedRowsAndGoneFragments) {
  // Fragment 3 is gone, 5 has deleted offsets {2, 7}, 6 and 8 have no deletion file.
  auto ds = dataset({fragment(5, std::vector<uint32_t>{2, 7}), fragment(6), fragment(8)});
  auto p = prefilter(ds, index_over({3, 5, 6, 8}));
  EXPECT_FALSE(p->is_empty());
  ASSERT_TRUE(p->wait_for_ready().has_value());
  const RowIdMask& mask = *p->mask();
  EXPECT_FALSE(mask.allow_list.has_value());
  struct Case {
    uint64_t id;
    bool passes;
  };
  // Offset 123456 lies far beyond the ten rows of a fragment: a gone fragment is blocked at any
  // offset, not only where rows once were.
  for (Case c : {Case{row_address(5, 7), false}, Case{row_address(5, 8), true},
                 Case{row_address(5, 2), false}, Case{row_address(3, 0), false},
                 Case{row_address(3, 123456), false}, Case{row_address(6, 0), true},
                 Case{row_address(8, 9), true}}) {
    EXPECT_EQ(mask.selected(c.id), c.passes) << c.id;
  }
  const std::vector<uint64_t> ids{row_address(5, 8), row_address(5, 7), row_address(3, 1),
                                  row_address(6, 4)};
  // The results are indexes into `ids`: the first and last entries pass, while the deleted row and
  // the row of gone fragment 3 drop out.
  EXPECT_EQ(p->selected_positions(ids), (std::vector<uint64_t>{0, 3}));
  EXPECT_TRUE(p->selected_positions({}).empty());
}

TEST_F(PrefilterTest, AnEmptyDeletionFileBlocksNothing) {
  // A bitmap deletion file that records no offset (writers never make one, but older files
  // and other writers may).
  quarn_table::DeletionFile file;
  file.id = 42;
  file.file_type = quarn_table::DeletionFileType::RoaringBitmap;
  // The empty bitmap is serialized by hand and stored at the path derived from fragment 5 and
  // `file`, where the load will look for it.
  const Bitmap32 none;
  std::string bytes(none.serialized_size(), '\0');
  none.serialize_into(reinterpret_cast<uint8_t*>(bytes.data()));
  ASSERT_TRUE(fixture_.store()
                  ->inner
                  ->put(quarn_table::deletion_file_path(fixture_.base(), 5, file),
                        objstore::Bytes(std::move(bytes)))
                  .has_value());
  Fragment five = fragment(5);
  five.deletion_file = file;
  auto p = prefilter(dataset({five}), index_over({5}));
  // The manifest names a deletion file, and that alone starts the deletion load. That the file is
  // empty shows only once it is read, so the prefilter counts as non-empty.
  EXPECT_FALSE(p->is_empty());
  ASSERT_TRUE(p->wait_for_ready().has_value());
  const RowIdMask& mask = *p->mask();
  // The block list is present but holds no address.
  ASSERT_TRUE(mask.block_list.has_value());
  for (uint64_t offset : {0, 2, 9}) EXPECT_TRUE(mask.selected(row_address(5, offset))) << offset;
}

TEST_F(PrefilterTest, NothingDeletedNoFilterIsEmpty) {
  auto ds = dataset({fragment(0), fragment(1)});
  auto p = prefilter(ds, index_over({0, 1}));
  EXPECT_TRUE(p->is_empty());
  // The wait is still needed with nothing to load, since it is what creates the mask that `mask`
  // hands out.
  ASSERT_TRUE(p->wait_for_ready().has_value());
  EXPECT_TRUE(p->mask()->selects_all());
}

// Ids 1 to 3 belong to no fragment yet are covered. `build_deletion_mask` would treat them as
// gone.
TEST_F(PrefilterTest, AnIndexWithoutBitmapCoversUpToMaxFragmentIdInclusive) {
  quarn_table::Manifest manifest = *dataset({fragment(0), fragment(4)})->manifest;
  manifest.max_fragment_id = 4;
  quarn_table::IndexMetadata index;
  auto covered = covered_fragments(manifest, index);
  ASSERT_TRUE(covered.has_value());
  EXPECT_EQ(covered->to_vector(), (std::vector<uint32_t>{0, 1, 2, 3, 4}));
}

TEST_F(PrefilterTest, StableFormAllowsLiveIdsOfEveryFragmentAndIsCached) {
  // Fragment 0 holds ids 100..109, fragment 1 (not covered) ids 200..209 with offset 2
  // deleted; fragment 2 is covered but gone.
  auto ds = dataset({fragment(0, std::nullopt, 100), fragment(1, std::vector<uint32_t>{2}, 200)},
                    kStable);
  // Covering the gone fragment 2 is what calls for a mask here. Fragment 1's deletion file would
  // not, as the index does not cover it, but its live ids must still be in the allow list.
  auto first = prefilter(ds, index_over({0, 2}));
  ASSERT_TRUE(first->wait_for_ready().has_value());
  const RowIdMask& mask = *first->mask();
  EXPECT_FALSE(mask.block_list.has_value());
  for (uint64_t id : {100, 109, 200, 201, 203, 209}) EXPECT_TRUE(mask.selected(id)) << id;
  // 202 is the deleted row, 200 + 2. The others lie just outside the two id ranges and catch an
  // end that is off by one.
  for (uint64_t id : {99, 110, 202, 210}) EXPECT_FALSE(mask.selected(id)) << id;

  // A second prefilter on the same version takes the cached allow list: the same object.
  const size_t reads = fixture_.reads();
  auto second = prefilter(ds, index_over({0, 2}));
  ASSERT_TRUE(second->wait_for_ready().has_value());
  EXPECT_EQ(fixture_.reads(), reads);
  // Compared by value, because each prefilter builds its own combined mask even when the allow
  // list behind it is shared.
  EXPECT_EQ(*second->mask(), mask);
}

TEST_F(PrefilterTest, FilterAndDeletionsCombine) {
  RowIdTreeMap allow =
      RowIdTreeMap::from_ids(std::vector<uint64_t>{row_address(5, 1), row_address(5, 2), 101, 102});
  struct Case {
    uint64_t flags;
    std::vector<uint64_t> passing;
  };
  // The same filter meets both mask forms. Without flags the ids are addresses: only offset 2 of
  // fragment 5 is blocked, and 101 and 102, being addresses in fragment 0, pass. With stable ids
  // the live rows are 100 to 109 less 100 + 2 = 102, so of the filter's ids only 101 is left.
  for (const Case& c : {Case{0, {row_address(5, 1), 101, 102}}, Case{kStable, {101}}}) {
    auto ds = dataset({fragment(5, std::vector<uint32_t>{2}, 100)}, c.flags);
    auto p = prefilter(ds, index_over({5, 6}), std::make_unique<FixedLoader>([allow] {
                         return Result<RowIdMask>(RowIdMask::allow(allow));
                       }));
    ASSERT_TRUE(p->wait_for_ready().has_value());
    std::vector<uint64_t> passing;
    // 103 is live under stable ids but missing from the filter's allow list, so it must fail in
    // both cases.
    for (uint64_t id :
         {row_address(5, 1), row_address(5, 2), uint64_t{101}, uint64_t{102}, uint64_t{103}}) {
      if (p->mask()->selected(id)) passing.push_back(id);
    }
    EXPECT_EQ(passing, c.passing) << c.flags;
  }
}

TEST_F(PrefilterTest, ConcurrentWaitersGetOneMask) {
  auto ds = dataset({fragment(5, std::vector<uint32_t>{2, 7})});
  auto p = prefilter(ds, index_over({5}), std::make_unique<FixedLoader>([] {
                       // The delay gives the waiters time to pile up before the filter's mask is
                       // ready.
                       std::this_thread::sleep_for(std::chrono::milliseconds(5));
                       return Result<RowIdMask>(RowIdMask::block(
                           RowIdTreeMap::from_ids(std::vector<uint64_t>{row_address(5, 3)})));
                     }));
  // Sized up front so that each thread writes a slot of its own and no lock is needed; the slots
  // are read only after the joins.
  std::vector<std::shared_ptr<const RowIdMask>> seen(100);
  std::vector<std::thread> waiters;
  for (size_t i = 0; i < seen.size(); ++i) {
    waiters.emplace_back([&, i] {
      if (p->wait_for_ready().has_value()) seen[i] = p->mask();
    });
  }
  for (auto& t : waiters) t.join();
  ASSERT_NE(seen[0], nullptr);
  // Pointer equality proves that the masks were combined once. A waiter that failed would have
  // left a null here and be caught too.
  for (const auto& mask : seen) EXPECT_EQ(mask.get(), seen[0].get());
  // One row from each source: 3 is blocked by the filter, 7 by the deletion file.
  EXPECT_FALSE(seen[0]->selected(row_address(5, 3)));
  EXPECT_FALSE(seen[0]->selected(row_address(5, 7)));
}

TEST_F(PrefilterTest, AFailingFilterLoadFailsEveryWait) {
  // The pools have threads by now: the child re-runs the test instead of forking mid-way.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto ds = dataset({fragment(5, std::vector<uint32_t>{2})});
  auto make_failure = [] { return QuarnError::internal("filter broke"); };
  auto p = prefilter(ds, index_over({5}), std::make_unique<FixedLoader>([make_failure] {
                       return Result<RowIdMask>(std::unexpected(make_failure()));
                     }));
  // Counted atomically because the waiters run in parallel.
  std::atomic<int> failed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 20; ++i) {
    waiters.emplace_back([&] {
      auto waited = p->wait_for_ready();
      // The loader's own error arrives wrapped: the kind says that a prerequisite failed, and the
      // text carries the original error in full.
      if (!waited && waited.error().kind() == QuarnErrorKind::PrerequisiteFailed &&
          waited.error().text() == make_failure().to_string()) {
        ++failed;
      }
    });
  }
  for (auto& t : waiters) t.join();
  EXPECT_EQ(failed.load(), 20);
  // A failed wait returns before the masks are combined, so `mask` has nothing to hand out and
  // stops the process.
  EXPECT_DEATH((void)p->mask(), "mask called without call to wait_for_ready");
}

}  // namespace
}  // namespace quarn

namespace quarn {
namespace {

TEST(FoldLiveRowIdsTest, DeletedPositionsLeaveEveryKindOfRange) {
  // Positions count across segments; a range that crosses a fragment key takes the general
  // path.
  const uint64_t edge = (uint64_t{1} << 32) - 2;
  quarn_table::RowIdSequence sequence;
  sequence.segments.push_back({quarn_table::U64Segment::Range{10, 14}});          // positions 0-3
  sequence.segments.push_back({quarn_table::U64Segment::Range{edge, edge + 4}});  // 4-7
  quarn_core::DeletionVector deletions;
  // Position 1 is id 11, position 4 is `edge`, the first id of the second segment, and position 7
  // is `edge + 3`, its last.
  deletions.extend(std::vector<uint32_t>{1, 4, 7});
  const quarn_core::RowIdTreeMap live = fold_live_row_ids(
      {{std::make_shared<const quarn_table::RowIdSequence>(sequence),
        std::make_shared<const quarn_core::DeletionVector>(std::move(deletions))}});
  EXPECT_EQ(live.row_ids(), (std::vector<uint64_t>{10, 12, 13, edge + 1, edge + 2}));
}

TEST(FoldLiveRowIdsTest, DeletedPositionsLeaveHolesBitmapsAndArrays) {
  using quarn_table::U64Segment;
  quarn_table::RowIdSequence sequence;
  sequence.segments.push_back({U64Segment::RangeWithHoles{
      20, 26, quarn_table::encoded_u64_array_from_values(std::vector<uint64_t>{21, 24})}});
  // 20 22 23 25: positions 0-3
  sequence.segments.push_back({U64Segment::RangeWithBitmap{40, 1ull << 62, {0b1101}}});
  // 40 42 43: 4-6
  sequence.segments.push_back({U64Segment::SortedArray{
      quarn_table::encoded_u64_array_from_values(std::vector<uint64_t>{50, 60, 70})}});  // 7-9
  quarn_core::DeletionVector deletions;
  // Positions 0 and 2 take out 20 and 23, 5 takes out 42 and 9 takes out 70. Position 40 lies past
  // the ten rows and must change nothing.
  deletions.extend(std::vector<uint32_t>{0, 2, 5, 9, 40});
  const quarn_core::RowIdTreeMap live = fold_live_row_ids(
      {{std::make_shared<const quarn_table::RowIdSequence>(sequence),
        std::make_shared<const quarn_core::DeletionVector>(std::move(deletions))}});
  EXPECT_EQ(live.row_ids(), (std::vector<uint64_t>{22, 25, 40, 43, 50, 60}));
}

}  // namespace
}  // namespace quarn
