/*
 * Exercises the write of new fragments from batch stream to stored files, on a table fixture whose
 * object store counts its operations. Column values are numbered from 0, so a read back shows a
 * lost, repeated or misplaced row. A recording progress object counts files begun and closed and
 * can refuse one, which produces a failure in the middle of a write. The later tests mark a column
 * as blob storage, which divides the write into two halves fed from one source, and check that
 * they cut alike, fail together and do not block each other.
 */
#include "quarn/dataset/write/write.h"

#include <gtest/gtest.h>

#include <mutex>
#include <numeric>

#include "quarn/dataset/fragment.h"
#include "quarn/dataset/fragment_reader.h"
#include "quarn/dataset/fragment_testing.h"

namespace quarn {
namespace {

using objstore::testing::Operation;
using quarn_core::QuarnErrorKind;
using quarn_core::Schema;
using quarn_encoding::QuarnFileVersion;
using quarn_table::Fragment;
using testing::FragmentFixture;

// Batches of `sizes` rows of the columns of `schema`, numbered on from 0.
WriteStream stream_of(const Schema& schema, std::vector<uint32_t> sizes) {
  std::vector<columnar::RecordBatchRef> batches;
  // `first` runs on across batches: sizes {4, 4, 1} give rows 0 to 3, 4 to 7 and 8, one unbroken
  // count whatever the batch borders.
  uint32_t first = 0;
  for (uint32_t rows : sizes) {
    batches.push_back(testing::rows_batch(schema, first, rows));
    first += rows;
  }
  return {quarn_core::schema_to_arrow(schema),
          quarn_sql::BatchStream::from_values(std::move(batches))};
}

// Splits `rows` into batches of `size` with the rest in a last shorter one: 25 by 4 gives six
// batches of 4 and one of 1. `size` must not be 0, and 0 rows give an empty list.
std::vector<uint32_t> batches_of(uint32_t rows, uint32_t size) {
  std::vector<uint32_t> out(rows / size, size);
  if (rows % size) out.push_back(rows % size);
  return out;
}

std::vector<uint64_t> row_counts(const std::vector<Fragment>& fragments) {
  std::vector<uint64_t> out;
  for (const Fragment& f : fragments) out.push_back(f.physical_rows.value_or(0));
  return out;
}

// Records the progress calls; fails `begin` of the file numbered `fail_begin` (from 1).
class RecordingProgress final : public FragmentWriteProgress {
 public:
  std::string debug() const override { return "RecordingProgress"; }
  Result<void> begin(const Fragment&) override {
    std::lock_guard lock(mu);
    // The count is raised before the comparison, so the first file is number 1 and the default
    // `fail_begin` of 0 refuses nothing. A refused call still counts as a begin.
    if (++begins == fail_begin)
      return std::unexpected(quarn_core::QuarnError::io(
          quarn_core::make_boxed_error(quarn_core::MessageError("begin refused"))));
    return {};
  }
  Result<void> complete(const Fragment&) override {
    std::lock_guard lock(mu);
    ++completes;
    return {};
  }
  // The two halves of a blob write can call in at once, so the counters are changed under this
  // lock. Tests read them without it, after the write has returned.
  std::mutex mu;
  int begins = 0;
  int completes = 0;
  int fail_begin = 0;
};

class WriteFragments : public ::testing::Test {
 protected:
  Result<NewFragments> write(std::vector<uint32_t> sizes, WriteSettings settings,
                             const Dataset* dataset = nullptr) {
    return write_new_fragments(dataset, fixture_.store(), fixture_.base(), fixture_.schema(),
                               stream_of(fixture_.schema(), std::move(sizes)), std::move(settings));
  }
  // Reads column "a" back through a dataset made of just these fragments and joins the values in
  // fragment order. Comparing the result with 0, 1, 2 and on therefore checks the order of the
  // files as well as their contents.
  std::vector<int32_t> column_a(const std::vector<Fragment>& fragments) {
    std::vector<int32_t> out;
    Dataset dataset = fixture_.dataset(fragments);
    auto shared = std::make_shared<const Dataset>(dataset);
    for (const Fragment& f : fragments) {
      DatasetFragment fragment{f, shared};
      auto reader = fragment.open(fixture_.projection({0}), {});
      EXPECT_TRUE(reader.has_value()) << reader.error();
      auto tasks = reader->read_all(1000);
      EXPECT_TRUE(tasks.has_value());
      auto batch = collect_tasks(**tasks, 2, reader->output_schema());
      EXPECT_TRUE(batch.has_value()) << batch.error();
      auto values = testing::int_column(**batch, "a");
      out.insert(out.end(), values.begin(), values.end());
    }
    return out;
  }
  // An upload may go out as a single put or as a multipart one, so both are counted. The counts
  // add up over a test until `reset` is called.
  size_t puts() {
    return fixture_.counting().count(Operation::Put) +
           fixture_.counting().count(Operation::PutMultipart);
  }

