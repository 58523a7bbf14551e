#pragma once

// What the compressor and the decompressor share: checking offsets and walking the values.
// Internal to the codec.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

#include "platform/base/result.h"
#include "quarn-encoding/fsst/fsst.h"

namespace fsst::internal {

// Offsets that never decrease and stay within `[0, size]`; no offsets at all are valid too.
inline bool offsets_are_valid(std::span<const std::int32_t> offsets, std::size_t size) {
  if (offsets.empty()) return true;
  if (offsets.front() < 0) return false;
  for (std::size_t i = 1; i < offsets.size(); ++i) {
    if (offsets[i] < offsets[i - 1]) return false;
  }
  return std::size_t(offsets.back()) <= size;
}

// Runs a `Coder(table, out, capacity)` over every value with `code_value(first, last)`,
// writing into the `capacity` bytes at `output` (at most what 32-bit offsets address) and
// storing its running `length()` as each value's end offset into `output_offsets`, which
// holds `input_offsets.size()` entries; the length written. The offsets must be valid.
template <class Coder, class Table>
Result<std::size_t> code_values_into(const Table& table, std::span<const std::uint8_t> input,
                                     std::span<const std::int32_t> input_offsets,
                                     std::uint8_t* output, std::size_t capacity,
                                     std::int32_t* output_offsets) {
  if (input_offsets.empty()) return std::size_t{0};
  Coder coder(table, output,
              std::min(capacity, std::size_t(std::numeric_limits<std::int32_t>::max())));
  output_offsets[0] = 0;
  for (std::size_t v = 0; v + 1 < input_offsets.size(); ++v) {
    QUARN_TRY(
        coder.code_value(input.data() + input_offsets[v], input.data() + input_offsets[v + 1]));
    output_offsets[v + 1] = std::int32_t(coder.length());
  }
  return coder.length();
}

// `code_values_into` over presized vectors (their sizes are the room), which are then sized
// to what was written. `output_offsets` must be as long as `input_offsets`.
template <class Coder, class Table>
Result<void> code_values(const Table& table, std::span<const std::uint8_t> input,
                         std::span<const std::int32_t> input_offsets,
                         std::vector<std::uint8_t>& output,
                         std::vector<std::int32_t>& output_offsets) {
  if (input_offsets.empty()) {
    output.clear();
    output_offsets.clear();
    return {};
  }
  QUARN_ASSIGN_OR_RETURN(const std::size_t length,
                         code_values_into<Coder>(table, input, input_offsets, output.data(),
                                                 output.size(), output_offsets.data()));
  output.resize(length);
  output_offsets.resize(input_offsets.size());
  return {};
}

}  // namespace fsst::internal
