#include "quarn-io/traits.h"

namespace quarn_io {

quarn_core::Result<void> write_all(Writer& writer, std::span<const char> data) {
  while (!data.empty()) {
    QUARN_ASSIGN_OR_RETURN(size_t taken, writer.write(data));
    if (taken == 0) {
      return std::unexpected(quarn_core::io_error_to_quarn_error(
          std::make_error_code(std::errc::io_error), "failed to write whole buffer"));
    }
    data = data.subspan(taken);
  }
  return {};
}

}  // namespace quarn_io
