/*
 * Drives FileWriter through whole files and judges it by what comes back: a batch is written, the
 * file is finished, opened again with the reader and compared row by row with its source. The
 * helpers at the top form that shared path, and a file is opened only after `finish`, which writes
 * the metadata the reader needs. Other tests look at the raw bytes, the positions, the page
 * descriptions or the number of store requests. The refusal and failure tests check which errors
 * leave the writer usable and which end it. Each test builds its own files, so none depends on
 * another.
 */
#include "quarn-file/v2/writer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "platform/objstore/memory_store.h"
#include "quarn-file/v2/file_testing.h"
#include "quarn-file/v2/reader.h"
#include "quarn-io/object_reader.h"

namespace quarn_file::v2 {
namespace {

using columnar::ArrayRef;
using quarn_core::QuarnErrorKind;
using quarn_core::ReadBatchParams;
using testing::collect;
using testing::expect_rows;
using testing::iota;
using testing::MemoryFile;

// Cut into slices of 128 rows this gives batches of 128, 128, 128 and 116, so the last one is
// short. The read forms below name row 400 and the image test names row 499, so a smaller count
// would break them.
constexpr int64_t kRows = 500;

// With no schema given, the writer takes it from the first batch, so a test that finishes without
// writing a batch has to pass one. Settings left out keep the defaults of FileWriterConfig,
// version 2.0 among them.
std::unique_ptr<FileWriter> make_writer(const MemoryFile& file, FileWriterConfig config = {},
                                        std::optional<quarn_core::Schema> schema = std::nullopt) {
  auto writer =
      FileWriter::create(file.writer(), file.path.as_str(), std::move(schema), std::move(config));
  EXPECT_TRUE(writer.has_value()) << writer.error().to_string();
  return std::move(*writer);
}

// Returns null when the open fails. EXPECT_TRUE records the failure without leaving the function,
// so callers check the pointer before they read through it.
std::shared_ptr<const FileReader> open(const quarn_io::FileScheduler& scheduler) {
  auto reader = open_file_reader(scheduler, std::nullopt, nullptr, {}, {});
  EXPECT_TRUE(reader.has_value()) << reader.error().to_string();
  return reader ? *reader : nullptr;
}

// Every read form over a file holding `batch` (written in slices of 128 rows).
void expect_every_read_form(const FileReader& reader, const columnar::RecordBatch& batch) {
  const uint32_t rows = uint32_t(batch.num_rows());
  // ASSERT_ macros return from the function they stand in, so a failure here ends this helper and
  // not the test that called it.
  ASSERT_EQ(reader.num_rows(), rows);
  // The batch needs more than 400 rows: fewer would put index 400 outside the file, and under ten
  // would wrap the unsigned `rows - 10`. For a file written in slices of 128, the range 100 to 300
  // crosses the batch borders at 128 and 256, and row 129 is the second row of the second slice.
  // The indices are unsorted and name 400 twice, so rows must come back in the order asked for,
  // repeats included.
  const std::vector<std::pair<ReadBatchParams, std::vector<uint32_t>>> cases = {
      {ReadBatchParams::range_full(), iota(0, rows)},
      {ReadBatchParams::range(100, 300), iota(100, 300)},
      {ReadBatchParams::range_to(rows), iota(0, rows)},
      {ReadBatchParams::range_from(rows - 10), iota(rows - 10, rows)},
      {ReadBatchParams::indices(columnar::UInt32Array::from({400, 3, 400, 0, 129})),
       {400, 3, 400, 0, 129}},
  };
  for (const auto& [params, want] : cases) {
    auto stream = reader.read_stream(params, 100, 3, "");
    ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
    auto got = collect(std::move(*stream));
    ASSERT_NE(got, nullptr) << quarn_core::debug_read_batch_params(params);
    expect_rows(*got, batch, want);
  }
}

void write_in_slices(FileWriter& writer, const columnar::RecordBatch& batch) {
  // For 500 rows the starts are 0, 128, 256 and 384, and the last slice is cut to 500 - 384 = 116
  // rows, because a slice must not run past the batch.
  for (int64_t start = 0; start < batch.num_rows(); start += 128) {
    auto slice = batch.slice(start, std::min<int64_t>(128, batch.num_rows() - start)).value();
    auto written = writer.write_batch(*slice);
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
  }
}

TEST(FileWriter, WrittenFilesReadBackEqualFromMemoryAndLocalFiles) {
  auto batch = testing::sample_batch(kRows);
  {
    MemoryFile file;
    // 4096 lies above the writer's floor of 1024 bytes, so this page limit is used as given.
    auto writer = make_writer(file, {.page_size_limit_bytes = 4096});
    write_in_slices(*writer, *batch);
    auto rows = writer->finish();
    ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
    EXPECT_EQ(*rows, uint64_t(kRows));
    auto reader = open(file.scheduler());
    ASSERT_NE(reader, nullptr);
    expect_every_read_form(*reader, *batch);
  }
  // The process id keeps two test runs on one machine from writing to the same directory.
  const auto dir =
      std::filesystem::temp_directory_path() / ("quarn-file-writer-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  auto local = quarn_io::resolve_local_path((dir / "a.quarn").string(), "file");
  ASSERT_TRUE(local.has_value());
  // The whole batch goes in one call here, as a span over the single pointer `batch`. The budget
  // is shared by the four top-level fields: 4096 / 4 = 1024 bytes each, which is just the writer's
  // floor.
  auto rows = write_file_from_batches(*local->store, local->path,
                                      quarn_core::schema_from_arrow(*batch->schema()).value(),
                                      std::span(&batch, 1), {.cache_budget_bytes = 4096});
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  auto scan = quarn_io::ScanScheduler::create(local->store, 64 << 20);
  ASSERT_TRUE(scan.has_value());
  auto scheduler = (*scan)->open_file(local->path, 0);
  ASSERT_TRUE(scheduler.has_value());
  // A local file's reads come on the requesting thread, so its reads schedule where they open.
  EXPECT_TRUE(FileSchedulerIo(*scheduler).reads_on_requester());
  auto reader = open(*scheduler);
  ASSERT_NE(reader, nullptr);
  expect_every_read_form(*reader, *batch);
  std::filesystem::remove_all(dir);
}

// Pages may still be encoding on the pool when the next batch comes; they are written in
// the order they were cut all the same: a file written so is byte for byte the one written
// with every page encoded at once on the writing thread, and asking for the position first
// writes what is pending, so both writers agree on it after every batch.
TEST(FileWriter, PagesStillEncodingLandInTheOrderTheyWereCut) {
  auto batch = testing::sample_batch(kRows);
  // Writes the same ten batches with or without the encode-here guard and returns the file's bytes
  // with the positions seen on the way. Checks inside use EXPECT_, since ASSERT_ can only stand in
  // a function that returns void.
  auto write = [&](bool encode_here) {
    // Held in an optional so that the guard exists only for one of the two runs. It is declared
    // before the file and the writer, so it is destroyed after them and covers every encode, those
    // of `finish` included.
    std::optional<quarn_encoding::EncodeOnThisThread> here;
    if (encode_here) here.emplace();
    MemoryFile file;
    // Both limits end at the floor: 1024 bytes over four fields is 256 each, raised to 1024, and
    // the page limit of 512 is raised to 1024 too. Pages this small are cut while batches are
    // still coming, which gives the writer something to defer.
    auto writer = make_writer(file, {.cache_budget_bytes = 1024, .page_size_limit_bytes = 512});
    std::vector<uint64_t> positions;
    for (int64_t start = 0; start < kRows; start += 50) {
      EXPECT_TRUE(writer->write_batch(*batch->slice(start, 50).value()).has_value());
      // True for the starts 0, 200 and 400, so three positions are taken. Asking for a position
      // writes everything pending, so asking after each of the ten batches would leave no page to
      // be carried from one batch to the next.
      if (start % 200 == 0) positions.push_back(writer->current_position().value());
    }
    EXPECT_EQ(writer->finish().value(), uint64_t(kRows));
    auto reader = open(file.scheduler());
    if (reader != nullptr) expect_every_read_form(*reader, *batch);
    return std::pair(file.bytes(), positions);
  };
  const auto [deferred, deferred_positions] = write(false);
  const auto [at_once, at_once_positions] = write(true);
  EXPECT_EQ(deferred_positions, at_once_positions);
  // Equal positions alone would also hold if nothing had been written before `finish`; this shows
  // that the file grew between the first and the last one.
  EXPECT_GT(deferred_positions.back(), deferred_positions.front());
  // Compared inside EXPECT_TRUE so that a mismatch prints the two sizes and not the binary content
  // of both files.
  EXPECT_TRUE(deferred == at_once) << deferred.size() << " bytes beside " << at_once.size();
}

// The image table's stored columns: Utf8 `id`, `path` and `name`, Boolean `idxed`, nullable
// Utf8 `desc` and a nullable fixed-size list of 768 Float32 `embedding` (row 15 has none).
columnar::RecordBatchRef image_batch(int64_t n) {
  // A vector<bool> packs its bits and has no array of bool to make a span from, so each flag is
  // kept in a char that holds 0 or 1.
  std::vector<char> flags(static_cast<size_t>(n));
  std::vector<float> items(size_t(n) * 768);
  // One validity bit per row, rounded up to whole bytes: 500 rows need (500 + 7) / 8 = 63 bytes.
  // Every row starts out valid; the bits past the last row belong to no row.
  std::vector<uint8_t> valid(size_t(n + 7) / 8, 0xff);
  for (int64_t i = 0; i < n; ++i) flags[size_t(i)] = i % 2 == 0;
  for (size_t i = 0; i < items.size(); ++i) items[i] = float(i) / 3;
  // Validity bits count from the lowest bit of each byte, so clearing the top bit of byte 1 makes
  // row 8 + 7 = 15 null. `n` has to be at least 16 for that row to exist.
  valid[1] = 0x7f;
  ArrayRef idxed = columnar::BooleanArray::from(
      std::span<const bool>(reinterpret_cast<const bool*>(flags.data()), flags.size()));
  auto list = columnar::FixedSizeListArray::make(columnar::Float32Array::from(items), 768).value();
  // The list is built without nulls first, then its parts are copied and given the bitmap. The 768
  // floats of row 15 stay in the child array beneath the null, so the child still holds n * 768
  // items.
  columnar::ArrayData parts = list->data();
  parts.nulls = columnar::Buffer::from_vector(std::move(valid));
  // The count carried over from the list without nulls no longer fits the new bitmap, so it is
  // reset and has to be worked out from the bits.
  parts.null_count = columnar::kUnknownNullCount;
  ArrayRef embedding = columnar::make_array(columnar::ArrayData::make(std::move(parts)).value());
  std::vector<std::string> ids, paths, names, descs;
  for (int64_t i = 0; i < n; ++i) {
    // The width of 8 is a minimum: row 0 gives `00000000-0`, row 1 `9e3779b1-1`, and row 2 already
    // needs nine digits, `13c6ef362-2`. The row number at the end keeps the ids distinct whatever
    // the product is.
    ids.push_back(fmt::format("{:08x}-{}", i * 2654435761u, i));
    names.push_back(fmt::format("pic {}.jpg", i));
    paths.push_back(fmt::format("/home/u/Pictures/{}/{}", i % 7, names.back()));
    // Every fourth row is left empty here because `strings` turns it into a null. The others have
    // i % 50 characters, so row 50 holds an empty string that is not null and must not come back
    // as one.
    descs.push_back(i % 4 == 0 ? std::string() : std::string(size_t(i % 50), 'a' + char(i % 26)));
  }
  auto strings = [](const std::vector<std::string>& v, bool with_nulls) -> ArrayRef {
    std::vector<std::optional<std::string_view>> views;
    // With nulls asked for, rows 0, 4, 8 and so on become null and their text is dropped;
    // otherwise each row keeps its value, even an empty one.
    for (size_t i = 0; i < v.size(); ++i)
      views.push_back(with_nulls && i % 4 == 0 ? std::nullopt
                                               : std::optional<std::string_view>(v[i]));
    return columnar::StringArray::from(std::span<const std::optional<std::string_view>>(views));
  };
  ArrayRef id = strings(ids, false), path = strings(paths, false), name = strings(names, false);
  ArrayRef desc = strings(descs, true);
  // The order of the fields fixes the column indices the tests expect, from `id` at 0 to
  // `embedding` at 5. Only `desc` and `embedding` hold nulls, so only they are marked nullable;
  // the writer would refuse the batch otherwise.
  return columnar::RecordBatch::make(
             std::make_shared<columnar::Schema>(
                 columnar::Fields{columnar::Field::make("id", id->type(), false),
                                  columnar::Field::make("path", path->type(), false),
                                  columnar::Field::make("name", name->type(), false),
                                  columnar::Field::make("idxed", idxed->type(), false),
                                  columnar::Field::make("desc", desc->type(), true),
                                  columnar::Field::make("embedding", embedding->type(), true)}),
             {id, path, name, idxed, desc, embedding})
      .value();
}

TEST(FileWriter, ImageTableRowsRoundTripInBothLayouts) {
  auto batch = image_batch(kRows);
  for (QuarnFileVersion version : {QuarnFileVersion::V2_0, QuarnFileVersion::V2_1}) {
    SCOPED_TRACE(version.display());
    MemoryFile file;
    auto writer = make_writer(file, {.file_version = version});
    write_in_slices(*writer, *batch);
    ASSERT_EQ(writer->finish().value(), uint64_t(kRows));
    auto reader = open(file.scheduler());
    ASSERT_NE(reader, nullptr);
    EXPECT_EQ(reader->version(), version);
    // No field here is a struct, the kind of field for which the two layouts number columns
    // differently, so six fields give the same six columns in both versions.
    EXPECT_EQ(reader->base_projection().column_indices, (std::vector<uint32_t>{0, 1, 2, 3, 4, 5}));
    expect_every_read_form(*reader, *batch);

    // By names, in the caller's order, and by field ids.
    std::vector<std::string> names = {"embedding", "id", "idxed"};
    // The column indices follow the order of the names and not that of the file: `embedding` is
    // column 5, `id` column 0 and `idxed` column 3.
    auto by_name =
        reader_projection_from_names(*reader->metadata().file_schema, names, reader->version());
    ASSERT_TRUE(by_name.has_value());
    EXPECT_EQ(by_name->column_indices, (std::vector<uint32_t>{5, 0, 3}));
    // Ids 4 and 5 are `desc` and `embedding`. No field of this schema takes a struct's children
    // into the numbering, so field ids and column indices agree.
    auto projected = std::make_shared<const quarn_core::Schema>(
        quarn_core::schema_project_by_ids(*reader->metadata().file_schema, {4, 5}, false));
    std::vector<std::pair<int32_t, uint32_t>> columns;
    // The writer's map holds unsigned field ids while the reader takes signed ones, so the pairs
    // are rebuilt. The map was filled when the schema was set and is still there after `finish`.
    for (const auto& [id, column] : writer->field_column_map()) columns.emplace_back(id, column);
    auto by_id = reader->reader_projection_from_field_ids(projected, columns);
    EXPECT_EQ(by_id.column_indices, (std::vector<uint32_t>{4, 5}));
    for (const ReaderProjection& projection : std::vector<ReaderProjection>{*by_name, by_id}) {
      // Both projections include `embedding`, so asking for row 15 twice checks its null list as
      // well as the repeat, and row 499 is the last of the file.
      for (const auto& [params, rows] :
           std::vector<std::pair<ReadBatchParams, std::vector<uint32_t>>>{
               {ReadBatchParams::range(10, 400), iota(10, 400)},
               {ReadBatchParams::indices(columnar::UInt32Array::from({15, 499, 15, 2})),
                {15, 499, 15, 2}}}) {
        auto stream = reader->read_stream_projected(params, 97, 2, projection, "");
        ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
        auto got = collect(std::move(*stream));
        ASSERT_NE(got, nullptr);
        // The comparison below is handed the full batch, so the number of projected columns is
        // checked on its own: three by name, two by id.
        EXPECT_EQ(got->num_columns(), int(projection.schema->fields.size()));
        expect_rows(*got, *batch, rows);
      }
    }
  }
}

// In 2.1 only leaves own columns: the struct `s` owns none, so names and the default
// projection map past it.
TEST(FileWriter, StructChildrenOfA21FileAreFoundByName) {
  auto batch = testing::sample_batch(kRows);
  MemoryFile file;
  auto writer =
      make_writer(file, {.page_size_limit_bytes = 4096, .file_version = QuarnFileVersion::V2_1});
  write_in_slices(*writer, *batch);
  ASSERT_TRUE(writer->finish().has_value());
  auto reader = open(file.scheduler());
  ASSERT_NE(reader, nullptr);
  // The sample has four top-level fields and `s` has two children. The two fields before `s` take
  // columns 0 and 1, its children 2 and 3, and `vec` takes 4. A 2.0 file gives `s` a column too
  // and so has six.
  EXPECT_EQ(reader->base_projection().column_indices, (std::vector<uint32_t>{0, 1, 2, 3, 4}));
  expect_every_read_form(*reader, *batch);
  std::vector<std::string> names = {"vec", "s.flag"};
  auto projection =
      reader_projection_from_names(*reader->metadata().file_schema, names, reader->version());
  ASSERT_TRUE(projection.has_value());
  // `vec` maps to 4 and `s.flag` to 3. If the struct were counted as a column, as in 2.0, they
  // would be 5 and 4.
  EXPECT_EQ(projection->column_indices, (std::vector<uint32_t>{4, 3}));
  auto stream =
      reader->read_stream_projected(ReadBatchParams::range(7, 450), 64, 2, *projection, "");
  ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
  auto got = collect(std::move(*stream));
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->column(0)->length(), 443);
  // Column 3 is the place of `vec` among the batch's top-level columns, not its column index in
  // the file, which is 4. The range 7 to 450 leaves 443 rows, starting at row 7.
  EXPECT_TRUE(*got->column(0) == *batch->column(3)->slice(7, 443));
  // A projection to one child still returns the struct around it. That child is field 0 of the
  // result but field 1 of the source struct.
  auto s = columnar::downcast<columnar::StructArray>(got->column(1));
  ASSERT_EQ(s->num_fields(), 1);
  auto whole = columnar::downcast<columnar::StructArray>(batch->column(2));
  EXPECT_TRUE(*s->field(0) == *whole->field(1)->slice(7, 443));
}

// Text columns of 4 MiB and more are FSST-compressed in a 2.1 file: short values in
// mini-block chunks, long ones value by value in full-zip pages.
TEST(FileWriter, LargeTextColumnsOfA21FileAreFsstCompressed) {
  static const char* const kWords[] = {"harbour", "at", "dusk", "two",  "children",
                                       "playing", "in", "the",  "snow", "garden"};
  // `min_length` is the least size of a value in bytes, and `null_every` makes each row divisible
  // by it null; 0 stands for no nulls.
  struct Case {
    std::string layout;
    int64_t rows;
    size_t min_length;
    int null_every;
  };
  // Both cases are sized to pass 4 MiB (4,194,304 bytes) of text that is not null. The first has
  // at least 100,000 * 44 = 4,400,000 bytes. In the second 1,858 of 13,000 rows are null, which
  // leaves 11,142 * 400 = 4,456,800. Fewer rows or shorter values could fall under the threshold.
  for (const Case& c : {Case{"mini-block", 100000, 44, 0}, Case{"full-zip", 13000, 400, 7}}) {
    SCOPED_TRACE(c.layout);
    std::vector<std::string> texts;
    std::vector<std::optional<std::string_view>> views;
    uint64_t bytes = 0;
    for (int64_t i = 0; i < c.rows; ++i) {
      std::string text = fmt::format("{} ", i);
      // Appends words until the text reaches its least length, which varies by up to 12 bytes from
      // row to row. Row 0 has k = 0, 3, 24, 171 and so begins `0 harbour two children at `. `k` is
      // unsigned, so its growth wraps without harm, and the leading row number makes every value
      // distinct.
      for (uint64_t k = uint64_t(i); text.size() < c.min_length + size_t(i % 13); k = k * 7 + 3)
        text += std::string(kWords[k % 10]) + " ";
      texts.push_back(std::move(text));
    }
    // The views are taken in a second loop, once `texts` has stopped growing: a reallocation moves
    // the strings and could leave earlier views pointing at freed memory.
    for (int64_t i = 0; i < c.rows; ++i) {
      const bool null = c.null_every != 0 && i % c.null_every == 0;
      views.push_back(null ? std::nullopt : std::optional<std::string_view>(texts[size_t(i)]));
      if (!null) bytes += texts[size_t(i)].size();
    }
    // The precondition of the checks on compression below, counted over the values that are not
    // null. It stops the test here if the generated text is ever made too small.
    ASSERT_GE(bytes, 4u << 20);
    ArrayRef column =
        columnar::StringArray::from(std::span<const std::optional<std::string_view>>(views));
    auto batch = columnar::RecordBatch::make(
                     std::make_shared<columnar::Schema>(
                         columnar::Fields{columnar::Field::make("text", column->type(), true)}),
                     {column})
                     .value();
    MemoryFile file;
    auto writer = make_writer(file, {.file_version = QuarnFileVersion::V2_1});
    ASSERT_TRUE(writer->write_batch(*batch).has_value());
    ASSERT_TRUE(writer->finish().has_value());
    // Compares the whole file, metadata and padding included, with the bare text, so compression
    // has to win back more than that overhead.
    EXPECT_LT(file.bytes().size(), bytes);
    auto reader = open(file.scheduler());
    ASSERT_NE(reader, nullptr);
    for (const auto& page : *(*reader->metadata().column_infos)[0].page_infos) {
      // std::get throws if a page holds another kind of description, so this line also checks that
      // every page is described by a PageLayout.
      const auto& layout = std::get<quarn_encoding::pb::PageLayout>(page.encoding.value());
      if (c.layout == "mini-block") {
        ASSERT_TRUE(layout.has_mini_block_layout());
        EXPECT_TRUE(layout.mini_block_layout().value_compression().has_fsst());
      } else {
        ASSERT_TRUE(layout.has_full_zip_layout());
        EXPECT_TRUE(layout.full_zip_layout().value_compression().has_fsst());
      }
    }
    // The picks take the last row first and row 7 twice. In the full-zip case 0, 7 and 12,999 are
    // all multiples of 7, so there the picks read nulls, and the values are compared through the
    // full range.
    const uint32_t last = uint32_t(c.rows - 1);
    for (const auto& [params, rows] :
         std::vector<std::pair<ReadBatchParams, std::vector<uint32_t>>>{
             {ReadBatchParams::range_full(), iota(0, uint32_t(c.rows))},
             {ReadBatchParams::indices(columnar::UInt32Array::from({last, 7, 0, 7})),
              {last, 7, 0, 7}}}) {
      auto stream = reader->read_stream(params, 4096, 4, "");
      ASSERT_TRUE(stream.has_value()) << stream.error().to_string();
      auto got = collect(std::move(*stream));
      ASSERT_NE(got, nullptr);
      expect_rows(*got, *batch, rows);
    }
  }
}

// A 2.1 file opens like a 2.0 one (two requests, none when cached), and the column state
// its first read loads from the file comes from the cache on the second.
TEST(FileWriter, ASecondReadOfA21FileDoesNoInitialisationRequests) {
  auto batch = image_batch(kRows);
  MemoryFile file;
  auto writer = make_writer(file, {.file_version = QuarnFileVersion::V2_1});
  write_in_slices(*writer, *batch);
  ASSERT_TRUE(writer->finish().has_value());
  auto scheduler = file.scheduler();
  quarn_core::FileMetadataCache cache{quarn_core::new_sized_cache<quarn_core::MetadataCacheKey>(64),
                                      std::nullopt};
  // Drops the requests counted while the file was written, so that the total below covers the
  // opening alone.
  file.store->reset();
  auto metadata = cached_v2_reader_metadata(scheduler, cache);
  ASSERT_TRUE(metadata.has_value()) << metadata.error().to_string();
  EXPECT_EQ(file.store->total(), 2u);
  file.store->reset();
  ASSERT_TRUE(cached_v2_reader_metadata(scheduler, cache).has_value());
  EXPECT_EQ(file.store->total(), 0u);

  // Pages whose state is read before their rows: mini-block and all-null pages with levels.
  size_t initialising = 0;
  for (const auto& column : *(*metadata)->column_infos)
    for (const auto& page : *column.page_infos) {
      const auto& layout = std::get<quarn_encoding::pb::PageLayout>(page.encoding.value());
      // The condition adds 0 or 1, so a page counts once at most. An all-null page with a single
      // layer has no levels to load and is left out.
      initialising += layout.has_mini_block_layout() ||
                      (layout.has_all_null_layout() && layout.all_null_layout().layers_size() > 1);
    }
  // Without such a page the two reads would cost the same and the comparison below would prove
  // nothing about the cache.
  ASSERT_GT(initialising, 0u);
  auto reader = open_file_reader_with_metadata(scheduler, std::nullopt, nullptr, *metadata, cache,
                                               {.validate_on_decode = true});
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  // Reads the whole file, compares it with the batch and returns how many requests this one read
  // made, since the counter is reset at its start. A failed stream returns 0.
  auto read_all = [&]() -> size_t {
    file.store->reset();
    auto stream = (*reader)->read_stream(ReadBatchParams::range_full(), 1000, 1, "");
    EXPECT_TRUE(stream.has_value());
    if (!stream) return 0;
    auto got = collect(std::move(*stream));
    EXPECT_NE(got, nullptr);
    if (got) expect_rows(*got, *batch, iota(0, uint32_t(kRows)));
    return file.store->total();
  };
  const size_t first = read_all();
  const size_t second = read_all();
  // Each initialising page costs exactly one request more on the first read, and the second read
  // saves all of them. The requests for the rows themselves remain, as row data is not served from
  // this cache.
  EXPECT_EQ(second, first - initialising);
  // A third read costs the same as the second, so the column state is still cached and nothing
  // more has been added.
  EXPECT_EQ(read_all(), second);

  // Another file of the same shape read through the same cache gets its own column state.
  MemoryFile other;
  other.path = objstore::Path::from("data/other.quarn");
  // Rows 500 to 999 of a longer table: the same schema and row count as the first file, but other
  // ids, paths and embeddings, so column state taken from the first file would show up in the
  // comparison. The slice also hands the writer arrays that do not start at row 0.
  auto shifted = image_batch(2 * kRows)->slice(kRows, kRows).value();
  auto second_writer = make_writer(other, {.file_version = QuarnFileVersion::V2_1});
  write_in_slices(*second_writer, *shifted);
  ASSERT_TRUE(second_writer->finish().has_value());
  auto other_reader = open_file_reader(other.scheduler(), std::nullopt, nullptr, cache, {});
  ASSERT_TRUE(other_reader.has_value()) << other_reader.error().to_string();
  ASSERT_EQ((*other_reader)->metadata().column_infos->size(), 6u);
  auto stream = (*other_reader)->read_stream(ReadBatchParams::range_full(), 1000, 1, "");
  ASSERT_TRUE(stream.has_value());
  auto got = collect(std::move(*stream));
  ASSERT_NE(got, nullptr);
  expect_rows(*got, *shifted, iota(0, uint32_t(kRows)));
}

// Blob values live outside the pages and packed structs in rows of their own; both come
// back whole through every read form.
TEST(FileWriter, BlobAndPackedStructColumnsRoundTrip) {
  constexpr int64_t n = 500;
  std::vector<std::string> values;
  // Lengths run from 0 to 36, so rows 0, 37, 74 and so on hold empty values.
  for (int64_t i = 0; i < n; ++i) values.push_back(std::string(size_t(i % 37), char('a' + i % 26)));
  std::vector<std::optional<std::string_view>> views;
  // Rows 4, 13, 22 and so on are null. Row 0 is empty but not null, so the round trip has to tell
  // the two apart.
  for (int64_t i = 0; i < n; ++i)
    views.push_back(i % 9 == 4 ? std::nullopt : std::optional<std::string_view>(values[size_t(i)]));
  ArrayRef blob =
      columnar::LargeBinaryArray::from(std::span<const std::optional<std::string_view>>(views));
  std::vector<int32_t> xs;
  std::vector<double> ys;
  for (int64_t i = 0; i < n; ++i) {
    xs.push_back(int32_t(i * 7));
    ys.push_back(double(i) / 4);
  }
  columnar::Fields point = {columnar::Field::make("x", columnar::DataType::int32(), false),
                            columnar::Field::make("y", columnar::DataType::float64(), false)};
  ArrayRef packed =
      columnar::StructArray::make(point, {columnar::Int32Array::from(std::move(xs)),
                                          columnar::Float64Array::from(std::move(ys))})
          .value();
  // The blob key in the field's metadata is the one the writer looks for. It turns page deferral
  // off for the whole file, because blob values are written outside the pages and need a settled
  // file position; each batch's pages are then written before the next batch is taken.
  auto batch = columnar::RecordBatch::make(
                   std::make_shared<columnar::Schema>(columnar::Fields{
                       columnar::Field::make("blob", blob->type(), true,
                                             columnar::Metadata{{"quarn-encoding:blob", "true"}}),
                       columnar::Field::make("point", packed->type(), false,
                                             columnar::Metadata{{"packed", "true"}})}),
                   {blob, packed})
                   .value();
  MemoryFile file;
  auto writer = make_writer(file, {.page_size_limit_bytes = 4096});
  write_in_slices(*writer, *batch);
  ASSERT_EQ(writer->finish().value(), uint64_t(n));
  auto reader = open(file.scheduler());
  ASSERT_NE(reader, nullptr);
  expect_every_read_form(*reader, *batch);
}

TEST(FileWriter, BuffersAreAlignedPaddedAndTheFooterEndsInTheVersion) {
  MemoryFile file;
  auto batch = testing::sample_batch(kRows);
  // 4000 bytes over four fields is 1000 each, and the page limit is 1000 as well; both are raised
  // to 1024, so the file is cut into many small pages with many buffers to check.
  auto writer = make_writer(file, {.cache_budget_bytes = 4000, .page_size_limit_bytes = 1000});
  write_in_slices(*writer, *batch);
  // Indices given to callers start at 1, because buffer 0 is the one the writer adds itself when
  // it finishes. An empty buffer still takes an index of its own.
  EXPECT_EQ(writer->append_global_buffer(std::string(65, 'g')).value(), 1u);
  EXPECT_EQ(writer->append_global_buffer("").value(), 2u);
  ASSERT_TRUE(writer->finish().has_value());
  const std::string bytes = file.bytes();
  // The length 8 is spelled out because the literal begins with a zero byte, at which a string
  // built from the bare pointer would end.
  EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("\x00\x00\x03\x00QVRX", 8));

