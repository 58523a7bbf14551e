// Arbitrary bytes through the bit-packed readers: mini-block chunks, bit-packed-for-non-
// negative pages and legacy bit-packed pages. Every outcome must be values or an error,
// never a crash or a read outside the bytes given.
//
// Input: byte 0 picks the reader; the next bytes its widths, its row ranges and where the
// bytes start; the rest are the chunk or page bytes.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "quarn-encoding/encodings/physical/bitpack.h"
#include "quarn-encoding/encodings/physical/bitpack_fastlanes.h"
#include "quarn-encoding/internal/fuzz_input.h"
#include "quarn-encoding/page_assembler.h"

namespace {

using namespace quarn_encoding;

using Input = internal::FuzzInput;

// Mostly the widths that pages have, sometimes any byte.
uint64_t value_width(uint8_t b) {
  static constexpr uint64_t kWidths[] = {8, 16, 32, 64};
  return b < 240 ? kWidths[b % 4] : b;
}

void mini_block(Input& in) {
  auto decompressor = make_bitpack_mini_block_decompressor(value_width(in.byte()));
  const uint64_t num_values = in.u16() % 1100;
  const size_t shift = in.byte() % 8;
  if (!decompressor) return;
  // The chunk at every alignment: the reader must copy what it cannot view.
  std::vector<uint8_t> held(shift + in.bytes.size());
  std::copy(in.bytes.begin(), in.bytes.end(), held.begin() + shift);
  auto buffer = columnar::Buffer::from_vector(std::move(held));
  auto chunk = QuarnBuffer::borrowed(buffer.slice(int64_t(shift), int64_t(in.bytes.size())));
  auto block = (*decompressor)->decompress(std::move(chunk), num_values);
  (void)block;
}

// Up to four ascending row ranges (some empty), then the page at a small offset.
void page(Input& in, bool legacy) {
  const uint8_t mode = in.byte();
  const uint64_t width = in.byte() % 72;
  const uint64_t values = value_width(in.byte());
  const uint64_t offset = in.byte() % 16;
  std::vector<U64Range> ranges;
  uint64_t at = 0;
  const size_t count = 1 + in.byte() % 4;
  for (size_t i = 0; i < count; ++i) {
    const uint64_t start = at + in.u16() % 1500;
    const uint64_t end = start + in.u16() % 2100;
    ranges.push_back({start, end});
    at = end;
  }
  std::string bytes(in.bytes.begin(), in.bytes.end());
  MemoryEncodingsIo io(std::move(bytes));
  auto scheduler = legacy ? make_legacy_bitpacked_scheduler(width, values, offset, mode & 1)
                          : make_bitpacked_for_non_neg_scheduler(width, values, offset);
  auto decoder = scheduler->schedule_ranges(ranges, io, 0)();
  if (!decoder) return;
  uint64_t rows = 0;
  for (const U64Range& r : ranges) rows += r.size();
  const uint64_t half = rows / 2;
  (void)(*decoder)->decode(0, half);
  (void)(*decoder)->decode(half, rows - half);
  (void)(*decoder)->decode(half, rows);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Input in{std::span(data, size)};
  switch (in.byte() % 3) {
    case 0:
      mini_block(in);
      break;
    case 1:
      page(in, false);
      break;
    default:
      page(in, true);
      break;
  }
  return 0;
}
