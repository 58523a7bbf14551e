// Arbitrary encoding descriptions and page bytes handed to the 2.0 page decoders: every
// outcome must be a value or an error, never a crash or a read outside the page bytes.
//
// Input: byte 0 picks the column type, byte 1 the row count, bytes 2-3 the length of the
// description; then the description (an `ArrayEncoding`), then the page bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quarn-encoding/encodings/logical/primitive.h"
#include "quarn-encoding/page_assembler.h"

namespace {

using columnar::DataType;

DataType pick_type(uint8_t b) {
  switch (b % 11) {
    case 0:
      return DataType::int32();
    case 1:
      return DataType::boolean();
    case 2:
      return DataType::fixed_size_list(DataType::float32(), 3);
    case 3:
      return DataType::uint8();
    case 4:
      return DataType::int64();
    case 5:
      return DataType::fixed_size_list(DataType::fixed_size_list(DataType::int16(), 2), 2);
    // Binary, dictionary and compressed pages.
    case 6:
      return DataType::utf8();
    case 7:
      return DataType::large_binary();
    case 8:
      return DataType::dictionary(DataType::int8(), DataType::utf8());
    case 9:
      return DataType::binary();
    default:
      return DataType::large_utf8();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn_encoding;
  if (size < 4) return 0;
  const DataType type = pick_type(data[0]);
  const uint64_t rows = data[1] + 1;
  const size_t description_size =
      std::min<size_t>(size - 4, size_t(data[2]) | size_t(data[3]) << 8);
  pb::ArrayEncoding encoding;
  if (!encoding.ParseFromArray(data + 4, static_cast<int>(description_size))) return 0;
  // FSST tables have one stored size and a magic: give any table both, so that the codes
  // reach the decompressor.
  if (encoding.has_fsst()) {
    std::string& table = *encoding.mutable_fsst()->mutable_symbol_table();
    table.resize(2312);
    table.replace(4, 4, "TSSF");
  }
  std::string page(reinterpret_cast<const char*>(data + 4 + description_size),
                   size - 4 - description_size);

  PageInfo info;
  info.num_rows = rows;
  info.encoding = encoding;
  info.buffer_offsets_and_sizes = std::make_shared<std::vector<BufferSpan>>(
      std::vector<BufferSpan>{{0, page.size()}, {page.size() / 2, page.size() - page.size() / 2}});
  auto scheduler = PrimitiveFieldScheduler::create(0, type, {info}, {{0, page.size()}}, {}, true);
  if (!scheduler) return 0;

  auto io = std::make_shared<MemoryEncodingsIo>(std::move(page));
  SchedulingContext context(io);
  SimplePriorityRange priority(0);
  // Two ranges of the page, so that decoders gather across requested pieces.
  const std::vector<U64Range> ranges = {{0, rows / 2}, {rows / 2 + (rows > 2), rows}};
  auto job = (*scheduler)->schedule_ranges(ranges, "");
  if (!job) return 0;
  uint64_t remaining = (*job)->num_rows();
  while (remaining > 0) {
    auto line = (*job)->next_scan_line(context, priority);
    if (!line || line->rows_scheduled == 0) break;
    remaining -= line->rows_scheduled;
    for (auto& item : line->items) {
      auto& decoder = *item.decoder;
      if (!decoder.wait_for_rows(0)) continue;
      const uint64_t half = decoder.num_rows() / 2;
      for (uint64_t n : {half, decoder.num_rows() - half}) {
        auto drained = decoder.drain(n);
        if (!drained) break;
        auto array = std::move(*drained->task).decode();
        (void)array;
      }
    }
  }
  return 0;
}
