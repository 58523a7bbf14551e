// The legacy layout end to end: page table, metadata and footer, the writer, the reader.

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "platform/columnar/compute/selection.h"
#include "platform/objstore/store_testing.h"
#include "quarn-file/index_reader.h"
#include "quarn-file/legacy_testing.h"
#include "quarn-file/schema.h"
#include "quarn-file/writer.h"
#include "quarn-io/encodings/page_testing.h"
#include "quarn-io/framed.h"
#include "quarn-io/object_reader.h"

namespace quarn_file {
namespace {

using columnar::ArrayRef;
using quarn_core::QuarnErrorKind;
using quarn_core::ReadBatchParams;
using v2::testing::MemoryFile;

using quarn_io::testing::StringWriter;

// Opens a fresh object reader over the test's in-memory object. Calling `value()` here keeps the
// read tests to one line, as opening is a precondition for them and not what they check.
quarn_io::ReaderPtr reader_of(const MemoryFile& file) {
  return quarn_io::open_object_reader(*file.settings, file.path).value();
}

// The pairs are laid out by field first and batch second, 16 bytes each. Entry (2, 1) therefore
// sits (2 * 2 + 1) * 16 = 80 bytes into the table, at byte 88 of the object.
TEST(LegacyPageTable, WritesDenseFieldMajorPairsAndReadsThemBack) {
  // Field 0 is a struct (no entry), 1 and 2 its children, two batches.
  PageTable table;
  // Position and length both vary with field and batch, so a table written or read with the two
  // axes swapped would give a different pair for (2, 1) than {201, 21}.
  for (int32_t b = 0; b < 2; ++b) {
    table.set(1, b, PageEntry{uint64_t(100 + b), uint64_t(10 + b)});
    table.set(2, b, PageEntry{uint64_t(200 + b), uint64_t(20 + b)});
  }
  MemoryFile file;
  {
    auto writer = file.writer();
    // Eight bytes of filler put the table at a non-zero position, which shows that the returned
    // position counts from the start of the object.
    ASSERT_TRUE(quarn_io::write_all(*writer, std::string(8, 'x')).has_value());
    auto position = write_page_table(table, *writer, 0);
    ASSERT_TRUE(position.has_value());
    EXPECT_EQ(*position, 8u);
    ASSERT_TRUE(writer->shutdown().has_value());
  }
  EXPECT_EQ(file.bytes().size(), 8u + 3 * 2 * 16);
  // Field 0 was never set, yet the layout has no gaps: its two batches take 2 * 16 = 32 zero
  // bytes, so a reader can find an entry by arithmetic alone.
  EXPECT_EQ(file.bytes().substr(8, 32), std::string(32, '\0'));
  // The arguments after the position are the lowest field id, the highest field id (inclusive) and
  // the number of batches. The table stores none of them, so the caller must pass the values it
  // was written with.
  auto read = read_page_table(reader_of(file), 8, 0, 2, 2);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  // An entry that was absent when written comes back as a present {0, 0}. That is why the count
  // below is 6, although four entries were set.
  EXPECT_EQ(read->get(0, 1), (PageEntry{0, 0}));
  EXPECT_EQ(read->get(2, 1), (PageEntry{201, 21}));
  EXPECT_EQ(read->num_entries(), 6u);

  StringWriter sink;
  EXPECT_EQ(write_page_table(PageTable{}, sink, 0).error().to_string().find("empty page table") !=
                std::string::npos,
            true);
  // The last argument is the field id that the first row of the table stands for. With an offset
  // of 5, field 3 would fall before the start of the table, so the write is refused.
  PageTable from3;
  from3.set(3, 0, {});
  auto offset = write_page_table(from3, sink, 5);
  EXPECT_EQ(offset.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_NE(
      offset.error().to_string().find("field_id_offset 5 is greater than the minimum field_id 3"),
      std::string::npos);
  auto inverted = read_page_table(reader_of(file), 8, 3, 2, 2);
  EXPECT_EQ(inverted.error().kind(), QuarnErrorKind::Internal);
  EXPECT_NE(inverted.error().to_string().find("max_field_id 2 is less than min_field_id 3"),
            std::string::npos);
  // A table claimed far larger than the object fails instead of allocating.
  EXPECT_FALSE(read_page_table(reader_of(file), 8, 0, 1 << 30, 1 << 30).has_value());
}

// Batch lengths are kept as running totals with a leading 0, so n batches take n + 1 offsets.
// These totals drive the row counts, the batch lengths and the splitting of a range into pieces.
TEST(LegacyMetadata, BatchOffsetsAndRanges) {
  Metadata m;
  for (int64_t rows : {100, 150, 0}) ASSERT_TRUE(m.push_batch_length(rows).has_value());
  EXPECT_EQ(m.batch_offsets, (std::vector<int32_t>{0, 100, 250, 250}));
  // A length is the difference of two neighbouring offsets: 250 - 100 = 150 for batch 1. Index 3
  // is one past the last batch and has no right-hand neighbour; it gives 0 and not an error.
  EXPECT_EQ(v1_batch_length(m.batch_offsets, 1), 150);
  EXPECT_EQ(v1_batch_length(m.batch_offsets, 2), 0);
  EXPECT_EQ(v1_batch_length(m.batch_offsets, 3), 0);
  EXPECT_EQ(m.num_batches(), 3);
  EXPECT_EQ(m.len(), 250);
  // 2^31 rows cannot be counted: refused, offsets unchanged.
  EXPECT_EQ(m.push_batch_length(int64_t(1) << 31).error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_EQ(m.batch_offsets.size(), 4u);

  using Pieces = std::vector<std::pair<int32_t, std::pair<uint64_t, uint64_t>>>;
  const std::vector<int32_t> offsets{0, 100, 250};
  // Each piece names a batch and a half-open row range counted from that batch's own start. Rows
  // 90 to 110 become 90..100 of batch 0 and, after subtracting its start of 100, 0..10 of batch 1.
  EXPECT_EQ(v1_range_to_batches(offsets, 90, 110).value(), (Pieces{{0, {90, 100}}, {1, {0, 10}}}));
  // A range that starts exactly on a boundary belongs to the batch that begins there. No empty
  // piece for batch 0 comes first.
  EXPECT_EQ(v1_range_to_batches(offsets, 100, 250).value(), (Pieces{{1, {0, 150}}}));
  auto out = v1_range_to_batches(offsets, 0, 251);
  EXPECT_EQ(out.error().kind(), QuarnErrorKind::IO);
  EXPECT_NE(out.error().to_string().find("Range 0..251 is out of bounds 250"), std::string::npos);
  // Batch 1 is empty here, so the offset 100 appears twice. A range starting at 100 goes straight
  // to batch 2, the last batch with that start.
  const std::vector<int32_t> empty_batch{0, 100, 100, 250};
  EXPECT_EQ(v1_range_to_batches(empty_batch, 100, 120).value(), (Pieces{{2, {0, 20}}}));
  // A range that passes over the empty batch does yield a piece {0, 0} for it. Code that consumes
  // the pieces has to accept one with no rows.
  EXPECT_EQ(v1_range_to_batches(empty_batch, 50, 120).value(),
            (Pieces{{0, {50, 100}}, {1, {0, 0}}, {2, {0, 20}}}));
  EXPECT_NE(v1_range_to_batches({}, 0, 1).error().to_string().find("out of bounds 0"),
            std::string::npos);

  // An empty record is an empty message; it reads back with a manifest position of 0.
  StringWriter sink;
  ASSERT_EQ(write_metadata(sink, Metadata{}).value(), 0u);
  // The four zero bytes are the length in front of the message; an empty message has no bytes
  // after it.
  EXPECT_EQ(sink.bytes, std::string(4, '\0'));
  auto back = v1_metadata_from_pb(metadata_to_pb(Metadata{})).value();
  EXPECT_EQ(back.manifest_position, std::optional<uint64_t>(0));
}

// Writes three batches, the last one empty, and compares each way of reading with rows generated
// afresh. The sample's values depend on the row number alone, so a slice of the generated table is
// the expected answer for a read of the same rows.
TEST(LegacyFile, WrittenFilesReadBackForEveryType) {
  MemoryFile file;
  auto rows = testing::write_legacy_sample(file, {100, 150, 0});
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  // Finishing the writer returns the number of rows in the file, 100 + 150 + 0.
  EXPECT_EQ(*rows, 250u);
  const std::string bytes = file.bytes();
  // The explicit length of 8 is needed because the literal contains zero bytes; without it the
  // string would end at the first one and be empty.
  EXPECT_EQ(bytes.substr(bytes.size() - 8), std::string("\0\0\x02\0QVRX", 8));

  auto reader = testing::open_legacy_sample(file);
  ASSERT_TRUE(reader.has_value()) << reader.error().to_string();
  const auto& r = **reader;
  EXPECT_EQ(r.metadata().batch_offsets, (std::vector<int32_t>{0, 100, 250, 250}));
  EXPECT_EQ(r.num_batches(), 3);
  EXPECT_EQ(r.len(), 250);
  // The 7 is the fragment id that `open_legacy_sample` passes in; it does not come from the file.
  EXPECT_EQ(r.debug(), "FileReader { fragment: 7, path: \"data/file.quarn\" }");
  // The dictionary values went to the file at finish; the stored schema records them.
  const auto all = testing::legacy_sample_batch(0, 250);
  // The range covers both filled batches, and the result must equal one batch of 250 rows. The
  // empty third batch adds nothing to it.
  auto whole = r.read_range(0, 250, r.schema());
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_TRUE(**whole == *all) << (*whole)->to_string();

  // Within one batch, across batches, by index (sorted, repeats kept), by batch.
  for (auto [start, end] :
       std::vector<std::pair<uint64_t, uint64_t>>{{90, 110}, {100, 250}, {3, 4}}) {
    auto got = r.read_range(start, end, r.schema());
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    EXPECT_TRUE(**got == **all->slice(int64_t(start), int64_t(end - start)))
        << start << ".." << end;
  }
  // The request is out of order and names row 120 twice. The result follows row order, 5, 120,
  // 120, so a caller that needs the order of its request must rearrange the rows itself.
  const std::vector<uint32_t> indices{120, 5, 120};
  auto taken = r.take(indices, r.schema());
  ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
  std::vector<columnar::RecordBatchRef> expect{*all->slice(5, 1), *all->slice(120, 1),
                                               *all->slice(120, 1)};
  EXPECT_TRUE(**taken == *columnar::compute::concat_batches(all->schema(), expect).value());
  // These parameters count rows within batch 1, not within the file. Batch 1 begins at table row
  // 100, so `range_from(140)` means its rows 140..150, which are table rows 240..250.
  for (auto params : {ReadBatchParams::range_to(7), ReadBatchParams::range_from(140),
                      ReadBatchParams::range_full()}) {
    auto got = r.read_batch(1, params, r.schema());
    ASSERT_TRUE(got.has_value()) << got.error().to_string();
    const int64_t s = params.kind() == ReadBatchParams::Kind::RangeFrom ? 140 : 0;
    const int64_t e = params.kind() == ReadBatchParams::Kind::RangeTo ? 7 : 150;
    EXPECT_TRUE(**got == **all->slice(100 + s, e - s));
  }
  // Taking no rows still gives a batch with the eight columns of the requested schema, so callers
  // need no special case for an empty selection.
  auto empty = r.take({}, r.schema());
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ((*empty)->num_rows(), 0);
  EXPECT_EQ((*empty)->num_columns(), 8);
  EXPECT_EQ(r.read_range(5, 5, r.schema()).value()->num_rows(), 0);
  // The sample carries statistics; ids that are not in them give none.
  EXPECT_FALSE(r.read_page_stats(std::vector<int32_t>{1000}).value().has_value());

  // Row 250 is one past the end. Among the offsets {0, 100, 250, 250} it falls at the last one,
  // which would be batch 3, while the file has batches 0 to 2. The error therefore speaks of a
  // batch and not of a row.
  auto past = r.take(std::vector<uint32_t>{250}, r.schema());
  EXPECT_EQ(past.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_NE(past.error().to_string().find("batch_id: 3 out of bounds"), std::string::npos);
  EXPECT_NE(r.read_range(0, 251, r.schema())
                .error()
                .to_string()
                .find("Range 0..251 is out of bounds 250"),
            std::string::npos);
  // A schema without fields is an error and not a batch without columns, since such a batch would
  // have nothing to take its row count from.
  EXPECT_NE(r.read_batch(0, ReadBatchParams::range_full(), quarn_core::Schema{})
                .error()
                .to_string()
                .find("no fields requested"),
            std::string::npos);
}

// Covers columns that are read in special ways: a null column, whose values are nulls by type, a
// dictionary column whose values were not loaded, and a list column read by row index.
TEST(LegacyFile, ProjectionsNullColumnsAndMissingDictionaries) {
  MemoryFile file;
  ASSERT_TRUE(testing::write_legacy_sample(file, {5}).has_value());
  auto reader = testing::open_legacy_sample(file).value();
  const auto& schema = reader->schema();
  quarn_core::Schema nothing{{*schema.field("nothing")}, {}};
  auto nulls = reader->read_batch(0, ReadBatchParams::range_full(), nothing);
  ASSERT_TRUE(nulls.has_value());
  EXPECT_EQ((*nulls)->num_rows(), 5);
  // The batch has rows 0 to 4, so index 5 is the first one outside. The null column checks its
  // indices like any other column, and the message names the 5 and not the valid 0.
  auto bad =
      reader->read_batch(0, ReadBatchParams::indices(columnar::UInt32Array::from({0, 5})), nothing);
  EXPECT_EQ(bad.error().kind(), QuarnErrorKind::IO);
  EXPECT_NE(bad.error().to_string().find("NullArray Reader: request([5]) out of range: [0..5]"),
            std::string::npos);

  // Works on a copy of the field with its dictionary values taken away. The keys in the file mean
  // nothing without those values, so the read must return an error and not an array with no
  // dictionary.
  quarn_core::Field d = *schema.field("d");
  d.dictionary->values = nullptr;
  auto unloaded = reader->read_batch(0, ReadBatchParams::range_full(), quarn_core::Schema{{d}, {}});
  EXPECT_FALSE(unloaded.has_value());

  // A list read by indices: two rows, offsets from 0.
  quarn_core::Schema l{{*schema.field("l")}, {}};
  // Row r of the sample has r % 3 list items, so rows 2 and 4 have two and one. In the file their
  // items lie at 1..3 and 3..4; the result packs them together, giving offsets 0, 2, 3.
  auto lists =
      reader->read_batch(0, ReadBatchParams::indices(columnar::UInt32Array::from({2, 4})), l);
  ASSERT_TRUE(lists.has_value()) << lists.error().to_string();
  auto list = columnar::downcast<columnar::ListArray>((*lists)->column(0));
  EXPECT_EQ(std::vector<int32_t>(list->value_offsets().begin(), list->value_offsets().end()),
            (std::vector<int32_t>{0, 2, 3}));
}

// The first open fills the cache. The store's counters are then reset, so the total at the end
// covers the second open alone and must be 0.
TEST(LegacyFile, ASecondOpenWithTheSameCacheReadsNothingOfTheTail) {
  MemoryFile file;
  ASSERT_TRUE(testing::write_legacy_sample(file, {10, 10}).has_value());
  quarn_core::FileMetadataCache cache{quarn_core::new_sized_cache<quarn_core::MetadataCacheKey>(64),
                                      {}};
  ASSERT_TRUE(testing::open_legacy_sample(file, &cache).has_value());
  file.store->reset();
  auto again = testing::open_legacy_sample(file, &cache);
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(file.store->total(), 0u);
}

// Follows one writer through an empty call, a call with two batches and a refused batch, then
// shows that it still accepts good data. A second writer shows what finishing without data does.
TEST(LegacyFileWriter, BatchRulesAndRefusals) {
  MemoryFile file;
  auto writer =
      FileWriter::create(*file.settings, file.path, testing::legacy_sample_schema()).value();
  ASSERT_TRUE(writer->write({}).has_value());
  std::vector<columnar::RecordBatchRef> two{testing::legacy_sample_batch(0, 10),
                                            testing::legacy_sample_batch(10, 5)};
  // Batches passed in one call are joined into one batch of the file: 10 + 5 rows give the offsets
  // {0, 15}, not {0, 10, 15}.
  ASSERT_TRUE(writer->write(two).has_value());
  EXPECT_EQ(writer->metadata().batch_offsets, (std::vector<int32_t>{0, 15}));
  // A struct gets no entry; its children do.
  const auto& schema = writer->schema();
  EXPECT_FALSE(writer->page_table().get(schema.field("s")->id, 0).has_value());
  EXPECT_TRUE(writer->page_table().get(schema.field("s")->children[0].id, 0).has_value());

  // A null in the non-nullable `id` is refused before any byte is written.
  auto batch = testing::legacy_sample_batch(0, 3);
  auto ids = columnar::Int32Array::from(std::vector<std::optional<int32_t>>{1, std::nullopt, 3});
  std::vector<ArrayRef> columns;
  for (int i = 0; i < batch->num_columns(); ++i) columns.push_back(batch->column(i));
  columns[0] = ids;
  auto fields = batch->schema()->fields();
  // The batch's own field is declared nullable so that the batch can be built around the null. The
  // writer's schema still says non-null, so the refusal has to come from the writer looking at the
  // values.
  fields[0] = std::make_shared<const columnar::Field>("id", columnar::DataType::int32(), true);
  auto nulls = columnar::RecordBatch::make(columnar::Schema::make(fields), columns).value();
  // The position is taken just before the refused call; finding it unchanged afterwards proves
  // that no page of the batch went out.
  const uint64_t before = writer->tell().value();
  auto refused = writer->write(std::vector<columnar::RecordBatchRef>{nulls});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_NE(refused.error().to_string().find(
                "The field `id` contained null values even though the field is marked non-null "
                "in the schema"),
            std::string::npos)
      << refused.error().to_string();
  EXPECT_EQ(writer->tell().value(), before);
  // The same column declared nullable but without nulls is written.
  columns[0] = columnar::Int32Array::from({1, 2, 3});
  auto declared = columnar::RecordBatch::make(columnar::Schema::make(fields), columns).value();
  EXPECT_TRUE(writer->write(std::vector<columnar::RecordBatchRef>{declared}).has_value());

  // A writer that never got a batch cannot finish.
  MemoryFile other;
  // With no batch there are no page entries, so finishing fails with the same message that
  // `write_page_table` gives for an empty table.
  auto idle =
      FileWriter::create(*other.settings, other.path, testing::legacy_sample_schema()).value();
  EXPECT_NE(idle->finish().error().to_string().find("empty page table"), std::string::npos);
}

// The number of calls with rows in them decides the number of batches in the file. Readers address
// pages by batch number, so the offsets and the page table must advance together.
TEST(LegacyFileWriter, OneFileBatchPerCall) {
  MemoryFile file;
  auto writer =
      FileWriter::create(*file.settings, file.path, testing::legacy_sample_schema()).value();
  std::vector<columnar::RecordBatchRef> together{testing::legacy_sample_batch(0, 3),
                                                 testing::legacy_sample_batch(3, 4)};
  ASSERT_TRUE(writer->write(together).has_value());
  EXPECT_EQ(writer->metadata().batch_offsets, (std::vector<int32_t>{0, 7}));
  // The same rows in two calls give two batches: after the joint call ends at 7, the next two end
  // at 7 + 3 = 10 and 10 + 4 = 14.
  for (const auto& batch : together) ASSERT_TRUE(writer->write(std::span(&batch, 1)).has_value());
  EXPECT_EQ(writer->metadata().batch_offsets, (std::vector<int32_t>{0, 7, 10, 14}));
  // An empty call changes neither the bytes nor the batches.
  const uint64_t before = writer->tell().value();
  ASSERT_TRUE(writer->write({}).has_value());
  EXPECT_EQ(writer->tell().value(), before);
  EXPECT_EQ(writer->metadata().batch_offsets.size(), 4u);
  ASSERT_TRUE(writer->write(together).has_value());
  // The page table has batch 3 (the fourth) after the empty call, not batch 4.
  const int32_t id = writer->schema().field("id")->id;
  EXPECT_TRUE(writer->page_table().get(id, 3).has_value());
  EXPECT_FALSE(writer->page_table().get(id, 4).has_value());
}

// A call is checked as a whole before it writes anything. Were the batches checked one at a time
// while writing, a bad second batch would leave pages of the first in the file with no batch to
// own them.
TEST(LegacyFileWriter, RefusalsComeBeforeAnyByte) {
  using columnar::DataType;
  using columnar::Field;
  // A nullable struct with a non-nullable child.
  auto schema_with = [](bool child_nullable) {
    // Nullability of the child is the one thing that differs between the two schemas: false for
    // the writer, true for the batches given to it.
    const auto child = Field::make("x", DataType::int32(), child_nullable);
    return columnar::Schema::make({Field::make("id", DataType::int32(), false),
                                   Field::make("s", DataType::struct_({child}), true)});
  };
  MemoryFile file;
  auto writer = FileWriter::create(*file.settings, file.path,
                                   quarn_core::schema_from_arrow(*schema_with(false)).value())
                    .value();
  // Batches declare the child nullable; the writer judges the values.
  const auto loose = schema_with(true);
  // Builds a batch from an id column and the child values. The struct itself is made without
  // nulls, so a null in `xs` is a null of the child and not of its parent.
  auto make = [&](ArrayRef ids, ArrayRef xs) {
    auto s =
        columnar::StructArray::make({Field::make("x", DataType::int32(), true)}, {std::move(xs)})
            .value();
    return columnar::RecordBatch::make(loose, {std::move(ids), s}).value();
  };
  const auto ids = columnar::Int32Array::from({1, 2});
  const auto good = make(ids, columnar::Int32Array::from({5, 6}));
  // Every struct row is valid; one child value is null.
  const auto hole =
      make(ids, columnar::Int32Array::from(std::vector<std::optional<int32_t>>{5, std::nullopt}));
  // This batch has `id` as a 64-bit integer where the writer expects 32 bits, and it has no `s`.
  // The case asks just that the message mention `id`.
  const auto other = columnar::RecordBatch::make(
                         columnar::Schema::make({Field::make("id", DataType::int64(), false)}),
                         {columnar::Int64Array::from({1, 2})})
                         .value();
  struct Case {
    columnar::RecordBatchRef batch;
    std::string text;
  };
  const std::vector<Case> cases = {
      {hole,
       "The field `x` contained null values even though the field is marked non-null in the "
       "schema"},
      {other, "id"},
  };
  for (const Case& c : cases) {
    // The good batch comes first in the call: nothing of it is written either.
    std::vector<columnar::RecordBatchRef> call{good, c.batch};
    auto refused = writer->write(call);
    ASSERT_FALSE(refused.has_value()) << c.text;
    EXPECT_NE(refused.error().to_string().find(c.text), std::string::npos)
        << refused.error().to_string();
    // Position 0 and empty offsets hold for both cases because one writer serves them in turn: the
    // first refusal leaves no trace for the second.
    EXPECT_EQ(writer->tell().value(), 0u);
    EXPECT_TRUE(writer->metadata().batch_offsets.empty());
  }
  // The good batch is accepted once it comes alone, so the earlier refusals were due to its
  // companions and did not put the writer in a failed state.
  ASSERT_TRUE(writer->write(std::span(&good, 1)).has_value());
}

// An index batch is written like a data batch, and the call returns the file position at which its
// pages start. That lets an index keep the position as a pointer to its batch.
TEST(LegacyFileWriter, IndexBatchesReturnWhereTheirPagesBegin) {
  MemoryFile file;
  auto writer =
      FileWriter::create(*file.settings, file.path, testing::legacy_sample_schema()).value();
  EXPECT_EQ(writer->write_index_batch(testing::legacy_sample_batch(0, 5)).value(), 0u);
  const uint64_t first_pages = writer->tell().value();
  EXPECT_GT(first_pages, 0u);
  // The second batch starts where the first one ended, so the returned value equals the position
  // read between the calls.
  EXPECT_EQ(writer->write_index_batch(testing::legacy_sample_batch(5, 2)).value(), first_pages);
  EXPECT_EQ(writer->metadata().batch_offsets, (std::vector<int32_t>{0, 5, 7}));
  ASSERT_TRUE(writer->finish().has_value());
  // Once the writer has finished, the footer is in place, and a further batch is refused.
  EXPECT_FALSE(writer->write_index_batch(testing::legacy_sample_batch(7, 1)).has_value());
}

// Two list arrays are written as one page of offsets and one page of items. The second array
// starts at item 3, so its offsets have to be shifted to follow the items of the first.
TEST(LegacyFileWriter, ListOffsetsOfSlicedArraysAreRebased) {
  auto item = columnar::Int64Array::from(std::vector<int64_t>{0, 1, 2, 3, 4, 5, 6, 7});
  auto a = columnar::ListArray::make({0, 2, 5}, item).value();
  auto b = columnar::ListArray::make({3, 4, 7}, item).value();
  auto field = quarn_core::field_from_arrow(columnar::Field("l", a->type(), true)).value();
  int32_t next = 0;
  // Numbers the list 0 and its item field 1; these are the ids used to look up the page entries
  // below.
  quarn_core::field_assign_ids(field, -1, next);
  StringWriter sink;
  PageTable table;
  std::vector<ArrayRef> arrays{a, b};
  ASSERT_TRUE(write_field_pages(sink, field, arrays, 0, table).has_value());
  // The list has 2 + 2 rows and so 5 offsets. The item page holds the values the lists refer to, 5
  // from the first array and 7 - 3 = 4 from the second, 9 in total, although `item` has 8 and some
  // are written twice.
  EXPECT_EQ(table.get(0, 0)->length, 5u);
  EXPECT_EQ(table.get(1, 0)->length, 9u);
  std::vector<int32_t> stored(5);
  // The offsets page is the first thing in the sink, 5 entries of 4 bytes. The second array's 3,
  // 4, 7 become 5, 6, 9: subtract its first offset, 3, then add the 5 items already written.
  std::memcpy(stored.data(), sink.bytes.data(), 20);
  EXPECT_EQ(stored, (std::vector<int32_t>{0, 2, 5, 6, 9}));
}

}  // namespace
}  // namespace quarn_file

namespace quarn_file {
namespace {

// The index reader wraps a legacy file reader and takes its counts from the batch offsets in the
// metadata. Ranges are given in rows of the whole file, and columns by name.
TEST(LegacyIndexReader, CountsFromTheBatchOffsetsAndReadsRanges) {
  v2::testing::MemoryFile file;
  ASSERT_TRUE(testing::write_legacy_sample(file, {100, 150}).has_value());
  LegacyIndexReader index(testing::open_legacy_sample(file).value());
  EXPECT_EQ(index.num_rows(), 250u);
  EXPECT_EQ(index.num_batches(), 2u);
  auto batch = index.read_record_batch(1, 0);
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  EXPECT_EQ((*batch)->num_rows(), 150);
  const std::vector<std::string> names{"id"};
  auto ids = index.read_range(90, 110, std::span<const std::string>(names));
  ASSERT_TRUE(ids.has_value()) << ids.error().to_string();
  EXPECT_EQ((*ids)->num_columns(), 1);
  // In the sample `id` equals the row number, so a first value of 90 shows that the range, which
  // crosses from batch 0 to batch 1, starts at the right row.
  EXPECT_EQ(columnar::downcast<columnar::Int32Array>((*ids)->column(0))->value(0), 90);
  const std::vector<std::string> unknown{"nope"};
  auto refused = index.read_range(0, 1, std::span<const std::string>(unknown));
  EXPECT_NE(refused.error().to_string().find("Column nope does not exist"), std::string::npos);

  // A file whose metadata has no batch offsets counts 0 and 0.
  auto reader = testing::open_legacy_sample(file).value();
  // Builds a reader by hand from the parts of an opened one, exchanging the metadata for a default
  // record. The file itself still has its two batches, so the zeros below come from the metadata.
  auto bare = std::make_shared<const FileReader>(reader->schema(), reader->object_reader(),
                                                 std::make_shared<const Metadata>(),
                                                 reader->page_table(), nullptr, 0);
  LegacyIndexReader none(bare);
  EXPECT_EQ(none.num_rows(), 0u);
  EXPECT_EQ(none.num_batches(), 0u);
}

// Follows the stored pointers by hand: the metadata gives the position of the manifest, the
// manifest gives the fields, and the dictionary field leads to its values elsewhere in the file.
TEST(LegacyFile, TheStoredSchemaCarriesTheDictionaryPositions) {
  v2::testing::MemoryFile file;
  ASSERT_TRUE(testing::write_legacy_sample(file, {4}).has_value());
  auto reader = quarn_io::open_object_reader(*file.settings, file.path).value();
  auto metadata = read_v1_metadata(reader).value();
  // The position is dereferenced without a check, which relies on the finished sample file having
  // recorded one.
  auto manifest = quarn_io::read_framed_message<::quarn::file::SchemaManifest>(
      *reader, *metadata->manifest_position);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().to_string();
  EXPECT_EQ(manifest->data_format().version(), "0.1");
  auto schema = fields_from_pb(manifest->fields()).value();
  ASSERT_TRUE(schema.field("d")->dictionary.has_value());
  EXPECT_EQ(schema.field("d")->dictionary->length, 3u);
  // The manifest describes the dictionary, three entries here, and this call reads the values
  // through the object reader and attaches them to the field.
  ASSERT_TRUE(populate_schema_dictionary(schema, reader).has_value());
  EXPECT_TRUE(*schema.field("d")->dictionary->values ==
              *testing::legacy_sample_schema().field("d")->dictionary->values);

  quarn_core::Field floats = *schema.field("d");
  // Changes the type alone and leaves the recorded dictionary as it was, so the refusal is about
  // the value type and not about where the values lie.
  floats.logical_type =
      quarn_core::logical_type_from_arrow(
          columnar::DataType::dictionary(columnar::DataType::int8(), columnar::DataType::float32()))
          .value();
  auto refused = load_field_dictionary(floats, reader);
  EXPECT_NE(refused.error().to_string().find("Does not support Float32 as dictionary value type"),
            std::string::npos)
      << refused.error().to_string();
}

}  // namespace
}  // namespace quarn_file

namespace quarn_file {
namespace {

// Holds each read until another one is in flight beside it (or two seconds pass),
// and records the most that were in flight at once.
class OverlapStore final : public objstore::testing::WrappingStore {
 public:
  using WrappingStore::WrappingStore;
  // Off until the test sets it, so that the reads made while opening the file are not held up.
  std::atomic<bool> armed{false};
  // The highest count so far; it is not reset between the parts of the test.
  std::atomic<int> most{0};
  // Stays true once two reads have met, until the test clears it. It is also the condition that
  // releases waiting reads.
  std::atomic<bool> overlapped{false};

  // Runs ahead of each store operation; reads are held here, while other operations pass at once.
  // Waiting releases the mutex, which is what lets a second read enter: the first counts 1 and
  // waits, the second counts 2, sets the flag and wakes it. If no second read comes, the wait ends
  // after two seconds, so sequential reading fails the test's check and does not hang it.
  objstore::Result<void> before(objstore::testing::Operation op) override {
    if (op != objstore::testing::Operation::Get || !armed) return {};
    std::unique_lock lock(mu_);
    const int now = ++in_flight_;
    // Reading and storing the maximum are two steps; they cannot interleave with another read's
    // because the mutex is held.
    most = std::max(most.load(), now);
    if (now > 1) overlapped = true;
    changed_.notify_all();
    changed_.wait_for(lock, std::chrono::seconds(2), [&] { return overlapped.load(); });
    --in_flight_;
    return {};
  }

 protected:
  std::string name() const override { return "OverlapStore"; }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  // Guarded by `mu_`. It counts reads held in `before`, and drops again when a read goes on to the
  // store.
  int in_flight_ = 0;
};

// Shows that reads overlap across batches, across groups of taken rows and across fields, and that
// results still come out in order however the reads finish.
TEST(LegacyFile, ReadsOfFieldsBatchesAndGroupsRunSideBySideInRequestOrder) {
  MemoryFile file;
  ASSERT_TRUE(testing::write_legacy_sample(file, {100, 150, 0}).has_value());
  // The sample is written through the plain store, and a second settings object then puts the
  // overlapping store around the same data for reading.
  auto overlap = std::make_shared<OverlapStore>(file.store);
  auto settings = std::make_shared<quarn_io::ObjectStore>();
  settings->inner = overlap;
  settings->scheme = "memory";
  auto schema = testing::legacy_sample_schema();
  const int32_t max_id = *quarn_core::schema_max_field_id(schema.fields);
  auto reader = FileReader::open(*settings, file.path, schema, 0, 0, max_id).value();
  const auto all = testing::legacy_sample_batch(0, 250);

  // One projected field per read, so only batches (or groups) can overlap.
  const auto id_only =
      quarn_core::project_schema_columns(schema, std::vector<std::string>{"id"}).value();
  overlap->armed = true;
  // Rows 90 to 110 touch batches 0 and 1, so one column needs two reads. The checks on the first
  // and the last value show that the pieces were joined in batch order.
  auto range = reader->read_range(90, 110, id_only);
  ASSERT_TRUE(range.has_value()) << range.error().to_string();
  EXPECT_TRUE(overlap->overlapped);
  EXPECT_EQ(columnar::downcast<columnar::Int32Array>((*range)->column(0))->value(0), 90);
  EXPECT_EQ(columnar::downcast<columnar::Int32Array>((*range)->column(0))->value(19), 109);

  // Without clearing the flag, the overlap seen in the previous part would satisfy the next check,
  // and reads would no longer wait for each other.
  overlap->overlapped = false;
  // Row 5 lies in batch 0 and row 120 in batch 1, which makes two groups to read. The repeated 120
  // belongs to the second.
  auto taken = reader->take(std::vector<uint32_t>{120, 5, 120}, id_only);
  ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
  EXPECT_TRUE(overlap->overlapped);
  auto ids = columnar::downcast<columnar::Int32Array>((*taken)->column(0));
  EXPECT_EQ(std::vector<int32_t>(ids->values().begin(), ids->values().end()),
            (std::vector<int32_t>{5, 120, 120}));

  overlap->overlapped = false;
  // One batch with the full schema: what can overlap here are the reads of different fields.
  auto batch = reader->read_batch(0, ReadBatchParams::range_full(), reader->schema());
  ASSERT_TRUE(batch.has_value()) << batch.error().to_string();
  EXPECT_TRUE(overlap->overlapped);
  EXPECT_TRUE(**batch == **all->slice(0, 100));
  EXPECT_LE(size_t(overlap->most.load()), reader->object_reader()->io_parallelism());
}

// Writes `batch` as one legacy file and opens it with the schema it was written with.
std::shared_ptr<const FileReader> write_and_open(const MemoryFile& file,
                                                 const columnar::RecordBatchRef& batch) {
  auto schema = quarn_core::schema_from_arrow(*batch->schema()).value();
  auto writer = FileWriter::create(*file.settings, file.path, schema).value();
  // `EXPECT_TRUE` and not `ASSERT_TRUE`, because the fatal form returns from the function without
  // a value and so cannot be used in one that returns a reader.
  EXPECT_TRUE(writer->write(std::vector<columnar::RecordBatchRef>{batch}).has_value());
  EXPECT_TRUE(writer->finish().has_value());
  // Computed before the call that moves `schema` away. Inside the argument list the order of
  // evaluation is not fixed, and the ids could be read from a schema already moved from.
  const int32_t max_id = *quarn_core::schema_max_field_id(schema.fields);
  return FileReader::open(*file.settings, file.path, std::move(schema), 0, 0, max_id).value();
}

// A list below a struct is built with the item field the file stores: a list of
// non-nullable items used to be read as one of nullable items, which the struct refused.
TEST(LegacyFile, ListsOfNonNullableItemsReadBackBelowStructs) {
  auto item = std::make_shared<const columnar::Field>("item", columnar::DataType::int32(), false);
  // Offsets 0, 2, 2, 3 make three rows: [1, 2], an empty list and [3].
  auto lists = columnar::ListArray::make({0, 2, 2, 3}, columnar::Int32Array::from({1, 2, 3}),
                                         std::nullopt, item)
                   .value();
  columnar::Fields fields{std::make_shared<const columnar::Field>("l", lists->type(), false)};
  auto structs = columnar::StructArray::make(fields, {lists}).value();
  // The same list column appears below a struct and at the top level, so both ways of building it
  // are compared with what was written.
  auto schema = columnar::Schema::make(
      {std::make_shared<const columnar::Field>("s", structs->type(), false),
       std::make_shared<const columnar::Field>("top", lists->type(), false)});
  auto batch = columnar::RecordBatch::make(schema, {structs, lists}).value();
  MemoryFile file;
  auto reader = write_and_open(file, batch);
  auto whole = reader->read_range(0, 3, reader->schema());
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_TRUE(**whole == *batch) << (*whole)->to_string();
  // Taking by index goes through a different read path than a range. Leaving out the empty row 1
  // means the list offsets have to be built anew.
  auto taken = reader->take(std::vector<uint32_t>{0, 2}, reader->schema());
  ASSERT_TRUE(taken.has_value()) << taken.error().to_string();
  EXPECT_EQ((*taken)->column(0)->type(), structs->type());
}

// Pages keep no nulls of fixed-width columns: such a null reads back as 0, whatever its slot
// held, and the page statistics say so too (no null, bounds that take in 0), so that an
// answer does not depend on whether they are used.
TEST(LegacyFile, NullsOfFixedWidthColumnsReadAsZeroAndTheirStatisticsAgree) {
  using columnar::DataType;
  // 5, a null whose slot holds -9, 7.
  columnar::ArrayData parts;
  parts.type = DataType::int32();
  parts.length = 3;
  parts.buffers.push_back(columnar::Buffer::from_vector(std::vector<int32_t>{5, -9, 7}));
  // One bit per row, lowest bit first: 0b101 marks rows 0 and 2 valid and row 1 null. The array is
  // assembled from buffers so that the null's slot can hold -9, which must show up neither in the
  // data nor in the bounds.
  parts.nulls = columnar::Buffer::from_vector(std::vector<uint8_t>{0b101});
  auto ints = columnar::make_array(columnar::ArrayData::make(std::move(parts)).value());
  auto doubles =
      columnar::Float64Array::from(std::vector<std::optional<double>>{2.5, std::nullopt, 4});
  // Here the valid values are all negative, so the null read as 0 moves the upper bound. In the
  // column before, with positive values, it moves the lower one.
  auto negative =
      columnar::Float32Array::from(std::vector<std::optional<float>>{-3, std::nullopt, -1});
  auto days = columnar::Date32Array::from(std::vector<std::optional<int32_t>>{-2, std::nullopt, 9});
  auto flags =
      columnar::BooleanArray::from(std::vector<std::optional<bool>>{true, std::nullopt, true});
  auto text = columnar::StringArray::from(
      std::vector<std::optional<std::string_view>>{"b", std::nullopt, "c"});
  const std::vector<ArrayRef> columns = {ints, doubles, negative, days, flags, text};
  columnar::Fields fields;
  for (size_t i = 0; i < columns.size(); ++i)
    fields.push_back(
        std::make_shared<const columnar::Field>(fmt::format("c{}", i), columns[i]->type()));
  auto batch = columnar::RecordBatch::make(columnar::Schema::make(fields), columns).value();
  MemoryFile file;
  auto reader = write_and_open(file, batch);
  auto read = reader->read_range(0, 3, reader->schema()).value();
  EXPECT_EQ(read->column(0)->to_string(), columnar::Int32Array::from({5, 0, 7})->to_string());
  EXPECT_EQ(read->column(3)->to_string(), columnar::Date32Array::from({-2, 0, 9})->to_string());
  EXPECT_EQ(read->column(4)->to_string(),
            columnar::BooleanArray::from(std::vector<std::optional<bool>>{true, false, true})
                ->to_string());
  // The string column is the contrast: its null survives the round trip.
  EXPECT_EQ(read->column(5)->null_count(), 1);

  std::vector<int32_t> ids;
  for (const auto& field : reader->schema().fields) ids.push_back(field.id);
  auto stats = reader->read_page_stats(ids).value();
  ASSERT_TRUE(stats.has_value());
  struct Want {
    int64_t null_count;
    std::string min, max;
  };
  // One row per column, in the order of `columns`. The integers read back as 5, 0, 7 and so have
  // bounds 0 and 7 with no null. The string column keeps its null, so its count is 1 and its
  // bounds come from "b" and "c" alone.
  const std::vector<Want> want = {{0, "0", "7"},  {0, "-0", "4"},       {0, "-3", "0"},
                                  {0, "-2", "9"}, {0, "false", "true"}, {1, "b", "c"}};
  ASSERT_EQ((*stats)->num_columns(), int(want.size()));
  for (size_t c = 0; c < want.size(); ++c) {
    SCOPED_TRACE(fields[c]->type().to_string());
    // The statistics of a column are a struct with the null count, the minimum and the maximum, in
    // that order. The bounds have the column's own type; comparing them as text lets one table of
    // expectations serve the six types.
    const auto& column = static_cast<const columnar::StructArray&>(*(*stats)->column(int(c)));
    EXPECT_EQ(static_cast<const columnar::Int64Array&>(*column.field(0)).value(0),
              want[c].null_count);
    EXPECT_NE(column.field(1)->to_string().find(want[c].min), std::string::npos)
        << column.field(1)->to_string();
    EXPECT_NE(column.field(2)->to_string().find(want[c].max), std::string::npos)
        << column.field(2)->to_string();
  }
}

}  // namespace
}  // namespace quarn_file
