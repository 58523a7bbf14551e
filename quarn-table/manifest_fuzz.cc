/*
 * Feeds arbitrary bytes to the manifest decoder and, when they decode, converts and serializes the
 * result again.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quarn-table/manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto manifest =
      quarn_table::manifest_from_file_bytes({reinterpret_cast<const char*>(data), size});
  if (manifest) (void)quarn_table::manifest_to_pb(*manifest).SerializeAsString();
  return 0;
}
