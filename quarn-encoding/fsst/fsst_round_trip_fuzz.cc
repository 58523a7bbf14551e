// Compresses arbitrary values and decompresses them again. Byte 0 is the separator of the
// values in the rest of the input; the values are repeated until they pass the compression
// threshold, or, when byte 1 is odd, the rest is repeated as one long value. The round trip
// must give the values back, within the room the callers give.

#include <cstdint>
#include <vector>

#include "quarn-encoding/fsst/fsst.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint8_t separator = data[0];
  const bool one_value = data[1] & 1;
  const std::uint8_t* text = data + 2;
  const std::size_t length = size - 2;

  bool any_byte = one_value;
  for (std::size_t i = 0; i < length && !any_byte; ++i) any_byte = text[i] != separator;
  if (!any_byte) return 0;

  std::vector<std::uint8_t> bytes;
  std::vector<std::int32_t> offsets{0};
  while (bytes.size() < fsst::FSST_LEAST_INPUT_SIZE) {
    for (std::size_t i = 0; i < length; ++i) {
      if (!one_value && text[i] == separator) {
        offsets.push_back(std::int32_t(bytes.size()));
      } else {
        bytes.push_back(text[i]);
      }
    }
    if (!one_value) offsets.push_back(std::int32_t(bytes.size()));
  }
  if (one_value) offsets.push_back(std::int32_t(bytes.size()));

  std::vector<std::uint8_t> table(fsst::FSST_SYMBOL_TABLE_SIZE), codes(2 * bytes.size());
  std::vector<std::int32_t> code_offsets(2 * offsets.size());
  if (!fsst::fsst_compress(table, bytes, offsets, codes, code_offsets)) __builtin_trap();

  std::vector<std::uint8_t> back(8 * codes.size() + 8);
  std::vector<std::int32_t> back_offsets(code_offsets.size());
  if (!fsst::fsst_decompress(table, codes, code_offsets, back, back_offsets)) __builtin_trap();
  if (back != bytes || back_offsets != offsets) __builtin_trap();
  return 0;
}
