#pragma once

// The page-level read interfaces of the 2.1 layout: a page decoder holds the loaded bytes
// of the rows scheduled from one page and hands them out drain by drain as decode tasks;
// a task turns its share into a data block and the levels above it.
//
// A decoder is owned by the field decoder that drains it and used by one thread at a time;
// its tasks share the loaded bytes read-only and may run on any thread.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "quarn-encoding/data.h"
#include "quarn-encoding/repdef.h"

namespace quarn_encoding {

struct DecodedPage {
  DataBlock data;
  LevelUnraveler repdef;
};

// The block with an unraveler over its levels; refuses levels the layers cannot have.
Result<DecodedPage> decoded_page(DataBlock data, std::optional<std::vector<uint16_t>> rep,
                                 std::optional<std::vector<uint16_t>> def,
                                 std::vector<LayerKind> def_meaning, uint64_t num_items);

class DecodePageTask {
 public:
  virtual ~DecodePageTask() = default;
  virtual Result<DecodedPage> decode() && = 0;
  // About how many loaded bytes the decode reads: what its cost scales with, for the choice
  // of the thread that runs it. 0 for tasks that read none.
  virtual uint64_t input_bytes() const { return 0; }
  // Whether the decode only copies loaded bytes into place, with no levels to unpack and
  // nothing to decompress: it costs about as much on any thread, so however many bytes it
  // reads, no hand-off to another thread pays for itself.
  virtual bool copies_only() const { return false; }
};

class StructuralPageDecoder {
 public:
  virtual ~StructuralPageDecoder() = default;
  virtual std::string debug() const = 0;
  // The next `num_rows` scheduled rows; refuses more than remain.
  virtual Result<std::unique_ptr<DecodePageTask>> drain(uint64_t num_rows) = 0;
  // Rows scheduled from the page.
  virtual uint64_t num_rows() const = 0;
};

}  // namespace quarn_encoding
