/*
 * Checks the reader of v2 data files against files laid out in memory, from the open down to the
 * decoded rows. A test usually lays out a known batch, opens the file, reads part of it and
 * compares the result with the batch by row number. Tests that count I/O reset the store's request
 * counter just before the step they measure. Damage is done in two ways: to the raw file bytes,
 * which are put back and opened, or to the stored column messages, which go straight to
 * `column_infos_from_metadata`. The column tests also hold the quick reading of the wire form to
 * what the full protobuf decode gives.
 */
#include "quarn-file/v2/reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "platform/columnar/compute/selection.h"
#include "quarn-file/schema.h"
#include "quarn-file/v2/column_wire.h"
#include "quarn-file/v2/file_testing.h"
#include "quarn-file/v2/writer.h"

namespace quarn_file::v2 {
namespace {

using columnar::ArrayRef;
using columnar::DataType;
using objstore::testing::Operation;
using quarn_core::QuarnErrorKind;
using quarn_core::ReadBatchParams;
using testing::collect;
using testing::expect_rows;
using testing::iota;
using testing::MemoryFile;

// The sample's row count. Several tests spell out values that follow from it, such as row index
// 299 and the texts "300 rows" and "Range(0..301)", so a change here has to be carried through to
// them.
constexpr int64_t kRows = 300;

// A 2.0 file in memory together with the batch it was laid out from, which serves as the expected
// result of the reads. Each test makes its own, so edits to the stored bytes or settings do not
// reach another test.
struct Fixture {
  MemoryFile file;
  columnar::RecordBatchRef batch = testing::sample_batch(kRows);

  // `page_rows` sets how many pages a column gets and so how large the column metadata grows: 300
  // rows make 5 pages at 64 rows each (the last holds 44), and 19 pages at 16.
  explicit Fixture(uint64_t page_rows = 64) {
    // The column count has to be known before anything is laid out. For the sample it is 6,
    // because in 2.0 a struct field owns a column beside those of its children.
    auto layout = file.layout(testing::v2_column_count(*batch->schema()));
    auto laid = testing::lay_out_v2_batch(*layout, *batch, page_rows);
    // A constructor cannot use the ASSERT macros, which return from the function, so a failure is
    // recorded with EXPECT. The text after `<<` is evaluated only when the check fails, so
    // `error()` is not called on a result that holds a value.
    EXPECT_TRUE(laid.has_value()) << laid.error().to_string();
  }

