/*
 * Stores the files of an index in one directory of an object store and reads them back. The create
 * functions differ in the settings they choose and then share create_current_file, so new files
 * are written in the v2 format. Opening tries v2 first and turns to the legacy reader on a version
 * conflict; callers see an IndexFileReader either way. Files are opened through the one scheduler
 * that create sets up for the store. Copying lets the object store do the work where both sides
 * share it, and otherwise reads the rows and writes them again.
 */
#include "quarn-index/scalar/index_store.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>

#include "platform/columnar/compute/selection.h"
#include "quarn-file/index_reader.h"
#include "quarn-file/reader.h"
#include "quarn-file/schema.h"
#include "quarn-file/v2/reader.h"
#include "quarn-file/v2/writer.h"
#include "quarn-io/framed.h"
#include "quarn-io/object_reader.h"
#include "quarn-io/object_writer.h"
#include "quarn-io/storage_options.h"
#include "quarn-io/store_ops.h"
#include "quarn/file/legacy.pb.h"

namespace quarn_index {
namespace {

using columnar::RecordBatchRef;
using quarn_core::QuarnErrorKind;

// Given for both limits of a stream read, so that the rows asked for arrive as a single batch.
constexpr uint32_t kUnlimited = std::numeric_limits<uint32_t>::max();

// The default argument is evaluated where the function is called, so the error carries the
// caller's position and not this one.
QuarnError arrow_error(const columnar::Error& error,
                       SourceLocation where = SourceLocation::current()) {
  return quarn_core::arrow_error_to_quarn_error(error, where);
}

// Adapts the v2 file writer, which it owns, to the interface the index code writes through.
class CurrentFileWriter final : public IndexFileWriter {
 public:
  explicit CurrentFileWriter(std::unique_ptr<quarn_file::v2::FileWriter> writer)
      : writer_(std::move(writer)) {}

  Result<void> write_batch(const columnar::RecordBatch& batch) override {
    return writer_->write_batch(batch);
  }
  Result<void> finish() override {
    QUARN_TRY(writer_->finish());
    return {};
  }
  Result<void> finish_with_metadata(const std::map<std::string, std::string>& metadata) override {
    // The entries have to be added before finish, which completes the file.
    for (const auto& [key, value] : metadata) writer_->add_schema_metadata_entry(key, value);
    return finish();
  }

 private:
  std::unique_ptr<quarn_file::v2::FileWriter> writer_;
};

// One batch out of a stream read as one batch of unlimited size; joined anyway should a
// decoder ever cut it.
Result<RecordBatchRef> one_batch(quarn_file::v2::RecordBatchStreamWithSchema stream) {
  // Moves out the stream member alone; the schema beside it is still needed for the join below,
  // where it also gives a result its columns if no batch arrived.
  QUARN_ASSIGN_OR_RETURN(auto batches, std::move(stream.stream).collect());
  if (batches.size() == 1) return std::move(batches.front());
  auto joined = columnar::compute::concat_batches(stream.schema, batches);
  if (!joined) return std::unexpected(arrow_error(joined.error()));
  return std::move(*joined);
}

// Serves reads from a v2 file. Reads by range or by index build a projection and meet in
// read_projected, which returns one batch.
class CurrentFileReader final : public IndexFileReader {
 public:
  // The schema is taken through reader_, as the parameter has been moved from by then. This relies
  // on reader_ being declared before bare_schema_.
  explicit CurrentFileReader(std::shared_ptr<const quarn_file::v2::FileReader> reader)
      : reader_(std::move(reader)),
        bare_schema_(quarn_core::Schema{reader_->metadata().file_schema->fields, {}}) {}

  // Batches are cut by the size the caller passes. With 10 rows and a size of 4, batch 2 starts at
  // 8 and reads rows 8 and 9, while batch 3 exceeds 10 / 4 = 2 and starts at 10, which gives no
  // rows.
  Result<RecordBatchRef> read_batch_at(uint64_t batch, uint64_t batch_size) const override {
    const uint64_t rows = row_count();
    // A batch past the file reads no rows (and batch × size cannot wrap).
    const uint64_t start = batch_size == 0 || batch > rows / batch_size ? rows : batch * batch_size;
    // Adding the smaller of the size and the rows left keeps the end within the file, and also
    // keeps a huge batch size from overflowing the sum.
    return read_rows(start, start + std::min(batch_size, rows - start), std::nullopt);
  }

