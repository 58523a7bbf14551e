#pragma once

// `FileWriter`: writes one data file of the current layout in a single pass. Each record
// batch's top-level columns go to their fields' column encoders; every encoded page is
// written as soon as it and the pages queued before it are ready, in submission order
// (batch by batch, field by field); `finish` writes the encoders' last pages and column
// buffers, then the descriptor, the column metadata, the offsets tables and the footer.
// Callers may add global buffers and schema metadata entries at any time before `finish`.
//
// Version 2.0 ("stable") is written with the core encoding strategy, version 2.1 ("next")
// with the structural strategy, unless the config brings a strategy; the legacy version is
// refused (`InvalidInput` "Unsupported version: 0.1") since its files have a writer of
// their own.
//
// Bad batches (a missing column, nulls in a non-nullable field, 2^32 rows or more) are
// refused before any of their bytes are written. After any other failure the object's
// state is unknown, so the writer takes no further writes (`IO`), and its object is not
// completed. An encoder's failure on a batch's page may surface at a later write or at
// `finish`, never after the file is completed. Thread-compatible: one owner at a time,
// every operation exclusive.

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-encoding/encoder.h"
#include "quarn-file/v2/layout.h"
#include "quarn-io/object_store.h"

namespace quarn_file::v2 {

struct FileWriterConfig {
  // Shared by the top-level fields; absent, each gets 8 MiB. Each field gets at least
  // kMinPageBytes.
  std::optional<uint64_t> cache_budget_bytes{};
  // 32 MiB when absent; at least kMinPageBytes.
  std::optional<uint64_t> page_size_limit_bytes{};
  bool keep_source_arrays = false;
  std::shared_ptr<const quarn_encoding::FieldEncodingStrategy> field_strategy{};
  std::optional<QuarnFileVersion> file_version{};  // 2.0 when absent
};

inline constexpr uint64_t kDefaultCacheBytesPerColumn = 8 * 1024 * 1024;
inline constexpr uint64_t kDefaultPageSizeLimit = 32 * 1024 * 1024;
// The floor of both limits: every page costs its description, its page record, the padding
// of its buffers and a decode step, which pages of a few bytes multiply many times over
// (5,000 rows of nested lists took seventeen times their bytes under limits of 1 byte,
// with a page per item); from a kilobyte on they stay a small part of the data.
inline constexpr uint64_t kMinPageBytes = 1024;

class FileWriter {
 public:
  // `path` names the object in messages. Without a schema, the first batch's gives it.
  static Result<std::unique_ptr<FileWriter>> create(std::unique_ptr<quarn_io::Writer> sink,
                                                    std::string path,
                                                    std::optional<quarn_core::Schema> schema,
                                                    FileWriterConfig config);

  Result<void> write_batch(const columnar::RecordBatch& batch);
  Result<void> write_batches(std::span<const columnar::RecordBatchRef> batches);
  // The index of the new global buffer: 1 for the first.
  Result<uint32_t> append_global_buffer(std::string_view bytes);
  // Replaces an earlier value of the key.
  void add_schema_metadata_entry(std::string key, std::string value);
  // Writes the pages still being encoded first, so the position is that of every byte the
  // writer was given.
  Result<uint64_t> current_position();
  // (field id, column index) of every column, in column order.
  const std::vector<std::pair<uint32_t, uint32_t>>& field_column_map() const {
    return field_column_map_;
  }
  QuarnFileVersion file_version() const {
    return config_.file_version.value_or(QuarnFileVersion::V2_0);
  }
  uint64_t rows_written() const { return rows_written_; }
  // Completes the file and returns its row count. Called once; the writer takes nothing
  // after it, whatever its outcome.
  Result<uint64_t> finish();

 private:
  FileWriter(std::unique_ptr<FileLayoutWriter> layout, FileWriterConfig config)
      : config_(std::move(config)), layout_(std::move(layout)) {}
  Result<void> usable() const;
  Result<void> check_batch(const columnar::RecordBatch& batch,
                           std::vector<columnar::ArrayRef>& columns) const;
  Result<void> write_accepted(const columnar::RecordBatch& batch,
                              const std::vector<columnar::ArrayRef>& columns);
  Result<void> initialize(quarn_core::Schema schema);
  Result<void> write_external(quarn_encoding::ExternalBuffers& external);
  Result<void> write_encoded_pages(std::vector<quarn_encoding::PageEncodeTask> tasks);
  Result<void> write_pending(size_t keep);
  Result<void> write_encoded_page(quarn_encoding::PageOutput page);
  Result<quarn_encoding::ExternalBuffers> open_external() const;
  Result<void> finish_encoders();

  FileWriterConfig config_;
  std::optional<quarn_core::Schema> schema_;
  std::unique_ptr<FileLayoutWriter> layout_;
  std::vector<std::unique_ptr<quarn_encoding::ColumnEncoder>> encoders_;
  std::vector<std::pair<uint32_t, uint32_t>> field_column_map_;
  uint32_t num_columns_ = 0;
  uint64_t rows_written_ = 0;
  quarn_core::Metadata pending_schema_metadata_;
  // True when no encoder of the file writes buffers outside its pages: a batch's pages may
  // then still be encoding when the next batch is accepted, since no buffer needs the
  // file position they will end at.
  bool defer_pages_ = false;
  // Pages of earlier batches, in the order they are written in.
  std::deque<quarn_encoding::PageEncodeTask> pending_;
  // An encoder or the sink failed: what reached the object is unknown.
  bool failed_ = false;
  bool finished_ = false;
};

// Creates the object at `path`, writes every batch and finishes; the row count.
Result<uint64_t> write_file_from_batches(const quarn_io::ObjectStore& store,
                                         const objstore::Path& path, quarn_core::Schema schema,
                                         std::span<const columnar::RecordBatchRef> batches,
                                         FileWriterConfig config);

}  // namespace quarn_file::v2
