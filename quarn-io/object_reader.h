#pragma once

// The two readers of stored objects. `LocalObjectReader` reads a local file with
// positioned reads; `CloudObjectReader` reads through a store of the object-storage
// library and retries failed downloads. Both remember the object's size once known.
// Thread-safe: reads of one reader may run at once on any threads. A read blocks the
// calling thread (the I/O scheduler runs reads on the blocking side of its pool).

#include <atomic>
#include <mutex>
#include <optional>

#include "quarn-io/object_store.h"
#include "quarn-io/traits.h"

namespace quarn_io {

// A size computed once: concurrent first callers compute it once; a failure leaves it
// unset for the next caller. Once known it is read without a lock, as every read of a
// file asks for it.
class SizeCell {
 public:
  SizeCell() = default;
  explicit SizeCell(std::optional<uint64_t> known) {
    if (known) {
      value_ = *known;
      known_.store(true, std::memory_order_relaxed);
    }
  }
  // The size when it is known already.
  std::optional<uint64_t> known() const {
    if (known_.load(std::memory_order_acquire)) return value_;
    return std::nullopt;
  }
  template <class F>
  objstore::Result<uint64_t> get_or_try_init(F compute) {
    if (known_.load(std::memory_order_acquire)) return value_;
    std::lock_guard lock(mu_);
    if (known_.load(std::memory_order_relaxed)) return value_;
    auto computed = compute();
    if (computed) {
      value_ = *computed;
      known_.store(true, std::memory_order_release);
    }
    return computed;
  }

 private:
  std::mutex mu_;
  std::atomic<bool> known_{false};
  uint64_t value_ = 0;  // written once under mu_, before known_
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
// A reader of an object in the process's own memory store: every read is a copy out of
// memory and never waits on a device or the network.
bool is_memory_reader(const Reader& reader);

// The bytes of `range` of a local file when the system's file cache holds all of them,
// read without waiting for the disk. Nothing when it does not, when `reader` is not local
// or when the system cannot read that way; a range past the end is the reader's error.
std::optional<objstore::Result<Bytes>> read_local_if_cached(Reader& reader, Range range);
// The same into `out`, which must hold the range's bytes. When nothing comes back some of
// `out` may have been written (with the file's bytes), the rest not.
std::optional<objstore::Result<void>> read_local_into_if_cached(Reader& reader, Range range,
                                                                char* out);

// Asks the system to start reading `range` of a local file into its file cache now, without
// waiting, for a caller that will read all of it soon: the reads that follow then find the
// bytes on their way, however many turns they take. A hint only: nothing for another
// reader, and nothing comes of a range the system refuses.
void read_local_ahead(Reader& reader, Range range);

// Frees the read buffers that local reads keep for reuse now: those of the pool every thread
// shares and those of each thread's cache (of a thread using its cache just then, when it next
// reads). For work that must stay
// within a memory bound and reads many ranges of sizes it will not read again.
void release_pooled_read_buffers();

// The bytes of buffers that the pools keep for reuse now, held by no one. Kept buffers that
// lie idle go back to the system within a second.
size_t pooled_read_buffer_bytes();

}  // namespace quarn_io
