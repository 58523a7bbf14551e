/*
 * Writes small batches through the data file writers into a memory store and compares the returned
 * record with what was written. The first test opens a file of each layout by table base and
 * version and looks for the stored object. The second wraps a writer it opened itself, which lets
 * it choose the field ids, the recorded path and the absence of a file version.
 */
#include "quarn-table/data_file_writer.h"

#include <gtest/gtest.h>

#include "quarn-file/reader.h"
#include "quarn-file/v2/reader.h"
#include "quarn-file/v2/writer.h"
#include "quarn-io/object_writer.h"
#include "quarn-io/store_ops.h"

namespace quarn_table {
namespace {

TEST(DataFileWriter, WritesAFileNamedByAUuidInTheDataFolderOfEitherLayout) {
  using columnar::DataType;
  auto arrow = columnar::Schema::make({columnar::Field::make("id", DataType::int32()),
                                       columnar::Field::make("name", DataType::utf8())});
  // The field ids come from this conversion; the checks on `file.fields` below rely on them being
  // 0 and 1.
  const auto schema = quarn_core::schema_from_arrow(*arrow).value();
  auto batch = columnar::RecordBatch::make(arrow, {columnar::Int32Array::from({1, 2, 3}),
                                                   columnar::StringArray::from({"a", "b", "c"})})
                   .value();
  // Both rounds of the loop share this store and folder, which works because each open draws a new
  // file name.
  quarn_io::ObjectStore store;
  store.inner = quarn_io::new_memory_store();
  store.scheme = "memory";
  const quarn_io::Path base = quarn_io::Path::from("t");
  // Stable is an alias, so the second round also checks that the record holds the concrete
  // version, 2.0.
  for (auto version :
       {QuarnFileVersion(QuarnFileVersion::Legacy), QuarnFileVersion(QuarnFileVersion::Stable)}) {
    auto writer = open_data_file_writer(store, schema, base, version);
    ASSERT_TRUE(writer.has_value()) << writer.error().to_string();
    std::vector<columnar::RecordBatchRef> call{batch};
    ASSERT_TRUE((*writer)->write(call).has_value());
    // The legacy writer flushes every write; the current one may still hold its pages.
    if (version == QuarnFileVersion::Legacy) {
      // An error from tell() becomes 0 and fails the check as well.
      EXPECT_GT((*writer)->tell().value_or(0), 0u);
    }
    auto finished = (*writer)->finish();
    ASSERT_TRUE(finished.has_value()) << finished.error().to_string();
    const auto& [rows, file] = *finished;
    EXPECT_EQ(rows, 3u);
    // 8-4-4-4-12 lower-case hexadecimal digits, then the extension; no folder.
    ASSERT_EQ(file.path.size(), 36u + 6u) << file.path;
    EXPECT_TRUE(file.path.ends_with(".quarn"));
    // Index 14 is the first digit of the third group, after 8 + 1 + 4 + 1 characters; in a UUID it
    // holds the version, here 4.
    EXPECT_EQ(file.path[14], '4');
    EXPECT_EQ(file.path.find('/'), std::string::npos);
    EXPECT_EQ(file.fields, (std::vector<int32_t>{0, 1}));
    // The record has no folder, so anyone who opens the file must add the table base and "data"
    // again, as done here.
    const quarn_io::Path stored = base.child("data").child(file.path);
    EXPECT_TRUE(quarn_io::exists(store, stored).value_or(false));
    if (version == QuarnFileVersion::Legacy) {
      EXPECT_TRUE(file.column_indices.empty());
      EXPECT_EQ(std::pair(file.file_major_version, file.file_minor_version), std::pair(0u, 2u));
      auto reader = quarn_file::FileReader::open(store, stored, schema, 0, 0, 1).value();
      // The whole batch is read back and compared by value, so a record that looks right over
      // damaged data would still fail.
      EXPECT_TRUE(*reader->read_range(0, 3, schema).value() == *batch);
      // Statistics are collected for every supported field.
      EXPECT_TRUE(reader->metadata().statistics.has_value());
    } else {
      EXPECT_EQ(file.column_indices, (std::vector<int32_t>{0, 1}));
      EXPECT_FALSE(file.is_legacy_file());
      EXPECT_EQ(QuarnFileVersion::from_major_minor(file.file_major_version, file.file_minor_version)
                    .value(),
                QuarnFileVersion::V2_0);
    }
  }
}

// The record lists the fields in the writer's column order (not sorted, as legacy files
// are), and a writer opened without a file version is recorded as 2.0. A write of no
// batches writes nothing.
TEST(DataFileWriter, RecordsTheWritersColumnOrderAndVersionTwoZeroWhenNoneIsSet) {
  using columnar::DataType;
  auto arrow = columnar::Schema::make({columnar::Field::make("b", DataType::int32()),
                                       columnar::Field::make("a", DataType::utf8())});
  auto schema = quarn_core::schema_from_arrow(*arrow).value();
  // The ids fall while the column order rises. A sorted record would read {2, 7}, so the {7, 2}
  // expected below can only come from the column order.
  schema.fields[0].id = 7;
  schema.fields[1].id = 2;
  quarn_io::ObjectStore store;
  store.inner = quarn_io::new_memory_store();
  store.scheme = "memory";
  const quarn_io::Path path = quarn_io::Path::from("t/data/f.quarn");
  auto sink = quarn_io::ObjectWriter::create(store, path).value();
  // The default config names no file version, which is the case the 2.0 check at the end is about.
  auto inner = quarn_file::v2::FileWriter::create(std::move(sink), path.as_str(), schema,
                                                  quarn_file::v2::FileWriterConfig{});
  ASSERT_TRUE(inner.has_value()) << inner.error().to_string();
  // The name given here differs from the store path "t/data/f.quarn", so the check on `file.path`
  // shows which of the two is recorded.
  auto writer = current_layout_data_file_writer(std::move(*inner), "f.quarn");

  // Compared with the earlier position rather than with zero, so the test holds even if opening
  // the file already wrote something.
  const uint64_t before = writer->tell().value();
  ASSERT_TRUE(writer->write({}).has_value());
  EXPECT_EQ(writer->tell().value(), before);
  auto batch = columnar::RecordBatch::make(arrow, {columnar::Int32Array::from({1, 2}),
                                                   columnar::StringArray::from({"x", "y"})})
                   .value();
  std::vector<columnar::RecordBatchRef> call{batch};
  ASSERT_TRUE(writer->write(call).has_value());
  auto finished = writer->finish();
  ASSERT_TRUE(finished.has_value()) << finished.error().to_string();
  const auto& [rows, file] = *finished;
  EXPECT_EQ(rows, 2u);
  EXPECT_EQ(file.path, "f.quarn");
  EXPECT_EQ(file.fields, (std::vector<int32_t>{7, 2}));
  EXPECT_EQ(file.column_indices, (std::vector<int32_t>{0, 1}));
  EXPECT_EQ(std::pair(file.file_major_version, file.file_minor_version), std::pair(2u, 0u));
}

}  // namespace
}  // namespace quarn_table
