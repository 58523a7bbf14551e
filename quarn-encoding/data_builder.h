#pragma once

// Data block builders: one output block concatenated from row ranges of decoded blocks of
// one shape (the rows of a page that arrive chunk by chunk, dictionary values picked one
// index at a time).
//
// `DataBlockBuilder` takes a size estimate, chooses its appender from the first block it
// is given (`new_appender`) and hands every (block, rows) pair to it. Appenders exist for
// fixed-width blocks of whole bytes, fixed-size lists, variable-width blocks with 32- or
// 64-bit offsets, and structs of fixed-width children. Each reserves its vector once from
// the estimate, copies the selected ranges in bulk and hands its vectors over on `finish`.
// Finished blocks carry no statistics.
//
// Decoded blocks may come from damaged pages, so every append checks what it reads:
// `InvalidInput` for a block of another shape, a row range past the block, offsets that
// decrease or point past the value bytes, and a total of value bytes that 32-bit offsets
// cannot address (2^32 or more); the builder is unchanged by a refused append.
// `Internal` for finishing a builder that never saw a block ("DataBlockBuilder didn't see
// any data") and `NotSupported` for blocks no appender handles.
//
// Thread-compatible.

#include <cstdint>
#include <memory>
#include <string>

#include "quarn-encoding/data.h"

namespace quarn_encoding {

// Rows [start, end) of a block.
struct RowRange {
  uint64_t start = 0;
  uint64_t end = 0;
};

class DataBlockAppender {
 public:
  virtual ~DataBlockAppender() = default;
  // The appender's name and fields, in order.
  virtual std::string debug() const = 0;
  virtual Result<void> append(const DataBlock& block, RowRange rows) = 0;
  virtual DataBlock finish() = 0;
};

// The appender for blocks shaped like `block`, reserving `estimated_bytes`.
Result<std::unique_ptr<DataBlockAppender>> new_appender(const DataBlock& block,
                                                        uint64_t estimated_bytes);

class DataBlockBuilder {
 public:
  explicit DataBlockBuilder(uint64_t estimated_bytes) : estimated_bytes_(estimated_bytes) {}

  Result<void> append(const DataBlock& block, RowRange rows);
  Result<DataBlock> finish() &&;

 private:
  uint64_t estimated_bytes_;
  std::unique_ptr<DataBlockAppender> appender_;
};

}  // namespace quarn_encoding
