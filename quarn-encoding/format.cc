#include "quarn-encoding/format.h"

#include <fmt/format.h>

namespace quarn_encoding {

std::string encoding_type_url(const google::protobuf::MessageLite& message) {
  return "/" + message.GetTypeName();
}

google::protobuf::Any wrap_encoding(const google::protobuf::MessageLite& message) {
  google::protobuf::Any any;
  any.set_type_url(encoding_type_url(message));
  message.SerializeToString(any.mutable_value());
  return any;
}

quarn_core::Result<void> check_type_url(std::string_view type_url,
                                        std::string_view expected_full_name,
                                        quarn_core::SourceLocation where) {
  const auto slash = type_url.rfind('/');
  const bool matches = slash != std::string_view::npos &&
                       type_url.substr(slash + 1) == expected_full_name &&
                       !expected_full_name.starts_with('.');
  if (matches) return {};
  return std::unexpected(quarn_core::decode_error_to_quarn_error(
      quarn_core::DecodeError("google.protobuf.Any.type_url",
                              fmt::format("unexpected type URL: expected \"/{}\", got \"{}\"",
                                          expected_full_name, type_url)),
      where));
}

}  // namespace quarn_encoding
