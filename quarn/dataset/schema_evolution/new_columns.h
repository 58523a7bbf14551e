#pragma once

// Writing new column values into one new data file per fragment, for adding columns and
// changing a column's type. Both writers drive a `FragmentUpdater` per fragment, in
// manifest order, one fragment at a time, and hand back the fragment list with each
// fragment's new file appended (a fragment that got no batch comes back unchanged).
// Nothing is committed: on failure the files already written are referenced by no version.
//
//   write_new_columns       values computed from the fragment's own rows by a batch mapper,
//                           optionally remembered by a `MapperCheckpoint` so that a repeated
//                           run takes finished batches and fragments from it
//   check_stream_row_count  values taken row for row from an outside stream, re-cut to the
//                           fragments' batches; the stream must hold exactly the table's rows
//
// Both run on the calling thread and start no work of their own; the mapper and the
// checkpoint are only called from it.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-sql/chunker.h"
#include "quarn-table/manifest.h"
#include "quarn/dataset/fragment.h"
#include "quarn/dataset/updater.h"

namespace quarn {

// New values for one batch of read rows; must return as many rows as it is given.
using BatchMapper =
    std::function<Result<columnar::RecordBatchRef>(const columnar::RecordBatchRef& batch)>;

// A batch's place: the fragment and the 0-based position among the batches its updater
// hands out.
struct BatchKey {
  uint32_t fragment_id = 0;
  uint64_t batch_index = 0;
  bool operator==(const BatchKey&) const = default;
};

// What a caller keeps of a run so that a repeat does not compute it again. Owned by the
// caller and outlives the run; called only from the writer's thread.
class MapperCheckpoint {
 public:
  virtual ~MapperCheckpoint() = default;
  virtual Result<std::optional<columnar::RecordBatchRef>> cached_batch(const BatchKey& key) = 0;
  virtual Result<void> store_batch(const BatchKey& key, columnar::RecordBatchRef batch) = 0;
  virtual Result<std::optional<quarn_table::Fragment>> cached_fragment(uint32_t fragment_id) = 0;
  virtual Result<void> store_fragment(const quarn_table::Fragment& fragment) = 0;
};
using MapperCheckpointPtr = std::shared_ptr<MapperCheckpoint>;

// `read_columns`: none reads every column; "_rowid" / "_rowaddr" add those columns.
// `schemas`: the write and final schema of the new files; none derives both from the first
// output batch (`schema_with_new_columns`). Any error of the checkpoint, the updater or the
// mapper ends the run at once.
Result<std::vector<quarn_table::Fragment>> write_new_columns(
    const std::vector<DatasetFragment>& fragments,
    std::optional<std::vector<std::string>> read_columns, const BatchMapper& mapper,
    const MapperCheckpointPtr& checkpoint, std::optional<UpdaterSchemas> schemas,
    std::optional<uint32_t> batch_size);

// The stream's rows in table order, cut to each fragment's batches (slices share the
// stream's buffers; only a piece made of several slices is copied). `InvalidInput`
// "Stream ended before producing values for all rows in dataset" when the stream runs out;
// `InvalidInput` "Stream produced more values than expected for dataset" when rows are left
// over or the stream yields anything more, an empty batch or an error included. A stream
// error before then is converted and returned.
Result<std::vector<quarn_table::Fragment>> check_stream_row_count(
    const std::vector<DatasetFragment>& fragments, quarn_sql::SqlSchemaStream stream);

}  // namespace quarn