  // Opens with an empty cache and default options, so every call reads the tail anew and the
  // reader holds no file bytes: its page reads go to the store.
  std::shared_ptr<const FileReader> open() {
    auto reader = open_file_reader(file.scheduler(), std::nullopt, nullptr, {}, {});
    EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
    return *reader;
  }
};

// Reads the same file through each form of request and checks the rows and their order.
TEST(FileReader, EveryReadFormGivesTheWrittenRows) {
  Fixture f;
  auto reader = f.open();
  EXPECT_EQ(reader->num_rows(), uint64_t(kRows));
  // The struct `s` counts as column 2 beside its children 3 and 4, so the default projection of
  // this 2.0 file is simply every pre-order position.
  EXPECT_EQ(reader->base_projection().column_indices, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
  struct Case {
    ReadBatchParams params;
    std::vector<uint32_t> rows;
  };
  // The cases sit on the edges: a range within the file that crosses page borders at 64, 128 and
  // 192, an empty range placed on a page border, an end equal to the row count, and the last row
  // alone. The indices are unsorted and hold 7 twice; the 2.0 decoders only walk forwards, so rows
  // 0, 2, 7 and 299 are decoded once each and then handed out as 7, 2, 7, 299, 0.
  const std::vector<Case> cases = {
      {ReadBatchParams::range_full(), iota(0, kRows)},
      {ReadBatchParams::range(10, 200), iota(10, 200)},
      {ReadBatchParams::range(64, 64), {}},
      {ReadBatchParams::range_to(kRows), iota(0, kRows)},
      {ReadBatchParams::range_from(kRows - 1), {kRows - 1}},
      {ReadBatchParams::indices(columnar::UInt32Array::from({7, 2, 7, 299, 0})), {7, 2, 7, 299, 0}},
  };
  for (const auto& c : cases) {
    // Decoding one batch or four ahead may change the timing but not the rows or their order, so
    // both are held to the same expectation.
    for (uint32_t read_ahead : {1u, 4u}) {
      // A batch size of 50 does not divide the page size of 64, so batches straddle pages: the
      // second batch of the full read, rows 50 to 99, takes 14 rows from the first page and 36
      // from the second.
      auto stream = reader->read_stream(c.params, 50, read_ahead, "");
      ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
      auto got = collect(std::move(*stream));
      // Holds for the empty range too, which must collect to a batch of zero rows rather than to
      // null.
      ASSERT_NE(got, nullptr) << quarn_core::debug_read_batch_params(c.params);
      expect_rows(*got, *f.batch, c.rows);
    }
  }
}

// Looks at the tasks themselves, below the level of the record batch stream.
TEST(FileReader, BatchTasksHoldAtMostTheBatchSize) {
  Fixture f;
  // The opened reader is a temporary and is gone before the first task runs, so this also relies
  // on the task stream keeping alive the shared parts it needs.
  auto tasks = f.open()->read_tasks(ReadBatchParams::range(5, 130), 50, std::nullopt, "");
  ASSERT_TRUE(tasks.has_value());
  std::vector<uint32_t> sizes;
  while (auto task = (*tasks)->next()) {
    // A task states its row count before it is run; the sizes are gathered from that, and running
    // the task afterwards must succeed.
    sizes.push_back(task->num_rows);
    ASSERT_TRUE(task->task().has_value());
  }
  // Rows 5 to 129 are 125 rows, cut from the start of the range and not at page borders: 50 + 50 +
  // 25.
  EXPECT_EQ(sizes, (std::vector<uint32_t>{50, 50, 25}));
}

// A batch wider than a page joins the fixed-size-list pieces of every page it covers: lists
// without nulls, lists with scattered nulls and a page of nulls only, each batch starting and
// ending inside pages.
TEST(FileReader, BatchesSpanningManyListPagesKeepEveryItemAndNull) {
  // With pages of 7 rows, 100 rows make 15 pages, the last of which holds only rows 98 and 99.
  constexpr int64_t kListRows = 100;
  constexpr int kDim = 3;
  std::vector<float> items;
  // One validity bit per row, rounded up to whole bytes: (100 + 7) / 8 = 13. The bitmap starts as
  // all null and the loop sets the bits of the valid rows.
  std::vector<uint8_t> valid((kListRows + 7) / 8, 0);
  for (int64_t i = 0; i < kListRows; ++i) {
    // Each item has its own value, so a list taken from the wrong row shows up. Steps of a quarter
    // are exact in a float: row 1 holds -6.25, -6.0 and -5.75.
    for (int k = 0; k < kDim; ++k) items.push_back(float(i * kDim + k) * 0.25f - 7.0f);
    // Rows 14..20 are the whole third page of 7 rows.
    const bool null = i % 4 == 1 || i % 11 == 0 || (i >= 14 && i < 21);
    // Bits run from the lowest up within each byte: row 10 is bit 2 of byte 1.
    if (!null) valid[size_t(i / 8)] |= uint8_t(1u << (i % 8));
  }
  ArrayRef plain =
      columnar::FixedSizeListArray::make(columnar::Float32Array::from(items), kDim).value();
  // `holes` has the type and items of `plain` with the bitmap added, so null rows still have
  // non-zero items beneath them and the two columns differ in validity alone.
  columnar::ArrayData parts = plain->data();
  parts.nulls = columnar::Buffer::from_vector(std::move(valid));
  // The count taken over from `plain` belongs to an array without nulls and would contradict the
  // new bitmap, so it is marked as unknown.
  parts.null_count = columnar::kUnknownNullCount;
  ArrayRef holes = columnar::make_array(columnar::ArrayData::make(std::move(parts)).value());
  // The id equals the row number, which ties each list to the row it came from when batches are
  // compared.
  std::vector<int32_t> ids(kListRows);
  for (int64_t i = 0; i < kListRows; ++i) ids[size_t(i)] = int32_t(i);
  ArrayRef id = columnar::Int32Array::from(std::move(ids));
  auto schema = std::make_shared<columnar::Schema>(
      columnar::Fields{columnar::Field::make("plain", plain->type(), false),
                       columnar::Field::make("id", id->type(), false),
                       columnar::Field::make("holes", holes->type())});
  auto all = columnar::RecordBatch::make(schema, {plain, id, holes}).value();
  MemoryFile file;
  auto layout = file.layout(testing::v2_column_count(*schema));
  ASSERT_TRUE(testing::lay_out_v2_batch(*layout, *all, 7).has_value());
  auto reader = open_file_reader(file.scheduler(), std::nullopt, nullptr, {}, {});
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  // The second range starts at the fourth row of the first page and ends one row short of the end
  // of the page that holds rows 91 to 97. Its first batch of 30 covers rows 3 to 32 and so joins
  // pieces of five pages.
  for (const auto& [start, end] : {std::pair<uint32_t, uint32_t>{0, 100}, {3, 97}}) {
    for (uint32_t batch_size : {30u, 64u}) {
      SCOPED_TRACE(fmt::format("rows {}..{} in batches of {}", start, end, batch_size));
      auto stream = (*reader)->read_stream(ReadBatchParams::range(start, end), batch_size, 4, "");
      ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
      // The file row at which the next batch must start; it moves on by the size of each batch, so
      // a gap, a repeat or a swap between batches fails the comparison.
      uint32_t at = start;
      while (auto item = stream->stream.next()) {
        ASSERT_TRUE(item->has_value()) << item->error().to_string();
        const auto& batch = **item;
        // Every batch is full but the last: 94 rows in batches of 64 come as 64 and 30.
        const uint32_t rows = std::min(batch_size, end - at);
        ASSERT_EQ(batch->num_rows(), int64_t(rows));
        expect_rows(*batch, *all, iota(at, at + rows));
        at += rows;
      }
      // Catches a stream that ends early, which the checks inside the loop would not see.
      EXPECT_EQ(at, end);
    }
  }
}

// Covers both ways to build a projection, by dotted name and by a map from field ids to columns,
// and reads through each of them.
TEST(FileReader, ProjectionsByNameAndByFieldId) {
  Fixture f;
  auto reader = f.open();
  const auto& schema = *reader->metadata().file_schema;
  // Pre-order: id 0, score 1, s 2, s.x 3, s.flag 4, vec 5.
  std::vector<std::string> nested = {"s.x"};
  auto by_name = reader_projection_from_names(schema, nested);
  ASSERT_TRUE(by_name.has_value());
  // Naming a nested field brings in its parent: `s` owns column 2 in a 2.0 file and goes before
  // `s.x` in column 3, while the sibling `s.flag` in column 4 stays out.
  EXPECT_EQ(by_name->column_indices, (std::vector<uint32_t>{2, 3}));
  std::vector<std::string> two = {"vec", "id"};
  auto reordered = reader_projection_from_names(schema, two);
  ASSERT_TRUE(reordered.has_value());
  // The columns follow the order of the names given, not their order in the file.
  EXPECT_EQ(reordered->column_indices, (std::vector<uint32_t>{5, 0}));
  auto stream =
      reader->read_stream_projected(ReadBatchParams::range_to(100), 64, 2, *reordered, "");
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  // The stream's schema takes its order from the projection, so `vec` comes first although it is
  // the file's last field.
  EXPECT_EQ(stream->schema->fields()[0]->name(), "vec");
  auto got = collect(std::move(*stream));
  ASSERT_NE(got, nullptr);
  expect_rows(*got, *f.batch, iota(0, 100));

  std::vector<std::string> unknown = {"nope"};
  auto missing = reader_projection_from_names(schema, unknown);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "Column nope does not exist");

  // Field ids map to the columns the caller recorded; an id it lacks adds nothing.
  auto projected = std::make_shared<const quarn_core::Schema>(
      quarn_core::schema_project_by_ids(schema, {1, 5}, false));
  // The columns are looked up for the fields of the projected schema, so the pair for id 9, which
  // no projected field has, is left unused.
  auto by_id = reader->reader_projection_from_field_ids(projected, {{1, 1}, {5, 5}, {9, 9}});
  EXPECT_EQ(by_id.column_indices, (std::vector<uint32_t>{1, 5}));
  // Pairs in any order; an id given twice takes its first column.
  EXPECT_EQ(reader->reader_projection_from_field_ids(projected, {{5, 5}, {9, 9}, {1, 1}, {5, 2}})
                .column_indices,
            (std::vector<uint32_t>{1, 5}));
  // Descending indices make the take restore the caller's order, here on a projection that skips
  // columns.
  auto by_id_read = reader->read_stream_projected(
      ReadBatchParams::indices(columnar::UInt32Array::from({3, 1})), 10, 1, by_id, "");
  ASSERT_TRUE(by_id_read.has_value());
  auto rows = collect(std::move(*by_id_read));
  ASSERT_NE(rows, nullptr);
  expect_rows(*rows, *f.batch, {3, 1});
}

// Goes through the requests that have to be refused and shows that refusing them costs no I/O.
TEST(FileReader, BadRequestsFailBeforeAnyRead) {
  Fixture f;
  auto reader = f.open();
  // Sets the request count back to zero and leaves the stored file in place; the open above has
  // already done its reads, so the total at the end of the test belongs to the refused requests
  // alone.
  f.file.store->reset();
  struct Case {
    ReadBatchParams params;
    std::string message;
  };
  // An end may equal the row count but not pass it, so 300 is accepted elsewhere and 301 fails
  // here. A `RangeFrom` start must be an existing row, so 300 already fails. A range that runs
  // backwards has its own message, though both of its ends lie in the file.
  const std::vector<Case> cases = {
      {ReadBatchParams::range_from(kRows), "cannot read RangeFrom(300..) from file with 300 rows"},
      {ReadBatchParams::range(0, kRows + 1), "cannot read Range(0..301) from file with 300 rows"},
      {ReadBatchParams::range_to(kRows + 1), "cannot read RangeTo(..301) from file with 300 rows"},
      {ReadBatchParams::range(20, 10), "cannot read Range(20..10): the range starts after its end"},
      {ReadBatchParams::indices(
           columnar::UInt32Array::from(std::vector<std::optional<uint32_t>>{1, std::nullopt, 2})),
       "Null value in indices array"},
  };
  for (const auto& c : cases) {
    auto tasks = reader->read_tasks(c.params, 10, std::nullopt, "");
    ASSERT_FALSE(tasks.has_value()) << c.message;
    EXPECT_EQ(tasks.error().kind(), QuarnErrorKind::InvalidInput);
    EXPECT_EQ(tasks.error().to_string().find(c.message) != std::string::npos, true)
        << tasks.error().to_string();
  }
  // Index 1 is fine and 300 is one past the last row: a single index out of bounds refuses the
  // whole take.
  auto take = reader->read_tasks(ReadBatchParams::indices(columnar::UInt32Array::from({1, 300})),
                                 10, std::nullopt, "");
  ASSERT_FALSE(take.has_value());
  EXPECT_NE(take.error().to_string().find("from file with 300 rows"), std::string::npos);

  // Three faults for a file of 6 columns: an index given twice, an index one past the last column
  // (5 is still valid, 6 is not), and a projection without any field.
  ReaderProjection twice{reader->base_projection().schema, {0, 0}};
  ReaderProjection beyond{reader->base_projection().schema, {5, 6}};
  ReaderProjection none{std::make_shared<const quarn_core::Schema>(), {}};
  // The first failing index decides: one past the columns fails before it is seen twice.
  ReaderProjection beyond_twice{reader->base_projection().schema, {7, 7, 2, 2}};
  // The check stops at the very first 7, since 7 is not below 6; neither the second 7 nor the
  // repeated 2 is reached.
  EXPECT_NE(validate_read_projection(beyond_twice, 6)
                .error()
                .to_string()
                .find("The projection specified the column index 7 but there are only 6 columns"),
            std::string::npos);
  EXPECT_EQ(validate_read_projection(twice, 6).error().to_string().find(
                "The projection specified the column index 0 more than once") != std::string::npos,
            true);
  EXPECT_NE(validate_read_projection(beyond, 6).error().to_string().find(
                "The projection specified the column index 6 but there are only 6 columns in the "
                "file"),
            std::string::npos);
  EXPECT_NE(
      validate_read_projection(none, 6).error().to_string().find(
          "Attempt to read zero columns from the file, at least one column must be specified"),
      std::string::npos);
  // The reader applies the same validation to a projection passed with a request, so a repeated
  // column is refused here as well.
  EXPECT_FALSE(reader->read_tasks(ReadBatchParams::range_full(), 10, twice, "").has_value());
  // Covers all the refused reads above: had one of them reached the store before its check, the
  // count would not be zero.
  EXPECT_EQ(f.file.store->total(), 0u);
}

// Counts the requests of a first open and of a repeated one through the same cache, then checks
// the sizes and versions recorded from the tail.
TEST(FileReader, OpenCostsTwoRequestsAndACachedOneNone) {
  Fixture f;
  const std::string bytes = f.file.bytes();
  f.file.store->reset();
  auto scheduler = f.file.scheduler();
  // A second reset, after the scheduler is made, so that the count below holds nothing but the
  // requests of the open.
  f.file.store->reset();
  quarn_core::FileMetadataCache cache{quarn_core::new_sized_cache<quarn_core::MetadataCacheKey>(8),
                                      std::nullopt};
  auto metadata = cached_v2_reader_metadata(scheduler, cache);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().to_string();
  // One request for the file's length and one for the tail, whose block holds the whole metadata
  // of this file.
  EXPECT_EQ(f.file.store->total(), 2u);
  f.file.store->reset();
  auto again = cached_v2_reader_metadata(scheduler, cache);
  ASSERT_TRUE(again.has_value());
  // Compares addresses: the second open must return the very record that was cached, not an equal
  // copy.
  EXPECT_EQ(again->get(), metadata->get());
  EXPECT_EQ(f.file.store->total(), 0u);

  const auto& m = **metadata;
  EXPECT_EQ(m.num_rows, uint64_t(kRows));
  EXPECT_EQ(m.column_infos->size(), 6u);
  EXPECT_EQ(m.file_buffers.size(), 1u);
  // The descriptor's position splits the file in two: what lies before it counts as data and the
  // rest as footer, so the two numbers add up to the file size.
  EXPECT_EQ(m.num_footer_bytes, bytes.size() - m.file_buffers[0].position);
  EXPECT_EQ(m.num_data_bytes, m.file_buffers[0].position);
  // The footer of a 2.0 file stores the pair 0.3, not 2.0; `file_version_from_footer` maps it.
  EXPECT_EQ(m.major_version, 0);
  EXPECT_EQ(m.minor_version, 3);
  EXPECT_EQ(file_version_from_footer(m).value(), QuarnFileVersion::V2_0);
}

// Overwrites one footer field in place; `footer_offset` counts from the start of the footer, which
// is the last `kFooterSize` bytes of the file. `T` must be the width of the stored field, which is
// why calls name it: `patch<uint16_t>(b, 32, 9)` writes two bytes, whereas a deduced `int` would
// run over into the minor version at offset 34. `memcpy` is used because the field may lie
// unaligned in the string.
template <class T>
void patch(std::string& bytes, size_t footer_offset, T value) {
  std::memcpy(bytes.data() + bytes.size() - kFooterSize + footer_offset, &value, sizeof(T));
}

// The counterpart of `patch`, under the same rule: `T` must have the width of the stored field.
template <class T>
T footer_field(const std::string& bytes, size_t footer_offset) {
  T value;
  std::memcpy(&value, bytes.data() + bytes.size() - kFooterSize + footer_offset, sizeof(T));
  return value;
}

// Where the offsets table entry of column 0 lies: the table ends the column metadata region.
size_t first_column_entry(const std::string& b) {
  // Offset 16 holds the start of the global buffer table and offset 28 the column count. An entry
  // takes 16 bytes, so with 6 columns the first one lies 96 bytes before the global table. The
  // count is widened before the multiplication so that the product is worked out in 64 bits.
  return size_t(footer_field<uint64_t>(b, 16) - 16 * uint64_t(footer_field<uint32_t>(b, 28)));
}

// Damages a good file in one way per case and expects the error kind and message that belong to
// that damage, so a case also fails when another check answers first.
TEST(FileReader, MalformedTailsFailToOpenWithTheirOwnErrors) {
  Fixture f;
  const std::string good = f.file.bytes();
  // `edit` works on a private copy of the good bytes; `message` is only a part of the expected
  // text, so the surrounding wording may change.
  struct Case {
    const char* name;
    std::function<void(std::string&)> edit;
    QuarnErrorKind kind;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"short", [](std::string& b) { b = b.substr(b.size() - 10); }, QuarnErrorKind::IO,
       "does not have sufficient data, len: 10, bytes: ["},
      {"legacy before magic",
       [](std::string& b) {
         // The pair 0.2 marks a legacy file. The magic is spoiled as well, and the legacy error
         // must still be the one reported, which fixes the order of the two checks.
         patch<uint16_t>(b, 32, 0);
         patch<uint16_t>(b, 34, 2);
         b.back() = 'Y';
       },
       QuarnErrorKind::VersionConflict, "Attempt to use the quarn v2 reader to read a legacy file"},
      {"magic", [](std::string& b) { b.back() = 'Y'; }, QuarnErrorKind::IO,
       "file does not appear to be a Quarn file (invalid magic: [81, 86, 82, 89])"},
      {"unknown pair",
       [](std::string& b) {
         // No version has the pair 9.9, so it fails as invalid input; the next case uses a pair
         // that is known but that the reader does not take.
         patch<uint16_t>(b, 32, 9);
         patch<uint16_t>(b, 34, 9);
       },
       QuarnErrorKind::InvalidInput, "Unknown Quarn storage version: 9.9"},
      {"manifest pair",
       [](std::string& b) {
         // A 2.0 file carries the pair 0.3 in its footer, so the literal pair 2.0 is refused here,
         // and as `NotSupported` rather than as unknown.
         patch<uint16_t>(b, 32, 2);
         patch<uint16_t>(b, 34, 0);
       },
       QuarnErrorKind::NotSupported, "Unsupported version: 2.0"},
      {"no global buffers", [](std::string& b) { patch<uint32_t>(b, 24, 0); },
       QuarnErrorKind::Internal, "File did not contain any global buffers, schema expected"},
      {"global table past the footer",
       [](std::string& b) { patch<uint64_t>(b, 16, uint64_t(b.size())); },
       QuarnErrorKind::CorruptFile, "does not fit before the footer"},
      {"too many global buffers", [](std::string& b) { patch<uint32_t>(b, 24, 0xffffffffu); },
       QuarnErrorKind::CorruptFile, "does not fit before the footer"},
      {"too many columns", [](std::string& b) { patch<uint32_t>(b, 28, 0xffffffffu); },
       QuarnErrorKind::IO, "column metadata offsets table of 4294967295 columns"},
      {"metadata after the tables",
       [](std::string& b) { patch<uint64_t>(b, 0, uint64_t(b.size() - 50)); },
       QuarnErrorKind::CorruptFile, "the column metadata starts at"},
      {"2.1 footer over 2.0 pages",
       [](std::string& b) {
         // The footer alone is valid for 2.1, so the open gets as far as the page descriptions,
         // which do not decode as the `PageLayout` that 2.1 expects.
         patch<uint16_t>(b, 32, 2);
         patch<uint16_t>(b, 34, 1);
       },
       QuarnErrorKind::IO, "PageLayout"},
      {"column outside its region",
       [](std::string& b) {
         // The first 8 bytes of a table entry are the position of the column's metadata in the
         // file. Zero points at the page data, which lies before the column metadata region.
         const uint64_t zero = 0;
         std::memcpy(b.data() + first_column_entry(b), &zero, sizeof(zero));
       },
       QuarnErrorKind::IO, "the metadata of column 0 ("},
      {"column of bad wire data",
       [](std::string& b) {
         // The position counts from the start of the file, so it can index the file's bytes
         // directly.
         uint64_t at = 0;
         std::memcpy(&at, b.data() + first_column_entry(b), sizeof(at));
         // In a protobuf varint a set top bit means that another byte follows, and ten bytes are
         // the longest allowed. Ten bytes of 0xff therefore never end a varint, and the message
         // cannot be parsed.
         std::memset(b.data() + at, 0xff, 10);
       },
       QuarnErrorKind::IO,
       "failed to decode Protobuf message: quarn.file.v2.ColumnMetadata: invalid wire data"},
  };
  for (const auto& c : cases) {
    // Each case starts from the untouched bytes, so no damage carries over from the case before.
    std::string bytes = good;
    c.edit(bytes);
    f.file.put(bytes);
    auto opened = open_v2_reader_metadata(f.file.scheduler());
    ASSERT_FALSE(opened.has_value()) << c.name;
    EXPECT_EQ(opened.error().kind(), c.kind) << c.name << ": " << opened.error().to_string();
    EXPECT_NE(opened.error().to_string().find(c.message), std::string::npos)
        << c.name << ": " << opened.error().to_string();
  }

