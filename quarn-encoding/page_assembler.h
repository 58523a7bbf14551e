#pragma once

// Pages held in memory, until the data-file writer exists: `PageAssembler` lays each
// encoded page's buffers at 64-byte positions of one byte string, as the writer places
// them in a file, and `MemoryEncodingsIo` serves byte ranges of that string. Used by the
// tests, the fuzz targets and the benchmarks of the 2.0 layout.

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "quarn-encoding/decoder.h"
#include "quarn-encoding/encoder.h"

namespace quarn_encoding {

// Thread-compatible.
class PageAssembler {
 public:
  // Appends the page's buffers (in `buffer_list` order) and returns its description.
  PageInfo add_page(EncodedBlock page);
  const std::string& bytes() const { return bytes_; }
  std::string take_bytes() && { return std::move(bytes_); }

 private:
  std::string bytes_;
};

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
