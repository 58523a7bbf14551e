#pragma once

// The metadata record of a data file of the legacy layout (the message "Metadata" of
// protos/quarn/file/legacy.proto) and the tail read that finds it: the footer's first word
// is the position of the framed message. Neither the footer's version pair nor its magic
// is checked on reading; legacy data files write the pair 0.2.
//
// `batch_offsets` are cumulative row counts: 0, then the end row of each batch, so a file
// of n batches has n + 1 entries (none before the first batch). They are 32-bit: a legacy
// file holds at most 2^31 − 1 rows. Records are plain values, shared read-only once read.

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quarn-core/datatypes/schema.h"
#include "quarn-io/traits.h"
#include "quarn/file/legacy.pb.h"

namespace quarn_file {

using quarn_core::Result;

inline constexpr uint16_t kLegacyMajorVersion = 0;  // stored
inline constexpr uint16_t kLegacyMinorVersion = 2;  // stored

struct StatisticsMetadata {
  quarn_core::Schema schema;    // metadata is not stored
  std::vector<int32_t> fields;  // every id of `schema`, pre-order
  uint64_t page_table_position = 0;
};

struct Metadata {
  // Always present once read (0 when the file stored none).
  std::optional<uint64_t> manifest_position;
  std::vector<int32_t> batch_offsets;
  uint64_t page_table_position = 0;
  std::optional<StatisticsMetadata> statistics;

  // Appends a batch of `rows`; `InvalidInput` when the file would pass 2^31 − 1 rows or
  // `rows` is negative, leaving the record as it was.
  Result<void> push_batch_length(int64_t rows);
  int32_t num_batches() const;
  int32_t len() const;
  uint64_t deep_size() const;
};

// Rows of batch `batch_id`; 0 when it is not a batch of the offsets.
int32_t v1_batch_length(const std::vector<int32_t>& batch_offsets, int32_t batch_id);

// The batches that rows [start, end) lie in, each with its in-batch rows, in batch order.
// An end past the last offset (or any range over no offsets) is `IO` "Range s..e is out of
// bounds n".
Result<std::vector<std::pair<int32_t, std::pair<uint64_t, uint64_t>>>> v1_range_to_batches(
    const std::vector<int32_t>& batch_offsets, uint64_t start, uint64_t end);

// A statistics schema that cannot be rebuilt is the schema conversion's `Schema` error.
Result<Metadata> v1_metadata_from_pb(const ::quarn::file::Metadata& message);
::quarn::file::Metadata metadata_to_pb(const Metadata& metadata);

// Writes the framed message at the writer's position and returns that position.
Result<uint64_t> write_metadata(quarn_io::Writer& writer, const Metadata& metadata);

// The object's last block, the position from its footer, and the message: cut from that
// block when it lies inside it, read from the object otherwise. A message that runs past
// the object is `IO`.
Result<Metadata> locate_and_read_metadata(quarn_io::Reader& reader);

}  // namespace quarn_file