  // The column offsets table is found from the global table and the column count alone.
  std::string bytes = good;
  patch<uint64_t>(bytes, 8, 12345);
  f.file.put(bytes);
  EXPECT_TRUE(open_v2_reader_metadata(f.file.scheduler()).has_value());
}

TEST(FileReader, MetadataLargerThanABlockCostsAReadMoreForEachMissingPart) {
  Fixture f(16);  // many pages, so the column metadata outgrows one block
  // Copies the store's settings before changing them, so the small block size applies to this
  // test's file alone.
  auto settings = std::make_shared<quarn_io::ObjectStore>(*f.file.settings);
  settings->block_size = 64;
  // Swapped in before the scheduler is made, so that the open below works with blocks of 64 bytes.
  f.file.settings = settings;
  auto scheduler = f.file.scheduler();
  f.file.store->reset();
  auto metadata = open_v2_reader_metadata(scheduler);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().to_string();
  // The length, the tail (which holds the footer and the global table) and the rest of the
  // metadata.
  EXPECT_EQ(f.file.store->total(), 3u);
  auto reader = FileReader::open_with_metadata(scheduler, std::nullopt, nullptr, *metadata, {}, {});
  ASSERT_TRUE(reader.has_value());
  // With 16-row pages this range starts at the second row of the second page and ends inside the
  // sixth; its 73 rows come as 30, 30 and 13.
  auto stream = (*reader)->read_stream(ReadBatchParams::range(17, 90), 30, 2, "");
  ASSERT_TRUE(stream.has_value());
  auto got = collect(std::move(*stream));
  ASSERT_NE(got, nullptr);
  expect_rows(*got, *f.batch, iota(17, 90));
}

// An open that takes the bytes of a file of at most sixteen blocks (and 64 KiB) gets them
// whole with its one tail read, and a reader given them reads its pages from them; a larger
// file's reader asks the store, and so does one opened without them.
TEST(FileReader, ASmallFileComesWholeAndItsReaderReadsItsPagesFromItsBytes) {
  // One way to open the file: the store's block size, whether the open may hand over the file's
  // bytes, how many requests the open takes, and whether later reads still go to the store.
  struct Case {
    uint64_t block_size;
    bool take_bytes;
    size_t open_requests;
    bool reads_ask;
  };
  // With 4096-byte blocks the sixteen-block limit is 65536 bytes, the same as the 64 KiB limit,
  // and the file fits. With 64-byte blocks the limit falls to 1024 bytes, so the file is not read
  // whole even though its bytes are asked for, and the rest of its metadata costs a third request.
  for (const Case& c :
       {Case{4096, true, 2, false}, Case{4096, false, 2, true}, Case{64, true, 3, true}}) {
    Fixture f;
    // The case with small blocks means something only if the file is larger than sixteen of them,
    // so that is made sure of first.
    ASSERT_GT(f.file.bytes().size(), 16 * 64u);
    auto settings = std::make_shared<quarn_io::ObjectStore>(*f.file.settings);
    settings->block_size = c.block_size;
    f.file.settings = settings;
    auto scheduler = f.file.scheduler();
    f.file.store->reset();
    FileReaderOptions options;
    auto metadata =
        open_v2_reader_metadata(scheduler, c.take_bytes ? &options.file_bytes : nullptr);
    ASSERT_TRUE(metadata.has_value()) << metadata.error().to_string();
    // The length and the tail; a tail of one small block holds only part of the metadata.
    EXPECT_EQ(f.file.store->total(), c.open_requests) << c.block_size;
    // The bytes are filled in exactly when the whole file was read; in the other cases they stay
    // empty, which tells the reader to ask the store.
    EXPECT_EQ(options.file_bytes.empty(), c.reads_ask) << c.block_size;
    auto reader = FileReader::open_with_metadata(scheduler, std::nullopt, nullptr, *metadata, {},
                                                 std::move(options));
    ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
    // Drops the requests of the open from the count, so that the last check sees page reads only.
    f.file.store->reset();
    const std::vector<uint32_t> taken{299, 3, 150};
    // Runs a full scan and an unsorted take, since both must be served from the held bytes; the
    // requests of the two are counted together.
    for (const auto& [params, rows] :
         {std::pair(ReadBatchParams::range_full(), iota(0, kRows)),
          std::pair(ReadBatchParams::indices(columnar::UInt32Array::from(taken)), taken)}) {
      auto stream = (*reader)->read_stream(params, 64, 2, "");
      ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
      auto got = collect(std::move(*stream));
      ASSERT_NE(got, nullptr);
      expect_rows(*got, *f.batch, rows);
    }
    EXPECT_EQ(f.file.store->total() > 0, c.reads_ask) << c.block_size;
  }
}

// Works on a schema alone, without a file, to show how the columns are numbered in each version.
TEST(DefaultProjection, ColumnsByVersionAndPackedStructs) {
  using quarn_core::Field;
  // Makes a leaf field; a parent of -1 marks a top-level field.
  auto field = [](std::string name, int32_t id, int32_t parent) {
    Field out;
    out.name = std::move(name);
    out.id = id;
    out.parent_id = parent;
    out.logical_type.text = "int32";
    return out;
  };
  // The tree is `a{b, c}, d`, with ids given in pre-order.
  Field a = field("a", 0, -1);
  a.logical_type.text = "struct";
  a.children = {field("b", 1, 0), field("c", 2, 0)};
  auto schema = std::make_shared<quarn_core::Schema>();
  schema->fields = {a, field("d", 3, -1)};
  // In 2.0 all four fields own a column, the struct `a` included.
  EXPECT_EQ(default_reader_projection(schema, QuarnFileVersion::V2_0).column_indices,
            (std::vector<uint32_t>{0, 1, 2, 3}));
  // In 2.1 the struct `a` owns none, so `b`, `c` and `d` take columns 0, 1 and 2.
  EXPECT_EQ(default_reader_projection(schema, QuarnFileVersion::V2_1).column_indices,
            (std::vector<uint32_t>{0, 1, 2}));
  // A packed struct is stored as one column that its children share: `a` takes column 0 and `d`
  // moves up to column 1.
  schema->fields[0].metadata["packed"] = "true";
  EXPECT_EQ(default_reader_projection(schema, QuarnFileVersion::V2_1).column_indices,
            (std::vector<uint32_t>{0, 1}));
}

// Files of one schema share its decoding on a thread; every other descriptor, also one whose
// fields the quick read does not take (a row count given twice, of which the decode keeps
// the last), is decoded whole.
TEST(FileDescriptor, SameSchemaBytesShareTheDecodedSchemaAndKeepTheirOwnRowCount) {
  const auto schema_of = [](const char* first, const char* second) {
    columnar::Fields fields;
    fields.push_back(columnar::Field::make(first, DataType::int32()));
    fields.push_back(columnar::Field::make(second, DataType::utf8()));
    return *quarn_core::schema_from_arrow(*columnar::Schema::make(std::move(fields)));
  };
  // Builds a descriptor by joining separately encoded parts. Protobuf reads joined messages as one
  // merged message, which makes it possible to leave the row count out, give it twice, or omit the
  // schema.
  const auto encoded = [](const quarn_core::Schema* schema, std::vector<uint64_t> rows) {
    std::string bytes;
    if (schema) {
      pb::FileDescriptor part;
      *part.mutable_schema() = schema_to_pb(*schema);
      bytes += part.SerializeAsString();
    }
    for (uint64_t n : rows) {
      pb::FileDescriptor part;
      part.set_length(n);
      bytes += part.SerializeAsString();
    }
    return bytes;
  };
  const quarn_core::Schema ab = schema_of("a", "b");
  const quarn_core::Schema cd = schema_of("c", "d");
  // The order of the calls matters: a thread keeps the schema it decoded last, so `second` has to
  // follow `first` directly to share it, and `other` then replaces it with a different one.
  auto first = decode_file_descriptor(encoded(&ab, {10}));
  auto second = decode_file_descriptor(encoded(&ab, {7}));
  auto other = decode_file_descriptor(encoded(&cd, {}));
  auto twice = decode_file_descriptor(encoded(&cd, {3, 5}));
  ASSERT_TRUE(first && second && other && twice);
  EXPECT_EQ(first->first, 10u);
  EXPECT_EQ(second->first, 7u);
  // Compares the shared pointers, so this asks for one and the same schema object, while the row
  // counts 10 and 7 stay apart.
  EXPECT_EQ(first->second, second->second);
  EXPECT_EQ(first->second->fields[0].name, "a");
  // A descriptor without a row count reads as zero rows.
  EXPECT_EQ(other->first, 0u);
  EXPECT_EQ(other->second->fields[1].name, "d");
  // With the lengths 3 and 5 both present the last one wins, as in any protobuf parse of a
  // single-valued field.
  EXPECT_EQ(twice->first, 5u);
  EXPECT_EQ(twice->second->fields[1].name, "d");
  // A row count alone is not enough: a descriptor without a schema is an error.
  EXPECT_FALSE(decode_file_descriptor(encoded(nullptr, {1})).has_value());
}

// The column metadata messages as the file stores them: the open keeps only the column
// descriptions made from them.
std::vector<pb::ColumnMetadata> stored_columns(const MemoryFile& file) {
  const std::string bytes = file.bytes();
  auto footer = parse_v2_footer(bytes);
  EXPECT_TRUE(footer.has_value());
  // The ASSERT macros cannot be used in a function that returns a value, so a failed parse is
  // recorded above and the caller gets an empty list.
  if (!footer) return {};
  // The region runs from the column metadata up to the global buffer table. The positions in its
  // offsets table count from the start of the file, which is why the region's own start is passed
  // along with it.
  const std::string_view region = std::string_view(bytes).substr(
      footer->column_metadata_start,
      footer->global_buffer_offsets_start - footer->column_metadata_start);
  auto columns = read_column_metadatas(region, footer->column_metadata_start, footer->num_columns);
  EXPECT_TRUE(columns.has_value()) << columns.error().to_string();
  return columns ? std::move(*columns) : std::vector<pb::ColumnMetadata>();
}

TEST(ColumnInfos, PagePairsStopAtTheShorterListAndBuffersMustLieInTheFile) {
  Fixture f;
  auto columns = stored_columns(f.file);
  ASSERT_FALSE(columns.empty());
  auto* page = columns[0].mutable_pages(0);
  // Two offsets are added without sizes to go with them. Offsets and sizes are paired up in order,
  // so the surplus offsets must yield no buffers.
  page->add_buffer_offsets(0);
  page->add_buffer_offsets(64);
  // The last argument is the file length that buffers are checked against; 1 MiB leaves ample
  // room, so the bounds do not get in the way here.
  auto infos = column_infos_from_metadata(columns, QuarnFileVersion::V2_0, 1 << 20);
  ASSERT_TRUE(infos.has_value()) << infos.error().to_string();
  EXPECT_EQ((*(*infos)[0].page_infos)[0].buffer_offsets_and_sizes->size(),
            size_t(page->buffer_sizes_size()));
  // The largest 64-bit size tests the bounds check against overflow: for a buffer at 64, offset
  // plus size would wrap round to 63 and look as if it ended inside the file.
  page->set_buffer_sizes(0, ~uint64_t(0));
  EXPECT_FALSE(column_infos_from_metadata(columns, QuarnFileVersion::V2_0, 1 << 20).has_value());
  // The oversized buffer is still in place, so the message expected below also shows that a
  // missing encoding is reported before the page's buffers are judged.
  page->clear_encoding();
  auto missing = column_infos_from_metadata(columns, QuarnFileVersion::V2_0, 1 << 20);
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().to_string().find("page 0 of column 0 is missing its encoding"),
            std::string::npos);
}

