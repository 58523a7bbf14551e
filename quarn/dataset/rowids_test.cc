/*
 * Checks how row-id sequences are loaded and turned into a dataset-wide index. Each test builds
 * fragments whose data file holds 100 rows, attaches an encoded sequence as row-id metadata, and
 * loads it through a dataset from the shared fixture. The tests cover lookups, caching, refusal of
 * overlapping or wrongly sized sequences, sequences kept in a separate file, and the ids a
 * fragment read returns.
 */
#include "quarn/dataset/rowids.h"

#include <gtest/gtest.h>

#include "quarn-core/mask.h"
#include "quarn-io/store_ops.h"
#include "quarn/dataset/fragment_testing.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_table::Fragment;
using quarn_table::RowIdSequence;
using quarn_table::U64Segment;

// The end is exclusive, so a sequence fits a fragment of this suite when end minus start is 100.
std::string range_sequence(uint64_t start, uint64_t end) {
  return quarn_table::row_id_sequence_to_pb(
      RowIdSequence{{U64Segment{U64Segment::Range{start, end}}}});
}

class RowIdsTest : public ::testing::Test {
 protected:
  // The last initializer, 100, is the physical row count and matches the single batch written.
  // Tests that need a mismatch change the sequence or overwrite the count afterwards.
  Fragment fragment(uint64_t id, std::string sequence) {
    const uint32_t rows[] = {100};
    Fragment f{id, {fixture_.write_file(false, {0}, rows)}, {}, {}, 100};
    f.row_id_meta = std::move(sequence);
    return f;
  }
  testing::FragmentFixture fixture_;
};

TEST_F(RowIdsTest, TheIndexMapsRowIdsToAddressesAndIsCachedPerVersion) {
  // Fragment 4 starts with the empty range 300..300. It takes up no row offsets, so id 400 must
  // still land on offset 0.
  Dataset dataset = fixture_.dataset({fragment(3, range_sequence(100, 200)),
                                      fragment(4, quarn_table::row_id_sequence_to_pb(RowIdSequence{
                                                      {U64Segment{U64Segment::Range{300, 300}},
                                                       U64Segment{U64Segment::Range{400, 500}}}})),
                                      fragment(5, range_sequence(500, 600))},
                                     quarn_table::kFlagStableRowIds);
  auto index = load_row_id_index(dataset);
  ASSERT_TRUE(index.has_value()) << index.error();
  ASSERT_TRUE(*index);
  // Fragment 3 starts at id 100, so id 150 is its row 50. Likewise 599 minus 500 gives row 99 of
  // fragment 5.
  EXPECT_EQ((*index)->get(150), quarn_core::row_address(3, 50));
  EXPECT_EQ((*index)->get(599), quarn_core::row_address(5, 99));
  // Range ends are exclusive: 200 is one past the ids of fragment 3 and belongs to no other
  // segment.
  EXPECT_EQ((*index)->get(200), std::nullopt);
  EXPECT_EQ((*index)->get(400), quarn_core::row_address(4, 0));

  auto again = load_row_id_index(dataset);
  ASSERT_TRUE(again.has_value());
  // Comparing pointers rather than contents shows that the second load returned the same index
  // object.
  EXPECT_EQ(again->get(), index->get());

  // Without the stable row-id flag the load succeeds with a null index, even though the fragment
  // carries a sequence.
  auto without = load_row_id_index(fixture_.dataset({fragment(3, range_sequence(100, 200))}));
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(*without, nullptr);
}

TEST_F(RowIdsTest, OverlappingSegmentsAreRefusedAndNothingIsCached) {
  // The first range ends with id 199 and the second begins with it, so a single shared id is
  // enough for a refusal.
  Dataset overlapping = fixture_.dataset(
      {fragment(1, range_sequence(100, 200)), fragment(2, range_sequence(199, 299))},
      quarn_table::kFlagStableRowIds);
  auto refused = load_row_id_index(overlapping);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::NotSupported);
  EXPECT_NE(refused.error().to_string().find("Overlapping ranges are not yet supported"),
            std::string::npos);
  // A second load must fail as well; a cached index would make it succeed.
  EXPECT_FALSE(load_row_id_index(overlapping).has_value());
}

