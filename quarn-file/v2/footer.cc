/*
 * Turns the footer, the version pair and the buffer descriptors into their stored bytes and back.
 * All integers pass through one pair of helpers, put and get, which fix the byte order and take
 * the width from the C++ type. Field order in encode_footer and the offsets in parse_v2_footer
 * describe the same layout and have to change together. The reading functions check lengths before
 * they call get, which does no check itself.
 */
#include "quarn-file/v2/footer.h"

#include <fmt/format.h>

#include <cstring>

namespace quarn_file::v2 {

using quarn_core::QuarnError;

namespace {

// The low byte goes first whatever the host's byte order: the uint16_t 0x0102 is stored as 02 01.
// The type of the argument sets how many bytes are written, so changing a field's type changes the
// format.
template <class T>
void put(std::string& out, T value) {
  char bytes[sizeof(T)];
  for (size_t i = 0; i < sizeof(T); ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xff);
  out.append(bytes, sizeof(T));
}

// The caller must make sure that `at + sizeof(T)` lies within `bytes`. Each char is made unsigned
// before widening; otherwise a byte of 0x80 or more could be sign-extended and spoil the higher
// bits.
template <class T>
T get(std::string_view bytes, size_t at) {
  T value = 0;
  for (size_t i = 0; i < sizeof(T); ++i)
    value |= static_cast<T>(static_cast<uint8_t>(bytes[at + i])) << (8 * i);
  return value;
}

// Bytes as a list of numbers, the way byte strings are shown in messages.
std::string debug_bytes(std::string_view bytes) {
  std::string out = "[";
  for (size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) out += ", ";
    out += std::to_string(static_cast<uint8_t>(bytes[i]));
  }
  return out + "]";
}

QuarnError unsupported(uint16_t major, uint16_t minor) {
  return QuarnError::not_supported(quarn_core::make_boxed_error(
      quarn_core::MessageError(fmt::format("Unsupported version: {}.{}", major, minor))));
}

}  // namespace

// The widths add up to 3 × 8 + 2 × 4 + 2 × 2 + 4 = 40 bytes.
std::string encode_footer(const Footer& footer) {
  std::string out;
  out.reserve(kFooterSize);
  put(out, footer.column_metadata_start);
  put(out, footer.column_metadata_offsets_start);
  put(out, footer.global_buffer_offsets_start);
  put(out, footer.num_global_buffers);
  put(out, footer.num_columns);
  put(out, footer.major_version);
  put(out, footer.minor_version);
  out.append(kMagic);
  return out;
}

Result<Footer> parse_v2_footer(std::string_view tail) {
  if (tail.size() < kFooterSize)
    return std::unexpected(quarn_core::io_error_from_message(fmt::format(
        "does not have sufficient data, len: {}, bytes: {}", tail.size(), debug_bytes(tail))));
  // `tail` may be longer than the footer; of 100 bytes, reading starts at byte 60.
  const std::string_view bytes = tail.substr(tail.size() - kFooterSize);
  Footer footer;
  footer.column_metadata_start = get<uint64_t>(bytes, 0);
  footer.column_metadata_offsets_start = get<uint64_t>(bytes, 8);
  footer.global_buffer_offsets_start = get<uint64_t>(bytes, 16);
  footer.num_global_buffers = get<uint32_t>(bytes, 24);
  footer.num_columns = get<uint32_t>(bytes, 28);
  footer.major_version = get<uint16_t>(bytes, 32);
  footer.minor_version = get<uint16_t>(bytes, 34);
  // A legacy file ends in the same eight bytes: say so before judging the magic.
  if (footer.major_version == 0 && footer.minor_version == 2)
    return std::unexpected(QuarnError::version_conflict(
        "Attempt to use the quarn v2 reader to read a legacy file", 0, 2));
  if (bytes.substr(36) != kMagic)
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("file does not appear to be a Quarn file (invalid magic: {})",
                    debug_bytes(bytes.substr(36)))));
  return footer;
}

Result<std::pair<uint16_t, uint16_t>> file_version_numbers(QuarnFileVersion version) {
  // Resolved first, so that an alias such as "stable" reaches the case of the version it stands
  // for.
  switch (version.resolve().value()) {
    case QuarnFileVersion::V2_0:
      return std::pair<uint16_t, uint16_t>{0, 3};
    case QuarnFileVersion::V2_1:
      return std::pair<uint16_t, uint16_t>{2, 1};
    default:
      return std::unexpected(quarn_core::invalid_input_error_owned(
          fmt::format("Unsupported version: {}", version.display())));
  }
}

Result<QuarnFileVersion> file_version_from_numbers(uint16_t major, uint16_t minor) {
  QUARN_ASSIGN_OR_RETURN(QuarnFileVersion version,
                         QuarnFileVersion::from_major_minor(major, minor));
  // These pairs mirror the ones file_version_numbers returns; a new version needs an entry in
  // both.
  if (major == 0 && minor == 3) return version;
  if (major == 2 && minor == 1) return version;
  return std::unexpected(unsupported(major, minor));
}

void append_buffer_descriptor(std::string& out, const BufferDescriptor& descriptor) {
  put(out, descriptor.position);
  put(out, descriptor.size);
}

Result<std::vector<BufferDescriptor>> read_buffer_descriptors(std::string_view bytes,
                                                              uint64_t count) {
  // Dividing the length avoids a product that could wrap for a huge count. With 40 bytes, 40 / 16
  // = 2, so a count of 3 is refused. The check also bounds the reserve and the reads below; bytes
  // past the last entry are ignored.
  if (count > bytes.size() / kBufferDescriptorSize)
    return std::unexpected(quarn_core::io_error_from_message(
        fmt::format("the offsets table of {} entries needs {} bytes but only {} are there", count,
                    count * kBufferDescriptorSize, bytes.size())));
  std::vector<BufferDescriptor> out;
  out.reserve(count);
  for (uint64_t i = 0; i < count; ++i)
    out.push_back({get<uint64_t>(bytes, i * kBufferDescriptorSize),
                   get<uint64_t>(bytes, i * kBufferDescriptorSize + 8)});
  return out;
}

}  // namespace quarn_file::v2
