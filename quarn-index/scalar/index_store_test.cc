/*
 * Runs the index store end to end: writes files, opens them, reads them back, copies them and
 * measures the store's memory. The helpers write rows whose value equals their row number in the
 * file, so an expected result is just a number range and a lost, repeated or misplaced row shows
 * at once. Object store traffic passes through a counting wrapper, which several tests reset just
 * before the operation they measure. A second, recording kind of store serves as a copy
 * destination that shares nothing with the first.
 */
#include "quarn-index/scalar/index_store.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <random>

#include "platform/objstore/local_store.h"
#include "platform/objstore/memory_store.h"
#include "platform/objstore/store_testing.h"
#include "quarn-file/writer.h"
#include "quarn-io/store_ops.h"

namespace quarn_index {
namespace {

using columnar::RecordBatchRef;
using objstore::testing::CountingStore;
using objstore::testing::Operation;

// Index stores made from one `MemoryStore` share its object store, contents and counter, while two
// `MemoryStore` objects hold separate contents. The copy tests depend on both. `counting` is the
// same object that sits inside `store`, kept under its own type so that tests can read its counts.
struct MemoryStore {
  MemoryStore() : counting(std::make_shared<CountingStore>(objstore::new_memory_store())) {
    auto s = std::make_shared<quarn_io::ObjectStore>();
    s->inner = counting;
    s->scheme = "memory";
    store = std::move(s);
  }
  // Each call builds a new index store without a metadata cache, even for a directory already
  // used.
  std::shared_ptr<const QuarnIndexStore> index_store(std::string_view dir) const {
    return QuarnIndexStore::create(store, objstore::Path::from(dir)).value();
  }
  std::shared_ptr<CountingStore> counting;
  quarn_io::ObjectStorePtr store;
};

// The column order matters: `values_of` reads column 0 as the signed values, and tests expect
// `row_ids` at position 1.
columnar::SchemaRef page_schema() {
  return columnar::Schema::make({
      columnar::Field::make("values", columnar::DataType::int64()),
      columnar::Field::make("row_ids", columnar::DataType::uint64()),
  });
}

// Rows `first` .. `first + rows`: values = row, row ids = row + 1000.
RecordBatchRef rows_from(int64_t first, int64_t rows) {
  std::vector<int64_t> values;
  std::vector<uint64_t> ids;
  for (int64_t r = first; r < first + rows; ++r) {
    values.push_back(r);
    // The offset keeps the two columns apart. Row 140 holds 140 and 1140, so a read that returned
    // the wrong column could not pass.
    ids.push_back(uint64_t(r) + 1000);
  }
  return columnar::RecordBatch::make(page_schema(), {columnar::Int64Array::from(std::move(values)),
                                                     columnar::UInt64Array::from(std::move(ids))})
      .value();
}

// Copies the numbers out, so the result may outlive the batch, which is often a temporary in the
// calls below. Column 0 must be the signed `values` column; a projection to `row_ids` alone does
// not qualify.
std::vector<int64_t> values_of(const columnar::RecordBatch& batch) {
  auto column = columnar::downcast<columnar::Int64Array>(batch.column(0));
  return {column->values().begin(), column->values().end()};
}

// The range is half open, like the reader's row ranges: 200 and 250 give the 50 numbers 200 to
// 249, and equal bounds give none.
std::vector<int64_t> iota(int64_t from, int64_t to) {
  std::vector<int64_t> out;
  for (int64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// Writes `batches` of the given sizes as one file.
void write_file(const IndexFileStore& store, std::string_view name,
                const std::vector<int64_t>& batch_rows) {
  auto writer = store.create_file(name, *page_schema()).value();
  // Carries the row number from one batch to the next. Sizes 150 and 100 give values 0 to 149,
  // then 150 to 249, so values match file rows however the file was written.
  int64_t first = 0;
  for (int64_t rows : batch_rows) {
    auto written = writer->write_batch(*rows_from(first, rows));
    EXPECT_TRUE(written.has_value()) << written.error();
    first += rows;
  }
  auto finished = writer->finish();
  EXPECT_TRUE(finished.has_value()) << finished.error();
}

TEST(QuarnIndexStore, WritesAndReadsCurrentFormatFiles) {
  MemoryStore memory;
  auto store = memory.index_store("table/_indices/abc");
  write_file(*store, "page_data.quarn", {150, 100});
  ASSERT_TRUE(
      quarn_io::exists(*memory.store, objstore::Path::from("table/_indices/abc/page_data.quarn"))
          .value());

  auto reader = store->open_file("page_data.quarn").value();
  EXPECT_EQ(reader->row_count(), 250u);
  EXPECT_EQ(reader->schema().fields.size(), 2u);

  // Batch 2 of size 100 starts at row 200 and is cut at the row count, 250, which leaves 50 rows.
  // Batch 3 would start at 300, past the end, and is empty rather than an error.
  auto third = reader->read_batch_at(2, 100).value();
  EXPECT_EQ(values_of(*third), iota(200, 250));
  EXPECT_EQ(reader->read_batch_at(3, 100).value()->num_rows(), 0);
  // The start, 2^62 × 2^10 = 2^72, does not fit in 64 bits. A plain product would wrap to 0 and
  // return the file's first rows, so the reader has to notice the overflow.
  EXPECT_EQ(reader->read_batch_at(uint64_t(1) << 62, 1 << 10).value()->num_rows(), 0);

  auto empty = reader->read_rows(5, 5).value();
  EXPECT_EQ(empty->num_rows(), 0);
  EXPECT_EQ(empty->num_columns(), 2);
  EXPECT_EQ(empty->schema()->field(1)->name(), "row_ids");

  const std::vector<std::string> ids{"row_ids"};
  // The range crosses row 150, where the second written batch begins. Its first row is 140, hence
  // the id 1140.
  auto projected = reader->read_rows(140, 160, std::span<const std::string>(ids)).value();
  ASSERT_EQ(projected->num_columns(), 1);
  EXPECT_EQ(columnar::downcast<columnar::UInt64Array>(projected->column(0))->value(0), 1140u);
  const std::vector<std::string> unknown{"nope"};
  EXPECT_FALSE(reader->read_rows(0, 1, std::span<const std::string>(unknown)).has_value());

  auto batches = reader->batch_count();
  ASSERT_FALSE(batches.has_value());
  EXPECT_EQ(batches.error().kind(), quarn_core::QuarnErrorKind::NotSupported);
  EXPECT_NE(
      batches.error().to_string().find("not implemented: v2 format has no concept of row groups"),
      std::string::npos)
      << batches.error();
}

TEST(QuarnIndexStore, FinishWithMetadataReplacesAKey) {
  MemoryStore memory;
  auto store = memory.index_store("idx");
  auto schema =
      columnar::Schema::make(page_schema()->fields(), {{"batch_size", "1"}, {"keep", "k"}});
  auto writer = store->create_file("page_lookup.quarn", *schema).value();
  ASSERT_TRUE(writer->write_batch(*rows_from(0, 3)).has_value());
  // One key is in both the schema and the argument, one only in the schema and one only in the
  // argument. The checks below cover all three: replaced, kept and added.
  ASSERT_TRUE(writer->finish_with_metadata({{"batch_size", "4096"}, {"new", "n"}}).has_value());
  auto reader = store->open_file("page_lookup.quarn").value();
  const auto& metadata = reader->schema().metadata;
  EXPECT_EQ(metadata.at("batch_size"), "4096");
  EXPECT_EQ(metadata.at("keep"), "k");
  EXPECT_EQ(metadata.at("new"), "n");
}

// Bare reads give what reads give, in batches without the file's metadata.
TEST(QuarnIndexStore, BareReadsGiveTheRowsWithoutTheFilesMetadata) {
  MemoryStore memory;
  auto store = memory.index_store("idx");
  auto schema =
      columnar::Schema::make(page_schema()->fields(), {{"large", std::string(4096, 'x')}});
  auto writer = store->create_file("page_lookup.quarn", *schema).value();
  ASSERT_TRUE(writer->write_batch(*rows_from(0, 300)).has_value());
  ASSERT_TRUE(writer->finish().has_value());
  auto reader = store->open_file("page_lookup.quarn").value();
  const std::vector<std::string> ids{"row_ids"};
  // The ranges are the whole file, a stretch inside it and the last row alone.
  for (auto [start, end] : {std::pair{0, 300}, std::pair{140, 160}, std::pair{299, 300}}) {
    auto full = reader->read_rows(start, end, std::span<const std::string>(ids)).value();
    auto bare = reader->read_rows_bare(start, end, ids).value();
    ASSERT_EQ(bare->num_columns(), 1);
    EXPECT_EQ(bare->num_rows(), end - start);
    // Copies the ids into a vector so that the two batches can be compared by content, whatever
    // their schemas carry.
    const auto held = [](const columnar::RecordBatch& batch) {
      const auto values = columnar::downcast<columnar::UInt64Array>(batch.column(0))->values();
      return std::vector<uint64_t>(values.begin(), values.end());
    };
    EXPECT_EQ(held(*bare), held(*full)) << start;
    EXPECT_TRUE(bare->schema()->metadata().empty());
  }
  EXPECT_EQ(reader->read_rows_bare(7, 7, ids).value()->num_rows(), 0);
  const std::vector<std::string> unknown{"nope"};
  EXPECT_FALSE(reader->read_rows_bare(0, 1, unknown).has_value());
}

// A store of another kind that keeps what it is given.
class RecordingStore final : public IndexFileStore {
 public:
  struct File {
    columnar::SchemaRef schema;
    std::vector<RecordBatchRef> batches;
    bool finished = false;
  };
  class Writer final : public IndexFileWriter {
   public:
    explicit Writer(File& file) : file_(file) {}
    Result<void> write_batch(const columnar::RecordBatch& batch) override {
      // The batch arrives by reference, so a slice over all its rows is taken to get a handle that
      // can be kept after the call.
      file_.batches.push_back(batch.slice(0, batch.num_rows()).value());
      return {};
    }
    Result<void> finish() override {
      file_.finished = true;
      return {};
    }
    // The metadata is dropped, so a test cannot check it through this store.
    Result<void> finish_with_metadata(const std::map<std::string, std::string>&) override {
      return finish();
    }

   private:
    // Points into the store's `files`. A `std::map` does not move its entries when others are
    // added, so the reference holds as long as the store lives and the entry is not erased.
    File& file_;
  };

  std::string debug() const override { return "RecordingStore"; }
  uint64_t deep_size_of() const override { return sizeof(*this); }
  uint64_t deep_size_of_children(DeepSizeContext&) const override { return 0; }
  AnyRef as_any() const override { return AnyRef::of(*this); }
  uint64_t io_parallelism() const override { return 1; }
  Result<std::unique_ptr<IndexFileWriter>> create_file(
      std::string_view name, const columnar::Schema& schema) const override {
    File& file = files[std::string(name)];
    file.schema = std::make_shared<const columnar::Schema>(schema);
    return std::make_unique<Writer>(file);
  }
  Result<std::shared_ptr<const IndexFileReader>> open_file(std::string_view) const override {
    // This store is only written to; tests inspect `files` directly instead of opening a reader.
    return std::unexpected(QuarnError::not_found("recording store"));
  }
  Result<void> copy_file(std::string_view, const IndexFileStore&) const override { return {}; }

  // Mutable because the interface makes `create_file` const, while recording a file has to change
  // the map.
  mutable std::map<std::string, File> files;
};

TEST(QuarnIndexStore, CopyToAnotherKindOfStoreRewritesIn4096RowRanges) {
  MemoryStore memory;
  auto store = memory.index_store("idx");
  // The source is written as a single batch, so the sizes seen at the destination come from the
  // copy and not from the way the file was written.
  write_file(*store, "page_data.quarn", {10'000});
  RecordingStore dest;
  ASSERT_TRUE(store->copy_file("page_data.quarn", dest).has_value());
  const auto& file = dest.files.at("page_data.quarn");
  EXPECT_TRUE(file.finished);
  std::vector<int64_t> sizes;
  for (const auto& batch : file.batches) sizes.push_back(batch->num_rows());
  // 10,000 rows split into 4096 + 4096 + 1808. The third range therefore starts at row 2 × 4096 =
  // 8192, which is also its first value.
  EXPECT_EQ(sizes, (std::vector<int64_t>{4096, 4096, 1808}));
  EXPECT_EQ(values_of(*file.batches[2]).front(), 8192);
  EXPECT_EQ(file.schema->field(0)->name(), "values");
}

TEST(QuarnIndexStore, CopyUsesTheObjectStoreOnlyWhenBothStoresShareIt) {
  MemoryStore memory;
  auto source = memory.index_store("a/_indices/1");
  write_file(*source, "data.quarn", {300});

  // Same object store: one object copy, no rewrite.
  auto same = memory.index_store("b/_indices/1");
  // Clears the counts left by writing the source, so that the copy is measured alone.
  memory.counting->reset();
  ASSERT_TRUE(source->copy_file("data.quarn", *same).has_value());
  EXPECT_EQ(memory.counting->count(Operation::Copy), 1u);
  EXPECT_EQ(same->open_file("data.quarn").value()->row_count(), 300u);

  // Another object store (another root): the file must land there, not in the source's
  // store under the destination's path.
  MemoryStore elsewhere;
  auto other = elsewhere.index_store("c/_indices/1");
  ASSERT_TRUE(source->copy_file("data.quarn", *other).has_value());
  EXPECT_FALSE(
      quarn_io::exists(*memory.store, objstore::Path::from("c/_indices/1/data.quarn")).value());
  auto copied = other->open_file("data.quarn").value();
  EXPECT_EQ(copied->row_count(), 300u);
  EXPECT_EQ(values_of(*copied->read_rows(0, 300).value()), iota(0, 300));
}

TEST(QuarnIndexStore, OpensLegacyFilesThroughTheFallback) {
  MemoryStore memory;
  auto store = memory.index_store("idx");
  auto schema = quarn_core::schema_from_arrow(*page_schema()).value();
  // Set before the writer is created, because the schema is handed over at that point.
  schema.metadata["batch_size"] = "100";
  // The index store's own writers produce only the current format, so the legacy file is written
  // straight to the path where the store will look for it.
  auto writer = quarn_file::FileWriter::create(
                    *memory.store, objstore::Path::from("idx/page_lookup.quarn"), schema)
                    .value();
  // Each write becomes one stored batch, here rows 0 to 99 and 100 to 149. That is why two batches
  // are counted below and batch 1 starts at value 100.
  for (auto [first, rows] : {std::pair{0, 100}, std::pair{100, 50}}) {
    const RecordBatchRef batch = rows_from(first, rows);
    ASSERT_TRUE(writer->write(std::span<const RecordBatchRef>(&batch, 1)).has_value());
  }
  ASSERT_TRUE(writer->finish().has_value());

  auto reader = store->open_file("page_lookup.quarn");
  ASSERT_TRUE(reader.has_value()) << reader.error();
  EXPECT_EQ((*reader)->row_count(), 150u);
  EXPECT_EQ((*reader)->batch_count().value(), 2u);
  EXPECT_EQ((*reader)->schema().metadata.at("batch_size"), "100");
  // The stored batch whole; the size argument is not used.
  EXPECT_EQ(values_of(*(*reader)->read_batch_at(1, 7).value()), iota(100, 150));
  // Rows 90 to 109 span both stored batches, so the reader has to join the end of one to the start
  // of the next.
  EXPECT_EQ(values_of(*(*reader)->read_rows(90, 110).value()), iota(90, 110));
  EXPECT_EQ((*reader)->read_rows(7, 7).value()->num_columns(), 2);

  // A legacy file copied to another store is rewritten as a current-format file.
  MemoryStore elsewhere;
  auto other = elsewhere.index_store("idx");
  ASSERT_TRUE(store->copy_file("page_lookup.quarn", *other).has_value());
  auto copied = other->open_file("page_lookup.quarn").value();
  // Only the legacy layout has stored batches, so a refusal here shows that the copy is in the
  // current format.
  EXPECT_FALSE(copied->batch_count().has_value());
  EXPECT_EQ(values_of(*copied->read_rows(0, 150).value()), iota(0, 150));
}

// A take gives the rows asked for in order, from a current-format file in one read and from
// any reader run by run; rows past the file are refused either way.
TEST(QuarnIndexStore, TakesRowsInOrderInOneReadOrRunByRun) {
  MemoryStore memory;
  auto store = memory.index_store("idx");
  write_file(*store, "page_data.quarn", {150, 100});
  auto reader = store->open_file("page_data.quarn").value();
  // The qualified calls through this reference bypass the reader's override and run the base
  // class's version, which works run by run on any reader.
  const IndexFileReader& any = *reader;
  const std::vector<std::string> values{"values"};
  struct Case {
    std::vector<uint64_t> rows;
    std::vector<int64_t> values;
  };
  // The cases cover no rows, one row, and mixes of single rows and runs. The third also crosses
  // the written batch boundary at 150 and takes the last row, 249.
  const Case cases[] = {
      {{}, {}},
      {{7}, {7}},
      {{0, 1, 2, 149, 150, 249}, {0, 1, 2, 149, 150, 249}},
      {{3, 90, 91, 92, 200}, {3, 90, 91, 92, 200}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rows.size());
    memory.counting->reset();
    auto taken = reader->take_rows(c.rows).value();
    // Read before the run-by-run take below, which would add its own reads to the count.
    const size_t reads = memory.counting->count(Operation::GetRange);
    EXPECT_EQ(taken->num_columns(), 2);
    EXPECT_EQ(values_of(*taken), c.values);
    // Allows at most one range for each row in each of the two columns: 12 for six rows. For no
    // rows the bound is 0, so an empty take must not read at all.
    EXPECT_LE(reads, 2 * c.rows.size());
    auto by_runs = any.IndexFileReader::take_rows(c.rows, std::span<const std::string>(values));
    ASSERT_TRUE(by_runs.has_value()) << by_runs.error();
    // With no rows the result has both of the file's columns, although only one was named.
    EXPECT_EQ((*by_runs)->num_columns(), c.rows.empty() ? 2 : 1);
    EXPECT_EQ(values_of(**by_runs), c.values);
  }
  // Row 250 is the first past the file. Row 5 exists, so a single bad row must fail the whole
  // take.
  const std::vector<uint64_t> past{5, 250};
  EXPECT_FALSE(reader->take_rows(past).has_value());
  EXPECT_FALSE(any.IndexFileReader::take_rows(past).has_value());
}

TEST(QuarnIndexStore, ACorruptOrMissingCurrentFileFailsWithTheReadersError) {
  MemoryStore memory;
  auto store = memory.index_store("idx");
  write_file(*store, "data.quarn", {10});
  const auto path = objstore::Path::from("idx/data.quarn");
  std::string bytes(quarn_io::read_one_all(*memory.store, path).value().view());
  // The footer's column-metadata start, past the end of the file.
  const uint64_t past = bytes.size() * 2;
  std::memcpy(bytes.data() + bytes.size() - 40, &past, sizeof(past));
  ASSERT_TRUE(quarn_io::put(*memory.store, path, bytes).has_value());

  auto corrupt = store->open_file("data.quarn");
  ASSERT_FALSE(corrupt.has_value());
  // `VersionConflict` is what sends an open to the legacy fallback. A damaged current-format file
  // must report another kind, or the caller would get the legacy reader's error instead of the
  // real one.
  EXPECT_NE(corrupt.error().kind(), quarn_core::QuarnErrorKind::VersionConflict);
  EXPECT_EQ(corrupt.error().kind(), quarn_core::QuarnErrorKind::CorruptFile) << corrupt.error();

  EXPECT_FALSE(store->open_file("absent.quarn").has_value());
}

// A whole-file open, which hands a local file to the system's read-ahead first, reads what an
// open reads and fails as it fails, on a local folder and in memory.
TEST(QuarnIndexStore, AWholeFileOpenReadsAndFailsAsAnOpen) {
  // The process id and a random number keep test runs on one machine out of each other's folders.
  const std::filesystem::path folder =
      std::filesystem::temp_directory_path() /
      fmt::format("index-store-whole-{}-{}", ::getpid(), std::random_device()());
  std::filesystem::create_directories(folder);
  auto local = std::make_shared<quarn_io::ObjectStore>();
  local->inner = objstore::new_local_store();
  local->scheme = "file";
  MemoryStore memory;
  const std::shared_ptr<const QuarnIndexStore> stores[] = {
      QuarnIndexStore::create(local, objstore::Path::from(folder.string())).value(),
      memory.index_store("idx")};
  for (const auto& store : stores) {
    write_file(*store, "data.quarn", {150, 100});
    auto whole = store->open_whole_file("data.quarn").value();
    EXPECT_EQ(whole->row_count(), 250u);
    EXPECT_EQ(values_of(*whole->read_rows(0, 250).value()), iota(0, 250));
    EXPECT_EQ(whole->schema().fields.size(),
              store->open_file("data.quarn").value()->schema().fields.size());
    auto missing = store->open_whole_file("absent.quarn");
    ASSERT_FALSE(missing.has_value());
    // Comparing the full text, not just the failure, shows that starting the read-ahead first does
    // not change the error a caller sees.
    EXPECT_EQ(missing.error().to_string(), store->open_file("absent.quarn").error().to_string());
  }
  std::filesystem::remove_all(folder);
}

TEST(QuarnIndexStore, CountsSharedPartsOncePerPass) {
  MemoryStore memory;
  auto a = memory.index_store("a");
  auto b = memory.index_store("b");
  // Both stores are measured in one pass. The first is charged for the object store they share,
  // and the second only for what it does not share, so it comes out smaller.
  DeepSizeContext pass;
  const uint64_t first = a->deep_size_of_children(pass);
  const uint64_t second = b->deep_size_of_children(pass);
  EXPECT_LT(second, first);
  // Each call starts its own pass, so both totals include the shared object store. The directory
  // names are equally long and give no reason for a difference.
  EXPECT_EQ(a->deep_size_of(), b->deep_size_of());
  EXPECT_GE(a->io_parallelism(), 1u);
}

}  // namespace
}  // namespace quarn_index
