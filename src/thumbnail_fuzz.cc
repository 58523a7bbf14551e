// Arbitrary bytes through the thumbnail maker: every input gives a thumbnail or an
// error, never a crash.
#include <cstddef>
#include <cstdint>
#include <span>

#include "src/thumbnail.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto thumb = zelvo_client::make_thumbnail(std::span<const uint8_t>(data, size));
  if (thumb.has_value() && thumb->bytes.empty() && size != 0) __builtin_trap();
  return 0;
}