  auto metadata = open_v2_reader_metadata(file.scheduler());
  ASSERT_TRUE(metadata.has_value()) << metadata.error().to_string();
  const auto& m = **metadata;
  // The two buffers appended above and buffer 0.
  ASSERT_EQ(m.file_buffers.size(), 3u);
  EXPECT_EQ(m.file_buffers[1].size, 65u);
  // The 65-byte buffer is followed by 63 bytes of 'H'; the empty one starts right after.
  EXPECT_EQ(bytes.substr(m.file_buffers[1].position + 65, 63), std::string(63, 'H'));
  // 65 bytes of content and 63 of padding put the next buffer 128 bytes further on.
  EXPECT_EQ(m.file_buffers[2].position, m.file_buffers[1].position + 128);
  EXPECT_EQ(m.file_buffers[0].position % PAGE_BUFFER_ALIGNMENT, 0u);
  size_t buffers = 0;
  for (const auto& column : *m.column_infos) {
    uint64_t previous_priority = 0;
    for (const auto& page : *column.page_infos) {
      // A page's priority is the first row it holds, so within a column it must never fall from
      // one page to the next. Equal values are allowed.
      EXPECT_GE(page.priority, previous_priority);
      previous_priority = page.priority;
      for (const auto& [offset, size] : *page.buffer_offsets_and_sizes) {
        EXPECT_EQ(offset % PAGE_BUFFER_ALIGNMENT, 0u);
        // The padding is looked up from the buffer's own size, so a buffer that already ends on
        // the boundary compares two empty strings.
        EXPECT_EQ(bytes.substr(offset + size, padding_after(size)),
                  std::string(padding_after(size), 'H'));
        ++buffers;
      }
    }
  }
  // Shows that the loops above had buffers to look at; with no pages at all they would pass
  // without checking anything.
  EXPECT_GT(buffers, 10u);
  EXPECT_EQ(m.num_rows, uint64_t(kRows));
}

TEST(FileWriter, AFileWithoutRowsAndMetadataAddedLate) {
  MemoryFile file;
  auto batch = testing::sample_batch(10);
  auto schema = quarn_core::schema_from_arrow(*batch->schema()).value();
  schema.metadata = {{"a", "1"}, {"b", "2"}};
  auto writer = make_writer(file, {}, schema);
  // An empty batch writes nothing, but its nulls are still judged.
  ASSERT_TRUE(writer->write_batch(*batch->slice(0, 0).value()).has_value());
  // A batch without rows is returned right after the checks, before any encoder sees it, so
  // nothing reaches the layout.
  EXPECT_EQ(writer->current_position().value(), 0u);
  // The schema's own entries were copied into the pending metadata when the writer was created, so
  // this later value replaces the schema's `2` for `b`, while `a` stays as it was.
  writer->add_schema_metadata_entry("b", "two");
  writer->add_schema_metadata_entry("c", "3");
  ASSERT_EQ(writer->finish().value(), 0u);
  auto reader = open(file.scheduler());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->num_rows(), 0u);
  EXPECT_EQ(reader->metadata().file_schema->metadata,
            (quarn_core::Metadata{{"a", "1"}, {"b", "two"}, {"c", "3"}}));
  // With no pages written, the writer's own buffer is the first thing in the file.
  EXPECT_EQ(reader->metadata().file_buffers[0].position, 0u);
  // The encoders are finished even when they were given no rows, so each column still gets an
  // encoding and the file can be opened.
  for (const auto& column : *reader->metadata().column_infos)
    EXPECT_EQ(column.encoding.column_encoding_case(), quarn_encoding::pb::ColumnEncoding::kValues);
  auto stream = reader->read_stream(ReadBatchParams::range_full(), 10, 1, "");
  ASSERT_TRUE(stream.has_value());
  EXPECT_EQ(collect(std::move(*stream))->num_rows(), 0);
}

