// Decoded blocks may come from damaged pages: arbitrary offsets, value bytes and row ranges
// handed to the block builders must be appended or refused, never read out of bounds.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "quarn-encoding/data_builder.h"

namespace {

uint32_t take_u32(const uint8_t*& data, size_t& size) {
  uint32_t value = 0;
  const size_t n = size < 4 ? size : 4;
  std::memcpy(&value, data, n);
  data += n;
  size -= n;
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn_encoding;
  const uint32_t count = take_u32(data, size) % 64;
  std::vector<uint32_t> offsets;
  for (uint32_t i = 0; i <= count; ++i) offsets.push_back(take_u32(data, size) % 4096);
  const RowRange rows{take_u32(data, size) % 80, take_u32(data, size) % 80};
  const uint32_t bits = (take_u32(data, size) % 9) * 8;
  std::vector<uint8_t> bytes(data, data + size);

  DataBlock variable(VariableWidthBlock{QuarnBuffer::owned(bytes),
                                        QuarnBuffer::buffer_from_vec(std::move(offsets)), 32, count,
                                        new_block_info()});
  DataBlockBuilder strings(size);
  (void)strings.append(variable, rows);
  (void)std::move(strings).finish();

  DataBlock fixed(FixedWidthDataBlock{QuarnBuffer::owned(bytes), bits, count, new_block_info()});
  DataBlockBuilder values(size);
  (void)values.append(fixed, rows);
  (void)std::move(values).finish();
  return 0;
}
