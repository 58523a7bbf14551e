#include "platform/columnar/ipc/compression.h"

#include <fmt/format.h>
#include <lz4frame.h>
#include <zstd.h>

#include <cstring>
#include <memory>

#include "platform/columnar/ipc/metadata.h"

namespace columnar::ipc::internal {

namespace {

constexpr int64_t kPrefixSize = 8;
constexpr int64_t kUncompressed = -1;

Result<int64_t> lz4_compress(const Buffer& in, uint8_t* out, int64_t capacity) {
  LZ4F_preferences_t prefs;
  std::memset(&prefs, 0, sizeof(prefs));
  prefs.frameInfo.contentSize = static_cast<unsigned long long>(in.size());
  size_t n = LZ4F_compressFrame(out, static_cast<size_t>(capacity), in.data(),
                                static_cast<size_t>(in.size()), &prefs);
  if (LZ4F_isError(n))
    return ipc_error(fmt::format("LZ4 compression failed: {}", LZ4F_getErrorName(n)));
  return static_cast<int64_t>(n);
}

int64_t lz4_bound(int64_t size) {
  LZ4F_preferences_t prefs;
  std::memset(&prefs, 0, sizeof(prefs));
  prefs.frameInfo.contentSize = static_cast<unsigned long long>(size);
  return static_cast<int64_t>(LZ4F_compressFrameBound(static_cast<size_t>(size), &prefs));
}

Status lz4_decompress(const uint8_t* in, int64_t in_size, uint8_t* out, int64_t out_size) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
    return ipc_error("LZ4 decompression context could not be created");
  }
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> ctx(
      raw, &LZ4F_freeDecompressionContext);
  int64_t read = 0;
  int64_t written = 0;
  while (true) {
    size_t src = static_cast<size_t>(in_size - read);
    size_t dst = static_cast<size_t>(out_size - written);
    size_t hint = LZ4F_decompress(ctx.get(), out + written, &dst, in + read, &src, nullptr);
    if (LZ4F_isError(hint)) {
      return ipc_error(fmt::format("LZ4 decompression failed: {}", LZ4F_getErrorName(hint)));
    }
    read += static_cast<int64_t>(src);
    written += static_cast<int64_t>(dst);
    if (hint == 0) break;  // frame complete
    if (src == 0 && dst == 0) return ipc_error("LZ4 frame is truncated or larger than declared");
  }
  if (written != out_size) {
    return ipc_error(
        fmt::format("LZ4 buffer decompressed to {} bytes, expected {}", written, out_size));
  }
  return {};
}

}  // namespace

Result<Buffer> compress_buffer(Compression codec, const Buffer& buffer) {
  if (buffer.empty()) return buffer;
  int64_t bound =
      codec == Compression::Lz4Frame
          ? lz4_bound(buffer.size())
          : static_cast<int64_t>(ZSTD_compressBound(static_cast<size_t>(buffer.size())));
  MutableBuffer out(kPrefixSize + bound);
  out.resize(kPrefixSize + bound);
  int64_t n = 0;
  if (codec == Compression::Lz4Frame) {
    QUARN_ASSIGN_OR_RETURN(n, lz4_compress(buffer, out.data() + kPrefixSize, bound));
  } else {
    size_t z = ZSTD_compress(out.data() + kPrefixSize, static_cast<size_t>(bound), buffer.data(),
                             static_cast<size_t>(buffer.size()), ZSTD_CLEVEL_DEFAULT);
    if (ZSTD_isError(z))
      return ipc_error(fmt::format("zstd compression failed: {}", ZSTD_getErrorName(z)));
    n = static_cast<int64_t>(z);
  }
  int64_t prefix = buffer.size();
  if (n >= buffer.size()) {
    // Not worth it: keep the bytes as they are.
    out.resize(kPrefixSize);
    out.append(buffer.data(), buffer.size());
    prefix = kUncompressed;
  } else {
    out.resize(kPrefixSize + n);
  }
  std::memcpy(out.data(), &prefix, kPrefixSize);
  return out.freeze();
}

Result<Buffer> decompress_buffer(Compression codec, const Buffer& buffer,
                                 int64_t max_decompressed) {
  if (buffer.empty()) return buffer;
  if (buffer.size() < kPrefixSize) {
    return ipc_error(
        fmt::format("Compressed buffer of {} bytes lacks its length prefix", buffer.size()));
  }
  int64_t length;
  std::memcpy(&length, buffer.data(), kPrefixSize);
  Buffer body = buffer.slice(kPrefixSize);
  if (length == kUncompressed) return body;
  if (length < 0 || length > max_decompressed) {
    return ipc_error(
        fmt::format("Compressed buffer declares an uncompressed length of {}", length));
  }
  if (length == 0) return Buffer();
  if (codec == Compression::Zstd) {
    unsigned long long declared =
        ZSTD_getFrameContentSize(body.data(), static_cast<size_t>(body.size()));
    if (declared == ZSTD_CONTENTSIZE_ERROR) return ipc_error("zstd buffer is not a valid frame");
    if (declared != ZSTD_CONTENTSIZE_UNKNOWN &&
        declared != static_cast<unsigned long long>(length)) {
      return ipc_error(fmt::format("zstd frame holds {} bytes, expected {}", declared, length));
    }
  }
  MutableBuffer out(length);
  out.resize(length);
  if (codec == Compression::Lz4Frame) {
    QUARN_TRY(lz4_decompress(body.data(), body.size(), out.data(), length));
  } else {
    size_t n = ZSTD_decompress(out.data(), static_cast<size_t>(length), body.data(),
                               static_cast<size_t>(body.size()));
    if (ZSTD_isError(n))
      return ipc_error(fmt::format("zstd decompression failed: {}", ZSTD_getErrorName(n)));
    if (static_cast<int64_t>(n) != length) {
      return ipc_error(fmt::format("zstd buffer decompressed to {} bytes, expected {}", n, length));
    }
  }
  return out.freeze();
}

}  // namespace columnar::ipc::internal
