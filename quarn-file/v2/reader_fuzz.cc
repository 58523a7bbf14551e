// Arbitrary bytes opened as a data file of the current layout: the open either fails with
// an error or yields metadata, which is then read in full (for files of modest row counts)
// without a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quarn-file/fuzz_store.h"
#include "quarn-file/v2/reader.h"
#include "quarn-io/object_store.h"

namespace {

using namespace quarn_file::v2;

struct Store : quarn_file::fuzzing::MemoryStore {
  Store() : MemoryStore(256) {}
  std::shared_ptr<quarn_io::ScanScheduler> scan =
      quarn_io::ScanScheduler::create(settings, 16 << 20).value();
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Store store;
  const auto path = objstore::Path::from("f.quarn");
  if (!store.inner->put_opts(
          path, objstore::Bytes(std::string(reinterpret_cast<const char*>(data), size)), {}))
    return 0;
  auto scheduler = store.scan->open_file(path, 0);
  if (!scheduler) return 0;
  auto metadata = open_v2_reader_metadata(*scheduler);
  if (!metadata) return 0;
  auto reader =
      FileReader::open_with_metadata(*scheduler, std::nullopt, nullptr, *metadata, {}, {});
  if (!reader || (*reader)->num_rows() > 4096) return 0;
  auto stream = (*reader)->read_stream(quarn_core::ReadBatchParams::range_full(), 1024, 2, "");
  if (!stream) return 0;
  while (auto item = stream->stream.next()) {
    if (!item->has_value()) break;
  }
  return 0;
}
