// Decompresses arbitrary tables and codes. Byte 0 holds flags (bit 0: put the magic in the
// table header, bit 1: set the compressed flag, bit 2: cut the table one byte short) and in
// bits 3 to 7 the value count n; byte 1 sizes the output (times the code bytes, over 4).
// Then come the table's 2312 bytes, n + 1 offsets of 4 bytes each, and the code bytes.
// A refused call must leave the buffers' sizes alone; an accepted one must give offsets that
// rise from 0 to the output's size within the room it was given.

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quarn-encoding/fsst/fsst.h"

namespace {

struct Reader {
  const std::uint8_t* data;
  std::size_t size;

  // The next `n` bytes, zeros where the input has run out.
  std::vector<std::uint8_t> take(std::size_t n) {
    std::vector<std::uint8_t> out(n, 0);
    const std::size_t have = std::min(n, size);
    if (have) std::memcpy(out.data(), data, have);
    data += have;
    size -= have;
    return out;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::uint8_t flags = data[0];
  const std::size_t values = flags >> 3;
  const std::size_t room_factor = data[1];
  Reader reader{data + 2, size - 2};

  std::vector<std::uint8_t> table = reader.take(fsst::FSST_SYMBOL_TABLE_SIZE);
  if (flags & 1) {
    for (unsigned i = 4; i < 8; ++i) table[i] |= std::uint8_t(fsst::FSST_MAGIC >> (8 * i));
  }
  if (flags & 2) table[3] = 1;
  if (flags & 4) table.pop_back();

  std::vector<std::int32_t> offsets(values + 1);
  const std::vector<std::uint8_t> offset_bytes = reader.take(4 * offsets.size());
  std::memcpy(offsets.data(), offset_bytes.data(), offset_bytes.size());
  const std::vector<std::uint8_t> codes = reader.take(reader.size);

  const std::size_t room = room_factor * codes.size() / 4;
  std::vector<std::uint8_t> output(room, 0x5A);
  std::vector<std::int32_t> output_offsets(offsets.size());
  const auto result = fsst::fsst_decompress(table, codes, offsets, output, output_offsets);
  if (!result) {
    if (output.size() != room || output_offsets.size() != offsets.size()) __builtin_trap();
    return 0;
  }
  if (output.size() > room || output_offsets.size() != offsets.size()) __builtin_trap();
  if (table[3] == 0) {
    if (output != codes || output_offsets != offsets) __builtin_trap();
    return 0;
  }
  if (output_offsets.front() != 0 || std::size_t(output_offsets.back()) != output.size()) {
    __builtin_trap();
  }
  for (std::size_t i = 1; i < output_offsets.size(); ++i) {
    if (output_offsets[i] < output_offsets[i - 1]) __builtin_trap();
  }
  return 0;
}
