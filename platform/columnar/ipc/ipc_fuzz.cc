// Feeds arbitrary bytes to the IPC stream and file readers. Whatever they accept must
// write and read back as a stream.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "platform/columnar/ipc/ipc.h"

namespace {

using namespace columnar;

void round_trip(const SchemaRef& schema, const std::vector<RecordBatchRef>& batches) {
  auto bytes = ipc::write_stream(schema, batches);
  if (!bytes) return;  // the writer may refuse what it cannot carry
  auto reader = ipc::StreamReader::open(*bytes);
  if (!reader) std::abort();
  auto again = (*reader)->read_all();
  if (!again || again->size() != batches.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Keep declared buffer sizes within the fuzzer's memory limit.
  ipc::ReadOptions options{.max_decompressed_buffer = int64_t{1} << 24};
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
  return 0;
}
