// Arbitrary bytes read as legacy pages of every kind must give an array or an error, never
// a crash. The first bytes choose the decoder, its type, the page's position and length and
// the selection; the rest is the file, read from disk.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "quarn-io/encodings/binary.h"
#include "quarn-io/encodings/dictionary.h"
#include "quarn-io/encodings/plain.h"
#include "quarn-io/object_reader.h"

namespace {

using columnar::DataType;
using quarn_core::ReadBatchParams;

// The input's file goes to disk and is read through the local reader the engine uses, so
// that the positions and lengths the pages store reach its checks unchanged.
quarn_io::ReaderPtr file_reader(const char* bytes, size_t size) {
  static const std::string path = [] {
    std::string made = (std::filesystem::temp_directory_path() /
                        ("quarn-io-legacy-pages-fuzz-" + std::to_string(::getpid())))
                           .string();
    return made;
  }();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes, std::streamsize(size));
  }
  auto reader = quarn_io::open_local_reader(*objstore::Path::from_absolute_path(path), 64);
  return reader ? *reader : nullptr;
}

DataType type_for(uint8_t choice) {
  switch (choice % 12) {
    case 0:
      return DataType::boolean();
    case 1:
      return DataType::int8();
    case 2:
      return DataType::int32();
    case 3:
      return DataType::float64();
    case 4:
      return DataType::fixed_size_binary(3);
    case 5:
      return DataType::fixed_size_list(DataType::int16(), 3);
    case 6:
      return DataType::fixed_size_list(DataType::boolean(), 5);
    case 7:
      return DataType::utf8();
    case 8:
      return DataType::binary();
    case 9:
      return DataType::large_utf8();
    case 10:
      return DataType::large_binary();
    default:
      return DataType::dictionary(DataType::uint8(), DataType::utf8());
  }
}

uint16_t u16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 12) return 0;
  const DataType type = type_for(data[0]);
  const bool nullable = data[1] & 1;
  const uint64_t position = u16(data + 2) % 512;
  // Lengths far past any file, as a damaged page table or header holds them.
  const uint64_t length =
      (data[1] & 2) ? uint64_t(u16(data + 4)) << 32 : uint64_t(u16(data + 4) % 512);
  const uint64_t a = u16(data + 6) % 600;
  const uint64_t b = u16(data + 8) % 600;
  const uint8_t kind = data[10] % 5;
  const size_t index_count = data[11] % 16;
  std::vector<uint32_t> indices;
  for (size_t i = 0; i < index_count; ++i)
    indices.push_back(static_cast<uint32_t>(a + i * b % 700));
  ReadBatchParams params = ReadBatchParams::range_full();
  switch (kind) {
    case 0:
      params = ReadBatchParams::range(a, b);
      break;
    case 1:
      params = ReadBatchParams::range_to(b);
      break;
    case 2:
      params = ReadBatchParams::range_from(a);
      break;
    case 3:
      params = ReadBatchParams::indices(columnar::UInt32Array::from(std::move(indices)));
      break;
    default:
      break;
  }
  auto reader = file_reader(reinterpret_cast<const char*>(data) + 12, size - 12);
  if (!reader) return 0;
  if (type.is_dictionary()) {
    std::string_view abc[] = {"a", "b", "c"};
    quarn_io::LegacyDictionaryDecoder decoder(
        reader, type, columnar::StringArray::from(std::span<const std::string_view>(abc)), position,
        length);
    (void)decoder.get(params);
  } else if (type.is_binary_like()) {
    auto decoder = quarn_io::LegacyBinaryDecoder::create(reader, type, position, length, nullable);
    if (decoder) (void)decoder->get(params);
  } else {
    quarn_io::LegacyPlainDecoder decoder(reader, type, position, length);
    (void)decoder.get(params);
  }
  return 0;
}
