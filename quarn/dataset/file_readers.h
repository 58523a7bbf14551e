#pragma once

// `FragmentFileReader`: the columns that one data file of a fragment supplies, read as
// streams of read tasks (a pending batch and its row count) so that the caller decides how
// many run at once. Three kinds: a legacy-layout file, a current-layout file, and the
// fields that no data file of the fragment stores (all-null columns).
//
// Legacy files store their rows in batches; every task of a legacy reader stays inside one
// stored batch (a "piece") and its read is spawned on the storage pool as soon as the task
// is taken from the stream, not when it is first awaited.
//
// Readers are immutable and share what they hold; tasks keep their own references, so a
// task stream may outlive the reader that made it. Thread-safe.

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "quarn-core/datatypes/schema.h"
#include "quarn-file/reader.h"
#include "quarn-file/v2/reader.h"
#include "quarn-table/read_task_zip.h"

namespace quarn {

using quarn_core::Result;
using quarn_table::PendingBatch;
using quarn_table::ReadBatchTask;
using quarn_table::ReadTaskStream;
using SchemaPtr = std::shared_ptr<const quarn_core::Schema>;
using TaskStreamPtr = std::unique_ptr<ReadTaskStream>;

// What a data file spends on one field; only the byte count is filled here.
struct FieldStorageStats {
  uint64_t bytes_on_disk = 0;
};

class FragmentFileReader {
 public:
  virtual ~FragmentFileReader() = default;

  // The type name and its fields: "V1Reader { … }", "Reader { … }", "NullReader { … }".
  virtual std::string debug() const = 0;
  // Rows [start, end) of the file with the fields of `projection` (a part of this reader's
  // own projection). `batch_size` is at least 1.
  virtual Result<TaskStreamPtr> range_tasks(uint64_t start, uint64_t end, uint32_t batch_size,
                                            const SchemaPtr& projection) const = 0;
  virtual Result<TaskStreamPtr> all_tasks(uint32_t batch_size,
                                          const SchemaPtr& projection) const = 0;
  // The rows at `indices`. A legacy reader yields one task with every row, in ascending
  // offset order; a current-layout reader keeps the caller's order.
  virtual Result<TaskStreamPtr> take_tasks(quarn_core::UInt32ArrayRef indices, uint32_t batch_size,
                                           const SchemaPtr& projection) const = 0;
  // Physical rows of the file (low 32 bits for a current-layout file).
  virtual uint32_t num_rows() const = 0;
  // The fields this reader supplies.
  virtual const SchemaPtr& projection() const = 0;
  // Adds the bytes of each column to the entry of its field id; entries are never created.
  virtual void add_storage_stats(std::map<int32_t, FieldStorageStats>& stats) const = 0;
  virtual std::unique_ptr<FragmentFileReader> clone_reader() const = 0;
  virtual bool is_legacy() const = 0;
  // True for the reader of the fields that no data file stores.
  virtual bool is_null_reader() const { return false; }
  // The legacy file reader; null for the other kinds (callers check before using it).
  virtual const std::shared_ptr<const quarn_file::FileReader>& legacy_reader_opt() const = 0;
};
using FileReaderPtr = std::unique_ptr<FragmentFileReader>;

std::unique_ptr<FragmentFileReader> make_v1_reader(
    std::shared_ptr<const quarn_file::FileReader> reader, SchemaPtr projection);
// `field_id_to_column_idx`: (field id, column index) pairs, ascending by field id.
std::unique_ptr<FragmentFileReader> make_v2_reader(
    std::shared_ptr<const quarn_file::v2::FileReader> reader, SchemaPtr projection,
    std::shared_ptr<const std::vector<std::pair<int32_t, uint32_t>>> field_id_to_column_idx);
// The same with the file columns of `projection` already worked out: what
// `reader->reader_projection_from_field_ids(projection, *field_id_to_column_idx)` gives.
std::unique_ptr<FragmentFileReader> make_v2_reader(
    std::shared_ptr<const quarn_file::v2::FileReader> reader, SchemaPtr projection,
    std::shared_ptr<const std::vector<std::pair<int32_t, uint32_t>>> field_id_to_column_idx,
    quarn_file::v2::ReaderProjection projection_columns);
// `legacy_batch_offsets`: in a fragment of legacy files, their stored batches, so that the
// null columns come in the same pieces as the files' columns; empty otherwise.
std::unique_ptr<FragmentFileReader> make_null_reader(
    SchemaPtr schema, uint32_t num_rows, std::vector<int32_t> legacy_batch_offsets = {});

// One legacy read that stays inside stored batch `batch_id`: its rows [start, end).
struct LegacyPiece {
  int32_t batch_id = 0;
  uint64_t start = 0;
  uint64_t end = 0;
  friend bool operator==(const LegacyPiece&, const LegacyPiece&) = default;
};

// `batch_offsets`: 0, then the end row of each stored batch. Pieces of at most
// `batch_size` rows (at least 1) covering file rows [start, end), in row order; a range
// that runs past the file stops at its end.
std::vector<LegacyPiece> legacy_range_pieces(std::span<const int32_t> batch_offsets, uint64_t start,
                                             uint64_t end, uint32_t batch_size);
// Every row of the file, batch by batch.
std::vector<LegacyPiece> legacy_all_pieces(std::span<const int32_t> batch_offsets,
                                           uint32_t batch_size);

}  // namespace quarn