TEST_F(RowIdsTest, SequencesLoadInlineOrFromAnExternalFile) {
  Fragment none = fragment(1, "");
  none.row_id_meta.reset();
  auto missing = load_row_id_sequence(fixture_.dataset({none}), none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), QuarnErrorKind::Internal);
  EXPECT_NE(missing.error().to_string().find("Missing row id meta"), std::string::npos);

  const std::string bytes = range_sequence(7, 107);
  Dataset dataset = fixture_.dataset({});
  // The three leading bytes make the sequence start at offset 3, so a reader that ignored the
  // recorded offset would decode the wrong bytes.
  ASSERT_TRUE(quarn_io::put(*dataset.object_store, dataset.base.child("ids.bin"), "xyz" + bytes)
                  .has_value());
  Fragment external = fragment(2, "");
  external.row_id_meta = quarn_table::ExternalFile{"ids.bin", 3, bytes.size()};
  auto loaded = load_row_id_sequence(dataset, external);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(**loaded, (RowIdSequence{{U64Segment{U64Segment::Range{7, 107}}}}));
}

// One id per physical row: a sequence of another length is refused at load, before its
// claimed ids cost anything, and nothing is cached.
TEST_F(RowIdsTest, SequencesOfAnotherLengthThanTheRowsAreRefused) {
  // One hole at 7 makes the sequence one id shorter than its range: an end of 2^40 gives
  // 1099511627775 ids.
  auto holes = [](uint64_t end) {
    return quarn_table::row_id_sequence_to_pb(RowIdSequence{{U64Segment{U64Segment::RangeWithHoles{
        0, end, quarn_table::encoded_u64_array_from_values(std::vector<uint64_t>{7})}}}});
  };
  // In the last case the first segment holds 2^64 - 1 ids and the second 101. Their sum wraps to
  // exactly 100 in 64 bits, which would pass for a match with the row count unless overflow is
  // detected.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {range_sequence(0, 99), "holds 99 ids, but the fragment has 100 physical rows"},
      {range_sequence(0, 101), "holds 101 ids, but the fragment has 100 physical rows"},
      {range_sequence(0, uint64_t{1} << 62),
       "holds 4611686018427387904 ids, but the fragment has 100 physical rows"},
      {holes(uint64_t{1} << 40), "holds 1099511627775 ids, but the fragment has 100 physical rows"},
      {quarn_table::row_id_sequence_to_pb(
           RowIdSequence{{U64Segment{U64Segment::Range{0, ~uint64_t{0}}},
                          U64Segment{U64Segment::Range{0, 101}}}}),
       "holds more than 2^64 ids"},
  };
  for (const auto& [bytes, text] : cases) {
    Fragment f = fragment(6, bytes);
    Dataset dataset = fixture_.dataset({f}, quarn_table::kFlagStableRowIds);
    // The second attempt shows that the first one left nothing behind that would let the sequence
    // through.
    for (int attempt = 0; attempt < 2; ++attempt) {
      auto refused = load_row_id_sequence(dataset, f);
      ASSERT_FALSE(refused.has_value()) << text;
      EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput);
      EXPECT_NE(refused.error().to_string().find("the row-id sequence of fragment 6 " + text),
                std::string::npos)
          << refused.error();
    }
    EXPECT_FALSE(load_row_id_index(dataset).has_value());
  }
  // The range 0..101 without id 7 holds exactly 100 ids, so a sequence with holes is accepted when
  // its count fits.
  auto fits = load_row_id_sequence(fixture_.dataset({}), fragment(6, holes(101)));
  ASSERT_TRUE(fits.has_value()) << fits.error();

  // A fragment that records more rows than a row address can name.
  Fragment huge = fragment(7, range_sequence(0, (uint64_t{1} << 32) + 1));
  // The count is raised to match the sequence length, so only the limit on addressable rows can
  // cause the refusal.
  huge.physical_rows = (uint64_t{1} << 32) + 1;
  auto too_many = load_row_id_sequence(fixture_.dataset({huge}), huge);
  ASSERT_FALSE(too_many.has_value());
  EXPECT_NE(too_many.error().to_string().find(
                "fragment 7 records 4294967297 physical rows, more than the 2^32 its row "
                "addresses can name"),
            std::string::npos)
      << too_many.error();
}

TEST_F(RowIdsTest, FragmentReadsCarryStableRowIds) {
  Fragment f = fragment(8, range_sequence(1000, 1100));
  // The id is the sequence value at the row's offset: rows 10 and 11 of a sequence starting at
  // 1000 read as 1010 and 1011.
  DatasetFragment bound = fixture_.fragment(f, quarn_table::kFlagStableRowIds);
  auto reader = bound.open(fixture_.projection({0}), {.with_row_id = true});
  ASSERT_TRUE(reader.has_value()) << reader.error();
  auto batch = reader->read_range_as_batch(10, 12);
  ASSERT_TRUE(batch.has_value()) << batch.error();
  EXPECT_EQ(testing::u64_column(**batch, "_rowid"),
            (std::vector<std::optional<uint64_t>>{1010, 1011}));
}

}  // namespace
}  // namespace quarn
