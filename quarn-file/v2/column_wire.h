#pragma once

// A column metadata message read off its wire form in place, for the shape this layout's
// writers give it: every field at most once (the pages repeated), buffer lists packed, and
// each encoding `Direct`. Any other bytes, well formed or not, are refused without a reason,
// and the caller then decodes the message in full, which gives the answer or its error; so
// this reading never decides an outcome of its own. An open reads every page description of
// a file this way, at a fraction of the cost of a full decode into messages.
//
// The views point into the bytes read. Thread-compatible.

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace quarn_file::v2 {

struct WirePage {
  std::span<const uint8_t> buffer_offsets;  // packed varints
  std::span<const uint8_t> buffer_sizes;    // packed varints
  uint64_t length = 0;
  uint64_t priority = 0;
  std::string_view encoding;  // the `Direct` bytes
};

struct WireColumn {
  std::string_view encoding;  // the `Direct` bytes
  std::vector<WirePage> pages;
  std::span<const uint8_t> buffer_offsets;
  std::span<const uint8_t> buffer_sizes;
};

// Fills `out` (its page list reused) from one message; false when the bytes have any other
// shape, are not well formed (the packed lists included), or lack a field whose absence the
// full decode tells of (either encoding).
bool read_wire_column(std::span<const uint8_t> bytes, WireColumn& out);

// Appends the varints of a packed list to `out`; false when they are not well formed.
bool read_packed_varints(std::span<const uint8_t> bytes, std::vector<uint64_t>& out);

}  // namespace quarn_file::v2
