/*
 * Wraps messages in an `Any`, checks its type URL on the way back, and reads an encoded `Any`
 * straight from its bytes. The in-place reader walks tag and length varints and gives up with
 * nothing at whatever it doesn't expect, so that a caller can fall back to the full decode.
 */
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
  // The `npos` test is needed because `npos + 1` wraps to 0: a bare name without a slash would
  // otherwise compare equal.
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

std::optional<uint64_t> read_wire_varint(std::span<const uint8_t> bytes, size_t& at) {
  uint64_t value = 0;
  // Seven bits per byte, lowest first: AC 02 gives 0x2C + (2 << 7) = 300. Shifts 0 to 63 allow ten
  // bytes at most.
  for (int shift = 0; shift < 64 && at < bytes.size(); shift += 7) {
    const uint8_t byte = bytes[at++];
    value |= uint64_t(byte & 0x7f) << shift;
    if ((byte & 0x80) == 0) return value;
  }
  return std::nullopt;
}

std::optional<AnyFields> any_fields(std::span<const uint8_t> bytes) {
  // Field 1 (type_url) and field 2 (value), both length-delimited; a field given twice
  // keeps its last value, as the decode does.
  constexpr uint64_t kTypeUrlTag = (1 << 3) | 2;
  constexpr uint64_t kValueTag = (2 << 3) | 2;
  AnyFields fields;
  size_t at = 0;
  while (at < bytes.size()) {
    const std::optional<uint64_t> tag = read_wire_varint(bytes, at);
    if (!tag || (*tag != kTypeUrlTag && *tag != kValueTag)) return std::nullopt;
    const std::optional<uint64_t> length = read_wire_varint(bytes, at);
    // Compared with the bytes left rather than added to `at`, so a huge length can't overflow the
    // sum.
    if (!length || *length > bytes.size() - at) return std::nullopt;
    // A view into `bytes`, so the result is usable only while the caller's buffer lives.
    const auto field = bytes.subspan(at, size_t(*length));
    at += size_t(*length);
    if (*tag == kTypeUrlTag) {
      fields.type_url = std::string_view(reinterpret_cast<const char*>(field.data()), field.size());
    } else {
      fields.value = field;
    }
  }
  return fields;
}

}  // namespace quarn_encoding
