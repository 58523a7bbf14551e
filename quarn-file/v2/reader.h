#pragma once

// `FileReader`: reads data files of the current layout (versions 2.0 and 2.1; the layout is
// in "quarn-file/v2/footer.h" and docs/quarn-file.md).
//
// Opening reads the file's tail (its length, then one block-sized read that usually holds
// the whole metadata; larger metadata costs one read more for each missing prefix; a small
// file comes whole, and a reader given its bytes reads its pages from them) and
// builds `CachedFileMetadata`, which is immutable and shared: through the session's
// file-metadata cache every later open of the same path costs no I/O. Reading hands the
// projected columns and the rows to the decode stream (which follows the file's layout);
// the reader decodes nothing itself. 2.1 reads keep each column's page state in the same
// cache, scoped to the file, so a second read of a column does no initialisation I/O.
//
// Stored bytes are input: every offset, count and size of the tail is checked before it is
// used, and a file whose metadata is malformed fails to open with `IO`, `CorruptFile`,
// `VersionConflict`, `NotSupported`, `InvalidInput` (unknown version pair) or `Internal`
// (no global buffers), and nothing is cached. Requests are checked before any I/O.
//
// `FileReader` and `CachedFileMetadata` are immutable and thread-safe; any number of reads
// may run on one reader at once, and each holds the shared parts it needs for as long as
// its stream lives.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/runtime/stream.h"
#include "quarn-core/cache.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-core/read_batch_params.h"
#include "quarn-encoding/decode_stream.h"
#include "quarn-file/v2/footer.h"
#include "quarn-io/scheduler.h"
#include "quarn/file/v2/file.pb.h"

namespace quarn_file::v2 {

namespace pb = ::quarn::file::v2;
using quarn_encoding::ColumnInfo;
using quarn_encoding::PageInfo;

// Extra decoders handed through to the decoder unchanged; none exist yet.
struct DecoderPlugins {};

// The fields to produce (`schema`) and the file columns that hold them, in the order in
// which the decoder consumes them.
struct ReaderProjection {
  std::shared_ptr<const quarn_core::Schema> schema;
  std::vector<uint32_t> column_indices;
};

struct FileReaderOptions {
  bool validate_on_decode = false;
  // The whole file from its first byte, when the opener holds it (a small file's open reads
  // it whole): reads of ranges inside it slice these bytes instead of asking the store.
  // Empty: every read asks.
  objstore::Bytes file_bytes{};
};

// The decoded tail of one file. The column metadata messages are not kept: the column
// descriptions made from them are all that a read uses.
struct CachedFileMetadata {
  std::shared_ptr<const quarn_core::Schema> file_schema;
  std::shared_ptr<const std::vector<ColumnInfo>> column_infos;
  uint64_t num_rows = 0;
  std::vector<BufferDescriptor> file_buffers;  // entry 0 is the FileDescriptor
  uint64_t num_data_bytes = 0;
  uint64_t num_column_metadata_bytes = 0;
  uint64_t num_global_buffer_bytes = 0;
  uint64_t num_footer_bytes = 0;  // from the FileDescriptor to the end
  uint16_t major_version = 0;
  uint16_t minor_version = 0;

