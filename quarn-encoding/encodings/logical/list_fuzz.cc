// Arbitrary list offsets pages read through the decode stream as lists of Int32 and as
// strings stored as lists of bytes: every outcome must be batches or errors, never a crash
// or a read outside the page bytes.
//
// Input: byte 0 picks the read type, byte 1 the offsets page's row count, bytes 2-3 the
// length of the offsets description (an `ArrayEncoding`, normally `List`), then the
// description, then the page bytes. The items column is a plain page over those bytes.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quarn-encoding/decode_stream.h"
#include "quarn-encoding/page_assembler.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quarn_encoding;
  using columnar::DataType;
  if (size < 4) return 0;
  const bool strings = data[0] & 1;
  const uint64_t rows = data[1] % 64 + 1;
  const size_t description_size =
      std::min<size_t>(size - 4, size_t(data[2]) | size_t(data[3]) << 8);
  pb::ArrayEncoding encoding;
  if (!encoding.ParseFromArray(data + 4, static_cast<int>(description_size))) return 0;
  std::string page(reinterpret_cast<const char*>(data + 4 + description_size),
                   size - 4 - description_size);
  const uint64_t item_width = strings ? 1 : 4;

  ColumnInfo offsets;
  offsets.index = 0;
  offsets.encoding.mutable_values();
  PageInfo offsets_page;
  offsets_page.num_rows = rows;
  offsets_page.encoding = encoding;
  offsets_page.buffer_offsets_and_sizes =
      std::make_shared<std::vector<BufferSpan>>(std::vector<BufferSpan>{{0, page.size()}});
  offsets.page_infos = std::make_shared<std::vector<PageInfo>>(std::vector<PageInfo>{offsets_page});

  ColumnInfo items;
  items.index = 1;
  items.encoding.mutable_values();
  PageInfo items_page;
  items_page.num_rows = page.size() / item_width;
  items_page.encoding = flat_encoding_with_compression(8 * item_width, 0, std::nullopt);
  items_page.buffer_offsets_and_sizes =
      std::make_shared<std::vector<BufferSpan>>(std::vector<BufferSpan>{{0, page.size()}});
  items.page_infos = std::make_shared<std::vector<PageInfo>>(std::vector<PageInfo>{items_page});

  const DataType type = strings ? DataType::utf8() : DataType::list(DataType::int32());
  auto schema =
      std::make_shared<columnar::Schema>(columnar::Fields{columnar::Field::make("v", type)});
  RowSelection selection;
  selection.ranges = {{0, rows / 2}, {rows / 2 + (rows > 2), rows}};
  auto io = std::make_shared<MemoryEncodingsIo>(std::move(page));
  auto stream = open_decode_stream({offsets, items}, selection, "", {0}, schema, {io, 7});
  if (!stream) return 0;
  while (auto item = (*stream)->next()) {
    auto batch = item->task();
    (void)batch;
  }
  return 0;
}
