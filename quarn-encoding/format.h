#pragma once

// The `quarn.encodings` protobuf messages (protos/quarn/encodings/encodings.proto) and their
// wrapping in the well-known `Any` message, in which the three top-level descriptions are
// stored: `ArrayEncoding` (a page of the 2.0 layout), `PageLayout` (a page of the 2.1
// layout) and `ColumnEncoding` (a column).
//
// Type URLs are written as "/" followed by the message's full name
// ("/quarn.encodings.PageLayout"). Reading compares the part after the URL's last "/" with
// the expected full name: any prefix is accepted, a URL without a "/" or whose last segment
// begins with "." is not. Decoding allows 100 nested messages below the top-level one.
// Failures are `IO` errors holding a `DecodeError`.

#include <google/protobuf/any.pb.h>

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/base/immortal.h"
#include "quarn-core/error.h"
#include "quarn-core/protobuf.h"
#include "quarn/encodings/encodings.pb.h"

namespace quarn_encoding {

namespace pb = ::quarn::encodings;

// "/" + the message's full name.
std::string encoding_type_url(const google::protobuf::MessageLite& message);
// The message encoded inside an `Any` of its type URL.
google::protobuf::Any wrap_encoding(const google::protobuf::MessageLite& message);

// `IO` "failed to decode Protobuf message: google.protobuf.Any.type_url: unexpected type
// URL ..." unless the URL names `expected_full_name` as described above.
quarn_core::Result<void> check_type_url(
    std::string_view type_url, std::string_view expected_full_name,
    quarn_core::SourceLocation where = quarn_core::SourceLocation::current());

// A varint of at most 64 bits of a message's wire form at `at`, which moves past it; nothing
// when it runs off the end or on too long.
std::optional<uint64_t> read_wire_varint(std::span<const uint8_t> bytes, size_t& at);

// The type URL and value of an encoded `Any`, read off its fields in place; nothing when
// the bytes hold anything else than those two fields, well formed (the full decode then
// gives the answer, or its error).
struct AnyFields {
  std::string_view type_url;
  std::span<const uint8_t> value;
};
std::optional<AnyFields> any_fields(std::span<const uint8_t> bytes);

// The message of type M held by `any`.
template <class M>
quarn_core::Result<M> unwrap_encoding(
    const google::protobuf::Any& any,
    quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  const M prototype;
  QUARN_TRY(check_type_url(any.type_url(), prototype.GetTypeName(), where));
  const auto& value = any.value();
  return quarn_core::decode_protobuf<M>(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(value.data()), value.size()),
      where);
}

// The message of type M held by the encoded `Any` in `bytes`, as decoding the `Any` and then
// `unwrap_encoding` give it, but parsing the message once: the value is decoded where it
// lies rather than copied out of a decoded `Any` first.
template <class M>
quarn_core::Result<M> decode_wrapped_encoding(
    std::span<const uint8_t> bytes,
    quarn_core::SourceLocation where = quarn_core::SourceLocation::current()) {
  static const base::Immortal<std::string> name(M().GetTypeName());
  if (auto fields = any_fields(bytes)) {
    if (check_type_url(fields->type_url, *name, where)) {
      return quarn_core::decode_protobuf<M>(fields->value, where);
    }
  }
  QUARN_ASSIGN_OR_RETURN(auto any,
                         quarn_core::decode_protobuf<google::protobuf::Any>(bytes, where));
  return unwrap_encoding<M>(any, where);
}

}  // namespace quarn_encoding