// Compares two sets of column descriptions by content. The sizes are asserted before anything is
// indexed; a failed ASSERT leaves this helper but not the test that called it.
void expect_same_columns(const std::vector<ColumnInfo>& got, const std::vector<ColumnInfo>& want) {
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].index, want[i].index);
    // The buffer lists are held through pointers, so they are dereferenced to compare contents and
    // not addresses.
    EXPECT_EQ(*got[i].buffer_offsets_and_sizes, *want[i].buffer_offsets_and_sizes);
    // Protobuf messages have no equality operator, so the encodings are compared in serialised
    // form.
    EXPECT_EQ(got[i].encoding.SerializeAsString(), want[i].encoding.SerializeAsString());
    ASSERT_EQ(got[i].page_infos->size(), want[i].page_infos->size()) << "column " << i;
    for (size_t p = 0; p < got[i].page_infos->size(); ++p) {
      const PageInfo& a = (*got[i].page_infos)[p];
      const PageInfo& b = (*want[i].page_infos)[p];
      EXPECT_EQ(a.num_rows, b.num_rows);
      EXPECT_EQ(a.priority, b.priority);
      EXPECT_EQ(*a.buffer_offsets_and_sizes, *b.buffer_offsets_and_sizes);
      EXPECT_EQ(direct_encoding_bytes(a.encoding), direct_encoding_bytes(b.encoding));
    }
  }
}

