// Arbitrary bytes as a layout-0.1 `index.idx` (its version and its framed `Index` message)
// and as the text of `IndexMetadata`.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/objstore/memory_store.h"
#include "quarn-index/vector/index_files.h"
#include "quarn-io/object_reader.h"
#include "quarn-io/object_store.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The view takes its length from `size`, so zero bytes inside the input are kept.
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  (void)quarn_index::parse_index_metadata(bytes);
  if (auto version = quarn_index::read_index_version(bytes)) {
    (void)quarn_index::index_layout_of(*version);
  }

  // The store is built once per process, and each input replaces the object at the same path.
  static const objstore::ObjectStorePtr memory = objstore::new_memory_store();
  quarn_io::ObjectStore store;
  store.inner = memory;
  store.scheme = "memory";
  // With blocks of 64 bytes, an input of modest length already has a message position before the
  // last block.
  store.block_size = 64;
  const objstore::Path path = objstore::Path::from("index.idx");
  if (!memory->put(path, objstore::Bytes(std::string(bytes)))) return 0;
  if (auto reader = quarn_io::open_object_reader(store, path)) {
    (void)quarn_index::read_index_message(**reader);
  }
  return 0;
}
