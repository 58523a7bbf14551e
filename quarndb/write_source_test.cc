/*
 * Feeds in-memory readers through the conversion and checks the schema, the batches and the
 * errors. The read-ahead is over by the time the function returns, so read counts and schema
 * errors can be checked before the stream is touched. Draining the stream then shows that the
 * peeked batch is neither lost nor repeated.
 */
#include "quarndb/write_source.h"

#include <gtest/gtest.h>

#include "quarndb/table_testing.h"

namespace quarndb {
namespace {

using testing::BatchesReader;
using testing::path_rows;

TEST(WriteSource, YieldsEveryBatchInOrderReadingTheFirstOnce) {
  std::vector<columnar::RecordBatchRef> batches = {path_rows({"a"}, {1}), path_rows({"b"}, {2}),
                                                   path_rows({"c"}, {3})};
  auto reader = std::make_unique<BatchesReader>(batches);
  // Taken before the reader is moved away, since the count is still needed after that.
  std::shared_ptr<int> reads = reader->reads;
  auto source = source_stream_and_schema(std::move(reader));
  ASSERT_TRUE(source.has_value()) << source.error();
  EXPECT_EQ(*reads, 1);  // only the first batch so far
  EXPECT_EQ(source->schema.fields.size(), 2u);
  EXPECT_EQ(source->schema.fields[0].name, "path");
  EXPECT_TRUE(source->stream.schema->equals_ignoring_metadata(*testing::path_value_schema()));
  auto got = std::move(source->stream.batches).collect();
  ASSERT_TRUE(got.has_value()) << got.error();
  ASSERT_EQ(got->size(), 3u);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ((*got)[i], batches[i]);
  EXPECT_EQ(*reads, 4);  // three batches and the end, each read once
}

TEST(WriteSource, AnEmptySourceGivesItsSchemaAndNoBatch) {
  auto source = source_stream_and_schema(
      std::make_unique<BatchesReader>(std::vector<columnar::RecordBatchRef>{}));
  ASSERT_TRUE(source.has_value()) << source.error();
  EXPECT_EQ(source->schema.fields.size(), 2u);
  // The read-ahead already met the end, so this call asks the exhausted reader again and must
  // still get no item.
  EXPECT_FALSE(source->stream.batches.next().has_value());
}

TEST(WriteSource, ADottedTopLevelNameFailsBeforeAnyRowIsWritten) {
  auto dotted = columnar::Schema::make({columnar::Field::make("a.b", columnar::DataType::int32())});
  // The batch itself is valid, so the refusal comes from the schema check and not from reading.
  auto batch = columnar::RecordBatch::make(dotted, {query::testing::i32({1})});
  ASSERT_TRUE(batch.has_value());
  auto source =
      source_stream_and_schema(std::make_unique<BatchesReader>(std::vector{*batch}, dotted));
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error().kind(), quarn_core::QuarnErrorKind::Schema);
  EXPECT_NE(source.error().to_string().find("cannot contain `.`"), std::string::npos);
}

}  // namespace
}  // namespace quarndb
