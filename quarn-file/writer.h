#pragma once

// `FileWriter` of the legacy layout: each `write` call becomes one batch of the file, one
// page per field (all record batches of the call together), fields in the schema's
// depth-first order; `finish` appends the page table, the page statistics (statistics.h),
// the dictionary values, the schema
// (as a schema-only manifest message), the metadata and the 16-byte footer with the
// version pair 0.2.
//
// A write whose batches do not fit the schema (incompatible fields, nulls in a
// non-nullable field, a missing column, more than 2^31 − 1 rows in the file) is refused
// before any of its bytes are written. After a failure of the sink the object's state is
// unknown, so the writer takes no further writes (`IO`) and does not complete the object.
// Thread-compatible: one owner at a time, every operation exclusive.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include <google/protobuf/message_lite.h>

#include "platform/columnar/record_batch.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-file/format/metadata.h"
#include "quarn-file/page_table.h"
#include "quarn-file/statistics.h"
#include "quarn-io/object_store.h"

namespace quarn_file {

struct FileWriterOptions {
  // Fields whose pages get statistics: absent, every field that supports them; empty,
  // none.
  std::optional<std::vector<int32_t>> collect_stats_for_fields;
};

// The texts of the schema-only manifest.
inline constexpr std::string_view kWriterLibrary = "quarn";
inline constexpr std::string_view kWriterVersion = "0.24.1";

class FileWriter {
 public:
  // Creates the object at `path` on `store`.
  static Result<std::unique_ptr<FileWriter>> create(const quarn_io::ObjectStore& store,
                                                    const objstore::Path& path,
                                                    quarn_core::Schema schema,
                                                    FileWriterOptions options = {});
  // A field of a type the layout cannot store is `Schema` "FileWriter::write: unsupported
  // data type: <type>"; a list without its child is `Schema` too.
  static Result<std::unique_ptr<FileWriter>> from_writer(std::unique_ptr<quarn_io::Writer> sink,
                                                         quarn_core::Schema schema,
                                                         FileWriterOptions options = {});

  // One batch of the file from all of `batches`; an empty list writes nothing.
  Result<void> write(std::span<const columnar::RecordBatchRef> batches);
  // The index-file form of `write`: `batch` as one batch of the file, returning the position
  // at which its pages begin (the object's length before the write), by which a lookup finds
  // the batch again.
  Result<uint64_t> write_index_batch(const columnar::RecordBatchRef& batch);
  Result<uint64_t> tell() const;
  // Sets `key` in the schema metadata written by `finish` (replacing an earlier value).
  void add_schema_metadata_entry(std::string key, std::string value);
  // The message framed (u32 LE length, then its bytes) at the object's current position,
  // which is returned: index files keep models beside their pages this way.
  Result<uint64_t> write_framed_message(const google::protobuf::MessageLite& message);
  // Completes the file and returns its row count. Called once.
  Result<uint64_t> finish();

  const Metadata& metadata() const { return metadata_; }
  const PageTable& page_table() const { return page_table_; }
  const quarn_core::Schema& schema() const { return schema_; }

 private:
  FileWriter(std::unique_ptr<quarn_io::Writer> sink, quarn_core::Schema schema,
             std::optional<StatisticsCollector> statistics)
      : sink_(std::move(sink)), schema_(std::move(schema)), statistics_(std::move(statistics)) {}
  Result<void> usable() const;
  Result<void> check_batch(const columnar::RecordBatch& batch) const;
  Result<void> write_accepted(std::span<const columnar::RecordBatchRef> batches, int64_t rows);
  Result<void> write_statistics();
  Result<void> write_dictionaries();
  Result<uint64_t> write_schema();
  // Marks the writer failed when `result` is an error.
  template <class T>
  Result<T> sink_result(Result<T> result) {
    if (!result) failed_ = true;
    return result;
  }

  std::unique_ptr<quarn_io::Writer> sink_;
  quarn_core::Schema schema_;
  std::optional<StatisticsCollector> statistics_;
  Metadata metadata_;
  PageTable page_table_;
  int32_t batch_id_ = 0;
  bool failed_ = false;
  bool finished_ = false;
};

// Writes the pages of `field` for batch `batch_id` from `arrays` (at least one) and records
// their entries in `table`.
Result<void> write_field_pages(quarn_io::Writer& writer, const quarn_core::Field& field,
                               std::span<const columnar::ArrayRef> arrays, int32_t batch_id,
                               PageTable& table);

}  // namespace quarn_file
