/*
 * Turns byte ranges of an object into checked message bytes, and messages back into framed bytes.
 * Reading a tail message goes from the last block to the trailer position, and from there to the
 * body, either inside that block or through read_framed_bytes. A length or position taken from the
 * data is compared with the bytes at hand before it is used to slice them. When writing, the
 * position returned by write_framed_message is what write_file_trailer stores, so the message has
 * to go first. No state is kept between calls.
 */
#include "quarn-io/framed.h"

#include <fmt/format.h>

#include <cstring>
#include <limits>

#include "quarn-core/error.h"

namespace quarn_io {
namespace {

using quarn_core::io_error_from_message;

template <class T>
T load_le(const char* p) {
  T value = 0;
  // The cast through uint8_t keeps a char above 0x7f from being sign-extended into the higher
  // bytes. The bytes 2c 01 00 00 give 0x2c + 0x01 * 256 = 300, whatever the host's byte order.
  for (size_t i = 0; i < sizeof(T); ++i) value |= T(uint8_t(p[i])) << (8 * i);
  return value;
}

template <class T>
void store_le(char* p, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) p[i] = char(uint8_t(value >> (8 * i)));
}

// Lets functions that return a quarn error pass on a store failure: the value is moved through,
// and only the error is translated.
template <class T>
Result<T> converted(objstore::Result<T> result) {
  if (!result) {
    return std::unexpected(
        quarn_core::object_storage_error_to_quarn_error(std::move(result.error())));
  }
  return std::move(*result);
}

std::string escape_bytes(std::string_view bytes) {
  std::string out = "b\"";
  for (unsigned char c : bytes) {
    switch (c) {
      case 0:
        out += "\\0";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        // c is unsigned, so bytes from 0x80 up fail the second test and come out as hex, not raw.
        if (c >= 0x20 && c < 0x7f) {
          out += char(c);
        } else {
          out += fmt::format("\\x{:02x}", c);
        }
    }
  }
  return out + "\"";
}

QuarnError truncated(uint64_t needed, uint64_t got) {
  return io_error_from_message(
      fmt::format("framed message truncated: needs {} bytes, the object holds {}", needed, got));
}

}  // namespace

Result<std::string_view> framed_body(std::string_view buffer) {
  if (buffer.size() < 4) return std::unexpected(truncated(4, buffer.size()));
  // Held in 64 bits so that n + 4 cannot wrap: a prefix of ff ff ff ff asks for 4294967299 bytes.
  uint64_t n = load_le<uint32_t>(buffer.data());
  if (n + 4 > buffer.size()) return std::unexpected(truncated(n + 4, buffer.size()));
  return buffer.substr(4, size_t(n));
}

Result<Bytes> read_framed_bytes(Reader& reader, uint64_t position) {
  QUARN_ASSIGN_OR_RETURN(uint64_t file_size, converted(reader.size()));
  if (position > file_size) return std::unexpected(io_error_from_message("file size is too small"));
  uint64_t first_end = std::min(position + reader.block_size(), file_size);
  QUARN_ASSIGN_OR_RETURN(Bytes first, converted(reader.get_range({position, first_end})));
  if (first.size() < 4) return std::unexpected(truncated(4, first.size()));
  uint64_t n = load_le<uint32_t>(first.data());
  if (n + 4 <= first.size()) return first.slice(4, size_t(n));
  // The message runs past the first block. With 64-byte blocks, a 61-byte body framed at 0 needs
  // 65 bytes, so the second read is [64, 65). The cap at file_size keeps a false length from
  // asking past the object; the joined size then shows the shortage.
  uint64_t second_end = std::min(position + n + 4, file_size);
  QUARN_ASSIGN_OR_RETURN(Bytes second,
                         converted(reader.get_range({position + first.size(), second_end})));
  Bytes joined(concat_two_buffers(first.view(), second.view()));
  if (joined.size() < n + 4) return std::unexpected(truncated(n + 4, joined.size()));
  return joined.slice(4, size_t(n));
}

objstore::Result<Bytes> read_tail_block(Reader& reader) {
  QUARN_ASSIGN_OR_RETURN(uint64_t file_size, reader.size());
  // The unsigned subtraction would wrap for an object smaller than a block, so that one is read
  // from 0.
  uint64_t start = file_size > reader.block_size() ? file_size - reader.block_size() : 0;
  return reader.get_range({start, file_size});
}

