#pragma once

// Protocol-buffers messages stored inside objects behind a 4-byte little-endian length
// prefix ("framed"), and the 16-byte trailer that ends an object:
//
//   offset from end  width  content
//   -16              8      position P of the framed metadata message (u64 LE)
//   -8               2      major version (u16 LE)
//   -6               2      minor version (u16 LE)
//   -4               4      magic "QVRX"
//
// A framed message is read with at most two range reads: one block from P, and the rest
// when the message runs past it. Lengths that run past the object, or a trailer position
// at or past its size, are errors; no read ever goes outside the bytes it got.

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "quarn-io/traits.h"

namespace quarn_io {

inline constexpr std::string_view kTrailerMagic = "QVRX";  // stored
inline constexpr size_t kTrailerSize = 16;                 // stored

// The message bytes [4, 4 + N) of a framed message at P.
Result<Bytes> read_framed_bytes(Reader& reader, uint64_t position);
// The message bytes of a buffer that begins with a framed message.
Result<std::string_view> framed_body(std::string_view buffer);

// The object's last block (all of it when it is smaller).
objstore::Result<Bytes> read_tail_block(Reader& reader);
// P from the last 16 bytes of `bytes`.
Result<uint64_t> read_metadata_offset(std::string_view bytes);
Result<void> decode_message(std::string_view body, google::protobuf::MessageLite& message);

std::string concat_two_buffers(std::string_view first, std::string_view second);

// P of the written message (the writer's position before its length prefix).
Result<uint64_t> write_framed_message(Writer& writer, const google::protobuf::MessageLite& message);
Result<void> write_file_trailer(Writer& writer, uint64_t position, uint16_t major, uint16_t minor,
                                std::string_view magic = kTrailerMagic);

// The framed message at P, decoded into `M`.
template <class M>
Result<M> read_framed_message(Reader& reader, uint64_t position) {
  QUARN_ASSIGN_OR_RETURN(Bytes body, read_framed_bytes(reader, position));
  M message;
  QUARN_TRY(decode_message(body.view(), message));
  return message;
}

// The metadata message an object's trailer points at: decoded from the tail block when it
// lies there (one size and one range read), read at P otherwise.
Result<Bytes> read_tail_message_bytes(Reader& reader);
template <class M>
Result<M> read_tail_message(Reader& reader) {
  QUARN_ASSIGN_OR_RETURN(Bytes body, read_tail_message_bytes(reader));
  M message;
  QUARN_TRY(decode_message(body.view(), message));
  return message;
}

}  // namespace quarn_io
