#pragma once

// `FileReader` of the legacy layout: reads stored batches, row ranges that span batches,
// rows by file-level index, and the page statistics a writer may have stored. It produces
// only the columns of the projection it is given (an engine schema whose fields are the
// reader's, same ids), one column per top-level field.
//
// Immutable once opened and shared by reference count: any number of reads may run on one
// reader at once. Metadata and page tables are read once per file and cache (the session's
// file-metadata cache, keyed by the object's path and the record's type; the statistics
// page table under the path with "stats" appended) and shared, never copied.
//
// Stored bytes are input: page positions, lengths and list positions that do not fit the
// file fail with `IO` or `Arrow` errors, never a stop. The footer's version and magic are
// not checked (the footer's first word is all a legacy file needs).

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/columnar/record_batch.h"
#include "quarn-core/cache.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-core/read_batch_params.h"
#include "quarn-file/format/metadata.h"
#include "quarn-file/page_table.h"
#include "quarn-io/object_store.h"

namespace quarn_file {

// The statistics page table of a file, or none when the file has no statistics; cached as
// one record so that "none" is cached too.
struct StatsPageTable {
  std::shared_ptr<const PageTable> table;
  uint64_t deep_size() const { return sizeof(*this) + (table ? table->deep_size() : 0); }
};

class FileReader {
 public:
  // The dataset layer's open of a fragment's legacy data file.
  static Result<std::shared_ptr<const FileReader>> open(
      const quarn_io::ObjectStore& store, const objstore::Path& path, quarn_core::Schema schema,
      uint32_t fragment_id, int32_t field_id_offset, int32_t max_field_id,
      const quarn_core::FileMetadataCache* cache = nullptr);
  // `metadata` absent: read (through the cache).
  static Result<std::shared_ptr<const FileReader>> from_object_reader(
      quarn_io::ReaderPtr reader, std::shared_ptr<const Metadata> metadata,
      quarn_core::Schema schema, uint32_t fragment_id, int32_t field_id_offset,
      int32_t max_field_id, const quarn_core::FileMetadataCache* cache = nullptr);

  // The rows `params` select of batch `batch_id`. A projection without fields is
  // `InvalidInput` "no fields requested", before any I/O.
  Result<columnar::RecordBatchRef> read_batch(int32_t batch_id,
                                              const quarn_core::ReadBatchParams& params,
                                              const quarn_core::Schema& projection) const;
  // Rows [start, end). An empty range reads nothing; an end past the row count is `IO`
  // "Range s..e is out of bounds n". A range within one batch is returned without a copy.
  Result<columnar::RecordBatchRef> read_range(uint64_t start, uint64_t end,
                                              const quarn_core::Schema& projection) const;
  // One row per index in ascending index order (not the caller's order), repeats kept. An
  // index at or past the row count is `InvalidInput` "batch_id: <b> out of bounds".
  Result<columnar::RecordBatchRef> take(std::span<const uint32_t> indices,
                                        const quarn_core::Schema& projection) const;
  // The statistics of these fields, or none (no statistics, or none for these ids).
  Result<std::optional<columnar::RecordBatchRef>> read_page_stats(
      std::span<const int32_t> field_ids) const;

  const quarn_core::Schema& schema() const { return schema_; }
  const Metadata& metadata() const { return *metadata_; }
  const std::shared_ptr<const PageTable>& page_table() const { return page_table_; }
  int32_t num_batches() const { return metadata_->num_batches(); }
  int32_t len() const { return metadata_->len(); }
  int32_t num_rows_in_batch(int32_t batch_id) const {
    return v1_batch_length(metadata_->batch_offsets, batch_id);
  }
  uint32_t fragment_id() const { return fragment_id_; }
  const quarn_io::ReaderPtr& object_reader() const { return object_reader_; }
  // FileReader { fragment: 3, path: "data/x.quarn" }
  std::string debug() const;

  FileReader(quarn_core::Schema schema, quarn_io::ReaderPtr object_reader,
             std::shared_ptr<const Metadata> metadata, std::shared_ptr<const PageTable> page_table,
             std::shared_ptr<const PageTable> stats_page_table, uint32_t fragment_id)
      : schema_(std::move(schema)),
        object_reader_(std::move(object_reader)),
        metadata_(std::move(metadata)),
        page_table_(std::move(page_table)),
        stats_page_table_(std::move(stats_page_table)),
        fragment_id_(fragment_id) {}

 private:
  quarn_core::Schema schema_;
  quarn_io::ReaderPtr object_reader_;
  std::shared_ptr<const Metadata> metadata_;
  std::shared_ptr<const PageTable> page_table_;
  std::shared_ptr<const PageTable> stats_page_table_;
  uint32_t fragment_id_;
};

// The metadata record, from the cache when it holds it; inserted after a full read.
Result<std::shared_ptr<const Metadata>> read_v1_metadata(
    const quarn_io::ReaderPtr& reader, const quarn_core::FileMetadataCache* cache = nullptr);

// The data page table and the statistics page table (none without statistics).
Result<std::pair<std::shared_ptr<const PageTable>, std::shared_ptr<const PageTable>>>
load_v1_page_tables(const quarn_io::ReaderPtr& reader, const Metadata& metadata,
                    int32_t field_id_offset, int32_t max_field_id,
                    const quarn_core::FileMetadataCache* cache = nullptr);

// One field of one batch as one array of the field's type, for the rows `params` select
// (`Indices` ascending). Unreadable types are `NotSupported` "No support for <type> yet";
// a dictionary field without loaded values is `Schema`; neither reads anything.
Result<columnar::ArrayRef> read_v1_column(const quarn_io::ReaderPtr& reader,
                                          const quarn_core::Field& field, int32_t batch_id,
                                          const PageTable& table,
                                          const quarn_core::ReadBatchParams& params);

// Fills the dictionary values of every dictionary-typed field of `schema` (at any depth)
// from the file, one field at a time in field order; the first error ends the walk.
Result<void> populate_schema_dictionary(quarn_core::Schema& schema,
                                        const quarn_io::ReaderPtr& reader);
Result<void> load_field_dictionary(quarn_core::Field& field, const quarn_io::ReaderPtr& reader);

// A legacy file whose schema is its own: the schema message its metadata points at, with
// the dictionary values read from the file, every field read. A file without a schema
// position is `IO` "legacy index file <path> has no schema position".
Result<std::shared_ptr<const FileReader>> open_self_described_legacy_file(
    const quarn_io::ObjectStore& store, const objstore::Path& path,
    const quarn_core::FileMetadataCache* cache = nullptr);
// The same over an object reader already open.
Result<std::shared_ptr<const FileReader>> open_self_described_legacy_reader(
    quarn_io::ReaderPtr reader, const quarn_core::FileMetadataCache* cache = nullptr);

}  // namespace quarn_file