  FragmentFixture fixture_;
};

TEST_F(WriteFragments, FilesAreCutAtTheRowLimitAcrossBatchBordersAndReadBack) {
  struct Case {
    std::vector<uint32_t> sizes;
    std::optional<QuarnFileVersion> version;
    uint64_t limit, group;
    std::vector<uint64_t> rows;
  };
  // In the first two, the limit of 10 falls inside the third batch, rows 8 to 11, which is split
  // between two files. In the third, the group of 5000 is lowered to 2000. In the last, groups of
  // 300 end at 900 and 1200; the limit of 1000 is tested at a group border, so files get 1200 rows
  // and the last keeps 2500 - 2400 = 100.
  const Case cases[] = {
      {batches_of(25, 4), std::nullopt, 10, 1024, {10, 10, 5}},
      {batches_of(25, 4), QuarnFileVersion::V2_1, 10, 1024, {10, 10, 5}},
      // Legacy files close on group borders; a group larger than the row limit is lowered.
      {{5000}, QuarnFileVersion::Legacy, 2000, 5000, {2000, 2000, 1000}},
      {batches_of(2500, 700), QuarnFileVersion::Legacy, 1000, 300, {1200, 1200, 100}},
  };
  for (const Case& c : cases) {
    WriteSettings settings;
    settings.rows_per_file_limit = c.limit;
    settings.rows_per_group = c.group;
    settings.file_version = c.version;
    auto written = write(c.sizes, std::move(settings));
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(row_counts(written->fragments), c.rows);
    EXPECT_FALSE(written->blobs.has_value());
    const uint32_t total = std::accumulate(c.sizes.begin(), c.sizes.end(), 0u);
    std::vector<int32_t> expected(total);
    std::iota(expected.begin(), expected.end(), 0);
    EXPECT_EQ(column_a(written->fragments), expected);
    for (const Fragment& f : written->fragments) {
      ASSERT_EQ(f.files.size(), 1u);
      EXPECT_EQ(f.id, 0u);
      EXPECT_FALSE(f.deletion_file.has_value());
      EXPECT_FALSE(f.row_id_meta.has_value());
      EXPECT_EQ(f.files[0].path.size(), 36u + 6u) << f.files[0].path;
      EXPECT_EQ(f.files[0].is_legacy_file(), c.version == QuarnFileVersion::Legacy);
    }
  }
}

TEST_F(WriteFragments, ProgressIsToldOfEveryFileAndCompleteOnlyAtALimit) {
  auto progress = std::make_shared<RecordingProgress>();
  WriteSettings settings;
  settings.rows_per_file_limit = 10;
  // A byte limit of 1 does not shorten these files: the rows still come out as 10, 10 and 5. The
  // last file ends with the stream, which gives three begins and two completes.
  settings.bytes_per_file_limit = 1;
  settings.progress = progress;
  auto written = write(batches_of(25, 5), std::move(settings));
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(row_counts(written->fragments), (std::vector<uint64_t>{10, 10, 5}));
  EXPECT_EQ(progress->begins, 3);
  EXPECT_EQ(progress->completes, 2);

  // Legacy files close by bytes after each group when the row limit is not met first.
  progress = std::make_shared<RecordingProgress>();
  // Batches of 3 and 3 are regrouped into chunks of 2, the middle one taking a row from each. A
  // chunk passes the 1-byte limit at once, so files hold 2 rows, far below the row limit of 100.
  WriteSettings by_bytes;
  by_bytes.rows_per_file_limit = 100;
  by_bytes.rows_per_group = 2;
  by_bytes.bytes_per_file_limit = 1;
  by_bytes.file_version = QuarnFileVersion::Legacy;
  by_bytes.progress = progress;
  written = write({3, 3}, std::move(by_bytes));
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(row_counts(written->fragments), (std::vector<uint64_t>{2, 2, 2}));
  EXPECT_EQ(progress->completes, 2);

  fixture_.counting().reset();
  auto quiet = std::make_shared<RecordingProgress>();
  WriteSettings empty;
  empty.progress = quiet;
  written = write({}, std::move(empty));
  ASSERT_TRUE(written.has_value());
  EXPECT_TRUE(written->fragments.empty());
  EXPECT_EQ(quiet->begins + quiet->completes, 0);
  EXPECT_EQ(puts(), 0u);
}

TEST_F(WriteFragments, FailuresReturnNoFragments) {
  auto progress = std::make_shared<RecordingProgress>();
  // The first file takes rows 0 to 9 and is finished; the refusal comes as the second file begins,
  // which is why one put is counted and not two.
  progress->fail_begin = 2;
  WriteSettings settings;
  settings.rows_per_file_limit = 10;
  settings.progress = progress;
  auto refused = write(batches_of(25, 5), std::move(settings));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string().find("begin refused") != std::string::npos, true);
  // The first file was written and stays unreferenced.
  EXPECT_EQ(puts(), 1u);