  Result<RecordBatchRef> read_rows(
      uint64_t start, uint64_t end,
      std::optional<std::span<const std::string>> columns) const override {
    if (start >= end) {
      return RecordBatchRef(
          columnar::RecordBatch::make_empty(quarn_core::schema_to_arrow(schema())));
    }
    return read(quarn_core::ReadBatchParams::range(start, end), columns);
  }

  // Rows must be in ascending order: the last one is taken as the largest when deciding whether
  // 32-bit indices suffice.
  Result<RecordBatchRef> take_rows(
      std::span<const uint64_t> rows,
      std::optional<std::span<const std::string>> columns) const override {
    // Row numbers past 32 bits cannot be taken by index; they are read range by range.
    if (rows.empty() || rows.back() > std::numeric_limits<uint32_t>::max()) {
      // The qualified name calls the base version directly; a plain call would come back here
      // without end. The base reads its runs through this class's read_rows.
      return IndexFileReader::take_rows(rows, columns);
    }
    std::vector<uint32_t> indices(rows.begin(), rows.end());
    return read(
        quarn_core::ReadBatchParams::indices(columnar::UInt32Array::from(std::move(indices))),
        columns);
  }

  Result<RecordBatchRef> read_rows_bare(uint64_t start, uint64_t end,
                                        std::span<const std::string> columns) const override {
    if (start >= end) {
      return RecordBatchRef(
          columnar::RecordBatch::make_empty(quarn_core::schema_to_arrow(bare_schema_)));
    }
    // Names are resolved against the schema without metadata, so the projection carries none
    // either. A name that cannot be resolved ends the call before anything is read.
    QUARN_ASSIGN_OR_RETURN(auto projection,
                           quarn_file::v2::reader_projection_from_names(bare_schema_, columns));
    return read_projected(quarn_core::ReadBatchParams::range(start, end), projection);
  }

  // Fails instead of returning a made-up count. Callers that want to walk such a file use
  // row_count and a batch size of their own.
  Result<uint32_t> batch_count() const override {
    return std::unexpected(QuarnError::not_supported(quarn_core::make_boxed_error(
        quarn_core::MessageError("not implemented: v2 format has no concept of row groups"))));
  }
  uint64_t row_count() const override { return reader_->num_rows(); }
  const quarn_core::Schema& schema() const override { return *reader_->metadata().file_schema; }

 private:
  Result<RecordBatchRef> read(const quarn_core::ReadBatchParams& params,
                              std::optional<std::span<const std::string>> columns) const {
    const auto& file_schema = reader_->metadata().file_schema;
    quarn_file::v2::ReaderProjection projection;
    // No list means the default projection for the file's version. An empty list is different: it
    // is a projection of no names.
    if (columns) {
      QUARN_ASSIGN_OR_RETURN(projection,
                             quarn_file::v2::reader_projection_from_names(*file_schema, *columns));
    } else {
      projection = quarn_file::v2::default_reader_projection(file_schema, reader_->version());
    }
    return read_projected(params, projection);
  }

  Result<RecordBatchRef> read_projected(const quarn_core::ReadBatchParams& params,
                                        const quarn_file::v2::ReaderProjection& projection) const {
    QUARN_ASSIGN_OR_RETURN(auto stream, reader_->read_stream_projected(params, kUnlimited,
                                                                       kUnlimited, projection, ""));
    return one_batch(std::move(stream));
  }

  std::shared_ptr<const quarn_file::v2::FileReader> reader_;
  // The file's fields without its metadata.
  quarn_core::Schema bare_schema_;
};

// Serves files in the older format. It does not override take_rows, so rows taken by number are
// read run by run through the base class.
class LegacyFileReader final : public IndexFileReader {
 public:
  // The pointer is copied into reader_ first and then moved into index_, so both hold the same
  // file. Swapping the two member declarations would make reader_ copy an emptied pointer.
  explicit LegacyFileReader(std::shared_ptr<const quarn_file::FileReader> reader)
      : reader_(reader), index_(std::move(reader)) {}

  Result<RecordBatchRef> read_batch_at(uint64_t batch, uint64_t batch_size) const override {
    return index_.read_record_batch(batch, batch_size);
  }
  Result<RecordBatchRef> read_rows(
      uint64_t start, uint64_t end,
      std::optional<std::span<const std::string>> columns) const override {
    // An empty or reversed range is answered from the schema alone, projected to the requested
    // columns, and so never reaches the file's reader.
    if (start >= end) {
      auto projected = schema_for(columns);
      if (!projected) return std::unexpected(std::move(projected).error());
      return RecordBatchRef(
          columnar::RecordBatch::make_empty(quarn_core::schema_to_arrow(*projected)));
    }
    return index_.read_range(start, end, columns);
  }
  Result<uint32_t> batch_count() const override { return index_.num_batches(); }
  uint64_t row_count() const override { return index_.num_rows(); }
  const quarn_core::Schema& schema() const override { return reader_->schema(); }

