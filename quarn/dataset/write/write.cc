#include "quarn/dataset/write/write.h"

#include <fmt/format.h>

#include <limits>

#include "quarn-core/datatypes/compare.h"
#include "quarn-io/io_pool.h"
#include "quarn-table/data_file_writer.h"
#include "quarn/dataset/shared_stream.h"

namespace quarn {

namespace {

using quarn_core::Schema;
using quarn_encoding::QuarnFileVersion;
using quarn_table::Fragment;

// The writer of the file being filled and the fragment that will list it.
struct OpenFile {
  std::unique_ptr<quarn_table::DataFileWriter> writer;
  uint64_t rows = 0;
};

// Closes the file; `complete` (when given) learns of it before the fragment lists it.
Result<void> finish_file(OpenFile& file, Fragment& fragment, FragmentWriteProgress* complete) {
  auto writer = std::move(file.writer);
  file.rows = 0;
  QUARN_ASSIGN_OR_RETURN(auto finished, writer->finish());
  if (complete) QUARN_TRY(complete->complete(fragment));
  fragment.physical_rows = finished.first;
  fragment.files.push_back(std::move(finished.second));
  return {};
}

Result<bool> file_is_full(const OpenFile& file, const WriteSettings& settings) {
  if (file.rows >= settings.rows_per_file_limit) return true;
  QUARN_ASSIGN_OR_RETURN(uint64_t bytes, file.writer->tell());
  return bytes >= settings.bytes_per_file_limit;
}

// The version of the table's data files, from its manifest.
Result<QuarnFileVersion> table_file_version(const Dataset& dataset) {
  return QuarnFileVersion::parse(dataset.manifest->data_storage_format.version);
}

struct Plan {
  QuarnFileVersion version;
  Schema schema;
};

Result<Plan> choose_version_and_schema(const Dataset* dataset, const Schema& schema,
                                       const WriteSettings& settings) {
  if (!dataset) return Plan{settings.file_version.value_or(QuarnFileVersion::V2_0), schema};
  if (settings.mode == TableWriteMode::Overwrite) {
    if (settings.file_version) return Plan{*settings.file_version, schema};
    QUARN_ASSIGN_OR_RETURN(QuarnFileVersion version, table_file_version(*dataset));
    return Plan{version, schema};
  }
  // New rows of an existing table take its format and its field ids, whatever the settings
  // ask for. The data may leave out nullable columns and list its columns in another order:
  // the insert path has already accepted such data.
  const Schema& table = dataset->manifest->schema;
  quarn_core::CompatibilityOptions options;
  options.allow_missing_if_nullable = true;
  options.ignore_field_order = true;
  QUARN_TRY(quarn_core::check_schema_compatible(schema, table, options));
  QUARN_ASSIGN_OR_RETURN(Schema projected,
                         quarn_core::project_schema_by_schema(table, *schema_to_arrow(schema),
                                                              /*ignore_missing=*/false,
                                                              /*error_on_type_mismatch=*/false));
  QUARN_ASSIGN_OR_RETURN(QuarnFileVersion version, table_file_version(*dataset));
  return Plan{version, std::move(projected)};
}

// The settings of the `_blobs` half: the caller's limits, progress, stores and session, with
// both row-id flags on.
WriteSettings blob_settings(const WriteSettings& settings) {
  WriteSettings blob = write_settings_default();
  blob.rows_per_file_limit = settings.rows_per_file_limit;
  blob.rows_per_group = settings.rows_per_group;
  blob.bytes_per_file_limit = settings.bytes_per_file_limit;
  blob.mode = settings.mode;
  blob.store_options = settings.store_options;
  blob.progress = settings.progress;
  blob.commit_handler = settings.commit_handler;
  blob.file_version = settings.file_version;
  blob.session = settings.session;
  blob.store_registry = settings.store_registry;
  blob.move_stable_row_ids = true;
  blob.use_v2_manifest_paths = true;
  return blob;
}

// The columns of each batch at `positions`, under `schema`.
Result<columnar::RecordBatchRef> select_columns(const columnar::RecordBatch& batch,
                                                const std::vector<int>& positions,
                                                const columnar::SchemaRef& schema) {
  std::vector<columnar::ArrayRef> columns;
  columns.reserve(positions.size());
  for (int position : positions) {
    if (position >= batch.num_columns()) {
      return std::unexpected(quarn_core::QuarnError::arrow(
          fmt::format("a batch of {} columns lacks column {} of the write's schema",
                      batch.num_columns(), position)));
    }
    columns.push_back(batch.column(position));
  }
  auto made = columnar::RecordBatch::make(schema, std::move(columns), batch.num_rows());
  if (!made) return std::unexpected(quarn_core::arrow_error_to_quarn_error(made.error()));
  return *std::move(made);
}

// One half of the shared input keeping the columns of one storage class.
Result<quarn_sql::BatchStream> half_with(SharedStream half, const columnar::Schema& input,
                                         const Schema& kept) {
  std::vector<int> positions;
  columnar::Fields fields;
  for (const quarn_core::Field& field : kept.fields) {
    const std::optional<int> position = input.index_of(field.name);
    if (!position) {
      return std::unexpected(
          quarn_core::QuarnError::schema(fmt::format("Field {} not found", field.name)));
    }
    positions.push_back(*position);
    fields.push_back(input.field(*position));
  }
  auto schema = columnar::Schema::make(std::move(fields), input.metadata());
  return std::move(half).and_then([positions = std::move(positions),
                                   schema = std::move(schema)](columnar::RecordBatchRef batch) {
    return select_columns(*batch, positions, schema);
  });
}

// Both halves of one input, written at once: the blob columns on the storage pool's blocking
// side, the others here. A write that fails drops its half, and the other then reads on
// alone, so both end.
Result<NewFragments> write_with_blobs(const quarn_io::ObjectStore& store,
                                      const quarn_io::Path& base, const Schema& schema,
                                      WriteStream stream, WriteSettings settings,
                                      QuarnFileVersion version) {
  QUARN_ASSIGN_OR_RETURN(BlobSplit split, split_blob_stream(std::move(stream), schema));
  WriteSettings blob = blob_settings(settings);
  auto blob_write = quarn_io::io_pool().spawn_blocking(
      [&store, blob_base = base.child(kBlobsFolder), blob_schema = split.blob_schema,
       input = std::move(split.blobs), blob = std::move(blob), version]() mutable {
        return write_fragments(store, blob_base, blob_schema, std::move(input), std::move(blob),
                               version);
      });
  auto main = write_fragments(store, base, split.data_schema, std::move(split.data),
                              std::move(settings), version);
  auto blobs = blob_write.get();
  if (!main) return std::unexpected(std::move(main).error());
  if (!blobs) return std::unexpected(quarn_core::join_error_to_quarn_error(blobs.error()));
  if (!*blobs) return std::unexpected(std::move(*blobs).error());
  return NewFragments{std::move(*main),
                      std::make_pair(std::move(**blobs), std::move(split.blob_schema))};
}

}  // namespace

Result<BlobSplit> split_blob_stream(WriteStream stream, const Schema& schema) {
  auto [data_schema, blob_schema] = quarn_core::schema_split_by_storage_class(schema);
  Schema blobs = blob_schema ? std::move(*blob_schema) : Schema{};
  // A bound of one batch keeps the faster consumer at most one batch ahead.
  auto [data_half, blob_half] = share_stream(std::move(stream.batches), Capacity::bounded(1));
  QUARN_ASSIGN_OR_RETURN(quarn_sql::BatchStream blob_input,
                         half_with(std::move(blob_half), *stream.schema, blobs));
  QUARN_ASSIGN_OR_RETURN(quarn_sql::BatchStream data_input,
                         half_with(std::move(data_half), *stream.schema, data_schema));
  return BlobSplit{std::move(data_input), std::move(blob_input), std::move(data_schema),
                   std::move(blobs)};
}

WriteSettings write_settings_default() {
  return WriteSettings{};
}

Result<void> check_write_limits(const WriteSettings& settings) {
  constexpr uint64_t kMaxRows = std::numeric_limits<uint32_t>::max();
  if (settings.rows_per_file_limit == 0 || settings.rows_per_file_limit > kMaxRows) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("rows_per_file_limit must be between 1 and {}, got {}", kMaxRows,
                    settings.rows_per_file_limit)));
  }
  if (settings.rows_per_group == 0) {
    return std::unexpected(quarn_core::invalid_input_error("rows_per_group must be at least 1"));
  }
  return {};
}

