#include "quarn/index/vector/ivf/remap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "quarn-index/vector/test_batches.h"
#include "quarn/index/vector/legacy_index_testing.h"
#include "quarn/index/vector/open.h"

namespace quarn {
namespace {

constexpr std::string_view kOld = "2a7b5d2f-1c6e-4b9f-8d4f-3e8c9b0a1f22";
constexpr std::string_view kNew = "3b8c6e3a-2d7f-4cae-9e5a-4f9d0c1b2a33";

// A legacy IVF-PQ index rewritten through the opened index's own pages: the new file opens
// and answers under the new row ids, and a removed row is gone.
TEST(RemapLegacyIndexTest, TheRewrittenIndexFindsRowsUnderTheirNewIds) {
  Dataset dataset = testing::index_only_dataset(quarn_io::new_memory_store());
  const std::vector<float> vectors = quarn_index::testing::uniform_values(400 * 16, 5);
  ASSERT_TRUE(testing::build_ivf_pq_index(dataset, kOld, vectors, 16, 4, 4,
                                          quarn_linalg::DistanceType::L2)
                  .has_value());
  quarn_table::IndexMetadata old_metadata;
  old_metadata.name = "embedding_idx";
  old_metadata.dataset_version = 1;
  const quarn_index::RowIdMapping mapping{{5, std::nullopt}, {7, 1000}};
  auto remapped = write_or_remap_vector_index(dataset, "embedding", kOld, kNew, old_metadata,
                                              mapping);
  ASSERT_TRUE(remapped.has_value()) << remapped.error().to_string();

  auto index = open_vector_index(dataset, "embedding", kNew);
  ASSERT_TRUE(index.has_value()) << index.error().to_string();
  std::vector<uint64_t> found;
  for (size_t row : {size_t(5), size_t(7)}) {
    quarn_index::Query query;
    query.key = columnar::Float32Array::from(
        std::vector<float>(vectors.begin() + row * 16, vectors.begin() + (row + 1) * 16));
    query.k = 400;
    query.nprobes = 4;
    auto batch = (*index)->search(query, nullptr);
    ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
    auto ids = columnar::downcast<columnar::UInt64Array>((*batch)->column_by_name("_rowid"));
    found.assign(ids->values().begin(), ids->values().end());
    EXPECT_EQ(found.size(), 399u);
    EXPECT_EQ(std::ranges::count(found, 1000), 1);
    EXPECT_EQ(std::ranges::count(found, 5), 0);
    EXPECT_EQ(std::ranges::count(found, 7), 0);
  }
}

}  // namespace
}  // namespace quarn
