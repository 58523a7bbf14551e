/*
 * Tests the struct column encoder as the default strategy builds it, through a
 * `RecordBatchEncoder` over a schema with one struct field `s`. The shared fixture supplies two
 * arrays with the same children, one without struct nulls and one with a null row. One test
 * follows column order and row counting from `accept_array` through `flush` to `finish`; the other
 * checks that a refused array adds nothing to the header's count.
 */
#include "quarn-encoding/encodings/logical/struct_encoder.h"

#include <gtest/gtest.h>

#include <vector>

#include "platform/columnar/bitmap.h"
#include "quarn-encoding/strategy.h"

namespace quarn_encoding {
namespace {

using columnar::DataType;
using columnar::Field;
using quarn_core::QuarnErrorKind;

struct Fixture {
  std::shared_ptr<const columnar::StructArray> valid;
  std::shared_ptr<const columnar::StructArray> with_nulls;
  RecordBatchEncoder encoder;
};

constexpr bool kFlags[] = {true, false, true};

// Both struct arrays use the same three-row children, so they differ in struct validity alone: row
// 1 is null in `with_nulls`.
Fixture make() {
  columnar::Fields fields = {Field::make("x", DataType::int32()),
                             Field::make("y", DataType::boolean())};
  std::vector<columnar::ArrayRef> children = {
      columnar::Int32Array::from({1, 2, 3}),
      columnar::BooleanArray::from(std::span<const bool>(kFlags))};
  auto valid = columnar::StructArray::make(fields, children).value();
  const bool bits[] = {true, false, true};
  auto with_nulls =
      columnar::StructArray::make(fields, children, columnar::Bitmap::from_bools(bits)).value();
  auto schema =
      quarn_core::schema_from_arrow(columnar::Schema({Field::make("s", DataType::struct_(fields))}))
          .value();
  auto strategy = default_encoding_strategy(std::nullopt).value();
  EncoderSettings options;
  options.accumulation_bytes = 1;  // every array is a page at once
  return {valid, with_nulls, RecordBatchEncoder::create(schema, *strategy, options).value()};
}

TEST(StructColumnEncoder, HeaderColumnComesFirstAndCountsRows) {
  auto f = make();
  auto& encoder = *f.encoder.field_encoders()[0];
  // One header column plus one column each for `x` and `y`.
  EXPECT_EQ(encoder.num_columns(), 3u);
  ExternalBuffers external(0, 64);
  // Two batches of three rows, starting at rows 0 and 3, show that the header adds up rows across
  // calls.
  for (uint64_t row : {0, 3}) {
    auto tasks = encoder.accept_array(f.valid, external, LevelBuilder(), row, 3);
    ASSERT_TRUE(tasks.has_value());
    ASSERT_EQ(tasks->size(), 2u);
    // The header holds column 0, so the children's pages carry indices 1 and 2.
    for (uint32_t c = 0; c < 2; ++c) EXPECT_EQ((*tasks)[c].get()->column_index, c + 1);
  }
  // The one-byte accumulation limit made each array a page when it was accepted, which leaves
  // nothing to flush.
  EXPECT_TRUE(encoder.flush(external)->empty());
  auto columns = encoder.finish(external);
  ASSERT_TRUE(columns.has_value());
  ASSERT_EQ(columns->size(), 3u);
  const auto& header = (*columns)[0];
  EXPECT_TRUE(header.encoding.has_values());
  ASSERT_EQ(header.trailing_pages.size(), 1u);
  const auto& page = header.trailing_pages[0];
  EXPECT_TRUE(page.buffers.empty());
  // 3 + 3 rows from the two accepted arrays, recorded on one header page that starts at row 0.
  EXPECT_EQ(page.num_rows, 6u);
  EXPECT_EQ(page.first_row, 0u);
  EXPECT_EQ(page.column_index, 0u);
  EXPECT_TRUE((*page.description.as_legacy())->has_struct_());
  // The children's pages already went out as tasks, so only the header has a trailing page.
  for (size_t c = 1; c < 3; ++c) EXPECT_TRUE((*columns)[c].trailing_pages.empty());
}

TEST(StructColumnEncoder, NullRowsAreRefusedAndNothingIsCounted) {
  auto f = make();
  auto& encoder = *f.encoder.field_encoders()[0];
  ExternalBuffers external(0, 64);
  auto refused = encoder.accept_array(f.with_nulls, external, LevelBuilder(), 0, 3);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::NotSupported);
  EXPECT_NE(quarn_core::quarn_error_to_string(refused.error()).find("null rows (1 of 3)"),
            std::string::npos);
  // A slice without the null row is accepted.
  ASSERT_TRUE(encoder.accept_array(f.with_nulls->slice(0, 1), external, LevelBuilder(), 0, 1));
  auto columns = encoder.finish(external);
  // Only the one-row slice counts; had the refused array been added first, this would be 4.
  EXPECT_EQ((*columns)[0].trailing_pages[0].num_rows, 1u);
}

}  // namespace
}  // namespace quarn_encoding
