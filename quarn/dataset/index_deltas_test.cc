/*
 * Tests the path from a committed index list to fragments and row totals, and the exact-type check
 * on loaded indices. Small builders make fragments and index entries, and a fixture commits them
 * as a dataset for the tests that read a manifest. The row-count cases need no dataset and pass
 * hand-made fragment lists, while the type check runs on minimal in-memory indices.
 */
#include "quarn/dataset/index_deltas.h"

#include <gtest/gtest.h>

#include "platform/base/uuid.h"
#include "quarn/dataset/fragment_testing.h"
#include "quarn/manifest_builder.h"

namespace quarn {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_table::DeletionFile;
using quarn_table::Fragment;

// The nested optional for `deleted` separates three states: no deletion file (the default), a file
// that lacks its count (an engaged outer optional around an empty inner one), and a file with a
// count.
Fragment fragment(uint64_t id, std::optional<uint64_t> physical,
                  std::optional<std::optional<uint64_t>> deleted = std::nullopt) {
  Fragment f;
  f.id = id;
  f.physical_rows = physical;
  if (deleted) {
    DeletionFile file;
    file.id = id + 100;
    file.num_deleted_rows = *deleted;
    f.deletion_file = file;
  }
  return f;
}

// `ids` absent: an entry written before entries recorded their fragments.
IndexMetadata delta(std::string name, std::optional<std::vector<uint32_t>> ids) {
  IndexMetadata index;
  index.uuid = base::Uuid::new_v4().bytes();
  index.name = std::move(name);
  index.fields = {0};
  index.dataset_version = 1;
  // An empty id list still writes a bitmap, so it stays distinct from an entry without one.
  if (ids) index.fragment_bitmap = serialize_fragment_bitmap(quarn_core::Bitmap32::of(*ids));
  return index;
}

std::vector<uint64_t> ids_of(const std::vector<Fragment>& fragments) {
  std::vector<uint64_t> ids;
  for (const Fragment& f : fragments) ids.push_back(f.id);
  return ids;
}

// Commits four fragments with ids 0, 1, 2 and 4, holding 10, 4, 5 and 6 live rows. The gap at 3
// means that an id and a position in the manifest are not interchangeable: fragment 4 sits at
// position 3.
class IndexDeltasTest : public ::testing::Test {
 protected:
  Dataset with(std::vector<IndexMetadata> indices) {
    return fixture_.committed(
        {fragment(0, 10), fragment(1, 4), fragment(2, 8, uint64_t{3}), fragment(4, 6)},
        std::move(indices));
  }
  testing::FragmentFixture fixture_;
};

TEST_F(IndexDeltasTest, FragmentsAndRowsPerDeltaInManifestOrder) {
  // Fragment 9 was compacted away; "other" is another index.
  Dataset dataset = with({delta("idx", std::vector<uint32_t>{9, 2, 0}), delta("other", {{1}}),
                          delta("idx", std::vector<uint32_t>{}), delta("idx", {{4, 1}})});
  auto deltas = indexed_fragments_per_delta(dataset, "idx");
  ASSERT_TRUE(deltas.has_value()) << deltas.error().to_string();
  ASSERT_EQ(deltas->size(), 3u);
  // The ids were given as 9, 2, 0, yet the result is 0, 2, because the lookup walks the manifest
  // and not the bitmap; 9 matches nothing and drops out.
  EXPECT_EQ(ids_of((*deltas)[0]), (std::vector<uint64_t>{0, 2}));
  EXPECT_TRUE((*deltas)[1].empty());
  EXPECT_EQ(ids_of((*deltas)[2]), (std::vector<uint64_t>{1, 4}));
  // Compares whole fragments, so the copy must also keep its row count and deletion file. Position
  // 2 holds id 2 because the gap in the ids comes later.
  EXPECT_EQ((*deltas)[0][1], (*dataset.manifest->fragments)[2]);
  // 10 + (8 − 3 deleted), nothing, 4 + 6.
  EXPECT_EQ(indexed_rows_per_delta(*deltas).value(), (std::vector<uint64_t>{15, 0, 10}));
  // A name with no entries is a success with no deltas, not an error.
  EXPECT_TRUE(indexed_fragments_per_delta(dataset, "none").value().empty());
}

TEST_F(IndexDeltasTest, OneDeltaWithoutABitmapFailsTheWholeCall) {
  // The entry with a bitmap comes first, so its fragments are already gathered when the second
  // entry fails, and they must not be returned.
  Dataset dataset = with({delta("idx", {{0}}), delta("idx", std::nullopt)});
  auto deltas = indexed_fragments_per_delta(dataset, "idx");
  ASSERT_FALSE(deltas.has_value());
  EXPECT_EQ(deltas.error().kind(), QuarnErrorKind::Index);
  EXPECT_EQ(deltas.error().text(), "Please upgrade quarn to 0.8+ to use this function");
}

TEST(IndexedRowsPerDelta, MissingCountsAreErrorsNotZero) {
  struct Case {
    Fragment fragment;
    // Empty when no count can be derived, in which case the sum over the fragment must fail.
    std::optional<uint64_t> rows;
  };
  const std::vector<Case> cases = {
      {fragment(0, 7), 7},
      {fragment(0, 7, uint64_t{2}), 5},
      {fragment(0, std::nullopt), std::nullopt},
      // A deletion file that does not record its count.
      {fragment(0, 7, std::optional<uint64_t>()), std::nullopt},
      // More rows deleted than the fragment holds: the record cannot be trusted.
      {fragment(0, 7, uint64_t{8}), std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(recorded_row_count(c.fragment), c.rows);
    // The first list always sums to 1, so a failure in the second shows that one bad fragment
    // discards totals already computed.
    const std::vector<std::vector<Fragment>> lists = {{fragment(5, 1)}, {c.fragment}};
    auto rows = indexed_rows_per_delta(lists);
    if (c.rows) {
      ASSERT_TRUE(rows.has_value());
      EXPECT_EQ(*rows, (std::vector<uint64_t>{1, *c.rows}));
      continue;
    }
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().kind(), QuarnErrorKind::Internal);
    EXPECT_EQ(rows.error().text(),
              "Fragment should have row counts, please upgrade quarn and trigger a single write "
              "to fix this");
  }
}

// Stand-ins for two kinds of loaded index.
template <int Kind>
class TestIndex final : public quarn_index::IndexCore {
 public:
  uint64_t deep_size_of() const override { return sizeof(*this); }
  uint64_t deep_size_of_children(quarn_index::DeepSizeContext&) const override { return 0; }
  // The reference is made from the concrete class, so `LegacyIvf` and `OtherIndex` stay
  // distinguishable although they differ only in `Kind`.
  quarn_index::AnyRef as_any() const override { return quarn_index::AnyRef::of(*this); }
  Result<std::shared_ptr<const quarn_index::VectorIndexOps>> as_vector_index() const override {
    return std::unexpected(quarn_core::QuarnError::internal("not a vector index"));
  }
  Result<nlohmann::json> statistics() const override { return nlohmann::json::object(); }
  // Both kinds report the same index type, so the refusal below can come only from type identity
  // and not from this value.
  quarn_index::EngineIndexType index_type() const override {
    return quarn_index::EngineIndexType::IvfPq;
  }
  Result<quarn_core::Bitmap32> calculate_included_frags() const override {
    return quarn_core::Bitmap32();
  }
};
using LegacyIvf = TestIndex<0>;
using OtherIndex = TestIndex<1>;

TEST(RequireLegacyIvfIndices, EveryDeltaMustBeALegacyIvfIndex) {
  using Handle = std::shared_ptr<const quarn_index::IndexCore>;
  const Handle a = std::make_shared<LegacyIvf>();
  const Handle b = std::make_shared<LegacyIvf>();
  const std::vector<Handle> ivf = {a, b};
  auto viewed = require_legacy_ivf_indices<LegacyIvf>(ivf);
  ASSERT_TRUE(viewed.has_value());
  ASSERT_EQ(viewed->size(), 2u);
  // The typed handle must point at the very object passed in, at the same position, and not at a
  // copy.
  EXPECT_EQ((*viewed)[1].get(), b.get());

  // The foreign index stands between two valid ones, so a check of only the first or last element
  // would miss it.
  const std::vector<Handle> mixed = {a, std::make_shared<OtherIndex>(), b};
  auto refused = require_legacy_ivf_indices<LegacyIvf>(mixed);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Index);
  EXPECT_EQ(refused.error().text(), "optimizing vector index: it is not a IVF index");
}

}  // namespace
}  // namespace quarn
