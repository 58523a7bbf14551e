#pragma once

// Pages held in memory, until the data-file writer exists: `PageAssembler` lays each
// encoded page's buffers at 64-byte positions of one byte string, as the writer places
// them in a file, `encode_batches` drives a schema's column encoders over record batches
// as the writer does, and `MemoryEncodingsIo` serves byte ranges of that string. Used by
// the tests, the fuzz targets and the benchmarks of the 2.0 layout.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "platform/columnar/record_batch.h"
#include "quarn-core/datatypes/schema.h"
#include "quarn-encoding/decoder.h"
#include "quarn-encoding/encoder.h"

namespace quarn_encoding {

// Thread-compatible.
class PageAssembler {
 public:
  // Appends the page's buffers (in `buffer_list` order) and returns its description.
  PageInfo add_page(EncodedBlock page);
  PageInfo add_page(PageOutput page);
  // Buffers at 64-byte positions; returns their (position, size).
  std::vector<BufferSpan> add_buffers(std::vector<QuarnBuffer> buffers);
  // Pads to the next 64-byte position, where the next buffer will go.
  uint64_t next_position();
  const std::string& bytes() const { return bytes_; }
  std::string take_bytes() && { return std::move(bytes_); }

 private:
  std::string bytes_;
};

// What `encode_batches` laid out: the columns (indexed by column index) with their pages
// in write order, the bytes, and the (field id, column index) of every column.
struct EncodedColumns {
  std::vector<ColumnInfo> columns;
  std::string bytes;
  std::vector<std::pair<uint32_t, uint32_t>> column_assignments;

  // The column of each field in pre-order, as a read of the whole schema projects them.
  std::vector<uint32_t> column_indices() const;
};

// Encodes `batches` (each holding a column named after every top-level field of `schema`)
// through the column encoders `strategy` builds: per batch, every field's `accept_array`,
// with the encode tasks awaited in the order they came back; then `flush` and `finish`.
// The first error is returned.
Result<EncodedColumns> encode_batches(const quarn_core::Schema& schema,
                                      std::span<const columnar::RecordBatchRef> batches,
                                      const FieldEncodingStrategy& strategy,
                                      const EncoderSettings& options);

// Thread-safe. Ranges past the end are cut short, as a truncated file would be; every
// request is recorded, in order, with its priority.
class MemoryEncodingsIo final : public EncodingsIo {
 public:
  struct Request {
    std::vector<U64Range> ranges;
    uint64_t priority = 0;
  };

  explicit MemoryEncodingsIo(std::string bytes) : bytes_(std::move(bytes)) {}
  std::string debug() const override { return "MemoryEncodingsIo"; }
  Deferred<std::vector<objstore::Bytes>> request_ranges(std::vector<U64Range> ranges,
                                                        uint64_t priority) override;
  const objstore::Bytes& bytes() const { return bytes_; }
  std::vector<Request> requests() const;
  void clear_requests();

 private:
  objstore::Bytes bytes_;
  mutable std::mutex mu_;
  std::vector<Request> requests_;  // guarded by mu_
};

}  // namespace quarn_encoding