Result<std::vector<Fragment>> write_fragments(const quarn_io::ObjectStore& store,
                                              const quarn_io::Path& base, const Schema& schema,
                                              quarn_sql::BatchStream batches,
                                              WriteSettings settings, QuarnFileVersion version) {
  QUARN_TRY(check_write_limits(settings));
  const bool legacy = version.resolve() == QuarnFileVersion::Legacy;
  quarn_sql::BatchListStream chunks = quarn_sql::chunk_stream(
      std::move(batches), legacy ? settings.rows_per_group : settings.rows_per_file_limit);

  std::vector<Fragment> fragments;
  OpenFile file;
  // One chunk is read ahead, so that the file that takes the stream's last chunk is known to
  // be the last: it closes at the end of the stream, and `complete` is never called for it.
  auto chunk = chunks.next();
  while (chunk) {
    if (!chunk->has_value()) return std::unexpected(std::move(*chunk).error());
    if (!file.writer) {
      QUARN_ASSIGN_OR_RETURN(file.writer,
                             quarn_table::open_data_file_writer(store, schema, base, version));
      Fragment fragment;
      QUARN_TRY(settings.progress->begin(fragment));
      fragments.push_back(std::move(fragment));
    }
    QUARN_TRY(file.writer->write(**chunk));
    for (const auto& batch : **chunk) file.rows += uint64_t(batch->num_rows());
    chunk = chunks.next();
    if (!chunk) break;
    QUARN_ASSIGN_OR_RETURN(bool full, file_is_full(file, settings));
    if (full) QUARN_TRY(finish_file(file, fragments.back(), settings.progress.get()));
  }
  if (file.writer) QUARN_TRY(finish_file(file, fragments.back(), nullptr));
  return fragments;
}

