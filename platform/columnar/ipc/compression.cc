#include "platform/columnar/ipc/compression.h"

#include <fmt/format.h>
#include <lz4frame.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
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

// One call of a codec's streaming decoder.
struct Step {
  int64_t consumed = 0;
  int64_t produced = 0;
  bool done = false;  // the last frame ended with the input
};

// The largest expansion each codec can reach: an LZ4 sequence yields at most 255 bytes per
// input byte, a zstd block of 128 KiB takes at least 4 bytes. A declared length beyond it
// cannot be true, whatever the reader allows.
int64_t codec_ratio_ceiling(Compression codec) {
  return codec == Compression::Lz4Frame ? 256 : 32768;
}

// The first output capacity for a frame that does not record its own size, grown by
// doubling up to the declared length: a frame that lies about its size costs memory in
// proportion to what it really holds.
int64_t initial_capacity(int64_t compressed, int64_t declared) {
  constexpr int64_t kMinInitial = int64_t{1} << 16;
  return std::min(declared, std::max(kMinInitial, compressed * 16));
}

// Decodes `in` into exactly `declared` bytes, starting with `first_capacity` of output.
// `step(in, read, dst, room)` runs the codec once from offset `read` of `in`.
template <class StepFn>
Result<Buffer> decode_frames(const Buffer& in, int64_t declared, int64_t first_capacity,
                             const char* codec, int64_t read, StepFn step) {
  MutableBuffer out = MutableBuffer::for_overwrite(first_capacity);
  int64_t written = 0;
  uint8_t probe = 0;
  while (true) {
    if (written == out.size() && out.size() < declared) {
      out.resize_for_overwrite(std::min(declared, out.size() * 2));
    }
    // At the declared length the codec may only finish its frame: one more byte of output
    // is an error, found without producing any further.
    bool full = written == declared;
    uint8_t* dst = full ? &probe : out.data() + written;
    int64_t room = full ? 1 : out.size() - written;
    QUARN_ASSIGN_OR_RETURN(Step s, step(in, read, dst, room));
    if (full && s.produced > 0) {
      return ipc_error(
          fmt::format("{} buffer holds more than its declared {} bytes", codec, declared));
    }
    read += s.consumed;
    written += s.produced;
    if (s.done) break;
    if (s.consumed == 0 && s.produced == 0) {
      return ipc_error(
          fmt::format("{} buffer is truncated after {} of {} bytes", codec, written, declared));
    }
  }
  if (written != declared) {
    return ipc_error(
        fmt::format("{} buffer decompressed to {} bytes, expected {}", codec, written, declared));
  }
  return out.freeze();
}

Result<Buffer> lz4_decompress(const Buffer& in, int64_t declared) {
  LZ4F_dctx* raw = nullptr;
  if (LZ4F_isError(LZ4F_createDecompressionContext(&raw, LZ4F_VERSION))) {
    return ipc_error("LZ4 decompression context could not be created");
  }
  std::unique_ptr<LZ4F_dctx, decltype(&LZ4F_freeDecompressionContext)> ctx(
      raw, &LZ4F_freeDecompressionContext);
  LZ4F_frameInfo_t info;
  std::memset(&info, 0, sizeof(info));
  size_t header = static_cast<size_t>(in.size());
  size_t r = LZ4F_getFrameInfo(ctx.get(), &info, in.data(), &header);
  if (LZ4F_isError(r)) {
    return ipc_error(fmt::format("LZ4 buffer is not a valid frame: {}", LZ4F_getErrorName(r)));
  }
  int64_t first = initial_capacity(in.size(), declared);
  if (info.contentSize != 0) {
    if (info.contentSize != static_cast<unsigned long long>(declared)) {
      return ipc_error(
          fmt::format("LZ4 frame holds {} bytes, expected {}", info.contentSize, declared));
    }
    first = declared;
  }
  return decode_frames(
      in, declared, first, "LZ4", static_cast<int64_t>(header),
      [&](const Buffer& b, int64_t read, uint8_t* dst, int64_t room) -> Result<Step> {
        size_t src = static_cast<size_t>(b.size() - read);
        size_t dst_size = static_cast<size_t>(room);
        size_t hint = LZ4F_decompress(ctx.get(), dst, &dst_size, b.data() + read, &src, nullptr);
        if (LZ4F_isError(hint)) {
          return ipc_error(fmt::format("LZ4 decompression failed: {}", LZ4F_getErrorName(hint)));
        }
        auto consumed = static_cast<int64_t>(src);
        return Step{consumed, static_cast<int64_t>(dst_size),
                    hint == 0 && read + consumed == b.size()};
      });
}

