/*
 * Implements the default copying range read and the loop that drains a buffer into a writer.
 */
#include "quarn-io/traits.h"

#include <fmt/format.h>

#include <cstring>

namespace quarn_io {

objstore::Result<void> Reader::read_into(Range range, char* out) {
  QUARN_ASSIGN_OR_RETURN(Bytes bytes, get_range(range));
  // Checking before the copy keeps an oversized reply from overrunning out and leaves out
  // untouched on error.
  if (bytes.size() != range.size()) {
    return std::unexpected(objstore::Error::generic(
        "Reader", fmt::format("short read: {} bytes came back for the range {}..{}", bytes.size(),
                              range.start, range.end)));
  }
  if (!bytes.empty()) std::memcpy(out, bytes.data(), bytes.size());
  return {};
}

quarn_core::Result<void> write_all(Writer& writer, std::span<const char> data) {
  while (!data.empty()) {
    QUARN_ASSIGN_OR_RETURN(size_t taken, writer.write(data));
    if (taken == 0) {
      return std::unexpected(quarn_core::io_error_to_quarn_error(
          std::make_error_code(std::errc::io_error), "failed to write whole buffer"));
    }
    // If 4 of 10 bytes are taken, the next write is offered the remaining 6.
    data = data.subspan(taken);
  }
  return {};
}

}  // namespace quarn_io
