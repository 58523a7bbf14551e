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
// storing its running `length()` as each value's end offset, then sizes the outputs to what
// was written. The offsets must be valid and `output_offsets` as long as `input_offsets`.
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
  // Offsets are 32-bit: the output may not pass what they can address.
  const std::size_t capacity =
      std::min(output.size(), std::size_t(std::numeric_limits<std::int32_t>::max()));
  Coder coder(table, output.data(), capacity);
  output_offsets[0] = 0;
  for (std::size_t v = 0; v + 1 < input_offsets.size(); ++v) {
    QUARN_TRY(
        coder.code_value(input.data() + input_offsets[v], input.data() + input_offsets[v + 1]));
    output_offsets[v + 1] = std::int32_t(coder.length());
  }
  output.resize(coder.length());
  output_offsets.resize(input_offsets.size());
  return {};
}

}  // namespace fsst::internal
