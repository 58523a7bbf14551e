// Unpacks arbitrary bytes at an arbitrary width. Byte 0 picks the value width, bytes 1 to 8
// the width (little-endian, so small and huge widths both come up), the rest are the packed
// words. A refused call must leave the output alone; an accepted one must give values below
// 2^W that pack back to the same words, and must not touch the output past the chunk.

#include <cstdint>
#include <cstring>
#include <vector>

#include "quarn-encoding/bitpack_kernels.h"

namespace {

template <class T>
void check_unpack(std::uint64_t width, const std::uint8_t* data, std::size_t size) {
  constexpr unsigned kBits = 8 * sizeof(T);
  constexpr T kSentinel = T(0x3C3C3C3C3C3C3C3Cu);
  std::vector<T> input(size / sizeof(T));
  if (!input.empty()) std::memcpy(input.data(), data, input.size() * sizeof(T));
  std::vector<T> output(quarn_encoding::ELEMS_PER_CHUNK + 8, kSentinel);

  const auto unpacked = quarn_encoding::unpack_chunk(width, input, output);
  if (!unpacked) {
    for (T value : output) {
      if (value != kSentinel) __builtin_trap();
    }
    return;
  }
  if (width < 1 || width > kBits) __builtin_trap();
  for (std::size_t i = quarn_encoding::ELEMS_PER_CHUNK; i < output.size(); ++i) {
    if (output[i] != kSentinel) __builtin_trap();
  }
  const T mask = width == kBits ? T(~T{0}) : T((std::uint64_t{1} << width) - 1);
  for (std::size_t i = 0; i < quarn_encoding::ELEMS_PER_CHUNK; ++i) {
    if (output[i] & ~mask) __builtin_trap();
  }
  std::vector<T> repacked(quarn_encoding::packed_words<T>(width));
  if (!quarn_encoding::pack_chunk(width, output, repacked)) __builtin_trap();
  if (std::memcmp(repacked.data(), input.data(), repacked.size() * sizeof(T)) != 0) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 9) return 0;
  std::uint64_t width = 0;
  for (int i = 8; i >= 1; --i) width = width << 8 | data[i];
  switch (data[0] % 4) {
    case 0:
      check_unpack<std::uint8_t>(width, data + 9, size - 9);
      break;
    case 1:
      check_unpack<std::uint16_t>(width, data + 9, size - 9);
      break;
    case 2:
      check_unpack<std::uint32_t>(width, data + 9, size - 9);
      break;
    case 3:
      check_unpack<std::uint64_t>(width, data + 9, size - 9);
      break;
  }
  return 0;
}