// An open reads the descriptions off the messages' wire form; they are those of the full
// decode, in both layouts.
TEST(ColumnInfos, AnOpenMakesTheDescriptionsOfTheFullDecode) {
  for (QuarnFileVersion version : {QuarnFileVersion::V2_0, QuarnFileVersion::V2_1}) {
    MemoryFile file;
    auto writer = FileWriter::create(file.writer(), file.path.as_str(), std::nullopt,
                                     {.file_version = version});
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    ASSERT_TRUE((*writer)->write_batch(*testing::sample_batch(kRows)).has_value());
    // The tail is complete only once the writer has finished, so the open has to come after this.
    ASSERT_TRUE((*writer)->finish().has_value());
    auto opened = open_v2_reader_metadata(file.scheduler());
    ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
    // Uses the file's real length, so both ways of making the descriptions are held to the same
    // bounds.
    auto decoded = column_infos_from_metadata(stored_columns(file), version, file.bytes().size());
    ASSERT_TRUE(decoded.has_value()) << decoded.error().to_string();
    expect_same_columns(*(*opened)->column_infos, *decoded);
  }
}

// Opens of files with other descriptions, one after another, each give their own pages'
// descriptions: every one encodes to the bytes its file stores.
TEST(ColumnInfos, EachOpenGivesTheDescriptionsItsFileStores) {
  // The files are held by pointer, so growing the vector moves the pointers and not the files. The
  // reference `file` in the loop is used only until the next element is added.
  std::vector<std::unique_ptr<MemoryFile>> files;
  for (QuarnFileVersion version : {QuarnFileVersion::V2_0, QuarnFileVersion::V2_1}) {
    // Two row counts in each of two versions give four files whose descriptions differ.
    for (int64_t rows : {kRows, int64_t(17)}) {
      auto& file = files.emplace_back(std::make_unique<MemoryFile>());
      auto writer = FileWriter::create(file->writer(), file->path.as_str(), std::nullopt,
                                       {.file_version = version});
      ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
      ASSERT_TRUE((*writer)->write_batch(*testing::sample_batch(rows)).has_value());
      ASSERT_TRUE((*writer)->finish().has_value());
    }
  }
  // Opens all four files in turn, twice over, so each file is also opened after different ones.
  // Anything wrongly carried over from an earlier open would show as bytes that this file does not
  // store.
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& file : files) {
      auto opened = open_v2_reader_metadata(file->scheduler());
      ASSERT_TRUE(opened.has_value()) << opened.error().to_string();
      const auto stored = stored_columns(*file);
      const auto& infos = *(*opened)->column_infos;
      ASSERT_EQ(infos.size(), stored.size());
      for (size_t i = 0; i < infos.size(); ++i) {
        EXPECT_EQ(direct_encoding_bytes(infos[i].encoding),
                  stored[i].encoding().direct().encoding());
        ASSERT_EQ(infos[i].page_infos->size(), size_t(stored[i].pages_size()));
        for (int p = 0; p < stored[i].pages_size(); ++p)
          EXPECT_EQ(direct_encoding_bytes((*infos[i].page_infos)[size_t(p)].encoding),
                    stored[i].pages(p).encoding().direct().encoding())
              << "page " << p << " of column " << i;
      }
    }
  }
}