  std::vector<std::expected<columnar::RecordBatchRef, quarn_core::QuarnError>> items;
  // 15 rows fill the first file and leave 5 for a second before the error arrives, so the failure
  // meets a write with finished work behind it.
  items.emplace_back(testing::rows_batch(fixture_.schema(), 0, 15));
  items.emplace_back(std::unexpected(quarn_core::QuarnError::execution("stream broke")));
  WriteSettings failing;
  failing.rows_per_file_limit = 10;
  auto broken = write_new_fragments(nullptr, fixture_.store(), fixture_.base(), fixture_.schema(),
                                    {quarn_core::schema_to_arrow(fixture_.schema()),
                                     quarn_sql::BatchStream::from_items(std::move(items))},
                                    std::move(failing));
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().kind(), QuarnErrorKind::Execution);
}

TEST_F(WriteFragments, LimitsThatDoNotFitThirtyTwoBitsAreRefusedBeforeWriting) {
  struct Case {
    uint64_t limit, group;
  };
  // Both ends of the row limit's range and an empty group: 2^32 is the first count that 32 bits
  // cannot hold.
  for (const Case c : {Case{0, 1024}, Case{uint64_t(1) << 32, 1024}, Case{10, 0}}) {
    WriteSettings settings;
    settings.rows_per_file_limit = c.limit;
    settings.rows_per_group = c.group;
    auto refused = write({5}, std::move(settings));
    ASSERT_FALSE(refused.has_value()) << c.limit << " " << c.group;
    EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput);
  }
  WriteSettings largest;
  largest.rows_per_file_limit = (uint64_t(1) << 32) - 1;
  EXPECT_TRUE(write({5}, std::move(largest)).has_value());
  EXPECT_EQ(puts(), 1u);
}

TEST_F(WriteFragments, VersionAndSchemaFollowTheTable) {
  const Dataset table = fixture_.dataset({});  // format 2.0
  struct Case {
    TableWriteMode mode;
    bool legacy;
  };
  // Legacy is asked for each time, yet an existing 2.0 table keeps its format for Append and
  // Create; of the three modes, Overwrite alone takes the requested version.
  for (const Case c : {Case{TableWriteMode::Append, false}, Case{TableWriteMode::Create, false},
                       Case{TableWriteMode::Overwrite, true}}) {
    WriteSettings settings;
    settings.mode = c.mode;
    settings.file_version = QuarnFileVersion::Legacy;
    auto written = write({5}, std::move(settings), &table);
    ASSERT_TRUE(written.has_value()) << written.error();
    EXPECT_EQ(written->fragments.at(0).files.at(0).is_legacy_file(), c.legacy) << int(c.mode);
  }

  // Appended columns carry the table's field ids, whatever order the data has them in.
  Schema reordered = fixture_.projection({3, 1});
  std::reverse(reordered.fields.begin(), reordered.fields.end());
  // With the ids wiped to -1 and the order reversed, names are what is left to pair these columns
  // with the table's.
  for (auto& field : reordered.fields) field.id = -1;
  WriteSettings append;
  append.mode = TableWriteMode::Append;
  auto written = write_new_fragments(
      &table, fixture_.store(), fixture_.base(), reordered,
      {quarn_core::schema_to_arrow(reordered), quarn_sql::BatchStream::from_values({})},
      std::move(append));
  ASSERT_TRUE(written.has_value()) << written.error();

  // A column the table lacks.
  Schema extra = fixture_.schema();
  extra.fields.push_back(extra.fields[0]);
  extra.fields.back().name = "zz";
  extra.fields.back().id = 9;
  WriteSettings mismatch;
  mismatch.mode = TableWriteMode::Append;
  auto refused = write_new_fragments(
      &table, fixture_.store(), fixture_.base(), extra,
      {quarn_core::schema_to_arrow(extra), quarn_sql::BatchStream::from_values({})},
      std::move(mismatch));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::SchemaMismatch);

  // A stream column that the schema of a new table lacks.
  auto lacking =
      write_new_fragments(nullptr, fixture_.store(), fixture_.base(), fixture_.projection({0}),
                          {quarn_core::schema_to_arrow(fixture_.projection({0, 1})),
                           quarn_sql::BatchStream::from_values({})},
                          WriteSettings{});
  ASSERT_FALSE(lacking.has_value());
  EXPECT_EQ(lacking.error().kind(), QuarnErrorKind::Schema);
  EXPECT_EQ(lacking.error().text(), "Field b not found");
}

