/*
 * Tests blob columns from both ends. The encoder tests call a column encoder directly and compare
 * the raw description bytes and external buffers with expected numbers. The read tests go through
 * two helpers, one that encodes arrays into an in-memory file and one that decodes a selection of
 * rows from it. The decoder tests schedule a single page by hand, so that they can observe the
 * recorded I/O requests and the effect of separate waits and drains.
 */
#include "quarn-encoding/encodings/logical/blob.h"

#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "platform/columnar/compute/selection.h"
#include "quarn-core/datatypes/blob.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-encoding/decode_stream.h"
#include "quarn-encoding/page_assembler.h"
#include "quarn-encoding/strategy.h"

namespace quarn_encoding {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using columnar::Field;
using quarn_core::QuarnErrorKind;
using Values = std::vector<std::optional<std::string_view>>;

columnar::SchemaRef blob_schema() {
  return std::make_shared<columnar::Schema>(columnar::Fields{Field::make(
      "b", DataType::large_binary(), true, columnar::Metadata{{"quarn-encoding:blob", ""}})});
}

RecordBatchEncoder blob_encoder() {
  auto schema = quarn_core::schema_from_arrow(*blob_schema()).value();
  auto strategy = default_encoding_strategy(std::nullopt).value();
  EncoderSettings options;
  options.accumulation_bytes = 1;  // every array is a page at once
  return RecordBatchEncoder::create(schema, *strategy, options).value();
}

ArrayRef large_binary(const Values& values) {
  return columnar::LargeBinaryArray::from(std::span<const std::optional<std::string_view>>(values));
}

TEST(BlobColumnEncoder, ValuesGoOutOfLineAndRowsKeepTheirDescriptions) {
  auto encoder = blob_encoder();
  auto& column = *encoder.field_encoders()[0];
  EXPECT_EQ(column.num_columns(), 1u);
  // External positions start at 4096 and are aligned to 64; the expected descriptions below depend
  // on both numbers.
  ExternalBuffers external(4096, 64);
  auto tasks = column.accept_array(large_binary({"abc", std::nullopt, "", "defgh"}), external,
                                   LevelBuilder(), 0, 4);
  ASSERT_TRUE(tasks.has_value()) << tasks.error();
  auto values = external.take_buffers();
  // Four rows but two buffers: the null and the empty value write nothing.
  ASSERT_EQ(values.size(), 2u);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(values[1].data()), values[1].size()),
            "defgh");

  ASSERT_EQ(tasks->size(), 1u);
  auto page = (*tasks)[0].get();
  ASSERT_TRUE(page.has_value()) << page.error();
  EXPECT_TRUE((*page->description.as_legacy())->has_packed_struct());
  ASSERT_EQ(page->buffers.size(), 1u);
  // Packed rows of two 8-byte integers, so 16 bytes for each of the four.
  ASSERT_EQ(page->buffers[0].size(), 4u * 16);
  std::vector<uint64_t> rows(8);
  std::memcpy(rows.data(), page->buffers[0].data(), 64);
  // Read in pairs: "abc" is 3 bytes at 4096, the null is (1, 0), the empty value is (0, 0), and
  // "defgh" is 5 bytes at 4160, the next multiple of 64 after 4099.
  EXPECT_EQ(rows, (std::vector<uint64_t>{4096, 3, 1, 0, 0, 0, 4160, 5}));

  auto columns = column.finish(external);
  ASSERT_TRUE(columns.has_value()) << columns.error();
  ASSERT_EQ(columns->size(), 1u);
  ASSERT_TRUE((*columns)[0].encoding.has_blob());
  // The inner encoding is still set, so finish kept the description encoder's result when it
  // wrapped it.
  EXPECT_TRUE((*columns)[0].encoding.blob().inner().has_values());
}

// The neighbouring types Binary and Utf8 are refused with an error naming the type received, not
// converted.
TEST(BlobColumnEncoder, OnlyLargeBinaryIsAccepted) {
  const std::optional<std::string_view> rows[] = {"x", std::nullopt};
  struct Case {
    ArrayRef array;
    std::string text;
  };
  const std::vector<Case> cases = {
      {columnar::BinaryArray::from(std::span(rows)), "Expected large_binary and received Binary"},
      {columnar::StringArray::from(std::span(rows)), "Expected large_binary and received Utf8"}};
  for (const auto& c : cases) {
    auto encoder = blob_encoder();
    ExternalBuffers external(0, 64);
    auto refused =
        encoder.field_encoders()[0]->accept_array(c.array, external, LevelBuilder(), 0, 2);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput);
    EXPECT_NE(quarn_core::quarn_error_to_string(refused.error()).find(c.text), std::string::npos)
        << quarn_core::quarn_error_to_string(refused.error());
    // The type is checked before the first value is written, so a refusal leaves no external data
    // behind.
    EXPECT_TRUE(external.take_buffers().empty());
  }
}

