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
Result<Buffer> decompress_buffer(Compression codec, const Buffer& buffer, int64_t max_decompressed);

}  // namespace columnar::ipc::internal