TEST_F(WriteFragments, BlobColumnsNeedStableRowIds) {
  Schema schema = fixture_.projection({0, 1});
  // Field 1 is column "b". Marking it is enough to make this a blob write, and default settings
  // leave `move_stable_row_ids` false.
  schema.fields[1].storage_class = quarn_core::StorageClass::Blob;
  auto refused = write_new_fragments(nullptr, fixture_.store(), fixture_.base(), schema,
                                     stream_of(schema, {5}), WriteSettings{});
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), QuarnErrorKind::InvalidInput);
  EXPECT_NE(refused.error().to_string().find("The blob storage class requires move stable row ids"),
            std::string::npos);
  EXPECT_EQ(puts(), 0u);
}

TEST_F(WriteFragments, BlobColumnsGoToTheSiblingBesideTheMainWrite) {
  Schema schema = fixture_.projection({0, 1, 2});
  schema.fields[1].storage_class = quarn_core::StorageClass::Blob;
  auto progress = std::make_shared<RecordingProgress>();
  WriteSettings settings;
  settings.move_stable_row_ids = true;
  settings.rows_per_file_limit = 10;
  settings.progress = progress;
  auto written = write_new_fragments(nullptr, fixture_.store(), fixture_.base(), schema,
                                     stream_of(schema, batches_of(25, 4)), std::move(settings));
  ASSERT_TRUE(written.has_value()) << written.error();
  // Both halves see the same 25 rows and the same limit, so their files cover matching row ranges:
  // 0 to 9, 10 to 19 and 20 to 24.
  EXPECT_EQ(row_counts(written->fragments), (std::vector<uint64_t>{10, 10, 5}));
  ASSERT_TRUE(written->blobs.has_value());
  EXPECT_EQ(row_counts(written->blobs->first), (std::vector<uint64_t>{10, 10, 5}));
  ASSERT_EQ(written->blobs->second.fields.size(), 1u);
  EXPECT_EQ(written->blobs->second.fields[0].name, "b");
  // The split keeps the field ids of the whole schema; the halves do not number their columns
  // anew.
  EXPECT_EQ(written->fragments[0].files[0].fields, (std::vector<int32_t>{0, 2}));
  EXPECT_EQ(written->blobs->first[0].files[0].fields, (std::vector<int32_t>{1}));
  EXPECT_EQ(progress->begins, 6);  // both halves report to the caller's progress

  // The sibling's files are under "_blobs".
  auto listing = fixture_.counting().list(objstore::Path::from("t/_blobs/data"));
  auto listed = objstore::collect(*listing);
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->size(), 3u);
}

TEST_F(WriteFragments, AFailingHalfEndsTheWriteWithoutAHang) {
  Schema schema = fixture_.projection({0, 1});
  schema.fields[1].storage_class = quarn_core::StorageClass::Blob;
  for (int failing_file : {1, 2}) {
    // Either half may be the one whose `begin` is refused.
    auto progress = std::make_shared<RecordingProgress>();
    // Begins of both halves go into one count. 40 rows in files of 10 would make four per half,
    // eight in all, so refusals at the 2nd and 4th call come well before the end. Which half is
    // hit depends on timing. The survivor must not go on waiting for the half that stopped, or the
    // call would never return.
    progress->fail_begin = failing_file * 2;
    WriteSettings settings;
    settings.move_stable_row_ids = true;
    settings.rows_per_file_limit = 10;
    settings.progress = progress;
    auto written = write_new_fragments(nullptr, fixture_.store(), fixture_.base(), schema,
                                       stream_of(schema, batches_of(40, 4)), std::move(settings));
    ASSERT_FALSE(written.has_value());
    EXPECT_NE(written.error().to_string().find("begin refused"), std::string::npos);
  }

  // An error of the input reaches both halves; the main write's own error wins.
  std::vector<std::expected<columnar::RecordBatchRef, quarn_core::QuarnError>> items;
  items.emplace_back(testing::rows_batch(schema, 0, 15));
  items.emplace_back(std::unexpected(quarn_core::QuarnError::execution("stream broke")));
  WriteSettings settings;
  settings.move_stable_row_ids = true;
  settings.rows_per_file_limit = 10;
  auto broken = write_new_fragments(
      nullptr, fixture_.store(), fixture_.base(), schema,
      {quarn_core::schema_to_arrow(schema), quarn_sql::BatchStream::from_items(std::move(items))},
      std::move(settings));
  // Whichever half pulled the failing item, the other sees it as a `Cloned` error.
  ASSERT_FALSE(broken.has_value());
  // The text is checked and not the kind, since the kind depends on which half took the item
  // first.
  EXPECT_NE(broken.error().to_string().find("stream broke"), std::string::npos);
}

