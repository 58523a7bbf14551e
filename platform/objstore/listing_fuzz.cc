// Arbitrary listing answers, XML and JSON, fed to the listing parsers of every cloud
// store: each must return a page or an error, never crash.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/objstore/internal/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)objstore::internal::parse_s3_list_page(text);
  (void)objstore::internal::parse_azure_list_page(text);
  (void)objstore::internal::parse_gcs_list_page(text);
  return 0;
}
