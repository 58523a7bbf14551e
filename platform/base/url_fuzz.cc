// Parses arbitrary text as a URL; a parsed URL must serialise to a text that parses to
// the same URL.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = base::Url::parse(text);
  if (!url) return 0;
  auto again = base::Url::parse(url->to_string());
  if (!again || !(*again == *url)) std::abort();
  (void)url->query_pairs();
  (void)url->path_segments();
  (void)url->to_file_path();
  return 0;
}
