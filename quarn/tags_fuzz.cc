/*
 * Feeds arbitrary bytes to the tag parser and the name check, whose results are ignored.
 */
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "quarn/tags.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)quarn::parse_tag_contents(text);
  (void)quarn::validate_ref_name(text);
  return 0;
}
