#include "quarn/index/vector/open.h"

#include <fmt/format.h>

namespace quarn {

quarn_core::Result<quarn_index::VectorIndexPtr> open_vector_index(const Dataset& /*dataset*/,
                                                                  std::string_view column,
                                                                  std::string_view uuid) {
  return std::unexpected(quarn_core::QuarnError::not_supported(
      quarn_core::make_boxed_error(quarn_core::MessageError(fmt::format(
          "opening vector index {} of column {} is not supported yet", uuid, column)))));
}

}  // namespace quarn