// Every 2.0 page stores its dictionary whole: the pages cut from one dictionary array keep
// only the entries their rows name, or 400 rows of a dictionary of 100 values of 1 KB
// written under a small page limit took 400 copies of the dictionary (40 MB).
TEST(FileWriter, PagesOfADictionaryColumnCarryOnlyTheEntriesTheyName) {
  std::vector<std::string> entries;
  // 100 entries of 1001 or 1002 bytes, about 100 KB in all. The letters repeat after 26 entries,
  // so the number at the end is what keeps them distinct.
  for (int k = 0; k < 100; ++k)
    entries.push_back(std::string(1000, char('a' + k % 26)) + std::to_string(k));
  std::vector<std::string_view> views(entries.begin(), entries.end());
  std::vector<int8_t> keys;
  // 37 and 100 share no factor, so any 100 rows in a row name each entry once, and neighbouring
  // rows name entries far apart. The largest key is 99, which fits an int8_t.
  for (int r = 0; r < kRows; ++r) keys.push_back(int8_t(r * 37 % 100));
  auto column = columnar::DictionaryArray::make(
                    columnar::Int8Array::from(std::move(keys)),
                    columnar::StringArray::from(std::span<const std::string_view>(views)))
                    .value();
  auto schema = columnar::Schema::make({columnar::Field::make("label", column->type())});
  auto batch = columnar::RecordBatch::make(schema, {column}).value();
  // The limit of 1 is raised to 1024 bytes, about the size of one entry, and so gives the smallest
  // pages. 20000 lies in between, and 32 MiB is the default.
  for (uint64_t limit : {uint64_t(1), uint64_t(20000), uint64_t(32) << 20}) {
    SCOPED_TRACE(limit);
    MemoryFile file;
    auto writer = make_writer(file, {.page_size_limit_bytes = limit});
    ASSERT_TRUE(writer->write_batch(*batch).has_value());
    ASSERT_TRUE(writer->finish().has_value());
    // The decoded values are 500 KB; one page with the whole dictionary 101 KB.
    EXPECT_LT(file.bytes().size(), 1u << 20);
    auto reader = open(file.scheduler());
    ASSERT_NE(reader, nullptr);
    expect_every_read_form(*reader, *batch);
  }
}

