// Feeds arbitrary bytes to the IPC stream and file readers. Whatever they accept must
// write and read back as a stream. The same bytes also reach the buffer decompressor, both
// raw and as damaged LZ4 frames (with and without a recorded content size) and zstd frames
// made from them, so that damage deep inside valid frames is explored too.
#include <lz4frame.h>
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/columnar/ipc/compression.h"
#include "platform/columnar/ipc/ipc.h"

namespace {

using namespace columnar;
using ipc::Compression;

void round_trip(const SchemaRef& schema, const std::vector<RecordBatchRef>& batches) {
  auto bytes = ipc::write_stream(schema, batches);
  if (!bytes) return;  // the writer may refuse what it cannot carry
  auto reader = ipc::StreamReader::open(*bytes);
  if (!reader) std::abort();
  auto again = (*reader)->read_all();
  if (!again || again->size() != batches.size()) std::abort();
}

// A frame of `payload`, with the declared-length prefix in front.
std::vector<uint8_t> frame_of(int mode, const uint8_t* payload, size_t n) {
  std::vector<uint8_t> out(8);
  if (mode == 2) {
    out.resize(8 + ZSTD_compressBound(n));
    size_t z = ZSTD_compress(out.data() + 8, out.size() - 8, payload, n, 1);
    if (ZSTD_isError(z)) std::abort();
    out.resize(8 + z);
  } else {
    LZ4F_preferences_t prefs;
    std::memset(&prefs, 0, sizeof(prefs));
    if (mode == 0) prefs.frameInfo.contentSize = n;
    out.resize(8 + LZ4F_compressFrameBound(n, &prefs));
    size_t z = LZ4F_compressFrame(out.data() + 8, out.size() - 8, payload, n, &prefs);
    if (LZ4F_isError(z)) std::abort();
    out.resize(8 + z);
  }
  auto declared = static_cast<int64_t>(n);
  std::memcpy(out.data(), &declared, 8);
  return out;
}

// data[0] picks the form, data[1..4] a damage (position, xor mask) and data[5..] the
// payload; a decoded buffer must have exactly its declared length.
void decompress_damaged(const uint8_t* data, size_t size) {
  if (size < 5) return;
  int mode = data[0] % 4;
  Compression codec = (data[0] & 4) ? Compression::Zstd : Compression::Lz4Frame;
  std::vector<uint8_t> bytes(data + 5, data + size);
  if (mode < 3) {
    bytes = frame_of(mode, data + 5, size - 5);
    codec = mode == 2 ? Compression::Zstd : Compression::Lz4Frame;
    size_t at = (size_t{data[1]} << 8 | data[2]) % bytes.size();
    bytes[at] ^= data[3];
    if (data[4] & 1) bytes.resize(bytes.size() - (data[4] >> 1) % bytes.size());
  }
  ipc::ReadOptions options;
  ipc::internal::DecompressBudget budget(options);
  Buffer buffer = Buffer::copy_of(bytes.data(), static_cast<int64_t>(bytes.size()));
  auto out = ipc::internal::decompress_buffer(codec, buffer, budget);
  if (out && buffer.size() >= 8) {
    int64_t declared;
    std::memcpy(&declared, buffer.data(), 8);
    if (declared >= 0 && out->size() != declared) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Default options: the reader's own bounds must keep any input within the fuzzer's
  // memory limit.
  ipc::ReadOptions options;
  Buffer bytes = Buffer::copy_of(data, static_cast<int64_t>(size));
  if (auto stream = ipc::StreamReader::open(bytes, options)) {
    std::vector<RecordBatchRef> batches;
    while (true) {
      auto batch = (*stream)->next();
      if (!batch || !*batch) break;
      batches.push_back(*batch);
    }
    round_trip((*stream)->schema(), batches);
  }
  if (auto file = ipc::FileReader::open(bytes, options)) {
    std::vector<RecordBatchRef> batches;
    for (int i = 0; i < (*file)->num_batches(); ++i) {
      auto batch = (*file)->batch(i);
      if (batch) batches.push_back(*batch);
    }
    round_trip((*file)->schema(), batches);
  }
  decompress_damaged(data, size);
  return 0;
}