// Keeps the encoded columns together with an I/O object that serves their bytes and records the
// requests made to it.
struct File {
  EncodedColumns encoded;
  std::shared_ptr<MemoryEncodingsIo> io;
};

// Each array is written as a page of its own.
File write(const std::vector<ArrayRef>& arrays) {
  auto schema = blob_schema();
  auto engine_schema = quarn_core::schema_from_arrow(*schema).value();
  auto strategy = default_encoding_strategy(std::nullopt).value();
  std::vector<columnar::RecordBatchRef> batches;
  for (const auto& array : arrays)
    batches.push_back(columnar::RecordBatch::make(schema, {array}, array->length()).value());
  // As in blob_encoder, the one-byte limit makes an array fill a page by itself.
  EncoderSettings settings;
  settings.accumulation_bytes = 1;
  auto encoded = encode_batches(engine_schema, batches, *strategy, settings);
  EXPECT_TRUE(encoded.has_value()) << encoded.error();
  File file;
  file.encoded = std::move(*encoded);
  file.io = std::make_shared<MemoryEncodingsIo>(file.encoded.bytes);
  return file;
}

// Decodes the selected rows batch by batch and joins them into one array. The schema passed in
// decides what the column is read as. Failures are reported with EXPECT and a null result, because
// ASSERT needs a function that returns void; callers therefore check for null first.
ArrayRef read(const File& file, const columnar::SchemaRef& schema, RowSelection selection) {
  auto stream = open_decode_stream(file.encoded.columns, std::move(selection), "",
                                   file.encoded.column_indices(), schema, {file.io, 3});
  EXPECT_TRUE(stream.has_value()) << stream.error();
  if (!stream) return nullptr;
  std::vector<ArrayRef> parts;
  while (auto item = (*stream)->next()) {
    auto batch = item->task();
    EXPECT_TRUE(batch.has_value()) << batch.error();
    if (!batch) return nullptr;
    parts.push_back((*batch)->column(0));
  }
  return columnar::compute::concat(parts).value();
}

// The values put a null and an empty string next to each other, since both take zero bytes and
// differ just in their stored position.
TEST(BlobField, RowsReadBackWithNullsAndEmptiesApart) {
  const Values values = {"abc", std::nullopt, "", "defgh", "ij", std::nullopt, "klmnop"};
  const auto file = write({large_binary(values)});
  RowSelection all;
  all.ranges = {{0, 7}};
  auto got = read(file, blob_schema(), all);
  ASSERT_NE(got, nullptr);
  EXPECT_TRUE(columnar::array_equal(*got, *large_binary(values)));
  const auto& rows = static_cast<const columnar::LargeBinaryArray&>(*got);
  // Checked directly as well, so that this distinction does not rest on array_equal alone.
  EXPECT_TRUE(rows.is_null(1));
  EXPECT_TRUE(rows.is_valid(2));
  EXPECT_EQ(rows.value(2), "");

  RowSelection some;
  // Rows 1, 3 and 6 are not adjacent and start with a null, so the values have to follow their own
  // descriptions and not their neighbours'.
  some.indices = {1, 3, 6};
  some.by_indices = true;
  auto picked = read(file, blob_schema(), some);
  ASSERT_NE(picked, nullptr);
  EXPECT_TRUE(columnar::array_equal(*picked, *large_binary({std::nullopt, "defgh", "klmnop"})));

  // Read as a struct, the column gives its descriptions.
  auto descriptions = std::make_shared<columnar::Schema>(columnar::Fields{Field::make(
      "b", DataType::struct_({quarn_core::blob_position_field(), quarn_core::blob_size_field()}),
      false)});
  auto described = read(file, descriptions, all);
  ASSERT_NE(described, nullptr);
  const auto& sizes = static_cast<const columnar::UInt64Array&>(
      *static_cast<const columnar::StructArray&>(*described).field(1));
  // Row 1 is the null, which shows up here as a plain size of 0; row 6 is "klmnop" with 6 bytes.
  EXPECT_EQ(sizes.value(1), 0u);
  EXPECT_EQ(sizes.value(6), 6u);
}

