/*
 * Checks how several task streams are zipped into one whose batches hold the columns of each input
 * side by side. Inputs are either real data files, written and read back by `file_stream`, or
 * in-memory streams with chosen batch sizes and errors. Each test zips them, pulls the tasks, runs
 * them and compares values, row counts and error kinds. The counting batches hold consecutive
 * numbers, so a value tells which row it came from.
 */
#include "quarn-table/read_task_zip.h"

#include <gtest/gtest.h>

#include "quarn-file/v2/file_testing.h"
#include "quarn-file/v2/writer.h"
#include "quarn-table/read_task_testing.h"

namespace quarn_table {
namespace {

using quarn_core::QuarnErrorKind;
using quarn_core::ReadBatchParams;
using testing::counting_batch;
using testing::counting_stream;
using testing::VectorTaskStream;

// Built by moves, since a `unique_ptr` cannot be copied out of a braced initializer list.
std::vector<std::unique_ptr<ReadTaskStream>> streams_of(std::unique_ptr<ReadTaskStream> a,
                                                        std::unique_ptr<ReadTaskStream> b) {
  std::vector<std::unique_ptr<ReadTaskStream>> streams;
  streams.push_back(std::move(a));
  streams.push_back(std::move(b));
  return streams;
}

// Uses `EXPECT` because a fatal `ASSERT` needs a void function; a missing column records a failure
// and yields 0 instead of dereferencing null.
uint32_t value_at(const columnar::RecordBatch& batch, std::string_view name, int64_t row) {
  auto column = columnar::downcast<columnar::UInt32Array>(batch.column_by_name(name));
  EXPECT_TRUE(column) << name;
  return column ? column->value(row) : 0;
}

// Writes `name` (UInt32, field id `id`) into its own data file and reads it back as tasks.
std::unique_ptr<ReadTaskStream> file_stream(const quarn_file::v2::testing::MemoryFile& file,
                                            const std::string& name, uint32_t rows,
                                            const ReadBatchParams& params) {
  auto arrow = counting_batch(name, 0, rows);
  auto schema = quarn_core::schema_from_arrow(*arrow->schema());
  EXPECT_TRUE(schema.has_value());
  const std::vector<columnar::RecordBatchRef> batches{arrow};
  EXPECT_TRUE(
      quarn_file::v2::write_file_from_batches(*file.settings, file.path, *schema, batches, {}));
  auto reader = quarn_file::v2::open_file_reader(file.scheduler(), std::nullopt, nullptr, {}, {});
  EXPECT_TRUE(reader.has_value()) << reader.error();
  // 300 is the batch size: the 900 rows of the range 100 .. 999 come back as three tasks of 300.
  auto tasks = (*reader)->read_tasks(params, 300, std::nullopt, "");
  EXPECT_TRUE(tasks.has_value()) << tasks.error();
  return std::move(*tasks);
}

TEST(ZipReadTasks, TwoDataFilesGiveTheirColumnsSideBySide) {
  quarn_file::v2::testing::MemoryFile first, second;
  second.path = objstore::Path::from("data/second.quarn");
  const auto params = ReadBatchParams::range(100, 1000);
  auto zipped = zip_read_task_streams(
      streams_of(file_stream(first, "a", 1000, params), file_stream(second, "b", 1000, params)));
  ASSERT_TRUE(zipped.has_value());
  // Values were counted from 0, so a row's value equals its number in the file, and the first row
  // read holds 100.
  uint32_t row = 100;
  std::vector<uint32_t> counts;
  while (auto task = (*zipped)->next()) {
    counts.push_back(task->num_rows);
    auto batch = task->task();
    ASSERT_TRUE(batch.has_value()) << batch.error();
    ASSERT_EQ((*batch)->num_columns(), 2);
    EXPECT_EQ((*batch)->schema()->field(0)->name(), "a");
    EXPECT_EQ((*batch)->schema()->field(1)->name(), "b");
    ASSERT_EQ((*batch)->num_rows(), task->num_rows);
    // `row` runs on across tasks, so a gap or repeat between two batches fails as well as one
    // inside a batch; it ends at 100 + 900 = 1000.
    for (int64_t i = 0; i < (*batch)->num_rows(); ++i, ++row) {
      ASSERT_EQ(value_at(**batch, "a", i), row);
      ASSERT_EQ(value_at(**batch, "b", i), row);
    }
  }
  EXPECT_EQ(counts, (std::vector<uint32_t>{300, 300, 300}));
  EXPECT_EQ(row, 1000u);
}

TEST(ZipReadTasks, OneStreamPassesItsBatchesThrough) {
  auto batch = counting_batch("a", 0, 4);
  std::vector<VectorTaskStream::Entry> entries;
  entries.push_back({batch, 4});
  std::vector<std::unique_ptr<ReadTaskStream>> streams;
  streams.push_back(std::make_unique<VectorTaskStream>(std::move(entries)));
  auto zipped = zip_read_task_streams(std::move(streams));
  ASSERT_TRUE(zipped.has_value());
  auto task = (*zipped)->next();
  ASSERT_TRUE(task.has_value());
  EXPECT_EQ(task->num_rows, 4u);
  auto got = task->task();
  ASSERT_TRUE(got.has_value());
  // Compares pointers: a single stream must hand on the very same batch object, not an equal copy.
  EXPECT_EQ(got->get(), batch.get());
  EXPECT_FALSE((*zipped)->next().has_value());
}

TEST(ZipReadTasks, TheShorterStreamEndsTheZip) {
  // Three tasks against two: the third task of `a` has no partner and is not given out.
  auto zipped = zip_read_task_streams(
      streams_of(counting_stream("a", {2, 2, 2}), counting_stream("b", {2, 2})));
  ASSERT_TRUE(zipped.has_value());
  auto results = testing::await_all(**zipped);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& result : results) EXPECT_TRUE(result.has_value());
  EXPECT_FALSE((*zipped)->next().has_value());
}

TEST(ZipReadTasks, FailuresEndOnlyTheirOwnTask) {
  std::vector<VectorTaskStream::Entry> second;
  second.push_back({counting_batch("b", 0, 3), 3});
  // The entry declares 3 rows although its read fails, so the failure shows up when the task is
  // run, not when it is pulled.
  second.push_back({std::unexpected(quarn_core::io_error_from_message("read failed")), 3});
  second.push_back({counting_batch("b", 6, 2), 2});
  auto zipped = zip_read_task_streams(streams_of(
      counting_stream("a", {3, 3, 2}), std::make_unique<VectorTaskStream>(std::move(second))));
  ASSERT_TRUE(zipped.has_value());
  auto results = testing::await_all(**zipped);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_TRUE(results[0].has_value());
  ASSERT_FALSE(results[1].has_value());
  EXPECT_EQ(results[1].error().kind(), QuarnErrorKind::IO);
  ASSERT_TRUE(results[2].has_value());
  // The third `b` batch counts from 6, so its row 1 holds 7; the failed task before it has not
  // shifted the pairing.
  EXPECT_EQ(value_at(**results[2], "b", 1), 7u);
}

TEST(ZipReadTasks, BatchesOfDifferentLengthsDoNotMerge) {
  auto zipped =
      zip_read_task_streams(streams_of(counting_stream("a", {2}), counting_stream("b", {3})));
  // Zipping succeeds with unequal lengths; the mismatch is reported as the error of the task
  // concerned.
  ASSERT_TRUE(zipped.has_value());
  auto results = testing::await_all(**zipped);
  ASSERT_EQ(results.size(), 1u);
  ASSERT_FALSE(results[0].has_value());
  EXPECT_EQ(results[0].error().kind(), QuarnErrorKind::Arrow);
  EXPECT_EQ(
      results[0].error().text(),
      "Invalid argument error: Attempt to merge two RecordBatch with different sizes: 2 != 3");
}

TEST(ZipReadTasks, NoStreamsIsRefused) {
  // The refusal comes from the zip call itself, before there is a stream to pull from.
  auto zipped = zip_read_task_streams({});
  ASSERT_FALSE(zipped.has_value());
  EXPECT_EQ(zipped.error().kind(), QuarnErrorKind::InvalidInput);
}

}  // namespace
}  // namespace quarn_table
