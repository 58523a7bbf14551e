/*
 * Serves index reads by passing them to the legacy file reader, either as one whole stored batch
 * or as a row range, with the file's own schema or a projection of it.
 */
#include "quarn-file/index_reader.h"

#include <limits>

namespace quarn_file {

// A bare cast to int32_t would turn batch 2^32 into batch 0 and return its rows.
Result<columnar::RecordBatchRef> LegacyIndexReader::read_record_batch(uint64_t batch,
                                                                      uint64_t) const {
  // A number past the batch ids reads no page and fails in the page look-up.
  const int32_t id = batch > uint64_t(std::numeric_limits<int32_t>::max())
                         ? std::numeric_limits<int32_t>::max()
                         : int32_t(batch);
  return reader_->read_batch(id, quarn_core::ReadBatchParams::range_full(), reader_->schema());
}

Result<columnar::RecordBatchRef> LegacyIndexReader::read_range(
    uint64_t start, uint64_t end, std::optional<std::span<const std::string>> columns) const {
  // Absent names select the full schema, while an empty list still goes through the projection.
  if (!columns) return reader_->read_range(start, end, reader_->schema());
  QUARN_ASSIGN_OR_RETURN(quarn_core::Schema projection,
                         quarn_core::project_schema_columns(reader_->schema(), *columns));
  return reader_->read_range(start, end, projection);
}

}  // namespace quarn_file
