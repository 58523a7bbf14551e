// Arbitrary bytes opened as a data file of the legacy layout: the tail read and the page
// tables either fail with an error or yield a reader, whose batches are then read (for
// files of modest row counts) without a crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quarn-file/fuzz_store.h"
#include "quarn-file/reader.h"
#include "quarn-io/object_store.h"

namespace {

// An Int32, a Utf8 and a List<Int64> field, ids 0 to 2.
quarn_core::Schema fuzz_schema() {
  using columnar::DataType;
  auto field = [](std::string name, DataType type) {
    return std::make_shared<const columnar::Field>(std::move(name), std::move(type), true);
  };
  auto schema = columnar::Schema::make({field("a", DataType::int32()), field("b", DataType::utf8()),
                                        field("c", DataType::list(DataType::int64()))});
  return quarn_core::schema_from_arrow(*schema).value();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quarn_file::fuzzing::MemoryStore store(256);
  static const quarn_core::Schema schema = fuzz_schema();
  const auto path = objstore::Path::from("f.quarn");
  if (!store.inner->put_opts(
          path, objstore::Bytes(std::string(reinterpret_cast<const char*>(data), size)), {}))
    return 0;
  auto reader = quarn_file::FileReader::open(*store.settings, path, schema, 0, 0, 3);
  if (!reader) return 0;
  const auto& r = **reader;
  if (r.len() < 0 || r.len() > 4096) return 0;
  (void)r.read_range(0, uint64_t(r.len()), schema);
  for (int32_t b = 0; b < r.num_batches() && b < 16; ++b)
    (void)r.read_batch(b, quarn_core::ReadBatchParams::range_full(), schema);
  (void)r.read_page_stats(std::vector<int32_t>{0, 1, 2});
  return 0;
}
