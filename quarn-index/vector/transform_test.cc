/*
 * Exercises the vector pipeline on small in-memory batches, first one step at a time and then as
 * whole pipelines. Each step test builds a batch, calls `transform` and compares columns, row
 * counts or error texts with values worked out by hand. The pipeline tests look at which steps
 * were chosen and in what order, which they read from the steps' debug strings; one of them also
 * runs a batch through. Error texts are compared in full in several places, so rewording a message
 * in a transform breaks a test here.
 */
#include "quarn-index/vector/transform.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "quarn-index/vector/pq/product_quantizer.h"
#include "quarn-index/vector/test_batches.h"

namespace quarn_index {
namespace {

using testing::floats;
using testing::make_batch;

using columnar::ArrayRef;
using columnar::DataType;
using columnar::Field;
using columnar::RecordBatch;
using columnar::RecordBatchRef;
using quarn_core::QuarnErrorKind;
using quarn_linalg::DistanceType;

// Reads the partition ids back as optionals, so a null id can be compared directly with
// `std::nullopt`. The batch must carry the id column as UInt32.
std::vector<std::optional<std::uint32_t>> part_ids(const RecordBatch& batch) {
  const auto ids = columnar::downcast<columnar::UInt32Array>(batch.column_by_name(kPartIdColumn));
  std::vector<std::optional<std::uint32_t>> out;
  for (std::int64_t i = 0; i < ids->length(); ++i) out.push_back(ids->get(i));
  return out;
}

// The steps are held as pointers to the base class, so their debug text is what tells a test which
// transform sits at each position.
std::vector<std::string> debug_forms(const IvfTransformer& pipeline) {
  std::vector<std::string> out;
  for (const auto& step : pipeline.transforms) out.push_back(step->debug());
  return out;
}

// Two centroids in two dimensions: (0, 0) and (10, 0).
CentroidsRef two_centroids() {
  // Width 2 cuts the four values into two rows, and a centroid's row number is the partition id
  // the tests expect: 0 for (0, 0), 1 for (10, 0).
  return floats({0, 0, 10, 0}, 2);
}

TEST(Flatten, RepeatsEachRowIdOncePerVector) {
  // Rows of 2, 0 and 3 two-dimensional vectors, and a null row holding one.
  const auto items = floats({1, 1, 2, 2, 3, 3, 4, 4, 5, 5, 9, 9}, 2);
  columnar::BitmapBuilder valid(4);
  for (const bool v : {true, true, true, false}) valid.append(v);
  // Offsets 0, 2, 2, 5, 6 give row 100 items 0 and 1, row 101 nothing, row 102 items 2 to 4, and
  // the null row 103 item 5, which is (9, 9).
  const auto lists =
      columnar::ListArray::make({0, 2, 2, 5, 6}, items, valid.finish_bitmap()).value();
  const auto batch = make_batch({{"_rowid", columnar::UInt64Array::from({100, 101, 102, 103})},
                                 {"other", columnar::Int32Array::from({7, 8, 9, 10})},
                                 {"vec", lists}});
  const auto out = Flatten("vec").transform(batch);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // Only the row ids and the vectors come out; `other` is dropped.
  ASSERT_EQ((*out)->num_columns(), 2);
  EXPECT_EQ((*out)->schema()->field(0)->name(), "_rowid");
  EXPECT_FALSE((*out)->schema()->field(0)->nullable());
  // Id 101 is absent because its list is empty, 103 because its row is null although its offsets
  // still cover an item.
  EXPECT_EQ(*(*out)->column(0), *columnar::UInt64Array::from({100, 100, 102, 102, 102}));
  EXPECT_EQ(*(*out)->column(1), *floats({1, 1, 2, 2, 3, 3, 4, 4, 5, 5}, 2));
  EXPECT_TRUE((*out)->schema()->field(1)->nullable());
}

TEST(Flatten, NullRowsInTheMiddleAreLeftOut) {
  const auto items = floats({1, 1, 2, 2, 3, 3}, 2);
  columnar::BitmapBuilder valid(3);
  for (const bool v : {true, false, true}) valid.append(v);
  // Here the null row lies between two valid ones, so the vectors to keep (items 0 and 2) are not
  // one contiguous run. Copying everything from the first to the last offset would let (2, 2)
  // through.
  const auto lists = columnar::ListArray::make({0, 1, 2, 3}, items, valid.finish_bitmap()).value();
  const auto batch =
      make_batch({{"_rowid", columnar::UInt64Array::from({5, 6, 7})}, {"vec", lists}});
  const auto out = Flatten("vec").transform(batch);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(*(*out)->column(0), *columnar::UInt64Array::from({5, 7}));
  EXPECT_EQ(*(*out)->column(1), *floats({1, 1, 3, 3}, 2));
}

TEST(Flatten, VectorColumnsPassAndOthersAreRefused) {
  const auto fsl =
      make_batch({{"id", columnar::Int32Array::from({1, 2})}, {"vec", floats({1, 2, 3, 4}, 2)}});
  const auto same = Flatten("vec").transform(fsl);
  ASSERT_TRUE(same.has_value());
  // Comparing pointers shows that the very same batch came back, not an equal copy.
  EXPECT_EQ(same->get(), fsl.get());

  const auto text = make_batch({{"vec", columnar::StringArray::from({"a"})}});
  const auto refused = Flatten("vec").transform(text);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::Index);
  EXPECT_EQ(refused.error().text(), "Flatten: column vec is not a vector: Utf8");

