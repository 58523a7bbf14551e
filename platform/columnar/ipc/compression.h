#pragma once

// Compression of single body buffers: the 8-byte little-endian uncompressed length, then
// the codec's bytes; a length of -1 marks bytes kept uncompressed (when compressing does
// not make them smaller). Empty buffers stay empty. Internal to the IPC library.

#include <cstdint>

#include "platform/columnar/buffer.h"
#include "platform/columnar/error.h"
#include "platform/columnar/ipc/ipc.h"

namespace columnar::ipc::internal {

Result<Buffer> compress_buffer(Compression codec, const Buffer& buffer);
// What the compressed buffers of one message may still expand to.
struct DecompressBudget {
  explicit DecompressBudget(const ReadOptions& options)
      : limit(options.max_decompressed_message),
        remaining(options.max_decompressed_message),
        max_ratio(options.max_compression_ratio) {}
  int64_t limit;
  int64_t remaining;
  int64_t max_ratio;
};

// The buffer's bytes, decompressed into exactly its declared length. An Ipc error when the
// declared length exceeds the budget or the ratio, disagrees with the frame's recorded
// size, or is not what the frame holds; decoding stops at the first byte past it.
Result<Buffer> decompress_buffer(Compression codec, const Buffer& buffer, DecompressBudget& budget);

}  // namespace columnar::ipc::internal
