/*
 * Checks the training sampler end to end on small tables, and the random bin generator on its own.
 * The fixture writes real data files in which the items of a vector all hold the row number, so a
 * sample can be traced back to its rows. Table size, hint and nullability are chosen to steer
 * `sample_training_vectors` into the full scan, the uniform draw or the range reads. Most sampling
 * tests run unseeded and so assert only what holds for any draw: counts, bounds, distinctness and
 * absence of nulls.
 */
#include "quarn/dataset/training.h"

#include <gtest/gtest.h>

#include <set>

#include "quarn-table/data_file_writer.h"
#include "quarn/dataset/fragment_testing.h"

namespace quarn {
namespace {

using columnar::ArrayRef;
using quarn_core::QuarnErrorKind;

// Four floats make a 16-byte vector, which the range tests below rely on for their bin sizes.
constexpr int32_t kDim = 4;

// A table of fragments of `rows_per_fragment` rows: "id" (int32) and "vec" (4 floats, each
// the row number; null where `null_row` says), optionally nullable.
class TrainingTest : public ::testing::Test {
 protected:
  // With `per_row` above 0 "vec" is a list of that many vectors a row instead.
  DatasetPtr table(uint32_t fragments, uint32_t rows_per_fragment, bool nullable,
                   std::function<bool(uint32_t)> null_row = nullptr, int32_t per_row = 0) {
    auto vector = columnar::DataType::fixed_size_list(columnar::DataType::float32(), kDim);
    auto fsl =
        per_row > 0 ? columnar::DataType::list(columnar::Field::make("item", vector)) : vector;
    auto arrow =
        columnar::Schema::make({columnar::Field::make("id", columnar::DataType::int32(), false),
                                columnar::Field::make("vec", fsl, nullable)});
    quarn_core::Schema schema = *quarn_core::schema_from_arrow(*arrow);
    // Must come before the schema is given to the writer and the manifest, so that both refer to
    // the columns by the same ids.
    quarn_core::schema_assign_field_ids(schema);
    std::vector<quarn_table::Fragment> list;
    // Runs on across fragments, so a stored value is the row's number in the whole table.
    uint32_t row = 0;
    for (uint32_t f = 0; f < fragments; ++f) {
      std::vector<int32_t> ids;
      std::vector<float> values;
      std::vector<bool> valid;
      for (uint32_t i = 0; i < rows_per_fragment; ++i, ++row) {
        ids.push_back(int32_t(row));
        // Null rows get values too, because a fixed-size list has item slots for each row, valid
        // or not. With three vectors a row that makes 12 floats.
        for (int32_t d = 0; d < kDim * std::max(per_row, 1); ++d) values.push_back(float(row));
        valid.push_back(!null_row || !null_row(row));
      }
      // Copied out of `std::vector<bool>`, whose packed bits cannot be passed as a span of bool.
      std::unique_ptr<bool[]> bits(new bool[valid.size()]);
      for (size_t i = 0; i < valid.size(); ++i) bits[i] = valid[i];
      std::optional<columnar::Bitmap> nulls;
      if (null_row)
        nulls = columnar::Bitmap::from_bools(std::span<const bool>(bits.get(), valid.size()));
      // Nulls belong to the outermost level: on the vectors themselves, or on the lists when a row
      // holds several vectors.
      auto items =
          columnar::FixedSizeListArray::make(columnar::Float32Array::from(std::move(values)), kDim,
                                             per_row > 0 ? std::nullopt : nulls);
      EXPECT_TRUE(items.has_value());
      columnar::ArrayRef vectors = *items;
      if (per_row > 0) {
        std::vector<int32_t> offsets;
        // One more offset than rows: three vectors a row give 0, 3, 6 and so on. Null lists keep
        // their span, so the spacing stays even.
        for (uint32_t i = 0; i <= rows_per_fragment; ++i) offsets.push_back(int32_t(i) * per_row);
        auto lists = columnar::ListArray::make(std::move(offsets), *items, nulls);
        EXPECT_TRUE(lists.has_value());
        vectors = *lists;
      }
      auto batch =
          columnar::RecordBatch::make(quarn_core::schema_to_arrow(schema),
                                      {columnar::Int32Array::from(std::move(ids)), vectors});
      EXPECT_TRUE(batch.has_value()) << batch.error().to_string();
      auto writer = quarn_table::open_data_file_writer(*fixture_.store(), schema, fixture_.base(),
                                                       quarn_table::QuarnFileVersion::V2_0);
      EXPECT_TRUE(writer.has_value());
      EXPECT_TRUE((*writer)->write(std::span(&*batch, 1)).has_value());
      auto finished = (*writer)->finish();
      EXPECT_TRUE(finished.has_value());
      list.push_back(quarn_table::Fragment{f, {finished->second}, {}, {}, rows_per_fragment});
    }
    quarn_table::Manifest manifest = quarn_table::new_manifest(
        schema, std::make_shared<const std::vector<quarn_table::Fragment>>(std::move(list)),
        quarn_table::data_storage_format_new(quarn_table::QuarnFileVersion::V2_0));
    // The manifest is passed as an object, so the dataset describes exactly the fragments built
    // above.
    return std::make_shared<const Dataset>(make_dataset_from_manifest(
        fixture_.store(), fixture_.base(), "memory://t",
        std::make_shared<const quarn_table::Manifest>(std::move(manifest)),
        fixture_.base().child("_versions").child("1.manifest"), fixture_.session(), nullptr,
        quarn_table::ManifestNamingScheme::V2));
  }

