// Arbitrary bytes read as a serialised row-id map must give a map or an error, never a
// crash; a map that reads must write back to bytes that read as the same map.

#include <cstddef>
#include <cstdint>
#include <span>

#include "quarn-core/mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto map = quarn_core::RowIdTreeMap::from_bytes(std::span(data, size));
  if (!map.has_value()) return 0;
  std::vector<uint8_t> bytes = map->to_bytes();
  if (bytes.size() != map->serialized_size()) __builtin_trap();
  auto again = quarn_core::RowIdTreeMap::from_bytes(bytes);
  if (!again.has_value() || !(*again == *map)) __builtin_trap();
  return 0;
}
