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

#include <concepts>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>

#include "quarn-core/cache.h"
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

// An in-memory record stored as a protobuf message. The owner of the record supplies the
// conversions; the framing here returns their errors unchanged.
//
//   struct Footer {
//     using Message = proto::Footer;
//     static Result<Footer> from_message(const Message&);
//     Message to_message() const;            // or Result<Message>
//   };
template <class R>
concept FramedRecord = std::derived_from<typename R::Message, google::protobuf::MessageLite> &&
    requires(const R& record, const typename R::Message& message) {
  { R::from_message(message) } -> std::same_as<Result<R>>;
  record.to_message();
};

namespace framed_detail {
template <class R>
Result<typename R::Message> message_of(const R& record) {
  if constexpr (std::same_as<std::remove_cvref_t<decltype(record.to_message())>,
                             Result<typename R::Message>>) {
    return record.to_message();
  } else {
    return typename R::Message(record.to_message());
  }
}
}  // namespace framed_detail

// P of the written record.
template <FramedRecord R>
Result<uint64_t> write_framed_record(Writer& writer, const R& record) {
  QUARN_ASSIGN_OR_RETURN(typename R::Message message, framed_detail::message_of(record));
  return write_framed_message(writer, message);
}

// The record framed at P.
template <FramedRecord R>
Result<R> read_framed_record(Reader& reader, uint64_t position) {
  QUARN_ASSIGN_OR_RETURN(auto message, read_framed_message<typename R::Message>(reader, position));
  return R::from_message(message);
}

// The record of a buffer that begins with a framed message.
template <FramedRecord R>
Result<R> decode_framed_record(std::string_view buffer) {
  QUARN_ASSIGN_OR_RETURN(std::string_view body, framed_body(buffer));
  typename R::Message message;
  QUARN_TRY(decode_message(body, message));
  return R::from_message(message);
}

// The path a record of `path` is cached under: the cache's base path, when it has one,
// followed by the parts of `path`.
std::string metadata_cache_path(const quarn_core::FileMetadataCache& cache,
                                const objstore::Path& path);

// Caches `record` under (path, its type), replacing an earlier record of that type and
// path. Without a cache the record is only released.
template <class R>
requires quarn_core::DeepSized<std::remove_const_t<R>>
void metadata_cache_insert(const quarn_core::FileMetadataCache& cache, const objstore::Path& path,
                           std::shared_ptr<R> record) {
  using T = std::remove_const_t<R>;
  if (!cache.cache || !record) return;
  cache.cache->insert(
      quarn_core::MetadataCacheKey{metadata_cache_path(cache, path), typeid(T)},
      quarn_core::SizedRecord::make<T>(std::shared_ptr<const T>(std::move(record))));
}

}  // namespace quarn_io
