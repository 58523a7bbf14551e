#include "quarn/index/vector/build.h"

#include <fmt/format.h>

namespace quarn {

quarn_core::Result<void> build_vector_index(const DatasetPtr& /*dataset*/, std::string_view column,
                                            std::string_view name, std::string_view /*uuid*/,
                                            const VectorIndexParams& /*params*/) {
  return std::unexpected(quarn_core::QuarnError::not_supported(
      quarn_core::make_boxed_error(quarn_core::MessageError(fmt::format(
          "building vector index {} on column {} is not supported yet", name, column)))));
}

}  // namespace quarn
