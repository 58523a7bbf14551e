#pragma once

// The in-memory store that the file fuzz targets put their inputs in, with the store
// settings the readers see. A small block size makes the readers' extra tail reads run too.

#include <cstdint>
#include <memory>

#include "platform/objstore/memory_store.h"
#include "quarn-io/object_store.h"

namespace quarn_file::fuzzing {

struct MemoryStore {
  explicit MemoryStore(uint64_t block_size) {
    auto s = std::make_shared<quarn_io::ObjectStore>();
    s->inner = inner;
    s->scheme = "memory";
    s->block_size = block_size;
    settings = std::move(s);
  }

  std::shared_ptr<objstore::ObjectStore> inner = objstore::new_memory_store();
  quarn_io::ObjectStorePtr settings;
};

}  // namespace quarn_file::fuzzing
