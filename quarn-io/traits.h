#pragma once

// The interfaces of an object being read (`Reader`) and being written (`Writer`).
//
// A `Reader` is shared and thread-safe: any number of threads may call it at once. Its
// `size`, `get_range` and `get_all` block until the bytes are there and fail with the
// object-storage library's error; a range past the end of the object is an error, never
// fewer bytes. A `Writer` belongs to one thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/objstore/object_store.h"
#include "quarn-core/error.h"

namespace quarn_io {

using objstore::Bytes;
using objstore::Range;
using quarn_core::QuarnError;
using quarn_core::Result;

class Reader {
 public:
  virtual ~Reader() = default;
  virtual std::string debug() const = 0;
  virtual size_t memory_size() const = 0;
  virtual size_t children_memory_size() const { return 0; }
  virtual const objstore::Path& path() const = 0;
  virtual uint64_t block_size() const = 0;
  virtual size_t io_parallelism() const = 0;
  virtual objstore::Result<uint64_t> size() = 0;
  // The bytes [start, end): exactly end − start of them.
  virtual objstore::Result<Bytes> get_range(Range range) = 0;
  virtual objstore::Result<Bytes> get_all() = 0;
  // The bytes [start, end) written to `out`, which holds end − start bytes. By default a
  // copy of `get_range`; a reader that can fill caller memory directly does so.
  virtual objstore::Result<void> read_into(Range range, char* out);
};
using ReaderPtr = std::shared_ptr<Reader>;

class Writer {
 public:
  virtual ~Writer() = default;
  // Takes a prefix of `data` (possibly all of it, at least one byte when `data` is not
  // empty, blocking until it can) and returns how many bytes it took.
  virtual quarn_core::Result<size_t> write(std::span<const char> data) = 0;
  virtual quarn_core::Result<void> flush() = 0;
  // Like `flush`, but waits for nothing: reports the failure of any upload that has
  // already ended and leaves those still running to a later write, flush or shutdown.
  // A sink with nothing running in the background simply flushes.
  virtual quarn_core::Result<void> flush_finished() { return flush(); }
  // Completes the object; nothing may be written after it.
  virtual quarn_core::Result<void> shutdown() = 0;
  // The bytes accepted so far: the offset the next byte will have.
  virtual quarn_core::Result<uint64_t> tell() const = 0;
};

// Repeats `write` until every byte is taken; a write that takes nothing of a non-empty
// remainder is `IO` ("failed to write whole buffer").
quarn_core::Result<void> write_all(Writer& writer, std::span<const char> data);

}  // namespace quarn_io
