#pragma once

// Decoding of stored protocol-buffers messages into values or `IO` errors.

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <limits>
#include <source_location>
#include <span>
#include <string>

#include "quarn-core/error.h"

namespace quarn_core {

// Parses `bytes` as a message of type M. Malformed or truncated bytes give `IO` holding a
// `DecodeError` that names the message type, positioned at the caller.
template <class M>
Result<M> decode_protobuf(std::span<const uint8_t> bytes,
                          SourceLocation where = SourceLocation::current()) {
  M message;
  if (bytes.size() > static_cast<size_t>(std::numeric_limits<int>::max())) {
    return std::unexpected(decode_error_to_quarn_error(
        DecodeError(message.GetTypeName(), "message is larger than 2 GiB"), where));
  }
  if (!message.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return std::unexpected(decode_error_to_quarn_error(
        DecodeError(message.GetTypeName(), "invalid wire data"), where));
  }
  return message;
}

}  // namespace quarn_core
