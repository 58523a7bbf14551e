/*
 * Checks the code each scalar kind maps to, and that a record held through the base interface can
 * be recovered as its exact type and no other.
 */
#include "quarn/dataset/write/index_params.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>

namespace quarn {
namespace {

using quarn_index::EngineIndexType;

TEST(IndexParams, ScalarKindsMapToTheirCodes) {
  // Numbers rather than enumerators, so that a changed enumerator value fails here too. NGram is 5
  // and Inverted 4; no kind gives the B-tree's 1.
  const std::pair<std::optional<ScalarIndexKind>, uint8_t> table[] = {
      {ScalarIndexKind::BTree, 1}, {ScalarIndexKind::Bitmap, 2},   {ScalarIndexKind::LabelList, 3},
      {ScalarIndexKind::NGram, 5}, {ScalarIndexKind::Inverted, 4}, {std::nullopt, 1},
  };
  for (auto [kind, code] : table) {
    ScalarIndexParams params(kind);
    EXPECT_EQ(uint8_t(params.index_type()), code) << (kind ? int(*kind) : -1);
    EXPECT_EQ(params.index_name(), "__quarn_scalar_index");
  }
}

TEST(IndexParams, TheRecordsTypeIsVisibleThroughTheInterface) {
  // Two types share this name: the `quarn_index` one holds the build options, the unqualified one
  // below is the record that wraps them.
  quarn_index::InvertedIndexParams options;
  options.with_position = false;
  const std::unique_ptr<IndexParams> inverted = std::make_unique<InvertedIndexParams>(options);
  const std::unique_ptr<IndexParams> scalar =
      std::make_unique<ScalarIndexParams>(ScalarIndexKind::Bitmap);

  EXPECT_EQ(inverted->index_type(), EngineIndexType::Inverted);
  EXPECT_EQ(inverted->index_name(), "INVERTED");
  ASSERT_NE(inverted->as_any().as<InvertedIndexParams>(), nullptr);
  EXPECT_EQ(inverted->as_any().as<InvertedIndexParams>()->options(), options);
  // Asking for the wrong type must give null, not a miscast pointer.
  EXPECT_EQ(inverted->as_any().as<ScalarIndexParams>(), nullptr);

  ASSERT_NE(scalar->as_any().as<ScalarIndexParams>(), nullptr);
  EXPECT_EQ(scalar->as_any().as<ScalarIndexParams>()->kind(), ScalarIndexKind::Bitmap);
  EXPECT_EQ(scalar->as_any().as<InvertedIndexParams>(), nullptr);
}

}  // namespace
}  // namespace quarn