 private:
  Result<quarn_core::Schema> schema_for(std::optional<std::span<const std::string>> columns) const {
    if (!columns) return quarn_core::schema_copy(reader_->schema());
    return quarn_core::project_schema_columns(reader_->schema(), *columns);
  }

  std::shared_ptr<const quarn_file::FileReader> reader_;
  quarn_file::LegacyIndexReader index_;
};

}  // namespace

// Reads rows by joining neighbours into ranges: rows 3, 4, 5, 9 become the reads [3, 6) and [9,
// 10). The result keeps the order of the request. A repeated row starts a new run, so 4, 4 is read
// twice and returned twice.
Result<RecordBatchRef> IndexFileReader::take_rows(
    std::span<const uint64_t> rows, std::optional<std::span<const std::string>> columns) const {
  if (rows.empty()) return read_rows(0, 0, columns);
  std::vector<RecordBatchRef> runs;
  for (size_t first = 0; first < rows.size();) {
    size_t last = first;
    while (last + 1 < rows.size() && rows[last + 1] == rows[last] + 1) ++last;
    // The last row of a run is its largest, so checking it covers the whole run. The check comes
    // before the run's read, though earlier runs have been read by then.
    if (rows[last] >= row_count()) {
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("cannot take row {} from a file with {} rows", rows[last], row_count())));
    }
    QUARN_ASSIGN_OR_RETURN(auto run, read_rows(rows[first], rows[last] + 1, columns));
    runs.push_back(std::move(run));
    first = last + 1;
  }
  // One run needs no joining, which spares a copy of its data.
  if (runs.size() == 1) return std::move(runs.front());
  auto joined = columnar::compute::concat_batches(runs.front()->schema(), runs);
  if (!joined) return std::unexpected(arrow_error(joined.error()));
  return std::move(*joined);
}

objstore::Path index_directory(const objstore::Path& base, std::string_view uuid) {
  return base.child("_indices").child(uuid);
}

// Sets up the scheduler along with the store, with a byte budget derived from the object store's
// parallelism. Files opened later share it, so the budget is for the store and not for each file.
// A failure in either step is returned and no store is made.
Result<std::shared_ptr<const QuarnIndexStore>> QuarnIndexStore::create(
    quarn_io::ObjectStorePtr object_store, objstore::Path index_dir,
    std::optional<quarn_core::FileMetadataCache> metadata_cache) {
  QUARN_ASSIGN_OR_RETURN(uint64_t budget,
                         quarn_io::default_io_buffer_size(object_store->io_parallelism));
  QUARN_ASSIGN_OR_RETURN(auto scheduler, quarn_io::ScanScheduler::create(object_store, budget));
  return std::make_shared<const QuarnIndexStore>(std::move(object_store), std::move(index_dir),
                                                 std::move(metadata_cache), std::move(scheduler));
}

std::string QuarnIndexStore::debug() const {
  return fmt::format(
      "QuarnIndexStore {{ object_store: {}, index_dir: \"{}\", metadata_cache: {}, scheduler: .. "
      "}}",
      object_store_->debug(), index_dir_.as_str(),
      metadata_cache_ ? "Some(" + metadata_cache_->debug() + ")" : std::string("None"));
}

uint64_t QuarnIndexStore::deep_size_of() const {
  DeepSizeContext context;
  return sizeof(*this) + deep_size_of_children(context);
}

// Counts what the store refers to beyond its own object. The context remembers visited pointers,
// so an object store or cache shared by several indexes is added once when they are measured with
// the same context.
uint64_t QuarnIndexStore::deep_size_of_children(DeepSizeContext& context) const {
  uint64_t size = index_dir_.as_str().capacity();
  if (context.first_visit(object_store_.get())) {
    size += sizeof(quarn_io::ObjectStore) + object_store_->scheme.capacity();
  }
  // The visit is keyed on the cache inside the wrapper, so separate wrappers around one cache
  // still count as one.
  if (metadata_cache_ && context.first_visit(metadata_cache_->cache.get())) {
    size += metadata_cache_->size_bytes();
  }
  return size;
}

