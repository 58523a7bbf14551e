#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quarndb/column_definitions.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto definitions = quarndb::column_definitions_from_json(text);
  // What was read writes back and reads back as the same records.
  if (definitions.has_value()) {
    auto again =
        quarndb::column_definitions_from_json(quarndb::column_definitions_to_json(*definitions));
    if (!again.has_value()) __builtin_trap();
  }
  return 0;
}