  // The row number of each vector (its first item), checking that every item agrees.
  static std::vector<int64_t> rows_of(const ArrayRef& array) {
    // A cast to a reference throws `std::bad_cast` on another array type, so a wrong result type
    // cannot pass unnoticed.
    const auto& vectors = dynamic_cast<const columnar::FixedSizeListArray&>(*array);
    const auto& items = dynamic_cast<const columnar::Float32Array&>(*vectors.values());
    std::vector<int64_t> rows;
    for (int64_t i = 0; i < vectors.length(); ++i) {
      EXPECT_TRUE(vectors.is_valid(i));
      // Going through `value_offset` keeps this right for sliced arrays, whose first vector need
      // not be item 0. Row numbers this small are exact as floats.
      const float first = items.value(vectors.value_offset(i));
      for (int32_t d = 1; d < kDim; ++d) EXPECT_EQ(items.value(vectors.value_offset(i) + d), first);
      rows.push_back(int64_t(first));
    }
    return rows;
  }

  testing::FragmentFixture fixture_;
};

// 10000 rows against a hint of 1000, without nulls, leads to the uniform draw. A fair draw that
// stays within the first 2500 rows has a chance of about one quarter to the power 1000, so the
// last check does not make the test flaky.
TEST_F(TrainingTest, AColumnWithoutNullsGivesExactlyTheHintOfDistinctRows) {
  DatasetPtr dataset = table(4, 2500, false);
  auto sample = sample_training_vectors(dataset, "vec", 1000);
  ASSERT_TRUE(sample.has_value()) << sample.error();
  std::vector<int64_t> rows = rows_of(*sample);
  EXPECT_EQ(rows.size(), 1000u);
  std::set<int64_t> distinct(rows.begin(), rows.end());
  EXPECT_EQ(distinct.size(), 1000u);
  EXPECT_GE(*distinct.begin(), 0);
  EXPECT_LT(*distinct.rbegin(), 10000);
  // Not simply the first rows of the table.
  EXPECT_GT(*distinct.rbegin(), 2500);
}

// One range is enough whichever comes first: a full bin has at least 170 non-null rows, and the
// short last one, rows 2816 to 2999, has 123. The upper bound holds because reading stops once 100
// is reached.
TEST_F(TrainingTest, ANullableColumnIsReadInRangesWithoutItsNulls) {
  // A 16-byte vector on a 4096-byte block: 256 rows a range.
  DatasetPtr dataset = table(3, 1000, true, [](uint32_t row) { return row % 3 == 0; });
  auto sample = sample_training_vectors(dataset, "vec", 100);
  ASSERT_TRUE(sample.has_value()) << sample.error();
  std::vector<int64_t> rows = rows_of(*sample);
  EXPECT_GE(rows.size(), 100u);
  EXPECT_LT(rows.size(), 100u + 256u);
  std::set<int64_t> distinct(rows.begin(), rows.end());
  // Ranges do not overlap and none is given twice, so no row may repeat.
  EXPECT_EQ(distinct.size(), rows.size());
  for (int64_t row : rows) EXPECT_NE(row % 3, 0);
}

// A fixed training seed fixes the sample too, of either kind of column, so that a seeded
// training is the same from run to run.
TEST_F(TrainingTest, ASeededSampleIsTheSameEachTime) {
  for (const bool nullable : {false, true}) {
    SCOPED_TRACE(nullable);
    std::function<bool(uint32_t)> null_row;
    if (nullable) null_row = [](uint32_t row) { return row % 3 == 0; };
    DatasetPtr dataset = table(4, 1000, nullable, null_row);
    std::vector<std::vector<int64_t>> samples;
    // The repeated 3 must reproduce the sample and the 4 must change it. As the seeds are fixed,
    // the comparison comes out the same in each run.
    for (const uint64_t seed : {3u, 3u, 4u}) {
      set_training_seed_for_testing(seed);
      auto sample = sample_training_vectors(dataset, "vec", 200);
      // Cleared before the assertion, since a failing ASSERT leaves the test at once and the seed,
      // being global, would carry over into later tests.
      set_training_seed_for_testing(std::nullopt);
      ASSERT_TRUE(sample.has_value()) << sample.error();
      samples.push_back(rows_of(*sample));
    }
    EXPECT_EQ(samples[0], samples[1]);
    EXPECT_NE(samples[0], samples[2]);
  }
}

TEST_F(TrainingTest, ASmallTableIsReadWhole) {
  // 100 rows with a hint of 100 is not more than asked for, so the table is scanned. Rows 1, 5, up
  // to 97 are null, 25 in number, which leaves 75 in table order, from 0 to 99.
  DatasetPtr nullable = table(2, 50, true, [](uint32_t row) { return row % 4 == 1; });
  auto sample = sample_training_vectors(nullable, "vec", 100);
  ASSERT_TRUE(sample.has_value()) << sample.error();
  std::vector<int64_t> rows = rows_of(*sample);
  EXPECT_EQ(rows.size(), 75u);
  EXPECT_EQ(rows.front(), 0);
  EXPECT_EQ(rows.back(), 99);
}

TEST_F(TrainingTest, AListOfVectorsGivesTheVectorsOfTheSampledRows) {
  // The hint counts rows, not vectors: ten rows of three vectors give 30, with the three of row 0
  // ahead of those of row 1.
  DatasetPtr whole = table(1, 10, false, nullptr, 3);
  auto all = sample_training_vectors(whole, "vec", 100);
  ASSERT_TRUE(all.has_value()) << all.error();
  std::vector<int64_t> rows = rows_of(*all);
  ASSERT_EQ(rows.size(), 30u);
  EXPECT_EQ(rows[0], 0);
  EXPECT_EQ(rows[2], 0);
  EXPECT_EQ(rows[3], 1);

  // Nullable: ranges of one row each (a list counts 4096 bytes); whole rows of vectors.
  DatasetPtr ranged = table(
      1, 300, true, [](uint32_t row) { return row % 2 == 0; }, 3);
  // Ten bins are drawn up front, but half the rows are null, so more are usually drawn until ten
  // non-null rows, 30 vectors, are in hand.
  auto sample = sample_training_vectors(ranged, "vec", 10);
  ASSERT_TRUE(sample.has_value()) << sample.error();
  rows = rows_of(*sample);
  EXPECT_GE(rows.size(), 30u);
  // A multiple of three shows that no row was split.
  EXPECT_EQ(rows.size() % 3, 0u);
  for (int64_t row : rows) EXPECT_EQ(row % 2, 1);
}

TEST_F(TrainingTest, AnEmptyTableGivesAnEmptySample) {
  // Zero rows is below the hint, so the scan route runs over no fragments and still returns a
  // typed array of length 0.
  DatasetPtr empty = table(0, 0, false);
  auto sample = sample_training_vectors(empty, "vec", 10);
  ASSERT_TRUE(sample.has_value()) << sample.error();
  EXPECT_EQ((*sample)->length(), 0);
}

TEST_F(TrainingTest, Errors) {
  DatasetPtr all_null = table(2, 300, true, [](uint32_t) { return true; });
  struct Case {
    const char* column;
    uint64_t hint;
    std::string message;
  };
  // Each case fails at a later stage: the schema lookup, the type check after the non-null column
  // has been sampled, and the gathering step once the ranges have yielded only nulls.
  const Case cases[] = {
      {"missing", 10, "Sample training data: column missing does not exist in schema"},
      {"id", 10, "Sample training data: column id is not a FixedSizeListArray"},
      {"vec", 10,
       "Sample training data: Invalid argument error: Cannot interleave zero RecordBatches"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.column);
    auto sample = sample_training_vectors(all_null, c.column, c.hint);
    ASSERT_FALSE(sample.has_value());
    EXPECT_EQ(sample.error().kind(), QuarnErrorKind::Index);
    EXPECT_EQ(sample.error().text(), c.message);
  }
}

TEST(RandomRowRanges, BinsFollowTheBlockSize) {
  struct Case {
    uint64_t block_size;
    uint64_t byte_width;
    uint64_t rows_per_bin;
  };
  // The quotient is rounded down, 65536 / 3072 to 21, and raised to 1 when a vector is larger than
  // a block, as with 16 / 3072.
  for (const Case& c : {Case{4096, 3072, 1}, Case{65536, 3072, 21}, Case{4096, 16, 256},
                        Case{4096, kVariableVectorByteWidth, 1}, Case{16, 3072, 1}}) {
    EXPECT_EQ(RandomRowRanges(1000, 10, c.block_size, c.byte_width).rows_per_bin(), c.rows_per_bin);
  }
  // 768 floats of 4 bytes; wrapping the same type in a list loses the fixed width, so the fallback
  // applies.
  auto fsl = columnar::DataType::fixed_size_list(columnar::DataType::float32(), 768);
  EXPECT_EQ(vector_byte_width(fsl), 3072u);
  EXPECT_EQ(vector_byte_width(columnar::DataType::list(columnar::Field::make("item", fsl))),
            kVariableVectorByteWidth);
}

TEST(RandomRowRanges, EveryBinOnceInEitherOrder) {
  struct Case {
    uint64_t num_rows;
    uint64_t hint;
    uint64_t up_front;
  };
  // 1,000 rows in bins of 21: 48 bins. A fifth of the table or more shuffles them all; a
  // smaller sample draws hint / 21 up front (none below 21).
  for (const Case& c :
       {Case{1000, 200, 48}, Case{1000, 199, 9}, Case{1000, 20, 0}, Case{0, 5, 0}}) {
    SCOPED_TRACE(c.hint);
    RandomRowRanges ranges(c.num_rows, c.hint, 65536, 3072);
    // Has to be read before `next()` is called, because the hint shrinks as queued bins are given
    // out.
    EXPECT_EQ(ranges.lower_size_hint(), c.up_front);
    std::set<uint64_t> starts;
    uint64_t covered = 0;
    while (auto range = ranges.next()) {
      EXPECT_EQ(range->first % 21, 0u);
      // Distinct starts at multiples of 21 mean the ranges cannot overlap, so a covered total
      // equal to the row count proves that no row was left out.
      EXPECT_TRUE(starts.insert(range->first).second);
      EXPECT_LE(range->second, c.num_rows);
      covered += range->second - range->first;
    }
    EXPECT_EQ(covered, c.num_rows);
    // A generator that has run out must stay that way, in the shuffled and in the drawing mode
    // alike.
    EXPECT_FALSE(ranges.next().has_value());
  }
}

}  // namespace
}  // namespace quarn