uint64_t QuarnIndexStore::io_parallelism() const {
  auto threads = quarn_io::io_thread_count(object_store_->io_parallelism);
  // If no thread count can be had, the object store's own figure stands in and the error is
  // dropped, since this function has no way to report it.
  return threads ? uint64_t(*threads) : uint64_t(object_store_->io_parallelism);
}

namespace {

// The shared last step of the create functions. The schema is converted before the upload is set
// up, so a schema that cannot be converted fails before an object writer exists. The file writer
// then takes ownership of the sink.
Result<std::unique_ptr<IndexFileWriter>> create_current_file(
    const quarn_io::ObjectStore& store, const objstore::Path& path, const columnar::Schema& schema,
    quarn_file::v2::FileWriterConfig config, const quarn_io::UploadSettings& upload) {
  QUARN_ASSIGN_OR_RETURN(auto engine_schema, quarn_core::schema_from_arrow(schema));
  std::unique_ptr<quarn_io::ObjectWriter> sink =
      quarn_io::ObjectWriter::create_with(store, path, upload);
  QUARN_ASSIGN_OR_RETURN(auto writer,
                         quarn_file::v2::FileWriter::create(std::move(sink), path.as_str(),
                                                            std::move(engine_schema), config));
  return std::make_unique<CurrentFileWriter>(std::move(writer));
}

// Upper limit for a part in create_bounded_file when the store is local or in memory.
constexpr uint64_t kMostLocalPartBytes = uint64_t{1} << 20;

}  // namespace

Result<std::unique_ptr<IndexFileWriter>> QuarnIndexStore::create_file(
    std::string_view name, const columnar::Schema& schema) const {
  // The upload settings are read from the environment on each call, and settings that cannot be
  // read fail the call before a file is started.
  QUARN_ASSIGN_OR_RETURN(quarn_io::UploadSettings upload, quarn_io::UploadSettings::from_env());
  return create_current_file(*object_store_, index_dir_.child(name), schema, {}, upload);
}

Result<std::unique_ptr<IndexFileWriter>> QuarnIndexStore::create_file_of_own_batches(
    std::string_view name, const columnar::Schema& schema) const {
  QUARN_ASSIGN_OR_RETURN(quarn_io::UploadSettings upload, quarn_io::UploadSettings::from_env());
  quarn_file::v2::FileWriterConfig config;
  // The one setting in which this differs from create_file.
  config.keep_source_arrays = true;
  return create_current_file(*object_store_, index_dir_.child(name), schema, config, upload);
}

// Writes a file while limiting memory in two places: the pages gathered by the file writer, and,
// for local and memory stores, the parts waiting to be uploaded.
Result<std::unique_ptr<IndexFileWriter>> QuarnIndexStore::create_bounded_file(
    std::string_view name, const columnar::Schema& schema, uint64_t buffer_bytes) const {
  quarn_file::v2::FileWriterConfig config;
  // Each top-level field gets its share; a share of nothing would cut a page per batch.
  config.cache_budget_bytes = std::max<uint64_t>(buffer_bytes, 1);
  QUARN_ASSIGN_OR_RETURN(quarn_io::UploadSettings upload, quarn_io::UploadSettings::from_env());
  // The bytes on their way to the object are bounded as well where the store takes parts of
  // any size (a file on this machine, memory): a few parts of the buffer's size, at most
  // 1 MiB, in flight rather than up to ten of 5 MiB. A part's buffer comes from the read
  // buffers' pool, which rounds it up to a power of two and makes all of it present: three
  // parts of 5 MiB (one filling, two on their way) held 24 MiB, while parts of 1 MiB cost
  // a local file no more to write. A remote store wants parts of at least 5 MiB.
  if (object_store_->scheme != "file" && object_store_->scheme != "memory") {
    return create_current_file(*object_store_, index_dir_.child(name), schema, config, upload);
  }
  // A buffer of 16 KiB gives parts of 64 KiB, one of 300 KiB gives 300 KiB, and one of 8 MiB gives
  // 1 MiB. The outer minimum means a smaller size from the environment is kept, never raised.
  upload.initial_upload_size =
      std::min<size_t>(upload.initial_upload_size,
                       std::clamp<uint64_t>(buffer_bytes, 64 << 10, kMostLocalPartBytes));
  // With two parts on their way and one filling, parts of 1 MiB come to about 3 MiB at most.
  upload.upload_concurrency = std::min<size_t>(upload.upload_concurrency, 2);
  // The flag is set on a copy because the store object is shared with others, whose uploads must
  // not change. The copy still writes to the same inner store.
  quarn_io::ObjectStore constant_parts = *object_store_;
  constant_parts.use_constant_size_upload_parts = true;
  return create_current_file(constant_parts, index_dir_.child(name), schema, config, upload);
}

