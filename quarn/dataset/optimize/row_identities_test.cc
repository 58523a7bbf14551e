/*
 * Checks how row identity survives a rewrite of fragments, in its two forms.
 * transpose_row_addresses gets the live addresses, the old fragments and the new ones, and its map
 * is compared with a pairing the tests work out for themselves. rechunk_stable_row_ids works on a
 * dataset with stable row ids and stores the kept ids in the new fragments, which ids_of decodes
 * again. In both forms the order of the old fragment list decides which new row an old one
 * becomes, so the expected values are built by walking that list.
 */
#include "quarn/dataset/optimize/row_identities.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "quarn-table/rowids.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/dataset/rowids.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_core::row_address;
using quarn_table::DeletionFile;
using quarn_table::Fragment;
using quarn_table::RowIdSequence;
using quarn_table::U64Segment;

// The deletion file carries just a count here, not the deleted offsets. A test that needs real
// offsets passes them through live_addresses or writes a file with the fixture. With deleted at 0
// the fragment has no deletion file at all.
Fragment counted(uint64_t id, uint64_t physical, uint64_t deleted = 0) {
  Fragment f;
  f.id = id;
  f.physical_rows = physical;
  if (deleted > 0) f.deletion_file = DeletionFile{1, id, {}, deleted};
  return f;
}

// The live addresses of the old fragments: every offset but the deleted ones.
quarn_core::RowIdTreeMap live_addresses(const std::vector<Fragment>& old,
                                        const std::vector<std::vector<uint32_t>>& deleted) {
  // Both inputs run in parallel: deleted[i] holds the offsets within old[i], so the two vectors
  // need the same length.
  quarn_core::RowIdTreeMap live;
  for (size_t i = 0; i < old.size(); ++i) {
    for (uint32_t offset = 0; offset < *old[i].physical_rows; ++offset) {
      if (std::find(deleted[i].begin(), deleted[i].end(), offset) == deleted[i].end()) {
        live.insert(row_address(uint32_t(old[i].id), offset));
      }
    }
  }
  return live;
}

TEST(TransposeRowAddressesTest, KeptRowsTakeTheNewAddressesInOrderAndDeletedOnesNone) {
  // An address has the fragment id in its upper 32 bits and the offset in the lower ones, so f1 |
  // 2 is row 2 of fragment 1.
  const uint64_t f1 = uint64_t{1} << 32, f2 = uint64_t{2} << 32, f7 = uint64_t{7} << 32;
  // Fragments 1 and 2 of 3 rows, row 1 of fragment 1 deleted, into new fragment 7.
  std::vector<Fragment> old{counted(1, 3, 1), counted(2, 3)};
  RowAddressMap map = transpose_row_addresses(live_addresses(old, {{1}, {}}), old,
                                              std::vector<Fragment>{counted(7, 5)});
  // Six old rows less one deleted fill the five new rows. Row 1 of fragment 1 leaves no gap: row 2
  // moves up to offset 1, and fragment 2 carries on at offset 2.
  const RowAddressMap expected{{f1 | 0, f7 | 0}, {f1 | 1, std::nullopt}, {f1 | 2, f7 | 1},
                               {f2 | 0, f7 | 2}, {f2 | 1, f7 | 3},       {f2 | 2, f7 | 4}};
  EXPECT_EQ(map, expected);
}