// Limits of a few bytes are legal settings; they are raised to a floor, so that 5,000 rows
// of nested lists (a page per item under limits of 1 byte, seventeen times the bytes of
// the data) cost about what they cost under the default limits.
TEST(FileWriter, TinyPageLimitsAreRaisedToAFloor) {
  // Each row is a list of three lists of three integers, so 5,000 rows hold 15,000 inner lists and
  // 45,000 values, numbered from 0 upwards; row 1 holds 9 to 17.
  const int64_t rows = 5000;
  std::vector<int32_t> inner_offsets{0}, outer_offsets{0}, values;
  for (int64_t r = 0; r < rows; ++r) {
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 3; ++j) values.push_back(int32_t(r * 9 + k * 3 + j));
      // The end of the inner list just filled, which is also the start of the next one.
      inner_offsets.push_back(int32_t(values.size()));
    }
    // Outer offsets count inner lists, not values. There is one inner offset more than there are
    // lists, hence the - 1: after row 0 there are four offsets and the outer list ends at 3.
    outer_offsets.push_back(int32_t(inner_offsets.size() - 1));
  }
  auto inner = columnar::ListArray::make(
                   std::move(inner_offsets), columnar::Int32Array::from(std::move(values)),
                   std::nullopt, columnar::Field::make("item", columnar::DataType::int32()))
                   .value();
  auto outer = columnar::ListArray::make(std::move(outer_offsets), inner, std::nullopt,
                                         columnar::Field::make("item", inner->type()))
                   .value();
  auto batch = columnar::RecordBatch::make(
                   columnar::Schema::make({columnar::Field::make("l", outer->type())}), {outer})
                   .value();
  for (QuarnFileVersion version : {QuarnFileVersion::V2_0, QuarnFileVersion::V2_1}) {
    SCOPED_TRACE(version.display());
    // Writes the batch under the given limits and returns the size of the file. It reads the file
    // back as well, so a small size cannot come from lost rows.
    auto size = [&](FileWriterConfig config) {
      config.file_version = version;
      MemoryFile file;
      auto writer = make_writer(file, std::move(config));
      EXPECT_TRUE(writer->write_batch(*batch).has_value());
      EXPECT_TRUE(writer->finish().has_value());
      auto reader = open(file.scheduler());
      EXPECT_NE(reader, nullptr);
      if (reader) expect_every_read_form(*reader, *batch);
      return file.bytes().size();
    };
    // With one top-level field the whole budget of 1 byte goes to it, and both limits are raised
    // to 1024.
    const size_t tiny = size({.cache_budget_bytes = 1, .page_size_limit_bytes = 1});
    const size_t plain = size({});
    // Leaves room for a fifth more bytes, since pages of a kilobyte still carry more descriptions
    // and padding than the large default pages.
    EXPECT_LT(double(tiny), 1.2 * double(plain)) << tiny << " bytes beside " << plain;
  }
}

