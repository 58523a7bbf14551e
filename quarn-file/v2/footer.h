#pragma once

// The fixed parts of a data file of the current layout (versions 2.0 and 2.1), shared by
// its writer and its reader. All integers are little-endian; every position is absolute.
//
//   region                          padded
//   data: page, column, out-of-line and global buffers 1..n        each to 64 bytes
//   global buffer 0: FileDescriptor                                no
//   ColumnMetadata messages, in column order                       no
//   column-metadata offsets table: num_columns × BufferDescriptor  no
//   global-buffer offsets table: num_global_buffers × BufferDescriptor
//   footer: 40 bytes, below
//
//   footer offset  width  field
//   0              u64    column_metadata_start
//   8              u64    column_metadata_offsets_start
//   16             u64    global_buffer_offsets_start
//   24             u32    num_global_buffers (entry 0 is the FileDescriptor)
//   28             u32    num_columns
//   32             u16    major_version  (0 for 2.0, 2 for 2.1)
//   34             u16    minor_version  (3 for 2.0, 1 for 2.1)
//   36             4      "QVRX"
//
// The full description is docs/quarn-file.md.

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quarn-core/error.h"
#include "quarn-encoding/version.h"

namespace quarn_file::v2 {

using quarn_core::Result;
using quarn_encoding::QuarnFileVersion;

// Every data-region buffer starts at a multiple of this and is padded with
// `kPaddingByte` up to the next one. Stored.
inline constexpr uint64_t PAGE_BUFFER_ALIGNMENT = 64;
inline constexpr char kPaddingByte = 0x48;           // 'H'; stored
inline constexpr size_t kFooterSize = 40;            // stored
inline constexpr size_t kBufferDescriptorSize = 16;  // stored
inline constexpr std::string_view kMagic = "QVRX";   // stored

// The padding after a buffer of `size` bytes: (64 − size mod 64) mod 64.
inline uint64_t padding_after(uint64_t size) {
  return (PAGE_BUFFER_ALIGNMENT - size % PAGE_BUFFER_ALIGNMENT) % PAGE_BUFFER_ALIGNMENT;
}

struct BufferDescriptor {
  uint64_t position = 0;
  uint64_t size = 0;
  friend bool operator==(const BufferDescriptor&, const BufferDescriptor&) = default;
};

struct Footer {
  uint64_t column_metadata_start = 0;
  uint64_t column_metadata_offsets_start = 0;
  uint64_t global_buffer_offsets_start = 0;
  uint32_t num_global_buffers = 0;
  uint32_t num_columns = 0;
  uint16_t major_version = 0;
  uint16_t minor_version = 0;
  friend bool operator==(const Footer&, const Footer&) = default;
};

// The 40 footer bytes, magic included.
std::string encode_footer(const Footer& footer);

// The footer at the end of `tail`, checked in this order: at least 40 bytes (`IO` "does not
// have sufficient data, len: N, bytes: …"), not the legacy pair 0.2 (`VersionConflict`
// "Attempt to use the quarn v2 reader to read a legacy file"), the magic (`IO` "file does
// not appear to be a Quarn file (invalid magic: …)").
Result<Footer> parse_v2_footer(std::string_view tail);

// The pair written in the footer: (0, 3) for 2.0 and "stable", (2, 1) for 2.1 and "next".
// The legacy version has no footer of this layout: `InvalidInput` "Unsupported version: 0.1".
Result<std::pair<uint16_t, uint16_t>> file_version_numbers(QuarnFileVersion version);

// The version a footer's pair stands for: (0, 3) 2.0, (2, 1) 2.1. A pair the version parser
// does not know is its `InvalidInput` "Unknown Quarn storage version: M.m"; a known pair this
// layout never writes (0.0, 0.1, 2.0) is `NotSupported` "Unsupported version: M.m".
Result<QuarnFileVersion> file_version_from_numbers(uint16_t major, uint16_t minor);

void append_buffer_descriptor(std::string& out, const BufferDescriptor& descriptor);
// `count` descriptors from the start of `bytes`; too few bytes is `IO`.
Result<std::vector<BufferDescriptor>> read_buffer_descriptors(std::string_view bytes,
                                                              uint64_t count);

}  // namespace quarn_file::v2