  const auto missing = Flatten("nope").transform(text);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Flatten: column nope not found in RecordBatch");

  // A valid list column, but the batch has no `_rowid` to repeat for each vector.
  const auto lists = columnar::ListArray::make({0, 1}, floats({1, 2}, 2)).value();
  const auto no_row_ids = Flatten("vec").transform(make_batch({{"vec", lists}}));
  ASSERT_FALSE(no_row_ids.has_value());
  EXPECT_EQ(no_row_ids.error().kind(), QuarnErrorKind::Index);
}

TEST(PartitionTransformer, AssignsNearestAndNullWhereThereIsNone) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // Squared distances to the two centroids: (1, 0) has 1 and 81, so 0; (9, 1) has 82 and 2, so 1;
  // (6, 0) has 36 and 16, so 1. Comparisons with NaN are false, so the third row has no nearest
  // centroid.
  const auto column = floats({1, 0, 9, 1, nan, nan, 6, 0}, 2);
  const auto batch = make_batch({{"vec", column}});
  const PartitionTransformer step(two_centroids(), DistanceType::L2, "vec",
                                  std::string(kPartIdColumn));
  const auto out = step.transform(batch);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(part_ids(**out), (std::vector<std::optional<std::uint32_t>>{0, 1, std::nullopt, 1}));
  EXPECT_EQ((*out)->schema()->fields().back()->type(), DataType::uint32());

  // Ids computed earlier pass unchanged, even where they are not the nearest.
  const auto again = step.transform(*out);
  ASSERT_TRUE(again.has_value());
  // The same pointer means that the second run added no second id column.
  EXPECT_EQ(again->get(), out->get());
}

TEST(PartitionTransformer, RefusesVectorsUnlikeTheCentroids) {
  const PartitionTransformer step(two_centroids(), DistanceType::L2, "vec",
                                  std::string(kPartIdColumn));
  struct Case {
    ArrayRef column;
    QuarnErrorKind kind;
    std::string text;
  };
  // Each case breaks one thing at a time: Float32 vectors of the wrong width, Float64 vectors of
  // the right width, and a column that is no list at all. The first two are refused with an
  // `Arrow` error, the last with an `Index` error.
  const Case cases[] = {
      {floats({1, 2, 3}, 3), QuarnErrorKind::Arrow,
       "Invalid argument error: Centroids and vectors have different dimensions: 2 != 3"},
      {fixed_size_list_from_values(columnar::Float64Array::from({1.0, 2.0}), 2).value(),
       QuarnErrorKind::Arrow,
       "Invalid argument error: Centroids and vectors have different types: Float32 != Float64"},
      {columnar::Float32Array::from({1.0f}), QuarnErrorKind::Index,
       "IvfTransformer: column vec is not a FixedSizeListArray: Float32"},
  };
  for (const auto& c : cases) {
    const auto out = step.transform(make_batch({{"vec", c.column}}));
    ASSERT_FALSE(out.has_value()) << c.text;
    EXPECT_EQ(out.error().kind(), c.kind);
    EXPECT_EQ(out.error().text(), c.text);
  }
}

