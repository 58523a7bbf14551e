// Arbitrary bytes through the decoders of the service's answers: the vector answer, and
// the error body in a charset chosen by the first byte (with or without a byte-order
// mark, which the bytes themselves may hold). None may crash, and decoded text is UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/base/utf8.h"
#include "src/server_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)zelvo_client::decode_vector_answer(text);
  static constexpr std::string_view kTypes[] = {
      "",
      "text/plain",
      "text/plain; charset=utf-8",
      "text/plain; charset=ISO-8859-1",
      "text/plain; charset=\"utf-16\"",
      "text/plain; charset=UTF-16BE",
      "text/plain; charset=shift_jis",
      "text/plain; charset=gb18030",
      "text/plain; charset=no-such-charset",
      "text/plain; charset=",
  };
  const std::string_view type = size == 0 ? "" : kTypes[data[0] % std::size(kTypes)];
  const std::string_view body = size == 0 ? text : text.substr(1);
  if (!base::is_valid_utf8(zelvo_client::decode_body_text(body, type))) std::abort();
  // The header itself comes from the service too.
  if (!base::is_valid_utf8(zelvo_client::decode_body_text(body, text))) std::abort();
  return 0;
}