Result<uint64_t> read_metadata_offset(std::string_view bytes) {
  if (bytes.size() < kTrailerSize) {
    return std::unexpected(io_error_from_message(fmt::format(
        "does not have sufficient data, len: {}, bytes: {}", bytes.size(), escape_bytes(bytes))));
  }
  return load_le<uint64_t>(bytes.data() + bytes.size() - kTrailerSize);
}

Result<void> decode_message(std::string_view body, google::protobuf::MessageLite& message) {
  bool ok = false;
  // An exception thrown while parsing reaches the caller as the same decode error as a failed
  // parse.
  try {
    ok = message.ParseFromArray(body.data(), int(body.size()));
  } catch (...) {
    ok = false;
  }
  if (!ok) {
    return std::unexpected(quarn_core::decode_error_to_quarn_error(
        quarn_core::DecodeError(message.GetTypeName(), "invalid wire data")));
  }
  return {};
}

std::string concat_two_buffers(std::string_view first, std::string_view second) {
  std::string out;
  out.reserve(first.size() + second.size());
  out.append(first);
  out.append(second);
  return out;
}

Result<Bytes> read_tail_message_bytes(Reader& reader) {
  QUARN_ASSIGN_OR_RETURN(Bytes tail, converted(read_tail_block(reader)));
  QUARN_ASSIGN_OR_RETURN(uint64_t file_size, converted(reader.size()));
  QUARN_ASSIGN_OR_RETURN(uint64_t position, read_metadata_offset(tail.view()));
  // Has to come before the subtraction below, which would wrap for a position past the end.
  if (position >= file_size)
    return std::unexpected(io_error_from_message("file size is too small"));
  if (file_size - position <= tail.size()) {
    // The tail ends where the object ends, so it starts at file_size - tail.size(). In a 332-byte
    // object with a 64-byte tail, position 300 becomes offset 300 - 268 = 32.
    size_t offset = size_t(position - (file_size - tail.size()));
    QUARN_ASSIGN_OR_RETURN(std::string_view body, framed_body(tail.view().substr(offset)));
    // body only points into tail, a local, so its place there is turned into a Bytes that can be
    // returned.
    return tail.slice(size_t(body.data() - tail.data()), body.size());
  }
  return read_framed_bytes(reader, position);
}

Result<uint64_t> write_framed_message(Writer& writer,
                                      const google::protobuf::MessageLite& message) {
  QUARN_ASSIGN_OR_RETURN(uint64_t position, writer.tell());
  size_t n = message.ByteSizeLong();
  // The prefix has 32 bits; a longer message is refused before anything is written.
  if (n > std::numeric_limits<uint32_t>::max()) {
    return std::unexpected(quarn_core::invalid_input_error_owned(
        fmt::format("a framed message holds less than 4 GiB, this one has {} bytes", n)));
  }
  char prefix[4];
  store_le<uint32_t>(prefix, uint32_t(n));
  QUARN_TRY(write_all(writer, prefix));
  std::string body(n, '\0');
  if (!message.SerializeToArray(body.data(), int(n))) {
    return std::unexpected(io_error_from_message("could not encode " + message.GetTypeName()));
  }
  QUARN_TRY(write_all(writer, body));
  return position;
}

Result<void> write_file_trailer(Writer& writer, uint64_t position, uint16_t major, uint16_t minor,
                                std::string_view magic) {
  char trailer[kTrailerSize] = {};
  store_le<uint64_t>(trailer, position);
  store_le<uint16_t>(trailer + 8, major);
  store_le<uint16_t>(trailer + 10, minor);
  // A magic shorter than four bytes is followed by the zeros of the initializer, a longer one is
  // cut.
  std::memcpy(trailer + 12, magic.data(), std::min<size_t>(magic.size(), 4));
  return write_all(writer, trailer);
}

std::string metadata_cache_path(const quarn_core::FileMetadataCache& cache,
                                const objstore::Path& path) {
  if (!cache.base_path) return path.as_str();
  // The base path is object-path text as well: no leading or trailing "/".
  std::string_view base = *cache.base_path;
  while (!base.empty() && base.front() == '/') base.remove_prefix(1);
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  // A base made only of slashes is empty by now, and joining it would put a "/" in front of the
  // path. "/tables/t1/" and "data/f1.bin" give "tables/t1/data/f1.bin".
  if (base.empty()) return path.as_str();
  if (path.is_root()) return std::string(base);
  return fmt::format("{}/{}", base, path.as_str());
}

}  // namespace quarn_io
