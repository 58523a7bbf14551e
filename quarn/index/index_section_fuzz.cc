// Arbitrary bytes as a manifest's index section (framed at a position the first byte
// picks), as a bare `IndexSection` message, and split into a details type URL and value.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "quarn/index/metadata.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);

  auto store = std::make_shared<quarn_io::ObjectStore>();
  store->inner = quarn_io::new_memory_store();
  store->scheme = "memory";
  store->block_size = 64;  // so that long sections take the second read
  const quarn_io::Path path = quarn_io::Path::from("f.manifest");
  if (!store->inner->put(path, objstore::Bytes(bytes))) return 0;
  quarn_table::Manifest manifest;
  manifest.index_section = size == 0 ? 0 : uint64_t(data[0]) % (size + 2);
  (void)quarn::read_index_metadata_future(*store, path, manifest);

  ::quarn::table::IndexSection section;
  if (section.ParseFromString(bytes)) {
    auto decoded = quarn::decode_index_metadata(section.indices());
    if (decoded) {
      for (const quarn::IndexMetadata& index : *decoded) {
        if (index.index_details) (void)quarn::decode_index_details(*index.index_details);
      }
    }
  }

  const size_t url_size = size == 0 ? 0 : std::min<size_t>(data[0], size - 1);
  const std::string url = size == 0 ? std::string() : bytes.substr(1, url_size);
  const std::string value = size == 0 ? std::string() : bytes.substr(1 + url_size);
  (void)quarn::decode_index_details({url, value});
  (void)quarn::decode_index_details({"/quarn.table.BTreeIndexDetails", bytes});
  return 0;
}
