#pragma once

// Fixtures of the legacy page tests: a writer into memory, and a page store whose reads
// are counted.

#include <string>

#include "platform/objstore/memory_store.h"
#include "platform/objstore/store_testing.h"
#include "quarn-io/object_reader.h"
#include "quarn-io/traits.h"

namespace quarn_io::testing {

// A writer that appends to a string; starts at `start` bytes of filler.
class StringWriter final : public Writer {
 public:
  explicit StringWriter(size_t start = 0) : bytes(start, '\xEE') {}
  Result<size_t> write(std::span<const char> data) override {
    bytes.append(data.data(), data.size());
    return data.size();
  }
  Result<void> flush() override { return {}; }
  Result<void> shutdown() override { return {}; }
  Result<uint64_t> tell() const override { return bytes.size(); }
  std::string bytes;
};

// The bytes as an object of a counting memory store, read through a cloud reader.
struct PageStore {
  explicit PageStore(const std::string& bytes, uint64_t block_size = 4096)
      : store(std::make_shared<objstore::testing::CountingStore>(objstore::new_memory_store())) {
    (void)store->put(path, objstore::Bytes(bytes));
    reader = make_cloud_reader(store, path, bytes.size(), block_size, 0);
  }
  size_t reads() const { return store->count(objstore::testing::Operation::Get); }

  objstore::Path path = objstore::Path::from("page");
  std::shared_ptr<objstore::testing::CountingStore> store;
  ReaderPtr reader;
};

}  // namespace quarn_io::testing
