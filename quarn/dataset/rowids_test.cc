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

std::string range_sequence(uint64_t start, uint64_t end) {
  return quarn_table::row_id_sequence_to_pb(
      RowIdSequence{{U64Segment{U64Segment::Range{start, end}}}});
}

class RowIdsTest : public ::testing::Test {
 protected:
  Fragment fragment(uint64_t id, std::string sequence) {
    const uint32_t rows[] = {100};
    Fragment f{id, {fixture_.write_file(false, {0}, rows)}, {}, {}, 100};
    f.row_id_meta = std::move(sequence);
    return f;
  }
  testing::FragmentFixture fixture_;
};

TEST_F(RowIdsTest, TheIndexMapsRowIdsToAddressesAndIsCachedPerVersion) {
  Dataset dataset = fixture_.dataset(
      {fragment(3, range_sequence(100, 200)), fragment(4, range_sequence(300, 300)),
       fragment(5, range_sequence(500, 600))},
      quarn_table::kFlagStableRowIds);
  auto index = load_row_id_index(dataset);
  ASSERT_TRUE(index.has_value()) << index.error();
  ASSERT_TRUE(*index);
  EXPECT_EQ((*index)->get(150), quarn_core::row_address(3, 50));
  EXPECT_EQ((*index)->get(599), quarn_core::row_address(5, 99));
  EXPECT_EQ((*index)->get(200), std::nullopt);

  auto again = load_row_id_index(dataset);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->get(), index->get());

  auto without = load_row_id_index(fixture_.dataset({fragment(3, range_sequence(100, 200))}));
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(*without, nullptr);
}

TEST_F(RowIdsTest, OverlappingSegmentsAreRefusedAndNothingIsCached) {
  Dataset overlapping = fixture_.dataset(
      {fragment(1, range_sequence(100, 151)), fragment(2, range_sequence(150, 160))},
      quarn_table::kFlagStableRowIds);
  auto refused = load_row_id_index(overlapping);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::NotSupported);
  EXPECT_NE(refused.error().to_string().find("Overlapping ranges are not yet supported"),
            std::string::npos);
  EXPECT_FALSE(load_row_id_index(overlapping).has_value());
}

TEST_F(RowIdsTest, SequencesLoadInlineOrFromAnExternalFile) {
  Fragment none = fragment(1, "");
  none.row_id_meta.reset();
  auto missing = load_row_id_sequence(fixture_.dataset({none}), none);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), QuarnErrorKind::Internal);
  EXPECT_NE(missing.error().to_string().find("Missing row id meta"), std::string::npos);

  const std::string bytes = range_sequence(7, 9);
  Dataset dataset = fixture_.dataset({});
  ASSERT_TRUE(quarn_io::put(*dataset.object_store, dataset.base.child("ids.bin"), "xyz" + bytes)
                  .has_value());
  Fragment external = fragment(2, "");
  external.row_id_meta = quarn_table::ExternalFile{"ids.bin", 3, bytes.size()};
  auto loaded = load_row_id_sequence(dataset, external);
  ASSERT_TRUE(loaded.has_value()) << loaded.error();
  EXPECT_EQ(**loaded, (RowIdSequence{{U64Segment{U64Segment::Range{7, 9}}}}));
}

TEST_F(RowIdsTest, FragmentReadsCarryStableRowIds) {
  Fragment f = fragment(8, range_sequence(1000, 1100));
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
