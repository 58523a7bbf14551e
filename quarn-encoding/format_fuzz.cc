// Arbitrary bytes as the stored `Any` of an encoding description and as the description
// itself: unwrapping must return a value or an error, never crash.

#include <cstddef>
#include <cstdint>
#include <string>

#include "quarn-encoding/format.h"

namespace {

template <class M>
void unwrap_as(const google::protobuf::Any& any) {
  auto message = quarn_encoding::unwrap_encoding<M>(any);
  if (message) (void)message->ByteSizeLong();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  google::protobuf::Any stored;
  if (stored.ParseFromString(bytes)) {
    unwrap_as<quarn_encoding::pb::ArrayEncoding>(stored);
    unwrap_as<quarn_encoding::pb::PageLayout>(stored);
    unwrap_as<quarn_encoding::pb::ColumnEncoding>(stored);
  }
  for (const auto* url : {"/quarn.encodings.ArrayEncoding", "/quarn.encodings.PageLayout",
                          "/quarn.encodings.ColumnEncoding"}) {
    google::protobuf::Any any;
    any.set_type_url(url);
    any.set_value(bytes);
    unwrap_as<quarn_encoding::pb::ArrayEncoding>(any);
    unwrap_as<quarn_encoding::pb::PageLayout>(any);
    unwrap_as<quarn_encoding::pb::ColumnEncoding>(any);
  }
  return 0;
}
