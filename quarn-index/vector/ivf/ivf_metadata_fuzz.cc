// Arbitrary text parsed as the "quarn:ivf" record of a legacy index file: refusals are
// fine, crashes are not.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quarn-index/vector/ivf/storage.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)quarn_index::parse_ivf_metadata(
      std::string_view(reinterpret_cast<const char*>(data), size));
  return 0;
}