  uint64_t deep_size() const;
};

// 2.0 for the pair 0.3, 2.1 for 2.1; any other pair is `NotSupported` "Unsupported version".
Result<QuarnFileVersion> file_version_from_footer(const CachedFileMetadata& metadata);

// The steps of the open, each on bytes already read.
Result<std::vector<BufferDescriptor>> read_global_buffer_offsets(std::string_view bytes,
                                                                 uint32_t count,
                                                                 QuarnFileVersion version);
// The row count and schema of a file descriptor; a thread that decodes the same schema bytes
// again gets the schema it decoded last.
Result<std::pair<uint64_t, std::shared_ptr<const quarn_core::Schema>>> decode_file_descriptor(
    std::string_view bytes);
// `bytes` run from `column_metadata_start` to the global-buffer offsets table; the column
// offsets table is their last 16 × `num_columns` bytes.
Result<std::vector<pb::ColumnMetadata>> read_column_metadatas(std::string_view bytes,
                                                              uint64_t column_metadata_start,
                                                              uint32_t num_columns);
// Every buffer must end within `file_length`; in 2.1 files every page buffer starts at a
// multiple of 64.
Result<std::vector<ColumnInfo>> column_infos_from_metadata(
    const std::vector<pb::ColumnMetadata>& columns, QuarnFileVersion version, uint64_t file_length);

// The bytes [start, length) of the file: the end of `tail` (which ends the file) when it
// holds them, else the missing prefix read with one request followed by the tail.
Result<objstore::Bytes> read_metadata_bytes(const objstore::Bytes& tail, uint64_t length,
                                            uint64_t start,
                                            const quarn_io::FileScheduler& scheduler);

// Reads and decodes the tail. Given `file_bytes`, a file of at most `kWholeFileReadBytes`
// (and at most `kWholeFileReadBlocks` of its store's blocks) is read whole in the tail's one
// request, and its bytes go there, for a reader's page reads (`FileReaderOptions`).
Result<std::shared_ptr<const CachedFileMetadata>> open_v2_reader_metadata(
    const quarn_io::FileScheduler& scheduler, objstore::Bytes* file_bytes = nullptr);
// The record cached under the file's path (no I/O, and `file_bytes` is left alone), else
// `open_v2_reader_metadata`, whose record is then cached. Without a cache it always reads.
Result<std::shared_ptr<const CachedFileMetadata>> cached_v2_reader_metadata(
    const quarn_io::FileScheduler& scheduler, const quarn_core::FileMetadataCache& cache,
    objstore::Bytes* file_bytes = nullptr);

// The largest file an open that takes its bytes reads whole: a read of this size costs
// about what the tail's read does, and saves the page reads that follow their requests.
inline constexpr uint64_t kWholeFileReadBytes = uint64_t(64) << 10;
inline constexpr uint64_t kWholeFileReadBlocks = 16;

// `InvalidInput` for a projection of no fields, a column index given twice or one past
// `num_columns`, in that order, the first failing index deciding.
Result<void> validate_read_projection(const ReaderProjection& projection, size_t num_columns);
// Every field in pre-order owns a column in 2.0; in 2.1 only leaves and packed structs do
// (whose children share their column).
ReaderProjection default_reader_projection(std::shared_ptr<const quarn_core::Schema> schema,
                                           QuarnFileVersion version);
// The named fields (dotted paths) and the columns they own, as `default_reader_projection`
// assigns them for `version` (in 2.0 a field's pre-order position); an unknown name is
// `Schema` "Column … does not exist".
Result<ReaderProjection> reader_projection_from_names(
    const quarn_core::Schema& file_schema, std::span<const std::string> names,
    QuarnFileVersion version = QuarnFileVersion::V2_0);

// A stream of record batches and the Arrow schema they carry.
struct RecordBatchStreamWithSchema {
  columnar::SchemaRef schema;
  runtime::Stream<columnar::RecordBatchRef, quarn_core::QuarnError> stream;
};

class FileReader {
 public:
  // Reads nothing: `metadata` is already decoded.
  static Result<std::shared_ptr<const FileReader>> open_with_metadata(
      quarn_io::FileScheduler scheduler, std::optional<ReaderProjection> base_projection,
      std::shared_ptr<const DecoderPlugins> decoder_plugins,
      std::shared_ptr<const CachedFileMetadata> metadata, quarn_core::FileMetadataCache cache,
      FileReaderOptions options);

  // Tasks of at most `batch_size` rows each, in row order (take: in the order of the
  // indices, duplicates kept). Row bounds, null indices and the projection are checked
  // first: `InvalidInput` "cannot read <request> from file with N rows", "Null value in
  // indices array".
  Result<std::unique_ptr<quarn_encoding::LegacyBatchStream>> read_tasks(
      const quarn_core::ReadBatchParams& params, uint32_t batch_size,
      const std::optional<ReaderProjection>& projection, const std::string& filter) const;
  Result<std::unique_ptr<quarn_encoding::LegacyBatchStream>> read_range_tasks(
      uint64_t start, uint64_t end, uint32_t batch_size, const ReaderProjection& projection,
      const std::string& filter) const;
  // At most `read_ahead` (at least 1) batches decode ahead of the consumer; batches come in
  // task order. A failed batch is an error item.
  Result<RecordBatchStreamWithSchema> read_stream_projected(
      const quarn_core::ReadBatchParams& params, uint32_t batch_size, uint32_t read_ahead,
      const ReaderProjection& projection, const std::string& filter) const;
  Result<RecordBatchStreamWithSchema> read_stream(const quarn_core::ReadBatchParams& params,
                                                  uint32_t batch_size, uint32_t read_ahead,
                                                  const std::string& filter) const;

  // `schema` in pre-order, each field's column from `columns` (field id → column index);
  // in 2.1 files fields with children take none. Ids the map lacks add nothing.
  ReaderProjection reader_projection_from_field_ids(
      std::shared_ptr<const quarn_core::Schema> schema,
      const std::vector<std::pair<int32_t, uint32_t>>& columns) const;