Result<std::shared_ptr<const IndexFileReader>> QuarnIndexStore::open_file(
    std::string_view name) const {
  return open(name, false);
}

Result<std::shared_ptr<const IndexFileReader>> QuarnIndexStore::open_whole_file(
    std::string_view name) const {
  return open(name, true);
}

Result<std::shared_ptr<const IndexFileReader>> QuarnIndexStore::open(std::string_view name,
                                                                     bool whole) const {
  const objstore::Path path = index_dir_.child(name);
  QUARN_ASSIGN_OR_RETURN(auto file, scheduler_->open_file(path, 0));
  // Reading ahead helps where the caller will want the whole file and it is local; for other
  // stores a whole open is the same as a plain one. It has to happen here, before file is moved
  // into the reader below.
  if (whole && quarn_io::is_local_reader(*file.reader())) {
    // A size that cannot be had is left for the metadata's read to report.
    if (auto size = file.reader()->size(); size && *size > 0)
      quarn_io::read_local_ahead(*file.reader(), {0, *size});
  }
  auto current = quarn_file::v2::open_file_reader(
      std::move(file), std::nullopt, std::make_shared<const quarn_file::v2::DecoderPlugins>(),
      metadata_cache_.value_or(quarn_core::FileMetadataCache{}), {});
  if (current) return std::make_shared<const CurrentFileReader>(std::move(*current));
  // A version conflict is the sign of an older file. Other errors, such as a failed read, are
  // returned as they are, so that they are not hidden behind a second error from the legacy
  // reader.
  if (current.error().kind() != QuarnErrorKind::VersionConflict) {
    return std::unexpected(std::move(current).error());
  }
  // Opens the path afresh through the object store, since the v2 attempt has consumed the file
  // handle.
  QUARN_ASSIGN_OR_RETURN(auto legacy,
                         quarn_file::open_self_described_legacy_file(
                             *object_store_, path, metadata_cache_ ? &*metadata_cache_ : nullptr));
  return std::make_shared<const LegacyFileReader>(std::move(legacy));
}

bool QuarnIndexStore::shares_object_store(const QuarnIndexStore& other) const {
  // Compares identity: two memory stores created separately have different contents and do not
  // count as shared, although their schemes are equal.
  if (object_store_->inner == other.object_store_->inner) return true;
  // Paths of local stores are paths of the one local file system.
  return object_store_->scheme == "file" && other.object_store_->scheme == "file";
}

Result<void> QuarnIndexStore::copy_file(std::string_view name, const IndexFileStore& dest) const {
  if (const auto* same_kind = dest.as_any().as<QuarnIndexStore>();
      same_kind != nullptr && shares_object_store(*same_kind)) {
    // Both paths are resolved by this store, the destination's included, which is why the two must
    // share an object store. No rows are decoded on this route.
    return quarn_io::copy(*object_store_, index_dir_.child(name),
                          same_kind->index_dir_.child(name));
  }
  return rewrite_file(name, dest);
}

// Copies by reading and writing rows, for destinations of another kind or on another object store.
// The destination's create_file decides the format, so a legacy file copied to a QuarnIndexStore
// comes out as v2.
Result<void> QuarnIndexStore::rewrite_file(std::string_view name,
                                           const IndexFileStore& dest) const {
  QUARN_ASSIGN_OR_RETURN(auto reader, open_file(name));
  auto arrow_schema = quarn_core::schema_to_arrow(reader->schema());
  QUARN_ASSIGN_OR_RETURN(auto writer, dest.create_file(name, *arrow_schema));
  const uint64_t rows = reader->row_count();
  // Holds one slice of rows at a time, so memory does not grow with the file. One row more than
  // two full slices makes three batches, the last of a single row. A file without rows skips the
  // loop and is still finished, which leaves an empty file with the right schema.
  for (uint64_t start = 0; start < rows; start += kIndexFileCopyBatchRows) {
    const uint64_t end = std::min(rows, start + kIndexFileCopyBatchRows);
    QUARN_ASSIGN_OR_RETURN(auto batch, reader->read_rows(start, end, std::nullopt));
    QUARN_TRY(writer->write_batch(*batch));
  }
  // The copy is complete only once this succeeds; an error in the loop returns earlier and leaves
  // the writer unfinished.
  return writer->finish();
}

}  // namespace quarn_index