// Messages of any other shape than the writers' are left to the full decode.
TEST(ColumnInfos, TheWireReadingRefusesEveryOtherShape) {
  Fixture f;
  auto columns = stored_columns(f.file);
  ASSERT_FALSE(columns.empty());
  const pb::ColumnMetadata& column = columns[0];
  // Reports only whether the quick reading takes a message; what it read is dropped.
  const auto wire_accepts = [](const std::string& bytes) {
    WireColumn out;
    return read_wire_column(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                            out);
  };
  // The unchanged message must be accepted first, or the refusals below would prove nothing about
  // the edits.
  ASSERT_TRUE(wire_accepts(column.SerializeAsString()));
  pb::ColumnMetadata indirect = column;
  indirect.mutable_pages(0)->mutable_encoding()->mutable_indirect()->set_buffer_location(1);
  pb::ColumnMetadata no_encoding = column;
  no_encoding.clear_encoding();
  pb::ColumnMetadata page_without_encoding = column;
  page_without_encoding.mutable_pages(0)->clear_encoding();
  const std::string plain = column.SerializeAsString();
  // Cuts out the first field whole: one tag byte, one length byte, then as many bytes as the
  // length says, so a length of 5 gives 7 bytes. This needs a length below 128, which fits in one
  // byte. The cast keeps a signed `char` from turning it negative.
  const std::string encoding_field = plain.substr(0, 2 + size_t(uint8_t(plain[1])));
  // Tag 10 is field 1 with wire type 2 (length-delimited), which confirms that the bytes cut out
  // above are the column's encoding.
  ASSERT_EQ(plain[0], char((1 << 3) | 2));
  // Several of these are legal protobuf, such as an unknown field, an unpacked list or a message
  // field given twice. Refusing them here is no error in the file: it only means that the full
  // decode has to read the message.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"an unknown field", plain + std::string("\x48\x01", 2)},
      {"an unpacked buffer offset", plain + std::string("\x18\x05", 2)},
      {"an encoding given twice", plain + encoding_field},
      {"an indirect page encoding", indirect.SerializeAsString()},
      {"no column encoding", no_encoding.SerializeAsString()},
      {"a page without encoding", page_without_encoding.SerializeAsString()},
      {"a cut message", plain.substr(0, plain.size() - 1)},
  };
  for (const auto& [what, bytes] : refused) EXPECT_FALSE(wire_accepts(bytes)) << what;
}