  uint64_t num_rows() const { return num_rows_; }
  const CachedFileMetadata& metadata() const { return *metadata_; }
  const std::shared_ptr<const CachedFileMetadata>& metadata_handle() const { return metadata_; }
  // The projection given at the open, else the file's default one, worked out at the first
  // call: a reader that is always handed its projection never needs it.
  const ReaderProjection& base_projection() const;
  QuarnFileVersion version() const { return version_; }
  const quarn_io::FileScheduler& scheduler() const { return scheduler_; }

 private:
  // An empty `base_projection` (no schema) stands for the file's default one.
  FileReader(quarn_io::FileScheduler scheduler, ReaderProjection base_projection,
             std::shared_ptr<const CachedFileMetadata> metadata,
             std::shared_ptr<const DecoderPlugins> decoder_plugins,
             quarn_core::FileMetadataCache cache, FileReaderOptions options,
             QuarnFileVersion version);
  Result<void> check_row_bound(const quarn_core::ReadBatchParams& params, uint64_t row,
                               bool inclusive) const;
  Result<std::unique_ptr<quarn_encoding::LegacyBatchStream>> schedule_and_decode(
      quarn_encoding::RowSelection rows, const ReaderProjection& projection,
      const std::string& filter, uint32_t batch_size) const;
  // The 2.0 column decoders walk each column forwards once, so indices that are not
  // strictly ascending are decoded once each in ascending order and handed out in the
  // caller's order.
  Result<std::unique_ptr<quarn_encoding::LegacyBatchStream>> take_in_caller_order(
      std::vector<uint64_t> rows, const ReaderProjection& projection, const std::string& filter,
      uint32_t batch_size) const;

  quarn_io::FileScheduler scheduler_;
  // Set once: at construction when given, else at the first `base_projection()`.
  mutable ReaderProjection base_projection_;
  mutable std::once_flag default_base_made_;
  bool default_base_;
  uint64_t num_rows_;
  std::shared_ptr<const CachedFileMetadata> metadata_;
  std::shared_ptr<const DecoderPlugins> decoder_plugins_;
  quarn_core::FileMetadataCache cache_;
  FileReaderOptions options_;
  QuarnFileVersion version_;
};

// `open_v2_reader_metadata`, then `FileReader::open_with_metadata`; the reader asks the store
// for every read.
Result<std::shared_ptr<const FileReader>> open_file_reader(
    quarn_io::FileScheduler scheduler, std::optional<ReaderProjection> base_projection,
    std::shared_ptr<const DecoderPlugins> decoder_plugins, quarn_core::FileMetadataCache cache,
    FileReaderOptions options);
Result<std::shared_ptr<const FileReader>> open_file_reader_with_metadata(
    quarn_io::FileScheduler scheduler, std::optional<ReaderProjection> base_projection,
    std::shared_ptr<const DecoderPlugins> decoder_plugins,
    std::shared_ptr<const CachedFileMetadata> metadata, quarn_core::FileMetadataCache cache,
    FileReaderOptions options);

// The decoder's view of a file: byte ranges requested through the file's scheduler.
class FileSchedulerIo final : public quarn_encoding::EncodingsIo {
 public:
  // `file_bytes`: the whole file from its first byte, or empty (see `FileReaderOptions`).
  explicit FileSchedulerIo(quarn_io::FileScheduler scheduler, objstore::Bytes file_bytes = {})
      : scheduler_(std::move(scheduler)), file_bytes_(std::move(file_bytes)) {}
  std::string debug() const override;
  quarn_encoding::Deferred<std::vector<objstore::Bytes>> request_ranges(
      std::vector<quarn_encoding::U64Range> ranges, uint64_t priority) override;
  quarn_encoding::Deferred<std::vector<objstore::Bytes>> request_ranges_into(
      std::vector<quarn_encoding::U64Range> ranges, std::vector<quarn_io::ReadTarget> targets,
      uint64_t priority) override;
  bool reads_on_requester() const override;

 private:
  quarn_encoding::Deferred<std::vector<objstore::Bytes>> request(
      std::vector<quarn_encoding::U64Range> ranges, std::vector<quarn_io::ReadTarget>* targets,
      uint64_t priority);
  // The slices of `file_bytes_` when every range lies inside it.
  std::optional<std::vector<objstore::Bytes>> held(
      const std::vector<quarn_encoding::U64Range>& ranges) const;

  quarn_io::FileScheduler scheduler_;
  objstore::Bytes file_bytes_;
};

}  // namespace quarn_file::v2
