#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quarndb/index_statistics.h"

// Both readers of an index's statistics document on arbitrary bytes: each answers a value
// or an error, never a crash.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto stats = quarndb::index_statistics_from_json(text);
  auto type = quarndb::index_type_from_statistics(text);
  (void)stats;
  (void)type;
  return 0;
}