TEST(FileWriter, BadBatchesAreRefusedBeforeAnyByteIsWritten) {
  MemoryFile file;
  auto batch = testing::sample_batch(20);
  auto writer = make_writer(file, {}, quarn_core::schema_from_arrow(*batch->schema()).value());
  auto without_vec = batch->drop_column("vec").value();
  auto missing = writer->write_batch(*without_vec);
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_NE(missing.error().to_string().find(
                "Cannot write batch.  The batch was missing the column `vec`"),
            std::string::npos);

  // Nulls in the non-nullable `id`, with the columns in another order than the schema's:
  // the check pairs columns with fields by name.
  auto nulls =
      columnar::Int32Array::from(std::vector<std::optional<int32_t>>(20, std::optional<int32_t>()));
  // The `id` column comes last here and is marked nullable in the batch's own schema, yet the
  // batch is refused: the writer goes by the schema it was created with. A check by position would
  // have compared `id` with the batch's first column, `vec`.
  auto reordered = columnar::RecordBatch::make(
                       std::make_shared<columnar::Schema>(columnar::Fields{
                           batch->schema()->fields()[3], batch->schema()->fields()[2],
                           batch->schema()->fields()[1],
                           columnar::Field::make("id", columnar::DataType::int32(), true)}),
                       {batch->column(3), batch->column(2), batch->column(1), nulls})
                       .value();
  auto null_error = writer->write_batch(*reordered);
  ASSERT_FALSE(null_error.has_value());
  EXPECT_NE(null_error.error().to_string().find(
                "The field `id` contained null values even though the field is marked non-null "
                "in the schema"),
            std::string::npos);
  // Both refusals came from the checks that run before any encoder is called, so no byte was
  // written and the writer was not marked as failed.
  EXPECT_EQ(writer->current_position().value(), 0u);
  // The refusals left the writer usable.
  ASSERT_TRUE(writer->write_batch(*batch).has_value());
  // Only the accepted batch counts; rows are added to the total after the encoders have taken
  // them.
  ASSERT_EQ(writer->finish().value(), 20u);
  auto reader = open(file.scheduler());
  ASSERT_NE(reader, nullptr);
  EXPECT_EQ(reader->num_rows(), 20u);
}