// The blob decoder of one 10-row page, scheduled at priority 1000.
struct Scheduled {
  File file;
  std::shared_ptr<const FieldScheduler> scheduler;
  std::unique_ptr<SchedulingJob> job;
  std::unique_ptr<LegacyFieldDecoder> decoder;
};

// Builds the ten one-byte rows, with a null at row 3, and runs one scheduling step to get the
// decoder. No wait has been made on it yet, so a test controls when rows are loaded.
Scheduled schedule_ten() {
  Values values;
  for (int i = 0; i < 10; ++i) values.push_back(i == 3 ? std::nullopt : Values::value_type("v"));
  Scheduled s;
  s.file = write({large_binary(values)});
  ColumnCursor cursor(s.file.encoded.columns, s.file.encoded.column_indices());
  s.scheduler = create_legacy_scheduler(*blob_schema()->field(0), cursor, {}).value();
  s.job = s.scheduler->schedule_ranges({{0, 10}}, "").value();
  SchedulingContext context(s.file.io);
  auto line = s.job->next_scan_line(context, SimplePriorityRange(1000));
  EXPECT_TRUE(line.has_value()) << line.error();
  EXPECT_EQ(line->items.size(), 1u);
  s.decoder = std::move(line->items[0].decoder);
  return s;
}

TEST(BlobField, WaitsRequestTheirRowsAtTheRowsPriority) {
  auto s = schedule_ten();
  EXPECT_EQ(s.scheduler->debug().rfind("BlobFieldScheduler { descriptions_scheduler: ", 0), 0u);
  EXPECT_EQ(s.decoder->data_type(), DataType::large_binary());
  EXPECT_EQ(s.decoder->num_rows(), 10u);
  // The argument is a row index, so 2 loads the three rows 0, 1 and 2.
  ASSERT_TRUE(s.decoder->wait_for_rows(2).has_value());
  EXPECT_EQ(s.decoder->rows_loaded(), 3u);
  auto requests = s.file.io->requests();
  ASSERT_FALSE(requests.empty());
  // The last request is the one for values; reading the descriptions may have issued others before
  // it.
  EXPECT_EQ(requests.back().ranges.size(), 3u);
  EXPECT_EQ(requests.back().priority, 1000u);
  ASSERT_TRUE(s.decoder->wait_for_rows(9).has_value());
  requests = s.file.io->requests();
  EXPECT_EQ(requests.back().ranges.size(), 7u);
  // Rows 3 to 9 are the seven still missing, and the first of them sets the priority: 1000 + 3.
  EXPECT_EQ(requests.back().priority, 1003u);
  EXPECT_EQ(requests.back().ranges[0].size(), 0u);  // row 3 is null and reads nothing
  EXPECT_EQ(s.decoder->debug(),
            "BlobFieldDecoder { num_rows: 10, rows_loaded: 10, rows_drained: 0 }");
}

// One wait leaves a single run of validity bits, 1 1 1 0 1, which three drains then cut up.
TEST(BlobField, DrainsSplitTheLoadedValidity) {
  auto s = schedule_ten();
  ASSERT_TRUE(s.decoder->wait_for_rows(4).has_value());  // rows 0..4, null at 3, in one piece
  struct Step {
    uint64_t rows;
    int64_t nulls;
  };
  // The drains take the bits 1 1, then 1 0, then 1, so the null falls into the second. A drain
  // that failed to trim the run would see the first bits again and miss it.
  for (const Step step : {Step{2, 0}, Step{2, 1}, Step{1, 0}}) {
    auto drained = s.decoder->drain(step.rows);
    ASSERT_TRUE(drained.has_value()) << drained.error();
    EXPECT_EQ(drained->num_rows, step.rows);
    auto data = std::move(*drained->task).decode();
    ASSERT_TRUE(data.has_value());
    auto array = columnar::make_array(std::move(*data));
    EXPECT_EQ(array->null_count(), step.nulls);
    EXPECT_EQ(array->length(), int64_t(step.rows));
  }
  EXPECT_EQ(s.decoder->rows_drained(), 5u);
  // Ten rows less the five drained; undrained rows include those not loaded yet.
  EXPECT_EQ(s.decoder->rows_undrained(), 5u);
}

}  // namespace
}  // namespace quarn_encoding