TEST_F(WriteFragments, DefaultLimitsCutTwoAndAHalfMillionRows) {
  const Schema one = fixture_.projection({0});
  auto written =
      write_new_fragments(nullptr, fixture_.store(), fixture_.base(), one,
                          stream_of(one, batches_of(2'500'000, 100'000)), WriteSettings{});
  // 2,500,000 - 2 * 1,048,576 = 402,848. The first cut falls inside the eleventh batch, 48,576
  // rows into it. A single column keeps the data small.
  ASSERT_TRUE(written.has_value()) << written.error();
  EXPECT_EQ(row_counts(written->fragments), (std::vector<uint64_t>{1'048'576, 1'048'576, 402'848}));
}

// Each half keeps its columns; an error of the source reaches both halves, and a batch
// that cannot be reduced to a half's columns ends that half with an error.
TEST_F(WriteFragments, SplitBlobStreamGivesEachHalfItsColumnsAndBothHalvesTheSourceError) {
  Schema schema = fixture_.projection({0, 1, 2});
  schema.fields[1].storage_class = quarn_core::StorageClass::Blob;
  const columnar::SchemaRef arrow = quarn_core::schema_to_arrow(schema);
  const columnar::RecordBatchRef good = testing::rows_batch(schema, 0, 4);
  // A batch of column "a" alone: neither half finds all of its columns in it.
  const columnar::RecordBatchRef bad =
      *columnar::RecordBatch::make(columnar::Schema::make({arrow->field(0)}), {good->column(0)});
  std::vector<std::expected<columnar::RecordBatchRef, quarn_core::QuarnError>> items;
  items.emplace_back(good);
  items.emplace_back(bad);
  items.emplace_back(std::unexpected(quarn_core::QuarnError::execution("stream broke")));
  auto split =
      split_blob_stream({arrow, quarn_sql::BatchStream::from_items(std::move(items))}, schema);
  ASSERT_TRUE(split.has_value()) << split.error();
  EXPECT_EQ(split->data_schema.fields.size(), 2u);
  ASSERT_EQ(split->blob_schema.fields.size(), 1u);
  EXPECT_EQ(split->blob_schema.fields[0].name, "b");

  // The halves are read in step: each may run at most one batch ahead of the other.
  const std::vector<std::vector<std::string>> names = {{"a", "c"}, {"b"}};
  quarn_sql::BatchStream* halves[] = {&split->data, &split->blobs};
  for (int item = 0; item < 3; ++item) {
    // The inner loop gives both halves the same item before either asks for the next. Draining one
    // half first on this single thread would block, because it would wait for the other half to
    // take its batch.
    for (int h = 0; h < 2; ++h) {
      SCOPED_TRACE(::testing::Message() << "half " << h << ", item " << item);
      auto next = halves[h]->next();
      // The outer value is empty at the end of the stream; the inner one is a batch or an error.
      // After the failed reduction of item 1 each half is asked again and must still deliver the
      // source's error as item 2.
      ASSERT_TRUE(next.has_value());
      if (item == 0) {
        ASSERT_TRUE(next->has_value()) << next->error();
        std::vector<std::string> got;
        for (const auto& field : (**next)->schema()->fields()) got.push_back(field->name());
        EXPECT_EQ(got, names[size_t(h)]);
        EXPECT_EQ((**next)->num_rows(), 4);
      } else {
        ASSERT_FALSE(next->has_value());
        if (item == 2) {
          EXPECT_NE(next->error().to_string().find("stream broke"), std::string::npos);
        }
      }
    }
  }
}

}  // namespace
}  // namespace quarn