// A non-nullable item field inside a List or LargeList: a null item that a list holds is
// refused in both layouts with the legacy writer's text; one outside every list's offsets
// is never written and passes.
TEST(FileWriter, NullItemsOfNonNullableListItemsAreRefused) {
  using columnar::DataType;
  using columnar::Field;
  const std::vector<std::optional<int32_t>> items = {1, std::nullopt, 3, 4};
  // Builds the same lists with 32-bit or 64-bit offsets over one set of four items, of which the
  // second is null. The null check looks only at the items from the first offset to the last: {0,
  // 2, 3} covers 1, null, 3 and is refused, while {2, 3, 4} covers 3, 4 and passes.
  auto lists = [&](bool large, std::vector<int32_t> offsets) -> ArrayRef {
    auto values = columnar::Int32Array::from(items);
    if (!large) return columnar::ListArray::make(offsets, values).value();
    return columnar::LargeListArray::make(std::vector<int64_t>(offsets.begin(), offsets.end()),
                                          values)
        .value();
  };
  for (bool large : {false, true}) {
    for (QuarnFileVersion version : {QuarnFileVersion::V2_0, QuarnFileVersion::V2_1}) {
      SCOPED_TRACE(fmt::format("{} {}", large ? "LargeList" : "List", version.display()));
      auto item = Field::make("item", DataType::int32(), false);
      auto type = large ? DataType::large_list(item) : DataType::list(item);
      auto schema =
          quarn_core::schema_from_arrow(*columnar::Schema::make({Field::make("l", type, true)}))
              .value();
      // The batch carries the type of the column as built, while the writer holds the schema whose
      // item field is not nullable. The nulls are judged by the writer's schema.
      auto batch_of = [&](ArrayRef column) {
        return columnar::RecordBatch::make(
                   columnar::Schema::make({Field::make("l", column->type(), true)}), {column})
            .value();
      };
      MemoryFile file;
      auto writer = make_writer(file, {.file_version = version}, schema);
      // [1, null], [3]: the second item is held.
      auto refused = writer->write_batch(*batch_of(lists(large, {0, 2, 3})));
      ASSERT_FALSE(refused.has_value());
      EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput);
      EXPECT_NE(refused.error().to_string().find(
                    "The field `item` contained null values even though the field is marked "
                    "non-null in the schema"),
                std::string::npos)
          << refused.error().to_string();
      // [3], [4]: the null lies before the first offset.
      ASSERT_TRUE(writer->write_batch(*batch_of(lists(large, {2, 3, 4}))).has_value());
      // The two lists of the accepted batch; the refused one left no rows behind.
      ASSERT_EQ(writer->finish().value(), 2u);
      auto reader = open(file.scheduler());
      ASSERT_NE(reader, nullptr);
      auto stream = reader->read_stream(ReadBatchParams::range_full(), 10, 1, "");
      ASSERT_TRUE(stream.has_value());
      auto got = collect(std::move(*stream));
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(got->column(0)->null_count(), 0);
    }
  }
}