// Unpacks a list that the quick reading left in its packed form. Once a message has been accepted,
// its lists must unpack without error, so a failure counts against the test.
std::vector<uint64_t> packed(std::span<const uint8_t> bytes) {
  std::vector<uint64_t> out;
  EXPECT_TRUE(read_packed_varints(bytes, out));
  return out;
}

// Copies the list into a vector so that it can be compared directly with the result of `packed`.
std::vector<uint64_t> listed(const google::protobuf::RepeatedField<uint64_t>& list) {
  return std::vector<uint64_t>(list.begin(), list.end());
}

// Whatever damaged message the wire reading accepts, the full decode reads the same fields
// from it.
TEST(ColumnInfos, TheWireReadingOfDamagedMessagesAgreesWithTheFullDecode) {
  Fixture f;
  // A fixed seed, and a generator whose output the C++ standard lays down, so a failing round can
  // be repeated.
  std::mt19937 random(7);
  int accepted = 0;
  for (const pb::ColumnMetadata& column : stored_columns(f.file)) {
    const std::string plain = column.SerializeAsString();
    // 400 rounds for each of the sample's 6 columns, 2400 damaged messages in all.
    for (int round = 0; round < 400; ++round) {
      std::string bytes = plain;
      // Flips a single bit at a random place. Many such messages are still well formed but say
      // something else, which is where two readings could disagree.
      bytes[random() % bytes.size()] ^= char(1u << (random() % 8));
      WireColumn wire;
      // A refusal is a correct outcome, because the full decode then takes over. The agreement is
      // asked for in one direction only: whatever is accepted here must parse in full and to the
      // same values.
      if (!read_wire_column(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()),
                            wire))
        continue;
      ++accepted;
      pb::ColumnMetadata full;
      ASSERT_TRUE(full.ParseFromString(bytes)) << round;
      EXPECT_EQ(wire.encoding, full.encoding().direct().encoding());
      EXPECT_EQ(packed(wire.buffer_offsets), listed(full.buffer_offsets()));
      EXPECT_EQ(packed(wire.buffer_sizes), listed(full.buffer_sizes()));
      ASSERT_EQ(wire.pages.size(), size_t(full.pages_size()));
      for (int p = 0; p < full.pages_size(); ++p) {
        const WirePage& page = wire.pages[size_t(p)];
        EXPECT_EQ(page.length, full.pages(p).length());
        EXPECT_EQ(page.priority, full.pages(p).priority());
        EXPECT_EQ(page.encoding, full.pages(p).encoding().direct().encoding());
        EXPECT_EQ(packed(page.buffer_offsets), listed(full.pages(p).buffer_offsets()));
        EXPECT_EQ(packed(page.buffer_sizes), listed(full.pages(p).buffer_sizes()));
      }
    }
  }
  // Guards against an empty success: if every damaged message were refused, none of the
  // comparisons above would have run.
  EXPECT_GT(accepted, 0);
}