Result<Buffer> zstd_decompress(const Buffer& in, int64_t declared) {
  unsigned long long size = ZSTD_getFrameContentSize(in.data(), static_cast<size_t>(in.size()));
  if (size == ZSTD_CONTENTSIZE_ERROR) return ipc_error("zstd buffer is not a valid frame");
  int64_t first = initial_capacity(in.size(), declared);
  if (size != ZSTD_CONTENTSIZE_UNKNOWN) {
    // A first frame that records more than the declared length is wrong on its own; one
    // that is the whole buffer must record exactly it.
    size_t frame = ZSTD_findFrameCompressedSize(in.data(), static_cast<size_t>(in.size()));
    bool whole = !ZSTD_isError(frame) && frame == static_cast<size_t>(in.size());
    if (size > static_cast<unsigned long long>(declared) ||
        (whole && size != static_cast<unsigned long long>(declared))) {
      return ipc_error(fmt::format("zstd frame holds {} bytes, expected {}", size, declared));
    }
    if (whole) first = declared;
  }
  std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> ctx(ZSTD_createDCtx(), &ZSTD_freeDCtx);
  if (!ctx) return ipc_error("zstd decompression context could not be created");
  return decode_frames(
      in, declared, first, "zstd", 0,
      [&](const Buffer& b, int64_t read, uint8_t* dst, int64_t room) -> Result<Step> {
        ZSTD_inBuffer src{b.data(), static_cast<size_t>(b.size()), static_cast<size_t>(read)};
        ZSTD_outBuffer out{dst, static_cast<size_t>(room), 0};
        size_t ret = ZSTD_decompressStream(ctx.get(), &out, &src);
        if (ZSTD_isError(ret)) {
          return ipc_error(fmt::format("zstd decompression failed: {}", ZSTD_getErrorName(ret)));
        }
        auto consumed = static_cast<int64_t>(src.pos) - read;
        return Step{consumed, static_cast<int64_t>(out.pos), ret == 0 && src.pos == src.size};
      });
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
                                 DecompressBudget& budget) {
  if (buffer.empty()) return buffer;
  if (buffer.size() < kPrefixSize) {
    return ipc_error(
        fmt::format("Compressed buffer of {} bytes lacks its length prefix", buffer.size()));
  }
  int64_t length;
  std::memcpy(&length, buffer.data(), kPrefixSize);
  Buffer body = buffer.slice(kPrefixSize);
  if (length == kUncompressed) return body;
  if (length < 0) {
    return ipc_error(
        fmt::format("Compressed buffer declares an uncompressed length of {}", length));
  }
  if (length == 0) return Buffer();
  int64_t ratio = std::min(budget.max_ratio, codec_ratio_ceiling(codec));
  int64_t most = 0;
  if (__builtin_mul_overflow(body.size(), ratio, &most)) most = INT64_MAX;
  if (length > most) {
    return ipc_error(
        fmt::format("Compressed buffer of {} bytes declares {} bytes, beyond a ratio of {}",
                    body.size(), length, ratio));
  }
  if (length > budget.remaining) {
    return ipc_error(
        fmt::format("Message decompresses to more than its limit of {} bytes", budget.limit));
  }
  budget.remaining -= length;
  return codec == Compression::Lz4Frame ? lz4_decompress(body, length)
                                        : zstd_decompress(body, length);
}

}  // namespace columnar::ipc::internal

namespace columnar::ipc {

int64_t default_max_decompressed_message() {
  // A quarter of the machine's memory: enough for any message a writer could have held,
  // little enough that a lying one cannot exhaust the machine.
  long pages = sysconf(_SC_PHYS_PAGES);
  long page = sysconf(_SC_PAGE_SIZE);
  constexpr int64_t kFallback = int64_t{1} << 32;
  if (pages <= 0 || page <= 0) return kFallback;
  return static_cast<int64_t>(pages) * page / 4;
}

}  // namespace columnar::ipc