TEST(FileWriter, VersionsAndSchemaRules) {
  MemoryFile file;
  // The legacy version is refused in `create`, before a layout is built around the sink.
  auto legacy = FileWriter::create(file.writer(), "f", std::nullopt,
                                   {.file_version = QuarnFileVersion::Legacy});
  ASSERT_FALSE(legacy.has_value());
  EXPECT_EQ(legacy.error().to_string().find("Unsupported version: 0.1") != std::string::npos, true);

  auto batch = testing::sample_batch(5);
  auto schema = quarn_core::schema_from_arrow(*batch->schema()).value();
  auto next =
      FileWriter::create(file.writer(), "f", schema, {.file_version = QuarnFileVersion::Next});
  // The 2.1 layout's strategy serves "next" as well.
  EXPECT_TRUE(next.has_value()) << next.error();

  auto no_schema = make_writer(file);
  auto refused = no_schema->finish();
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().to_string().find(
                "No schema provided on writer open and no data provided.  Schema is unknown and "
                "file cannot be created"),
            std::string::npos);

  // Without a schema the first batch gives it; the field map follows the columns.
  auto from_batch = make_writer(file);
  ASSERT_TRUE(from_batch->write_batch(*batch).has_value());
  // Six pairs for four top-level fields: in a 2.0 file the struct owns a column besides those of
  // its two children.
  EXPECT_EQ(from_batch->field_column_map(), (std::vector<std::pair<uint32_t, uint32_t>>{
                                                {0, 0}, {1, 1}, {2, 2}, {3, 3}, {4, 4}, {5, 5}}));
  EXPECT_EQ(from_batch->file_version(), QuarnFileVersion::V2_0);
  ASSERT_TRUE(from_batch->finish().has_value());
  // A finished writer refuses a batch that it would have taken before.
  EXPECT_FALSE(from_batch->write_batch(*batch).has_value());
}