// In 2.1 files every page buffer starts at a multiple of 64, which the decoders' aligned
// reads rely on; the check runs at open, before any page is read.
TEST(ColumnInfos, PageBuffersOfA21FileMustStartAligned) {
  MemoryFile file;
  auto batch = testing::sample_batch(kRows);
  auto writer = FileWriter::create(file.writer(), file.path.as_str(), std::nullopt,
                                   {.file_version = QuarnFileVersion::V2_1});
  ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
  ASSERT_TRUE((*writer)->write_batch(*batch).has_value());
  ASSERT_TRUE((*writer)->finish().has_value());
  auto columns = stored_columns(file);
  // The edits below go to column 1, so that the column number in the expected message is not just
  // zero.
  ASSERT_GE(columns.size(), 2u);
  // The columns as written must pass before one is altered, so that the refusal below is due to
  // the changed offset.
  ASSERT_TRUE(column_infos_from_metadata(columns, QuarnFileVersion::V2_1, 1 << 20).has_value());
  ASSERT_GE(columns[1].pages_size(), 1);
  auto* page = columns[1].mutable_pages(0);
  ASSERT_GE(page->buffer_offsets_size(), 1);
  // 128 is 2 × 64 and passes although no buffer was written there, because this check looks at
  // positions and not at contents; 129 is one byte off and must fail.
  page->set_buffer_offsets(0, 128);
  EXPECT_TRUE(column_infos_from_metadata(columns, QuarnFileVersion::V2_1, 1 << 20).has_value());
  page->set_buffer_offsets(0, 129);
  auto refused = column_infos_from_metadata(columns, QuarnFileVersion::V2_1, 1 << 20);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::IO);
  EXPECT_NE(refused.error().to_string().find(
                "buffer 0 of page 0 of column 1 starts at 129, which is not a multiple of 64"),
            std::string::npos)
      << refused.error().to_string();
  // Column buffers keep no such rule.
  columns[1].mutable_pages(0)->set_buffer_offsets(0, 128);
  // The page offset is back at a valid 128, so only this column buffer, one byte at position 3,
  // could cause a refusal.
  columns[1].add_buffer_offsets(3);
  columns[1].add_buffer_sizes(1);
  EXPECT_TRUE(column_infos_from_metadata(columns, QuarnFileVersion::V2_1, 1 << 20).has_value());
}

// A 2.0 page buffer declared one byte shorter than its rows need (values, validity bits,
// list items) fails the read instead of taking the bytes that follow it in the file.
TEST(FileReader, A20PageBufferShorterThanItsRowsIsRefused) {
  Fixture f;
  auto metadata = open_v2_reader_metadata(f.file.scheduler());
  ASSERT_TRUE(metadata.has_value());
  const uint64_t length = f.file.bytes().size();
  const std::vector<pb::ColumnMetadata> stored = stored_columns(f.file);
  ASSERT_EQ(stored.size(), (*metadata)->column_infos->size());
  int damaged_buffers = 0;
  // Shortens each buffer of each column's first page in turn, one per round, starting from the
  // stored descriptions every time.
  for (size_t c = 0; c < stored.size(); ++c) {
    const int buffers = stored[c].pages(0).buffer_sizes_size();
    for (int k = 0; k < buffers; ++k) {
      SCOPED_TRACE(fmt::format("column {} buffer {}", c, k));
      auto columns = stored;
      auto* page = columns[c].mutable_pages(0);
      // An empty buffer cannot be made shorter: taking one from zero would wrap round to the
      // largest 64-bit size.
      if (page->buffer_sizes(k) == 0) continue;
      page->set_buffer_sizes(k, page->buffer_sizes(k) - 1);
      auto infos = column_infos_from_metadata(columns, QuarnFileVersion::V2_0, length);
      // The shortened buffer still lies within the file, so making the descriptions succeeds; the
      // lack of a byte can only be noticed against the rows while decoding.
      ASSERT_TRUE(infos.has_value()) << infos.error().to_string();
      // The opened metadata is shared and immutable, so the damaged columns go into a copy of the
      // record.
      auto damaged = std::make_shared<CachedFileMetadata>(**metadata);
      damaged->column_infos = std::make_shared<const std::vector<ColumnInfo>>(std::move(*infos));
      auto reader = open_file_reader_with_metadata(f.file.scheduler(), std::nullopt, nullptr,
                                                   damaged, {}, {});
      ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
      // Rows 0 to 63 are exactly the first page, so the read needs the whole of the shortened
      // buffer.
      auto stream = (*reader)->read_stream(ReadBatchParams::range(0, 64), 64, 1, "");
      ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
      std::optional<quarn_core::QuarnError> error;
      // The stream itself is made without error; the failure arrives as an item, and the first one
      // ends the loop.
      while (auto item = stream->stream.next()) {
        if (!item->has_value()) {
          error = std::move(item->error());
          break;
        }
      }
      ASSERT_TRUE(error.has_value());
      EXPECT_NE(error->to_string().find("is smaller than its encoding needs"), std::string::npos)
          << error->to_string();
      ++damaged_buffers;
    }
  }
  // Makes sure that the loops did reach a fair number of buffers and did not skip them as empty.
  EXPECT_GE(damaged_buffers, 5);
}

}  // namespace
}  // namespace quarn_file::v2
