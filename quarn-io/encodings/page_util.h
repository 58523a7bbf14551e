#pragma once

// Small helpers shared by the legacy page decoders.

#include <cstdint>
#include <span>

#include "platform/columnar/buffer.h"
#include "platform/columnar/type.h"
#include "platform/objstore/bytes.h"
#include "quarn-core/error.h"

namespace quarn_io {

// Boolean, the integer, floating-point, temporal (not interval) and decimal types,
// FixedSizeBinary and FixedSizeList: the types a plain page can hold.
bool is_fixed_stride_type(const columnar::DataType& type);

// `IO`: a read returned fewer bytes than the rows it was asked for need.
quarn_core::QuarnError short_read_error(
    uint64_t expected, uint64_t got,
    quarn_core::SourceLocation where = quarn_core::SourceLocation::current());

// `InvalidInput` unless the take indices are in ascending order (repeats allowed).
quarn_core::Result<void> check_ascending(std::span<const uint32_t> indices);

// The bytes as a columnar buffer, without a copy; the buffer keeps them alive.
columnar::Buffer as_buffer(const objstore::Bytes& bytes);

}  // namespace quarn_io

#include <deque>
#include <vector>

#include "quarn-io/io_pool.h"

namespace quarn_io {

// Runs `read(i)` for i = 0 .. count - 1 on the storage pool with at most `parallelism`
// reads outstanding (running, or finished and not yet consumed), and returns their values
// in index order. The first failure in index order is returned; reads still outstanding
// are abandoned, so `read` must own what it touches (capture by value).
template <class T, class F>
quarn_core::Result<std::vector<T>> read_in_order(size_t count, size_t parallelism, F read) {
  std::vector<T> out;
  out.reserve(count);
  if (parallelism == 0) parallelism = 1;
  if (count == 1 || parallelism == 1) {
    for (size_t i = 0; i < count; ++i) {
      auto value = read(i);
      if (!value) return std::unexpected(std::move(value.error()));
      out.push_back(std::move(*value));
    }
    return out;
  }
  runtime::PoolHandle pool = io_pool();
  std::deque<runtime::Future<quarn_core::Result<T>>> outstanding;
  size_t next = 0;
  while (out.size() < count) {
    while (next < count && outstanding.size() < parallelism) {
      outstanding.push_back(pool.spawn_blocking([read, i = next] { return read(i); }));
      ++next;
    }
    auto joined = outstanding.front().get();
    outstanding.pop_front();
    if (!joined) return std::unexpected(quarn_core::join_error_to_quarn_error(joined.error()));
    if (!*joined) return std::unexpected(std::move(joined->error()));
    out.push_back(std::move(**joined));
  }
  return out;
}

}  // namespace quarn_io