// A sink whose writes fail from the n-th on.
class FailingSink final : public quarn_io::Writer {
 public:
  // Writes are counted from 1, so FailingSink(2) lets the first write through and fails the second
  // and each later one; 1 fails them all.
  explicit FailingSink(size_t fail_from) : fail_from_(fail_from) {}
  Result<size_t> write(std::span<const char> data) override {
    if (++writes_ >= fail_from_)
      return std::unexpected(quarn_core::io_error_from_message("disk full"));
    // Only accepted bytes are counted, so `tell` does not move when a write fails.
    written_ += data.size();
    return data.size();
  }
  // Flushing and shutting down succeed, so an error that names the full disk can only have come
  // from `write`.
  Result<void> flush() override { return {}; }
  Result<void> shutdown() override { return {}; }
  Result<uint64_t> tell() const override { return written_; }

 private:
  size_t fail_from_;
  size_t writes_ = 0;
  uint64_t written_ = 0;
};

TEST(FileWriter, AFailedWriteEndsTheWriter) {
  auto batch = testing::sample_batch(50);
  auto writer = FileWriter::create(std::make_unique<FailingSink>(2), "f",
                                   quarn_core::schema_from_arrow(*batch->schema()).value(), {});
  ASSERT_TRUE(writer.has_value());
  // Pages are only written once encoders cut them; finishing writes them all.
  (void)(*writer)->write_batch(*batch);
  // The sink's own message is expected from `finish`, which holds as long as the batch above is
  // small enough to be held back by its encoders. Had a page failed in `write_batch`, the writer
  // would already be marked as failed, and `finish` would report that instead.
  auto finished = (*writer)->finish();
  ASSERT_FALSE(finished.has_value());
  EXPECT_NE(finished.error().to_string().find("disk full"), std::string::npos);
  // The failed `finish` leaves the writer closed for batches and global buffers alike.
  EXPECT_FALSE((*writer)->write_batch(*batch).has_value());
  EXPECT_FALSE((*writer)->append_global_buffer("x").has_value());
}

// Parts upload while the writer goes on with the next batches: a part that fails is
// reported by a later write or by the finish, which waits for every part, and the object
// is never completed.
TEST(FileWriter, AFailedPartUploadFailsTheFileAndLeavesNoObject) {
  using objstore::testing::Operation;
  // 16 values of 64 KiB make each batch 1 MiB of text.
  const std::string text(64 * 1024, 'q');
  const std::vector<std::string_view> values(16, text);
  auto schema = columnar::Schema::make(
      {columnar::Field::make("t", columnar::DataType::utf8(), /*nullable=*/false)});
  auto batch = columnar::RecordBatch::make(schema, {columnar::StringArray::from(values)}).value();
  const objstore::Path path = objstore::Path::from("data/parts.quarn");
  // 20 batches of 1 MiB make four 5 MiB parts and a last one at the finish.
  for (size_t failing_part : {1, 2, 4, 5}) {
    SCOPED_TRACE(failing_part);
    auto faults =
        std::make_shared<objstore::testing::FaultInjectingStore>(objstore::new_memory_store());
    // Slows every part down so that its upload is still running when the writer takes the next
    // batches; a failure then shows up after the call that handed the part over.
    faults->delay(Operation::PutPart, std::chrono::milliseconds(20));
    faults->fail_nth(Operation::PutPart, failing_part,
                     objstore::Error::generic("memory", "disk full"));
    quarn_io::ObjectStore store;
    store.inner = faults;
    store.scheme = "memory";
    FileWriterConfig config;
    // Raised to 1024 bytes, which a batch of 1 MiB far exceeds, so no batch is held back until the
    // finish.
    config.cache_budget_bytes = 1;  // a page per batch
    auto writer =
        FileWriter::create(quarn_io::ObjectWriter::create(store, path).value(), path.as_str(),
                           quarn_core::schema_from_arrow(*schema).value(), config)
            .value();
    // Keeps the first error, wherever it appears. The loop stops there, because a failed writer
    // answers later calls with a general message that no longer names the cause.
    std::optional<quarn_core::QuarnError> failure;
    for (int i = 0; i < 20 && !failure; ++i) {
      auto written = writer->write_batch(*batch);
      if (!written) failure = std::move(written).error();
    }
    // Called whether or not a write has failed, since `finish` must not complete the file in
    // either case.
    auto finished = writer->finish();
    ASSERT_FALSE(finished.has_value());
    // The finish's own error counts only if no batch reported one, as with a part that is still
    // uploading when the last batch is taken.
    if (!failure) failure = std::move(finished).error();
    EXPECT_EQ(failure->kind(), QuarnErrorKind::IO);
    EXPECT_NE(failure->to_string().find("disk full"), std::string::npos) << failure->to_string();
    EXPECT_FALSE(writer->write_batch(*batch).has_value());
    // Destroyed before the store is asked, so that the check below also covers whatever the writer
    // and its sink do when they go away.
    writer.reset();
    EXPECT_FALSE(faults->head(path).has_value());
  }
}

}  // namespace
}  // namespace quarn_file::v2
