#pragma once

// The two readers of stored objects. `LocalObjectReader` reads a local file with
// positioned reads; `CloudObjectReader` reads through a store of the object-storage
// library and retries failed downloads. Both remember the object's size once known.
// Thread-safe: reads of one reader may run at once on any threads. A read blocks the
// calling thread (the I/O scheduler runs reads on the blocking side of its pool).

#include <mutex>
#include <optional>

#include "quarn-io/object_store.h"
#include "quarn-io/traits.h"

namespace quarn_io {

// A size computed once: concurrent first callers compute it once; a failure leaves it
// unset for the next caller.
class SizeCell {
 public:
  SizeCell() = default;
  explicit SizeCell(std::optional<uint64_t> known) : value_(known) {}
  template <class F>
  objstore::Result<uint64_t> get_or_try_init(F compute) {
    std::lock_guard lock(mu_);
    if (value_) return *value_;
    auto computed = compute();
    if (computed) value_ = *computed;
    return computed;
  }

 private:
  std::mutex mu_;
  std::optional<uint64_t> value_;  // guarded by mu_
};

// The reader for `path` on `store`: local for the scheme "file", cloud for every other.
Result<ReaderPtr> open_object_reader(const ObjectStore& store, const Path& path,
                                     std::optional<uint64_t> known_size = std::nullopt);

// A local file reader; `NotFound` naming the path when the file does not exist.
Result<ReaderPtr> open_local_reader(const Path& path, uint64_t block_size,
                                    std::optional<uint64_t> known_size = std::nullopt);

// Never fails, performs no I/O.
ReaderPtr make_cloud_reader(std::shared_ptr<objstore::ObjectStore> store, Path path,
                            std::optional<uint64_t> known_size, uint64_t block_size,
                            size_t download_retry_count);

bool is_local_reader(const Reader& reader);

}  // namespace quarn_io
