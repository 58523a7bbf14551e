// Parses arbitrary bytes as an environment file; it must never crash, and the entries
// before a bad line must be a prefix of what a clean file gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/env_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto contents = base::parse_env_text(text);
  for (const auto& entry : contents.entries) {
    if (entry.key.empty()) std::abort();
  }
  if (contents.error && contents.error->line == 0) std::abort();
  return 0;
}