// In the first case 90 rows of each old fragment stay, 180 in total. New fragment 20 takes the 90
// of fragment 4 and 60 of fragment 9, and fragment 21 takes the last 30, so the switch to a new
// fragment falls inside an old one.
TEST(TransposeRowAddressesTest, EveryOldAddressIsInTheMap) {
  struct Case {
    std::string name;
    std::vector<uint32_t> deleted_per_fragment;  // the first n offsets of each
    std::vector<uint64_t> new_rows;
  };
  // Two old fragments (ids 4 and 9) of 100 rows each.
  const Case cases[] = {
      {"10 deleted of each", {10, 10}, {150, 30}},
      {"everything deleted", {100, 100}, {}},
      {"nothing deleted", {0, 0}, {200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Fragment> old{counted(4, 100, c.deleted_per_fragment[0]),
                              counted(9, 100, c.deleted_per_fragment[1])};
    std::vector<std::vector<uint32_t>> deleted(2);
    for (size_t i = 0; i < 2; ++i) {
      // Deleted rows spread over the fragment: every tenth from offset 3.
      for (uint32_t k = 0; k < c.deleted_per_fragment[i]; ++k) {
        // With 10 deleted rows this gives 3, 13 and so on up to 93. With 100 the same formula
        // would pass the last offset, 99, from k = 10 on, so k itself is the offset.
        deleted[i].push_back(c.deleted_per_fragment[i] == 100 ? k : 3 + 10 * k);
      }
    }
    std::vector<Fragment> written;
    for (size_t i = 0; i < c.new_rows.size(); ++i)
      written.push_back(counted(20 + i, c.new_rows[i]));
    RowAddressMap map = transpose_row_addresses(live_addresses(old, deleted), old, written);

    // Deleted rows count too, which makes it two times 100 in each case, even when nothing is
    // written.
    ASSERT_EQ(map.size(), 200u);
    // Old addresses in task order; kept ones must take the new addresses one after another.
    std::vector<uint64_t> new_addresses;
    for (const Fragment& f : written) {
      for (uint32_t offset = 0; offset < *f.physical_rows; ++offset) {
        new_addresses.push_back(row_address(uint32_t(f.id), offset));
      }
    }
    // next moves on only for a kept row, so a deleted row must not use up a new address.
    size_t next = 0, gone = 0;
    for (size_t i = 0; i < 2; ++i) {
      for (uint32_t offset = 0; offset < 100; ++offset) {
        auto found = map.find(row_address(uint32_t(old[i].id), offset));
        ASSERT_NE(found, map.end());
        const bool is_deleted =
            std::find(deleted[i].begin(), deleted[i].end(), offset) != deleted[i].end();
        if (is_deleted) {
          EXPECT_EQ(found->second, std::nullopt);
          ++gone;
        } else {
          // Stops the test before the index below could run past the end when more rows are kept
          // than were written.
          ASSERT_LT(next, new_addresses.size());
          EXPECT_EQ(found->second, new_addresses[next++]);
        }
      }
    }
    EXPECT_EQ(gone, c.deleted_per_fragment[0] + c.deleted_per_fragment[1]);
    // The new addresses must be used up exactly; a smaller next would mean a new row that no old
    // row maps to.
    EXPECT_EQ(next, new_addresses.size());
  }
}

// Expects the ids to be stored inline, as serialized bytes in row_id_meta. The segments are
// expanded one after another, so the result is in row order, however the sequence was split.
std::vector<uint64_t> ids_of(const Fragment& fragment) {
  const auto& bytes = std::get<std::string>(*fragment.row_id_meta);
  auto sequence = quarn_table::row_id_sequence_from_pb(
      {reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()});
  EXPECT_TRUE(sequence.has_value());
  std::vector<uint64_t> ids;
  for (const U64Segment& segment : sequence->segments) {
    for (uint64_t id : quarn_table::row_id_segment_values(segment)) ids.push_back(id);
  }
  return ids;
}

// Offset 3 of the first fragment holds id 13, so 9 + 5 = 14 ids are kept. Row counts of 8 + 6 or 0
// + 14 match that, 8 + 7 asks for one id too many, and 8 + 5 leaves one over.
TEST(RechunkStableRowIdsTest, NewFragmentsHoldTheKeptIdsInTaskOrder) {
  testing::FragmentFixture fixture;
  auto with_ids = [&](uint64_t id, uint64_t start, uint64_t end) {
    // The row count is the length of the id range, so that each physical row has one id.
    Fragment f = counted(id, end - start);
    f.row_id_meta = quarn_table::row_id_sequence_to_pb(
        RowIdSequence{{U64Segment{U64Segment::Range{start, end}}}});
    return f;
  };
  // [10, 20) with offset 3 deleted, then [30, 35). Task order is not id order here.
  std::vector<Fragment> old{with_ids(5, 10, 20), with_ids(2, 30, 35)};
  const uint32_t offset3[] = {3};
  // Unlike a count from counted, this deletion file is really written, so the deleted offset can
  // be read back.
  old[0].deletion_file = fixture.write_deletions(5, offset3);
  Dataset dataset = fixture.dataset(old, quarn_table::kFlagStableRowIds);

  struct Case {
    std::vector<uint64_t> new_rows;
    std::vector<std::vector<uint64_t>> ids;
    std::string error;
  };
  const Case cases[] = {
      {{8, 6}, {{10, 11, 12, 14, 15, 16, 17, 18}, {19, 30, 31, 32, 33, 34}}, ""},
      {{0, 14}, {{}, {10, 11, 12, 14, 15, 16, 17, 18, 19, 30, 31, 32, 33, 34}}, ""},
      // The cut's own texts: ids running out is "too many" (lengths), ids left "too few".
      {{8, 7}, {}, "Got too many segments for the provided chunk lengths"},
      {{8, 5}, {}, "Got too few segments for the provided chunk lengths"},
  };
  for (const Case& c : cases) {
    std::vector<Fragment> written;
    for (size_t i = 0; i < c.new_rows.size(); ++i) written.push_back(counted(0, c.new_rows[i]));
    // A refused call must leave the new fragments as they were, without ids in some of them.
    const std::vector<Fragment> before = written;
    auto done = rechunk_stable_row_ids(dataset, written, old);
    if (!c.error.empty()) {
      ASSERT_FALSE(done.has_value());
      EXPECT_EQ(done.error().kind(), QuarnErrorKind::InvalidInput);
      EXPECT_NE(done.error().to_string().find(c.error), std::string::npos) << done.error();
      EXPECT_EQ(written, before);
      continue;
    }
    ASSERT_TRUE(done.has_value()) << done.error();
    ASSERT_EQ(written.size(), c.ids.size());
    for (size_t i = 0; i < written.size(); ++i) EXPECT_EQ(ids_of(written[i]), c.ids[i]) << i;
  }
  // The cached sequence of the old fragment was not masked in place.
  auto cached = load_row_id_sequence(dataset, old[0]);
  ASSERT_TRUE(cached.has_value());
  // Still 10 and not 9: id 13 is left out of the new sequences, yet stays in the one that other
  // readers of the old fragment share.
  EXPECT_EQ(quarn_table::row_id_sequence_len(**cached), 10u);
}

// Without physical_rows there is no length to cut the ids by. The error is Internal, unlike the
// InvalidInput of counts that do not add up.
TEST(RechunkStableRowIdsTest, ANewFragmentWithoutARowCountIsRefused) {
  testing::FragmentFixture fixture;
  Dataset dataset = fixture.dataset({}, quarn_table::kFlagStableRowIds);
  std::vector<Fragment> written{Fragment{}};
  auto done = rechunk_stable_row_ids(dataset, written, {});
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().kind(), QuarnErrorKind::Internal);
}

}  // namespace
}  // namespace quarn