Result<NewFragments> write_new_fragments(const Dataset* dataset,
                                         const quarn_io::ObjectStorePtr& store,
                                         const quarn_io::Path& base, const Schema& schema,
                                         WriteStream stream, WriteSettings settings) {
  QUARN_TRY(check_write_limits(settings));
  settings.rows_per_group = std::min(settings.rows_per_group, settings.rows_per_file_limit);
  QUARN_ASSIGN_OR_RETURN(Plan plan, choose_version_and_schema(dataset, schema, settings));
  QUARN_ASSIGN_OR_RETURN(Schema aligned,
                         quarn_core::project_schema_by_schema(plan.schema, *stream.schema,
                                                              /*ignore_missing=*/false,
                                                              /*error_on_type_mismatch=*/false));
  if (!quarn_core::schema_split_by_storage_class(aligned).second) {
    QUARN_ASSIGN_OR_RETURN(auto fragments,
                           write_fragments(*store, base, aligned, std::move(stream.batches),
                                           std::move(settings), plan.version));
    return NewFragments{std::move(fragments), std::nullopt};
  }
  if (!settings.move_stable_row_ids) {
    return std::unexpected(
        quarn_core::invalid_input_error("The blob storage class requires move stable row ids"));
  }
  return write_with_blobs(*store, base, aligned, std::move(stream), std::move(settings),
                          plan.version);
}

}  // namespace quarn