TEST(PartitionFilter, KeepsTheRangeAndDropsNullIds) {
  const std::vector<std::optional<std::uint32_t>> ids = {0, 2, 3, std::nullopt, 4, 5, 7, 2};
  const auto batch =
      make_batch({{"row", columnar::Int32Array::from({0, 1, 2, 3, 4, 5, 6, 7})},
                  {std::string(kPartIdColumn), columnar::UInt32Array::from(std::span(ids))}});
  const auto kept = PartitionFilter(std::string(kPartIdColumn), {2, 5}).transform(batch);
  ASSERT_TRUE(kept.has_value()) << kept.error().to_string();
  // The range [2, 5) admits ids 2, 3, 4 and the second 2, found in rows 1, 2, 4 and 7. Id 5 in row
  // 5 falls outside because the end is exclusive.
  EXPECT_EQ(*(*kept)->column(0), *columnar::Int32Array::from({1, 2, 4, 7}));

  // Start equal to end is an empty range, so even row 2 with id 3 is dropped. The result is still
  // a batch with the full schema, not an error.
  const auto none = PartitionFilter(std::string(kPartIdColumn), {3, 3}).transform(batch);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ((*none)->num_rows(), 0);
  EXPECT_EQ(*(*none)->schema(), *batch->schema());

  // `row` exists but is Int32, so it cannot serve as an id column.
  const auto wrong = PartitionFilter("row", {0, 1}).transform(batch);
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().kind(), QuarnErrorKind::Index);
}

TEST(IvfPipeline, CosineNormalisesInPlaceAndPartitionsByL2) {
  // Under L2 (3, 4) is nearer (10, 0) than (0, 0); normalised to (0.6, 0.8) it is nearer
  // (0, 0).
  const auto batch =
      make_batch({{"id", columnar::Int32Array::from({1})}, {"vec", floats({3, 4}, 2)}});
  const auto pipeline =
      ivf_transformer_for_quantizer(two_centroids(), DistanceType::Cosine, "vec",
                                    FlatQuantizer{2, DistanceType::Cosine}, std::nullopt);
  EXPECT_EQ(pipeline.distance_type, DistanceType::Cosine);
  const auto steps = debug_forms(pipeline);
  // This has to stop the test on a mismatch, because the next checks index `steps` up to 2.
  ASSERT_EQ(steps.size(), 3u);
  EXPECT_EQ(steps[0], "Flatten { column: \"vec\" }");
  EXPECT_EQ(steps[1], "NormalizeTransformer { input_column: \"vec\", output_column: None }");
  EXPECT_NE(steps[2].find("distance_type: L2"), std::string::npos) << steps[2];

  const auto out = pipeline.transform(batch);
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  // The id column is the only one added: normalising without an output column replaces `vec` at
  // its old position 1.
  ASSERT_EQ((*out)->num_columns(), 3);
  EXPECT_EQ((*out)->schema()->field(1)->name(), "vec");
  // The norm of (3, 4) is 5, which gives (0.6, 0.8).
  EXPECT_EQ(*(*out)->column(1), *floats({0.6f, 0.8f}, 2));
  EXPECT_EQ(part_ids(**out), (std::vector<std::optional<std::uint32_t>>{0}));
}

TEST(IvfPipeline, StepsPerDistanceTypeAndQuantizer) {
  // 512 zeros at width 2 make 256 codebook vectors. Their values do not matter, since this test
  // builds pipelines and never transforms a batch.
  const ProductQuantizer pq{1, 8, 2, floats(std::vector<float>(512, 0.0f), 2), DistanceType::L2};
  struct Case {
    DistanceType type;
    bool codes;
    std::optional<PartitionRange> range;
    std::vector<std::string> steps;  // type names
  };
  // Dot goes without residuals, a range adds the filter straight after the partition ids, and only
  // Cosine normalises. With `codes` false the pipeline ends at the residuals.
  const Case cases[] = {
      {DistanceType::Dot, true, std::nullopt, {"Flatten", "PartitionTransformer", "PQTransformer"}},
      {DistanceType::L2,
       true,
       PartitionRange{0, 1},
       {"Flatten", "PartitionTransformer", "PartitionFilter", "ResidualTransform",
        "PQTransformer"}},
      {DistanceType::Cosine,
       false,
       std::nullopt,
       {"Flatten", "NormalizeTransformer", "PartitionTransformer", "ResidualTransform"}},
  };
  for (const auto& c : cases) {
    const auto pipeline =
        ivf_transformer_with_pq(two_centroids(), c.type, "vec", pq, c.range, c.codes);
    std::vector<std::string> names;
    // Cuts each debug form at its first space or parenthesis, so "Flatten { column: ..." becomes
    // "Flatten". A form with neither is kept whole.
    for (const auto& form : debug_forms(pipeline))
      names.push_back(form.substr(0, form.find_first_of(" (")));
    EXPECT_EQ(names, c.steps) << quarn_linalg::debug_name(c.type);
  }
  // Through the union a product quantizer gets no codes.
  const auto generic =
      ivf_transformer_for_quantizer(two_centroids(), DistanceType::L2, "vec", pq, std::nullopt);
  EXPECT_EQ(debug_forms(generic).back(), "ResidualTransform");
}

}  // namespace
}  // namespace quarn_index
