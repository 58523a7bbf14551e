// Arbitrary bytes through the three record decoders: none may crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "src/models.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zelvo_client::search_model_from_json(text);
  (void)zelvo_client::rename_model_from_json(text);
  (void)zelvo_client::image_index_resp_from_json(text);
  (void)zelvo_client::image_index_resps_from_json(text);
  return 0;
}
